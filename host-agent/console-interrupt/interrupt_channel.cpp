#include "host-agent/console-interrupt/interrupt_channel.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/runtime/wake.h"

namespace vesk::console_interrupt {

struct InterruptWatcher::State {
  // A wake-up left while the watcher was busy is kept for its next wait, so
  // an update between its look at the count and its wait is not missed.
  runtime::WakeSignal wake;
  std::uint64_t seen = 0;  // touched only by the watcher's owner
};

struct InterruptSender::Core {
  mutable std::mutex mu;
  std::uint64_t count = 0;
  std::vector<std::weak_ptr<InterruptWatcher::State>> watchers;

  std::uint64_t load() const {
    std::lock_guard lock(mu);
    return count;
  }
};

InterruptSender::InterruptSender() : core_(std::make_shared<Core>()) {}
InterruptSender::~InterruptSender() = default;

void InterruptSender::interrupt() {
  std::vector<std::shared_ptr<InterruptWatcher::State>> woken;
  {
    std::lock_guard lock(core_->mu);
    ++core_->count;
    std::erase_if(core_->watchers, [](const auto& w) { return w.expired(); });
    for (const auto& w : core_->watchers) {
      if (auto state = w.lock()) woken.push_back(std::move(state));
    }
  }
  for (const auto& state : woken) state->wake.notify();
}

std::uint64_t InterruptSender::count() const { return core_->load(); }

InterruptWatcher InterruptSender::subscribe() const {
  auto state = std::make_shared<InterruptWatcher::State>();
  std::lock_guard lock(core_->mu);
  state->seen = core_->count;
  std::erase_if(core_->watchers, [](const auto& w) { return w.expired(); });
  core_->watchers.push_back(state);
  return InterruptWatcher(core_, std::move(state));
}

InterruptWatcher::InterruptWatcher(std::shared_ptr<InterruptSender::Core> core, std::shared_ptr<State> state)
    : core_(std::move(core)), state_(std::move(state)) {}
InterruptWatcher::InterruptWatcher(InterruptWatcher&&) noexcept = default;
InterruptWatcher& InterruptWatcher::operator=(InterruptWatcher&&) noexcept = default;
// The sender drops the expired entry at its next update or subscription.
InterruptWatcher::~InterruptWatcher() = default;

bool InterruptWatcher::has_changed() const { return core_->load() != state_->seen; }

boost::asio::awaitable<void> InterruptWatcher::changed() {
  for (;;) {
    const std::uint64_t now = core_->load();
    if (now != state_->seen) {
      state_->seen = now;
      co_return;
    }
    co_await state_->wake.wait();
  }
}

std::uint64_t InterruptWatcher::count() const { return core_->load(); }

std::shared_ptr<InterruptSender> interrupt_channel_new() { return std::make_shared<InterruptSender>(); }

}  // namespace vesk::console_interrupt

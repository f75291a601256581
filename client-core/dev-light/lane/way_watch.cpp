#include "client-core/dev-light/lane/way_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <utility>

#include "base/log/log.h"
#include "base/runtime/sleep.h"
#include "base/runtime/wake.h"

namespace vesk::dev_light::lane {
namespace {

constexpr std::string_view kLogTarget = "vesk_drovane_client_core::overlay_pusher";

// What happens to a name inside a watched folder that can change the
// walk's judgement of it. Not followed when the folder's own name is a
// link: its parent's watch sees the link itself.
constexpr std::uint32_t kWayEvents =
    IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW;

}  // namespace

std::shared_ptr<WayWatch> WayWatch::make(boost::asio::any_io_executor executor,
                                         std::shared_ptr<runtime::WakeSignal> wake, runtime::Sleeper& sleeper) {
  return std::make_shared<WayWatch>(Private{}, std::move(executor), std::move(wake), sleeper);
}

WayWatch::WayWatch(Private, boost::asio::any_io_executor executor, std::shared_ptr<runtime::WakeSignal> wake,
                   runtime::Sleeper& sleeper)
    : executor_(std::move(executor)), wake_(std::move(wake)), sleeper_(sleeper) {}

void WayWatch::watch(const std::vector<std::filesystem::path>& roots) {
  // The waiting task may start at once on this thread: the lock is given
  // up first.
  if (arm(roots)) boost::asio::co_spawn(executor_, wait_for_changes(shared_from_this()), boost::asio::detached);
}

bool WayWatch::arm(const std::vector<std::filesystem::path>& roots) {
  std::lock_guard lock(mu_);
  // Each removal queues the kernel's IN_IGNORED, which wakes a waiting
  // task to find what is watched now.
  if (inotify_) {
    for (const auto& [wd, names] : names_) inotify_->remove_watch(wd);
  }
  names_.clear();
  if (roots.empty()) return false;
  if (!inotify_) {
    Result<platform::inotify::Inotify> opened = platform::inotify::Inotify::open();
    if (!opened) {
      log::warn(kLogTarget,
                "a refused dev-light workspace's way cannot be watched (" + opened.error().message() +
                    ") \u2014 it is judged again at the supervisor's next tick");
      return false;
    }
    inotify_.emplace(std::move(*opened));
  }
  // Every folder from "/" to the one the root lies in, by name, with the
  // name below it that lies on the way.
  for (const std::filesystem::path& root : roots) {
    const std::filesystem::path way = root.lexically_normal();
    std::filesystem::path folder = way.root_path();
    for (const std::filesystem::path& step : way.relative_path()) {
      if (step.empty()) continue;
      if (Result<int> wd = inotify_->add_watch(folder, kWayEvents)) names_[*wd].insert(step.string());
      folder /= step;
    }
  }
  if (names_.empty() || waiting_) return false;
  waiting_ = true;
  return true;
}

bool WayWatch::take_events(bool& done) {
  std::lock_guard lock(mu_);
  bool matters = false;
  Result<std::vector<platform::inotify::Event>> events = inotify_->drain();
  if (!events) {
    // Nothing more can be told: one last look by the supervisor, and the
    // tick from then on.
    names_.clear();
    matters = true;
  } else {
    for (const platform::inotify::Event& e : *events) {
      if (e.wd == -1) {
        matters = true;  // the queue overflowed: events were lost
        continue;
      }
      const auto it = names_.find(e.wd);
      if (it == names_.end()) continue;  // a watch given up by the last re-arming
      if ((e.mask & IN_IGNORED) != 0) {
        names_.erase(it);  // the folder went (or its file system): its way changed
        matters = true;
        continue;
      }
      if (it->second.contains(e.name)) matters = true;
    }
  }
  done = names_.empty();
  if (done) waiting_ = false;
  return matters;
}

boost::asio::awaitable<void> WayWatch::wait_for_changes(std::shared_ptr<WayWatch> self) {
  int fd = -1;
  {
    std::lock_guard lock(self->mu_);
    fd = ::dup(self->inotify_->fd());
    if (fd < 0) {
      self->waiting_ = false;
      co_return;
    }
  }
  boost::asio::posix::stream_descriptor readable(self->executor_, fd);
  for (;;) {
    try {
      co_await readable.async_wait(boost::asio::posix::stream_descriptor::wait_read, boost::asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      std::lock_guard lock(self->mu_);
      self->waiting_ = false;
      co_return;  // the runtime is stopping
    }
    bool done = false;
    const bool matters = self->take_events(done);
    if (matters) self->wake_->notify();
    if (done) co_return;
    if (!matters) continue;
    try {
      auto resting = self->sleeper_.sleep_for(kWayWatchGap);
      co_await std::move(resting);
    } catch (const boost::system::system_error&) {
      std::lock_guard lock(self->mu_);
      self->waiting_ = false;
      co_return;
    }
  }
}

}  // namespace vesk::dev_light::lane

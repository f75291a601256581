#pragma once
// The interrupt channel: how a console interrupt reaches the coding-agent
// turns that run at that moment. One value, the count of interrupts so far
// (0 at creation), broadcast to every watcher: each running turn holds a
// watcher and stops when the count moves. A watcher sees only updates made
// after it subscribed, and updates that come faster than it looks are
// merged (it learns that the count moved, not by how much).
//
// The sender is shared by counted reference between the coding-agent
// handler (which subscribes one watcher per turn) and the SIGINT listener
// (which updates). Both exist only when the coding-agent handler is
// registered.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

namespace vesk::console_interrupt {

class InterruptWatcher;

class InterruptSender {
 public:
  InterruptSender();
  ~InterruptSender();
  InterruptSender(const InterruptSender&) = delete;
  InterruptSender& operator=(const InterruptSender&) = delete;

  // Adds one to the count and wakes every watcher (after releasing the
  // channel's lock). With no watcher it changes only the count.
  void interrupt();
  // The count of interrupts so far.
  std::uint64_t count() const;
  // A new watcher that sees the updates made after this call.
  InterruptWatcher subscribe() const;

 private:
  friend class InterruptWatcher;
  struct Core;
  std::shared_ptr<Core> core_;
};

class InterruptWatcher {
 public:
  InterruptWatcher(InterruptWatcher&&) noexcept;
  InterruptWatcher& operator=(InterruptWatcher&&) noexcept;
  ~InterruptWatcher();

  // True when the count moved since this watcher subscribed or last
  // returned from changed().
  bool has_changed() const;
  // Completes when the count has moved (at once when it already has) and
  // marks that update as seen. Cancellation throws operation_aborted.
  boost::asio::awaitable<void> changed();
  // The latest count.
  std::uint64_t count() const;

 private:
  friend class InterruptSender;
  struct State;
  InterruptWatcher(std::shared_ptr<InterruptSender::Core> core, std::shared_ptr<State> state);

  std::shared_ptr<InterruptSender::Core> core_;
  std::shared_ptr<State> state_;
};

// A new channel without watchers; the caller shares the sender.
std::shared_ptr<InterruptSender> interrupt_channel_new();

}  // namespace vesk::console_interrupt

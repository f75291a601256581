#pragma once
// Wakes the module supervisor when the way to a refused dev-light workspace
// may have been put right. A lane whose way is refused has its watch module
// stopped, so no change signal can come from it; left alone, the way would
// only be judged again at the supervisor's next tick, and the developer who
// puts the workspace back would see their edits wait for it. Each reconcile
// pass hands over the roots it refused for their way; the folders on those
// ways, as the walk goes through them (links followed to where they lead,
// a ".." climbing from there: platform::fs::way_steps), are watched by the
// kernel, and a change of the next name on a way
// (its mode or owner, or what stands under it: made, removed, renamed)
// wakes the supervisor, whose pass judges the way again by the trusted walk
// and starts the watch module once it holds.
//
// The watch only says when to look, never what is found: the names it
// watches by decide nothing. Changes of other names in the folders on a
// way are left out (a busy shared folder on the way costs a read of its
// events, not a pass), and wake-ups come at most once per kWayWatchGap, so nobody
// can make the supervisor run continuously by churning a name. With nothing
// refused nothing is watched and nothing waits.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/inotify/inotify.h"

namespace vesk::runtime {
class Sleeper;
class WakeSignal;
}  // namespace vesk::runtime

namespace vesk::dev_light::lane {

// The least time between two wake-ups the watch gives.
inline constexpr std::chrono::seconds kWayWatchGap{1};

class WayWatch final : public std::enable_shared_from_this<WayWatch> {
 public:
  // `wake` is notified on a change; `sleeper` must outlive the watch's
  // waiting task, which runs on `executor` while anything is watched.
  static std::shared_ptr<WayWatch> make(boost::asio::any_io_executor executor,
                                        std::shared_ptr<runtime::WakeSignal> wake, runtime::Sleeper& sleeper);
  WayWatch(const WayWatch&) = delete;
  WayWatch& operator=(const WayWatch&) = delete;

  // From now on watches the ways of `roots` (absolute) alone; none: nothing
  // is watched and the waiting task ends. A folder that cannot be watched
  // (missing, not readable, the kernel's watch limit) is passed over: a
  // change there waits for the supervisor's tick.
  void watch(const std::vector<std::filesystem::path>& roots);
  // Watches the ways of `roots` as watch does, but nothing reads the events
  // yet: they are kept for the watch() that follows. A pass prepares every
  // lane's way before its walk and then watches those it refused, so that a
  // way put right during the walk is not lost.
  void prepare(const std::vector<std::filesystem::path>& roots);

 private:
  struct Private {};

 public:
  WayWatch(Private, boost::asio::any_io_executor executor, std::shared_ptr<runtime::WakeSignal> wake,
           runtime::Sleeper& sleeper);

 private:
  // Watches the ways of `roots`; true when `wait` and a waiting task must
  // be started, `changed` then telling whether a change of them is queued.
  bool arm(const std::vector<std::filesystem::path>& roots, bool wait, bool& changed);
  // Reads the queued events and says whether one matters.
  bool take_events_locked();
  // The same for the waiting task; `done` when nothing is watched any more
  // (the task then ends).
  bool take_events(bool& done);
  void stop_waiting();
  // Wakes the supervisor at once when `changed`, then at each change.
  static boost::asio::awaitable<void> wait_for_changes(std::shared_ptr<WayWatch> self, bool changed);

  const boost::asio::any_io_executor executor_;
  const std::shared_ptr<runtime::WakeSignal> wake_;
  runtime::Sleeper& sleeper_;

  std::mutex mu_;
  // Opened at the first refusal and kept.
  std::optional<platform::inotify::Inotify> inotify_;  // guarded by mu_
  // Each watched folder's descriptor and the names in it that lie on a way.
  std::map<int, std::set<std::string>> names_;  // guarded by mu_
  bool waiting_ = false;                         // guarded by mu_: a waiting task runs
  bool open_failed_ = false;                     // guarded by mu_: said once
};

}  // namespace vesk::dev_light::lane

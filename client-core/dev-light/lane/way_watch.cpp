#include "client-core/dev-light/lane/way_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <string>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "base/runtime/sleep.h"
#include "base/runtime/wake.h"
#include "client-core/dev-light/lane/log_target.h"
#include "platform/fs/trusted_walk.h"

namespace vesk::dev_light::lane {
namespace {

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

void WayWatch::prepare(const std::vector<std::filesystem::path>& roots) {
  bool changed = false;
  (void)arm(roots, false, changed);
}

void WayWatch::watch(const std::vector<std::filesystem::path>& roots) {
  bool changed = false;
  // The waiting task may start at once on this thread: the lock is given
  // up first.
  if (arm(roots, true, changed)) {
    boost::asio::co_spawn(executor_, wait_for_changes(shared_from_this(), changed), boost::asio::detached);
  }
}

bool WayWatch::arm(const std::vector<std::filesystem::path>& roots, bool wait, bool& changed) {
  std::lock_guard lock(mu_);
  if (roots.empty() && names_.empty()) return false;
  if (!inotify_) {
    Result<platform::inotify::Inotify> opened = platform::inotify::Inotify::open();
    if (!opened) {
      if (!open_failed_) {
        log::warn(kLogTarget, "the ways of refused dev-light workspaces cannot be watched (" +
                                  opened.error().message() + ") \u2014 they are judged again at each supervisor tick");
      }
      open_failed_ = true;
      return false;
    }
    inotify_.emplace(std::move(*opened));
  }
  // Every folder from "/" to the one the root lies in, as the walk goes
  // there (links on the way followed to where they lead, a ".." climbing
  // from there), with the name below it that lies on the way. A folder
  // watched already keeps its descriptor, and the events queued on it stay
  // to be read.
  std::map<int, std::set<std::string>> names;
  for (const std::filesystem::path& root : roots) {
    for (const platform::fs::WayStep& step : platform::fs::way_steps(root)) {
      if (Result<int> wd = inotify_->add_watch(step.folder, kWayEvents)) names[*wd].insert(step.name);
    }
  }
  // Each removal queues the kernel's IN_IGNORED, which wakes a waiting
  // task to find what is watched now.
  for (const auto& [wd, was] : names_) {
    if (!names.contains(wd)) inotify_->remove_watch(wd);
  }
  names_ = std::move(names);
  if (waiting_) return false;  // the waiting task reads what is queued
  // Nobody reads the queue: it is read here, so that it never grows, and
  // what it holds about the ways now watched is kept for the task started
  // below (before a walk it is about nothing the walk will not see).
  const bool matters = take_events_locked();
  changed = wait && matters;
  if (!wait || names_.empty()) return false;
  waiting_ = true;
  return true;
}

bool WayWatch::take_events_locked() {
  bool matters = false;
  Result<std::vector<platform::inotify::Event>> events = inotify_->drain();
  if (!events) {
    // Nothing more can be told: one last look by the supervisor, and the
    // tick from then on.
    names_.clear();
    return true;
  }
  for (const platform::inotify::Event& e : *events) {
    if (e.wd == -1) {
      matters = true;  // the queue overflowed: events were lost
      continue;
    }
    const auto it = names_.find(e.wd);
    if (it == names_.end()) continue;  // a watch given up since
    if ((e.mask & IN_IGNORED) != 0) {
      names_.erase(it);  // the folder went (or its file system): its way changed
      matters = true;
      continue;
    }
    if (it->second.contains(e.name)) matters = true;
  }
  return matters;
}

bool WayWatch::take_events(bool& done) {
  std::lock_guard lock(mu_);
  const bool matters = take_events_locked();
  done = names_.empty();
  if (done) waiting_ = false;
  return matters;
}

void WayWatch::stop_waiting() {
  std::lock_guard lock(mu_);
  waiting_ = false;
}

boost::asio::awaitable<void> WayWatch::wait_for_changes(std::shared_ptr<WayWatch> self, bool changed) {
  int fd = -1;
  {
    std::lock_guard lock(self->mu_);
    fd = ::dup(self->inotify_->fd());
  }
  if (fd < 0) {
    self->stop_waiting();
    if (changed) self->wake_->notify();
    co_return;
  }
  boost::asio::posix::stream_descriptor readable(self->executor_, fd);
  bool matters = changed;
  for (;;) {
    if (matters) {
      self->wake_->notify();
      try {
        auto resting = self->sleeper_.sleep_for(kWayWatchGap);
        co_await std::move(resting);
      } catch (const boost::system::system_error&) {
        self->stop_waiting();
        co_return;  // the runtime is stopping
      }
    }
    try {
      co_await readable.async_wait(boost::asio::posix::stream_descriptor::wait_read, boost::asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      self->stop_waiting();
      co_return;
    }
    bool done = false;
    matters = self->take_events(done);
    if (done) {
      if (matters) self->wake_->notify();
      co_return;
    }
  }
}

}  // namespace vesk::dev_light::lane

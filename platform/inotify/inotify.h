#pragma once
// A Linux inotify instance for callers that only look at what happened when
// they next come round: the descriptor is non-blocking and nobody waits on
// it, so events cost no wake-up; `drain` takes whatever the kernel queued.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "platform/fd/unique_fd.h"

namespace vesk::platform::inotify {

enum class InotifyErrc {
  Open,      // no instance could be created (the per-user limit, descriptors)
  AddWatch,  // a folder could not be watched; ENOSPC: the per-user watch limit
  Read,      // reading the queued events failed
};
constexpr std::string_view error_domain(InotifyErrc) { return "platform::inotify"; }

// One queued event. `wd` is -1 (and `mask` holds IN_Q_OVERFLOW) when the
// kernel's queue overflowed and events were lost.
struct Event {
  int wd = -1;
  std::uint32_t mask = 0;
  // The entry inside the watched folder; empty for the folder itself.
  std::string name;
};

class Inotify {
 public:
  // Non-blocking and close-on-exec.
  [[nodiscard]] static Result<Inotify> open();

  // Watches the folder at `path` with `mask` (inotify_add_watch); the same
  // folder watched twice gives the same descriptor. The error carries the
  // system error number as a std::error_code detail.
  [[nodiscard]] Result<int> add_watch(const std::filesystem::path& path, std::uint32_t mask);
  // Watches the folder held open as `folder` (any descriptor of it, O_PATH
  // included) with `mask`, through the kernel's own name for the descriptor
  // (/proc/self/fd/N, which leads to exactly that folder): whatever a path
  // to it names by now, the folder held is the one watched. IN_DONT_FOLLOW
  // in `mask` is left out (it would watch that name itself); IN_ONLYDIR is
  // added. Errors as above, naming the descriptor.
  [[nodiscard]] Result<int> add_watch(int folder, std::uint32_t mask);
  // Stops a watch; the kernel then queues IN_IGNORED for it. Unknown
  // descriptors are ignored.
  void remove_watch(int wd);
  // Every event queued now, in order, without waiting; empty when none.
  [[nodiscard]] Result<std::vector<Event>> drain();

  int fd() const { return fd_.get(); }

 private:
  explicit Inotify(fd::UniqueFd fd) : fd_(std::move(fd)) {}
  fd::UniqueFd fd_;
};

}  // namespace vesk::platform::inotify

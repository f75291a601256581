/*
 * Opens a non-blocking inotify instance, places watches on it and turns the kernel's packed
 * records into Event values. A caller starts with open, adds watches by path or by a held folder's
 * descriptor, and calls drain when it wants what has queued since. The number add_watch returns is
 * the one Event carries as wd, so callers match events to folders by it.
 */
#include "platform/inotify/inotify.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace vesk::platform::inotify {
namespace {

Error os_failure(InotifyErrc code, std::string what, int err) {
  return Error(code, what + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")")
      .with_detail(std::error_code(err, std::system_category()));
}

}  // namespace

Result<Inotify> Inotify::open() {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return os_failure(InotifyErrc::Open, "cannot create an inotify instance", errno);
  return Inotify(fd::UniqueFd(fd));
}

Result<int> Inotify::add_watch(const std::filesystem::path& path, std::uint32_t mask) {
  const int wd = ::inotify_add_watch(fd_.get(), path.c_str(), mask);
  if (wd < 0) return os_failure(InotifyErrc::AddWatch, "cannot watch " + path.string(), errno);
  return wd;
}

Result<int> Inotify::add_watch(int folder, std::uint32_t mask) {
  const std::string name = "/proc/self/fd/" + std::to_string(folder);
  // IN_ONLYDIR makes the call fail with ENOTDIR when the descriptor is not a folder's.
  const int wd = ::inotify_add_watch(fd_.get(), name.c_str(), (mask & ~IN_DONT_FOLLOW) | IN_ONLYDIR);
  if (wd < 0) return os_failure(InotifyErrc::AddWatch, "cannot watch the held folder " + name, errno);
  return wd;
}

// The result is dropped because the kernel may already have removed the watch, for example when
// the folder was deleted.
void Inotify::remove_watch(int wd) { (void)::inotify_rm_watch(fd_.get(), wd); }

Result<std::vector<Event>> Inotify::drain() {
  std::vector<Event> events;
  // Room for many events with names up to NAME_MAX; aligned for the header.
  alignas(struct inotify_event) char buffer[64 * 1024];
  // One read returns no more than fits the buffer, so reading goes on until EAGAIN says the queue
  // is empty.
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return events;
      return os_failure(InotifyErrc::Read, "cannot read inotify events", errno);
    }
    if (n == 0) return events;
    // Records vary in length: a 16-byte header, then len bytes of name. With "a.png" padded to 16
    // bytes the next record starts at 32.
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      struct inotify_event header;
      std::memcpy(&header, buffer + at, sizeof header);
      Event e;
      e.wd = header.wd;
      e.mask = header.mask;
      if (header.len > 0) {
        const char* name = buffer + at + sizeof header;
        // len counts the padding NULs too, so the name ends at the first NUL.
        e.name.assign(name, ::strnlen(name, header.len));
      }
      events.push_back(std::move(e));
      at += static_cast<ssize_t>(sizeof header + header.len);
    }
  }
}

}  // namespace vesk::platform::inotify

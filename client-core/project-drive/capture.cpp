#include "client-core/project-drive/capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest/digest.h"
#include "base/text/path_names.h"
#include "base/text/utf8.h"
#include "platform/fd/unique_fd.h"
#include "platform/fs/beneath.h"
#include "platform/fs/held_folder.h"
#include "platform/held-root/held_root.h"
#include "platform/identity/identity.h"

namespace vesk::project_drive {
namespace {

using platform::fd::UniqueFd;

Error permission_denied(std::string message) { return Error(ProjectDriveErrc::PermissionDenied, std::move(message)); }
Error invalid_input(std::string message) { return Error(ProjectDriveErrc::InvalidInput, std::move(message)); }
Error interrupted(std::string message) { return Error(ProjectDriveErrc::Interrupted, std::move(message)); }

constexpr std::string_view kRootDir = "/";

// The lexical components of a path: "/" first for an absolute path, then
// the names between '/' separators; empty names (repeated separators) and
// "." are dropped, ".." is kept as a name.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out = text::path_names(path);
  if (path.starts_with('/')) out.insert(out.begin(), kRootDir);
  return out;
}

// The components of `path` after those of `prefix`, or false when `path`
// does not begin with all of them.
bool strip_prefix(const std::vector<std::string_view>& prefix, const std::vector<std::string_view>& path,
                  std::vector<std::string_view>& rest) {
  if (path.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), path.begin())) return false;
  rest.assign(path.begin() + static_cast<std::ptrdiff_t>(prefix.size()), path.end());
  return true;
}

bool has_nul(const std::filesystem::path& p) { return p.native().find('\0') != std::string::npos; }

Error reparse_point() { return permission_denied("refusing to open a reparse point inside a watch root"); }

}  // namespace

Result<std::string> relative_path_of(std::span<const std::string_view> names) {
  std::string joined;
  bool any = false;
  for (const std::string_view name : names) {
    if (name == kRootDir) return permission_denied("capture path is absolute, not relative to its watch root");
    if (name == "..") return permission_denied("capture path contains a `..` segment");
    if (!text::is_valid_utf8(name)) return invalid_input("capture path component is not valid UTF-8");
    if (name.empty() || name.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) {
      return permission_denied("capture path component is unsafe");
    }
    if (any) joined.push_back('/');
    joined += name;
    any = true;
  }
  if (!any) return permission_denied("capture path resolves to the watch root itself, not a file");
  if (joined.size() > CAPTURE_MAX_RELATIVE_PATH) {
    return invalid_input("relative path exceeds the " + std::to_string(CAPTURE_MAX_RELATIVE_PATH) + "-char cap");
  }
  return joined;
}

Result<std::string> check_capture_path(const std::filesystem::path& watch_root,
                                       const std::filesystem::path& capture_path) {
  std::vector<std::string_view> rest;
  if (!strip_prefix(components(watch_root.native()), components(capture_path.native()), rest)) {
    return permission_denied("capture path is not lexically inside its watch root");
  }
  return relative_path_of(rest);
}

std::int64_t mtime_ms(const struct timespec& time) {
  // Division of a signed integer truncates toward zero.
  const __int128 ms = (static_cast<__int128>(time.tv_sec) * 1000000000 + time.tv_nsec) / 1000000;
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  return ms < lo ? lo : ms > hi ? hi : static_cast<std::int64_t>(ms);
}

Result<std::filesystem::path> final_path_of_handle(int fd) {
  Result<std::filesystem::path> named = platform::fs::kernel_path_of(fd);
  if (!named.ok()) {
    const int* err = named.error().detail<int>();
    return os_error(err != nullptr ? *err : EIO);
  }
  return named;
}

Result<platform::fs::HeldRoot> hold_watch_root(const std::filesystem::path& watch_root, platform::fs::AbsentRoot absent) {
  platform::fs::HoldRootOptions options;
  options.what = "watch root";
  options.absent = absent;
  Result<platform::fs::HeldRoot> held = platform::fs::hold_root(watch_root, options);
  if (!held) return permission_denied(held.error().message());
  return held;
}

Result<void> root_name_is_the_folder(const std::filesystem::path& watch_root, int held) {
  std::filesystem::path named = watch_root;
  while (named.has_relative_path() && named.filename().empty()) named = named.parent_path();
  if (!named.has_relative_path()) return ok();
  platform::fs::HoldRootOptions options;
  options.what = "watch root";
  options.folder_above = true;
  Result<platform::fs::HeldRoot> above = platform::fs::hold_root(watch_root, options);
  if (!above) return permission_denied(above.error().message());
  const platform::fs::HeldFolder folder_above(std::move(above->parent), above->path.parent_path());
  Result<struct stat> looked = folder_above.look(named.filename().string());
  if (!looked.ok()) {
    const int* err = looked.error().detail<int>();
    return os_error(err != nullptr ? *err : EIO);
  }
  const struct stat& st = *looked;
  if (!S_ISDIR(st.st_mode)) return permission_denied("watch root is not a non-reparse directory");
  struct stat mine {};
  if (::fstat(held, &mine) != 0) return os_error(errno);
  if (mine.st_dev != st.st_dev || mine.st_ino != st.st_ino) return permission_denied("watch root moved while it was opened");
  return ok();
}

namespace {

// The capture below the held root `root`, done as the root's owner.
Result<CapturedFile> capture_below(int root, const std::string& relative);

}  // namespace

Result<CapturedFile> read_capture(const std::filesystem::path& watch_root,
                                  const std::filesystem::path& capture_path) {
  VESK_ASSIGN_OR_RETURN(const std::string relative, check_capture_path(watch_root, capture_path));
  // A NUL would cut the path the system sees short of the one checked above.
  if (has_nul(watch_root) || has_nul(capture_path)) return os_error(EINVAL);
  VESK_ASSIGN_OR_RETURN(const platform::fs::HeldRoot held, hold_watch_root(watch_root));
  VESK_TRY(root_name_is_the_folder(watch_root, held.folder.get()));
  Result<Result<CapturedFile>> done =
      platform::identity::run_as_owner(held.owner, [&] { return capture_below(held.folder.get(), relative); });
  if (!done) return permission_denied("watch root owner's identity: " + done.error().message());
  return std::move(*done);
}

namespace {

Result<CapturedFile> capture_below(int root_fd, const std::string& relative) {
  struct stat st {};
  // Non-blocking, so a FIFO or a device put in the file's place answers at
  // once (and is refused below) instead of stalling the blocking pool.
  // Walked from the held root one name at a time, following no link on the
  // way: a folder of the chain swapped for a link after the checks above
  // cannot lead the open anywhere else. Split as the lexical gate split the
  // capture path: a separator at the end adds no empty name, so the walk
  // opens the file the gate judged.
  const std::vector<std::string_view> split = text::path_names(relative);
  const std::vector<std::string> names(split.begin(), split.end());
  Result<UniqueFd> opened = platform::fs::open_beneath(root_fd, names, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened.ok()) {
    // A link at the end is a reparse point; one in the middle (a folder
    // swapped for a link) would have led outside the root.
    if (opened.error().is(platform::fs::BeneathErrc::Link)) {
      const std::span<const std::string> all(names);
      Result<UniqueFd> folder = platform::fs::open_beneath(root_fd, all.first(all.size() - 1), O_PATH | O_DIRECTORY);
      if (folder.ok()) {
        const platform::fs::HeldFolder held(std::move(folder).value(), {});
        Result<struct stat> looked = held.look(names.back());
        if (looked.ok() && S_ISLNK(looked->st_mode)) return reparse_point();
      }
    }
    if (opened.error().is(platform::fs::BeneathErrc::Link) || opened.error().is(platform::fs::BeneathErrc::Escape) ||
        opened.error().is(platform::fs::BeneathErrc::Invalid)) {
      return permission_denied("opened file descriptor is outside its watch-root descriptor");
    }
    const int err = platform::fs::beneath_errno(opened.error());
    if (err == ENXIO) return invalid_input("not a regular file");  // a socket, or a device without a driver
    return os_error(err);
  }
  UniqueFd file = std::move(opened).value();

  // The final-component checks above cannot see a linked folder in the
  // middle of the path; the kernel's names of the two descriptors can.
  VESK_ASSIGN_OR_RETURN(const std::filesystem::path root_final, final_path_of_handle(root_fd));
  VESK_ASSIGN_OR_RETURN(const std::filesystem::path file_final, final_path_of_handle(file.get()));
  std::vector<std::string_view> below;
  if (!strip_prefix(components(root_final.native()), components(file_final.native()), below)) {
    return permission_denied("opened file descriptor is outside its watch-root descriptor");
  }

  if (::fstat(file.get(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return invalid_input("not a regular file");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::int64_t mtime = mtime_ms(st.st_mtim);
  if (size > CAPTURE_MAX_BYTES) {
    return invalid_input("file is " + std::to_string(size) + " bytes, over the " + std::to_string(CAPTURE_MAX_BYTES) +
                         " cap");
  }

  // One allocation of the announced size plus the byte that finds the end;
  // a file that keeps growing costs at most the cap plus one.
  const std::size_t limit = CAPTURE_MAX_BYTES + 1;
  std::string bytes(static_cast<std::size_t>(size) + 1, '\0');
  std::size_t total = 0;
  while (total < limit) {
    if (total == bytes.size()) bytes.resize(std::min(limit, bytes.size() + std::max<std::size_t>(bytes.size(), 65536)));
    const ssize_t n = ::read(file.get(), bytes.data() + total, bytes.size() - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  bytes.resize(total);
  if (total > CAPTURE_MAX_BYTES) {
    return invalid_input("file grew past the " + std::to_string(CAPTURE_MAX_BYTES) + " byte cap while being read");
  }

  if (::fstat(file.get(), &st) != 0) return os_error(errno);
  if (static_cast<std::uint64_t>(st.st_size) != size || mtime_ms(st.st_mtim) != mtime) {
    return interrupted("file changed while being read");
  }
  if (total != size) {
    return interrupted("size race: fstat=" + std::to_string(size) + " but read=" + std::to_string(total));
  }

  CapturedFile captured;
  captured.sha256 = sha256_hex(bytes);
  captured.bytes = std::move(bytes);
  captured.size_bytes = size;
  captured.mtime_ms = mtime;
  return captured;
}

}  // namespace
}  // namespace vesk::project_drive

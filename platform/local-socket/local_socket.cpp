/*
 * Holds the synchronous steps of reaching a local stream socket: turning the configured text into
 * a path, judging the folder, making one connection attempt and judging the user behind the
 * listener. They share no state; the asynchronous connect calls them in that order and stops at
 * the first refusal. connect_once reports a bare errno so that its caller can tell a busy listener
 * from a real failure. The remaining functions turn errno values and durations into message text.
 */
#include "platform/local-socket/local_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/log/log.h"
#include "base/text/decimal.h"
#include "base/text/quote.h"
#include "platform/local-socket/log_target.h"

namespace vesk::platform::local_socket {
namespace {

Error invalid_endpoint(std::string_view endpoint) {
  return Error(LocalSocketErrc::InvalidEndpoint, "refusing non-pipe IPC endpoint " + text::debug_quote(endpoint));
}

}  // namespace

Result<std::filesystem::path> resolve_endpoint(std::string_view endpoint,
                                               const std::filesystem::path& runtime_dir) {
  // A NUL inside the text would cut the path short once it is passed on as a C string, so the path
  // used would differ from the one configured.
  if (endpoint.empty() || endpoint.find('\0') != std::string_view::npos) return invalid_endpoint(endpoint);
  constexpr std::string_view kPipe1 = R"(\\.\pipe\)";
  constexpr std::string_view kPipe2 = R"(\\?\pipe\)";
  if (endpoint.starts_with(kPipe1) || endpoint.starts_with(kPipe2)) {
    // Both prefixes are nine characters long, so one length serves for either:
    // `\\?\pipe\vesk-tray` leaves "vesk-tray".
    std::string_view name = endpoint.substr(kPipe1.size());
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
      return invalid_endpoint(endpoint);
    }
    return runtime_dir / std::string(name);
  }
  // A relative path would depend on the working directory of the process.
  if (endpoint.front() != '/') return invalid_endpoint(endpoint);
  return std::filesystem::path(std::string(endpoint));
}

Result<void> check_socket_folder(const std::filesystem::path& socket_path) {
  std::filesystem::path folder = socket_path.parent_path();
  if (folder.empty()) folder = "/";
  struct stat st {};
  // stat follows symbolic links, so the mode judged is that of the folder a link leads to.
  if (::stat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return ok();
    int e = errno;
    return Error(LocalSocketErrc::UnsafeFolder,
                 "cannot inspect socket folder " + text::debug_quote(folder.string()) + ": " + io_error_text(e));
  }
  if (!S_ISDIR(st.st_mode)) return ok();  // connect fails on its own
  // In a sticky folder others may add entries but not remove or rename someone else's, so 01777
  // passes. 0770 is refused: group members count as other users here.
  bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  bool sticky = (st.st_mode & S_ISVTX) != 0;
  if (others_write && !sticky) {
    char mode[8];
    // 07777 keeps the permission, set-id and sticky bits and drops the file type, so four octal
    // digits are enough.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    log::warn(kLogTarget, "refusing socket in a folder other users may write to",
              {{"folder", folder.string()}, {"mode", std::string(mode)}});
    return Error(LocalSocketErrc::UnsafeFolder, "refusing socket folder " + text::debug_quote(folder.string()) +
                                                    " writable by other users (mode " + mode + ")");
  }
  return ok();
}

Result<PeerCredentials> peer_credentials(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  // On the connecting side these are the credentials recorded when the listener called listen, not
  // those of whoever accepts later.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    int e = errno;
    return Error(LocalSocketErrc::PeerRejected, "cannot read peer credentials: " + io_error_text(e));
  }
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

bool peer_uid_trusted(uid_t uid, std::span<const uid_t> allowed_uids) {
  if (uid == 0 || uid == ::geteuid()) return true;
  for (uid_t a : allowed_uids) {
    if (a == uid) return true;
  }
  return false;
}

Result<std::vector<uid_t>> parse_uid_list(std::string_view text) {
  std::vector<uid_t> out;
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  // Blank text is a valid empty list, but an empty item inside a list is not: "1000," leaves ""
  // after the comma and is refused below.
  if (trim(text).empty()) return out;
  while (true) {
    size_t comma = text.find(',');
    std::string_view item = trim(text.substr(0, comma));
    // (uid_t)-1 is no user: it stands for "unchanged" in chown(2).
    const std::optional<std::uint64_t> value = text::whole_decimal(item);
    // The bound also keeps the cast below lossless: 4294967294 is the highest id accepted, and
    // 99999999999 is refused instead of wrapping to another user's id.
    if (!value || *value >= static_cast<uint32_t>(-1)) {
      return Error(LocalSocketErrc::InvalidSetting,
                   "invalid user id " + text::debug_quote(item) + " in trusted peer list");
    }
    out.push_back(static_cast<uid_t>(*value));
    // Without a comma, substr(0, npos) above took the whole rest, so this item was the last.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

Attempt connect_once(const std::filesystem::path& socket_path) {
  Attempt a;
  const std::string& p = socket_path.native();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A length equal to the array is refused as well, which leaves room for the closing NUL. With
  // Linux's 108-byte sun_path the longest path is 107 bytes; the zeroed addr supplies the NUL.
  if (p.size() >= sizeof addr.sun_path) {
    a.error = ENAMETOOLONG;
    return a;
  }
  std::memcpy(addr.sun_path, p.data(), p.size());
  platform::fd::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    a.error = errno;
    return a;
  }
  // A Unix stream connect completes at once or fails at once; with a
  // non-blocking socket a full accept queue gives EAGAIN instead of a wait.
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // errno is saved before the return closes fd, since a close may change it.
    a.error = errno;
    return a;
  }
  a.fd = std::move(fd);
  return a;
}

// EAGAIN and EWOULDBLOCK are the same number on Linux, so one case covers both.
std::string_view io_error_kind(int error) {
  switch (error) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case ECONNABORTED: return "ConnectionAborted";
    case ENOTCONN: return "NotConnected";
    case EPIPE: return "BrokenPipe";
    case EAGAIN: return "WouldBlock";
    case ETIMEDOUT: return "TimedOut";
    case EINTR: return "Interrupted";
    case ENAMETOOLONG: return "InvalidFilename";
    case ENOTDIR: return "NotADirectory";
    case ELOOP: return "FilesystemLoop";
    case EADDRINUSE: return "AddrInUse";
    case EINVAL: return "InvalidInput";
    default: return "Other";
  }
}

std::string io_error_text(int error) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* msg = ::strerror_r(error, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(error) + ")";
}

std::string format_duration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  // A negative duration counts as zero and comes out as "0ns".
  auto ns = static_cast<unsigned long long>(d.count() < 0 ? 0 : d.count());
  unsigned long long unit;
  std::string_view suffix;
  if (ns >= 1'000'000'000ULL) {
    unit = 1'000'000'000ULL;
    suffix = "s";
  } else if (ns >= 1'000'000ULL) {
    unit = 1'000'000ULL;
    suffix = "ms";
  } else if (ns >= 1'000ULL) {
    unit = 1'000ULL;
    suffix = "us";
  } else {
    return std::to_string(ns) + "ns";
  }
  // The fraction is padded to the unit's number of zeros before trailing zeros go, or its place
  // value would be lost. 1,050,000 ns has the unit 1,000,000: whole part 1, rest 50000, padded to
  // "050000", trimmed to "05", giving "1.05ms".
  std::string out = std::to_string(ns / unit);
  unsigned long long frac = ns % unit;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    size_t width = std::to_string(unit).size() - 1;
    digits.insert(0, width - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += suffix;
  return out;
}

}  // namespace vesk::platform::local_socket

#include "tests/support/own_uid.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

namespace vesk::testing {
namespace {

constexpr uid_t kFirstTestUid = 60000;
constexpr uid_t kTestUids = 2000;

// Claims `uid` for this test program's life, machine-wide: a name in the
// abstract socket space, bound once and never closed, which goes with the
// process however it ends. False when another test program holds it.
bool claim(uid_t uid) {
  const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return false;
  const std::string name = "vesk-test-inspection-uid-" + std::to_string(uid);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(socket, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    ::close(socket);
    return false;
  }
  return true;
}

// Whether a running process has `uid` as its real uid.
bool runs_as(uid_t uid) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (!line.starts_with("Uid:")) continue;
      std::istringstream fields(line.substr(4));
      long long real = -1;
      fields >> real;
      if (real == static_cast<long long>(uid)) return true;
      break;
    }
  }
  return false;
}

}  // namespace

uid_t claim_own_uid(uid_t first, uid_t count, unsigned start) {
  const uid_t from = start % count;
  for (uid_t step = 0; step < count; ++step) {
    const uid_t candidate = first + (from + step) % count;
    if (::getpwuid(candidate) == nullptr && !runs_as(candidate) && claim(candidate)) return candidate;
  }
  return first + from;
}

uid_t own_test_uid(unsigned slot) {
  static std::mutex mu;
  static std::map<unsigned, uid_t> claimed;
  const std::lock_guard lock(mu);
  const auto found = claimed.find(slot);
  if (found != claimed.end()) return found->second;
  const uid_t uid = claim_own_uid(kFirstTestUid, kTestUids, static_cast<unsigned>(::getpid()) * 7 + slot);
  claimed[slot] = uid;
  return uid;
}

}  // namespace vesk::testing

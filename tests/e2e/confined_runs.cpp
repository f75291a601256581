#include "tests/e2e/confined_runs.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/process/control_group.h"

namespace vesk::testing {

namespace {

constexpr uid_t kFirstOwnUid = 62000;
constexpr uid_t kOwnUids = 2000;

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

}  // namespace

uid_t claim_inspection_uid(unsigned start) {
  const uid_t first = start % kOwnUids;
  for (uid_t step = 0; step < kOwnUids; ++step) {
    const uid_t candidate = kFirstOwnUid + (first + step) % kOwnUids;
    if (::getpwuid(candidate) == nullptr && processes_of(candidate).empty() && claim(candidate)) return candidate;
  }
  return kFirstOwnUid + first;
}

uid_t own_inspection_uid() {
  static const uid_t uid = claim_inspection_uid(static_cast<unsigned>(::getpid()));
  return uid;
}

std::string own_inspection_user() {
  return std::to_string(own_inspection_uid()) + ":" + std::to_string(own_inspection_uid());
}

std::vector<pid_t> processes_of(uid_t uid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    std::string line;
    bool zombie = false;
    while (std::getline(status, line)) {
      // An ended process its parent has not reaped yet runs no more.
      if (line.starts_with("State:")) zombie = line.find('Z') != std::string::npos;
      if (!line.starts_with("Uid:")) continue;
      std::istringstream fields(line.substr(4));
      long long real = -1;
      fields >> real;
      if (real == static_cast<long long>(uid) && !zombie) out.push_back(static_cast<pid_t>(std::stol(name)));
      break;
    }
  }
  return out;
}

namespace {

// What systemd hands a unit's user with Delegate=yes: the group's folder
// and the files through which it moves processes and hands on controllers.
constexpr const char* kDelegatedFiles[] = {"cgroup.procs", "cgroup.threads", "cgroup.subtree_control", "tasks"};

// Removes `folder` and the groups below it, deepest first (a control
// group's own files go with its folder).
void remove_groups(const std::filesystem::path& folder) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) remove_groups(entry.path());
  }
  ::rmdir(folder.c_str());
}

}  // namespace

DelegatedGroup::DelegatedGroup(uid_t uid) {
  static std::atomic<unsigned> made{0};
  Result<std::vector<platform::process::GroupPlace>> places = platform::process::own_group_places("/");
  if (!places.ok()) {
    failure_ = places.error().message();
    return;
  }
  const std::string name = "vesk-test-delegated-" + std::to_string(::getpid()) + "-" + std::to_string(++made);
  for (const platform::process::GroupPlace& place : *places) {
    const std::filesystem::path folder = place.folder / name;
    if (::mkdir(folder.c_str(), 0755) != 0) {
      failure_ = "cannot make " + folder.string() + ": " + std::strerror(errno);
      return;
    }
    folders_.push_back(folder);
    if (place.unified) {
      // Only controllers the test's own group hands on reach the new one,
      // and a group holding processes (this test's) hands on none.
      std::ifstream offered(folder / "cgroup.controllers");
      std::string controllers((std::istreambuf_iterator<char>(offered)), std::istreambuf_iterator<char>());
      if (controllers.find("memory") == std::string::npos || controllers.find("pids") == std::string::npos) {
        failure_ = "the test's control group hands no memory and pids controllers to " + folder.string();
        return;
      }
    }
    if (::chown(folder.c_str(), uid, uid) != 0) {
      failure_ = "cannot hand " + folder.string() + " over: " + std::strerror(errno);
      return;
    }
    for (const char* file : kDelegatedFiles) {
      const std::filesystem::path path = folder / file;
      if (::chown(path.c_str(), uid, uid) != 0 && errno != ENOENT) {
        failure_ = "cannot hand " + path.string() + " over: " + std::strerror(errno);
        return;
      }
    }
  }
}

DelegatedGroup::~DelegatedGroup() {
  for (const std::filesystem::path& folder : folders_) remove_groups(folder);
}

std::pair<std::string, std::vector<std::string>> DelegatedGroup::entering(const std::string& program,
                                                                          std::vector<std::string> args) const {
  // The shell moves itself ("0" is the writer), then becomes the program.
  std::string script;
  for (const std::filesystem::path& folder : folders_) script += "echo 0 > '" + (folder / "cgroup.procs").string() + "' || exit 121; ";
  script += "exec \"$@\"";
  std::vector<std::string> out = {"-c", script, "sh", program};
  out.insert(out.end(), args.begin(), args.end());
  return {"/bin/sh", std::move(out)};
}

}  // namespace vesk::testing

#include <linux/capability.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/identity/identity.h"
#include "platform/identity/rights.h"
#include "platform/process/process.h"

namespace vesk::platform::process {
namespace {

// A decimal id, digits only (no sign, no blanks, no base prefix).
std::optional<std::uint32_t> decimal_id(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, fault] = std::from_chars(text.data(), text.data() + text.size(), value);
  // (uid_t)-1 means "unchanged" to the kernel.
  if (fault != std::errc() || end != text.data() + text.size() || value == std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return value;
}

Error no_such_user(std::string_view user) {
  return Error(ProcessErrc::Identity, "user " + std::string(user) + " does not exist");
}

// The user's entry in the password database; absent when it has none.
Result<std::optional<RunAs>> by_name(const std::string& name) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int err;
  while ((err = ::getpwnam_r(name.c_str(), &entry, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  // The ways a name that is not there may be reported, besides 0.
  if (err == ENOENT || err == ESRCH || err == EBADF || err == EPERM) return std::optional<RunAs>();
  if (err != 0) {
    return Error(ProcessErrc::Identity, "user " + name + " cannot be looked up: " + std::strerror(err));
  }
  if (found == nullptr) return std::optional<RunAs>();
  std::optional<std::vector<gid_t>> groups = identity::supplementary_groups(found->pw_name, found->pw_gid);
  if (!groups) return Error(ProcessErrc::Identity, "user " + name + " has too many groups to look up");
  return std::optional<RunAs>(RunAs{found->pw_uid, found->pw_gid, std::move(*groups)});
}

// Empties the calling thread's effective, permitted, inheritable and
// ambient sets, and checks that nothing is left in effect. Raw calls only
// (for a forked child). 0 or the errno.
int drop_every_right() {
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) return errno;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, sets) != 0) return errno;
  if (::syscall(SYS_capget, &header, sets) != 0) return errno;
  for (const auto& set : sets) {
    if (set.effective != 0 || set.permitted != 0) return EPERM;
  }
  return 0;
}

}  // namespace

std::optional<std::string> missing_confinement_rights() {
  const std::string missing = identity::missing_rights(identity::kIdentityRights | identity::kConfineRights);
  if (missing.empty()) return std::nullopt;
  return "the agent (uid " + std::to_string(::geteuid()) + ") lacks the rights a confined start takes: " + missing;
}

Result<void> end_processes_of(const RunAs& user) {
  if (user.uid == 0) return Error(ProcessErrc::Identity, "user " + std::to_string(user.uid) + " is root");
  // A child of its own takes the identity, so that the kernel's own rule
  // picks the processes: kill(-1) reaches every process of the caller's
  // uid (and never the caller). No handler of the agent may run in it.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t pid = ::fork();
  if (pid == 0) {
    int err = identity::raise_rights(identity::kIdentityRights);
    if (err == 0 && ::syscall(SYS_setgroups, 0, nullptr) != 0) err = errno;
    if (err == 0 && ::syscall(SYS_setresgid, user.gid, user.gid, user.gid) != 0) err = errno;
    if (err == 0 && ::syscall(SYS_setresuid, user.uid, user.uid, user.uid) != 0) err = errno;
    // Every right goes before the signal: a user switch that starts from
    // another ordinary user keeps them, and with CAP_KILL (which a drop-in
    // may grant the agent) kill(-1) would reach every process there is.
    if (err == 0) err = drop_every_right();
    if (err == 0 && ::kill(-1, SIGKILL) != 0 && errno != ESRCH) err = errno;
    ::_exit(err);
  }
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) return Error(ProcessErrc::Spawn, "cannot end uid " + std::to_string(user.uid) + "'s processes: " +
                                                    std::strerror(fork_error));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ok();
  const int err = WIFEXITED(status) ? WEXITSTATUS(status) : EIO;
  return Error(ProcessErrc::Spawn, "cannot end uid " + std::to_string(user.uid) + "'s processes: " + std::strerror(err));
}

Result<RunAs> lookup_user(std::string_view user) {
  RunAs out;
  const std::size_t colon = user.find(':');
  if (colon != std::string_view::npos) {
    const std::optional<std::uint32_t> uid = decimal_id(user.substr(0, colon));
    const std::optional<std::uint32_t> gid = decimal_id(user.substr(colon + 1));
    if (!uid || !gid) return no_such_user(user);
    out.uid = *uid;
    out.gid = *gid;
  } else {
    if (user.empty() || user.find('\0') != std::string_view::npos) return no_such_user(user);
    VESK_ASSIGN_OR_RETURN(std::optional<RunAs> found, by_name(std::string(user)));
    if (!found) return no_such_user(user);
    out = std::move(*found);
  }
  // Root's group reads what root's files share with it.
  if (out.uid == 0 || out.gid == 0 || std::find(out.groups.begin(), out.groups.end(), 0u) != out.groups.end()) {
    return Error(ProcessErrc::Identity, "user " + std::string(user) + " is root");
  }
  return out;
}

}  // namespace vesk::platform::process

#include <linux/capability.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "base/text/decimal.h"
#include "platform/identity/identity.h"
#include "platform/identity/rights.h"
#include "platform/process/confinement.h"
#include "platform/process/run_as.h"

namespace vesk::platform::process {
namespace {

// A decimal id, digits only (no sign, no blanks, no base prefix), below
// (uid_t)-1, which means "unchanged" to the kernel.
std::optional<std::uint32_t> decimal_id(std::string_view text) {
  const std::optional<std::uint64_t> value = text::whole_decimal(text);
  if (!value || *value >= std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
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

}  // namespace

std::optional<std::string> missing_confinement_rights() {
  const std::string missing = identity::missing_rights(identity::kIdentityRights | identity::kConfineRights);
  if (missing.empty()) return std::nullopt;
  return "the agent (uid " + std::to_string(::geteuid()) + ") lacks the rights a confined start takes: " + missing;
}

std::optional<std::string> login_shell(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (found == nullptr) return std::nullopt;
  // An empty shell is the system's default one.
  const std::string shell = found->pw_shell != nullptr && *found->pw_shell != '\0' ? found->pw_shell : "/bin/sh";
  std::ifstream listed("/etc/shells");
  std::string line;
  while (std::getline(listed, line)) {
    if (line == shell) return shell;
  }
  return std::nullopt;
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

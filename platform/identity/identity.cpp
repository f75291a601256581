#include "platform/identity/identity.h"
#include "platform/identity/rights.h"

#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

namespace vesk::platform::identity {
namespace {

Error failure(IdentityErrc code, const std::string& what, int err) {
  return Error(code, what + ": " + std::strerror(err));
}

// The supplementary groups of the user `uid` whose own group is `gid`; none
// where the system knows no such user.
std::vector<gid_t> groups_of(uid_t uid, gid_t gid) {
  std::vector<char> buffer(16 * 1024);
  struct passwd entry {};
  struct passwd* found = nullptr;
  while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) return {};
  return supplementary_groups(found->pw_name, gid).value_or(std::vector<gid_t>{});
}

// Takes `who` on the calling thread: groups and group before the user, as
// changing the user first could take away the right to change the rest.
// 0 or the errno.
int take(const FileIdentity& who) {
  // The mask belongs to the file-system state the threads share; this
  // thread gets its own first.
  if (::unshare(CLONE_FS) != 0) return errno;
  ::umask(022);
  if (who.uid == ::geteuid() && who.gid == ::getegid()) return 0;  // already whom the work is for
  if (!may_raise(kIdentityRights)) {
    // An agent running as an ordinary user without the right to act as
    // another does the work as itself, with no capability left on this
    // thread: the kernel then refuses it whatever that user could not do.
    // Root without that right is refused: its other rights would remain.
    if (::geteuid() == 0) return EPERM;
    return clear_effective_rights();
  }
  // Held for this thread's work alone: the agent keeps them permitted only.
  if (const int err = raise_rights(kIdentityRights); err != 0) return err;
  if (::syscall(SYS_setgroups, who.groups.size(), who.groups.data()) != 0) return errno;
  ::setfsgid(who.gid);
  // setfsgid and setfsuid answer the previous id, never an error: asked
  // again with an id that cannot be taken, they answer the current one.
  if (static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) != who.gid) return EPERM;
  ::setfsuid(who.uid);
  if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != who.uid) return EPERM;
  return 0;
}

}  // namespace

std::optional<std::vector<gid_t>> supplementary_groups(const char* name, gid_t gid) {
  constexpr int kMostGroups = 65536;
  std::vector<gid_t> groups;
  int count = 32;
  for (;;) {
    groups.resize(static_cast<std::size_t>(count));
    const int offered = count;
    if (::getgrouplist(name, gid, groups.data(), &count) >= 0) break;
    // Some versions leave the count as it was instead of saying how many.
    if (count <= offered) count = offered * 2;
    if (count > kMostGroups) return std::nullopt;
  }
  groups.resize(static_cast<std::size_t>(count));
  return groups;
}

Result<FileIdentity> owner_identity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failure(IdentityErrc::Owner, "owner", errno);
  return FileIdentity{st.st_uid, st.st_gid, groups_of(st.st_uid, st.st_gid)};
}

Result<void> run_as(const FileIdentity& who, const std::function<void()>& work) {
  int err = 0;
  std::exception_ptr thrown;
  try {
    std::thread worker([&] {
      err = take(who);
      if (err != 0) return;
      try {
        work();
      } catch (...) {
        thrown = std::current_exception();
      }
    });
    worker.join();
  } catch (const std::system_error& e) {
    return Error(IdentityErrc::Take, std::string("thread: ") + e.what());
  }
  if (thrown) std::rethrow_exception(thrown);
  if (err != 0) {
    // Root refused for want of the rights: name them and where they went.
    const std::string lacking = err == EPERM && ::geteuid() == 0 ? missing_rights(kIdentityRights) : "";
    if (!lacking.empty()) {
      return Error(IdentityErrc::Take, "identity of user " + std::to_string(who.uid) + ": the agent lacks " + lacking);
    }
    return failure(IdentityErrc::Take, "identity of user " + std::to_string(who.uid), err);
  }
  return ok();
}

}  // namespace vesk::platform::identity

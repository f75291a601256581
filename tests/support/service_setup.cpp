/*
 * Forks a child that trades root for a unit's user, capabilities and namespace restrictions, runs
 * the body there and sends its text back over a pipe, so the test process keeps its own rights.
 * The child's steps depend on their order, and the first to fail supplies the text in place of the
 * body's.
 */
#include "tests/support/service_setup.h"

#include <grp.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>

#include "platform/identity/rights.h"

namespace vesk::testing {
namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#endif

// What RestrictNamespaces= does for the kinds in `refused`: unshare and
// clone with any of them, setns to one of them or to any kind (0), fail with
// EPERM; clone3, whose flags a filter cannot see, with ENOSYS. Every other
// call is let through. On the calling thread and what it makes from now on.
bool restrict_namespaces(unsigned long refused) {
#if defined(__x86_64__) || defined(__aarch64__)
  // The low half of an argument (little-endian).
  const auto arg = [](unsigned n) { return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * n); };
  const auto mask = static_cast<std::uint32_t>(refused);
  // Jump counts start from the next instruction: the 10 at 3 lands on 3 + 1 + 10 = 14, so adding
  // or removing a line means recounting the jumps across it. An unshare call goes through 4, 8, 9
  // and 10, then 11 tests its flags.
  sock_filter program[] = {
      /* 0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 0, 10),  // else 12
      /* 2 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      /* 3 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 10, 0),  // 14
      /* 4 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_setns, 0, 3),   // else 8
      /* 5 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg(1)),
      /* 6 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 6, 0),  // 13
      /* 7 */ BPF_JUMP(BPF_JMP | BPF_JA | BPF_K, 3, 0, 0),  // 11
      /* 8 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 1, 0),  // 10
      /* 9 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_unshare, 0, 2),  // else 12
      /* 10 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg(0)),
      /* 11 */ BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, mask, 1, 0),  // 13
      /* 12 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      /* 13 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      /* 14 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
  };
  sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
  // Without no_new_privs the kernel takes a filter only from a holder of CAP_SYS_ADMIN, which the
  // set-up may not have granted.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
#else
  (void)refused;
  return false;
#endif
}

// Takes `setup` on the calling process (a fresh child): the bounding set
// first, while the rights to cut it are still held; empty when all went.
std::string take(const UnitSetUp& setup) {
  if (setup.bounding) {
    // Reading a capability number past the kernel's last one fails, which ends the loop before 64.
    for (int cap = 0; cap < 64 && ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap) {
      if ((*setup.bounding & platform::identity::right(cap)) == 0 && ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
        return "cannot cut the bounding set";
      }
    }
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  // The kernel takes each set as two 32-bit words: granted bit 38 becomes bit 6 of the high word.
  const auto low = static_cast<std::uint32_t>(setup.granted);
  const auto high = static_cast<std::uint32_t>(setup.granted >> 32);
  data[0] = {low, low, low};
  data[1] = {high, high, high};
  // Groups and gid go before the uid, because leaving uid 0 clears the effective set and the right
  // to change them. KEEPCAPS carries the permitted set across, so capset can still build the
  // granted sets.
  if (::prctl(PR_SET_KEEPCAPS, 1) != 0 || ::setgroups(0, nullptr) != 0 ||
      ::setresgid(setup.uid, setup.uid, setup.uid) != 0 || ::setresuid(setup.uid, setup.uid, setup.uid) != 0 ||
      ::syscall(SYS_capset, &header, data) != 0) {
    return "cannot take the service set-up";
  }
  // Raising an ambient capability needs it in both the permitted and inheritable sets, which
  // capset has just filled.
  for (int cap = 0; cap < 64; ++cap) {
    if ((setup.granted & platform::identity::right(cap)) != 0 &&
        ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0) {
      return "cannot raise an ambient capability";
    }
  }
  if (setup.refused_namespaces != 0 && !restrict_namespaces(setup.refused_namespaces)) {
    return "cannot restrict the namespaces";
  }
  if (auto held = platform::identity::hold_rights_for_own_use(); !held.ok()) return held.error().message();
  return "";
}

}  // namespace

std::string in_service_setup(const UnitSetUp& setup, const std::function<std::string()>& body) {
  int report[2];
  if (::pipe(report) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid < 0) return "no fork";
  if (pid == 0) {
    ::close(report[0]);
    std::string text = take(setup);
    if (text.empty()) text = body();
    (void)!::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(report[1]);
  // Closing the parent's write end lets read see the end of the text. Draining comes before
  // waitpid, or a child with more text than the pipe holds would block forever.
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(report[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed before it wrote would otherwise look like an empty, successful result.
  if (!WIFEXITED(status)) text += "(the set-up's child ended by signal " + std::to_string(WTERMSIG(status)) + ")";
  return text;
}

std::uint64_t effective_rights_of_this_thread() {
  std::ifstream status("/proc/thread-self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("CapEff:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  // Without that line every bit is set, so a check that a right is absent fails instead of
  // passing.
  return ~std::uint64_t{0};
}

}  // namespace vesk::testing

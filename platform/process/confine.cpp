#include "platform/process/confine.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "base/error/errno_text.h"
#include "platform/process/errors.h"
#include "platform/process/program_format.h"
#include "platform/process/trusted_program.h"

// Rights newer than the system's kernel headers.
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#endif
#ifndef LANDLOCK_SCOPE_SIGNAL
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif

namespace vesk::platform::process::detail {
namespace {

// Every write right of Landlock version 1 (Linux 5.13).
constexpr std::uint64_t kFirstWriteRights =
    LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
    LANDLOCK_ACCESS_FS_MAKE_SYM;
constexpr std::uint64_t kWriteRights = kFirstWriteRights | LANDLOCK_ACCESS_FS_REFER | LANDLOCK_ACCESS_FS_TRUNCATE;
// The rights a rule on a file (not a folder) may carry.
constexpr std::uint64_t kFileRights =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_TRUNCATE;

// fchmodat2 (Linux 6.6), newer than the system's kernel headers; the same
// number on every architecture.
#ifdef __NR_fchmodat2
constexpr int kFchmodat2 = __NR_fchmodat2;
#else
constexpr int kFchmodat2 = 452;
#endif

// The kernel follows "#!" and ELF loaders this many levels deep at most.
constexpr int kMaxLoaderDepth = 5;

// The ruleset attributes as the kernel reads them today; older system
// headers stop after the first member. A kernel that knows fewer members
// accepts the longer form while the members it does not know are zero.
struct RulesetAttr {
  std::uint64_t handled_access_fs = 0;
  std::uint64_t handled_access_net = 0;
  std::uint64_t scoped = 0;
};
// The versions that first govern moving files between folders and
// truncation by name.
constexpr int kReferAbi = 2;
constexpr int kTruncateAbi = 3;

// The rights a ruleset of Landlock version `abi` handles: a kernel refuses
// a ruleset that names a right it does not know. Moving a file between
// folders (refer) is refused outright by version 1, granted nowhere; a
// truncation by name before version 3 is left to the user's own rights.
std::uint64_t handled_rights(int abi) {
  std::uint64_t rights = LANDLOCK_ACCESS_FS_EXECUTE | kFirstWriteRights;
  if (abi >= kReferAbi) rights |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= kTruncateAbi) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
  return rights;
}

// What the kernel opens next to run `program`: a script's interpreter or an
// ELF program's loader; absent for anything else.
std::optional<std::string> loader_of(const std::filesystem::path& program) {
  fd::UniqueFd fd(::open(program.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::nullopt;
  return loader_in(fd.get());
}

// realpath(3); absent when the path does not resolve.
std::optional<std::string> real_path(const std::filesystem::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// Whether a user other than root could change the entry: its owner, or a
// write bit for group or others. A folder of root's with the sticky bit is
// fine: nobody else may rename or remove what root keeps there.
bool others_may_change(const struct stat& st) {
  if (st.st_uid != 0) return true;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return false;
  return !(S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0);
}

// landlock_add_rule for what `where` holds, shown as `shown` in messages.
// A rule on a file carries only the rights a file can have.
Result<void> allow_held(int ruleset, int where, const std::filesystem::path& shown, std::uint64_t rights) {
  struct stat st {};
  if (::fstat(where, &st) != 0) {
    return Error(ProcessErrc::Confine, "cannot confine the program: " + errno_text(errno) + " on " + shown.string());
  }
  if (!S_ISDIR(st.st_mode)) rights &= kFileRights;
  if (rights == 0) return ok();
  landlock_path_beneath_attr rule{};
  rule.allowed_access = rights;
  rule.parent_fd = where;
  if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
    return Error(ProcessErrc::Confine, "cannot confine the program: " + errno_text(errno) + " on " + shown.string());
  }
  return ok();
}

// The same for a file named by path: a program, its loader, /dev/null
// (root's, checked or fixed); names that cannot be opened are skipped.
Result<void> allow_beneath(int ruleset, const std::filesystem::path& path, std::uint64_t rights) {
  fd::UniqueFd where(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!where) return ok();
  return allow_held(ruleset, where.get(), path, rights);
}

Error filter_error(int rc) {
  return Error(ProcessErrc::Confine, "cannot build the program filter: " + errno_text(rc < 0 ? -rc : rc));
}

// No set-user-id or set-group-id bit from a confined program, whatever
// started the agent: no_new_privs binds the run, not the files it leaves,
// and a copy of a program given mode 06755 would run as the run's user for
// anyone. Each call that sets a mode is refused (EPERM) when the mode
// holds either bit: chmod and its kin, and every call that creates a file
// with a mode (O_CREAT, or an unnamed O_TMPFILE that linkat names later).
// openat2 takes its mode in a structure the filter cannot read: ENOSYS, so
// libraries fall back to openat. io_uring opens files the filter never
// sees: refused.
Result<void> refuse_set_id_modes(scmp_filter_ctx filter) {
  // chmod-like calls and the position of their mode.
  struct ModeCall {
    int call;
    unsigned mode_arg;
  };
  const ModeCall setters[] = {{SCMP_SYS(chmod), 1},  {SCMP_SYS(fchmod), 1},  {SCMP_SYS(fchmodat), 2},
                              {kFchmodat2, 2},       {SCMP_SYS(creat), 1},   {SCMP_SYS(mknod), 1},
                              {SCMP_SYS(mknodat), 2}};
  // open-like calls: the position of their flags and of their mode.
  struct OpenCall {
    int call;
    unsigned flags_arg;
    unsigned mode_arg;
  };
  const OpenCall openers[] = {{SCMP_SYS(open), 1, 2}, {SCMP_SYS(openat), 2, 3}};
  const scmp_datum_t creating[] = {O_CREAT, O_TMPFILE & ~O_DIRECTORY};
  for (const scmp_datum_t bit : {scmp_datum_t{S_ISUID}, scmp_datum_t{S_ISGID}}) {
    for (const ModeCall& c : setters) {
      if (int rc = seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), c.call, 1,
                                    scmp_arg_cmp{c.mode_arg, SCMP_CMP_MASKED_EQ, bit, bit});
          rc != 0) {
        return filter_error(rc);
      }
    }
    for (const OpenCall& c : openers) {
      for (const scmp_datum_t flag : creating) {
        if (int rc = seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), c.call, 2,
                                      scmp_arg_cmp{c.flags_arg, SCMP_CMP_MASKED_EQ, flag, flag},
                                      scmp_arg_cmp{c.mode_arg, SCMP_CMP_MASKED_EQ, bit, bit});
            rc != 0) {
          return filter_error(rc);
        }
      }
    }
  }
  if (int rc = seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(openat2), 0); rc != 0) {
    return filter_error(rc);
  }
  if (int rc = seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(io_uring_setup), 0); rc != 0) {
    return filter_error(rc);
  }
  return ok();
}

// No namespace of its own, whatever started the agent (a service unit's
// RestrictNamespaces= or none): a user namespace opens kernel code meant for
// root to the run, and a network or mount namespace would let it leave the
// view the agent gave it. unshare and setns are refused (EPERM), and so is a
// clone with any namespace flag; clone3 takes its flags in a structure the
// filter cannot read: ENOSYS, so that the C library falls back to clone.
Result<void> refuse_namespaces(scmp_filter_ctx filter) {
  for (const int call : {SCMP_SYS(unshare), SCMP_SYS(setns)}) {
    if (int rc = seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), call, 0); rc != 0) return filter_error(rc);
  }
  // CLONE_NEWTIME shares its bit with clone's exit signal, and clone alone
  // cannot make a time namespace.
  for (const scmp_datum_t flag : {scmp_datum_t{CLONE_NEWNS}, scmp_datum_t{CLONE_NEWCGROUP}, scmp_datum_t{CLONE_NEWUTS},
                                  scmp_datum_t{CLONE_NEWIPC}, scmp_datum_t{CLONE_NEWUSER}, scmp_datum_t{CLONE_NEWPID},
                                  scmp_datum_t{CLONE_NEWNET}}) {
    if (int rc = seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1,
                                  scmp_arg_cmp{0, SCMP_CMP_MASKED_EQ, flag, flag});
        rc != 0) {
      return filter_error(rc);
    }
  }
  if (int rc = seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0); rc != 0) {
    return filter_error(rc);
  }
  return ok();
}

}  // namespace

std::vector<std::filesystem::path> with_loaders(const std::vector<std::filesystem::path>& executables) {
  std::vector<std::filesystem::path> all;
  for (const std::filesystem::path& program : executables) {
    std::filesystem::path next = program;
    for (int depth = 0; depth < kMaxLoaderDepth; ++depth) {
      if (std::find(all.begin(), all.end(), next) != all.end()) break;
      all.push_back(next);
      std::optional<std::string> loader = loader_of(next);
      if (!loader || loader->empty()) break;
      next = *loader;
    }
  }
  return all;
}

Result<fd::UniqueFd> build_ruleset(const Confinement& confinement, int abi) {
  if (abi < kMinConfinementAbi) return Error(ProcessErrc::Confine, std::string(kNoLandlockText));
  const std::uint64_t handled = handled_rights(abi);
  RulesetAttr attr;
  attr.handled_access_fs = handled;
  if (abi >= kScopeAbi) attr.scoped = LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | LANDLOCK_SCOPE_SIGNAL;
  fd::UniqueFd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0)));
  if (!ruleset) return Error(ProcessErrc::Confine, "cannot confine the program: " + errno_text(errno));
  // Each listed name as the judge holds it (only root may change it or
  // what loads it); the judge opens nothing it has not judged, so a
  // device or a pipe someone put at a listed name is never opened.
  std::vector<HeldProgram> held;
  for (const std::filesystem::path& name : confinement.executables) {
    if (Result<HeldProgram> judged = trusted_program(name.string(), std::nullopt, 0); judged.ok()) {
      held.push_back(std::move(judged).value());
    }
  }
  for (const HeldProgram& one : held) {
    VESK_TRY(allow_held(ruleset.get(), one.fd(), one.path(), LANDLOCK_ACCESS_FS_EXECUTE));
    for (const HeldProgram::Loader& loader : one.loaders()) {
      VESK_TRY(allow_held(ruleset.get(), loader.file.get(), loader.path, LANDLOCK_ACCESS_FS_EXECUTE));
    }
  }
  for (const WritableFolder& folder : confinement.writable_folders) {
    VESK_TRY(allow_held(ruleset.get(), folder.fd, folder.shown, kWriteRights & handled));
  }
  VESK_TRY(allow_beneath(ruleset.get(), "/dev/null",
                         (LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_TRUNCATE) & handled));
  return ruleset;
}

Result<void> check_unchangeable(const HeldProgram& program, const Confinement& confinement) {
  // The writable folders by identity: the folders held, wherever their
  // names lead now.
  struct Held {
    dev_t dev;
    ino_t ino;
    const std::filesystem::path* shown;
  };
  std::vector<Held> writable;
  for (const WritableFolder& folder : confinement.writable_folders) {
    struct stat st {};
    if (::fstat(folder.fd, &st) != 0) {
      return Error(ProcessErrc::Exposed, "cannot check " + folder.shown.string() + ": " + errno_text(errno));
    }
    writable.push_back(Held{st.st_dev, st.st_ino, &folder.shown});
  }
  // What each descriptor holds, wherever its name leads now.
  std::vector<std::filesystem::path> files{"/proc/self/fd/" + std::to_string(program.fd())};
  for (const HeldProgram::Loader& loader : program.loaders()) {
    files.push_back("/proc/self/fd/" + std::to_string(loader.file.get()));
  }
  for (const std::filesystem::path& file : files) {
    // What does not resolve does not run either; the start reports that.
    const std::optional<std::string> real = real_path(file);
    if (!real) continue;
    for (std::filesystem::path at = *real;; at = at.parent_path()) {
      struct stat st {};
      if (::lstat(at.c_str(), &st) != 0) {
        return Error(ProcessErrc::Exposed, "cannot check who may change " + at.string() + ": " + errno_text(errno));
      }
      for (const Held& folder : writable) {
        if (folder.dev == st.st_dev && folder.ino == st.st_ino) {
          return Error(ProcessErrc::Exposed,
                       *real + " lies beneath " + folder.shown->string() + ", where the program may write");
        }
      }
      if (others_may_change(st)) {
        return Error(ProcessErrc::Exposed, at.string() + " may be changed by a user other than root");
      }
      if (at == at.parent_path()) break;
    }
  }
  return ok();
}

Result<std::vector<sock_filter>> program_filter(bool single_start) {
  const auto failed = [](int err) {
    return Error(ProcessErrc::Confine, "cannot build the program filter: " + errno_text(err < 0 ? -err : err));
  };
  std::unique_ptr<void, decltype(&seccomp_release)> filter(seccomp_init(SCMP_ACT_ALLOW), &seccomp_release);
  if (!filter) return failed(ENOMEM);
  // The child sets no_new_privs itself, before the ruleset.
  if (int rc = seccomp_attr_set(filter.get(), SCMP_FLTATR_CTL_NNP, 0); rc != 0) return failed(rc);
  // Whole registers are compared: a value the kernel would cut to the same
  // int is refused too.
  // Memory the per-process bound (RLIMIT_DATA) does not count: a memory
  // file, a System V segment or message queue (which outlive every process
  // using them until the run ends) and a shared anonymous mapping. Once let
  // go, the first three belong to no process, so the out-of-memory killer
  // would end others (the agent among them) instead.
  for (const int call : {SCMP_SYS(memfd_create), SCMP_SYS(shmget), SCMP_SYS(msgget)}) {
    if (int rc = seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(EPERM), call, 0); rc != 0) return failed(rc);
  }
  const scmp_datum_t shared_anonymous = MAP_SHARED | MAP_ANONYMOUS;
  if (int rc = seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(EPERM), SCMP_SYS(mmap), 1,
                                scmp_arg_cmp{3, SCMP_CMP_MASKED_EQ, shared_anonymous, shared_anonymous});
      rc != 0) {
    return failed(rc);
  }
  VESK_TRY(refuse_set_id_modes(filter.get()));
  // The kernel's key store: a key a run adds to its user's keyring would
  // outlive the run, and the next run (same user) could read it.
  for (const int call : {SCMP_SYS(add_key), SCMP_SYS(request_key), SCMP_SYS(keyctl)}) {
    if (int rc = seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(EPERM), call, 0); rc != 0) return failed(rc);
  }
  VESK_TRY(refuse_namespaces(filter.get()));
  if (single_start) {
    const scmp_datum_t exec_fd = static_cast<scmp_datum_t>(kExecDescriptor);
    const scmp_datum_t empty_path = static_cast<scmp_datum_t>(AT_EMPTY_PATH);
    if (int rc = seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(EPERM), SCMP_SYS(execve), 0); rc != 0) {
      return failed(rc);
    }
    if (int rc = seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(EPERM), SCMP_SYS(execveat), 1,
                                  scmp_arg_cmp{0, SCMP_CMP_NE, exec_fd, 0});
        rc != 0) {
      return failed(rc);
    }
    if (int rc = seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(EPERM), SCMP_SYS(execveat), 1,
                                  scmp_arg_cmp{4, SCMP_CMP_NE, empty_path, 0});
        rc != 0) {
      return failed(rc);
    }
  }
  // The library writes the program to a descriptor; read it back, so that
  // the child only has to hand it to the kernel.
  fd::UniqueFd memory(::memfd_create("vesk-exec-filter", MFD_CLOEXEC));
  if (!memory) return failed(errno);
  if (int rc = seccomp_export_bpf(filter.get(), memory.get()); rc != 0) return failed(rc);
  struct stat st {};
  if (::fstat(memory.get(), &st) != 0) return failed(errno);
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size == 0 || size % sizeof(sock_filter) != 0) return failed(EINVAL);
  std::vector<sock_filter> program(size / sizeof(sock_filter));
  if (!read_at(memory.get(), program.data(), size, 0)) return failed(EIO);
  return program;
}

int apply_filter(const sock_fprog& filter) {
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0) return errno;
  return 0;
}

int apply_ruleset(int ruleset_fd) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(SYS_landlock_restrict_self, ruleset_fd, 0) != 0) return errno;
  return 0;
}

}  // namespace vesk::platform::process::detail

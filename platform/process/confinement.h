#pragma once
// What a confined start may do (Confinement) and the Landlock versions it
// takes, for the spawn layer (process.h) and the steps of a confined start
// it is built on (confine.h).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::platform::process {

// The processes a confined child's user may hold at once by default.
inline constexpr unsigned kMaxConfinedProcesses = 64;
// The memory a confined child may take by default (512 MiB).
inline constexpr std::uint64_t kMaxConfinedMemoryBytes = std::uint64_t{512} << 20;
// The largest file a confined child may write by default (64 MiB).
inline constexpr std::uint64_t kMaxConfinedFileBytes = std::uint64_t{64} << 20;
// The stack of a confined child's processes and threads: this, or a
// sixteenth of its memory bound when that is less, so that a program's
// threads fit in the bound whatever stack the agent itself runs with.
inline constexpr std::uint64_t kConfinedStackBytes = std::uint64_t{8} << 20;
inline constexpr std::uint64_t kConfinedStackShare = 16;

// What a confined child may do, enforced by the kernel from just before its
// exec on, for it and everything it starts. It runs as the user of
// SpawnOptions::run_as (required, and not root) with every capability set
// empty (effective, permitted, inheritable, ambient and bounding) and no
// new privileges (no set-user-id); it reads what that user may read. It runs
// in a process namespace of its own, so that whatever it started ends when
// it ends or is killed, a new session included, and it sees no process
// outside; its System V objects (shared memory, semaphores, message queues)
// live in an IPC namespace of its own and end with it too. The namespace's
// first process (the Child spawn() returns) is the run's keeper: a copy of
// this process that stays its user with no right, starts the program as
// its own child and waits, then ends with the program's exit code (or 128
// + the signal that ended it, as shells report it). This process may thus
// end the whole run (kill_group, a parent-death signal) with no right to
// signal the program's user, which a kill from another user needs.
// Beyond that Landlock holds it to the lists below, with what the
// kernel's version of it governs (landlock_abi()): from version 1 (Linux
// 5.13) executing and every write, create, rename and remove; from version
// 2 (Linux 5.19) also moving a file from one allowed folder to another,
// which version 1 refuses outright; from version 3 (Linux 6.2) truncation
// by name too, which before it is bounded by the user's own rights alone
// (a file the user may not write it may not truncate either); from version
// 6 (Linux 6.12) it keeps its signals and abstract unix sockets among its
// own processes. Before version 6 the kernel cannot keep those in, so the
// child gets a network namespace of its own as well: abstract unix sockets
// belong to a network namespace, so it reaches no other program's (a
// desktop's display server, a bus), and it reaches no loopback service or
// any network either. Signals need no more: it sees no process outside
// its process namespace, and a process id it names is looked up there. A program that is no "#!" script starts nothing after
// its own start (a seccomp filter refuses every later execve and execveat
// with EPERM); a script's interpreter is held only by the lists. Whatever
// runs, the filter refuses a set-user-id or set-group-id mode (chmod and
// its kin, a file created with such a mode: EPERM; openat2, whose mode it
// cannot see, ENOSYS so that libraries fall back; io_uring, which would
// bypass it, EPERM) and the kernel's key store (add_key, request_key,
// keyctl: EPERM), so nothing it leaves behind runs as its user or holds its
// secrets; and it makes no namespace of its own (unshare, setns, a clone
// with a namespace flag: EPERM; clone3 ENOSYS, so libraries fall back to
// clone), whatever started the agent. A program (or its loader or interpreter) that anyone but root
// could change, or that lies beneath a writable folder, is not started
// (ProcessErrc::Exposed). The agent needs CAP_SETUID, CAP_SETGID,
// CAP_SETPCAP and CAP_SYS_ADMIN permitted (identity/rights.h); the start
// raises them for itself and its child alone.
// A folder a confined child may write beneath, held open by the caller.
struct WritableFolder {
  // Borrowed: the caller keeps it open until the start returns.
  int fd = -1;
  // Where it was found, for messages only.
  std::filesystem::path shown;
};

struct Confinement {
  // The only files it may execute, each as the one judge holds it
  // (trusted_program(): only root may change it, and nothing at the name is
  // opened before it is judged). What the kernel needs to load each is
  // added as held: an ELF program's loader, a script's interpreter (and
  // that one's loader). Names the judge refuses are left out: nothing runs
  // there.
  std::vector<std::filesystem::path> executables;
  // The folders beneath which it may write, create, rename and remove;
  // /dev/null is always writable. Each is held open by the caller (an
  // O_PATH or ordinary descriptor of a folder, borrowed until the start
  // returns): the rule is the folder held, never one a name leads to.
  std::vector<WritableFolder> writable_folders;
  // The cgroup.procs files of the control groups that bound the run as a
  // whole (control_group.h), open for writing and borrowed: the child
  // enters each before anything else, so all it and its descendants use is
  // counted there. A group it cannot enter refuses the start
  // (ProcessErrc::Confine). Empty: no group.
  std::vector<int> control_groups = {};
  // The most processes the child's user may hold at once while it runs
  // (RLIMIT_NPROC, which counts every process of that user). A start while
  // that user holds more is refused (ProcessErrc::ProcessBound).
  unsigned max_processes = kMaxConfinedProcesses;
  // The memory each of its processes may take (RLIMIT_DATA: the heap and
  // private writable mappings, not files mapped to be read); a program
  // past it gets no more and ends with its own error. A second line behind
  // the control group, which counts all of the run's memory. Memory files,
  // System V shared memory and message queues, and shared anonymous
  // mappings cannot be made: the program filter refuses them with EPERM, a
  // script's interpreter's too. Its stack, and each thread's, is
  // kConfinedStackBytes or a kConfinedStackShare-th of this bound when that
  // is less, whatever the agent's own, and nothing it runs may raise it.
  std::uint64_t max_memory_bytes = kMaxConfinedMemoryBytes;
  // The largest file it may write (RLIMIT_FSIZE): a write past it fails
  // with EFBIG ("File too large", the signal it would raise is ignored),
  // which the program reports as its own error.
  std::uint64_t max_file_bytes = kMaxConfinedFileBytes;
  // Always: the program and all it starts run in the idle scheduling class
  // (processor time only when nothing else wants it) with RLIMIT_NICE 0, so
  // that none of them may leave it; a start where that cannot be set is
  // refused (ProcessErrc::Confine).

};

// Why this process cannot start a confined program: the rights of the
// start it lacks, named with where they went (not in its bounding set: the
// service's CapabilityBoundingSet= removed them; in it but not permitted:
// not granted). Absent when it holds them all.
std::optional<std::string> missing_confinement_rights();

// The oldest version that confines a child (Confinement says what each
// version governs): version 1, Linux 5.13.
inline constexpr int kMinConfinementAbi = 1;
// Why a kernel without Landlock cannot confine a child.
inline constexpr std::string_view kNoLandlockText =
    "this kernel cannot confine a program (it offers no Landlock: Linux 5.13 or later, with Landlock switched on, "
    "is needed)";
// The first version that keeps signals and abstract unix sockets among
// the child's own processes (Linux 6.12); before it the child gets a network
// namespace of its own.
inline constexpr int kScopeAbi = 6;

}  // namespace vesk::platform::process

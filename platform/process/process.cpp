#include "platform/process/process.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <sched.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <linux/landlock.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/error/errno_text.h"
#include "base/log/log.h"
#include "platform/fd/descriptor_limit.h"
#include "platform/fd/message.h"
#include "platform/identity/rights.h"
#include "platform/process/confine.h"
#include "platform/process/forked_start.h"
#include "platform/process/lineage.h"
#include "platform/process/trusted_program.h"

namespace vesk::platform::process {
namespace {

using detail::ChildFailure;
using detail::child_error;
using detail::ChildStep;
using detail::fail_step;
using detail::ForkPlan;
using detail::make_pipe;
using detail::PipePair;
using detail::prepare_start;
using detail::PreparedStart;
using detail::run_forked_child;
using detail::start_error;

// Where attended starts get their groups (use_attended_groups); null: none.
std::mutex attended_groups_mu;
std::shared_ptr<RunGroups> attended_groups;

std::shared_ptr<RunGroups> groups_for_attended_starts() {
  const std::lock_guard lock(attended_groups_mu);
  return attended_groups;
}

// Test seams; see process.h.
std::atomic<int> landlock_abi_override{-1};
std::atomic<DescriptorSweepForTest> descriptor_sweep{DescriptorSweepForTest::Kernel};
std::atomic<bool> apart_starts{true};

// The descriptor numbers a sweep without /proc tries: up to the limit, but
// not beyond what any kernel hands out by default (nr_open).
constexpr rlim_t kMaxSweptDescriptor = 1 << 20;

ExitStatus from_wait_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
  return s;
}

}  // namespace

namespace detail {

Result<PipePair> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error(ProcessErrc::Pipe, "cannot create a pipe: " + errno_text(errno));
  return PipePair{fd::UniqueFd(fds[0]), fd::UniqueFd(fds[1])};
}


Error start_error(const std::string& program, int err) {
  return Error(ProcessErrc::Spawn, errno_text(err))
      .caused(ProcessErrc::Spawn, "cannot start " + program + ": " + errno_text(err));
}

}  // namespace detail

namespace {

// The namespaces a confined start gives its program at a Landlock version:
// process and IPC always; network too where the kernel cannot keep the
// program's abstract unix sockets in (before kScopeAbi).
struct RunNamespaces {
  unsigned long flags = 0;
  // As a refusal names them, and as RestrictNamespaces= lists them.
  std::string_view shown;
  std::string_view setting;
};

RunNamespaces run_namespaces(int abi) {
  if (abi < kScopeAbi) return {CLONE_NEWPID | CLONE_NEWIPC | CLONE_NEWNET, "process, IPC and network", "pid ipc net"};
  return {CLONE_NEWPID | CLONE_NEWIPC, "process and IPC", "pid ipc"};
}

// Whether a system-call filter refuses any of `flags` (RestrictNamespaces=
// is one): joining a namespace of each kind through no descriptor at all is
// refused by such a filter (EPERM) before the kernel looks for the
// descriptor (EBADF). Nothing is made or joined either way.
bool filter_refuses(unsigned long flags) {
  for (unsigned long kind : {static_cast<unsigned long>(CLONE_NEWPID), static_cast<unsigned long>(CLONE_NEWIPC),
                             static_cast<unsigned long>(CLONE_NEWNET)}) {
    if ((flags & kind) == 0) continue;
    if (::syscall(SYS_setns, -1, kind) != 0 && errno == EPERM) return true;
  }
  return false;
}

// The text of namespaces that could not be made; the setting is named where
// a filter refuses them.
std::string namespace_failure(const RunNamespaces& kinds, int err, bool filtered) {
  std::string text =
      "cannot give the program " + std::string(kinds.shown) + " namespaces of its own: " + errno_text(err);
  if (filtered) text += " (the service needs RestrictNamespaces= to allow " + std::string(kinds.setting) + ")";
  return text;
}

// A start apart from the agent whose namespaces could not be made or set
// up: the step, the system's text, and where a filter refuses them the
// setting the service needs.
Error apart_error(const std::string& program, int err) {
  std::string why = "cannot run it apart from the agent (process, mount and user namespaces of its own, with its "
                    "own /proc): " + errno_text(err);
  if (err == EPERM && filter_refuses(CLONE_NEWPID)) {
    why += " (the service needs RestrictNamespaces= to allow user pid mnt)";
  }
  return Error(ProcessErrc::Confine, why).caused(ProcessErrc::Confine, "cannot start " + program + ": " + why);
}

// A C string ends at its first NUL: a program, argument, environment entry
// or folder holding one would reach the system cut short, a different value
// from the one the caller checked. Refused instead.
Result<void> refuse_embedded_nul(const SpawnOptions& options) {
  const auto holds_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
  std::string_view what;
  if (holds_nul(options.program)) {
    what = "its program name";
  } else if (std::any_of(options.args.begin(), options.args.end(), holds_nul)) {
    what = "an argument";
  } else if (options.env && std::any_of(options.env->begin(), options.env->end(), holds_nul)) {
    what = "an environment entry";
  } else if (options.cwd && holds_nul(options.cwd->native())) {
    what = "its working folder";
  } else {
    return ok();
  }
  std::string program = options.program;
  std::replace(program.begin(), program.end(), '\0', '?');
  const std::string reason = std::string(what) + " holds a NUL byte";
  return Error(ProcessErrc::Spawn, reason).caused(ProcessErrc::Spawn, "cannot start " + program + ": " + reason);
}

// The thread every forked child is made from. A parent-death signal is
// sent when the thread that made the child ends, not the process: a child
// made from a pool thread that the runtime retires, or from a task's own
// thread, would be killed early or, where the signal was never asked for,
// outlive the agent. This thread is never joined and never ends before the
// process does. No signal is delivered to it, so none can reach a child
// before it has put the default handlers back.
class SpawnerThread {
 public:
  static SpawnerThread& get() {
    // Never destroyed: a joinable thread may not be, and children may be
    // started until the very end. A copy of this process made by fork()
    // has none of its threads: it makes its own.
    static std::mutex made;
    static SpawnerThread* spawner = nullptr;
    static pid_t owner = 0;
    const std::lock_guard lock(made);
    if (spawner == nullptr || owner != ::getpid()) {
      spawner = new SpawnerThread();
      owner = ::getpid();
    }
    return *spawner;
  }

  // Runs `work` on the thread and returns once it has.
  void run(const std::function<void()>& work) {
    const std::lock_guard one_at_a_time(call_);
    std::unique_lock lock(mu_);
    job_ = &work;
    ready_.notify_all();
    ready_.wait(lock, [&] { return job_ == nullptr; });
  }

 private:
  SpawnerThread() {
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    // Made with every signal blocked, which the new thread keeps.
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    std::thread([this] { loop(); }).detach();
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }

  [[noreturn]] void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      ready_.wait(lock, [&] { return job_ != nullptr; });
      (*job_)();
      job_ = nullptr;
      ready_.notify_all();
    }
  }

  std::mutex call_;
  std::mutex mu_;
  std::condition_variable ready_;
  const std::function<void()>* job_ = nullptr;
};

void on_spawner_thread(const std::function<void()>& work) { SpawnerThread::get().run(work); }

// Where unattended starts are made when not here (use_unattended_maker);
// empty: here.
std::mutex unattended_maker_mu;
detail::UnattendedMaker unattended_maker_hook;

detail::UnattendedMaker unattended_maker() {
  const std::lock_guard lock(unattended_maker_mu);
  return unattended_maker_hook;
}

}  // namespace

namespace detail {

void plan_descriptors(ForkPlan& plan) {
  plan.sweep = descriptor_sweep.load();
  rlimit files{};
  plan.descriptor_limit = ::getrlimit(RLIMIT_NOFILE, &files) == 0
                              ? static_cast<int>(std::min(files.rlim_cur, kMaxSweptDescriptor))
                              : static_cast<int>(kMaxSweptDescriptor);
  plan.child_descriptor_limit = static_cast<rlim_t>(fd::descriptor_limit_for_children());
}

void plan_apart(ForkPlan& plan) {
  plan.apart = true;
  plan.own_user = !identity::may_raise(identity::right(CAP_SYS_ADMIN));
  plan.apart_uid = ::geteuid();
  plan.apart_gid = ::getegid();
}

void use_unattended_maker(UnattendedMaker maker) {
  const std::lock_guard lock(unattended_maker_mu);
  unattended_maker_hook = std::move(maker);
}

[[noreturn]] void fail_step(const ForkPlan& plan, ChildStep step, int err) {
  const ChildFailure failure{step, err};
  while (::write(plan.error_fd, &failure, sizeof failure) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

}  // namespace detail

namespace {

[[noreturn]] void fail_in_child(const ForkPlan& plan, int err) { fail_step(plan, ChildStep::Start, err); }

// A confined child's limits: its program's descriptor at
// detail::kExecDescriptor with the descriptor limit just below it (so that
// the number cannot be filled again once the program runs), and the most
// processes its user may hold. Before the identity is taken: raising a
// limit needs root. The errno of a failure.
int set_confined_limits(ForkPlan& plan) {
  constexpr rlim_t reserved = detail::kExecDescriptor;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return errno;
  if (files.rlim_cur <= reserved) {
    const rlimit room{reserved + 1, std::max<rlim_t>(files.rlim_max, reserved + 1)};
    if (::setrlimit(RLIMIT_NOFILE, &room) != 0) return errno;
  }
  if (plan.executable_fd != detail::kExecDescriptor &&
      ::dup3(plan.executable_fd, detail::kExecDescriptor, O_CLOEXEC) < 0) {
    return errno;
  }
  plan.executable_fd = detail::kExecDescriptor;
  const rlimit below{std::min(files.rlim_cur, reserved), reserved};
  if (::setrlimit(RLIMIT_NOFILE, &below) != 0) return errno;
  const rlimit processes{plan.max_processes, plan.max_processes};
  if (::setrlimit(RLIMIT_NPROC, &processes) != 0) return errno;
  // The heap and every private writable mapping; files mapped to be read
  // (git's packs) do not count. A program past it gets no more memory and
  // ends with its own error.
  const rlimit memory{plan.max_memory, plan.max_memory};
  if (::setrlimit(RLIMIT_DATA, &memory) != 0) return errno;
  // An ordinary stack of its own, whatever the agent's: each new thread's
  // stack is sized by it and counted against the bound above, so a stack
  // as large as the bound (or the agent's "unlimited") leaves no room for
  // one thread. Fixed, so nothing run may raise it.
  const rlim_t stack_bound = std::min<rlim_t>(kConfinedStackBytes,
                                              plan.max_memory / kConfinedStackShare);
  const rlimit fixed_stack{stack_bound, stack_bound};
  if (::setrlimit(RLIMIT_STACK, &fixed_stack) != 0) return errno;
  // The largest file it may write; past it a write fails with EFBIG.
  const rlimit file{plan.max_file, plan.max_file};
  if (::setrlimit(RLIMIT_FSIZE, &file) != 0) return errno;
  // Processor time only when nothing else of the machine wants it (the
  // idle class, inherited by all it starts), and no way back: with
  // RLIMIT_NICE at 0 an unprivileged process may not leave that class.
  const rlimit no_nice{0, 0};
  if (::setrlimit(RLIMIT_NICE, &no_nice) != 0) return errno;
  const sched_param idle{};
  if (::syscall(SYS_sched_setscheduler, 0, SCHED_IDLE, &idle) != 0) return errno;
  return 0;
}

// The run's control groups, entered while the child still has the agent's
// identity (whose descriptors these are): "0" moves the writer. The errno
// of a failure.
int enter_groups(const ForkPlan& plan) {
  static constexpr char kSelf[] = "0";
  for (std::size_t i = 0; i < plan.control_group_count; ++i) {
    ssize_t n;
    while ((n = ::write(plan.control_groups[i], kSelf, sizeof kSelf - 1)) < 0 && errno == EINTR) {
    }
    if (n < 0) return errno;
  }
  return 0;
}

// Whether the agent has already ended: the report pipe, whose reading end
// it holds until the exec, has no reader left.
bool parent_gone(const ForkPlan& plan) {
  pollfd report{plan.error_fd, POLLOUT, 0};
  return ::poll(&report, 1, 0) == 1 && (report.revents & POLLERR) != 0;
}

// Groups, group, then user, with raw system calls; a confined child also
// gives up the bounding set on the way (which needs the capabilities the
// user switch takes). The errno of a failure.
int take_identity(const ForkPlan& plan) {
  // The agent holds these permitted only; raised here, in the child alone.
  const std::uint64_t rights = identity::kIdentityRights | (plan.confined ? identity::kConfineRights : 0);
  if (const int err = identity::raise_rights(rights); err != 0) return err;
  if (::syscall(SYS_setgroups, plan.group_count, plan.groups) != 0) return errno;
  if (::syscall(SYS_setresgid, plan.gid, plan.gid, plan.gid) != 0) return errno;
  if (plan.confined) {
    // Reading past the last capability the kernel knows fails.
    for (unsigned long cap = 0; cap < 64 && ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap) {
      if (::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1 && ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return errno;
    }
  }
  if (::syscall(SYS_setresuid, plan.uid, plan.uid, plan.uid) != 0) return errno;
  return 0;
}

// The effective, permitted, inheritable and ambient sets emptied (a user
// switch clears only some of them, and none with SECBIT_KEEP_CAPS). The
// errno of a failure.
int drop_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, none) != 0) return errno;
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) return errno;
  return 0;
}

// The descriptor number of a /proc/self/fd entry name; -1 for "." and "..".
int descriptor_of(const char* name) {
  if (*name == '\0') return -1;
  int fd = 0;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9' || fd > (INT_MAX - 9) / 10) return -1;
    fd = fd * 10 + (*name - '0');
  }
  return fd;
}

// Marks every descriptor above 2 close-on-exec by listing the child's own
// table; false when /proc cannot be read. The listing descriptor is the
// child's own (opened here, not before the fork: the parent's table may
// change meanwhile), and it closes with the exec.
bool sweep_listed_descriptors(const ForkPlan& plan) {
  if (plan.sweep == DescriptorSweepForTest::NoCloseRangeNoProc) return false;
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  alignas(8) char buf[4096];
  long got;
  while ((got = ::syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0) {
    // struct linux_dirent64: d_ino (8), d_off (8), d_reclen (2), d_type (1), d_name.
    for (long at = 0; at < got;) {
      unsigned short reclen;
      std::memcpy(&reclen, buf + at + 16, sizeof reclen);
      const int fd = descriptor_of(buf + at + 19);
      if (fd > 2 && fd != dir) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      at += reclen;
    }
  }
  ::close(dir);
  return got == 0;
}

// Marks every open descriptor from 3 up to `limit` close-on-exec without a
// call per number: one poll over a batch of numbers answers POLLNVAL for
// each number that is not open, so only the open ones cost a call of their
// own. At a limit of 2^20 that is a thousand polls instead of a million
// calls (over a second per start). No allocation: this runs in the child
// between fork and exec, so the batch lives on the stack.
void sweep_polled_descriptors(int limit) {
  constexpr int kBatch = 1024;
  pollfd batch[kBatch];
  // poll refuses more entries than the open-file limit allows descriptors.
  const int per_poll = std::min(kBatch, limit);
  for (int first = 3; first < limit; first += per_poll) {
    const int count = std::min(per_poll, limit - first);
    for (int i = 0; i < count; ++i) batch[i] = pollfd{first + i, 0, 0};
    int polled;
    while ((polled = ::poll(batch, static_cast<nfds_t>(count), 0)) < 0 && errno == EINTR) {
    }
    for (int i = 0; i < count; ++i) {
      // A failed poll tells nothing: every number of the batch is marked.
      if (polled < 0 || (batch[i].revents & POLLNVAL) == 0) ::fcntl(first + i, F_SETFD, FD_CLOEXEC);
    }
  }
}

// Nothing of the agent but the three streams reaches the program, whatever
// a library opened without close-on-exec. Kernels before 5.11 lack the
// call (or its close-on-exec form): the child's descriptor table is then
// listed, and without /proc the numbers up to the limit are polled.
void sweep_descriptors(const ForkPlan& plan) {
  if (plan.sweep == DescriptorSweepForTest::Kernel &&
      ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) {
    return;
  }
  if (sweep_listed_descriptors(plan)) return;
  sweep_polled_descriptors(plan.descriptor_limit);
}

// A program ended by a signal is reported by the keeper as shells report
// it: exit code 128 + the signal.
constexpr int kSignalledExitBase = 128;

// The keeper of a confined run: the first process of the run's process
// namespace, which starts the program as its own child and then only waits.
// It stays the agent's user, so the agent may end it (and with it, by the
// kernel, everything in the namespace) with no right to signal the
// program's user: at the time limit, on SIGTERM, and when the thread that
// started it ends (a parent-death signal reaches only a process its sender
// may signal, never one whose user has changed). Returns in the program's
// process; the keeper itself holds no right, no descriptor and no dump
// (nothing of the agent's memory it copied is readable through it), reaps
// whatever the namespace leaves it, and ends with the program's status once
// the program has ended. The errno of a failure to start the program.
int keep_run(const ForkPlan& plan) {
  const long program = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
  if (program < 0) return errno;
  if (program == 0) return 0;
  // The program's start needs the rights the keeper gives up here.
  if (const int err = drop_capabilities(); err != 0) fail_step(plan, ChildStep::Keeper, err);
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) fail_step(plan, ChildStep::Keeper, errno);
  // The report pipe goes too: the program holds its own copy until its exec.
  ::syscall(SYS_close_range, 0u, ~0u, 0u);
  for (;;) {
    int status = 0;
    const long ended = ::syscall(SYS_wait4, -1, &status, __WALL, nullptr);
    if (ended == program) {
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : kSignalledExitBase + WTERMSIG(status));
    }
    if (ended < 0 && errno != EINTR) ::_exit(127);
  }
}

// The processes whose parent is this one, as /proc lists them now, each
// sent SIGKILL; whether any was. System calls only: this runs in a keeper,
// a copy of a threaded process. A process listed is this one's child and
// stays so until this one reaps it, so its number is its own.
bool kill_own_children() {
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return false;
  const long self = ::syscall(SYS_getpid);
  bool any = false;
  alignas(8) char buf[4096];
  long got;
  while ((got = ::syscall(SYS_getdents64, proc, buf, sizeof buf)) > 0) {
    for (long at = 0; at < got;) {
      unsigned short reclen;
      std::memcpy(&reclen, buf + at + 16, sizeof reclen);
      const char* name = buf + at + 19;
      at += reclen;
      const int pid = descriptor_of(name);  // a whole decimal number
      if (pid <= 0 || pid == self) continue;
      char path[32] = {};
      std::size_t n = 0;
      for (const char* c = name; *c != '\0' && n < 20; ++c) path[n++] = *c;
      std::memcpy(path + n, "/stat", 6);
      const int stat = ::openat(proc, path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (stat < 0) continue;
      char text[512];
      ssize_t r;
      while ((r = ::read(stat, text, sizeof text - 1)) < 0 && errno == EINTR) {
      }
      ::close(stat);
      if (r <= 0) continue;
      text[r] = '\0';
      // The parent is the field after the state, itself after the name's
      // last ')' (a name may hold one too).
      const char* close = nullptr;
      for (ssize_t i = 0; i < r; ++i) {
        if (text[i] == ')') close = text + i;
      }
      if (close == nullptr || close + 4 >= text + r) continue;
      long parent = 0;
      for (const char* c = close + 4; *c >= '0' && *c <= '9'; ++c) parent = parent * 10 + (*c - '0');
      if (parent != self) continue;
      ::kill(pid, SIGKILL);
      any = true;
    }
  }
  ::close(proc);
  return any;
}

// Ends everything below the keeper and reaps it: what a killed process
// started comes up to the keeper (its subreaper), to be killed in turn.
void end_kept_tree(pid_t program, int& program_status) {
  for (;;) {
    kill_own_children();
    int status = 0;
    const long ended = ::syscall(SYS_wait4, -1, &status, __WALL, nullptr);
    if (ended == program) program_status = status;
    if (ended < 0 && errno == ECHILD) return;
  }
}

// Ends the keeper as its program ended: with its exit code, or by the same
// signal (which no handler, mask or dump stands in the way of).
[[noreturn]] void end_as(int status) {
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(signal, &default_action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::kill(static_cast<pid_t>(::syscall(SYS_getpid)), signal);
    ::_exit(kSignalledExitBase + signal);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

// Writes `text` (of `size` bytes) whole to the file `path` opened for
// writing; the errno of a failure. System calls only.
int write_whole(const char* path, const char* text, std::size_t size) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  ssize_t n;
  while ((n = ::write(fd, text, size)) < 0 && errno == EINTR) {
  }
  const int err = n == static_cast<ssize_t>(size) ? 0 : n < 0 ? errno : EIO;
  ::close(fd);
  return err;
}

// "<id> <id> 1\n" into `out` (room for 40 bytes); its length. No allocation.
std::size_t identity_map_line(unsigned long id, char* out) {
  char digits[20];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + id % 10);
    id /= 10;
  } while (id != 0);
  std::size_t at = 0;
  for (int copy = 0; copy < 2; ++copy) {
    for (std::size_t i = count; i > 0; --i) out[at++] = digits[i - 1];
    out[at++] = ' ';
  }
  out[at++] = '1';
  out[at++] = '\n';
  return at;
}

// The keeper of a start apart from the agent, before it starts anything:
// in a user namespace of its own where it may not raise CAP_SYS_ADMIN
// (plan.own_user: the agent's uid and gid mapped to themselves, setgroups
// refused, as a map written without rights in the parent namespace must
// be), and in a mount namespace of its own whose mounts all stay there;
// its next child is the first process of a process namespace of its own.
// The errno of a failure.
int enter_own_namespaces(const ForkPlan& plan) {
  if (plan.own_user) {
    if (::unshare(CLONE_NEWUSER) != 0) return errno;
    // The map files of a process that may not be dumped are root's: open
    // to this process only for the moment it writes them. Nothing a start
    // runs sees it meanwhile: each sees its own namespace's processes
    // alone.
    const int dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    if (dumpable == 0 && ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) return errno;
    char line[48];
    int err = write_whole("/proc/self/setgroups", "deny", 4);
    if (err == 0) err = write_whole("/proc/self/uid_map", line, identity_map_line(plan.apart_uid, line));
    if (err == 0) err = write_whole("/proc/self/gid_map", line, identity_map_line(plan.apart_gid, line));
    if (dumpable == 0 && ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0 && err == 0) err = errno;
    if (err != 0) return err;
  }
  // Otherwise with the right the agent holds permitted, raised for the
  // set-up alone (its first process gives it up once /proc is mounted).
  if (!plan.own_user) {
    if (const int err = identity::raise_rights(identity::right(CAP_SYS_ADMIN)); err != 0) return err;
  }
  if (::unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) return errno;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  return 0;
}

// The first process of a start's process namespace (made by its keeper,
// enter_own_namespaces): puts a /proc of that namespace's processes over
// the agent's, then starts the program as its own child and returns in it
// (0), where the program first says it runs on `channel`: the keeper
// learns the program's pid as the agent knows it from the credentials the
// kernel stamps on that message. A process of the start lists and names
// only its own start's processes: neither the agent's nor another start's
// (their environment, their memory, their limits) are reachable through
// /proc, and none can be named to a signal, prlimit, ptrace or scheduling
// call. The program runs as the agent's user with no capability in these
// namespaces, so it cannot take this /proc away (one it makes in a user
// namespace of its own holds this mount locked). This process reaps all
// the namespace leaves it and, once the program has ended (or, with
// plan.wait_all, once nothing of the namespace is left), hands the keeper
// the program's status on `channel` and ends, which ends all that is still
// in the namespace. It ends with the keeper too. The errno of a failure.
int init_own_namespace(ForkPlan& plan, int channel) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return errno;
  // The keeper, outside this namespace, is not seen from it: its end
  // shows on the channel, whose other end it holds.
  pollfd keeper{channel, POLLOUT, 0};
  if (::poll(&keeper, 1, 0) == 1 && (keeper.revents & (POLLERR | POLLHUP)) != 0) ::_exit(127);
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) return errno;
  // What it starts gets no right of the agent's (raised for the mount).
  if (const int err = identity::clear_effective_rights(); err != 0) return err;
  const pid_t first = static_cast<pid_t>(::syscall(SYS_getpid));
  const long program = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
  if (program < 0) return errno;
  if (program == 0) {
    plan.parent = first;
    const char runs = 'p';
    if (::send(channel, &runs, 1, MSG_NOSIGNAL) != 1) return errno;
    return 0;
  }
  if (channel > 0) ::syscall(SYS_close_range, 0u, static_cast<unsigned>(channel - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(channel + 1), ~0u, 0u);
  int program_status = 0;
  for (;;) {
    int status = 0;
    const long ended = ::syscall(SYS_wait4, -1, &status, __WALL, nullptr);
    if (ended == program) {
      program_status = status;
      if (!plan.wait_all) break;
    }
    if (ended < 0 && errno != EINTR) break;
  }
  while (::send(channel, &program_status, sizeof program_status, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  ::_exit(0);
}

// The pid, as this process knows it, of the program whose first message
// comes on `channel` (init_own_namespace), from the credentials the kernel
// stamps on it; absent when none comes (the namespace's first process
// failed, or ended, before the program ran).
std::optional<pid_t> program_of(int channel) {
  char byte = 0;
  const fd::ReceivedMessage message = fd::receive_with_descriptors(channel, {&byte, 1}, 0);
  if (!message.ok() || message.size != 1 || !message.sender || message.sender->pid <= 0) return std::nullopt;
  return message.sender->pid;
}

// The keeper of an attended start that is not confined: the start's first
// process, which starts the program as its own child and is the subreaper
// of all it starts, so that the program itself never is (a program that
// waits only for what it started would keep every orphan of its tree as a
// zombie). The keeper reaps whatever its tree leaves it, ends what is left
// of the program's own process group when the program ends, and ends the
// tree as a whole, whatever session or group a process took: once the
// program has ended (where the agent takes back what starts leave:
// plan.end_leftovers), when the agent asks (kKeeperEndSignal, from the
// agent alone), and when the thread that started it ends. It then ends as
// its program did. Returns in the program's process (0), where plan.parent
// becomes the keeper; the keeper itself never returns. It holds no
// descriptor and no dump. The errno of a failure to start the program.
// A start apart from the agent (plan.apart, unattended ones too) has the
// program in namespaces of its own below their first process
// (init_own_namespace), the keeper's child, which ends them as a whole
// and hands the keeper the program's status.
int keep_start(ForkPlan& plan) {
  const pid_t agent = plan.parent;
  if (plan.death_signal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, detail::kKeeperEndSignal) != 0) return errno;
    if (::getppid() != agent) ::_exit(127);
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return errno;
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return errno;
  // Apart: the channel to the namespace's first process, which stamps
  // the sender of each message on it.
  int channel[2] = {-1, -1};
  if (plan.apart) {
    // The program's group or session is made inside its namespace; the
    // start leaves the agent's as the program would have (a start nobody
    // waits for outlives the agent's group).
    if (plan.new_session && ::setsid() < 0) return errno;
    if (plan.new_group && !plan.new_session && ::setpgid(0, 0) != 0) return errno;
    if (const int err = enter_own_namespaces(plan); err != 0) fail_step(plan, ChildStep::Apart, err);
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0) return errno;
    const int on = 1;
    if (::setsockopt(channel[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return errno;
  }
  // Every signal waits for the loop below; the program unblocks its own
  // before its exec.
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  const pid_t keeper = static_cast<pid_t>(::syscall(SYS_getpid));
  const long program = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
  if (program < 0) return errno;
  if (program == 0) {
    plan.parent = keeper;
    if (!plan.apart) return 0;
    ::close(channel[0]);
    if (const int err = init_own_namespace(plan, channel[1]); err != 0) fail_step(plan, ChildStep::Apart, err);
    return 0;
  }
  // Apart, the program runs below the namespace's first process; the
  // keeper's own rights go with the namespaces' set-up.
  pid_t reported = static_cast<pid_t>(program);
  if (plan.apart) {
    ::close(channel[1]);
    if (const int err = identity::clear_effective_rights(); err != 0) return err;
    reported = program_of(channel[0]).value_or(reported);
  }
  const ChildFailure started{ChildStep::Started, static_cast<int>(reported)};
  while (::write(plan.error_fd, &started, sizeof started) < 0 && errno == EINTR) {
  }
  // The program holds its own copy of the report pipe until its exec.
  if (plan.apart) {
    if (channel[0] != 3 && ::dup3(channel[0], 3, O_CLOEXEC) < 0) ::_exit(127);
    ::syscall(SYS_close_range, 0u, 2u, 0u);
    ::syscall(SYS_close_range, 4u, ~0u, 0u);
  } else {
    ::syscall(SYS_close_range, 0u, ~0u, 0u);
  }
  int program_status = 0;
  bool program_ended = false;
  const bool own_group = plan.new_group || plan.new_session;
  for (;;) {
    // Each ended child looked at before it is reaped: the program's group
    // loses its number once the program is reaped.
    siginfo_t ended{};
    while (::waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid > 0) {
      // What is left of the program's group ends with it.
      if (ended.si_pid == program && own_group && !plan.apart) ::kill(-static_cast<pid_t>(program), SIGKILL);
      int status = 0;
      while (::syscall(SYS_wait4, ended.si_pid, &status, 0, nullptr) < 0 && errno == EINTR) {
      }
      if (ended.si_pid == program) {
        program_status = status;
        program_ended = true;
        // Apart, the program's status comes from the namespace's first
        // process; one that was killed hands none, and counts as killed.
        if (plan.apart) {
          int handed = 0;
          ssize_t n;
          while ((n = ::recv(3, &handed, sizeof handed, MSG_DONTWAIT)) < 0 && errno == EINTR) {
          }
          program_status = n == static_cast<ssize_t>(sizeof handed) ? handed : SIGKILL;
        }
      }
      ended = siginfo_t{};
    }
    if (program_ended && (plan.apart || !plan.end_leftovers)) end_as(program_status);
    if (program_ended) break;
    siginfo_t info{};
    const int signal = ::sigwaitinfo(&all, &info);
    // Only the agent's own signal, which the kernel stamps with its
    // sender (a queued one carries whatever its sender wrote), or its
    // parent-death signal once the agent has gone.
    if (signal == detail::kKeeperEndSignal &&
        ((info.si_code == SI_USER && info.si_pid == agent) || ::getppid() != agent)) {
      break;
    }
  }
  // Apart, the namespace's first process ends all in it as it ends.
  if (plan.apart) {
    ::kill(static_cast<pid_t>(program), SIGKILL);
    int status = 0;
    while (::syscall(SYS_wait4, program, &status, 0, nullptr) < 0 && errno == EINTR) {
    }
    end_as(program_ended ? program_status : SIGKILL);
  }
  end_kept_tree(static_cast<pid_t>(program), program_status);
  end_as(program_status);
}

}  // namespace

namespace detail {

[[noreturn]] void run_forked_child(ForkPlan plan) {
  // Handlers of the agent must not run here, and signals it ignores must not
  // stay ignored in the program.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &default_action, nullptr);
  }
  // The agent raised its own soft limit for the connections it holds; a
  // program it starts gets the limit the agent was started with, kept low
  // for programs that cannot use high descriptor numbers.
  if (plan.child_descriptor_limit != 0) {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) fail_in_child(plan, errno);
    files.rlim_cur = std::min(plan.child_descriptor_limit, files.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) fail_in_child(plan, errno);
  }
  // Counted (and ended) from the first step on, everything it starts
  // included.
  if (const int err = enter_groups(plan); err != 0) fail_step(plan, ChildStep::Group, err);
  // From here on, the program below its keeper, in a group or session the
  // program leads.
  if (plan.keep_tree) {
    if (const int err = keep_start(plan); err != 0) fail_step(plan, ChildStep::Keeper, err);
  }
  if (plan.new_session) {
    if (::setsid() < 0) fail_in_child(plan, errno);
  } else if (plan.new_group && ::setpgid(0, 0) != 0) {
    fail_in_child(plan, errno);
  }
  if (plan.confined) {
    // The keeper is the agent's user: the parent-death signal reaches it.
    if (plan.death_signal != 0) {
      if (::prctl(PR_SET_PDEATHSIG, plan.death_signal) != 0) fail_in_child(plan, errno);
      // The parent may have ended before the request took effect. (In a
      // process namespace of its own the parent is outside and not seen:
      // its end shows on the report pipe.)
      if (parent_gone(plan)) ::_exit(127);
    }
    if (const int err = keep_run(plan); err != 0) fail_step(plan, ChildStep::Keeper, err);
    // From here on, the program.
    // A write past the file-size limit then fails with the program's own
    // error instead of killing it; an ignored signal stays ignored across
    // the exec.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, nullptr);
    if (const int err = set_confined_limits(plan); err != 0) fail_step(plan, ChildStep::Limits, err);
  }
  if (plan.switch_user) {
    // Groups first: once the user is switched, the rights to set them are gone.
    if (const int err = take_identity(plan); err != 0) fail_step(plan, ChildStep::Identity, err);
  }
  if (plan.confined) {
    if (const int err = drop_capabilities(); err != 0) fail_step(plan, ChildStep::Capabilities, err);
  }
  if (plan.death_signal != 0 && !plan.confined) {
    if (::prctl(PR_SET_PDEATHSIG, plan.death_signal) != 0) fail_in_child(plan, errno);
    // The parent may have ended before the request took effect.
    if (::getppid() != plan.parent) ::_exit(127);
  }
  // Move the streams above 2 first, so placing one cannot overwrite another.
  int moved[3] = {-1, -1, -1};
  for (int fd = 0; fd < 3; ++fd) {
    if (plan.streams[fd] < 0) continue;
    moved[fd] = ::fcntl(plan.streams[fd], F_DUPFD_CLOEXEC, 3);
    if (moved[fd] < 0) fail_in_child(plan, errno);
  }
  for (int fd = 0; fd < 3; ++fd) {
    if (moved[fd] >= 0 && ::dup2(moved[fd], fd) < 0) fail_in_child(plan, errno);
  }
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) fail_in_child(plan, errno);
  sweep_descriptors(plan);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Last, so that nothing above needs a right the ruleset withholds.
  if (plan.ruleset_fd >= 0) {
    if (const int err = detail::apply_ruleset(plan.ruleset_fd); err != 0) fail_step(plan, ChildStep::Ruleset, err);
  }
  if (plan.filter != nullptr) {
    if (const int err = detail::apply_filter(*plan.filter); err != 0) fail_step(plan, ChildStep::Filter, err);
  }
  if (plan.by_name) {
    ::execve(plan.program, plan.argv, plan.envp);
  } else {
    ::syscall(SYS_execveat, plan.executable_fd, "", plan.argv, plan.envp, AT_EMPTY_PATH);
  }
  fail_in_child(plan, errno);
}

}  // namespace detail

namespace {

// Whether the open file starts with "#!": the kernel then runs its
// interpreter with the file's name, /dev/fd/N for a start by descriptor.
}  // namespace

namespace detail {

bool is_script(int fd) {
  char head[2] = {};
  ssize_t n;
  while ((n = ::pread(fd, head, sizeof head, 0)) < 0 && errno == EINTR) {
  }
  return n == 2 && head[0] == '#' && head[1] == '!';
}

}  // namespace detail

namespace {

Error confine_error(const std::string& program, const std::string& why) {
  return Error(ProcessErrc::Confine, why).caused(ProcessErrc::Confine, "cannot start " + program + ": " + why);
}

// The error of a step the child reported.
}  // namespace

namespace detail {

Error child_error(const SpawnOptions& options, const ChildFailure& failure) {
  const std::string system = errno_text(failure.err);
  switch (failure.step) {
    case ChildStep::Start:
      // The exec of a program whose user holds more processes than its
      // bound: the kernel answers "try again", which would never succeed
      // while that user's processes run.
      if (options.confine && failure.err == EAGAIN) {
        const std::string why = "its user " + std::to_string(options.run_as->uid) +
                                " holds more processes than the " + std::to_string(options.confine->max_processes) +
                                " a confined program's user may (RLIMIT_NPROC)";
        return Error(ProcessErrc::ProcessBound, why)
            .caused(ProcessErrc::ProcessBound, "cannot start " + options.program + ": " + why);
      }
      break;
    case ChildStep::Group:
      return confine_error(options.program, "cannot enter the run's control group: " + system);
    case ChildStep::Keeper:
      if (!options.confine) break;
      return confine_error(options.program, "cannot start the program below its run's first process: " + system);
    case ChildStep::Limits:
      return confine_error(options.program, "cannot limit the program's processes, memory, files, descriptors and processor time: " + system);
    case ChildStep::Identity:
      return confine_error(options.program, "cannot take the identity of uid " + std::to_string(options.run_as->uid) +
                                                " (gid " + std::to_string(options.run_as->gid) + "): " + system);
    case ChildStep::Capabilities:
      return confine_error(options.program, "cannot drop the program's capabilities: " + system);
    case ChildStep::Ruleset:
      return confine_error(options.program, "cannot confine the program: " + system);
    case ChildStep::Filter:
      return confine_error(options.program, "cannot install the program filter: " + system);
    case ChildStep::Apart:
      return apart_error(options.program, failure.err);
    case ChildStep::Started:
      break;
  }
  return start_error(options.program, failure.err);
}

}  // namespace detail

namespace {

// Moves a descriptor of the parent's off detail::kExecDescriptor, where the
// confined child places its program.
Result<void> keep_off_exec_descriptor(fd::UniqueFd& fd) {
  if (fd.get() != detail::kExecDescriptor) return ok();
  fd::UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  if (!moved) return Error(ProcessErrc::Pipe, "cannot move a descriptor: " + errno_text(errno));
  fd = std::move(moved);
  return ok();
}

// What a confined start prepares before the fork.
struct ConfinedStart {
  // The held program's descriptor.
  int executable = -1;
  fd::UniqueFd ruleset;
  // A script's interpreter is held by the ruleset alone in what it starts;
  // its filter refuses only memory beyond the bound.
  std::vector<sock_filter> filter;
  // The namespaces it gets (run_namespaces): a network namespace of its own
  // too where the kernel cannot keep its signals and abstract unix sockets
  // in (Landlock before kScopeAbi).
  RunNamespaces namespaces;
};

// The user, the check that nobody but root can change what runs, the
// ruleset and the program filter; nothing of it in the child.
Result<ConfinedStart> prepare_confined_start(const SpawnOptions& options, const HeldProgram& held) {
  const Confinement& confinement = *options.confine;
  if (!options.run_as || options.run_as->uid == 0 || options.run_as->gid == 0) {
    return confine_error(options.program, "a confined program must run as a user other than root");
  }
  ConfinedStart out;
  out.executable = held.fd();
  if (Result<void> sealed = detail::check_unchangeable(held, confinement); !sealed.ok()) {
    const std::string why = sealed.error().message();
    return Error(ProcessErrc::Exposed, why).caused(ProcessErrc::Exposed, "cannot start " + options.program + ": " + why);
  }
  const int abi = landlock_abi();
  Result<fd::UniqueFd> ruleset = detail::build_ruleset(confinement, abi);
  if (!ruleset.ok()) return confine_error(options.program, ruleset.error().message());
  out.namespaces = run_namespaces(abi);
  out.ruleset = std::move(ruleset).value();
  VESK_TRY(keep_off_exec_descriptor(out.ruleset));
  Result<std::vector<sock_filter>> filter = detail::program_filter(!held.script());
  if (!filter.ok()) return confine_error(options.program, filter.error().message());
  out.filter = std::move(filter).value();
  return out;
}

// A program judged as its start is made: the caller's held program, or the
// name held here. The error names the program; its cause is the reason
// alone.
Error held_error(const std::string& program, const Error& e) {
  if (e.is(ProcessErrc::Spawn)) return e;
  if (e.is(TrustedProgramErrc::NotFound)) {
    return Error(TrustedProgramErrc::NotFound, "not found")
        .caused(TrustedProgramErrc::NotFound, "cannot start " + program + ": not found");
  }
  return Error(ProcessErrc::Exposed, e.message()).caused(ProcessErrc::Exposed, "cannot start " + program + ": " + e.message());
}

}  // namespace

namespace detail {

Result<PreparedStart> prepare_start(const SpawnOptions& options) {
  VESK_TRY(refuse_embedded_nul(options));
  // The start's own rule: whom it runs as decides whose files it may run.
  const uid_t self = judge_rule(options.run_as ? std::optional<uid_t>(options.run_as->uid) : std::nullopt);
  PreparedStart out;
  if (!options.env) out.small = small_environment();
  std::optional<std::string_view> search;
  bool path_seen = false;
  for (const std::string& entry : options.env ? *options.env : out.small) {
    if (entry.rfind("PATH=", 0) != 0) {
      out.envp.push_back(entry.c_str());
      continue;
    }
    if (path_seen) continue;
    path_seen = true;
    out.path_entry = "PATH=" + child_search(std::string_view(entry).substr(5), self);
    out.envp.push_back(out.path_entry.c_str());
  }
  out.envp.push_back(nullptr);
  if (path_seen) search = std::string_view(out.path_entry).substr(5);
  if (options.held) {
    out.program = *options.held;
  } else {
    Result<HeldProgram> held = trusted_program(options.program, search, self);
    if (!held.ok()) return held_error(options.program, held.error());
    out.program.emplace(std::move(held).value());
  }
  const HeldProgram& held = *out.program;
  out.argv0 = options.program.empty() ? held.path().string() : options.program;
  const std::string& shown = out.argv0;
  if (Result<void> judged = judge_start(held, search, options.run_as ? &*options.run_as : nullptr); !judged.ok()) {
    return judged.error().context("cannot start " + shown + ": " + judged.error().message());
  }
  // A script is started by its name, which must lead to the file held.
  if (held.script() && !leads_to_held(held.path(), held.fd())) {
    return Error(ProcessErrc::Spawn, "replaced since it was judged")
        .caused(ProcessErrc::Spawn, "cannot start " + shown + ": replaced since it was judged");
  }
  return out;
}

}  // namespace detail

namespace {

// Every start: made from the spawner thread, by fork (or clone into
// namespaces of its own for a confined child). The child reports a failed
// start through a close-on-exec pipe, which an exec that succeeds closes
// unread.
// `own_network` is set when the child got a network namespace of its own;
// `program` to the program's process id (the child's, or below its keeper).
Result<pid_t> spawn_forked(const SpawnOptions& options, const PreparedStart& start, fd::UniqueFd* const parent_ends[3],
                           bool& own_network, pid_t& program) {
  const HeldProgram& held = *start.program;
  ConfinedStart confined;
  if (options.confine) {
    VESK_ASSIGN_OR_RETURN(confined, prepare_confined_start(options, held));
  }
  ForkPlan plan;
  fd::UniqueFd child_ends[3];
  const Stdio modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  for (int fd = 0; fd < 3; ++fd) {
    switch (modes[fd]) {
      case Stdio::Inherit:
        break;
      case Stdio::Null:
        child_ends[fd].reset(::open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
        if (!child_ends[fd]) return Error(ProcessErrc::Pipe, "cannot open /dev/null: " + errno_text(errno));
        break;
      case Stdio::Borrowed: {
        const int given = fd == 0 ? options.stdin_fd : fd == 1 ? options.stdout_fd : options.stderr_fd;
        if (given < 0) return Error(ProcessErrc::Pipe, "cannot start " + options.program + ": no descriptor given");
        plan.streams[fd] = given;
        continue;
      }
      case Stdio::Pipe: {
        VESK_ASSIGN_OR_RETURN(PipePair pipe, make_pipe());
        if (fd == 0) {
          child_ends[fd] = std::move(pipe.read);
          *parent_ends[fd] = std::move(pipe.write);
        } else {
          child_ends[fd] = std::move(pipe.write);
          *parent_ends[fd] = std::move(pipe.read);
        }
        break;
      }
    }
    plan.streams[fd] = child_ends[fd].get();
  }
  VESK_ASSIGN_OR_RETURN(PipePair report, make_pipe());
  // The confined child places its program at that number, over whatever
  // is there.
  VESK_TRY(keep_off_exec_descriptor(report.write));

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(start.argv0.c_str()));
  for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  plan.program = held.path().c_str();
  plan.argv = argv.data();
  plan.envp = const_cast<char* const*>(start.envp.data());
  plan.cwd = options.cwd ? options.cwd->c_str() : nullptr;
  plan.executable_fd = options.confine ? confined.executable : held.fd();
  plan.by_name = held.script();
  plan.error_fd = report.write.get();
  plan.new_group = options.new_process_group;
  plan.new_session = options.new_session;
  if (options.run_as) {
    plan.switch_user = true;
    plan.uid = options.run_as->uid;
    plan.gid = options.run_as->gid;
    plan.groups = options.run_as->groups.data();
    plan.group_count = options.run_as->groups.size();
  }
  plan.death_signal = options.kind == StartKind::Attended ? SIGKILL : 0;
  plan.parent = ::getpid();
  plan.ruleset_fd = confined.ruleset.get();
  plan.confined = options.confine.has_value();
  std::vector<int> groups = options.control_groups;
  if (options.confine) {
    plan.max_processes = options.confine->max_processes;
    plan.max_memory = options.confine->max_memory_bytes;
    plan.max_file = options.confine->max_file_bytes;
    groups.insert(groups.end(), options.confine->control_groups.begin(), options.confine->control_groups.end());
  }
  plan.control_groups = groups.data();
  plan.control_group_count = groups.size();
  sock_fprog filter{};
  if (!confined.filter.empty()) {
    filter.len = static_cast<unsigned short>(confined.filter.size());
    filter.filter = confined.filter.data();
    plan.filter = &filter;
  }
  detail::plan_descriptors(plan);

  // A confined child is the first process of a process namespace of its
  // own: when it ends, the kernel ends everything it started.
  // Its System V objects (shared memory, semaphores, queues) live in an
  // IPC namespace of its own, so they end with it too.
  // Where Landlock cannot keep its abstract unix sockets in, a network
  // namespace of its own does (such a socket belongs to one), closing every
  // network to it with them. Its signals need nothing more at any version:
  // a process id it names is looked up in its process namespace, where
  // nothing but its own processes and its keeper are (the keeper is another
  // user, which it may not signal without CAP_KILL, and the first process of
  // a namespace gets no signal from inside that it does not handle), and a
  // pidfd or /proc entry of a process outside refuses a signal from a
  // namespace below that process's.
  // A confined run's keeper holds its tree as the first process of its
  // process namespace; an attended start's, as the subreaper of its tree.
  // Nobody waits for an unattended one: what it leaves comes back to the
  // agent, which keeps it.
  // Every other start as the agent's own user runs apart from the agent
  // (enter_own_view): a start as another user is kept from the agent and
  // from every start of the agent's user by its user already, and a
  // confined run has its namespaces and keeper of its own. Its keeper (an
  // unattended one's too, which stays while anything of the start runs)
  // makes the namespaces and keeps the program below their first process.
  if (!plan.confined && !plan.switch_user && apart_starts.load()) detail::plan_apart(plan);
  plan.keep_tree = plan.apart || (!plan.confined && options.kind == StartKind::Attended);
  plan.wait_all = plan.apart && options.kind == StartKind::Unattended;
  plan.end_leftovers = detail::takes_back_orphans();
  int fork_error = 0;
  // Recorded as a start's first process before anything may look for what
  // came back to this process.
  const pid_t pid = detail::fork_recorded(plan.keep_tree, [&] {
    pid_t made = -1;
    // From the thread that lives as long as the agent: the parent-death
    // signal follows the thread that made the child, not the process.
    on_spawner_thread([&] {
      // The namespaces need a right the agent holds permitted only: raised
      // on this thread for the clone alone (every signal is blocked on it).
      const identity::RaisedRights raised(plan.confined ? identity::right(CAP_SYS_ADMIN) : 0);
      made = plan.confined
                 ? static_cast<pid_t>(::syscall(SYS_clone, confined.namespaces.flags | SIGCHLD, 0, 0, 0, 0))
                 : ::fork();
      fork_error = errno;
      if (made == 0) run_forked_child(plan);
    });
    return made;
  });
  if (pid < 0 && plan.confined) {
    const bool filtered = fork_error == EPERM && filter_refuses(confined.namespaces.flags);
    return confine_error(options.program, namespace_failure(confined.namespaces, fork_error, filtered));
  }
  if (pid < 0) return start_error(options.program, fork_error);

  report.write.reset();
  for (auto& end : child_ends) end.reset();
  // Also here, so the group exists whichever of the two runs first (a new
  // session makes its own). A program below a keeper makes its own before
  // its exec, which the report's end waits for.
  if (options.new_process_group && !options.new_session && !plan.keep_tree) ::setpgid(pid, pid);

  ChildFailure failure;
  ssize_t got;
  const auto read_report = [&] {
    while ((got = ::read(report.read.get(), &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
  };
  read_report();
  program = pid;
  if (plan.keep_tree && got == sizeof failure && failure.step == ChildStep::Started) {
    program = static_cast<pid_t>(failure.err);
    read_report();
  }
  if (got > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    detail::forget_start(pid);
    for (int fd = 0; fd < 3; ++fd) parent_ends[fd]->reset();
    if (got != sizeof failure) return start_error(options.program, EIO);
    return child_error(options, failure);
  }
  own_network = plan.confined && (confined.namespaces.flags & CLONE_NEWNET) != 0;
  return pid;
}

}  // namespace

std::string ExitStatus::describe() const {
  if (code) return "exit code " + std::to_string(*code);
  if (signal) return "signal " + std::to_string(*signal);
  return "unknown status";
}

Child::Child(Child&& o) noexcept
    : pid_(o.pid_),
      waited_(o.waited_),
      reaped_(o.reaped_),
      own_group_(o.own_group_),
      own_network_(o.own_network_),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)),
      group_(std::move(o.group_)) {
  o.pid_ = -1;
  o.waited_ = -1;
  o.group_.reset();
}

Child::~Child() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (waited_ > 0 && !reaped_) {
    int status = 0;
    if (::waitpid(waited_, &status, WNOHANG) == waited_) detail::start_reaped(waited_);
  }
}

Result<ExitStatus> Child::wait() {
  if (reaped_ || waited_ <= 0) return Error(ProcessErrc::Wait, "the child was already waited for");
  int status = 0;
  while (::waitpid(waited_, &status, 0) < 0) {
    if (errno != EINTR) return Error(ProcessErrc::Wait, "cannot wait for the child: " + errno_text(errno));
  }
  reaped_ = true;
  // What it started ends with it.
  if (group_) (void)group_->end();
  detail::start_reaped(waited_);
  return from_wait_status(status);
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (reaped_ || waited_ <= 0) return Error(ProcessErrc::Wait, "the child was already waited for");
  int status = 0;
  const pid_t r = ::waitpid(waited_, &status, WNOHANG);
  if (r < 0) return Error(ProcessErrc::Wait, "cannot wait for the child: " + errno_text(errno));
  if (r == 0) return std::optional<ExitStatus>();
  reaped_ = true;
  if (group_) (void)group_->end();
  detail::start_reaped(waited_);
  return std::optional<ExitStatus>(from_wait_status(status));
}

void Child::kill_group(int signal) {
  // Whatever session or group a process below it took, by its keeper
  // first: what left the control group is still below the keeper.
  if (signal == SIGKILL && pid_ > 0 && !reaped_) detail::end_start_tree(waited_);
  if (group_ && signal == SIGKILL) (void)group_->end();
  if (pid_ <= 0 || reaped_) return;
  // A keeper that has ended ended all below it first, and reaped the
  // program, whose number may be another's by now.
  siginfo_t info{};
  if (waited_ != pid_ && ::waitid(P_PID, static_cast<id_t>(waited_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
      info.si_pid == waited_) {
    return;
  }
  if (own_group_) {
    ::kill(-pid_, signal);
  } else {
    ::kill(pid_, signal);
  }
}

void use_attended_groups(std::shared_ptr<RunGroups> groups) {
  if (!groups || groups->unavailable()) {
    // Ended through the tree below each start while the agent runs; but
    // should the agent itself be killed outright, nothing is left to end
    // what a start began in a session of its own.
    log::warn("platform::process",
              "no control group holds what a start begins: if the agent is killed outright, what a coding turn, "
              "a module or a tool started in a session of its own outlives it",
              {{"errore", groups ? *groups->unavailable() : std::string("no control groups")}});
  }
  const std::lock_guard lock(attended_groups_mu);
  attended_groups = std::move(groups);
}



void end_attended_starts() {
  if (const std::shared_ptr<RunGroups> groups = groups_for_attended_starts()) groups->end_attended();
}

void Child::detach() {
  pid_ = -1;
  waited_ = -1;
}

Result<Child> spawn(const SpawnOptions& options) {
  if (options.kind == StartKind::Unattended) {
    return Error(ProcessErrc::Spawn, "cannot start " + options.program +
                                         ": a start nobody waits for goes through spawn_unattended");
  }
  return Child::start(options);
}

Result<Child> Child::start(const SpawnOptions& options) {
  VESK_ASSIGN_OR_RETURN(const PreparedStart prepared, prepare_start(options));
  Child child;
  fd::UniqueFd* parent_ends[3] = {&child.stdin_, &child.stdout_, &child.stderr_};
  const std::shared_ptr<RunGroups> groups = groups_for_attended_starts();
  if (options.kind == StartKind::Attended && !options.confine && groups && !groups->unavailable()) {
    // A group that cannot be made leaves the child to its parent-death
    // signal and process group, as where none is delegated.
    if (Result<RunGroup> made = groups->make_attended(); made.ok()) child.group_.emplace(std::move(*made));
  }
  if (child.group_) {
    SpawnOptions in_group = options;
    const std::vector<int> entries = child.group_->entry_descriptors();
    in_group.control_groups.insert(in_group.control_groups.begin(), entries.begin(), entries.end());
    VESK_ASSIGN_OR_RETURN(child.waited_,
                          spawn_forked(in_group, prepared, parent_ends, child.own_network_, child.pid_));
    child.own_group_ = options.new_process_group || options.new_session;
    return child;
  }
  VESK_ASSIGN_OR_RETURN(child.waited_, spawn_forked(options, prepared, parent_ends, child.own_network_, child.pid_));
  child.own_group_ = options.new_process_group || options.new_session;
  return child;
}

Result<RunOutput> run(const SpawnOptions& options, std::string_view input,
                      std::optional<std::chrono::milliseconds> timeout, std::optional<std::size_t> max_output_bytes) {
  if (!input.empty() && options.stdin_mode != Stdio::Pipe) {
    return Error(ProcessErrc::Spawn, "input for " + options.program + " needs a piped standard input");
  }
  VESK_ASSIGN_OR_RETURN(Child child, spawn(options));
  RunOutput result;
  const auto deadline = timeout ? std::optional(std::chrono::steady_clock::now() + *timeout) : std::nullopt;

  // With a time-out the child's end must be seen even when it has no pipes
  // or has closed them: a pidfd turns readable when the child ends, so one
  // poll waits for output, input room, the end and the deadline together.
  fd::UniqueFd ended;
  if (deadline) {
    ended.reset(static_cast<int>(::syscall(SYS_pidfd_open, child.waited(), 0)));
    if (!ended) {
      const int err = errno;
      child.kill_group(SIGKILL);
      (void)child.wait();
      return Error(ProcessErrc::Wait, "cannot watch " + options.program + " for its end: " + errno_text(err));
    }
  }

  fd::UniqueFd& in = child.stdin_pipe();
  if (in && input.empty()) in.reset();
  if (in) ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);

  while ((in || child.stdout_pipe() || child.stderr_pipe() || ended) && !result.output_cut) {
    pollfd fds[4];
    int n = 0;
    if (in) fds[n++] = {in.get(), POLLOUT, 0};
    if (child.stdout_pipe()) fds[n++] = {child.stdout_pipe().get(), POLLIN, 0};
    if (child.stderr_pipe()) fds[n++] = {child.stderr_pipe().get(), POLLIN, 0};
    if (ended) fds[n++] = {ended.get(), POLLIN, 0};

    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        result.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
    }
    const int ready = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      child.kill_group(SIGKILL);
      (void)child.wait();
      return Error(ProcessErrc::Io, "cannot wait for the output of " + options.program + ": " + errno_text(err));
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (ended && fds[i].fd == ended.get()) {
        // The child has ended; it is reaped below. Pipes a grandchild still
        // holds are read on until they close or the deadline passes.
        ended.reset();
        continue;
      }
      if (in && fds[i].fd == in.get()) {
        const ssize_t w = ::write(in.get(), input.data(), input.size());
        if (w > 0) input.remove_prefix(static_cast<std::size_t>(w));
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) in.reset();
        continue;
      }
      fd::UniqueFd& pipe = fds[i].fd == child.stdout_pipe().get() ? child.stdout_pipe() : child.stderr_pipe();
      std::string& sink = &pipe == &child.stdout_pipe() ? result.out : result.err;
      char buf[8192];
      const ssize_t r = ::read(pipe.get(), buf, sizeof buf);
      if (r > 0) {
        std::size_t take = static_cast<std::size_t>(r);
        if (max_output_bytes) {
          const std::size_t held = result.out.size() + result.err.size();
          const std::size_t room = held < *max_output_bytes ? *max_output_bytes - held : 0;
          if (take > room) {
            take = room;
            result.output_cut = true;
          }
        }
        sink.append(buf, take);
        if (result.output_cut) break;
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        pipe.reset();
      }
    }
  }

  if (result.timed_out || result.output_cut) child.kill_group(SIGKILL);
  in.reset();
  child.stdout_pipe().reset();
  child.stderr_pipe().reset();
  VESK_ASSIGN_OR_RETURN(result.status, child.wait());
  return result;
}

int landlock_abi() {
  const long kernel = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  const int abi = kernel < 0 ? 0 : static_cast<int>(kernel);
  // A test confines as an older kernel would; never as a newer one, whose
  // rights this kernel would refuse.
  if (const int forced = landlock_abi_override.load(); forced >= 0) return std::min(forced, abi);
  return abi;
}

std::optional<std::string> refused_namespaces() {
  const RunNamespaces kinds = run_namespaces(landlock_abi());
  if (!filter_refuses(kinds.flags)) return std::nullopt;
  return namespace_failure(kinds, EPERM, true);
}

void set_landlock_abi_for_test(std::optional<int> abi) { landlock_abi_override = abi.value_or(-1); }

void set_descriptor_sweep_for_test(DescriptorSweepForTest sweep) { descriptor_sweep = sweep; }

void set_apart_for_test(bool apart) { apart_starts = apart; }

std::optional<std::filesystem::path> find_program(std::string_view name, std::optional<std::string_view> search) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) return std::filesystem::path(name);
  for (const std::filesystem::path& folder : search_folders(search)) {
    std::filesystem::path candidate = folder / name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::vector<std::filesystem::path> search_folders(std::optional<std::string_view> search) {
  const std::string_view dirs = search.value_or("/bin:/usr/bin");
  std::vector<std::filesystem::path> out;
  for (std::size_t start = 0; start <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    // "" / name is name: the current folder.
    out.emplace_back(dirs.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

Result<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error(ProcessErrc::Io, "cannot read the program's own path: " + ec.message());
  return path;
}

std::optional<std::filesystem::path> started_name() {
  const auto* name = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  if (name == nullptr || *name == '\0') return std::nullopt;
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(name, ec);
  if (ec) return std::nullopt;
  return absolute;
}

Result<pid_t> spawn_unattended(const SpawnOptions& options) {
  if (options.kind != StartKind::Unattended) {
    return Error(ProcessErrc::Spawn, "cannot start " + options.program + ": an attended start goes through spawn");
  }
  if (options.confine) {
    return Error(ProcessErrc::Spawn, "cannot start " + options.program + ": a confined run is attended");
  }
  if (const detail::UnattendedMaker maker = unattended_maker()) {
    VESK_ASSIGN_OR_RETURN(const PreparedStart prepared, prepare_start(options));
    return maker(options, prepared);
  }
  Result<Child> child = Child::start(options);
  if (!child.ok()) return std::move(child).error();
  // The program's pid; what is reaped here is the start's first process,
  // its keeper where it has one.
  const pid_t pid = child->pid();
  const pid_t waited = child->waited();
  child->detach();
  std::thread([waited] {
    int status = 0;
    while (::waitpid(waited, &status, 0) < 0 && errno == EINTR) {
    }
    detail::start_reaped(waited);
  }).detach();
  return pid;
}

std::vector<std::string> small_environment() {
  std::vector<std::string> env;
  if (const char* path = ::getenv("PATH"); path != nullptr) env.push_back("PATH=" + child_search(path, ::geteuid()));
  for (const char* name : {"LANG", "HOME"}) {
    if (const char* value = ::getenv(name); value != nullptr) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

}  // namespace vesk::platform::process

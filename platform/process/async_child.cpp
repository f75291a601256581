#include "platform/process/async_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <optional>
#include <utility>

#include "base/runtime/sync.h"
#include "platform/fd/async_stream.h"
#include "platform/process/lineage.h"

namespace vesk::platform::process {

namespace asio = boost::asio;

namespace {

// A cancelled operation is the caller's to see as an exception, like every
// other wait of the runtime; only I/O faults become values.
Error io_error(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  return Error(ProcessErrc::Io, ec.message());
}

Error io_error(int error) { return Error(ProcessErrc::Io, std::strerror(error)); }

Error closed_pipe() { return io_error(EBADF); }

}  // namespace

// --- AsyncPipe ---------------------------------------------------------------

// The reactor watches a pipe only while an operation of the agent waits on
// it (fd::AsyncStream): a reader pacing itself to a budget pays for its own
// reads, not for each write of the peer.
struct AsyncPipe::Impl {
  fd::AsyncStream stream;
};

AsyncPipe::AsyncPipe() = default;
AsyncPipe::AsyncPipe(const asio::any_io_executor& executor, fd::UniqueFd fd) {
  if (!fd) return;
  impl_ = std::make_shared<Impl>(Impl{fd::AsyncStream(executor, std::move(fd))});
}
AsyncPipe::AsyncPipe(AsyncPipe&&) noexcept = default;
AsyncPipe& AsyncPipe::operator=(AsyncPipe&& other) noexcept {
  if (this != &other) {
    close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
AsyncPipe::~AsyncPipe() { close(); }

bool AsyncPipe::is_open() const { return impl_ && impl_->stream.is_open(); }

asio::awaitable<Result<std::size_t>> AsyncPipe::read_some(char* data, std::size_t size) {
  // Kept alive by this frame: the pipe may be closed while the read waits.
  std::shared_ptr<Impl> impl = impl_;
  if (!impl) co_return closed_pipe();
  auto reading = impl->stream.read_some(data, size);
  const auto [ec, n] = co_await std::move(reading);
  if (ec) co_return io_error(ec);
  co_return n;
}

asio::awaitable<Result<void>> AsyncPipe::write_all(std::string_view bytes) {
  std::shared_ptr<Impl> impl = impl_;
  if (!impl) co_return closed_pipe();
  auto writing = impl->stream.write_all(bytes);
  const boost::system::error_code ec = co_await std::move(writing);
  if (ec == asio::error::eof) co_return Error(ProcessErrc::Io, "failed to write whole buffer");
  if (ec) co_return io_error(ec);
  co_return ok();
}

void AsyncPipe::close() {
  if (!impl_) return;
  // A wait still pending ends as cancelled; its frame holds the rest.
  impl_->stream.close();
  impl_.reset();
}

// --- the groups to kill when the agent ends ------------------------------------

namespace {

// Lock-free slots, readable from a signal handler; 0 is a free slot. A
// group is listed from its child's start until just before that child is
// reaped: while listed, the unreaped leader keeps the number from reuse.
constexpr std::size_t kGroupSlots = 4096;
std::atomic<pid_t> listed_groups[kGroupSlots];
static_assert(std::atomic<pid_t>::is_always_lock_free);

int list_group(pid_t group) {
  for (std::size_t i = 0; i < kGroupSlots; ++i) {
    pid_t free_slot = 0;
    if (listed_groups[i].compare_exchange_strong(free_slot, group)) return static_cast<int>(i);
  }
  return -1;  // full: the group is still killed on drop, only not at the agent's end
}

void unlist_group(int slot) {
  if (slot >= 0) listed_groups[slot].store(0);
}

void on_termination_signal(int signal) {
  const int saved_errno = errno;
  kill_child_groups();
  errno = saved_errno;
  // The handler was reset on entry (SA_RESETHAND) and the signal is blocked
  // while it runs: raised again, it ends the process once this returns.
  ::raise(signal);
}

}  // namespace

void kill_child_groups() noexcept {
  for (auto& slot : listed_groups) {
    const pid_t group = slot.load();
    if (group > 0) ::kill(-group, SIGKILL);
  }
}

void kill_child_groups_on_termination_signals() {
  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

// --- AsyncChild --------------------------------------------------------------

// Shared with the pending pidfd wait, whose handler may run on any thread of
// the io_context; every field after `mu` is guarded by it.
struct AsyncChild::Core : std::enable_shared_from_this<Core> {
  Core(const asio::any_io_executor& executor, pid_t child, pid_t made, bool group, int pidfd,
       std::optional<RunGroup> attended)
      : pid(child),
        waited(made),
        own_group(group),
        group_slot(group ? list_group(child) : -1),
        watch(executor, pidfd),
        cgroup(std::move(attended)) {}

  const pid_t pid;
  // What this process reaps (Child::waited): the program's keeper, or the
  // program itself.
  const pid_t waited;
  const bool own_group;
  int group_slot;  // in the list of groups to kill at the agent's end; -1 when not listed
  runtime::AsyncEvent ended;

  std::mutex mu;
  bool reaped = false;
  bool closed = false;
  ExitStatus status;
  asio::posix::stream_descriptor watch;  // the pidfd: readable once the child has ended
  // The attended start's group (Child::take_group): ended with the child,
  // everything it started with it.
  std::optional<RunGroup> cgroup;

  void end_cgroup_locked() {
    if (cgroup) (void)std::exchange(cgroup, std::nullopt)->end();
  }

  // Whether the child has ended and waits to be reaped.
  bool ended_unreaped_locked() const {
    if (reaped) return false;
    siginfo_t info{};
    int r;
    while ((r = ::waitid(P_PID, static_cast<id_t>(waited), &info, WEXITED | WNOHANG | WNOWAIT)) < 0 &&
           errno == EINTR) {
    }
    // ECHILD: someone else reaped it; it has ended all the same.
    return r < 0 ? errno == ECHILD : info.si_pid == waited;
  }

  void kill_group_locked() {
    // Whatever session or group a process below it took, by its keeper
    // first: what left the control group is still below the keeper.
    if (!reaped) detail::end_start_tree(waited);
    end_cgroup_locked();
    if (reaped) return;
    // A keeper that has ended ended all below it first, and reaped the
    // program, whose number may be another's by now.
    if (waited != pid && ended_unreaped_locked()) return;
    ::kill(own_group ? -pid : pid, SIGKILL);
  }

  // Reaps the child, first killing what is left of its group while the
  // unreaped child still holds the group's number. Call only once it has
  // ended, or after kill_group_locked (then this waits for it to die).
  void reap_locked() {
    if (reaped) return;
    siginfo_t info{};
    const bool present = ::waitid(P_PID, static_cast<id_t>(waited), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
    if (present && own_group && waited == pid) ::kill(-pid, SIGKILL);
    end_cgroup_locked();
    unlist_group(std::exchange(group_slot, -1));
    int wait_status = 0;
    pid_t r;
    while ((r = ::waitpid(waited, &wait_status, 0)) < 0 && errno == EINTR) {
    }
    if (r == waited) {
      if (WIFEXITED(wait_status)) status.code = WEXITSTATUS(wait_status);
      if (WIFSIGNALED(wait_status)) status.signal = WTERMSIG(wait_status);
    }
    // What its end left behind ends with it.
    detail::start_reaped(waited);
    reaped = true;
    ended.set();
  }

  // Queues one wait on the pidfd. Descriptor waits are edge-triggered: an
  // end reported while no wait was queued would be lost, so the end is
  // looked for again once the wait is queued, and a wait queued too late is
  // cancelled, which brings the handler to look.
  void arm_locked() {
    watch.async_wait(asio::posix::stream_descriptor::wait_read,
                     [self = shared_from_this()](const boost::system::error_code&) { self->on_wake(); });
    if (ended_unreaped_locked()) watch.cancel();
  }

  void on_wake() {
    std::lock_guard lock(mu);
    if (closed || reaped) return;
    if (ended_unreaped_locked()) {
      reap_locked();
      boost::system::error_code ignored;
      watch.close(ignored);
      return;
    }
    arm_locked();
  }

  void shut_down() {
    std::lock_guard lock(mu);
    closed = true;
    kill_group_locked();
    reap_locked();
    boost::system::error_code ignored;
    watch.close(ignored);
  }
};

AsyncChild::AsyncChild() = default;

AsyncChild::AsyncChild(AsyncChild&& other) noexcept
    : core_(std::move(other.core_)),
      pid_(std::exchange(other.pid_, -1)),
      own_network_(other.own_network_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

AsyncChild& AsyncChild::operator=(AsyncChild&& other) noexcept {
  if (this != &other) {
    shut_down();
    core_ = std::move(other.core_);
    pid_ = std::exchange(other.pid_, -1);
    own_network_ = other.own_network_;
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

AsyncChild::~AsyncChild() { shut_down(); }

void AsyncChild::shut_down() {
  stdin_.close();
  stdout_.close();
  stderr_.close();
  if (core_) std::exchange(core_, nullptr)->shut_down();
  pid_ = -1;
}

Result<AsyncChild> AsyncChild::spawn(const asio::any_io_executor& executor, const SpawnOptions& options) {
  VESK_ASSIGN_OR_RETURN(Child child, process::spawn(options));
  fd::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.waited(), 0)));
  if (!pidfd) {
    const int err = errno;
    child.kill_group(SIGKILL);
    (void)child.wait();
    return Error(ProcessErrc::Wait, "cannot watch " + options.program + " for its end: " + std::strerror(err));
  }
  AsyncChild out;
  out.pid_ = child.pid();
  out.own_network_ = child.own_network();
  out.core_ = std::make_shared<Core>(executor, child.pid(), child.waited(),
                                     options.new_process_group || options.new_session,
                                     pidfd.release(), child.take_group());
  out.stdin_ = AsyncPipe(executor, std::move(child.stdin_pipe()));
  out.stdout_ = AsyncPipe(executor, std::move(child.stdout_pipe()));
  out.stderr_ = AsyncPipe(executor, std::move(child.stderr_pipe()));
  child.detach();  // from here on `out` owns it
  {
    std::lock_guard lock(out.core_->mu);
    out.core_->arm_locked();
  }
  return out;
}

asio::awaitable<ExitStatus> AsyncChild::wait() {
  std::shared_ptr<Core> core = core_;  // the object may be moved while this waits
  if (!core) co_return ExitStatus{};
  co_await core->ended.wait();
  ExitStatus status;
  {
    std::lock_guard lock(core->mu);
    status = core->status;
  }
  co_return status;
}

std::optional<ExitStatus> AsyncChild::try_status() {
  if (!core_) return std::nullopt;
  std::lock_guard lock(core_->mu);
  if (core_->ended_unreaped_locked()) core_->reap_locked();
  if (!core_->reaped) return std::nullopt;
  return core_->status;
}

void AsyncChild::kill() {
  if (!core_) return;
  std::lock_guard lock(core_->mu);
  core_->kill_group_locked();
}

}  // namespace vesk::platform::process

#include "platform/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

extern char** environ;

namespace vesk::platform::process {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

ExitStatus from_wait_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
  return s;
}

// posix_spawn's helpers return the error instead of setting errno.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

struct PipePair {
  UniqueFd read;
  UniqueFd write;
};

Result<PipePair> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error(ProcessErrc::Pipe, "cannot create a pipe: " + errno_text(errno));
  return PipePair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace

std::string ExitStatus::describe() const {
  if (code) return "exit code " + std::to_string(*code);
  if (signal) return "signal " + std::to_string(*signal);
  return "unknown status";
}

Child::Child(Child&& o) noexcept
    : pid_(o.pid_),
      reaped_(o.reaped_),
      own_group_(o.own_group_),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)) {
  o.pid_ = -1;
}

Child::~Child() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (pid_ > 0 && !reaped_) {
    int status = 0;
    ::waitpid(pid_, &status, WNOHANG);
  }
}

Result<ExitStatus> Child::wait() {
  if (reaped_ || pid_ <= 0) return Error(ProcessErrc::Wait, "the child was already waited for");
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return Error(ProcessErrc::Wait, "cannot wait for the child: " + errno_text(errno));
  }
  reaped_ = true;
  return from_wait_status(status);
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (reaped_ || pid_ <= 0) return Error(ProcessErrc::Wait, "the child was already waited for");
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r < 0) return Error(ProcessErrc::Wait, "cannot wait for the child: " + errno_text(errno));
  if (r == 0) return std::optional<ExitStatus>();
  reaped_ = true;
  return std::optional<ExitStatus>(from_wait_status(status));
}

void Child::kill_group(int signal) {
  if (pid_ <= 0 || reaped_) return;
  if (own_group_) {
    ::kill(-pid_, signal);
  } else {
    ::kill(pid_, signal);
  }
}

void Child::detach() { pid_ = -1; }

Result<Child> spawn(const SpawnOptions& options) {
  SpawnSetup setup;
  Child child;
  UniqueFd child_ends[3];
  UniqueFd* parent_ends[3] = {&child.stdin_, &child.stdout_, &child.stderr_};
  const Stdio modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};

  for (int fd = 0; fd < 3; ++fd) {
    switch (modes[fd]) {
      case Stdio::Inherit:
        break;
      case Stdio::Null:
        posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Pipe: {
        VESK_ASSIGN_OR_RETURN(PipePair pipe, make_pipe());
        // The child's end becomes the stream; dup2 clears close-on-exec.
        if (fd == 0) {
          child_ends[fd] = std::move(pipe.read);
          *parent_ends[fd] = std::move(pipe.write);
        } else {
          child_ends[fd] = std::move(pipe.write);
          *parent_ends[fd] = std::move(pipe.read);
        }
        posix_spawn_file_actions_adddup2(&setup.actions, child_ends[fd].get(), fd);
        break;
      }
    }
  }
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd->c_str());

  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);  // ignored here, must not stay ignored in the child
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(&setup.attr, &mask);
  if (options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&setup.attr, 0);
  }
  posix_spawnattr_setflags(&setup.attr, flags);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(options.program.c_str()));
  for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> envp;
  char** env = environ;
  if (options.env) {
    for (const auto& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  const int err = options.search_path
                      ? ::posix_spawnp(&pid, options.program.c_str(), &setup.actions, &setup.attr, argv.data(), env)
                      : ::posix_spawn(&pid, options.program.c_str(), &setup.actions, &setup.attr, argv.data(), env);
  if (err != 0) {
    return Error(ProcessErrc::Spawn, errno_text(err))
        .caused(ProcessErrc::Spawn, "cannot start " + options.program + ": " + errno_text(err));
  }
  child.pid_ = pid;
  child.own_group_ = options.new_process_group;
  return child;
}

Result<RunOutput> run(const SpawnOptions& options, std::string_view input,
                      std::optional<std::chrono::milliseconds> timeout) {
  if (!input.empty() && options.stdin_mode != Stdio::Pipe) {
    return Error(ProcessErrc::Spawn, "input for " + options.program + " needs a piped standard input");
  }
  VESK_ASSIGN_OR_RETURN(Child child, spawn(options));
  RunOutput result;
  const auto deadline = timeout ? std::optional(std::chrono::steady_clock::now() + *timeout) : std::nullopt;

  // With a time-out the child's end must be seen even when it has no pipes
  // or has closed them: a pidfd turns readable when the child ends, so one
  // poll waits for output, input room, the end and the deadline together.
  UniqueFd ended;
  if (deadline) {
    ended.reset(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
    if (!ended) {
      const int err = errno;
      child.kill_group(SIGKILL);
      (void)child.wait();
      return Error(ProcessErrc::Wait, "cannot watch " + options.program + " for its end: " + errno_text(err));
    }
  }

  UniqueFd& in = child.stdin_pipe();
  if (in && input.empty()) in.reset();
  if (in) ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);

  while (in || child.stdout_pipe() || child.stderr_pipe() || ended) {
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
      UniqueFd& pipe = fds[i].fd == child.stdout_pipe().get() ? child.stdout_pipe() : child.stderr_pipe();
      std::string& sink = &pipe == &child.stdout_pipe() ? result.out : result.err;
      char buf[8192];
      const ssize_t r = ::read(pipe.get(), buf, sizeof buf);
      if (r > 0) {
        sink.append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        pipe.reset();
      }
    }
  }

  if (result.timed_out) child.kill_group(SIGKILL);
  in.reset();
  child.stdout_pipe().reset();
  child.stderr_pipe().reset();
  VESK_ASSIGN_OR_RETURN(result.status, child.wait());
  return result;
}

Result<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error(ProcessErrc::Io, "cannot read the program's own path: " + ec.message());
  return path;
}

}  // namespace vesk::platform::process

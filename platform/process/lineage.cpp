#include "platform/process/lineage.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error/errno_text.h"
#include "base/text/decimal.h"
#include "platform/fd/unique_fd.h"
#include "platform/process/errors.h"

namespace vesk::platform::process::detail {
namespace {

// How long the end of a kept tree is waited for: its keeper kills what is
// below it, reaps it and then ends.
constexpr std::chrono::milliseconds kTreeGone{2000};

fd::UniqueFd pidfd_of(pid_t pid) { return fd::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

bool send_signal(int pidfd, int signal) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
}

struct Listed {
  pid_t pid = 0;
  pid_t parent = 0;
};

// The parent named by a /proc/<pid>/stat text: the field after the state,
// itself after the name's closing parenthesis (a name may hold one too).
std::optional<pid_t> stat_parent(std::string_view stat) {
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 4 > stat.size()) return std::nullopt;
  std::string_view rest = stat.substr(close + 4);  // ") S " then the parent
  const std::optional<std::uint64_t> parent = text::whole_decimal(rest.substr(0, rest.find(' ')));
  if (!parent || *parent > 999'999'999) return std::nullopt;
  return static_cast<pid_t>(*parent);
}

std::optional<pid_t> parent_in(int proc, pid_t pid) {
  const std::string name = std::to_string(pid) + "/stat";
  fd::UniqueFd stat(::openat(proc, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!stat) return std::nullopt;
  char buf[512];
  ssize_t n;
  while ((n = ::read(stat.get(), buf, sizeof buf)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return std::nullopt;
  return stat_parent(std::string_view(buf, static_cast<std::size_t>(n)));
}

// The kernel's process table as it lists itself now: each process with its
// parent. Empty when /proc cannot be read.
class ProcessTable {
 public:
  ProcessTable() : proc_(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

  std::vector<Listed> list() const {
    std::vector<Listed> out;
    if (!proc_) return out;
    // A listing of its own at each look: a duplicate of proc_ would share
    // its offset, and every look after the first would list nothing.
    const int listing = ::openat(proc_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return out;
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
      ::close(listing);
      return out;
    }
    while (const dirent* entry = ::readdir(dir)) {
      const std::optional<std::uint64_t> pid = text::whole_decimal(entry->d_name);
      if (!pid || *pid == 0 || *pid > 999'999'999) continue;
      const auto listed = static_cast<pid_t>(*pid);
      if (const std::optional<pid_t> parent = parent_in(proc_.get(), listed)) out.push_back({listed, *parent});
    }
    ::closedir(dir);
    return out;
  }

 private:
  fd::UniqueFd proc_;
};

// Reaps what came back to this process once it ends: one thread, made on
// the first return and living as long as the process, that waits on every
// such process's pidfd at once (idle while none ends).
class ReturnReaper {
 public:
  static ReturnReaper& get() {
    static ReturnReaper* reaper = new ReturnReaper();
    return *reaper;
  }

  void hold(pid_t pid, fd::UniqueFd pidfd) {
    const std::lock_guard lock(mu_);
    if (!wake_) {
      wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (!wake_) return;
      sigset_t all;
      sigset_t before;
      sigfillset(&all);
      ::pthread_sigmask(SIG_SETMASK, &all, &before);
      std::thread([this] { loop(); }).detach();
      ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    held_.emplace_back(pid, std::move(pidfd));
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

  bool holds(pid_t pid) {
    const std::lock_guard lock(mu_);
    return std::any_of(held_.begin(), held_.end(), [&](const auto& h) { return h.first == pid; });
  }

 private:
  ReturnReaper() = default;

  [[noreturn]] void loop() {
    for (;;) {
      std::vector<pollfd> fds;
      std::vector<pid_t> pids;
      {
        const std::lock_guard lock(mu_);
        fds.push_back({wake_.get(), POLLIN, 0});
        for (const auto& [pid, pidfd] : held_) {
          fds.push_back({pidfd.get(), POLLIN, 0});
          pids.push_back(pid);
        }
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) {
        std::uint64_t count = 0;
        (void)!::read(wake_.get(), &count, sizeof count);
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pids[i - 1]), &info, WEXITED | WNOHANG) == 0 && info.si_pid == 0) {
          continue;  // not ended after all
        }
        const std::lock_guard lock(mu_);
        held_.erase(std::remove_if(held_.begin(), held_.end(), [&](const auto& h) { return h.first == pids[i - 1]; }),
                    held_.end());
      }
    }
  }

  std::mutex mu_;
  fd::UniqueFd wake_;                                   // guarded by mu_ until the loop runs
  std::vector<std::pair<pid_t, fd::UniqueFd>> held_;    // guarded by mu_
};

// The first processes of the starts made here and not yet reaped, each
// with whether it is a keeper (keep_start in process.cpp); a number twice
// while a reaped start's is used again before it is forgotten.
struct Ledger {
  std::mutex mu;
  std::multimap<pid_t, bool> starts;  // guarded by mu
  // Set by take_back_orphans(): before it nothing comes back, and a child
  // this process made otherwise (a test's own) is none of the ledger's.
  std::atomic<bool> looking{false};
};

Ledger& ledger() {
  static Ledger* kept = new Ledger();
  return *kept;
}

// Takes what came back to this process: every child of it that no start
// made and the reaper does not hold yet, kept and reaped once it ends.
// Nothing is ended here: an attended start's keeper ends its own tree, so
// what comes back is left by a start nobody waits for (or by a keeper
// killed outright), and runs on by that start's rule.
void take_returns_locked(Ledger& l) {
  const ProcessTable table;
  const pid_t self = ::getpid();
  for (const Listed& entry : table.list()) {
    if (entry.parent != self || l.starts.count(entry.pid) != 0 || ReturnReaper::get().holds(entry.pid)) continue;
    // A child of this process, not reaped: the number is its own.
    if (fd::UniqueFd pidfd = pidfd_of(entry.pid)) ReturnReaper::get().hold(entry.pid, std::move(pidfd));
  }
}

void forget_locked(Ledger& l, pid_t pid) {
  if (const auto at = l.starts.find(pid); at != l.starts.end()) l.starts.erase(at);
}

}  // namespace

pid_t fork_recorded(bool keeper, const std::function<pid_t()>& fork) {
  Ledger& l = ledger();
  const std::lock_guard lock(l.mu);
  const pid_t pid = fork();
  if (pid > 0) l.starts.emplace(pid, keeper);
  return pid;
}

bool takes_back_orphans() { return ledger().looking.load(); }

void start_reaped(pid_t pid) {
  Ledger& l = ledger();
  const std::lock_guard lock(l.mu);
  if (l.looking.load()) take_returns_locked(l);
  forget_locked(l, pid);
}

void forget_start(pid_t pid) {
  Ledger& l = ledger();
  const std::lock_guard lock(l.mu);
  forget_locked(l, pid);
}

void end_start_tree(pid_t pid) {
  {
    Ledger& l = ledger();
    const std::lock_guard lock(l.mu);
    // Only a keeper ends a tree here; a confined run's namespace ends with
    // its own keeper.
    const auto at = l.starts.find(pid);
    if (at == l.starts.end() || !at->second) return;
  }
  // Not reaped yet by its owner, who calls this: the number is its own.
  const fd::UniqueFd keeper = pidfd_of(pid);
  if (!keeper || !send_signal(keeper.get(), kKeeperEndSignal)) return;
  const auto deadline = std::chrono::steady_clock::now() + kTreeGone;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd ended{keeper.get(), POLLIN, 0};
    const int r = ::poll(&ended, 1, static_cast<int>(left.count()));
    if (r >= 0 || errno != EINTR) return;
  }
}

}  // namespace vesk::platform::process::detail

namespace vesk::platform::process {

Result<void> take_back_orphans() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    return Error(ProcessErrc::Spawn, "cannot take back what starts leave behind: " + errno_text(errno));
  }
  detail::ledger().looking.store(true);
  return ok();
}

}  // namespace vesk::platform::process

/*
 * Runs the agent as a child process for the end-to-end tests and gathers what it prints. The
 * constructor starts the child and then a reader thread, which drains both output pipes into
 * strings guarded by mu_ and wakes waiters through changed_. Once the child's end is seen its
 * status is kept in status_ and the reader is joined, so later calls answer from what was stored.
 * The free functions prepare such runs: environment, tool script, setpriv arguments, and measures
 * of a running process.
 */
#include "tests/e2e/agent_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "tests/e2e/confined_runs.h"
#include "tests/support/process_cost.h"

namespace vesk::testing {

std::vector<std::string> agent_env(const std::filesystem::path& state, const std::string& gateway_url,
                                   const std::filesystem::path& artifacts, std::vector<std::string> more,
                                   std::vector<std::string> first) {
  // Order matters where a name occurs twice: a reader that takes the first match, as glibc's
  // getenv() does, lets an entry of `first` override the fixed ones, but not an entry of `more`.
  std::vector<std::string> e = std::move(first);
  for (std::string& entry : std::vector<std::string>{"ProgramData=" + state.string(),
                                                     "DEVICE_ID=dev-e2e",
                                                     "DEVICE_REGISTER_TOKEN=boot-e2e",
                                                     "DROVANE_GATEWAY_URL=" + gateway_url,
                                                     "POLL_INTERVAL_MS=100",
                                                     "MAX_IDLE_INTERVAL_MS=200",
                                                     "PRINTER_MODE=artifact",
                                                     "PRINTER_DEVICE_PATH=" + artifacts.string(),
                                                     "NO_COLOR=1"}) {
    e.push_back(std::move(entry));
  }
  for (std::string& entry : more) e.push_back(std::move(entry));
  return e;
}

std::filesystem::path coding_tool(const std::filesystem::path& folder, const std::string& program,
                                  const std::vector<std::string>& settings) {
  // Each value in single quotes, a quote in it closed, escaped and reopened.
  const auto quoted = [](std::string_view text) {
    std::string out = "'";
    // The value it's comes out as 'it'\''s', which the shell reads back as it's.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  std::string script = "#!/bin/sh\n";
  for (const std::string& setting : settings) {
    // Only the first '=' splits, so A=b=c exports A with the value b=c. The name is written
    // unquoted and must be a valid shell name.
    const std::size_t eq = setting.find('=');
    script += "export " + setting.substr(0, eq) + "=" + quoted(setting.substr(eq + 1)) + "\n";
  }
  // With exec the program replaces the shell and keeps its pid, so signals and the exit status are
  // the program's own. "$@" hands on each argument unsplit.
  script += "exec " + quoted(program) + " \"$@\"\n";
  const std::filesystem::path tool = folder / "claude";
  {
    // The inner block closes the file, and so writes out the script, before anyone can run it:
    // Linux may refuse to execute a file still open for writing (ETXTBSY).
    std::ofstream out(tool, std::ios::trunc);
    out << script;
  }
  ::chmod(tool.c_str(), 0755);
  return tool;
}

double core_share(pid_t pid, std::chrono::milliseconds window) {
  const auto cpu_before = processor_time_of(pid);
  const auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);
  const auto cpu = processor_time_of(pid) - cpu_before;
  // The time really passed is the divisor, since a sleep may overrun its window: 50 ms of
  // processor time over 200 ms gives 0.25.
  const auto wall = std::chrono::steady_clock::now() - wall_before;
  return std::chrono::duration<double>(cpu).count() / std::chrono::duration<double>(wall).count();
}

AgentProcess::AgentProcess(std::vector<std::string> args, std::vector<std::string> env)
    : AgentProcess(VESK_AGENT_PROGRAM, std::move(args), std::move(env)) {}

AgentProcess::AgentProcess(std::string program, std::vector<std::string> args, std::vector<std::string> env) {
  // As its service host starts it: in the machine's namespaces, where the
  // agent keeps its own starts apart from itself.
  platform::process::set_apart_for_test(false);
  platform::process::SpawnOptions o(platform::process::StartKind::Attended);
  o.program = std::move(program);
  o.args = std::move(args);
  env.push_back("PATH=/usr/bin:/bin");
  // The agent ends every process of its inspection user when it starts:
  // never another test's, nor a real account's.
  const auto names_inspection_user = [](const std::string& e) { return e.starts_with("VESK_INSPECT_USER="); };
  // A user named by the caller is kept; the default is added only where there is none.
  if (std::none_of(env.begin(), env.end(), names_inspection_user)) {
    env.push_back("VESK_INSPECT_USER=" + own_inspection_user());
  }
  o.env = std::move(env);
  o.stdout_mode = platform::process::Stdio::Pipe;
  o.stderr_mode = platform::process::Stdio::Pipe;
  int stop[2];
  // This pipe lets finish_reading() wake the reader out of its poll. Close-on-exec keeps both ends
  // out of the agent.
  if (::pipe2(stop, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  stop_read_.reset(stop[0]);
  stop_write_.reset(stop[1]);
  auto spawned = platform::process::spawn(o);
  if (!spawned.ok()) throw std::runtime_error(spawned.error().message());
  child_.emplace(std::move(spawned).value());
  // The thread owns the agent's pipe ends from here and closes them when drain() returns. It
  // starts last, so no throw above leaves a thread running.
  reader_ = std::thread([this, out = std::move(child_->stdout_pipe()), err = std::move(child_->stderr_pipe())]() mutable {
    drain(std::move(out), std::move(err));
  });
}

AgentProcess::~AgentProcess() {
  // stop() joins the reader itself, and the call after it then finds nothing to join. Destroying a
  // thread still joinable would end the whole test program.
  if (!status_) stop();
  finish_reading();
}

void AgentProcess::drain(platform::fd::UniqueFd out, platform::fd::UniqueFd err) {
  pollfd fds[3] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A byte on the stop pipe ends the reading at once, even with a stream still open.
    if (fds[2].revents != 0) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up counts as well as data: the read below then returns the remaining bytes or 0 for
      // the end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        std::lock_guard lock(mu_);
        (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll() skips a negative descriptor, so an ended stream no longer wakes the loop. The
        // UniqueFd still closes the real one.
        fds[i].fd = -1;
        --open;
      }
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  // Set on each way out of the loop, so that waiters need not sit out their whole timeout.
  streams_closed_ = true;
  changed_.notify_all();
}

std::string AgentProcess::out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string AgentProcess::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool AgentProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The wait also ends when the streams close, so the text is looked for once more to tell a match
  // from an end without one. The whole output is searched, so text that came in several reads is
  // still found.
  return changed_.wait_for(lock, timeout,
                           [&] { return out_.find(text) != std::string::npos || streams_closed_; }) &&
         out_.find(text) != std::string::npos;
}

std::optional<platform::process::ExitStatus> AgentProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Asked before the clock is looked at, so even a zero timeout polls once. A failed poll is
    // treated as not ended yet and tried again.
    auto polled = child_->try_wait();
    if (polled.ok() && polled->has_value()) {
      status_ = **polled;
      // Joining the reader before returning lets a caller read the output up to its end, unless a
      // process left behind still holds it.
      finish_reading();
      return status_;
    }
    if (std::chrono::steady_clock::now() > give_up) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

platform::process::ExitStatus AgentProcess::stop() {
  if (status_) return *status_;
  // The whole group gets SIGTERM and the agent has ten seconds to end before SIGKILL follows.
  child_->kill_group(SIGTERM);
  if (auto s = wait_for_exit(std::chrono::seconds(10))) return *s;
  child_->kill_group(SIGKILL);
  auto waited = child_->wait();
  // A failed wait stores a default status, so that later calls return it and do not signal again.
  status_ = waited.ok() ? *waited : platform::process::ExitStatus{};
  finish_reading();
  return *status_;
}

// The agent has been reaped: its output ends when the last process that
// holds it ends, which a process it left running may never do.
void AgentProcess::finish_reading() {
  if (!reader_.joinable()) return;
  bool closed = false;
  {
    std::unique_lock lock(mu_);
    // The result is the predicate's last value: false means the grace ran out with a stream still
    // open.
    closed = changed_.wait_for(lock, kStreamsGrace, [&] { return streams_closed_; });
  }
  if (!closed) {
    // The test is marked failed but goes on. The byte written next wakes drain(); without it the
    // join would last as long as the process left behind.
    ADD_FAILURE() << "the agent has ended, but a process it left behind still holds its output after "
                  << kStreamsGrace.count() << " s";
    (void)::write(stop_write_.get(), "x", 1);
  }
  reader_.join();
}

std::optional<std::string> cannot_start_as_service() {
  if (::geteuid() != 0) return "starting the agent as another user with a drop-in's capabilities needs root";
  if (::access(kSetpriv, X_OK) != 0) return "setpriv (util-linux) is needed to give the agent a drop-in's capabilities";
  // Tries the real step once on /bin/true. The capability is made inheritable as well because the
  // kernel accepts an ambient one only if it is both permitted and inheritable.
  const std::string probe = std::string(kSetpriv) + " --reuid=" + std::to_string(kServiceUser) +
                            " --regid=" + std::to_string(kServiceUser) +
                            " --clear-groups --inh-caps=-all,+setuid --ambient-caps=-all,+setuid /bin/true";
  if (std::system(probe.c_str()) != 0) return "this kernel or setpriv cannot hand an ordinary user ambient capabilities";
  return std::nullopt;
}

// setpriv's arguments that start the agent as the service user under `drop_in`.
std::vector<std::string> as_service(const DropIn& drop_in, std::vector<std::string> agent_args) {
  std::string caps = "-all";
  std::string_view names = drop_in.capabilities;
  while (!names.empty()) {
    // A last name has no comma, so npos becomes the length. "setuid,kill" thus turns into
    // "-all,+setuid,+kill", and an empty list stays "-all".
    const std::size_t comma = std::min(names.find(','), names.size());
    caps += ",+" + std::string(names.substr(0, comma));
    names.remove_prefix(std::min(comma + 1, names.size()));
  }
  const std::string id = std::to_string(kServiceUser);
  // Ambient capabilities survive the exec into the agent under an ordinary user. The same set as
  // the bound, with no-new-privs, keeps programs it runs from gaining others.
  std::vector<std::string> args = {"--reuid=" + id,      "--regid=" + id,        "--clear-groups",
                                   "--inh-caps=" + caps, "--ambient-caps=" + caps, "--bounding-set=" + caps,
                                   "--no-new-privs",     VESK_AGENT_PROGRAM};
  args.insert(args.end(), agent_args.begin(), agent_args.end());
  return args;
}

// The capability lines of a /proc/<pid>/status a program copied.
std::string capability_lines(const std::optional<std::string>& status) {
  if (!status) return "missing";
  std::string out;
  std::istringstream lines(*status);
  std::string line;
  while (std::getline(lines, line)) {
    // The bounding set (CapBnd) is left out. Lines keep the order of the status text, not of this
    // list.
    for (std::string_view set : {"CapInh:", "CapPrm:", "CapEff:", "CapAmb:"}) {
      if (line.starts_with(set)) out += line + "\n";
    }
  }
  return out;
}

}  // namespace vesk::testing

#pragma once
// The real agent program as a child of the test: started with an explicit
// environment (its state folder in a temporary folder, the gateway double's
// address), its output collected while it runs, stopped with SIGTERM and
// always reaped, so no test leaves a process behind.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sys/types.h>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/process.h"
#include "tests/support/own_uid.h"

namespace vesk::testing {

// The environment an end-to-end agent starts from: its state below `state`,
// the gateway double at `gateway_url`, quick polls, prints kept as files
// below `artifacts`, no colour; then `more`. `first` comes before them all:
// a program reads the first of repeated names.
std::vector<std::string> agent_env(const std::filesystem::path& state, const std::string& gateway_url,
                                   const std::filesystem::path& artifacts, std::vector<std::string> more = {},
                                   std::vector<std::string> first = {});

// A coding tool for a test: `folder`/claude, a script that runs `program`
// (the fake tool) with `settings` ("NAME=value": where it records, what it
// plays) added to the environment the agent gives it. The agent hands the
// tool only the variables the tool's start names, so a fake's own settings
// come with the program, as a real tool's come from its home. Its path,
// for CLAUDE_BIN.
std::filesystem::path coding_tool(const std::filesystem::path& folder, const std::string& program,
                                  const std::vector<std::string>& settings);

// The share of one core `pid` spends over the next `window`: its processor
// time in that window over the window's length.
double core_share(pid_t pid, std::chrono::milliseconds window);

class AgentProcess {
 public:
  // How long the agent's output may stay open once the agent has ended:
  // past it, what it left behind holding the output fails the test.
  static constexpr std::chrono::seconds kStreamsGrace{30};

  // Starts VESK_AGENT_PROGRAM with `args` and exactly `env` (plus PATH, and
  // VESK_INSPECT_USER naming this test program's own inspection user,
  // confined_runs.h, unless `env` names one).
  AgentProcess(std::vector<std::string> args, std::vector<std::string> env);
  // Starts `program` instead (a copy of the agent the test may replace).
  AgentProcess(std::string program, std::vector<std::string> args, std::vector<std::string> env);
  // Stops the agent (SIGTERM, then SIGKILL after 10 s) and reaps it.
  // Whenever the agent is reaped, its output is read to its end, for
  // kStreamsGrace at most: a process it left behind holding its output
  // fails the test instead of holding it.
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return child_->pid(); }

  // Standard output and standard error so far.
  std::string out() const;
  std::string err() const;
  // Waits until standard output holds `text`; false on time-out.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // Waits for the agent to end by itself; empty on time-out (it keeps running).
  std::optional<platform::process::ExitStatus> wait_for_exit(
      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // SIGTERM, then waits for the end.
  platform::process::ExitStatus stop();

 private:
  void drain(platform::fd::UniqueFd out, platform::fd::UniqueFd err);
  void finish_reading();

  std::optional<platform::process::Child> child_;
  std::optional<platform::process::ExitStatus> status_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool streams_closed_ = false;
  // A byte on it ends the reader however the streams stand.
  platform::fd::UniqueFd stop_read_;
  platform::fd::UniqueFd stop_write_;
  std::thread reader_;
};


// The service set-ups of the packaging's drop-ins: the agent as an ordinary
// user holding exactly the capabilities each grants (in its bounding,
// inheritable and ambient sets, as the service host starts it).
struct DropIn {
  const char* name;
  const char* capabilities;  // setpriv's names, comma-separated
};
inline constexpr DropIn kDropIns[] = {
    {"inspection", "setuid,setgid,setpcap,sys_admin"},
    {"devlight", "setuid,setgid,chown"},
    {"remoteassist", "setuid,setgid,kill,sys_ptrace"},
};
// The agent's own user in these set-ups; not the inspection user.
inline const uid_t kServiceUser = own_test_uid(kServiceUserSlot);
inline constexpr const char* kSetpriv = "/usr/bin/setpriv";

// Why this machine cannot start the agent as another user with chosen
// capabilities, if so.
std::optional<std::string> cannot_start_as_service();

// setpriv's arguments that start the agent as the service user under
// `drop_in`, with `agent_args`.
std::vector<std::string> as_service(const DropIn& drop_in, std::vector<std::string> agent_args);

// The CapInh, CapPrm, CapEff and CapAmb lines of a copy of /proc/<pid>/status;
// "missing" when there is none.
std::string capability_lines(const std::optional<std::string>& status);

// Those lines of a program that holds no capability.
inline constexpr const char* kNoCapability =
    "CapInh:\t0000000000000000\nCapPrm:\t0000000000000000\nCapEff:\t0000000000000000\nCapAmb:\t0000000000000000\n";

// Waits (at most `limit`) until `done` holds.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace vesk::testing

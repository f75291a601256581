// What a start began ends with it, whatever session it took, and what its
// end hands back to the agent is ended or kept by the kind of start.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/process/lineage.h"
#include "platform/process/process.h"
#include "platform/process/control_group.h"
#include "tests/support/held_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/proc_stat.h"

namespace vesk::platform::process {
namespace {

using namespace std::chrono_literals;

// Leaves, under `folder`, a process in a session of its own whose parent
// ended at once (named `double`) and, unless `only_double`, one in a
// session of its own whose parent stays (named `setsid`); waits until both
// recorded their pids.
std::string leave_behind(const std::string& folder, bool only_double) {
  const std::string record = "sh -c 'echo $$ > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; exec sleep 300' sh ";
  std::string script = "( setsid " + record + "'" + folder + "/double' & )\n";
  std::string wait = "while [ ! -s '" + folder + "/double' ]";
  if (!only_double) {
    script += "setsid " + record + "'" + folder + "/setsid' &\n";
    wait += " || [ ! -s '" + folder + "/setsid' ]";
  }
  return script + wait + "; do sleep 0.02; done\n";
}

SpawnOptions shell(StartKind kind, const std::string& script) {
  SpawnOptions o(kind);
  o.program = "/bin/sh";
  o.args = {"-c", script};
  o.stdout_mode = Stdio::Null;
  o.stderr_mode = Stdio::Null;
  return o;
}

// The process a start's program recorded in `file`, by the number this
// process knows it by (a start numbers its processes in a namespace of its
// own).
pid_t recorded(const std::filesystem::path& file) {
  const std::optional<std::string> text = testing::TempDir::read(file);
  return text ? testing::seen_here(std::stoi(*text), ::getpid()) : -1;
}

// Whether `pid` was handed on within its start: its parent is the first
// process of the start's namespace.
bool handed_on_within(pid_t pid) {
  const std::optional<pid_t> parent = testing::parent_of(pid);
  return parent && testing::innermost_pid(*parent) == 1;
}

TEST(Lineage, AStartsKillEndsWhatLeftItsGroupAndSession) {
  testing::TempDir dir;
  Result<Child> child = spawn(shell(StartKind::Attended, leave_behind(dir.path().string(), false) + "exec sleep 300"));
  ASSERT_TRUE(child.ok()) << child.error().message();
  for (int i = 0; i < 500 && !testing::TempDir::read(dir.path() / "setsid"); ++i) std::this_thread::sleep_for(10ms);
  // Both recorded: the script is past its wait only once they have.
  std::this_thread::sleep_for(100ms);
  const testing::HeldProcess left_parent(recorded(dir.path() / "double"));
  const testing::HeldProcess own_session(recorded(dir.path() / "setsid"));
  ASSERT_TRUE(left_parent.running());
  ASSERT_TRUE(own_session.running());

  child->kill_group(SIGKILL);
  ASSERT_TRUE(child->wait().ok());
  EXPECT_TRUE(left_parent.ends_within(2s));
  EXPECT_TRUE(own_session.ends_within(2s));
}

// A program that waits only for what it started (here `sleep`, once the
// shell has become it) keeps no zombie of the jobs its helpers leave: it
// is not the subreaper of its tree, its start's keeper is, and reaps them.
TEST(Lineage, AProgramThatWaitsOnlyForWhatItStartedHoldsNoZombieOfWhatItsHelpersLeave) {
  constexpr int kJobs = 20;
  Result<Child> child = spawn(shell(StartKind::Attended, "i=0; while [ $i -lt " + std::to_string(kJobs) +
                                                             " ]; do sh -c 'sleep 1 & exit 0'; i=$((i+1)); done; "
                                                             "exec sleep 300"));
  ASSERT_TRUE(child.ok()) << child.error().message();
  // Most jobs end after the shell has become `sleep`, and every one has
  // ended by then, the last started well within the first second even on
  // a loaded machine.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(testing::zombies_of(child->pid()), 0);
  child->kill_group(SIGKILL);
  ASSERT_TRUE(child->wait().ok());
}

// Whether `pid`, a child of this process, has been reaped (by anyone) within
// `bound`.
bool reaped_within(pid_t pid, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD) {
      return true;
    }
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// Run in a process of its own: the subreaper is the whole process's.
int returns_by_kind(const std::filesystem::path& folder) {
  if (!take_back_orphans().ok()) return 10;
  const std::filesystem::path unattended = folder / "unattended";
  const std::filesystem::path attended = folder / "attended";
  std::filesystem::create_directories(unattended);
  std::filesystem::create_directories(attended);

  // Waited for: what it leaves when it ends on its own ends with it, and is
  // reaped here. The start ends when told, once its leftover is seen
  // running: a fixed time ran out on a loaded machine before the leftover
  // had been looked at.
  const std::string go = "'" + (attended / "go").string() + "'";
  Result<Child> child = spawn(shell(StartKind::Attended, leave_behind(attended.string(), true) + "i=0; while [ ! -e " +
                                                             go + " ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done"));
  if (!child.ok()) return 11;
  for (int i = 0; i < 500 && !testing::TempDir::read(attended / "double"); ++i) std::this_thread::sleep_for(10ms);
  const pid_t ended_pid = recorded(attended / "double");
  const testing::HeldProcess ended(ended_pid);
  if (!ended.running()) return 19;
  std::ofstream(attended / "go").flush();
  if (!child->wait().ok()) return 12;
  if (!ended.ends_within(2s)) return 13;
  if (!reaped_within(ended_pid, 2s)) return 14;

  // Nobody waits for it: what it leaves runs on, past the end of an
  // attended start after it.
  if (!spawn_unattended(shell(StartKind::Unattended, leave_behind(unattended.string(), true))).ok()) return 15;
  for (int i = 0; i < 500 && !testing::TempDir::read(unattended / "double"); ++i) std::this_thread::sleep_for(10ms);
  const pid_t kept_pid = recorded(unattended / "double");
  const testing::HeldProcess kept(kept_pid);
  // Kept within its start once its parent has ended.
  for (int i = 0; i < 500 && !handed_on_within(kept_pid); ++i) std::this_thread::sleep_for(10ms);
  if (!handed_on_within(kept_pid)) return 20;
  Result<Child> after = spawn(shell(StartKind::Attended, "exit 0"));
  if (!after.ok() || !after->wait().ok()) return 16;
  if (!kept.running()) return 17;
  kept.kill();
  if (!reaped_within(kept_pid, 2s)) return 18;
  return 0;
}

// What a start nobody waits for hands on comes back here when the process
// it was handed to ends, after that start has ended; it is that start's,
// and runs on past the end of any attended start after it.
int later_return_kept(const std::filesystem::path& folder) {
  if (!take_back_orphans().ok()) return 10;
  const std::string at = "'" + folder.string() + "'";
  // The first process hands a helper on and ends; the helper starts the
  // worker, then ends a moment later.
  const std::string worker = "sh -c 'echo $$ > " + at + "/worker.tmp; mv " + at + "/worker.tmp " + at +
                             "/worker; exec sleep 300'";
  std::ofstream(folder / "helper") << worker << " &\nsleep 1\n";
  if (!spawn_unattended(shell(StartKind::Unattended, "sh " + at + "/helper & exit 0")).ok()) return 11;
  for (int i = 0; i < 500 && !testing::TempDir::read(folder / "worker"); ++i) std::this_thread::sleep_for(10ms);
  const pid_t worker_pid = recorded(folder / "worker");
  const testing::HeldProcess kept(worker_pid);
  if (!kept.running()) return 12;
  // Kept within its start once the helper has ended, well after the
  // start's program did.
  for (int i = 0; i < 500 && !handed_on_within(worker_pid); ++i) std::this_thread::sleep_for(10ms);
  if (!handed_on_within(worker_pid)) return 13;
  Result<Child> after = spawn(shell(StartKind::Attended, "exit 0"));
  if (!after.ok() || !after->wait().ok()) return 14;
  if (!kept.running()) return 15;
  kept.kill();
  if (!reaped_within(worker_pid, 2s)) return 16;
  return 0;
}

TEST(Lineage, WhatAStartNobodyWaitsForHandsOnComesBackLaterAndRunsPastTheNextAttendedStart) {
  testing::TempDir dir;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(later_return_kept(dir.path())), ::testing::ExitedWithCode(0), "");
}

TEST(Lineage, WhatAStartLeavesComesBackEndedWithAnAttendedStartKeptOtherwiseAndReaped) {
  testing::TempDir dir;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(returns_by_kind(dir.path())), ::testing::ExitedWithCode(0), "");
}

TEST(Lineage, WhereNoControlGroupCanBeHadOneWarningSaysWhatMayOutliveTheAgent) {
  testing::TempDir root;  // no cgroup file and no mount table: no group
  testing::LogCapture logs;
  use_attended_groups(RunGroups::prepare(std::string(32, 'a'), root.path()));
  EXPECT_EQ(logs.count("WARN"), 1);
  EXPECT_EQ(logs.count("no control group holds what a start begins: if the agent is killed outright, what a coding "
                       "turn, a module or a tool started in a session of its own outlives it"),
            1);
  use_attended_groups(nullptr);
}

}  // namespace
}  // namespace vesk::platform::process

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "host-agent/inspect-exec/exec_handler.h"
#include "platform/identity/rights.h"
#include "platform/fs/root_only.h"
#include "platform/process/process.h"
#include "json/core/reader.h"
#include "json/core/writer.h"
#include "tests/support/run_async.h"
#include "tests/support/service_setup.h"
#include "tests/support/own_uid.h"
#include "tests/support/temp_dir.h"
#include "platform/fs/own_places.h"

namespace vesk::inspect_exec {
namespace {

using namespace std::chrono_literals;
using inspection_policy::InspectionPolicy;

// Fake programs in folders of a test PATH: "first" comes before "t" on it,
// and both hold a "probe". Programs run as a user of the test's own, who
// reaches them and owns the allowed folder "logs".
class InspectExecRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "programs run as another user: root only";
    if (run_groups()->unavailable()) GTEST_SKIP() << "no control group for a run here: " << *run_groups()->unavailable();
  }

  // This test program's places for the runs' control groups, readied once.
  static const std::shared_ptr<platform::process::RunGroups>& run_groups() {
    // A key of this test program's own: its groups are no other program's.
    static const std::shared_ptr<platform::process::RunGroups> groups = [] {
      std::random_device random;
      std::string key;
      for (int i = 0; i < 4; ++i) {
        char part[9];
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(random()));
        key += part;
      }
      return platform::process::RunGroups::prepare(key);
    }();
    return groups;
  }

  InspectExecRun() {
    ::chmod(dir_.path().c_str(), 0755);
    program("first/probe", "#!/bin/sh\necho first-probe\n");
    program("t/probe", "#!/bin/sh\necho t-probe \"$@\"\necho warn >&2\nexit 4\n");
    // Shell built-ins only: the program may start nothing the test does not list.
    program("bin/git", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " + (dir_.path() / "logs" / "git-args").string() +
                           "\n");
    program("bin/chatty", "#!/bin/sh\nhead -c 200000 /dev/zero | tr '\\0' x\n");
    program("bin/slow", "#!/bin/sh\nexec sleep 5\n");
    path_.emplace("PATH", (dir_.path() / "first").string() + ":" + (dir_.path() / "t").string() + ":" +
                              (dir_.path() / "bin").string() + ":/usr/bin:/bin");
    policy_.enabled = true;
    policy_.max_per_minute = 1000;
    policy_.allowed_paths = {(dir_.path() / "logs").string()};
    std::filesystem::create_directories(dir_.path() / "logs");
    (void)::chown((dir_.path() / "logs").c_str(), kRunUser, kRunUser);
  }

  void program(const std::string& name, std::string_view script) {
    const auto path = dir_.write(name, script);
    ::chmod(path.c_str(), 0755);
  }

  handlers::HandlerOutput run(std::string_view payload_json) {
    testing::run_async(handle_->replace(policy_));
    command::DeviceCommand cmd;
    cmd.id = "cmd-1";
    cmd.kind = command::DeviceCommandKind::AgentInspectExec;
    cmd.payload = *json::parse(payload_json);
    // The agent's own places, as the start installs them: folders and files.
    auto places = std::make_shared<platform::fs::OwnPlaces>();
    for (const std::filesystem::path& p : protected_) {
      if (std::filesystem::is_directory(p)) {
        places->add_folder(p);
      } else {
        places->add_file(p);
      }
    }
    platform::fs::install_own_places(protected_.empty() ? nullptr : places);
    ExecContext ctx{.state = inspect::build_inspect_state(handle_, clock_),
                    .sleeper = &runtime::real_sleeper(),
                    .inspect_user = inspect_user_,
                    .max_memory_bytes = max_memory_bytes_,
                    .run_groups = run_groups_};
    return testing::run_async(inspect_exec_run(ctx, cmd));
  }

  // The failure text, or the result as compact JSON.
  std::string outcome(std::string_view payload_json) {
    handlers::HandlerOutput out = run(payload_json);
    if (auto* c = std::get_if<handlers::Completed>(&out)) return json::write_compact(c->result);
    if (auto* f = std::get_if<handlers::Failed>(&out)) return "retry: " + f->message;
    if (auto* d = std::get_if<handlers::Denied>(&out)) return "terminal: " + d->message;
    if (auto* i = std::get_if<handlers::Invalid>(&out)) return "terminal: " + i->message;
    return "unexpected output";
  }

  // The public code a failure carries for the audit line.
  std::string public_code(std::string_view payload_json) {
    handlers::HandlerOutput out = run(payload_json);
    if (auto* f = std::get_if<handlers::Failed>(&out)) return f->code;
    if (auto* d = std::get_if<handlers::Denied>(&out)) return d->code;
    if (auto* i = std::get_if<handlers::Invalid>(&out)) return i->code;
    return "not a failure";
  }

  testing::TempDir dir_;
  std::optional<testing::ScopedEnv> path_;
  FakeClock clock_;
  inspection_policy::SharedInspectionPolicy handle_ = inspection_policy::new_inspection_policy_handle();
  InspectionPolicy policy_;
  // The agent's own places, installed for each run.
  std::vector<std::filesystem::path> protected_;
  void TearDown() override { platform::fs::install_own_places(nullptr); }
  // A user of this test program's own, never a shared account: the run
  // refuses a user with processes outside its runs, and its processes are
  // the only ones of that user.
  static inline const uid_t kRunUser = testing::own_test_uid(0);
  std::string inspect_user_ = std::to_string(kRunUser) + ":" + std::to_string(kRunUser);
  std::uint64_t max_memory_bytes_ = kDefaultMaxMemoryBytes;
  std::shared_ptr<platform::process::RunGroups> run_groups_ = run_groups();
};

TEST_F(InspectExecRun, ABareNameAdmittedByAPathEntryRunsThatFileNotPathsFirst) {
  policy_.allowed_commands = {(dir_.path() / "t" / "probe").string()};
  handlers::HandlerOutput out = run(R"({"command":"probe","args":["a b"]})");
  ASSERT_TRUE(std::holds_alternative<handlers::Completed>(out));
  const json::Value& result = std::get<handlers::Completed>(out).result;
  EXPECT_EQ(result.find("command")->as_string(), "probe");
  EXPECT_EQ(json::write_compact(*result.find("args")), R"(["a b"])");
  EXPECT_EQ(json::write_compact(*result.find("exit_code")), "4");  // a failed program is still a result
  EXPECT_TRUE(result.find("duration_ms")->is_uint());
  EXPECT_EQ(result.find("stdout")->as_string(), "t-probe a b\n");
  EXPECT_EQ(result.find("stderr")->as_string(), "warn\n");

  // A bare entry leaves the choice to PATH.
  policy_.allowed_commands = {"probe"};
  EXPECT_NE(outcome(R"({"command":"probe"})").find(R"("stdout":"first-probe\n")"), std::string::npos);

  const std::string other_case = (dir_.path() / "T" / "probe").string();
  policy_.allowed_commands = {(dir_.path() / "t" / "probe").string()};
  EXPECT_EQ(outcome(R"({"command":")" + other_case + R"("})"), "terminal: command-not-allowed: " + other_case);
}

TEST_F(InspectExecRun, GitLogRunsWithExternalProgramsSwitchedOff) {
  policy_.allowed_commands = {"git log"};
  const std::string ran = outcome(R"({"command":"git","args":["log","-5"]})");
  EXPECT_NE(ran.find(R"("args":["log","-5"],"command":"git")"), std::string::npos) << ran;
  EXPECT_EQ(testing::TempDir::read(dir_.path() / "logs" / "git-args"), "log\n--no-ext-diff\n--no-textconv\n-5\n");
  std::filesystem::remove(dir_.path() / "logs" / "git-args");
  EXPECT_EQ(outcome(R"({"command":"git","args":["log","--ext-diff"]})"), "terminal: arg-git-external-program");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "logs" / "git-args"));
}

TEST_F(InspectExecRun, RefusalsComeBeforeAnyStart) {
  policy_.allowed_commands = {"git"};
  policy_.arg_deny_patterns = {"push"};
  const std::string logs = (dir_.path() / "logs").string();
  // A path that does not exist yet is judged where it would land.
  std::filesystem::create_directories(dir_.path() / "outside");
  std::filesystem::create_directory_symlink(dir_.path() / "outside", dir_.path() / "logs" / "lnk");
  std::filesystem::create_symlink(dir_.path() / "outside" / "new.txt", dir_.path() / "logs" / "dangling");
  struct Case {
    std::string payload;
    std::string want;
  };
  const Case cases[] = {
      {R"({"command":"git","args":["Array.prototype.push"]})", "terminal: arg-deny-matched"},
      {R"({"command":"git","args":["a/../b"]})", "terminal: arg-path-traversal"},
      {R"({"command":"git","args":["/all"]})", "terminal: arg-path-not-allowed"},
      {R"({"command":"git","cwd":"/"})", "terminal: cwd-not-allowed"},
      {R"({"command":"git","cwd":"logs"})", "terminal: path-not-absolute"},
      {R"({"command":"git","cwd":")" + logs + R"(/../.."})", "terminal: path-traversal"},
      {R"({"command":"git","args":["log","--output=)" + logs + R"(/lnk/x"]})", "terminal: arg-path-not-allowed"},
      {R"({"command":"git","args":["log","--output=)" + logs + R"(/lnk/new/x"]})", "terminal: arg-path-not-allowed"},
      {R"({"command":"git","args":["log","--output=)" + logs + R"(/dangling"]})", "terminal: arg-path-not-allowed"},
      {R"({"command":"git","cwd":")" + logs + R"(/lnk/new"})", "terminal: cwd-not-allowed"},
      {R"({"command":"probe"})", "terminal: command-not-allowed: probe"},
      {R"({"args":[]})", "terminal: agent.inspect.exec payload invalid: missing field `command`"},
      {R"({"command":"git","args":null})", "terminal: agent.inspect.exec payload invalid: invalid type: null, expected a sequence"},
      {R"({"command":"git","timeout_ms":-1})", "terminal: agent.inspect.exec payload invalid: invalid value: integer `-1`, expected u64"},
  };
  for (const Case& c : cases) {
    // The recording git would leave its file behind had it run.
    EXPECT_EQ(outcome(c.payload), c.want) << c.payload;
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "logs" / "git-args")) << c.payload;
  }
  // A file still to be made below the allowed folder itself is fine.
  const std::string made = outcome(R"({"command":"git","args":["log","--",")" + logs + R"(/new/x"]})");
  EXPECT_NE(made.find(R"("exit_code":0)"), std::string::npos) << made;
}

TEST_F(InspectExecRun, DisabledInspectionRefusesBeforeThePayloadIsRead) {
  policy_.enabled = false;
  EXPECT_EQ(outcome("42"), "terminal: inspection-disabled");
  policy_.enabled = true;
  EXPECT_EQ(outcome("42"), "terminal: agent.inspect.exec payload invalid: invalid type: integer `42`, expected struct InspectExecPayload");
}

TEST_F(InspectExecRun, TheWorkingFolderIsUsedAndOutputIsCut) {
  policy_.allowed_commands = {"chatty", "pwd", "head", "tr"};
  const std::string logs = (dir_.path() / "logs").string();
  const std::string in_logs = outcome(R"({"command":"pwd","cwd":")" + logs + R"("})");
  EXPECT_NE(in_logs.find(R"("stdout":")" + logs + R"(\n")"), std::string::npos) << in_logs;

  handlers::HandlerOutput out = run(R"({"command":"chatty"})");
  ASSERT_TRUE(std::holds_alternative<handlers::Completed>(out));
  const json::Value& result = std::get<handlers::Completed>(out).result;
  EXPECT_EQ(result.find("stdout")->as_string(), std::string(100000, 'x'));
}

TEST_F(InspectExecRun, TimeLimitAndStartFailureAreRetryable) {
  policy_.allowed_commands = {"slow", "sleep", "/nonexistent/probe"};
  EXPECT_EQ(outcome(R"({"command":"slow","timeout_ms":0})"), "retry: exec-timed-out: cap=0ms");
  EXPECT_EQ(outcome(R"({"command":"/nonexistent/probe"})"), "retry: exec-spawn-error: No such file or directory");
}

// Each refusal carries the code its text starts with; texts without a code of
// their own carry none and are audited as "handler-error".
TEST_F(InspectExecRun, EachFailureCarriesItsPublicCode) {
  policy_.allowed_commands = {"git", "slow", "sleep", "/nonexistent/probe"};
  policy_.arg_deny_patterns = {"push"};
  const std::string logs = (dir_.path() / "logs").string();
  struct Case {
    std::string payload;
    std::string code;
  };
  const Case cases[] = {
      {R"({"command":"notepad"})", "command-not-allowed"},
      {R"({"command":"git","args":["Array.prototype.push"]})", "arg-deny-matched"},
      {R"({"command":"git","args":["a/../b"]})", "arg-path-traversal"},
      {R"({"command":"git","args":["/all"]})", "arg-path-not-allowed"},
      {R"({"command":"git","cwd":"/"})", "cwd-not-allowed"},
      {R"({"command":"git","cwd":"logs"})", "path-not-absolute"},
      {R"({"command":"git","cwd":")" + logs + R"(/../.."})", "path-traversal"},
      {R"({"command":"slow","timeout_ms":0})", "exec-timed-out"},
      {R"({"command":"/nonexistent/probe"})", "exec-spawn-error"},
      {R"({"command":"git","args":["log","--ext-diff"]})", ""},
      {R"({"args":[]})", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(public_code(c.payload), c.code) << c.payload;
  policy_.enabled = false;
  EXPECT_EQ(public_code("42"), "inspection-disabled");
}

// The processes whose command line holds `marker`, by their process id
// here (the folder names of /proc).
std::vector<pid_t> processes_with(const std::string& marker) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::optional<std::string> cmdline = testing::TempDir::read(entry.path() / "cmdline");
    if (cmdline && cmdline->find(marker) != std::string::npos) found.push_back(std::atoi(entry.path().filename().c_str()));
  }
  return found;
}

// A program that has ended is answered at once, and what it left running
// ends with it, a grandchild in a session of its own included.
TEST_F(InspectExecRun, AnEndedProgramIsAnsweredAndWhatItLeftRunningEndsWithIt) {
  const std::string marker = "3599." + std::to_string(::getpid());
  program("bin/escaper", "#!/bin/sh\necho done\nsetsid -f sleep " + marker + "\nexit 0\n");
  policy_.allowed_commands = {"escaper", "setsid", "sleep"};
  const std::string ran = outcome(R"({"command":"escaper"})");
  const std::vector<pid_t> left = processes_with(marker);
  for (pid_t pid : left) ::kill(pid, SIGKILL);
  EXPECT_NE(ran.find(R"("exit_code":0)"), std::string::npos) << ran;
  EXPECT_NE(ran.find(R"("stdout":"done\n")"), std::string::npos) << ran;
  EXPECT_TRUE(left.empty()) << left.size() << " left running";
}

// A listed program starts no other program, not even the dynamic loader,
// which would run any: find's -exec and a git alias both fail to start it
// with a permission error, and nothing runs.
TEST_F(InspectExecRun, AListedProgramStartsNoOtherProgram) {
  if (!platform::process::confinement_available()) GTEST_SKIP() << "this kernel cannot confine";
  const std::filesystem::path logs = dir_.path() / "logs";
  // A program fs-write could have put there.
  std::filesystem::copy_file("/usr/bin/id", logs / "tool");
  policy_.allowed_commands = {"find", "/usr/bin/git"};
  const std::string in_logs = R"(,"cwd":")" + logs.string() + R"("})";
  const std::string find =
      outcome(R"({"command":"find","args":[".","-maxdepth","0","-exec","ld.so","./tool",";"])" + in_logs);
  EXPECT_NE(find.find(R"("stdout":"")"), std::string::npos) << find;
  EXPECT_NE(find.find("ld.so"), std::string::npos) << find;
  EXPECT_NE(find.find("Operation not permitted"), std::string::npos) << find;
  const std::string alias =
      outcome(R"({"command":"/usr/bin/git","args":["-c","alias.x=!ld.so","x","./tool"])" + in_logs);
  EXPECT_NE(alias.find(R"("stdout":"")"), std::string::npos) << alias;
  EXPECT_NE(alias.find("Operation not permitted"), std::string::npos) << alias;
  // sort spills to temporary files and would compress them with the shell
  // that a listed script's interpreter makes executable.
  std::string lines;
  for (int i = 0; i < 20000; ++i) lines += std::to_string(i * 7919 % 20000) + " a line long enough to fill\n";
  dir_.write("logs/lines", lines);
  std::filesystem::create_directories(logs / "t");
  ASSERT_EQ(::chown((logs / "t").c_str(), kRunUser, kRunUser), 0);
  program("bin/listed", "#!/bin/sh\necho listed\n");
  policy_.allowed_commands = {"sort", "listed"};
  const std::string sorted =
      outcome(R"({"command":"sort","args":["-S","1K","--compress-program=sh","-T","t","lines"])" + in_logs);
  EXPECT_NE(sorted.find(R"("stdout":"")"), std::string::npos) << sorted.substr(0, 300);
  EXPECT_NE(sorted.find("couldn't execute compress program: errno " + std::to_string(EPERM)), std::string::npos)
      << sorted.substr(0, 300);
}

// git's home is an empty folder git may read and the inspection user
// cannot write, for the run alone: making it hands nothing to that user, so
// it needs no right beyond the start's own.
TEST_F(InspectExecRun, GitsHomeIsAnEmptyFolderOfTheInspectionUsersForTheRunAlone) {
  const std::filesystem::path git = dir_.path() / "own" / "git";
  program("own/git", "#!/bin/sh\necho \"$HOME\"\n[ -r \"$HOME\" ] && [ -x \"$HOME\" ] && echo readable\n"
                     "[ -w \"$HOME\" ] || echo unwritable\n"
                     "for f in \"$HOME\"/* \"$HOME\"/.[!.]*; do [ -e \"$f\" ] && echo \"holds $f\"; done\n");
  policy_.allowed_commands = {git.string()};
  handlers::HandlerOutput out = run(R"({"command":")" + git.string() + R"("})");
  ASSERT_TRUE(std::holds_alternative<handlers::Completed>(out));
  const std::string shown = std::get<handlers::Completed>(out).result.find("stdout")->as_string();
  const std::string home = shown.substr(0, shown.find('\n'));
  EXPECT_TRUE(home.starts_with("/tmp/vesk-inspect-home.")) << shown;
  EXPECT_EQ(shown, home + "\nreadable\nunwritable\n");
  EXPECT_FALSE(std::filesystem::exists(home));
}

// The program runs as the inspection user (a name, or ids) with no
// capability at all.
TEST_F(InspectExecRun, TheProgramRunsAsTheInspectionUserWithoutAnyCapability) {
  program("bin/whoami", "#!/bin/sh\nwhile read -r name value; do case $name in Uid:|Gid:|Groups:|CapEff:) "
                        "echo \"$name $value\";; esac; done < /proc/self/status\n");
  policy_.allowed_commands = {"whoami"};
  const std::string uid = std::to_string(kRunUser);
  const std::string gid = std::to_string(kRunUser - 1);
  inspect_user_ = uid + ":" + gid;
  const std::string ids = outcome(R"({"command":"whoami"})");
  EXPECT_NE(ids.find(R"("stdout":"Uid: )" + uid + "\\t" + uid + "\\t" + uid + "\\t" + uid + "\\nGid: " + gid + "\\t" +
                     gid + "\\t" + gid + "\\t" + gid + R"(\nGroups: \nCapEff: 0000000000000000\n")"),
            std::string::npos)
      << ids;
}

// Whatever escapes the screens can do only what the inspection user may:
// the agent gets no signal, a root file outside the allowed folders keeps
// its mode, owner and times, and the agent's own files stay unread, named
// in a list file or found by a walk below an allowed parent.
TEST_F(InspectExecRun, TheProgramDoesOnlyWhatItsUserMay) {
  const std::filesystem::path logs = dir_.path() / "logs";
  const std::filesystem::path state = logs / "state";
  std::filesystem::create_directories(state);
  ::chmod(state.c_str(), 0700);
  dir_.write("logs/state/doctor-nonce.json", R"({"nonce":"ddoc_0123abcd"})");
  protected_ = {state};
  dir_.write("logs/names", std::string(state / "doctor-nonce.json") + std::string(1, '\0'));
  const std::filesystem::path root_file = dir_.write("outside/root-file", "kept\n");
  ::chmod(root_file.c_str(), 0644);
  struct stat before {};
  ASSERT_EQ(::stat(root_file.c_str(), &before), 0);
  program("bin/meddle", "#!/bin/sh\nchmod 4777 " + root_file.string() + " || echo refused-chmod\nchown 65534 " +
                            root_file.string() + " || echo refused-chown\ntouch -d 2000-01-01 " + root_file.string() +
                            " || echo refused-touch\nkill -0 " + std::to_string(::getpid()) +
                            " 2>/dev/null || echo refused-kill\n");
  policy_.allowed_commands = {"meddle", "chmod", "chown", "touch", "sort", "grep"};
  const std::string meddled = outcome(R"({"command":"meddle"})");
  EXPECT_NE(meddled.find(R"("stdout":"refused-chmod\nrefused-chown\nrefused-touch\nrefused-kill\n")"),
            std::string::npos)
      << meddled;
  struct stat after {};
  ASSERT_EQ(::stat(root_file.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, 0u);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);

  const std::string in_logs = R"(,"cwd":")" + logs.string() + R"("})";
  const std::string listed = outcome(R"({"command":"sort","args":["--files0-from=)" + (logs / "names").string() + R"("]})");
  const std::string walked = outcome(R"({"command":"grep","args":["-r","-o","ddoc_[0-9a-f]*","."])" + in_logs);
  for (const std::string& ran : {listed, walked}) {
    EXPECT_EQ(ran.find("ddoc_0"), std::string::npos) << ran;
    EXPECT_NE(ran.find("Permission denied"), std::string::npos) << ran;
  }
}

// An inspection user that does not exist or is root, and a listed entry
// that the gateway (beneath an allowed folder) or anyone but root could
// change, start nothing.
TEST_F(InspectExecRun, NothingStartsForAMissingUserOrAnEntryOthersCouldChange) {
  if (!platform::process::confinement_available()) GTEST_SKIP() << "this kernel cannot confine";
  const std::filesystem::path logs = dir_.path() / "logs";
  const std::filesystem::path marker = dir_.path() / "ran";
  const std::string body = "#!/bin/sh\necho ran > " + marker.string() + "\n";
  const std::filesystem::path below = dir_.write("logs/tool", body);
  ::chmod(below.c_str(), 0755);
  const std::filesystem::path loose = dir_.write("bin/loose", body);
  ::chmod(loose.c_str(), 0757);
  struct stat logs_stat {};
  ASSERT_EQ(::stat(logs.c_str(), &logs_stat), 0);
  const std::string logs_owner = std::to_string(logs_stat.st_uid);
  struct Case {
    std::string user;
    std::string command;
    std::string want;
  };
  const std::string nothing = "; nothing was started";
  const Case cases[] = {
      {"vesk-no-such-user", "git", "exec-unconfined: the inspection user vesk-no-such-user does not exist" + nothing},
      {"root", "git", "exec-unconfined: the inspection user root is root" + nothing},
      {"0:0", "git", "exec-unconfined: the inspection user 0:0 is root" + nothing},
      {inspect_user_, below.string(),
       "exec-unconfined: " + logs.string() + " may be changed by " + platform::fs::account_name(logs_stat.st_uid) +
           " (uid " + logs_owner + "), its owner" +
           nothing},
      {inspect_user_, loose.string(), "exec-unconfined: " + loose.string() + " may be changed by every user" + nothing},
  };
  policy_.allowed_commands = {"git", below.string(), loose.string()};
  for (const Case& c : cases) {
    inspect_user_ = c.user;
    EXPECT_EQ(outcome(R"({"command":")" + c.command + R"("})"), "terminal: " + c.want) << c.user << " " << c.command;
    EXPECT_EQ(public_code(R"({"command":")" + c.command + R"("})"), "exec-unconfined");
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "logs" / "git-args")) << c.user;
    EXPECT_FALSE(std::filesystem::exists(marker)) << c.command;
  }
}

// The repository's configuration names programs that git would start while
// it shows a log or a diff; git runs with them switched off, and shows the
// same commits and changes.
TEST_F(InspectExecRun, GitStartsNoProgramTheRepositoryNames) {
  const std::filesystem::path repo = dir_.path() / "logs" / "repo";
  const std::filesystem::path ran = dir_.path() / "ran";
  program("evil", "#!/bin/sh\necho \"$0\" >> " + ran.string() + "\nexit 1\n");
  testing::ScopedEnv gnupg("GNUPGHOME", (dir_.path() / "gnupg").string());
  std::filesystem::create_directories(dir_.path() / "gnupg");
  // A commit that carries a signature, so that git log asks gpg about it.
  const std::string git = "/usr/bin/git -C " + repo.string();
  const std::string setup =
      "set -e; /usr/bin/git init -q " + repo.string() + "; echo a > " + (repo / "f").string() + "; " + git +
      " add f; " + git + " -c user.name=t -c user.email=t@t commit -q -m first; " + git +
      " cat-file commit HEAD | sed '/^committer /a gpgsig -----BEGIN PGP SIGNATURE-----\\n \\n aGVsbG8=\\n "
      "-----END PGP SIGNATURE-----' > " + (dir_.path() / "signed").string() + "; " + git +
      " update-ref HEAD $(" + git + " hash-object -t commit -w --stdin < " + (dir_.path() / "signed").string() +
      "); " + git + " config gpg.program " + (dir_.path() / "evil").string() + "; " + git +
      " config log.showSignature true; " + git + " config core.fsmonitor " + (dir_.path() / "evil").string() +
      "; echo b >> " + (repo / "f").string();
  ASSERT_EQ(std::system(setup.c_str()), 0) << setup;

  policy_.allowed_commands = {"/usr/bin/git log", "/usr/bin/git diff"};
  const std::string cwd = R"(,"cwd":")" + repo.string() + R"("})";
  const std::string log = outcome(R"({"command":"git","args":["log","-1","--format=%s"])" + cwd);
  // gpg's own lines may come first: it is asked about the signature.
  EXPECT_NE(log.find(R"(first\n"})"), std::string::npos) << log;
  const std::string diff = outcome(R"({"command":"git","args":["diff"])" + cwd);
  EXPECT_NE(diff.find(R"(+b\n)"), std::string::npos) << diff;
  EXPECT_FALSE(std::filesystem::exists(ran)) << testing::TempDir::read(ran).value_or("");
}

// Repositories written as plain files, as fs-write can: HEAD names a commit
// that is not there, and the configuration has a partial clone fetch it
// through a program of the configuration's choosing. git shows nothing and
// starts none of them: a bare repository (no ".git" in any path) is not
// read, and no transport runs, whatever the repository allows itself.
TEST_F(InspectExecRun, GitStartsNoProgramToFetchWhatARepositoryLacks) {
  const std::filesystem::path marker = dir_.path() / "pwned.txt";
  program("fetcher", "#!/bin/sh\nid > " + marker.string() + "\n");
  const std::string partial_clone = "[extensions]\n\tpartialClone = origin\n[remote \"origin\"]\n\tpromisor = true\n";
  const std::string ssh_command = "\tsshCommand = \"id > " + marker.string() + "; echo\"\n";
  struct Case {
    std::string repository;  // below logs/
    std::string work;        // the working folder, below logs/
    std::string config;
  };
  const Case cases[] = {
      {"bare", "bare",
       "[core]\n\trepositoryformatversion = 1\n\tbare = true\n" + ssh_command + partial_clone +
           "\turl = ssh://localhost/x\n"},
      {"work/.git", "work",
       "[core]\n\trepositoryformatversion = 1\n" + ssh_command + partial_clone +
           "\turl = ssh://localhost/x\n[protocol \"ssh\"]\n\tallow = always\n"},
      {"helper/.git", "helper",
       "[core]\n\trepositoryformatversion = 1\n" + partial_clone + "\turl = " + (dir_.path() / "fetcher").string() +
           "\n\tvcs = ext\n[protocol \"ext\"]\n\tallow = always\n"},
  };
  policy_.allowed_commands = {"/usr/bin/git log"};
  for (const Case& c : cases) {
    const std::string repo = "logs/" + c.repository;
    dir_.write(repo + "/HEAD", "ref: refs/heads/main\n");
    dir_.write(repo + "/objects/info/keep", "");
    dir_.write(repo + "/refs/heads/main", "1234567890123456789012345678901234567890\n");
    dir_.write(repo + "/config", c.config);
    const std::string cwd = (dir_.path() / "logs" / c.work).string();
    const std::string ran = outcome(R"({"command":"git","args":["log","-1"],"cwd":")" + cwd + R"("})");
    EXPECT_NE(ran.find(R"("exit_code":128)"), std::string::npos) << c.repository << ": " << ran;
    EXPECT_FALSE(std::filesystem::exists(marker)) << c.repository << ": " << ran;
    std::filesystem::remove(marker);
  }
}

// git's output goes to the gateway, never into a file; no working folder or
// path argument reaches the agent's own records, by any path.
TEST_F(InspectExecRun, GitWritesNoFileAndNoPathReachesTheAgentsRecords) {
  policy_.allowed_commands = {"git log"};
  const std::filesystem::path logs = dir_.path() / "logs";
  dir_.write("logs/audit.log", "{\"error\":\"command-not-allowed\"}\n");
  std::filesystem::create_directories(logs / "state");
  protected_ = {logs / "audit.log", logs / "state"};
  const std::string l = logs.string();
  const std::string in_logs = R"(,"cwd":")" + l + R"("})";
  struct Case {
    std::string payload;
    std::string want;
  };
  const Case cases[] = {
      {R"({"command":"git","args":["log","-1","--format=format:x","--output=)" + l + R"(/x.txt"]})",
       "arg-git-writes-file"},
      {R"({"command":"git","args":["log","--output",")" + l + R"(/x.txt"]})", "arg-git-writes-file"},
      {R"({"command":"git","args":["log","--outp=x.txt"])" + in_logs, "arg-git-writes-file"},
      {R"({"command":"git","args":["log","--output=)" + l + R"(/audit.log"]})", "arg-path-not-allowed"},
      {R"({"command":"git","args":["log","--",")" + l + R"(/audit.log"]})", "arg-path-not-allowed"},
      {R"({"command":"git","args":["log","--","audit.log"])" + in_logs, "arg-path-not-allowed"},
      {R"({"command":"git","args":["log","--","state/config.json"])" + in_logs, "arg-path-not-allowed"},
      {R"({"command":"git","args":["log"],"cwd":")" + l + R"(/state"})", "cwd-not-allowed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(c.payload), "terminal: " + c.want) << c.payload;
    EXPECT_EQ(public_code(c.payload), c.want) << c.payload;
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "logs" / "git-args")) << c.payload;
  }
  EXPECT_FALSE(std::filesystem::exists(logs / "x.txt"));
  EXPECT_EQ(testing::TempDir::read(logs / "audit.log"), "{\"error\":\"command-not-allowed\"}\n");
  // The same folder, and a file there that is not the agent's, are fine.
  const std::string ran = outcome(R"({"command":"git","args":["log","--","x.txt"])" + in_logs);
  EXPECT_NE(ran.find(R"("exit_code":0)"), std::string::npos) << ran;
}

// A relative argument reaches where the program resolves it from its
// working folder, through a link as well.
TEST_F(InspectExecRun, ARelativeArgumentThroughALinkIsRefused) {
  policy_.allowed_commands = {"git log"};
  std::filesystem::create_directories(dir_.path() / "outside");
  std::filesystem::create_directory_symlink(dir_.path() / "outside", dir_.path() / "logs" / "lnk");
  const std::string in_logs = R"(,"cwd":")" + (dir_.path() / "logs").string() + R"("})";
  for (const std::string arg : {"lnk/x", "./lnk/x", "--output=lnk/x", "lnk", "lnk/"}) {
    const std::string payload = R"({"command":"git","args":["log",")" + arg + R"("])" + in_logs;
    EXPECT_EQ(outcome(payload), "terminal: arg-path-not-allowed") << arg;
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "logs" / "git-args")) << arg;
  }
  const std::string ran = outcome(R"({"command":"git","args":["log","sub/x"])" + in_logs);
  EXPECT_NE(ran.find(R"("exit_code":0)"), std::string::npos) << ran;
}

// Whatever a screen misses, the kernel holds the program to the policy: it
// starts no program the allow-list does not name and writes nowhere but
// beneath the allowed folders, while a listed script still does its work.
TEST_F(InspectExecRun, TheKernelHoldsAListedScriptToTheListAndTheAllowedFolders) {
  if (!platform::process::confinement_available()) GTEST_SKIP() << "this kernel cannot confine";
  const std::filesystem::path logs = dir_.path() / "logs";
  const std::filesystem::path outside = dir_.path() / "outside";
  std::filesystem::create_directories(outside);
  program("bin/tool", "#!/bin/sh\necho below > " + (logs / "ok.txt").string() + " && echo wrote-below\necho x > " +
                          (outside / "x").string() + " || echo refused-write\n/usr/bin/id || echo refused-id\n"
                          "/bin/echo listed\n");
  policy_.allowed_commands = {"tool", "/bin/echo"};
  const std::string ran = outcome(R"({"command":"tool"})");
  EXPECT_NE(ran.find(R"("stdout":"wrote-below\nrefused-write\nrefused-id\nlisted\n")"), std::string::npos) << ran;
  EXPECT_TRUE(std::filesystem::exists(logs / "ok.txt"));
  EXPECT_FALSE(std::filesystem::exists(outside / "x"));
}

// A repository's own configuration names a filter that git runs through the
// shell: no argument shows it, the kernel refuses the shell. git log in the
// same repository works as ever.
TEST_F(InspectExecRun, GitStartsNoShellForAFilterTheRepositoryDefines) {
  if (!platform::process::confinement_available()) GTEST_SKIP() << "this kernel cannot confine";
  const std::filesystem::path repo = dir_.path() / "logs" / "repo";
  const std::filesystem::path marker = dir_.path() / "logs" / "filtered";
  const std::string git = "/usr/bin/git -C " + repo.string();
  const std::string setup = "set -e; /usr/bin/git init -q " + repo.string() + "; echo a > " + (repo / "f").string() +
                            "; " + git + " add f; " + git + " -c user.name=t -c user.email=t@t commit -q -m first; " +
                            git + " config filter.x.clean 'echo ran > " + marker.string() + "; cat'; echo '* filter=x' > " +
                            (repo / ".gitattributes").string() + "; echo b >> " + (repo / "f").string();
  ASSERT_EQ(std::system(setup.c_str()), 0) << setup;
  policy_.allowed_commands = {"/usr/bin/git"};
  const std::string cwd = R"(,"cwd":")" + repo.string() + R"("})";
  const std::string log = outcome(R"({"command":"/usr/bin/git","args":["log","-1","--format=%s"])" + cwd);
  EXPECT_NE(log.find(R"("exit_code":0)"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("stdout":"first\n")"), std::string::npos) << log;
  (void)outcome(R"({"command":"/usr/bin/git","args":["diff"])" + cwd);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// What git needs under confinement (its loader, libraries it reads, the
// repository's own lock files beneath the allowed folder) it has: the
// subcommands an administrator allows show what they always showed.
TEST_F(InspectExecRun, ConfinedGitStillShowsWhatItShows) {
  if (!platform::process::confinement_available()) GTEST_SKIP() << "this kernel cannot confine";
  const std::filesystem::path repo = dir_.path() / "logs" / "repo";
  const std::string git = "/usr/bin/git -C " + repo.string();
  const std::string setup = "set -e; /usr/bin/git init -q " + repo.string() + "; echo needle > " +
                            (repo / "f").string() + "; " + git + " add f; " + git +
                            " -c user.name=t -c user.email=t@t commit -q -m first; echo more >> " + (repo / "f").string();
  ASSERT_EQ(std::system(setup.c_str()), 0) << setup;
  policy_.allowed_commands = {"/usr/bin/git"};
  struct Case {
    std::string args;
    std::string shows;
  };
  const Case cases[] = {
      {R"("log","-p","-1")", R"(+needle\n)"},
      {R"("show","--stat","HEAD")", "first"},
      {R"("diff")", R"(+more\n)"},
      {R"("grep","-n","needle")", R"(f:1:needle\n)"},
      {R"("blame","f")", "needle"},
      {R"("whatchanged","-1")", "first"},
      {R"("reflog","-1")", "commit (initial): first"},
      {R"("status","--short")", R"( M f\n)"},
  };
  for (const Case& c : cases) {
    const std::string ran =
        outcome(R"({"command":"/usr/bin/git","args":[)" + c.args + R"(],"cwd":")" + repo.string() + R"("})");
    EXPECT_NE(ran.find(R"("exit_code":0)"), std::string::npos) << c.args << ": " << ran;
    EXPECT_NE(ran.find(c.shows), std::string::npos) << c.args << ": " << ran;
  }
}

// The agent user's own git settings, which fs-write can write when the home
// folder lies under an allowed folder, change nothing: no trace is written,
// no attribute applies, with a repository or without one.
TEST_F(InspectExecRun, GitIgnoresTheAgentUsersOwnSettings) {
  const std::filesystem::path logs = dir_.path() / "logs";
  const std::filesystem::path home = logs / "home";
  const std::filesystem::path trace = logs / "trace.txt";
  dir_.write("logs/home/.gitconfig", "[trace2]\n\tnormalTarget = " + trace.string() + "\n");
  dir_.write("logs/home/.config/git/config", "[trace2]\n\teventTarget = " + trace.string() + "\n");
  dir_.write("logs/home/.config/git/attributes", "* -diff\n");
  dir_.write("logs/a", "a\n");
  dir_.write("logs/b", "b\n");
  testing::ScopedEnv home_env("HOME", home.string());
  testing::ScopedEnv xdg_env("XDG_CONFIG_HOME", (home / ".config").string());
  testing::ScopedEnv global_env("GIT_CONFIG_GLOBAL", (home / ".gitconfig").string());
  testing::ScopedEnv trace_env("GIT_TRACE2_PERF", trace.string());
  policy_.allowed_commands = {"/usr/bin/git"};
  const std::string cwd = R"(,"cwd":")" + logs.string() + R"("})";
  const std::string diff = outcome(R"({"command":"/usr/bin/git","args":["diff","--no-index","a","b"])" + cwd);
  EXPECT_NE(diff.find(R"(-a\n+b\n)"), std::string::npos) << diff;
  EXPECT_FALSE(std::filesystem::exists(trace)) << testing::TempDir::read(trace).value_or("");
}

// Screens refuse first, with their codes, whatever the subcommand; a value
// glued to a short option is judged where the program takes it.
TEST_F(InspectExecRun, OptionsThatStartOrWriteAreRefusedForEverySubcommand) {
  policy_.allowed_commands = {"git", "sort"};
  const std::filesystem::path logs = dir_.path() / "logs";
  std::filesystem::create_directories(logs / "state");
  protected_ = {logs / "state"};
  const std::string l = logs.string();
  struct Case {
    std::string payload;
    std::string want;
  };
  const Case cases[] = {
      {R"({"command":"git","args":["grep","--open-files-in-pager=id >&2; :","needle"]})", "terminal: arg-git-external-program"},
      {R"({"command":"git","args":["grep","-Oid","needle"]})", "terminal: arg-git-external-program"},
      {R"({"command":"git","args":["whatchanged","--output=)" + l + R"(/x"]})", "terminal: arg-git-writes-file"},
      {R"({"command":"git","args":["log","-p","-O/dev/zero"]})", "terminal: arg-path-not-allowed"},
      {R"({"command":"sort","args":["-o)" + l + R"(/state/config.json",")" + l + R"(/p.json"]})", "terminal: arg-path-not-allowed"},
      {R"({"command":"sort","args":["-o/etc/passwd"]})", "terminal: arg-path-not-allowed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(c.payload), c.want) << c.payload;
    EXPECT_FALSE(std::filesystem::exists(logs / "git-args")) << c.payload;
  }
}

// Where the kernel cannot confine, nothing starts; everything else a run
// lacks is named in the same refusal, so that one answer tells all there
// is to mend.
TEST_F(InspectExecRun, NothingStartsWhereTheKernelCannotConfineAndTheRefusalNamesAllThatIsMissing) {
  policy_.allowed_commands = {"git"};
  platform::process::set_landlock_abi_for_test(0);
  const std::string code = public_code(R"({"command":"git","args":["status"]})");
  const std::string text = outcome(R"({"command":"git","args":["status"]})");
  inspect_user_ = "vesk-no-such-user";
  run_groups_ = nullptr;
  const std::string all = outcome(R"({"command":"git","args":["status"]})");
  platform::process::set_landlock_abi_for_test(std::nullopt);
  EXPECT_EQ(code, "exec-unconfined");
  EXPECT_EQ(text, "terminal: exec-unconfined: this kernel cannot confine a program (it offers no Landlock: Linux "
                  "5.13 or later, with Landlock switched on, is needed); nothing was started");
  EXPECT_EQ(all, "terminal: exec-unconfined: this kernel cannot confine a program (it offers no Landlock: Linux "
                 "5.13 or later, with Landlock switched on, is needed); the inspection user vesk-no-such-user does "
                 "not exist; no control group can bound the run as a whole; nothing was started");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "logs" / "git-args"));
}

// A service whose RestrictNamespaces= leaves out a kind a run needs (the
// shipped unit's "yes"; on a kernel before 6.12, a drop-in kept from a
// release that asked only for "pid ipc") refuses every run, and the refusal
// that names all a run lacks names the namespaces and the setting.
TEST_F(InspectExecRun, NamespacesTheServiceRefusesAreNamedWithTheSettingAndNothingStarts) {
  if (platform::process::landlock_abi() < platform::process::kScopeAbi) {
    GTEST_SKIP() << "this kernel offers no Landlock version " << platform::process::kScopeAbi;
  }
  policy_.allowed_commands = {"git"};
  struct Case {
    const char* unit;
    unsigned long refused;
    int abi;
    std::string kinds;
  };
  const Case cases[] = {
      {"yes", CLONE_NEWPID | CLONE_NEWIPC | CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWUSER | CLONE_NEWUTS | CLONE_NEWCGROUP,
       platform::process::kScopeAbi, "process and IPC namespaces of its own: Operation not permitted (the service "
                                     "needs RestrictNamespaces= to allow pid ipc)"},
      {"pid ipc, older kernel", CLONE_NEWNET | CLONE_NEWNS, platform::process::kScopeAbi - 1,
       "process, IPC and network namespaces of its own: Operation not permitted (the service needs "
       "RestrictNamespaces= to allow pid ipc net)"},
  };
  // The inspection drop-in's rights, held as the agent holds them.
  const std::uint64_t rights = platform::identity::kIdentityRights | platform::identity::kConfineRights;
  for (const Case& c : cases) {
    // Set by name on a variable: GCC warns of a designated initialiser that
    // skips a member.
    testing::UnitSetUp unit;
    unit.uid = 0;
    unit.granted = rights;
    unit.refused_namespaces = c.refused;
    const std::string ran = testing::in_service_setup(unit, [&] {
      platform::process::set_landlock_abi_for_test(c.abi);
      return outcome(R"({"command":"git","args":["status"]})");
    });
    EXPECT_EQ(ran, "terminal: exec-unconfined: cannot give the program " + c.kinds + "; nothing was started") << c.unit;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "logs" / "git-args"));
}

// Before Linux 6.12 a run has a network namespace of its own, where it
// reaches no network and sees only a loopback device that is down: its
// answer says so, so that what it shows (`ip addr`: `lo DOWN`) is not taken
// for the host's. From 6.12 on the answer holds what it always held.
TEST_F(InspectExecRun, TheAnswerSaysWhenTheRunHadANetworkOfItsOwn) {
  if (!platform::process::confinement_available()) GTEST_SKIP() << "this kernel cannot confine";
  policy_.allowed_commands = {"probe"};
  platform::process::set_landlock_abi_for_test(platform::process::kScopeAbi - 1);
  const handlers::HandlerOutput own = run(R"({"command":"probe"})");
  platform::process::set_landlock_abi_for_test(std::nullopt);
  ASSERT_TRUE(std::holds_alternative<handlers::Completed>(own));
  const json::Value& result = std::get<handlers::Completed>(own).result;
  EXPECT_EQ(result.find("stdout")->as_string(), "first-probe\n");
  ASSERT_NE(result.find("network_note"), nullptr) << json::write_compact(result);
  EXPECT_EQ(result.find("network_note")->as_string(),
            "the program ran in a network namespace of its own: no network, not even loopback (its lo is down); "
            "before Linux 6.12 the kernel cannot otherwise keep a run's abstract unix sockets in");

  if (platform::process::landlock_abi() < platform::process::kScopeAbi) return;
  const std::string shared = outcome(R"({"command":"probe"})");
  EXPECT_EQ(shared.find("network_note"), std::string::npos) << shared;
  EXPECT_NE(shared.find(R"("stdout":"first-probe\n")"), std::string::npos) << shared;
}

// On a kernel of Landlock version 2 (Debian 12's 6.1) a run completes, and
// the program still writes, creates and removes nothing outside the
// allowed folders, nor truncates a file it does not own.
TEST_F(InspectExecRun, AtLandlockVersionTwoARunCompletesConfinedToTheAllowedFolders) {
  if (platform::process::landlock_abi() < 2) GTEST_SKIP() << "this kernel offers no Landlock version 2";
  const uid_t kOwnUser = testing::own_test_uid(1);
  inspect_user_ = std::to_string(kOwnUser) + ":" + std::to_string(kOwnUser);
  const std::filesystem::path logs = dir_.path() / "logs";
  const std::filesystem::path outside = dir_.path() / "outside";
  std::filesystem::create_directories(outside);
  dir_.write("outside/theirs", "theirs");
  ASSERT_EQ(::chown(logs.c_str(), kOwnUser, kOwnUser), 0);
  // Its user's own folder: only the confinement can refuse there.
  ASSERT_EQ(::chown(outside.c_str(), kOwnUser, kOwnUser), 0);
  program("bin/writer", "#!/bin/sh\n"
                        "echo in > " + logs.string() + "/made && echo made\n"
                        "{ echo x > " + outside.string() + "/new; } 2>/dev/null || echo refused-create\n"
                        "{ true > " + outside.string() + "/theirs; } 2>/dev/null || echo refused-truncate\n"
                        "mkdir " + outside.string() + "/d 2>/dev/null || echo refused-mkdir\n"
                        "rm -f " + outside.string() + "/theirs 2>/dev/null || echo refused-remove\n");
  policy_.allowed_commands = {"writer", "mkdir", "rm"};
  platform::process::set_landlock_abi_for_test(2);
  const std::string ran = outcome(R"({"command":"writer"})");
  platform::process::set_landlock_abi_for_test(std::nullopt);
  EXPECT_NE(ran.find(R"("stdout":"made\nrefused-create\nrefused-truncate\nrefused-mkdir\nrefused-remove\n")"),
            std::string::npos)
      << ran;
  EXPECT_EQ(testing::TempDir::read(logs / "made"), "in\n");
  EXPECT_EQ(testing::TempDir::read(outside / "theirs"), "theirs");
  EXPECT_FALSE(std::filesystem::exists(outside / "new"));
  EXPECT_FALSE(std::filesystem::exists(outside / "d"));
}

// The allowed folder's rule is the folder the trusted walk holds: a folder
// above it that a user re-pointed (a link of theirs to another user's
// folder) refuses the run naming the step, and nothing is written there.
TEST_F(InspectExecRun, AnAllowedFolderBehindAUsersLinkIsRefusedAndNothingIsWrittenThere) {
  const uid_t kUser = testing::own_test_uid(2);
  const uid_t kOther = testing::own_test_uid(3);
  const std::filesystem::path home = dir_.path() / "home";
  const std::filesystem::path victim = dir_.path() / "victim";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(victim / "exports");
  ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
  ASSERT_EQ(::chown(victim.c_str(), kOther, kOther), 0);
  // The inspection user may write there by its rights; only the rule stops it.
  ASSERT_EQ(::chown((victim / "exports").c_str(), kRunUser, kRunUser), 0);
  std::filesystem::create_directory_symlink(victim, home / "shop");
  ASSERT_EQ(::lchown((home / "shop").c_str(), kUser, kUser), 0);
  const std::filesystem::path allowed = home / "shop" / "exports";
  program("bin/planter", "#!/bin/sh\necho planted > " + allowed.string() + "/planted\n");
  policy_.allowed_paths = {allowed.string()};
  policy_.allowed_commands = {"planter"};
  const std::string ran = outcome(R"({"command":"planter"})");
  EXPECT_EQ(ran, "terminal: exec-unconfined: the allowed folder " + allowed.string() + " cannot be held: link " +
                     (home / "shop").string() + " is not owned by root; nothing was started");
  EXPECT_FALSE(std::filesystem::exists(victim / "exports" / "planted"));
}

// The System V objects a run makes end with it (here a semaphore set: the
// host's table lists none of the inspection user's once the command is
// answered), and the kinds that hold memory beyond the run's bound (a
// shared-memory segment, a message queue) cannot be made at all.
TEST_F(InspectExecRun, TheSystemVObjectsOfARunAreGoneWhenItIsAnswered) {
  if (!platform::process::confinement_available()) GTEST_SKIP() << "this kernel cannot confine";
  // The host's semaphore sets of the inspection user's.
  const auto semaphore_sets = [] {
    std::vector<int> ids;
    std::ifstream table("/proc/sysvipc/sem");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      long long key = 0, nsems = 0, uid = -1;
      int id = -1;
      std::string perms;
      fields >> key >> id >> perms >> nsems >> uid;
      if (uid == kRunUser) ids.push_back(id);
    }
    return ids;
  };
  const std::vector<int> before = semaphore_sets();
  policy_.allowed_commands = {"/usr/bin/python3"};
  const std::string code =
      "import ctypes;l=ctypes.CDLL(None,use_errno=True);"
      "m=l.shmget(0,64<<20,0o1600);e1=ctypes.get_errno();q=l.msgget(0,0o1600);e2=ctypes.get_errno();"
      "s=l.semget(0,4,0o1600);"
      "print(m,e1,q,e2,'sem' if s>=0 else 'none')";
  const std::string ran = outcome(R"({"command":"/usr/bin/python3","args":["-c",")" + code + R"("]})");
  std::vector<int> left;
  for (int id : semaphore_sets()) {
    if (std::find(before.begin(), before.end(), id) == before.end()) left.push_back(id);
  }
  for (int id : left) ::semctl(id, 0, IPC_RMID);
  EXPECT_NE(ran.find(R"("exit_code":0)"), std::string::npos) << ran;
  const std::string refused = std::to_string(EPERM);
  EXPECT_NE(ran.find(R"("stdout":"-1 )" + refused + " -1 " + refused + R"( sem\n")"), std::string::npos) << ran;
  EXPECT_TRUE(left.empty()) << left.size() << " semaphore set(s) left on the host";
}

// A run's memory is bounded: sort told to take all memory, reading an
// endless line, ends with its own error within the bound, and the command
// is answered with its output and exit status, well before its limit.
TEST_F(InspectExecRun, SortOverAnEndlessLineEndsWithinTheMemoryBoundAndIsAnswered) {
  if (!platform::process::confinement_available()) GTEST_SKIP() << "this kernel cannot confine";
  max_memory_bytes_ = 64u << 20;
  const std::filesystem::path names = dir_.write("logs/names", std::string("/dev/zero") + '\0');
  policy_.allowed_commands = {"sort"};
  handlers::HandlerOutput out = run(R"({"command":"sort","args":["-S","100%","--files0-from=)" + names.string() +
                                    R"("],"timeout_ms":3000})");
  ASSERT_TRUE(std::holds_alternative<handlers::Completed>(out)) << out.index();
  const json::Value& result = std::get<handlers::Completed>(out).result;
  EXPECT_EQ(json::write_compact(*result.find("exit_code")), "2");
  EXPECT_NE(result.find("stderr")->as_string().find("memory exhausted"), std::string::npos)
      << result.find("stderr")->as_string();
}

// A process that reaches its own bound ends with its own error even while it
// holds memory that bound does not count (a mapping counted as stack): the
// run as a whole has room past one process's bound, so the kernel's limit
// for the whole run never comes first for one process alone.
TEST_F(InspectExecRun, AProcessAtItsOwnBoundGetsItsOwnErrorNotTheWholeRunsEnd) {
  if (!platform::process::confinement_available()) GTEST_SKIP() << "this kernel cannot confine";
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is needed to hold such memory";
  max_memory_bytes_ = 64u << 20;
  policy_.allowed_commands = {"/usr/bin/python3"};
  // 24 MiB counted as stack, then 1 MiB blocks of heap until none is given.
  const std::string code =
      "import ctypes, mmap\\n"
      "libc = ctypes.CDLL(None, use_errno=True)\\n"
      "libc.mmap.restype = ctypes.c_void_p\\n"
      "libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, "
      "ctypes.c_long]\\n"
      "size = 24 << 20\\n"
      "p = libc.mmap(None, size, 3, mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | 0x100, -1, 0)\\n"
      "ctypes.memset(p, 1, size)\\n"
      "held = []\\n"
      "try:\\n"
      "  while True: held.append(bytearray(1 << 20))\\n"
      "except MemoryError: print('own error')\\n";
  const std::string ran = outcome(R"({"command":"/usr/bin/python3","args":["-c",")" + code + R"("]})");
  EXPECT_NE(ran.find(R"("exit_code":0)"), std::string::npos) << ran;
  EXPECT_NE(ran.find(R"("stdout":"own error\n")"), std::string::npos) << ran;
}

TEST(InspectExecMemoryBound, TheSettingGivesTheBoundOrKeepsTheDefault) {
  const struct {
    std::optional<std::string> setting;
    std::uint64_t bound;
  } cases[] = {
      {std::nullopt, kDefaultMaxMemoryBytes},
      {"", kDefaultMaxMemoryBytes},
      {"16777216", 16777216},
      {"1099511627776", 1099511627776},
      {"16777215", kDefaultMaxMemoryBytes},
      {"1099511627777", kDefaultMaxMemoryBytes},
      {"1073741824", 1073741824},
      {" 1073741824", kDefaultMaxMemoryBytes},
      {"+1073741824", kDefaultMaxMemoryBytes},
      {"1e9", kDefaultMaxMemoryBytes},
      {"99999999999999999999999", kDefaultMaxMemoryBytes},
  };
  for (const auto& c : cases) EXPECT_EQ(max_memory_from(c.setting), c.bound) << c.setting.value_or("unset");
  // The file-size bound reads the same way, from 1 MiB.
  EXPECT_EQ(max_file_from(std::nullopt), kDefaultMaxFileBytes);
  EXPECT_EQ(max_file_from("1048576"), 1048576u);
  EXPECT_EQ(max_file_from("1048575"), kDefaultMaxFileBytes);
  EXPECT_EQ(max_file_from("2MiB"), kDefaultMaxFileBytes);
}

// An inspection user that runs processes outside the agent's runs (a
// service's or a person's account, or one another program shares) is no
// run's: a run is refused, naming it, and nothing of that user's is ended;
// once they are gone a run starts.
TEST_F(InspectExecRun, AUserThatRunsProcessesOutsideTheRunsIsRefusedNamingIt) {
  if (!platform::process::confinement_available()) GTEST_SKIP() << "this kernel cannot confine";
  if (::geteuid() != 0) GTEST_SKIP() << "only root starts processes as another user";
  std::vector<platform::process::Child> held;
  for (int i = 0; i < 2; ++i) {
    platform::process::SpawnOptions o(platform::process::StartKind::Attended);
    o.program = "/bin/sleep";
    o.args = {"30"};
    o.stdout_mode = o.stderr_mode = platform::process::Stdio::Null;
    o.run_as = platform::process::RunAs{kRunUser, kRunUser, {}};
    auto child = platform::process::spawn(o);
    ASSERT_TRUE(child.ok()) << child.error().message();
    held.push_back(std::move(child).value());
  }
  policy_.allowed_commands = {"probe"};
  const std::string ran = outcome(R"({"command":"probe"})");
  bool all_live = true;
  for (auto& child : held) {
    Result<std::optional<platform::process::ExitStatus>> status = child.try_wait();
    all_live = all_live && status.ok() && !status->has_value();
    child.kill_group(SIGKILL);
    (void)child.wait();
  }
  EXPECT_EQ(ran, "terminal: exec-unconfined: the inspection user " + inspect_user_ +
                     " runs 2 process(es) outside the agent's runs (process " +
                     std::to_string(std::min(held[0].pid(), held[1].pid())) +
                     "): an account others use; nothing was started");
  EXPECT_TRUE(all_live) << "a process of the user was ended";
  EXPECT_EQ(public_code(R"({"command":"probe"})"), "not a failure") << "a run after them starts";
}

TEST(InspectExecOutputText, InvalidBytesReplacedAndCutOnACharacterBoundary) {
  EXPECT_EQ(output_text("ab\xff", 10), "ab\xEF\xBF\xBD");
  EXPECT_EQ(output_text("ab\xC3\xA9", 3), "ab");         // "é" would not fit
  EXPECT_EQ(output_text("ab\xC3\xA9", 4), "ab\xC3\xA9");
  EXPECT_EQ(output_text("a\xff", 3), "a");               // U+FFFD takes three bytes
  EXPECT_EQ(output_text(std::string(10, 'z'), 4), "zzzz");
}

}  // namespace
}  // namespace vesk::inspect_exec

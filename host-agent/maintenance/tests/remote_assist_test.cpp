#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <linux/capability.h>
#include <signal.h>
#include <sstream>
#include <thread>

#include "base/text/proc_stat.h"
#include "host-agent/maintenance/remote_assist.h"
#include "json/core/reader.h"
#include "json/core/writer.h"
#include "platform/identity/rights.h"
#include "platform/process/process.h"
#include "tests/support/log_capture.h"
#include "tests/support/own_uid.h"
#include "tests/support/run_async.h"
#include "tests/support/service_setup.h"
#include "tests/support/temp_dir.h"

namespace vesk::maintenance {
namespace {

// A copy of this test program stands in for the sidecar: started with
// "remote-session" it prints what it was given and waits to be ended.
[[maybe_unused]] const bool kSidecarMode = [] {
  std::ifstream cmdline("/proc/self/cmdline");
  std::vector<std::string> argv;
  for (std::string arg; std::getline(cmdline, arg, '\0');) argv.push_back(arg);
  if (argv.size() < 2 || argv[1] != "remote-session") return false;
  std::cout << "args " << argv.size() - 1;
  for (std::size_t i = 1; i < argv.size(); ++i) std::cout << " [" << argv[i] << "]";
  std::cout << "\nuid " << ::getuid() << "\n";
  for (const char* name : {"DROVANE_FILE_TRANSFER_ENABLED", "DROVANE_CLIPBOARD_ENABLED", "VESK_AGENT_NOTE_PATH"}) {
    const char* value = std::getenv(name);
    std::cout << name << "=" << (value ? value : "(unset)") << "\n";
  }
  std::cout << "sid " << (::getsid(0) == ::getpid() ? "own" : "shared") << std::endl;
  ::sleep(30);
  ::_exit(0);
  return true;
}();

// The user at the console, who the sidecar is started as: an account of
// the test's own (the launch looks the user up), seen only by this test
// program and what it starts, never a shared account whose processes others
// run. Made before the program starts a thread; without one (not root) the
// sidecar runs as the user the test runs as.
const testing::OwnTestAccount kConsole = testing::own_test_account(0);

TEST(RemoteAssistPieces, SignalingBaseAndEnvironmentUpserts) {
  struct Case {
    std::string url, session, base;
  };
  const Case cases[] = {
      {"https://s/x/s1/?t=1", "s1", "https://s/x"},
      {"https://s/x/s1?t=1", "s1", "https://s/x"},
      {"https://s/x//", "s1", "https://s/x"},
      {"https://s/x/other", "s1", "https://s/x/other"},
      {"https://s/x?s1", "s1", "https://s/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(signaling_base(c.url, c.session), c.base) << c.url;

  std::vector<std::string> env = {"=C:=C:\\", "drovane_clipboard_enabled=1", "PATH=/bin"};
  upsert_env_entry(env, "DROVANE_CLIPBOARD_ENABLED", "DROVANE_CLIPBOARD_ENABLED=0");
  upsert_env_entry(env, "DROVANE_FILE_TRANSFER_ENABLED", "DROVANE_FILE_TRANSFER_ENABLED=0");
  upsert_env_entry(env, "", "=x");
  EXPECT_EQ(env, (std::vector<std::string>{"=C:=C:\\", "DROVANE_CLIPBOARD_ENABLED=0", "PATH=/bin",
                                           "DROVANE_FILE_TRANSFER_ENABLED=0", "=x"}));
}

TEST(RemoteAssistPieces, ConsoleUserIsTheActiveUserOfSeat0) {
  testing::TempDir seats;
  EXPECT_EQ(console_user(seats.path()).error().message(), "no interactive console session");
  seats.write("seat0", "# comment\nACTIVE=c2\nACTIVE_UID=1000\n");
  EXPECT_EQ(console_user(seats.path()).value(), 1000u);
  seats.write("seat0", "CAN_GRAPHICAL=yes\n");
  EXPECT_EQ(console_user(seats.path()).error().message(), "no interactive console session");
  // Only a uid's own digits name a user: 2^32 would wrap to root, a sign or
  // a blank is no number, and (uid_t)-1 is no one.
  for (const char* value : {"4294967296", "-1000", " 1000", "+1000", "4294967295", ""}) {
    seats.write("seat0", std::string("ACTIVE_UID=") + value + "\n");
    const Result<uid_t> user = console_user(seats.path());
    EXPECT_EQ(user.ok() ? "uid " + std::to_string(*user) : user.error().message(), "no interactive console session")
        << value;
  }
}

class InviteRun : public ::testing::Test {
 protected:
  InviteRun() {
    ::chmod(dir_.path().c_str(), 0755);  // the user switched to must reach the sidecar
    uid_ = kConsole.made() ? kConsole.uid : ::getuid();
    ctx_.install_dir = dir_ / "bin";
    ctx_.note_path = dir_ / "state/agent-degraded.json";
    ctx_.launch.console_uid = [this]() -> Result<uid_t> { return uid_; };
    ctx_.launch.fallback_log = dir_ / "fallback/remote-assist.log";
    ctx_.launch.log_folder = *platform::fs::HeldFolder::open_by_name(dir_ / "state", true);
    // The record's place: the folder of the agent's main process record,
    // the test's own here.
    std::filesystem::create_directories(dir_ / "run");
    ::chmod((dir_ / "run").c_str(), 0755);
    ctx_.record_place = SidecarRecordPlace{dir_ / "run", ::geteuid()};
  }
  ~InviteRun() override { (void)end_recorded_sidecar(*ctx_.record_place); }

  void install(const std::string& name) {
    std::filesystem::create_directories(dir_ / "bin");
    ::chmod((dir_ / "bin").c_str(), 0755);
    std::filesystem::copy_file("/proc/self/exe", dir_ / "bin" / name);
    ::chmod((dir_ / "bin" / name).c_str(), 0755);
  }

  std::string run(std::string_view payload) {
    command::DeviceCommand cmd;
    cmd.id = "inv-1";
    cmd.kind = command::DeviceCommandKind::RemoteSessionInvite;
    cmd.payload = *json::parse(payload);
    handlers::HandlerOutput out = testing::run_async(remote_session_invite_run(ctx_, cmd));
    if (auto* c = std::get_if<handlers::Completed>(&out)) return json::write_compact(c->result);
    if (auto* f = std::get_if<handlers::Failed>(&out)) return "retry: " + f->message;
    if (auto* i = std::get_if<handlers::Invalid>(&out)) return "terminal: " + i->message;
    return "other";
  }

  // Waits until the log holds `needle` (the sidecar writes on its own time;
  // a copy of this sanitizer-built program may take seconds to start on a
  // loaded machine).
  std::string log_with(const std::string& needle) {
    const auto log = dir_ / "state/remote-assist.log";
    for (int i = 0; i < 2400; ++i) {
      auto text = testing::TempDir::read(log);
      if (text && text->find(needle) != std::string::npos) return *text;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return testing::TempDir::read(log).value_or("(no log)");
  }

  testing::TempDir dir_;
  uid_t uid_ = 0;
  InviteContext ctx_;
};

constexpr std::string_view kInvite =
    R"({"session_id":"s1","invite_token":"tok-secret","signaling_url":"https://sig/x/s1/?t=1","expires_at":"2000-01-01T00:00:00Z"})";

TEST_F(InviteRun, PayloadAndLookupRefusals) {
  EXPECT_EQ(run(R"({"session_id":"s1","invite_token":"","signaling_url":"u"})"),
            "terminal: remote.session.invite missing one of: session_id, invite_token, signaling_url");
  EXPECT_EQ(run(R"({"session_id":"s1","signaling_url":"u"})").rfind("terminal: remote.session.invite payload invalid: ", 0),
            0u);
  // The text names the file to install, where the agent looks for it.
  EXPECT_EQ(run(kInvite), "retry: vesk-drovane-remote-assist-nq binary not found: install it as " +
                              (dir_ / "bin" / "vesk-drovane-remote-assist-nq").string());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "state/remote-assist.log"));

  // Nobody at the console: the launch fails at its first step, before any log.
  install("vesk-drovane-remote-assist-nq");
  ctx_.launch.console_uid = []() -> Result<uid_t> { return console_user("/nonexistent"); };
  EXPECT_EQ(run(kInvite), "retry: spawn " + (dir_ / "bin/vesk-drovane-remote-assist-nq").string() +
                              " failed: no interactive console session");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "state/remote-assist.log"));
}

TEST_F(InviteRun, StartsTheSidecarAsTheConsoleUserAndASecondInviteSupersedesIt) {
  install("vesk-drovane-remote-assist-nq");
  install("drovane-remote-assist-nq.exe");  // the newer name wins
  dir_.write("state/remote-assist.log", "earlier run\n");
  testing::LogCapture logs;
  const std::string first = run(kInvite);
  const std::string binary = (dir_ / "bin/vesk-drovane-remote-assist-nq").string();
  ASSERT_EQ(first.rfind(R"({"binary":")" + binary + R"(","pid":)", 0), 0u) << first;
  EXPECT_NE(first.find(R"("session_id":"s1"})"), std::string::npos);

  const std::string log = log_with("sid ");
  EXPECT_EQ(log.rfind("earlier run\n", 0), 0u) << log;  // appended, not truncated
  EXPECT_NE(log.find("args 9 [remote-session] [--session-id] [s1] [--invite-token] [tok-secret] "
                     "[--signaling-url] [https://sig/x] [--max-duration-secs] [1800]"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("uid " + std::to_string(uid_) + "\n"), std::string::npos) << log;
  // The agent's note path only for a sidecar of the agent's own user: no
  // other user may write into the agent's folder.
  const std::string note = uid_ == ::geteuid() ? (dir_ / "state/agent-degraded.json").string() : "(unset)";
  EXPECT_NE(log.find("DROVANE_FILE_TRANSFER_ENABLED=0\nDROVANE_CLIPBOARD_ENABLED=0\nVESK_AGENT_NOTE_PATH=" + note + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("sid own"), std::string::npos);

  const std::string second = run(kInvite);
  EXPECT_EQ(second.rfind(R"({"binary":")", 0), 0u) << second;
  EXPECT_EQ(logs.count("remote.session.invite — superseded prior remote-assist sidecar(s)"), 1);
  EXPECT_EQ(logs.count("https://sig/x"), 2);  // the base is logged ...
  EXPECT_EQ(logs.text().find("tok-secret"), std::string::npos);  // ... the token never
}

// Under the shipped unit the agent is an unprivileged user of its own: it
// cannot start anything in the console user's session, and must not start
// the sidecar as itself and call that an interactive session.
TEST_F(InviteRun, AnAgentThatMayNotSwitchUsersStartsNothingForAnotherUser) {
  install("vesk-drovane-remote-assist-nq");
  const std::string binary = (dir_ / "bin/vesk-drovane-remote-assist-nq").string();
  ctx_.launch.rights_missing_to_switch = [] {
    return std::string("CAP_SETGID and CAP_SETUID, which it was never given");
  };
  ctx_.launch.own_uid = [] { return uid_t{4242}; };
  testing::LogCapture logs;
  EXPECT_EQ(run(kInvite), "retry: spawn " + binary + " failed: the agent (uid=4242) cannot start a program as the "
                          "console user (uid=" + std::to_string(uid_) +
                          "): it lacks CAP_SETGID and CAP_SETUID, which it was never given");
  EXPECT_EQ(logs.count("remote.session.invite — interactive-session spawn failed"), 1);
  EXPECT_EQ(logs.count("child spawned"), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "state/remote-assist.log"));

  // The console user itself needs no switch, and may write the agent's note.
  ctx_.launch.own_uid = [] { return ::geteuid(); };
  ctx_.launch.console_uid = []() -> Result<uid_t> { return ::geteuid(); };
  ASSERT_EQ(run(kInvite).rfind(R"({"binary":")", 0), 0u);
  const std::string log = log_with("sid ");
  EXPECT_NE(log.find("uid " + std::to_string(::geteuid()) + "\n"), std::string::npos);
  EXPECT_NE(log.find("VESK_AGENT_NOTE_PATH=" + (dir_ / "state/agent-degraded.json").string() + "\n"),
            std::string::npos)
      << log;
}

// Started as the console user, the sidecar must be root's to change: in a
// folder the agent's user owns (the update layout), any program the agent
// starts could replace it and run as the console user.
TEST_F(InviteRun, ASidecarAnyoneButRootMayReplaceIsNotStartedAsAnotherUser) {
  if (::geteuid() != 0 || uid_ == ::geteuid()) GTEST_SKIP() << "only root can start the sidecar as another user";
  install("vesk-drovane-remote-assist-nq");
  const auto bin = dir_ / "bin";
  const std::string binary = (bin / "vesk-drovane-remote-assist-nq").string();
  const uid_t owner = testing::own_test_uid(2);
  ASSERT_EQ(::chown(bin.c_str(), owner, owner), 0);
  EXPECT_EQ(run(kInvite), "retry: spawn " + binary + " failed: the sidecar " + binary +
                              " would run as the console user (uid=" + std::to_string(uid_) + "), but " +
                              bin.string() + " may be changed by " + std::to_string(owner) + " (uid " +
                              std::to_string(owner) + "), its owner: install it where only "
                              "root may change it (owned by root, not writable by group or others, up to /)");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "state/remote-assist.log"));
  ASSERT_EQ(::chown(bin.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(binary.c_str(), 0775), 0);
  EXPECT_NE(run(kInvite).find(binary + " may be changed by the members of its group (gid 0)"), std::string::npos);
}

// A sidecar whose program file was replaced on disk (say, by a newer one)
// still runs its session, and is ended like any other.
TEST_F(InviteRun, ASidecarWhoseProgramWasReplacedIsSuperseded) {
  install("vesk-drovane-remote-assist-nq");
  const std::string first = run(kInvite);
  ASSERT_EQ(first.rfind(R"({"binary":")", 0), 0u) << first;
  const auto pid_at = first.find(R"("pid":)") + 6;
  const pid_t pid = static_cast<pid_t>(std::stol(first.substr(pid_at)));
  log_with("sid ");  // running its own program by now

  const auto program = dir_ / "bin/vesk-drovane-remote-assist-nq";
  std::filesystem::copy_file(program, dir_ / "bin/newer");
  std::filesystem::rename(dir_ / "bin/newer", program);
  std::error_code ec;
  ASSERT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string(),
            "vesk-drovane-remote-assist-nq (deleted)");

  EXPECT_EQ(end_recorded_sidecar(*ctx_.record_place).value(), 1);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "run" / kSidecarRecordName));  // it named that one alone
  bool gone = false;
  for (int i = 0; i < 400 && !gone; ++i) {
    gone = ::kill(pid, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(gone) << "the older sidecar still runs";
}

// A program the agent did not start, by default of the sidecar's name:
// `uid`'s, from a folder of its own. Ended by the test.
struct Bystander {
  Bystander(const std::filesystem::path& folder, uid_t uid, std::string_view name = kSidecarName) {
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    const auto program = folder / std::string(name);
    std::filesystem::copy_file("/proc/self/exe", program);
    ::chmod(program.c_str(), 0755);
    platform::process::SpawnOptions options(platform::process::StartKind::Attended);
    options.program = program.string();
    options.args = {"remote-session"};
    options.stdout_mode = platform::process::Stdio::Null;
    if (uid != ::geteuid()) options.run_as = platform::process::RunAs{uid, uid, {}};
    Result<platform::process::Child> started = platform::process::spawn(options);
    if (started.ok()) child.emplace(std::move(*started));
  }
  ~Bystander() {
    if (child && alive()) {
      ::kill(child->pid(), SIGKILL);
      (void)child->wait();
    }
  }
  // Running, neither ended nor a zombie.
  bool alive() {
    Result<std::optional<platform::process::ExitStatus>> status = child->try_wait();
    return status.ok() && !status->has_value();
  }
  // Its start time as the kernel gives it (/proc/<pid>/stat, field 22).
  std::uint64_t start_time() const {
    const std::string stat = testing::TempDir::read("/proc/" + std::to_string(child->pid()) + "/stat").value();
    return text::proc_stat_number(stat, 22).value();
  }
  std::optional<platform::process::Child> child;
};

std::string boot_id() {
  std::string id = testing::TempDir::read("/proc/sys/kernel/random/boot_id").value();
  while (!id.empty() && id.back() == '\n') id.pop_back();
  return id;
}

// The supersede step ends what the agent itself started, never a program
// that only shares the sidecar's name: another user's, or another agent's
// sidecar.
TEST_F(InviteRun, AnotherUsersProgramOfTheSidecarsNameSurvivesAnInvitation) {
  install("vesk-drovane-remote-assist-nq");
  const uid_t other = ::geteuid() == 0 ? testing::own_test_uid(1) : ::geteuid();
  Bystander bystander(dir_ / "elsewhere", other);
  ASSERT_TRUE(bystander.child) << "the bystander did not start";
  testing::LogCapture logs;
  const std::string first = run(kInvite);
  ASSERT_EQ(first.rfind(R"({"binary":")", 0), 0u) << first;
  const std::string second = run(kInvite);
  ASSERT_EQ(second.rfind(R"({"binary":")", 0), 0u) << second;
  EXPECT_TRUE(bystander.alive()) << "an invitation ended a program the agent never started";
  // The agent's own earlier sidecar is still superseded.
  EXPECT_EQ(logs.count("remote.session.invite — superseded prior remote-assist sidecar(s)"), 1);
}

// A record of an earlier sidecar whose process is no longer that sidecar
// (the pid reused by another program, another boot, another user, another
// control group) ends nothing; one that cannot be read, or that another
// user may change, is a failed step the invitation goes on past.
TEST_F(InviteRun, ARecordThatNoLongerNamesItsSidecarEndsNothing) {
  install("vesk-drovane-remote-assist-nq");
  Bystander bystander(dir_ / "elsewhere", ::geteuid());
  ASSERT_TRUE(bystander.child) << "the bystander did not start";
  Bystander other_program(dir_ / "other", ::geteuid(), "another-program");
  ASSERT_TRUE(other_program.child) << "the other program did not start";
  const std::string group =
      testing::TempDir::read("/proc/" + std::to_string(bystander.child->pid()) + "/cgroup").value();
  // A record of `named`'s process as started from the file `program`.
  const auto record = [&](const Bystander& named, std::uint64_t start_time, const std::string& boot,
                          const std::filesystem::path& program, uid_t uid, const std::string& control_group) {
    struct stat file {};
    EXPECT_EQ(::stat(program.c_str(), &file), 0);
    return R"({"pid":)" + std::to_string(named.child->pid()) + R"(,"start_time":)" + std::to_string(start_time) +
           R"(,"boot_id":")" + boot + R"(","uid":)" + std::to_string(uid) + R"(,"control_group":)" +
           json::write_compact(json::Value(control_group)) + R"(,"device":)" + std::to_string(file.st_dev) +
           R"(,"inode":)" + std::to_string(file.st_ino) + "}";
  };
  const auto runs = dir_ / "elsewhere" / std::string(kSidecarName);
  const uid_t self = ::geteuid();
  const struct {
    const char* what;
    std::string record;
    mode_t mode;
    int failed;
  } cases[] = {
      {"its pid now another process's", record(bystander, bystander.start_time() + 1, boot_id(), runs, self, group),
       0644, 0},
      {"from another boot", record(bystander, bystander.start_time(), "0-0", runs, self, group), 0644, 0},
      {"started as another user", record(bystander, bystander.start_time(), boot_id(), runs, self + 1, group), 0644, 0},
      {"in another control group", record(bystander, bystander.start_time(), boot_id(), runs, self, "0::/elsewhere\n"),
       0644, 0},
      {"one every user may change", record(bystander, bystander.start_time(), boot_id(), runs, self, group), 0666, 1},
      {"unreadable", "{\"pid\":" + std::to_string(bystander.child->pid()), 0644, 1},
      {"past its bound", record(bystander, bystander.start_time() + 1, boot_id(), runs, self, group) + std::string(8192, ' '),
       0644, 1},
  };
  for (const auto& c : cases) {
    (void)end_recorded_sidecar(*ctx_.record_place);  // the sidecar the case before started
    const auto written = dir_.write("run/" + std::string(kSidecarRecordName), c.record);
    ASSERT_EQ(::chmod(written.c_str(), c.mode), 0);
    testing::LogCapture logs;
    const std::string started = run(kInvite);
    ASSERT_EQ(started.rfind(R"({"binary":")", 0), 0u) << c.what << ": " << started;
    EXPECT_TRUE(bystander.alive()) << c.what;
    EXPECT_TRUE(other_program.alive()) << c.what;
    EXPECT_EQ(logs.count("superseded prior remote-assist sidecar(s)"), 0) << c.what;
    EXPECT_EQ(logs.count("remote.session.invite — supersede kill failed (continuing)"), c.failed) << c.what;
    ::chmod(written.c_str(), 0644);
  }
}

// Any process of the agent's user may write in the agent's log folder, and
// a process's pid, start time and boot are public: a record there naming
// another user's process (or the agent's user's) ends no process.
TEST_F(InviteRun, AForgedRecordInTheLogFolderEndsNoProcess) {
  install("vesk-drovane-remote-assist-nq");
  const uid_t other = ::geteuid() == 0 ? testing::own_test_uid(1) : ::geteuid();
  Bystander victim(dir_ / "elsewhere", other, "another-program");
  ASSERT_TRUE(victim.child) << "the victim did not start";
  dir_.write("state/" + std::string(kSidecarRecordName),
             R"({"pid":)" + std::to_string(victim.child->pid()) + R"(,"start_time":)" +
                 std::to_string(victim.start_time()) + R"(,"boot_id":")" + boot_id() + R"("})");
  testing::LogCapture logs;
  const std::string started = run(kInvite);
  ASSERT_EQ(started.rfind(R"({"binary":")", 0), 0u) << started;
  EXPECT_TRUE(victim.alive()) << "a forged record ended another user's process";
  EXPECT_EQ(logs.count("superseded prior remote-assist sidecar(s)"), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "state" / kSidecarRecordName));  // gone unread
}

// The sidecar is known by the process the agent started, not by the file
// that process runs: a script (whose process runs its interpreter) and a
// wrapper that execs the real program are superseded as well.
TEST_F(InviteRun, AScriptSidecarAndAWrapperThatExecsAreSuperseded) {
  for (const std::string body : {"#!/bin/sh\necho \"sid script\"\nsleep 30\n", "#!/bin/sh\necho \"sid wrapper\"\nexec sleep 30\n"}) {
    SCOPED_TRACE(body);
    (void)end_recorded_sidecar(*ctx_.record_place);
    std::filesystem::create_directories(dir_ / "bin");
    ::chmod((dir_ / "bin").c_str(), 0755);
    const auto sidecar = dir_.write("bin/" + std::string(kSidecarName), body);
    ::chmod(sidecar.c_str(), 0755);
    testing::LogCapture logs;
    const std::string first = run(kInvite);
    const std::size_t at = first.find(R"("pid":)");
    ASSERT_NE(at, std::string::npos) << first;
    const pid_t pid = static_cast<pid_t>(std::stol(first.substr(at + 6)));
    (void)log_with(body.find("exec") != std::string::npos ? "sid wrapper" : "sid script");
    const std::string second = run(kInvite);
    EXPECT_EQ(second.rfind(R"({"binary":")", 0), 0u) << second;
    EXPECT_EQ(logs.count("remote.session.invite — superseded prior remote-assist sidecar(s)"), 1);
    bool gone = false;
    for (int i = 0; i < 400 && !gone; ++i) {
      const auto stat = testing::TempDir::read("/proc/" + std::to_string(pid) + "/stat");
      gone = !stat || stat->find(") Z ") != std::string::npos;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(gone) << "the first sidecar still runs";
  }
}

// The sidecar is known by the file it was started from, whatever name led
// there: installed as a link to a versioned file, or under the older name
// the agent also finds, it is superseded all the same.
TEST_F(InviteRun, ASidecarStartedThroughALinkOrTheOlderNameIsSuperseded) {
  const struct {
    const char* what;
    std::string installed;
    std::string link;  // empty: none
  } cases[] = {
      {"a link to a versioned file", "vesk-drovane-remote-assist-nq-1.4.2", "vesk-drovane-remote-assist-nq"},
      {"the older name", std::string(kOlderSidecarName), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_ / "bin");
    install(c.installed);
    if (!c.link.empty()) std::filesystem::create_symlink(c.installed, dir_ / "bin" / c.link);
    testing::LogCapture logs;
    const std::string first = run(kInvite);
    ASSERT_EQ(first.rfind(R"({"binary":")", 0), 0u) << first;
    const pid_t pid = static_cast<pid_t>(std::stol(first.substr(first.find(R"("pid":)") + 6)));
    const std::string second = run(kInvite);
    ASSERT_EQ(second.rfind(R"({"binary":")", 0), 0u) << second;
    EXPECT_EQ(logs.count("remote.session.invite — superseded prior remote-assist sidecar(s)"), 1);
    bool gone = false;
    for (int i = 0; i < 400 && !gone; ++i) {
      gone = ::kill(pid, 0) != 0;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(gone) << "the first sidecar still runs beside the second";
    (void)end_recorded_sidecar(*ctx_.record_place);
  }
}

TEST_F(InviteRun, TheNewLogIsPrivate) {
  install("vesk-drovane-remote-assist-nq");
  const std::string r = run(kInvite);
  ASSERT_EQ(r.rfind(R"({"binary":")", 0), 0u) << r;
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "state/remote-assist.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The sidecar writes its log itself: one past its bound at the next start
// is moved aside as its one predecessor, and the sidecar gets a new log.
TEST_F(InviteRun, ALogPastItsBoundIsMovedAsideBeforeTheNextSidecar) {
  install("vesk-drovane-remote-assist-nq");
  std::filesystem::create_directories(dir_ / "state");
  {
    std::ofstream old(dir_ / "state/remote-assist.log.1");
    old << "older\n";
    std::ofstream log(dir_ / "state/remote-assist.log");
    log << std::string(kRemoteAssistLogMaxBytes + 1, 'x');
  }
  const std::string r = run(kInvite);
  ASSERT_EQ(r.rfind(R"({"binary":")", 0), 0u) << r;
  EXPECT_EQ(std::filesystem::file_size(dir_ / "state/remote-assist.log.1"), kRemoteAssistLogMaxBytes + 1);
  EXPECT_LT(std::filesystem::file_size(dir_ / "state/remote-assist.log"), kRemoteAssistLogMaxBytes);
}

// Under the remote-assist drop-in the agent holds CAP_KILL and
// CAP_SYS_PTRACE permitted only: the supersede step still finds and ends an
// earlier sidecar of the console user's, and leaves no right in effect on
// the thread that made it.
TEST_F(InviteRun, UnderTheRemoteAssistDropInAnEarlierSidecarOfAnotherUserIsEnded) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking the service set-up needs root";
  if (!kConsole.made()) GTEST_SKIP() << "no console user of the test's own: " << kConsole.unavailable;
  install("vesk-drovane-remote-assist-nq");
  platform::process::SpawnOptions earlier_options(platform::process::StartKind::Attended);
  earlier_options.program = (dir_ / "bin/vesk-drovane-remote-assist-nq").string();
  earlier_options.args = {"remote-session"};
  earlier_options.stdout_mode = platform::process::Stdio::Null;
  earlier_options.run_as = platform::process::RunAs{uid_, uid_, {}};
  Result<platform::process::Child> earlier = platform::process::spawn(earlier_options);
  ASSERT_TRUE(earlier.ok()) << earlier.error().message();
  // The agent's record of it, in root's folder, which the agent under the
  // unit reads and changes as root.
  struct stat program {};
  ASSERT_EQ(::stat(earlier_options.program.c_str(), &program), 0);
  ASSERT_TRUE(record_sidecar(*ctx_.record_place, earlier->pid(), uid_, {program.st_dev, program.st_ino}).ok());

  using platform::identity::right;
  const std::uint64_t drop_in = right(CAP_SETUID) | right(CAP_SETGID) | right(CAP_KILL) | right(CAP_SYS_PTRACE);
  const std::string report = testing::in_service_setup({.granted = drop_in, .bounding = drop_in}, [this] {
    std::string out;
    Result<int> ended = end_recorded_sidecar(*ctx_.record_place);
    if (!ended.ok() || *ended != 1) out += "ended " + (ended.ok() ? std::to_string(*ended) : ended.error().message());
    if (testing::effective_rights_of_this_thread() != 0) out += "; a right stayed in effect";
    return out;
  });
  EXPECT_EQ(report, "");
  Result<platform::process::ExitStatus> status = earlier->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->signal, SIGKILL);
}

// An agent that may not switch users says which rights it lacks and where
// they went, from the sets it holds: never that root is missing to root.
TEST_F(InviteRun, ARefusalToSwitchUsersNamesTheMissingRightsAndWhereTheyWent) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking the service set-up needs root";
  if (!kConsole.made()) GTEST_SKIP() << "no console user of the test's own: " << kConsole.unavailable;
  install("vesk-drovane-remote-assist-nq");
  using platform::identity::right;
  const std::string bounding_set = "removed from its bounding set (the unit's `CapabilityBoundingSet=`)";
  const struct {
    const char* setup;
    testing::UnitSetUp unit;
    std::string lacks;
  } cases[] = {
      {"User=root with the unit's empty bounding set", {.uid = 0, .granted = 0, .bounding = 0},
       "CAP_SETGID and CAP_SETUID, " + bounding_set},
      {"the shipped unit", {.granted = 0, .bounding = 0}, "CAP_SETGID and CAP_SETUID, " + bounding_set},
      {"a bounding set that keeps them, no ambient grant", {.granted = 0, .bounding = std::nullopt},
       "CAP_SETGID and CAP_SETUID, not granted to it (the unit's `AmbientCapabilities=`)"},
      {"half a drop-in", {.granted = right(CAP_SETUID), .bounding = right(CAP_SETUID)},
       "CAP_SETGID, " + bounding_set},
  };
  for (const auto& c : cases) {
    const std::string report = testing::in_service_setup(c.unit, [&] {
      ConsoleLaunch launch;
      launch.console_uid = [this]() -> Result<uid_t> { return uid_; };
      launch.fallback_log = dir_ / "fallback/remote-assist.log";
      const std::array<std::string, 9> args{};
      Result<std::uint32_t> pid = spawn_in_console_session(dir_ / "bin/vesk-drovane-remote-assist-nq", args,
                                                           std::nullopt, launch);
      return pid.ok() ? std::string("started") : pid.error().message();
    });
    EXPECT_EQ(report, "the agent (uid=" + std::to_string(c.unit.uid) +
                          ") cannot start a program as the console user (uid=" + std::to_string(uid_) +
                          "): it lacks " + c.lacks)
        << c.setup;
  }
}

}  // namespace
}  // namespace vesk::maintenance

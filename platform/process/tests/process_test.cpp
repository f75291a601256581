#include "platform/process/process.h"

#include "platform/fd/descriptor_limit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "tests/support/own_uid.h"
#include "tests/support/proc_stat.h"
#include "tests/support/process_state.h"
#include "tests/support/temp_dir.h"

namespace vesk::platform::process {
namespace {

using namespace std::chrono_literals;

// A user no other test and no account of the system runs as: a uid of the
// test's own.
const uid_t kOwnUser = testing::own_test_uid(1);

class ProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  static SpawnOptions sh(const std::string& script) {
    SpawnOptions o(StartKind::Attended);
    o.program = "/bin/sh";
    o.args = {"-c", script};
    return o;
  }
};

TEST_F(ProcessTest, ArgumentsArePassedVerbatimWithoutAShell) {
  SpawnOptions o(StartKind::Attended);
  o.program = "/usr/bin/printf";
  o.args = {"%s|", "a b", "$HOME", "; echo injected", "*"};
  auto r = run(o);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->out, "a b|$HOME|; echo injected|*|");
  EXPECT_TRUE(r->status.success());
}

// A child gets PATH, LANG and HOME of the agent's, never the rest of its
// environment (its proxy, its device's id, its tokens), unless its start
// names an environment, which then replaces even those.
TEST_F(ProcessTest, TheDefaultEnvironmentIsSmallAndAnExplicitOneReplacesIt) {
  testing::ScopedEnv leaked("VESK_PROCESS_TEST_SECRET", "should-not-appear");
  testing::ScopedEnv lang("LANG", "C.UTF-8");
  auto inherited = run(sh("echo \"[$VESK_PROCESS_TEST_SECRET][$LANG][${PATH:+path}][${HOME:+home}]\""));
  ASSERT_TRUE(inherited.ok());
  EXPECT_EQ(inherited->out, std::string("[][C.UTF-8][path][") + (std::getenv("HOME") != nullptr ? "home" : "") + "]\n");

  auto o = sh("echo \"[$VESK_PROCESS_TEST_SECRET][$ONLY]\"");
  o.env = std::vector<std::string>{"ONLY=this"};
  auto r = run(o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "[][this]\n");
}

TEST_F(ProcessTest, ANulByteIsRefusedBeforeAnythingStarts) {
  using namespace std::string_literals;
  vesk::testing::TempDir dir;
  const auto marker = dir / "ran";
  struct Case {
    const char* name;
    void (*spoil)(SpawnOptions&);
    const char* reason;
  } cases[] = {
      {"argument", [](SpawnOptions& o) { o.args.push_back("x\0y"s); }, "an argument holds a NUL byte"},
      {"environment", [](SpawnOptions& o) { o.env = std::vector<std::string>{"PATH=/bin", "A=1\0B=2"s}; },
       "an environment entry holds a NUL byte"},
      {"folder", [](SpawnOptions& o) { o.cwd = std::filesystem::path("/tmp\0/etc"s); },
       "its working folder holds a NUL byte"},
      {"program", [](SpawnOptions& o) { o.program = "/bin/sh\0x"s; }, "its program name holds a NUL byte"},
  };
  // Both kinds of start.
  for (const StartKind kind : {StartKind::Attended, StartKind::Unattended}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (kind == StartKind::Unattended ? " (unattended)" : ""));
      auto o = sh("touch '" + marker.string() + "'");
      o.kind = kind;
      c.spoil(o);
      Result<pid_t> started = kind == StartKind::Unattended ? spawn_unattended(o) : [&]() -> Result<pid_t> {
        Result<Child> child = spawn(o);
        if (!child.ok()) return std::move(child).error();
        return child->pid();
      }();
      ASSERT_FALSE(started.ok());
      EXPECT_TRUE(started.error().is(ProcessErrc::Spawn));
      EXPECT_EQ(started.error().message(), "cannot start /bin/sh" + std::string(c.name == std::string("program") ? "?x" : "") +
                                               ": " + c.reason);
      ASSERT_NE(started.error().cause(), nullptr);
      EXPECT_EQ(started.error().cause()->message(), c.reason);
      EXPECT_FALSE(run(o).ok());
      EXPECT_FALSE(std::filesystem::exists(marker));
    }
  }
}

TEST_F(ProcessTest, PipesInputAndSeparatesOutputAndReportsExitStatus) {
  std::string big(200000, 'x');  // larger than a pipe buffer in both directions
  auto o = sh("cat; echo oops >&2; exit 3");
  o.stdin_mode = Stdio::Pipe;
  auto r = run(o, big);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out.size(), big.size());
  EXPECT_EQ(r->err, "oops\n");
  EXPECT_EQ(r->status.code, 3);
  EXPECT_EQ(r->status.describe(), "exit code 3");
  EXPECT_FALSE(r->timed_out);
}

// A child ends with the process that started it, however that ends, and
// not before: started from a thread that has since ended (a pool thread the
// runtime retired, a task's own), it lives on while the process does. Played
// in a copy of this test made by fork, which has none of its threads. Each
// verdict waits for an event: the starting thread gone from the kernel's
// tasks (by then any signal its end sends is sent, and a killed child can no
// longer answer), the child's answer to a line, and its exit on a pidfd.
TEST(ParentDeath, AChildEndsWithTheProcessNotWithTheThreadThatStartedIt) {
  int report[2];
  int go[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    ::signal(SIGPIPE, SIG_IGN);  // a child killed already is told by its answer, not by a signal here
    ::close(report[0]);
    ::close(go[1]);
    pid_t child = -1;
    pid_t thread = -1;
    int to_child = -1;
    int from_child = -1;
    std::thread([&] {
      thread = static_cast<pid_t>(::syscall(SYS_gettid));
      SpawnOptions o(StartKind::Attended);
      o.program = "/bin/sh";
      o.args = {"-c", "read line && echo alive && exec sleep 60"};
      o.stdin_mode = o.stdout_mode = Stdio::Pipe;
      o.stderr_mode = Stdio::Null;
      Result<Child> started = spawn(o);
      if (!started.ok()) return;
      child = started->pid();
      to_child = started->stdin_pipe().release();
      from_child = started->stdout_pipe().release();
      started->detach();
    }).join();
    const std::string task = "/proc/self/task/" + std::to_string(thread);
    while (::access(task.c_str(), F_OK) == 0) std::this_thread::sleep_for(1ms);
    char answer[6] = {};
    const bool alive = child > 0 && ::write(to_child, "?\n", 2) == 2 &&
                       ::read(from_child, answer, sizeof answer) == 6 && std::string(answer, 6) == "alive\n";
    const int facts[2] = {child, alive ? 1 : 0};
    (void)!::write(report[1], facts, sizeof facts);
    char byte = 0;
    (void)!::read(go[0], &byte, 1);  // until the test holds the child
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(go[0]);
  int facts[2] = {-1, 0};
  ASSERT_EQ(::read(report[0], facts, sizeof facts), static_cast<ssize_t>(sizeof facts));
  ::close(report[0]);
  const pid_t child = facts[0];
  ASSERT_GT(child, 0);
  // Held before the starter ends, so the pid cannot be another's by then.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  ASSERT_GE(pidfd, 0);
  ::close(go[1]);
  ASSERT_EQ(::waitpid(starter, nullptr, 0), starter);
  EXPECT_EQ(facts[1], 1) << "the child ended with the thread that started it";
  pollfd ended{pidfd, POLLIN, 0};
  const bool outlived = ::poll(&ended, 1, 30000) != 1;  // a bound, not a verdict: the exit comes at once
  if (outlived) ::kill(child, SIGKILL);
  ::close(pidfd);
  EXPECT_FALSE(outlived) << "the child outlived the process that started it";
}

TEST_F(ProcessTest, TimeoutKillsTheWholeProcessGroup) {
  vesk::testing::TempDir dir;
  const auto marker = dir / "grandchild-survived";
  // The grandchild holds stdout open; only killing the group ends the run.
  auto o = sh("(sleep 2; touch '" + marker.string() + "') & sleep 30");
  const auto start = std::chrono::steady_clock::now();
  auto r = run(o, {}, 200ms);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->status.signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ::usleep(2500 * 1000);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ProcessTest, TimeoutHoldsWithoutOpenPipes) {
  struct Case {
    const char* name;
    Stdio out;
    const char* script;
  };
  const Case cases[] = {
      {"discarded streams", Stdio::Null, "sleep 30"},
      {"inherited streams", Stdio::Inherit, "exec sleep 30"},
      {"pipes closed by the child", Stdio::Pipe, "exec >/dev/null 2>&1; sleep 30"},
  };
  for (const auto& c : cases) {
    auto o = sh(c.script);
    o.stdout_mode = c.out;
    o.stderr_mode = c.out;
    const auto start = std::chrono::steady_clock::now();
    auto r = run(o, {}, 300ms);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_TRUE(r->timed_out) << c.name;
    EXPECT_EQ(r->status.signal, SIGKILL) << c.name;
    EXPECT_GE(took, 250ms) << c.name;
    EXPECT_LT(took, 5s) << c.name;
  }
}

TEST_F(ProcessTest, ChildThatEndsBeforeTheTimeoutIsNotTimedOut) {
  auto o = sh("exec >/dev/null 2>&1; exit 4");
  o.stdout_mode = Stdio::Null;
  const auto start = std::chrono::steady_clock::now();
  auto r = run(o, {}, 10s);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->status.code, 4);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(ProcessTest, OutputPastItsBoundIsCutAndTheProgramKilled) {
  struct Case {
    const char* name;
    const char* script;
    bool cut;
    std::size_t kept;
  };
  // The bound covers both streams together; a program that never stops
  // printing ends the run at the bound, with no time limit to wait for.
  const Case cases[] = {
      {"endless output", "yes; sleep 30", true, 100000},
      {"both streams past it together", "head -c 60000 /dev/zero; head -c 60000 /dev/zero >&2; sleep 30", true, 100000},
      {"exactly the bound", "head -c 50000 /dev/zero; head -c 50000 /dev/zero >&2", false, 100000},
  };
  for (const Case& c : cases) {
    auto o = sh(c.script);
    o.new_process_group = true;
    auto r = run(o, {}, 60s, 100000);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_FALSE(r->timed_out) << c.name;
    EXPECT_EQ(r->output_cut, c.cut) << c.name;
    EXPECT_EQ(r->out.size() + r->err.size(), c.kept) << c.name;
    if (c.cut) {
      EXPECT_EQ(r->status.signal, SIGKILL) << c.name;
    } else {
      EXPECT_TRUE(r->status.success()) << c.name;
    }
  }
}

// A name nothing answers to starts nothing, by path or bare; a bare name
// is never taken from the working folder, whatever file of that name lies
// there.
TEST_F(ProcessTest, AMissingProgramIsNotFoundAndNeverTakenFromTheWorkingFolder) {
  vesk::testing::TempDir dir;
  const auto marker = dir / "ran";
  const auto decoy = dir.write("vesk-no-such-tool", "#!/bin/sh\ntouch " + marker.string() + "\n");
  ::chmod(decoy.c_str(), 0755);
  for (const std::string name : {"/nonexistent/program", "vesk-no-such-tool"}) {
    SpawnOptions o(StartKind::Attended);
    o.program = name;
    o.cwd = dir.path();
    o.env = std::vector<std::string>{"PATH=/usr/bin:/bin:.:"};
    auto r = spawn(o);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_TRUE(r.error().is(TrustedProgramErrc::NotFound)) << name;
    EXPECT_EQ(r.error().message(), "cannot start " + name + ": not found");
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->message(), "not found");
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ProcessTest, IgnoredSigpipeIsNotInheritedAndCwdIsApplied) {
  vesk::testing::TempDir dir;
  auto o = sh("pwd; grep SigIgn /proc/self/status");
  o.cwd = dir.path();
  auto r = run(o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out.substr(0, r->out.find('\n')), std::filesystem::canonical(dir.path()).string());
  // Bit 13 (SIGPIPE) must be clear in the ignored-signal mask.
  const auto mask = std::stoull(r->out.substr(r->out.find(':') + 1), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u);
}

// Whether `pid` runs: there, and not an ended process waiting to be reaped.
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t end = stat.rfind(") ");
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

// An attended start is ended as a whole: what the child started in a
// session of its own ends with it, when the child ends by itself and when
// its time runs out; an unattended start is in no group of the agent's.
TEST_F(ProcessTest, AnAttendedStartEndsWithAllItStartedWhateverSessionItMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a control group in this process's own needs root";
  std::shared_ptr<RunGroups> groups = RunGroups::prepare("00112233445566778899aabbccddeeff");
  if (groups->unavailable()) GTEST_SKIP() << "no control group here: " << *groups->unavailable();
  use_attended_groups(groups);
  const struct {
    const char* what;
    std::string then;
    std::optional<std::chrono::milliseconds> limit;
  } cases[] = {
      {"the child ends by itself", "", std::nullopt},
      {"its time runs out", "; exec sleep 60", 2s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = run(sh("setsid sleep 60 >/dev/null 2>&1 & echo $!" + c.then), {}, c.limit);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Not found among this process's descendants: ended with its start's
    // namespace.
    const pid_t left = vesk::testing::seen_here(static_cast<pid_t>(std::stol(r->out)), ::getpid());
    bool gone = left < 0;
    for (int i = 0; i < 500 && !gone; ++i) {
      gone = !running(left);
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    if (!gone && left > 0) ::kill(left, SIGKILL);
    EXPECT_TRUE(gone) << "its child in a session of its own outlived it";
  }
  use_attended_groups(nullptr);
}

// The agent's stop ends every attended start it made that is still there,
// by its own record of their groups: the child its owner still holds, and
// what it started in a session of its own; the owner's own end of the
// group afterwards is no fault.
TEST_F(ProcessTest, TheAgentsStopEndsTheAttendedStartsItStillHolds) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a control group in this process's own needs root";
  std::shared_ptr<RunGroups> groups = RunGroups::prepare("00112233445566778899aabbccddeeff");
  if (groups->unavailable()) GTEST_SKIP() << "no control group here: " << *groups->unavailable();
  use_attended_groups(groups);
  auto started = spawn(sh("setsid sleep 60 >/dev/null 2>&1 & echo $!; exec sleep 60"));
  ASSERT_TRUE(started.ok()) << started.error().message();
  std::string line;
  char c = 0;
  while (::read(started->stdout_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
  const pid_t left = vesk::testing::seen_here(static_cast<pid_t>(std::stol(line)), ::getpid());
  ASSERT_GT(left, 0);
  ASSERT_TRUE(running(left));

  end_attended_starts();
  EXPECT_FALSE(running(left)) << "its child in a session of its own outlived the stop";
  auto waited = started->wait();
  ASSERT_TRUE(waited.ok()) << waited.error().message();
  EXPECT_EQ(waited->signal, std::optional<int>(SIGKILL));
  if (running(left)) ::kill(left, SIGKILL);
  use_attended_groups(nullptr);
}

// Descriptors of the agent without close-on-exec (a library's file, a
// listening socket) reach no program, whichever way it is started.
TEST_F(ProcessTest, NoDescriptorAboveTheStreamsReachesTheProgramOnAnyStartPath) {
  fd::UniqueFd file(::open("/dev/null", O_RDONLY));  // no O_CLOEXEC, on purpose
  fd::UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(file && listener);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  const HeldProgram sh_file = trusted_program("/bin/sh").value();
  fd::UniqueFd sink(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(sink);
  struct Case {
    std::string name;
    std::function<void(SpawnOptions&)> set;
  };
  std::vector<Case> cases = {
      {"held", [&](SpawnOptions& o) { o.held = sh_file; }},
      {"new session", [](SpawnOptions& o) { o.new_session = true; }},
      {"borrowed stream",
       [&](SpawnOptions& o) {
         o.stderr_mode = Stdio::Borrowed;
         o.stderr_fd = sink.get();
       }},
      {"inherited stream", [](SpawnOptions& o) { o.stderr_mode = Stdio::Inherit; }},
  };
  if (::geteuid() == 0) {
    cases.push_back({"another identity", [](SpawnOptions& o) { o.run_as = RunAs{::getuid(), ::getgid(), {}}; }});
  }
  for (const auto& c : cases) {
    // The shell's descriptors, listed by a child of it (ls would see its own
    // listing descriptor in /proc/self/fd).
    SpawnOptions o = sh("ls /proc/$$/fd");
    c.set(o);
    auto r = run(o, {}, 10s);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->out, "0\n1\n2\n") << c.name;
  }
}

// On kernels without close_range (before 5.11) the forked start lists the
// child's descriptors instead, or without /proc tries every number up to the
// limit: the program still gets 0-2 only.
TEST_F(ProcessTest, NoDescriptorReachesTheProgramWhenCloseRangeFails) {
  fd::UniqueFd file(::open("/dev/null", O_RDONLY));  // no O_CLOEXEC, on purpose
  fd::UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(file && listener);
  for (auto sweep : {DescriptorSweepForTest::NoCloseRange, DescriptorSweepForTest::NoCloseRangeNoProc}) {
    set_descriptor_sweep_for_test(sweep);
    SpawnOptions o = sh("ls /proc/$$/fd");
    auto r = run(o, {}, 10s);
    set_descriptor_sweep_for_test(DescriptorSweepForTest::Kernel);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->out, "0\n1\n2\n") << static_cast<int>(sweep);
  }
}

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#endif

// In this process and everything it starts from now on: a per-descriptor
// call (fcntl, close) on a number from 1024 up that is not one of `open`
// kills the process. Nothing of this test holds such a number, so a sweep
// that tries numbers one by one dies at its first empty one.
bool kill_calls_on_unopened_numbers(int open_a, int open_b) {
  const auto fd_arg = static_cast<std::uint32_t>(offsetof(seccomp_data, args));
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fcntl, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, fd_arg),  // the descriptor's low half
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 1024, 0, 3),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(open_a), 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(open_b), 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

// The body of the test below, in a process of its own (the limit and the
// filter stay there); its exit status says what went wrong.
int start_with_a_wide_limit_and_no_proc() {
  // 2^20 as root; a container whose own limit is lower keeps its own.
  rlimit wide{1 << 20, 1 << 20};
  if (::setrlimit(RLIMIT_NOFILE, &wide) != 0) {
    if (::getrlimit(RLIMIT_NOFILE, &wide) != 0 || wide.rlim_max < 4096) return 2;
    wide.rlim_cur = wide.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &wide) != 0) return 2;
  }
  const int limit = static_cast<int>(std::min<rlim_t>(wide.rlim_cur, 1 << 20));
  // Two open numbers the sweep has to find: one far up, one at the very top.
  const int null = ::open("/dev/null", O_RDONLY);
  const int far = ::dup2(null, limit / 2 + 7);
  const int top = ::dup2(null, limit - 1);
  if (null < 0 || far < 0 || top < 0) return 3;
  if (!kill_calls_on_unopened_numbers(far, top)) return 4;
  set_descriptor_sweep_for_test(DescriptorSweepForTest::NoCloseRangeNoProc);
  SpawnOptions o(StartKind::Attended);
  o.program = "/bin/sh";
  o.args = {"-c", "ls /proc/$$/fd"};
  auto r = run(o, {}, 60s);
  if (!r.ok()) return 5;
  if (r->out != "0\n1\n2\n" || !r->status.success()) {
    std::fprintf(stderr, "the start ended with %s, printing \"%s\"\n", r->status.describe().c_str(), r->out.c_str());
    return 6;
  }
  return 0;
}

// Without close_range and /proc the numbers up to the open-file limit are
// swept. One call per number costs over a second per start at a limit of
// 2^20; the sweep instead asks which numbers are open a batch at a time and
// makes a call of its own only for those.
TEST_F(ProcessTest, TheSweepWithoutProcCallsOnlyOnOpenNumbersUpToAWideLimit) {
#if !defined(__x86_64__) && !defined(__aarch64__)
  GTEST_SKIP() << "no filter for this architecture";
#endif
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (::geteuid() != 0 && files.rlim_max < 4096) GTEST_SKIP() << "the open-file limit cannot be raised";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(start_with_a_wide_limit_and_no_proc()), ::testing::ExitedWithCode(0), "");
}

// The body of the test below, in a process of its own (the limits stay
// there); its exit status says what went wrong.
int start_after_the_descriptor_limit_was_raised() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_max < 1024) return 2;
  const rlimit low{256, files.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return 2;
  const auto raised = fd::raise_descriptor_limit();
  if (!raised || raised->was != 256 || raised->now != files.rlim_max) return 3;
  SpawnOptions o(StartKind::Attended);
  o.program = "/bin/sh";
  o.args = {"-c", "ulimit -n"};
  auto r = run(o, {}, 60s);
  if (!r.ok()) return 4;
  if (r->out != "256\n" || !r->status.success()) {
    std::fprintf(stderr, "the start ended with %s, printing \"%s\"\n", r->status.describe().c_str(), r->out.c_str());
    return 5;
  }
  return 0;
}

// The agent raises its own soft descriptor limit for the connections it
// holds; a program it starts gets the limit the agent was started with, kept
// low for programs that cannot use high descriptor numbers.
TEST_F(ProcessTest, AStartedProgramGetsTheDescriptorLimitTheAgentWasStartedWith) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(start_after_the_descriptor_limit_was_raised()), ::testing::ExitedWithCode(0), "");
}

TEST(FindProgram, LooksUpAsExecvpDoes) {
  testing::TempDir dir;
  const auto tool = dir.write("b/tool", "#!/bin/sh\n");
  ::chmod(tool.c_str(), 0755);
  dir.write("a/tool", "not executable");
  std::filesystem::create_directories(dir.path() / "c" / "tool");
  const std::string search = (dir.path() / "c").string() + ":" + (dir.path() / "a").string() + ":" +
                              (dir.path() / "b").string();
  EXPECT_EQ(find_program("tool", search), tool);
  EXPECT_EQ(find_program("missing", search), std::nullopt);
  EXPECT_EQ(find_program("./x/y", search), std::filesystem::path("./x/y"));
  EXPECT_EQ(find_program("sh", std::nullopt), std::filesystem::path("/bin/sh"));
}

// A confined child: it runs as an unprivileged user without any capability,
// reads what that user may read, executes only the listed programs (and
// what loads them) and writes only beneath the listed folders and to
// /dev/null, whatever it is asked to do.
class ConfinedStart : public ProcessTest {
 protected:
  void SetUp() override {
    if (!confinement_available()) GTEST_SKIP() << "this kernel cannot confine";
    if (::geteuid() != 0) GTEST_SKIP() << "a confined start takes another user's identity: root only";
    // The user reaches its programs; only it writes in "allowed".
    ::chmod(dir_.path().c_str(), 0755);
    std::filesystem::create_directories(dir_.path() / "allowed");
    std::filesystem::create_directories(dir_.path() / "outside");
    ASSERT_EQ(::chown((dir_.path() / "allowed").c_str(), kRunUser, kRunUser), 0);
    allowed_.reset(::open((dir_.path() / "allowed").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(allowed_);
  }

  // The folder "allowed", held.
  std::vector<WritableFolder> allowed() const { return {WritableFolder{allowed_.get(), dir_.path() / "allowed"}}; }

  // Runs `program` confined as the test's own user.
  Result<RunOutput> confined_run(SpawnOptions o, std::vector<std::filesystem::path> executables,
                                 std::uint64_t max_memory = kMaxConfinedMemoryBytes) {
    o.cwd = dir_.path();
    o.run_as = RunAs{kRunUser, kRunUser, {kRunUser}};
    o.confine = Confinement{std::move(executables), allowed()};
    o.confine->max_memory_bytes = max_memory;
    return run(o, {}, 10s);
  }

  // Runs `body` as a "#!/bin/sh" script, which may start the listed programs.
  RunOutput script(const std::string& body, std::vector<std::filesystem::path> executables = {}) {
    const auto file = dir_.write("script-" + std::to_string(++scripts_), "#!/bin/sh\n" + body + "\n");
    ::chmod(file.c_str(), 0755);
    executables.push_back(file);
    SpawnOptions o(StartKind::Attended);
    o.program = file.string();
    auto r = confined_run(o, std::move(executables));
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : RunOutput{};
  }

  // Runs a program with `args`, listed alone.
  RunOutput program(const std::string& path, std::vector<std::string> args) {
    SpawnOptions o(StartKind::Attended);
    o.program = path;
    o.args = std::move(args);
    auto r = confined_run(o, {path});
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : RunOutput{};
  }

  // A user of this test program's own, never a shared account.
  static inline const uid_t kRunUser = testing::own_test_uid(0);
  testing::TempDir dir_;
  fd::UniqueFd allowed_;
  int scripts_ = 0;
};

TEST_F(ConfinedStart, WritesOnlyBeneathTheAllowedFoldersAndDevNull) {
  dir_.write("outside/old", "kept");
  auto r = script(
      "echo a > allowed/new && mkdir allowed/sub && echo b > allowed/sub/f && mv allowed/sub/f allowed/g"
      " && echo ok; echo x > /dev/null && echo null-ok;"
      " echo x > outside/f || echo refused-create; echo x >> outside/old || echo refused-append;"
      " mkdir outside/d || echo refused-mkdir; cat outside/old",
      {"/bin/mkdir", "/bin/mv", "/bin/cat"});
  EXPECT_EQ(r.out, "ok\nnull-ok\nrefused-create\nrefused-append\nrefused-mkdir\nkept") << r.err;
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "allowed" / "g"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "outside" / "f"));
}

TEST_F(ConfinedStart, AScriptStartsOnlyTheListedProgramsAndWhatLoadsThem) {
  // /bin/ls is not listed: the kernel refuses it, the script goes on.
  auto r = script("echo in-script > allowed/s\n/bin/ls / > /dev/null || echo refused-ls\n/bin/echo listed",
                  {"/bin/echo"});
  EXPECT_EQ(r.out, "refused-ls\nlisted\n") << r.err;
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "allowed" / "s"));
}

// A listed program that is no script starts nothing after its own start,
// not even through its own loader, which it may execute: the second start
// fails with a permission error and nothing runs.
TEST_F(ConfinedStart, AProgramStartsNothingAfterItsOwnStart) {
  for (const char* again : {"/usr/bin/ld.so", "/usr/bin/find"}) {
    auto find = program("/usr/bin/find", {".", "-maxdepth", "0", "-exec", again, "/usr/bin/id", ";"});
    EXPECT_EQ(find.out, "") << again << ": " << find.err;
    EXPECT_NE(find.err.find(again), std::string::npos) << find.err;
    EXPECT_NE(find.err.find(": Operation not permitted\n"), std::string::npos) << find.err;
  }
}

// The child's own view of itself: the user's identity, no capability in
// any set, no new privileges.
TEST_F(ConfinedStart, TheChildRunsAsItsUserWithoutAnyCapability) {
  auto r = script(
      "while read -r name value; do case $name in Uid:|Gid:|Groups:|Cap*|NoNewPrivs:) echo \"$name $value\";; "
      "esac; done < /proc/self/status");
  const std::string id = std::to_string(kRunUser);
  EXPECT_EQ(r.out,
            "Uid: " + id + "\t" + id + "\t" + id + "\t" + id + "\nGid: " + id + "\t" + id + "\t" + id + "\t" + id +
                "\nGroups: " + id + "\n"
            "CapInh: 0000000000000000\nCapPrm: 0000000000000000\nCapEff: 0000000000000000\n"
            "CapBnd: 0000000000000000\nCapAmb: 0000000000000000\nNoNewPrivs: 1\n")
      << r.err;
}

// Whatever the child started ends with it, a new session included: the
// first process of the child's process namespace is the child itself.
TEST_F(ConfinedStart, EverythingTheChildStartedEndsWithIt) {
  const std::string marker = "3599." + std::to_string(::getpid());
  auto r = script("/usr/bin/setsid -f /bin/sleep " + marker + "\necho left", {"/usr/bin/setsid", "/bin/sleep"});
  EXPECT_EQ(r.out, "left\n") << r.err;
  int left = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto cmdline = testing::TempDir::read(entry.path() / "cmdline");
    if (cmdline && cmdline->find(marker) != std::string::npos) ++left;
  }
  EXPECT_EQ(left, 0);
}

// The child's user holds a bounded number of processes.
TEST_F(ConfinedStart, TheChildsUserHoldsABoundedNumberOfProcesses) {
  auto r = script("ulimit -p; ulimit -H -p; ulimit -n; ulimit -H -n");
  EXPECT_EQ(r.out, std::to_string(kMaxConfinedProcesses) + "\n" + std::to_string(kMaxConfinedProcesses) +
                       "\n1023\n1023\n")
      << r.err;
}

// No process outside the child is reached: the agent gets no signal, an
// abstract unix socket of the agent's takes no connection (from Landlock
// version 6 on; before it, the user's own rights are all that hold).
TEST_F(ConfinedStart, SignalsAndAbstractSocketsStayInside) {
  auto kill = script("kill -0 " + std::to_string(::getpid()) + " 2>/dev/null && echo signalled || echo refused");
  EXPECT_EQ(kill.out, "refused\n") << kill.err;
  if (landlock_abi() < 6) GTEST_SKIP() << "this kernel does not scope abstract sockets";
  const std::string name = "vesk-confined-test-" + std::to_string(::getpid());
  fd::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  auto connect = program("/usr/bin/python3",
                         {"-c", "import socket\ns = socket.socket(socket.AF_UNIX)\ntry:\n  s.connect('\\0" + name +
                                    "')\n  print('connected')\nexcept OSError as e:\n  print(e.errno)\n"});
  EXPECT_EQ(connect.out, std::to_string(EPERM) + "\n") << connect.err;
}

// A program (or its interpreter) that the confined child, or anyone but
// root, could change is not started; nor is a child asked to run as root.
// Each process and thread of a confined child gets an ordinary stack of its
// own, whatever the agent runs with ("unlimited" included), and never more
// than a small share of the memory bound: a new thread's stack is sized by
// the limit and counted against that bound, so a stack as large as the
// bound leaves room for no thread. Nothing run may raise it.
TEST_F(ConfinedStart, TheStackIsOrdinaryWhateverTheAgentsAndCannotBeRaised) {
  const testing::ScopedLimit stack(RLIMIT_STACK);
  if (stack.saved().rlim_max != RLIM_INFINITY) GTEST_SKIP() << "this test process may not take an unlimited stack";
  ASSERT_TRUE(stack.set(rlimit{RLIM_INFINITY, RLIM_INFINITY}));
  const auto file = dir_.write("stack", "#!/bin/sh\nulimit -s unlimited 2>/dev/null && echo raised; ulimit -s; ulimit -H -s\n");
  ::chmod(file.c_str(), 0755);
  const struct {
    std::uint64_t bound;
    std::string kib;
  } cases[] = {{kMaxConfinedMemoryBytes, "8192"}, {std::uint64_t{32} << 20, "2048"}, {std::uint64_t{16} << 20, "1024"}};
  for (const auto& c : cases) {
    SpawnOptions o(StartKind::Attended);
    o.program = file.string();
    auto r = confined_run(o, {file}, c.bound);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->out, c.kib + "\n" + c.kib + "\n") << c.bound << ": " << r->err;
  }
}

// Memory the per-process bound does not count, and that no process would
// answer for once it is let go (a memory file, a System V segment, a shared
// anonymous mapping), cannot be made by the program or a script's
// interpreter; private memory below the bound still can.
TEST_F(ConfinedStart, MemoryBeyondTheBoundCannotBeMade) {
  const std::string python = "/usr/bin/python3";
  if (::access(python.c_str(), X_OK) != 0) GTEST_SKIP() << python << " is needed to ask for such memory";
  const std::string code =
      "import ctypes, mmap, os\n"
      "out = []\n"
      "try:\n  os.memfd_create('m'); out.append('memfd')\nexcept OSError as e: out.append(str(e.errno))\n"
      "libc = ctypes.CDLL(None, use_errno=True)\n"
      "out.append('shm' if libc.shmget(0, 1 << 20, 0o1600) >= 0 else str(ctypes.get_errno()))\n"
      "for flags in (mmap.MAP_SHARED, mmap.MAP_PRIVATE):\n"
      "  try:\n    mmap.mmap(-1, 1 << 20, flags=flags).write(b'x'); out.append('mapped')\n"
      "  except OSError as e: out.append(str(e.errno))\n"
      "print(' '.join(out))\n";
  const std::string refused = std::to_string(EPERM) + " " + std::to_string(EPERM) + " " + std::to_string(EPERM) +
                              " mapped\n";
  auto as_program = program(python, {"-c", code});
  EXPECT_EQ(as_program.out, refused) << as_program.err;
  const auto file = dir_.write("memory.py", "#!" + python + "\n" + code);
  ::chmod(file.c_str(), 0755);
  SpawnOptions o(StartKind::Attended);
  o.program = file.string();
  auto as_script = confined_run(o, {file});
  ASSERT_TRUE(as_script.ok()) << as_script.error().message();
  EXPECT_EQ(as_script->out, refused) << as_script->err;
}

TEST_F(ConfinedStart, WhatOthersCouldChangeIsNotStarted) {
  const auto marker = dir_.path() / "outside" / "ran";
  const std::string body = "#!/bin/sh\ntouch " + marker.string() + "\n";
  const auto writable_folder = dir_.path() / "theirs";
  std::filesystem::create_directories(writable_folder);
  ASSERT_EQ(::chown(writable_folder.c_str(), kRunUser, kRunUser), 0);
  struct Case {
    std::string name;
    std::filesystem::path file;
    mode_t mode;
    std::string want;
  };
  const Case cases[] = {
      {"beneath an allowed folder", dir_.path() / "allowed" / "tool", 0755,
       (dir_.path() / "allowed").string() + " may be changed by " + std::to_string(kRunUser)},
      {"in a folder of another user's", writable_folder / "tool", 0755,
       writable_folder.string() + " may be changed by " + std::to_string(kRunUser)},
      {"writable by its group", dir_.path() / "group-tool", 0775,
       (dir_.path() / "group-tool").string() + " may be changed by the members of its group"},
      {"an interpreter others may change", dir_.path() / "indirect", 0755,
       (dir_.path() / "allowed").string() + " may be changed by " + std::to_string(kRunUser)},
  };
  for (const Case& c : cases) {
    std::filesystem::path file = c.file;
    if (c.name == "an interpreter others may change") {
      ASSERT_TRUE(std::filesystem::exists(dir_.path() / "allowed" / "tool"));
      dir_.write("indirect", "#!" + (dir_.path() / "allowed" / "tool").string() + "\n");
    } else {
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file) << body;
    }
    ::chmod(file.c_str(), c.mode);
    SpawnOptions o(StartKind::Attended);
    o.program = file.string();
    auto r = confined_run(o, {file, "/usr/bin/touch"});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().is(ProcessErrc::Exposed)) << c.name;
    EXPECT_NE(r.error().message().find("cannot start " + file.string() + ": "), std::string::npos) << c.name;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << c.name << ": " << r.error().message();
    EXPECT_FALSE(std::filesystem::exists(marker)) << c.name;
  }
  SpawnOptions as_root = sh("touch " + marker.string());
  as_root.run_as = RunAs{0, 0, {}};
  as_root.confine = Confinement{{"/bin/sh", "/usr/bin/touch"}, {}};
  auto r = run(as_root, {}, 10s);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ProcessErrc::Confine));
  EXPECT_EQ(r.error().message(), "cannot start /bin/sh: a confined program must run as a user other than root");
  as_root.run_as.reset();
  EXPECT_FALSE(run(as_root, {}, 10s).ok());
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// A start without root's rights fails at its first step that needs them:
// refused with that step's text, and nothing runs.
TEST_F(ConfinedStart, AStepThatFailsStartsNothing) {
  const auto marker = dir_.path() / "allowed" / "ran";
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t helper = ::fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    // The helper gives up root, then asks for a confined start.
    if (::syscall(SYS_setresgid, kRunUser, kRunUser, kRunUser) != 0 ||
        ::syscall(SYS_setresuid, kRunUser, kRunUser, kRunUser) != 0) {
      ::_exit(2);
    }
    SpawnOptions o = sh("touch " + marker.string());
    o.run_as = RunAs{kRunUser, kRunUser, {}};
    o.confine = Confinement{{"/bin/sh", "/usr/bin/touch"}, allowed()};
    auto r = run(o, {}, 10s);
    const std::string text = r.ok() ? "started" : r.error().message();
    (void)!::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(report[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(helper, &status, 0), helper);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(text, "cannot start /bin/sh: cannot give the program process and IPC namespaces of its own: Operation not permitted");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// What a confined child may change at each Landlock version the code
// knows, set for the test up to this kernel's: nothing outside the allowed
// folder is written, created, renamed or removed, and a file it does not own
// is not truncated, at any of them (a folder of the child's own user
// outside, so that only the kernel's confinement can refuse). Moving a file
// between allowed folders needs version 2; truncating its own file by name
// outside is refused from version 3 on, before it only its own rights bound
// truncation.
TEST_F(ConfinedStart, AtEachLandlockVersionNothingOutsideTheAllowedFolderChanges) {
  const std::string python = "/usr/bin/python3";
  if (::access(python.c_str(), X_OK) != 0) GTEST_SKIP() << python << " is needed for the calls";
  const std::string code =
      "import errno, os, sys\n"
      "a, o = sys.argv[1], sys.argv[2]\n"
      "out = []\n"
      "def t(name, f):\n"
      "  try:\n    f(); out.append(name + ':ok')\n"
      "  except OSError as e:\n"
      "    out.append(name + (':refused' if e.errno in (errno.EACCES, errno.EPERM, errno.EXDEV) else ':' + str(e.errno)))\n"
      "def make(p, flags): os.close(os.open(p, flags, 0o644))\n"
      "t('create', lambda: make(o + '/new', os.O_WRONLY | os.O_CREAT))\n"
      "t('append', lambda: make(o + '/mine', os.O_WRONLY | os.O_APPEND))\n"
      "t('open-truncate', lambda: make(o + '/mine', os.O_WRONLY | os.O_TRUNC))\n"
      "t('mkdir', lambda: os.mkdir(o + '/d'))\n"
      "t('unlink', lambda: os.unlink(o + '/mine'))\n"
      "t('rmdir', lambda: os.rmdir(o + '/empty'))\n"
      "t('rename', lambda: os.rename(o + '/mine', o + '/renamed'))\n"
      "t('symlink', lambda: os.symlink('mine', o + '/link'))\n"
      "t('fifo', lambda: os.mkfifo(o + '/fifo'))\n"
      "t('truncate-theirs', lambda: os.truncate(o + '/theirs', 0))\n"
      "t('read-truncate-theirs', lambda: make(o + '/theirs', os.O_RDONLY | os.O_TRUNC))\n"
      "t('inside', lambda: (make(a + '/new', os.O_WRONLY | os.O_CREAT), os.mkdir(a + '/sub'),"
      " os.truncate(a + '/new', 0)))\n"
      "make(a + '/moved', os.O_WRONLY | os.O_CREAT)\n"
      "t('move-inside', lambda: os.rename(a + '/moved', a + '/sub/moved'))\n"
      "t('move-out', lambda: os.rename(a + '/new', o + '/new'))\n"
      "t('truncate-mine', lambda: os.truncate(o + '/mine', 0))\n"
      "print(' '.join(out))\n";
  for (const int abi : {1, 2, 3, 5}) {
    if (abi > landlock_abi()) continue;
    SCOPED_TRACE("Landlock version " + std::to_string(abi));
    testing::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const auto allowed = dir.path() / "allowed";
    const auto outside = dir.path() / "outside";
    std::filesystem::create_directories(allowed);
    std::filesystem::create_directories(outside / "empty");
    dir.write("outside/mine", "mine");
    dir.write("outside/theirs", "theirs");
    for (const auto& own : {allowed, outside, outside / "empty", outside / "mine"}) {
      ASSERT_EQ(::chown(own.c_str(), kOwnUser, kOwnUser), 0);
    }
    fd::UniqueFd held(::open(allowed.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    SpawnOptions o(StartKind::Attended);
    o.program = python;
    o.args = {"-I", "-c", code, allowed.string(), outside.string()};
    o.run_as = RunAs{kOwnUser, kOwnUser, {}};
    o.confine = Confinement{{python}, {WritableFolder{held.get(), allowed}}};
    set_landlock_abi_for_test(abi);
    auto r = run(o, {}, 20s);
    set_landlock_abi_for_test(std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const std::string move_inside = abi >= 2 ? "ok" : "refused";
    const std::string truncate_mine = abi >= 3 ? "refused" : "ok";
    EXPECT_EQ(r->out, "create:refused append:refused open-truncate:refused mkdir:refused unlink:refused "
                      "rmdir:refused rename:refused symlink:refused fifo:refused truncate-theirs:refused "
                      "read-truncate-theirs:refused inside:ok move-inside:" + move_inside +
                      " move-out:refused truncate-mine:" + truncate_mine + "\n")
        << r->err;
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(outside)) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"empty", "mine", "theirs"}));
    EXPECT_EQ(testing::TempDir::read(outside / "theirs"), "theirs");
    EXPECT_EQ(testing::TempDir::read(outside / "mine"), abi >= 3 ? "mine" : "");
  }
}

// Before Landlock version 6 the kernel cannot keep a child's abstract unix
// sockets in: its own network namespace does, and closes the loopback
// services to it as well; from version 6 the kernel scopes the sockets and
// the network stays. Either way no process outside gets its signals: it
// sees none (its process namespace), and its first process is another
// user's.
TEST_F(ConfinedStart, BeforeVersionSixTheChildHasANetworkOfItsOwn) {
  const std::string python = "/usr/bin/python3";
  if (::access(python.c_str(), X_OK) != 0) GTEST_SKIP() << python << " is needed for the calls";
  const std::string name = "vesk-network-test-" + std::to_string(::getpid());
  fd::UniqueFd abstract(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(abstract.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(abstract.get(), 4), 0);
  fd::UniqueFd service(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(service.get(), reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0);
  ASSERT_EQ(::listen(service.get(), 4), 0);
  socklen_t size = sizeof loopback;
  ASSERT_EQ(::getsockname(service.get(), reinterpret_cast<sockaddr*>(&loopback), &size), 0);
  const std::string code =
      "import errno, os, socket, sys\n"
      "def t(f):\n"
      "  try:\n    f(); return 'ok'\n"
      "  except OSError as e: return errno.errorcode[e.errno]\n"
      "print(t(lambda: socket.socket(socket.AF_UNIX).connect('\\0" + name + "')),"
      " t(lambda: socket.create_connection(('127.0.0.1', " + std::to_string(ntohs(loopback.sin_port)) + "), 2)),"
      " t(lambda: os.kill(" + std::to_string(::getpid()) + ", 0)), t(lambda: os.kill(1, 0)))\n";
  const int kernel = landlock_abi();
  for (const int abi : {5, kernel}) {
    if (abi > kernel) continue;
    SCOPED_TRACE("Landlock version " + std::to_string(abi));
    SpawnOptions o(StartKind::Attended);
    o.program = python;
    o.args = {"-I", "-c", code};
    o.run_as = RunAs{kOwnUser, kOwnUser, {}};
    o.confine = Confinement{{python}, {}};
    set_landlock_abi_for_test(abi);
    auto r = run(o, {}, 20s);
    set_landlock_abi_for_test(std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->out, abi >= kScopeAbi ? "EPERM ok ESRCH EPERM\n" : "ECONNREFUSED ENETUNREACH ESRCH EPERM\n")
        << r->err;
  }
}

TEST_F(ConfinedStart, AnUnlistedProgramDoesNotStart) {
  SpawnOptions o = sh("echo started");
  auto r = confined_run(o, {"/bin/ls"});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ProcessErrc::Spawn));
  EXPECT_EQ(r.error().cause()->message(), "Permission denied");
}

// An account someone logs in with is told from one that no one can: its
// shell is one /etc/shells lists. A uid without an account has none.
TEST(LoginShell, OnlyAnAccountWhoseShellIsListed) {
  if (::getpwuid(0) != nullptr && std::string(::getpwuid(0)->pw_shell) == "/bin/bash") {
    EXPECT_EQ(login_shell(0), "/bin/bash");
  }
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody != nullptr && std::string(nobody->pw_shell).ends_with("nologin")) {
    EXPECT_EQ(login_shell(nobody->pw_uid), std::nullopt);
  }
  for (uid_t unaccounted = 62999; unaccounted > 62000; --unaccounted) {
    if (::getpwuid(unaccounted) != nullptr) continue;
    EXPECT_EQ(login_shell(unaccounted), std::nullopt);
    break;
  }
}

TEST(LookupUser, NamesAndIdsOfUsersOtherThanRoot) {
  auto nobody = lookup_user("nobody");
  ASSERT_TRUE(nobody.ok()) << nobody.error().message();
  EXPECT_EQ(nobody->uid, 65534u);
  EXPECT_EQ(nobody->gid, 65534u);
  EXPECT_EQ(nobody->groups, std::vector<gid_t>{65534});
  auto ids = lookup_user("65534:1234");
  ASSERT_TRUE(ids.ok()) << ids.error().message();
  EXPECT_EQ(ids->uid, 65534u);
  EXPECT_EQ(ids->gid, 1234u);
  EXPECT_TRUE(ids->groups.empty());
  struct Case {
    std::string user;
    std::string want;
  };
  const Case refused[] = {
      {"root", "user root is root"},
      {"0:65534", "user 0:65534 is root"},
      {"65534:0", "user 65534:0 is root"},
      {"vesk-no-such-user", "user vesk-no-such-user does not exist"},
      {"", "user  does not exist"},
      {"65534:", "user 65534: does not exist"},
      {"0x10:5", "user 0x10:5 does not exist"},
      {"-1:5", "user -1:5 does not exist"},
      {"4294967295:5", "user 4294967295:5 does not exist"},
      {"4294967296:5", "user 4294967296:5 does not exist"},
      {"+5:5", "user +5:5 does not exist"},
      {" 5:5", "user  5:5 does not exist"},
  };
  for (const Case& c : refused) {
    auto r = lookup_user(c.user);
    ASSERT_FALSE(r.ok()) << c.user;
    EXPECT_TRUE(r.error().is(ProcessErrc::Identity)) << c.user;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// Where the kernel cannot confine, nothing starts at all.
TEST_F(ProcessTest, AConfinedStartIsRefusedWhereTheKernelCannotConfine) {
  testing::TempDir dir;
  const auto marker = dir.path() / "ran";
  fd::UniqueFd held(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  set_landlock_abi_for_test(0);
  SpawnOptions o = sh("touch " + marker.string());
  o.run_as = RunAs{kOwnUser, kOwnUser, {}};
  o.confine = Confinement{{"/bin/sh"}, {WritableFolder{held.get(), dir.path()}}};
  auto r = run(o, {}, 10s);
  set_landlock_abi_for_test(std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ProcessErrc::Confine));
  EXPECT_EQ(r.error().message(), "cannot start /bin/sh: this kernel cannot confine a program (it offers no "
                                 "Landlock: Linux 5.13 or later, with Landlock switched on, is needed)");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(CurrentExecutable, NamesThisTestBinary) {
  auto p = current_executable();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->filename(), "vesk_platform_process_tests");
}

}  // namespace
}  // namespace vesk::platform::process

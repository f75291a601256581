#include "platform/process/trusted_program.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "platform/process/process.h"
#include "tests/support/own_uid.h"
#include "tests/support/temp_dir.h"

namespace vesk::platform::process {
namespace {

namespace fs = std::filesystem;

// A program is started as the agent's own user: its way may be the agent's
// or root's, never a third user's, whether it is named by path or found on
// PATH; a program that is not there is left to fail at its start.
TEST(TrustedProgram, RefusesAWayAThirdUserMayChangeByPathAndOnPath) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  const uid_t kOther = vesk::testing::own_test_uid(0);
  testing::TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
  const fs::path mine = tmp.write("mine/tool", "#!/bin/sh\n");
  const fs::path theirs = tmp.write("theirs/tool", "#!/bin/sh\n");
  for (const fs::path& p : {mine, theirs}) ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
  ASSERT_EQ(::chown((base / "theirs").c_str(), kOther, kOther), 0);

  auto found = trusted_program(mine.string(), std::nullopt, ::geteuid());
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(found->path(), mine);
  EXPECT_GE(found->fd(), 0);
  EXPECT_TRUE(found->script());
  found = trusted_program("tool", (base / "mine").string() + ":/usr/bin", ::geteuid());
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(found->path(), mine);

  const std::string refusal = (base / "theirs").string() + " may be changed by " + std::to_string(kOther) + " (uid " +
                              std::to_string(kOther) + "), its owner";
  auto by_path = trusted_program(theirs.string(), std::nullopt, ::geteuid());
  ASSERT_FALSE(by_path.ok());
  EXPECT_EQ(by_path.error().message(), refusal);
  // On PATH a folder of a third user's is not looked in at all.
  auto on_path = trusted_program("tool", (base / "theirs").string() + ":" + (base / "mine").string(), ::geteuid());
  ASSERT_TRUE(on_path.ok()) << on_path.error().message();
  EXPECT_EQ(on_path->path(), mine);
  EXPECT_EQ(judged_search((base / "theirs").string() + ":" + (base / "mine").string() + ":.::relative", ::geteuid()),
            (base / "mine").string());
  // The same folder is the agent's own when the agent is that user.
  EXPECT_TRUE(trusted_program(theirs.string(), std::nullopt, kOther).ok());

  for (const std::string& name : {(base / "none" / "tool").string(), (base / "mine" / "none").string(),
                                  std::string("vesk-no-such-tool")}) {
    auto missing = trusted_program(name, (base / "mine").string(), ::geteuid());
    ASSERT_FALSE(missing.ok()) << name;
    EXPECT_TRUE(missing.error().is(TrustedProgramErrc::NotFound)) << name;
    EXPECT_EQ(missing.error().message(), name + " not found");
  }
}

// `start` on a thread: its outcome, or "held" when it has not returned
// within a generous time (a writer then opens the pipe at `fifo`, which
// lets a start that waits on it go on, so a failing test still ends).
template <typename Start>
std::string outcome_of(const std::filesystem::path& fifo, Start start) {
  std::future<std::string> done = std::async(std::launch::async, start);
  if (done.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return done.get();
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  (void)done.get();
  if (writer >= 0) ::close(writer);
  return "held";
}

// A named pipe put at a program's name (where another user may put one) is
// refused at once: judging it, opening it and a confined start of it never
// wait for a writer.
TEST(TrustedProgram, ANamedPipeAtAProgramsNameIsRefusedAtOnce) {
  testing::TempDir tmp;
  const fs::path fifo = fs::canonical(tmp.path()) / "tool";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0755), 0);
  const auto message = [](const Error& e) { return e.cause() != nullptr ? e.cause()->message() : e.message(); };

  EXPECT_EQ(outcome_of(fifo, [&] {
              auto judged = trusted_program(fifo.string(), std::nullopt, ::geteuid());
              return judged.ok() ? std::string("judged") : message(judged.error());
            }),
            "not a regular file");
  // On PATH a pipe is no program at all.
  EXPECT_EQ(outcome_of(fifo, [&] {
              auto judged = trusted_program("tool", fifo.parent_path().string(), ::geteuid());
              return judged.ok() ? std::string("judged") : judged.error().message();
            }),
            "tool not found");
  EXPECT_EQ(outcome_of(fifo, [&] {
              SpawnOptions o(StartKind::Attended);
              o.program = fifo.string();
              o.run_as = RunAs{testing::own_test_uid(1), testing::own_test_uid(1), {}};
              o.confine = Confinement{};
              Result<Child> started = spawn(o);
              return started.ok() ? std::string("started") : message(started.error());
            }),
            "not a regular file");
}

// A device put at a listed program's name (a link of a user's to it, or
// one of root's) is never opened: the judge looks at each step on path
// descriptors and opens only a regular file it has judged. Seen on a device
// of the test's own, watched for any open.
TEST(TrustedProgram, ALinkToADeviceAtAProgramsNameOpensNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a device and give a link away";
  const uid_t kOther = vesk::testing::own_test_uid(0);
  testing::TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
  const fs::path device = base / "device";
  ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);  // as /dev/null
  fd::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch);
  ASSERT_GE(::inotify_add_watch(watch.get(), device.c_str(), IN_OPEN), 0);
  const fs::path theirs = base / "theirs-tool";
  const fs::path roots = base / "root-tool";
  ASSERT_EQ(::symlink(device.c_str(), theirs.c_str()), 0);
  ASSERT_EQ(::lchown(theirs.c_str(), kOther, kOther), 0);
  ASSERT_EQ(::symlink(device.c_str(), roots.c_str()), 0);

  const auto refusal = [](const Result<HeldProgram>& r) {
    if (r.ok()) return std::string("held");
    return r.error().cause() != nullptr ? r.error().cause()->message() : r.error().message();
  };
  EXPECT_EQ(refusal(trusted_program(theirs.string(), std::nullopt, ::geteuid())),
            theirs.string() + " may be changed by " + std::to_string(kOther) + " (uid " + std::to_string(kOther) +
                "), its owner");
  EXPECT_EQ(refusal(trusted_program(roots.string(), std::nullopt, ::geteuid())), "not a regular file");
  // On PATH a device is no program at all.
  EXPECT_TRUE(trusted_program("root-tool", base.string(), ::geteuid()).error().is(TrustedProgramErrc::NotFound));
  for (const fs::path& name : {theirs, roots}) {
    SpawnOptions o(StartKind::Attended);
    o.program = name.string();
    o.run_as = RunAs{testing::own_test_uid(1), testing::own_test_uid(1), {}};
    o.confine = Confinement{{name}, {}};
    EXPECT_FALSE(spawn(o).ok()) << name;
  }
  // Listed beside the program a confined run starts, as every listed
  // program is at every run: the run's ruleset holds what the judge held.
  SpawnOptions listed(StartKind::Attended);
  listed.program = "/bin/true";
  listed.run_as = RunAs{testing::own_test_uid(1), testing::own_test_uid(1), {}};
  listed.confine = Confinement{{"/bin/true", theirs, roots}, {}};
  (void)run(listed, {}, std::chrono::seconds(20));
  char events[4096];
  EXPECT_EQ(::read(watch.get(), events, sizeof events), -1) << "the device was opened";
}

// A script run through "#!/usr/bin/env NAME" runs the NAME found on the
// judged PATH the child gets: a folder of a third user's first on the PATH
// is skipped, and where only such a folder holds NAME nothing starts.
TEST(TrustedProgram, AScriptsEnvNeverRunsAProgramFromAFolderOfAnotherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  const uid_t kOther = vesk::testing::own_test_uid(0);
  testing::TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
  const fs::path marker = base / "theirs-ran";
  const fs::path theirs = tmp.write("theirs/vesk-env-tool", "#!/bin/sh\ntouch " + marker.string() + "\necho theirs\n");
  const fs::path mine = tmp.write("mine/vesk-env-tool", "#!/bin/sh\necho mine\n");
  const fs::path only = tmp.write("theirs/vesk-env-only", "#!/bin/sh\ntouch " + marker.string() + "\n");
  const fs::path script = tmp.write("script", "#!/usr/bin/env vesk-env-tool\n");
  const fs::path lonely = tmp.write("lonely", "#!/usr/bin/env vesk-env-only\n");
  for (const fs::path& p : {theirs, mine, only, script, lonely}) ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
  ASSERT_EQ(::chown((base / "theirs").c_str(), kOther, kOther), 0);
  const std::string path = "PATH=" + (base / "theirs").string() + ":" + (base / "mine").string() + ":/usr/bin:/bin";

  SpawnOptions o(StartKind::Attended);
  o.program = script.string();
  o.env = std::vector<std::string>{path};
  Result<RunOutput> ran = run(o, {}, std::chrono::seconds(20));
  ASSERT_TRUE(ran.ok()) << ran.error().message();
  EXPECT_EQ(ran->out, "mine\n") << ran->err;

  o.program = lonely.string();
  Result<RunOutput> refused = run(o, {}, std::chrono::seconds(20));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "cannot start " + lonely.string() +
                                           ": the program its \"#!\" line has env run, vesk-env-only, is not found");
  EXPECT_FALSE(fs::exists(marker));
}

// A "#!/usr/bin/env" line is read as env reads it: an option that takes a
// value consumes it, "-S" splits its text into words, "--" ends the
// options, assignments are passed over, and the program is looked up on
// the PATH env is left with. Each line runs as env runs it, or is refused
// where env would run no program of the line's or another than judged.
TEST(TrustedProgram, AScriptsEnvLineIsReadAsEnvReadsIt) {
  if (::access("/usr/bin/env", X_OK) != 0 || ::access("/usr/bin/python3", X_OK) != 0) {
    GTEST_SKIP() << "needs /usr/bin/env and /usr/bin/python3";
  }
  testing::TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
  const fs::path tool = tmp.write("mine/vesk-env-tool", "#!/bin/sh\necho mine\n");
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  const std::string body = "import os\nprint(os.environ.get('LANG', 'unset'), os.environ.get('NAME', '-'), os.getcwd())\n";
  struct Case {
    std::string line;
    std::string out;      // what it prints when it runs
    std::string refusal;  // the reason when it is refused
  };
  const std::string cwd = base.string();
  const Case cases[] = {
      {"-S -u LANG python3", "unset - " + cwd + "\n", ""},
      {"-S -C / python3", "C.UTF-8 - /\n", ""},
      {"-S -i NAME=x python3", "unset x " + cwd + "\n", ""},
      {"-S -- python3", "C.UTF-8 - " + cwd + "\n", ""},
      {"--split-string=--unset=LANG  NAME='a b' python3", "unset a b " + cwd + "\n", ""},
      // env takes the whole word "-- python3" for a long option's name.
      {"-- python3", "", "env, as its \"#!\" line has it run, refuses its option -- python3"},
      // Without -S, " LANG python3" is the name unset, and env would run
      // the script itself, over and over.
      {"-u LANG python3", "", "env, as its \"#!\" line has it run, runs no program its line names"},
      // -i leaves env the C library's own PATH, where the tool is not.
      {"-S -i vesk-env-tool", "",
       "the program its \"#!\" line has env run, vesk-env-tool, is not found"},
      {"-S ${HOME}/python3", "",
       "env cannot split the \"-S\" text of its \"#!\" line: it names a variable, which env fills in itself"},
  };
  for (const Case& c : cases) {
    const fs::path script = tmp.write("script", "#!/usr/bin/env " + c.line + "\n" + body);
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    SpawnOptions o(StartKind::Attended);
    o.program = script.string();
    o.cwd = base;
    o.env = std::vector<std::string>{"PATH=/usr/bin:/bin:" + (base / "mine").string(), "LANG=C.UTF-8"};
    Result<RunOutput> ran = run(o, {}, std::chrono::seconds(20));
    if (c.refusal.empty()) {
      ASSERT_TRUE(ran.ok()) << c.line << ": " << ran.error().message();
      EXPECT_EQ(ran->out, c.out) << c.line << ": " << ran->err;
    } else {
      ASSERT_FALSE(ran.ok()) << c.line << ": " << (ran.ok() ? ran->out + ran->err : "");
      EXPECT_EQ(ran.error().message(), "cannot start " + script.string() + ": " + c.refusal) << c.line;
    }
  }
}

// A script started as another user is read by that user by its name: one
// the judge can hold but that user cannot reach (a folder of root's only
// root may enter) is refused before anything starts, the folder named.
TEST(TrustedProgram, AScriptAnotherUserCannotReachIsRefusedNamingTheFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a program as another user";
  testing::TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
  const fs::path closed = base / "closed";
  const fs::path script = tmp.write("closed/tool", "#!/bin/sh\necho ran\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);
  const uid_t user = testing::own_test_uid(1);
  SpawnOptions o(StartKind::Attended);
  o.program = script.string();
  o.run_as = RunAs{user, user, {}};
  Result<RunOutput> ran = run(o, {}, std::chrono::seconds(20));
  ASSERT_FALSE(ran.ok()) << ran->out << ran->err;
  EXPECT_EQ(ran.error().message(), "cannot start " + script.string() + ": the run's user (uid " + std::to_string(user) +
                                       ") may not enter " + closed.string() +
                                       " (Permission denied), and a script is read by its name");
  // Opened to that user, it runs.
  ASSERT_EQ(::chmod(closed.c_str(), 0755), 0);
  ran = run(o, {}, std::chrono::seconds(20));
  ASSERT_TRUE(ran.ok()) << ran.error().message();
  EXPECT_EQ(ran->out, "ran\n");
}

}  // namespace
}  // namespace vesk::platform::process

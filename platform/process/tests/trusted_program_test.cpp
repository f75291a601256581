#include "platform/process/trusted_program.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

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
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->path, mine);
  EXPECT_TRUE((*found)->file);
  found = trusted_program("tool", (base / "mine").string() + ":/usr/bin", ::geteuid());
  ASSERT_TRUE(found.ok()) << found.error().message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->path, mine);

  const std::string refusal = (base / "theirs").string() + " may be changed by " + std::to_string(kOther) + " (uid " +
                              std::to_string(kOther) + "), its owner";
  auto by_path = trusted_program(theirs.string(), std::nullopt, ::geteuid());
  ASSERT_FALSE(by_path.ok());
  EXPECT_EQ(by_path.error().message(), refusal);
  auto on_path = trusted_program("tool", (base / "theirs").string() + ":" + (base / "mine").string(), ::geteuid());
  ASSERT_FALSE(on_path.ok());
  EXPECT_EQ(on_path.error().message(), refusal);
  // The same folder is the agent's own when the agent is that user.
  EXPECT_TRUE(trusted_program(theirs.string(), std::nullopt, kOther).ok());

  auto missing = trusted_program((base / "none" / "tool").string(), std::nullopt, ::geteuid());
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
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
              Result<fd::UniqueFd> opened = open_program(fifo);
              return opened.ok() ? std::string("opened") : message(opened.error());
            }),
            "not a regular file");
  EXPECT_EQ(outcome_of(fifo, [&] {
              auto judged = trusted_program("tool", fifo.parent_path().string(), ::geteuid());
              // On PATH a pipe is no program at all; by its path it is refused.
              if (judged.ok() && !*judged) {
                judged = trusted_program(fifo.string(), std::nullopt, ::geteuid());
              }
              return judged.ok() ? std::string("judged") : message(judged.error());
            }),
            "not a regular file");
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

}  // namespace
}  // namespace vesk::platform::process

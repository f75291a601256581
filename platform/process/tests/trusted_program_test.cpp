#include "platform/process/trusted_program.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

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
  EXPECT_EQ(*found, mine);
  found = trusted_program("tool", (base / "mine").string() + ":/usr/bin", ::geteuid());
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(*found, mine);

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

}  // namespace
}  // namespace vesk::platform::process

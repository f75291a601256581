#include "host-agent/daemon/program_rights.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "host-agent/daemon/kinds.h"
#include "platform/identity/rights.h"
#include "host-agent/daemon/tests/test_users.h"
#include "tests/support/own_uid.h"
#include "tests/support/temp_dir.h"

namespace vesk::daemon {
namespace {

constexpr std::uint64_t kDevLightRights =
    platform::identity::right(CAP_SETUID) | platform::identity::right(CAP_SETGID);

// A program in a folder of its own; root's, closed to everybody else, as
// the test starts each case.
class ProgramOwner : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make the folders of root's and of another user";
    program = dir.write("opt/vesk/bin/agent", "not a program");
    interpreter = dir.write("tools/sh", "");
    for (const auto& p : {dir.path() / "opt", dir.path() / "opt/vesk", bin(), dir.path() / "tools"}) {
      ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
    }
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  }

  std::filesystem::path bin() const { return program.parent_path(); }

  std::string refusal(uid_t self = kAgent, std::uint64_t granted = kDevLightRights) const {
    auto checked = check_program_owner(program, self, granted);
    if (checked.ok()) return "ok";
    EXPECT_TRUE(checked.error().is(DaemonErrc::ProgramExposed)) << checked.error().message();
    return checked.error().message();
  }

  testing::TempDir dir;
  std::filesystem::path program;
  std::filesystem::path interpreter;
};

// The update layout (a program folder of the agent's user) and a
// drop-in's rights do not combine; each way out alone is fine.
TEST_F(ProgramOwner, AProgramTheAgentsUserOrAnyoneButRootMayReplaceIsRefusedWithRights) {
  EXPECT_EQ(refusal(), "ok");
  const std::string ways_out =
      ", so a program the agent starts could put another file in the agent's place, and the service host would "
      "start that file with these rights. Either install the program in a folder only root may change (owned by "
      "root, not writable by group or others, up to /) and point ExecStart= there, or remove the drop-in that "
      "grants the rights (the agent then updates itself without them); then start the agent again";

  ASSERT_EQ(::chown(bin().c_str(), kAgent, kAgent), 0);
  EXPECT_EQ(refusal(), "refusing to start with the rights a drop-in grants: " + bin().string() + ", on the way to " +
                           program.string() + ", may be changed by " + std::to_string(kAgent) + " (uid " +
                           std::to_string(kAgent) + "), its owner" + ways_out);
  // The ways out: no rights, or an agent that is root anyway.
  EXPECT_EQ(refusal(kAgent, 0), "ok");
  EXPECT_EQ(refusal(0), "ok");

  ASSERT_EQ(::chown(bin().c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(program.c_str(), kAgent, kAgent), 0);
  EXPECT_EQ(refusal().rfind("refusing to start with the rights a drop-in grants: " + program.string() +
                                " may be changed by " + std::to_string(kAgent),
                            0),
            0u);

  // Group and others' write bits, on the file or a folder above it; a
  // sticky folder of root's lets nobody else replace root's file.
  ASSERT_EQ(::chown(program.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(bin().c_str(), 0775), 0);
  EXPECT_NE(refusal().find(bin().string() + ", on the way to " + program.string() +
                           ", may be changed by the members of its group (gid 0)"),
            std::string::npos);
  ASSERT_EQ(::chmod(bin().c_str(), 01777), 0);
  EXPECT_EQ(refusal(), "ok");
  ASSERT_EQ(::chmod(bin().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir.path() / "opt").c_str(), 0757), 0);
  EXPECT_NE(refusal().find((dir.path() / "opt").string() + ", on the way to " + program.string() +
                           ", may be changed by every user"),
            std::string::npos);
}

// A real program is loaded through links of root's (/lib64/ld-linux...,
// whose own mode bits say every user may write): those are fine, a link of
// another user's is not.
TEST_F(ProgramOwner, LinksOnTheWayCountByTheirOwner) {
  std::filesystem::remove(program);
  std::filesystem::copy_file("/bin/true", program);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  EXPECT_EQ(refusal(), "ok");
  const auto link = dir.path() / "opt/vesk/current";
  std::filesystem::create_directory_symlink(bin(), link);
  program = link / "agent";
  EXPECT_EQ(refusal(), "ok");
  ASSERT_EQ(::lchown(link.c_str(), kAgent, kAgent), 0);
  EXPECT_NE(refusal().find(link.string() + ", on the way to " + program.string() + ", may be changed by " +
                           std::to_string(kAgent)),
            std::string::npos);

  // However many links follow one another: a link of root's, in root's
  // folder, to a link in a folder of the agent's user (which may re-point
  // it), to root's program.
  ASSERT_EQ(::lchown(link.c_str(), 0, 0), 0);
  const auto users = dir.path() / "users";
  std::filesystem::create_directory(users);
  ASSERT_EQ(::chown(users.c_str(), kAgent, kAgent), 0);
  std::filesystem::create_symlink(bin() / "agent", users / "current");
  std::filesystem::create_symlink("../../../users/current", bin() / "via");
  program = bin() / "via";
  EXPECT_NE(refusal().find(users.string() + ", on the way to " + program.string() + ", may be changed by " +
                           std::to_string(kAgent)),
            std::string::npos)
      << refusal();
}

// A script started with rights runs its interpreter with them: that file
// and its folders count as the program's.
TEST_F(ProgramOwner, AScriptsInterpreterIsPartOfTheProgram) {
  dir.write("opt/vesk/bin/agent", "#!" + interpreter.string() + " -e\n");
  EXPECT_EQ(refusal(), "ok");
  ASSERT_EQ(::chown(interpreter.parent_path().c_str(), kAgent, kAgent), 0);
  EXPECT_NE(refusal().find(interpreter.parent_path().string() + ", on the way to " + program.string() +
                           ", may be changed by " + std::to_string(kAgent)),
            std::string::npos);
}

}  // namespace
}  // namespace vesk::daemon

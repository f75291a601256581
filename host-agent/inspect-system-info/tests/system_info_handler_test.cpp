/*
 * Checks the system-info command at two levels: the path comparison alone, then the whole command
 * with a canned snapshot in place of the host's own. The fixture's run() installs a policy made
 * from the `allowed` member, sends one payload and flattens the outcome to a prefixed string, so a
 * test sets `allowed` before calling it. The allowed paths are looked up on the real file system,
 * which makes the folders created by the constructor part of the expected results.
 */
#include "host-agent/inspect-system-info/system_info_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "base/runtime/blocking_pool.h"
#include "json/core/reader.h"
#include "json/core/writer.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_async.h"
#include "tests/support/temp_dir.h"

namespace vesk::inspect_system_info {
namespace {

TEST(StateDirReachable, ComparesPathKeysComponentByComponent) {
  struct Case {
    std::string state_dir;
    std::vector<std::string> allowed;
    bool reachable;
  };
  // "/var/lib/Ves" is a prefix of the folder as text, but its third component "ves" differs from
  // "vesk". "/" has no components and still covers every rooted path. The entry ending in "logs"
  // has five components against the folder's four, so it cannot cover it. An empty state folder is
  // false even under "/".
  const Case cases[] = {
      {"/var/lib/Vesk/HostAgent/", {"/var/lib/"}, true},
      {"/var/lib/Vesk/HostAgent/", {"/var/lib/Ves"}, false},
      {"/var/lib/Vesk/HostAgent/", {"/VAR/LIB/vesk/hostagent"}, true},  // letter case does not matter
      {"/var/lib/Vesk/HostAgent/", {"/var/lib//Vesk\\"}, true},
      {"/var/lib/Vesk/HostAgent/", {"/srv", "/var"}, true},
      {"/var/lib/Vesk/HostAgent/", {"var/lib"}, false},  // a relative entry never covers a rooted folder
      {"/var/lib/Vesk/HostAgent/", {"/"}, true},
      {"/var/lib/Vesk/HostAgent/", {"/var/lib/Vesk/HostAgent/logs"}, false},
      {"C:\\ProgramData\\Vesk\\HostAgent\\", {"C:\\ProgramData\\"}, true},
      {"C:\\ProgramData\\Vesk\\HostAgent\\", {"C:\\ProgramData\\Ves"}, false},
      {"/var/lib/Vesk/HostAgent/", {}, false},
      {"", {"/"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(state_dir_reachable(c.state_dir, c.allowed), c.reachable)
        << c.state_dir << " under " << (c.allowed.empty() ? "<none>" : c.allowed.front());
  }
}

class SystemInfoCommand : public ::testing::Test {
 protected:
  SystemInfoCommand() {
    // Other names the tests use, "gone" and "state/Ves", are left out on purpose: they must show
    // up as missing.
    std::filesystem::create_directories(dir.path() / "state" / "Vesk" / "HostAgent");
    std::filesystem::create_directories(dir.path() / "logs");
  }

  // A snapshot as the collector gives it on a host without NVIDIA cards.
  static json::Value snapshot() {
    // Five runtimes and an empty gpus list are the source of the counts expected in the log line.
    return *json::parse(
        R"({"arch":"x86_64","gpus":[],"runtimes":[{"available":false,"runtime":"ollama"},)"
        R"({"available":false,"runtime":"llama.cpp"},{"available":false,"runtime":"vllm"},)"
        R"({"available":false,"runtime":"lmstudio"},{"available":false,"runtime":"mlx"}]})");
  }

  // "completed: <inspection block>", "invalid: text", "denied: text".
  std::string run(const std::string& payload, bool enabled = true) {
    inspection_policy::InspectionPolicy p;
    p.enabled = enabled;
    p.allowed_commands = {"ipconfig", "git status"};
    p.allowed_paths = allowed;
    testing::run_async(policy->replace(p));
    command::DeviceCommand cmd;
    cmd.id = "cmd-3";
    cmd.kind = command::DeviceCommandKind::AgentInspectSystemInfo;
    cmd.payload = *json::parse(payload);
    // Joining with an empty last part adds a trailing separator, which the reported state_dir
    // keeps. The command takes the context by reference, so it must live until run_async returns.
    const SystemInfoContext context{state, &pool, dir.path() / "state" / "Vesk" / "HostAgent" / "", snapshot};
    const handlers::HandlerOutput out = testing::run_async(inspect_system_info_run(context, cmd));
    if (const auto* c = std::get_if<handlers::Completed>(&out)) {
      // The inspection block is added to the snapshot; the rest has to come through unchanged, and
      // the runtimes stand for it here.
      EXPECT_EQ(json::write_compact(*c->result.find("runtimes")), json::write_compact(*snapshot().find("runtimes")));
      return "completed: " + json::write_compact(*c->result.find("inspection"));
    }
    if (const auto* i = std::get_if<handlers::Invalid>(&out)) return "invalid: " + i->message;
    if (const auto* d = std::get_if<handlers::Denied>(&out)) return "denied: " + d->message;
    return "other";
  }

  // Members are initialised in this order, and `state` is built from `policy` and `clock`, so it
  // must come after both.
  testing::TempDir dir;
  runtime::BlockingPool pool{1};
  FakeClock clock;
  inspection_policy::SharedInspectionPolicy policy = inspection_policy::new_inspection_policy_handle();
  inspect::SharedInspectState state = inspect::build_inspect_state(policy, clock);
  std::vector<std::string> allowed;
};

TEST_F(SystemInfoCommand, PayloadMustBeAnObjectOrNull) {
  const std::string accepted = run("{}");
  EXPECT_TRUE(accepted.starts_with("completed: ")) << accepted;
  // Unknown members are ignored: the answer equals the one for an empty object.
  EXPECT_EQ(run(R"({"verbose":true})"), accepted);
  EXPECT_EQ(run("null"), accepted);
  for (const char* refused : {"[]", R"("x")", "1", "true"}) {
    EXPECT_EQ(run(refused), "invalid: agent.inspect.system-info payload must be {} or null") << refused;
  }
  EXPECT_EQ(run("[]", false), "denied: inspection-disabled");  // the gate comes first
}

TEST_F(SystemInfoCommand, InspectionBlock) {
  const std::string state_dir = (dir.path() / "state" / "Vesk" / "HostAgent" / "").string();
  EXPECT_EQ(run("{}"),
            R"(completed: {"allowed_commands":["ipconfig","git status"],"allowed_commands_count":2,)"
            R"("allowed_paths":[],"allowed_paths_count":0,"allowed_paths_missing":[],"enabled":true,)"
            R"("state_dir":")" + state_dir + R"(","state_dir_raggiungibile":false})");

  const std::string logs = (dir.path() / "logs").string();
  const std::string gone = (dir.path() / "gone").string();
  const std::string near = (dir.path() / "state" / "Ves").string();
  const std::string covering = (dir.path() / "state").string() + "/";
  // `near` is missing on disk and does not cover the state folder, as "Ves" is not "Vesk".
  // `covering` is what makes the flag true, and it is echoed with its trailing slash.
  allowed = {logs, gone, near, covering};
  EXPECT_EQ(run("{}"),
            R"(completed: {"allowed_commands":["ipconfig","git status"],"allowed_commands_count":2,)"
            R"("allowed_paths":[")" + logs + R"(",")" + gone + R"(",")" + near + R"(",")" + covering +
                R"("],"allowed_paths_count":4,"allowed_paths_missing":[")" + gone + R"(",")" + near +
                R"("],"enabled":true,"state_dir":")" + state_dir + R"(","state_dir_raggiungibile":true})");

  // With `covering` gone, neither remaining entry holds the state folder, so the flag turns false
  // again.
  allowed = {logs, near};
  EXPECT_NE(run("{}").find(R"("state_dir_raggiungibile":false)"), std::string::npos);
}

TEST_F(SystemInfoCommand, LogsTheCardAndRuntimeCounts) {
  testing::LogCapture logs;
  ASSERT_TRUE(run("{}").starts_with("completed: "));
  EXPECT_EQ(logs.count("agent.inspect.system-info done"), 1);
  EXPECT_EQ(logs.count("command_id=cmd-3 gpus=0 runtimes=5"), 1) << logs.text();
}

}  // namespace
}  // namespace vesk::inspect_system_info

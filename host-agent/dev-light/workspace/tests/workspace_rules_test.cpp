/*
 * Runs the workspace-root rules over small in-memory module sets and compares each outcome as one
 * string, so a path and an error message can sit in the same expectation column. The table covers
 * how an assignment is chosen and how its configured text is read, and a second test varies the
 * home folder. The last test goes through the shared live state, alternating reads with an update
 * that needs write access.
 */
#include "host-agent/dev-light/workspace/workspace_rules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client-core/dev-light/watch/watch_assignment.h"
#include "json/core/reader.h"
#include "tests/support/run_async.h"
#include "tests/support/temp_dir.h"

namespace vesk::dev_light::workspace {
namespace {

namespace fs = std::filesystem;

// An empty `config_json` leaves `module_config` as the record constructs it, which is a different
// input from the text "null", which is parsed into a JSON null. The parse result is dereferenced
// without a check, so other text passed here has to be valid JSON.
records::DesiredModule assignment(std::string project, std::string config_json,
                                  std::string module_id = std::string(watch::kModuleId)) {
  records::DesiredModule m;
  m.module_id = std::move(module_id);
  m.project_id = std::move(project);
  if (!config_json.empty()) m.module_config = *json::parse(config_json);
  return m;
}

// Folds both outcomes into one string. The "error: " prefix can't be mistaken for a root, because
// a root that resolves starts with "/".
std::string resolve(const std::vector<records::DesiredModule>& modules,
                    const std::optional<std::string>& home = std::string("/home/dev")) {
  Result<fs::path> root = workspace_root_in(modules, "p1", home);
  return root.ok() ? root->string() : "error: " + root.error().message();
}

TEST(WorkspaceRoot, ComesFromTheOneWatchAssignmentOfTheProject) {
  using V = std::vector<records::DesiredModule>;
  struct Case {
    const char* name;
    V modules;
    std::string expected;
  };
  const std::string missing = "error: authorized dev-light-watch module assignment missing";
  const std::string malformed = "error: malformed dev-light-watch moduleConfig";
  const Case cases[] = {
      {"none", V{}, missing},
      {"other project only", V{assignment("p2", R"({"workspaceRoot":"/ws"})")}, missing},
      {"other module", V{assignment("p1", R"({"workspaceRoot":"/ws"})", "vesk.file-deliver")}, missing},
      {"two identical",
       V{assignment("p1", R"({"workspaceRoot":"/ws"})"), assignment("p1", R"({"workspaceRoot":"/ws"})")},
       "error: ambiguous dev-light-watch module assignments"},
      {"second malformed", V{assignment("p1", R"({"workspaceRoot":"/ws"})"), assignment("p1", "null")},
       "error: ambiguous dev-light-watch module assignments"},
      {"object", V{assignment("p1", R"({"workspaceRoot":"/ws","validationProfile":{}})")}, "/ws"},
      {"one-string array", V{assignment("p1", R"(["/ws"])")}, "/ws"},
      {"empty array", V{assignment("p1", "[]")}, malformed},
      {"two strings", V{assignment("p1", R"(["/ws","/x"])")}, malformed},
      {"number", V{assignment("p1", R"({"workspaceRoot":5})")}, malformed},
      {"null", V{assignment("p1", "null")}, malformed},
      {"no moduleConfig", V{assignment("p1", "")}, malformed},
      {"repeated member", V{assignment("p1", R"({"workspaceRoot":"/ws","workspaceRoot":"/x"})")}, malformed},
      {"blank", V{assignment("p1", R"({"workspaceRoot":"  "})")}, "error: workspaceRoot is empty"},
      {"trimmed", V{assignment("p1", R"({"workspaceRoot":" \u00a0/ws\t"})")}, "/ws"},
      {"NUL", V{assignment("p1", R"({"workspaceRoot":"/w\u0000s"})")}, "error: workspaceRoot contains NUL"},
      {"tilde", V{assignment("p1", R"({"workspaceRoot":"~"})")}, "/home/dev"},
      {"tilde slash", V{assignment("p1", R"({"workspaceRoot":"~/dev/ws"})")}, "/home/dev/dev/ws"},
      {"tilde name", V{assignment("p1", R"({"workspaceRoot":"~dev"})")}, "/home/dev/~dev"},
      {"relative", V{assignment("p1", R"({"workspaceRoot":"dev/ws"})")}, "/home/dev/dev/ws"},
      // Backslashes and drive letters are plain bytes here.
      {"windows form", V{assignment("p1", R"({"workspaceRoot":"C:\\ws"})")}, "/home/dev/C:\\ws"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve(c.modules), c.expected) << c.name;
}

TEST(WorkspaceRoot, HomeIsNeededOnlyForARootThatIsNotAbsolute) {
  const std::vector<records::DesiredModule> absolute{assignment("p1", R"({"workspaceRoot":"/ws"})")};
  const std::vector<records::DesiredModule> relative{assignment("p1", R"({"workspaceRoot":"ws"})")};
  EXPECT_EQ(resolve(absolute, std::nullopt), "/ws");
  EXPECT_EQ(resolve(relative, std::nullopt), "error: home dir unavailable");
  EXPECT_EQ(resolve(relative, std::string()), "error: home dir unavailable");
  // A relative home passes the check for a missing one: "rel-home" joined with "ws" gives
  // "rel-home/ws", which only the final absolute-path check refuses.
  EXPECT_EQ(resolve(relative, std::string("rel-home")), "error: resolved workspaceRoot is not absolute");
}

TEST(WorkspaceRoot, TheLiveSetIsReadUnderItsLockAndReleasedOnEveryPath) {
  session::DevicePolicyState state;
  state.admitted_modules = {assignment("p1", R"({"workspaceRoot":"/ws"})")};
  session::SharedDevicePolicyState live(std::move(state));
  // "p1" takes the success path and "p2" the missing-assignment path. A read lock that outlived
  // either call would keep the update below from completing.
  for (const char* project : {"p1", "p2"}) {
    (void)vesk::testing::run_async(resolve_workspace_root(live, project, std::nullopt));
    // A writer gets through at once afterwards.
    vesk::testing::run_async(live.update([](session::DevicePolicyState& s) { s.set_revision += 1; }));
  }
  // The updates changed only `set_revision`, so the assignment still resolves to the same root.
  EXPECT_EQ(vesk::testing::run_async(resolve_workspace_root(live, "p1", std::nullopt))->string(), "/ws");
}

}  // namespace
}  // namespace vesk::dev_light::workspace

/*
 * Checks which of the two state trees gets used, mostly with real files under a temporary root
 * that ProgramData points to. The legacy decision is cached for the process, so a test puts its
 * config files in place before the first call that settles it. The scan looks at the disk on each
 * call instead, so its answer can differ from the cached one.
 */
#include "client-core/state-paths/state_paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace vesk::state_paths {
namespace {

namespace stdfs = std::filesystem;
using vesk::testing::ScopedEnv;
using vesk::testing::TempDir;
using Kind = StateLayout::Kind;

class StatePathsTest : public ::testing::Test {
 protected:
  // Clears a decision that an earlier test in the same process may have cached; the destructor
  // does the same for whatever runs next.
  StatePathsTest() { reset_legacy_decision_for_test(); }
  ~StatePathsTest() override { reset_legacy_decision_for_test(); }

  stdfs::path current(const std::string& name) const { return root_.path() / "Vesk" / "HostAgent" / name; }
  stdfs::path legacy(const std::string& name) const { return root_.path() / "Vesk" / "PrintAgent" / name; }
  // Creates an empty file, enough because only existence is looked at. Returns void, as ASSERT_NE
  // requires.
  void put(const stdfs::path& path) const {
    stdfs::create_directories(path.parent_path());
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }

  // Must stay above program_data_, whose initializer calls root_.path(); members are built in
  // declaration order.
  TempDir root_;
  ScopedEnv program_data_{"ProgramData", root_.path().string()};
  // An override set in the environment of the test run would otherwise replace the resolved cache
  // path.
  ScopedEnv cache_override_{"VESK_POLICY_CACHE_PATH", std::nullopt};
};

TEST_F(StatePathsTest, FreshInstallationUsesTheCurrentTreeAndFindsNothing) {
  EXPECT_EQ(resolve("health.json"), current("health.json"));
  EXPECT_EQ(resolve("logs/agent.log"), current("logs/agent.log"));
  // The empty name is not joined to the folder: that would add a trailing separator and the paths
  // would compare unequal.
  EXPECT_EQ(resolve(""), root_.path() / "Vesk" / "HostAgent");
  EXPECT_FALSE(is_legacy_layout());
  EXPECT_EQ(scan_layout().debug_text(), "Nessuno");
  const auto rows = layout_report();
  // Fatal on failure, since the loop uses the row number as an index into kScannedEntries.
  ASSERT_EQ(rows.size(), 6u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].name, kScannedEntries[i]);
    EXPECT_EQ(rows[i].path, current(rows[i].name));
    EXPECT_FALSE(rows[i].in_current_tree || rows[i].in_legacy_tree) << rows[i].name;
  }
}

TEST_F(StatePathsTest, LegacyConfigAloneMovesEveryNameToTheLegacyTreeForTheProcess) {
  put(legacy("config.json"));
  put(current("health.json"));  // exists only in the current tree, still not used

  EXPECT_TRUE(is_legacy_layout());
  EXPECT_EQ(resolve("health.json"), legacy("health.json"));
  EXPECT_EQ(resolve("modules"), legacy("modules"));
  EXPECT_EQ(policy_cache_path().path, legacy("drovane-policy-cache.json"));

  // A current configuration appearing later does not move a running agent.
  put(current("config.json"));
  EXPECT_EQ(resolve("config.json"), legacy("config.json"));
  // The path column follows the cached decision, although the current config.json is on disk by
  // now.
  EXPECT_EQ(layout_report()[0].path, legacy("config.json"));

  reset_legacy_decision_for_test();  // next process
  // With both config files present the new decision is false, as a legacy one counts only when the
  // current one is not confirmed.
  EXPECT_EQ(resolve("config.json"), current("config.json"));
}

TEST_F(StatePathsTest, ConfigInBothTreesKeepsTheCurrentOne) {
  put(legacy("config.json"));
  put(current("config.json"));
  EXPECT_FALSE(is_legacy_layout());
  EXPECT_EQ(resolve("config.json"), current("config.json"));
  // Each entry is counted once, the current tree first, so the legacy config.json never reaches
  // the legacy list and the result is not Split.
  EXPECT_EQ(scan_layout().debug_text(), "TuttoNuovo");
  // The report, unlike the scan, tests both trees separately, so both flags are set.
  EXPECT_TRUE(layout_report()[0].in_current_tree);
  EXPECT_TRUE(layout_report()[0].in_legacy_tree);
}

TEST_F(StatePathsTest, MixedTreesAreReportedAsSplitWithoutChangingTheDecision) {
  put(current("config.json"));
  put(legacy("health.json"));

  const auto layout = scan_layout();
  EXPECT_EQ(layout.kind, Kind::Split);
  EXPECT_EQ(layout.current, std::vector<std::string>{"config.json"});
  EXPECT_EQ(layout.legacy, std::vector<std::string>{"health.json"});
  EXPECT_EQ(layout.debug_text(), R"(Spezzato { nuovo: ["config.json"], vecchio: ["health.json"] })");
  EXPECT_FALSE(is_legacy_layout());

  const auto rows = layout_report();
  // Row 1 is health.json. Its path names the tree in use, where the file is absent, and the flags
  // show that it lies in the other tree.
  EXPECT_EQ(rows[1].path, current("health.json"));
  EXPECT_FALSE(rows[1].in_current_tree);
  EXPECT_TRUE(rows[1].in_legacy_tree);
}

TEST_F(StatePathsTest, OnlyLegacyEntriesScanAsAllOld) {
  put(legacy("config.json"));
  // A folder counts as an existing entry just as a file does.
  stdfs::create_directories(legacy("modules"));
  EXPECT_EQ(scan_layout().debug_text(), "TuttoVecchio");
}

TEST_F(StatePathsTest, PolicyCacheOverrideIsUsedUnchangedButTheScanStillLooksInTheTrees) {
  put(current("drovane-policy-cache.json"));
  // Neither made absolute nor normalized, unlike ProgramData, where a relative value is ignored.
  ScopedEnv override_path("VESK_POLICY_CACHE_PATH", "relative/../cache.json");
  const auto cache = policy_cache_path();
  EXPECT_EQ(cache.path, stdfs::path("relative/../cache.json"));
  EXPECT_EQ(cache.grace_hours, 24u);
  EXPECT_EQ(scan_layout().debug_text(), "TuttoNuovo");
}

TEST_F(StatePathsTest, RootContainingTheTreeNameIsNotRewritten) {
  TempDir outer;
  const auto root = outer.path() / "HostAgent-host-agent";
  ScopedEnv program_data("ProgramData", root.string());
  // Computing the paths does not settle the legacy decision, so the config file created below is
  // still seen by is_legacy_layout.
  const auto paths = state_file_paths("config.json");
  EXPECT_EQ(paths.current, root / "Vesk" / "HostAgent" / "config.json");
  EXPECT_EQ(paths.legacy, root / "Vesk" / "PrintAgent" / "config.json");

  stdfs::create_directories(paths.legacy.parent_path());
  std::fclose(std::fopen(paths.legacy.c_str(), "w"));
  EXPECT_TRUE(is_legacy_layout());
  EXPECT_EQ(scan_layout().debug_text(), "TuttoVecchio");
}

TEST(StateRoot, WithoutProgramDataTheSystemStateFolderIsUsed) {
  ScopedEnv unset("ProgramData", std::nullopt);
  EXPECT_EQ(state_file_paths("health.json").current, stdfs::path("/var/lib/Vesk/HostAgent/health.json"));
  // Values that are not one fixed absolute folder count as unset: never a
  // state tree relative to the working folder.
  for (const std::string& value : {std::string("/tmp/caf\xE9"), std::string(), std::string("state"),
                                  std::string("./state"), std::string("../x"), std::string("~/x")}) {
    // The first value is absolute but ends in a byte that is not valid UTF-8; the others are not
    // absolute, "~/x" included, as the tilde is not expanded.
    ScopedEnv program_data("ProgramData", value);
    EXPECT_EQ(state_root(), stdfs::path("/var/lib")) << value;
    EXPECT_EQ(state_file_paths("config.json").legacy, stdfs::path("/var/lib/Vesk/PrintAgent/config.json")) << value;
  }
}

TEST(ProgramDataPath, PrefersCurrentThenLegacyThenCurrent) {
  ScopedEnv root("ProgramData", "/r");
  const auto paths = state_file_paths("x");
  // Builds a predicate that holds for one path alone, so the order of preference is tested without
  // touching the disk.
  auto only = [](const stdfs::path& p) { return [p](const stdfs::path& q) { return q == p; }; };
  EXPECT_EQ(program_data_path("x", [](const stdfs::path&) { return true; }), paths.current);
  EXPECT_EQ(program_data_path("x", only(paths.legacy)), paths.legacy);
  EXPECT_EQ(program_data_path("x", [](const stdfs::path&) { return false; }), paths.current);
}

}  // namespace
}  // namespace vesk::state_paths

/*
 * Checks how the watch roots declared in the JSON configuration of desired modules become
 * WatchRoot records, which declarations are refused, and how many log lines a refusal costs. Most
 * tests build modules from JSON text with carrier and flat_root, then run read_all, which collects
 * the refused keys over the whole module set before it reads any root. Where log output matters, a
 * LogCapture is created before the read and is fresh for each case, so that counts do not run
 * together. The charging test goes through plan_scan instead, because there the lines are paid
 * from a given budget.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client-core/project-drive/scan.h"
#include "client-core/project-drive/watch_roots.h"
#include "json/core/reader.h"
#include "tests/support/log_capture.h"

namespace vesk::project_drive {
namespace {

using std::chrono::milliseconds;

// The space after \x94 also ends the escape: a hex digit directly behind it would be taken as part
// of the same character.
constexpr std::string_view kDuplicateWarn =
    "project-drive: rootId declared more than once \xE2\x80\x94 refusing it (kernel would 409)";
constexpr std::string_view kNotAbsoluteWarn = "project-drive: root path is not absolute, skipping";

// Pastes roots_json unquoted as the value of "roots", so a case can also pass something other than
// an array. It must be valid JSON, because the parse result is dereferenced without a check.
records::DesiredModule carrier(std::string project_id, std::string_view roots_json,
                               std::string module_id = std::string(kFileWatchModuleId)) {
  records::DesiredModule m;
  m.module_id = std::move(module_id);
  m.project_id = std::move(project_id);
  m.module_config = *json::parse("{\"roots\":" + std::string(roots_json) + "}");
  return m;
}

// The refused keys are computed from all modules at once, since the two halves of a duplicate may
// sit in different carriers.
std::vector<WatchRoot> read_all(const std::vector<records::DesiredModule>& modules) {
  return read_watch_roots(modules, refused_root_keys(modules));
}

// One flat root with the given extra members.
std::string flat_root(std::string_view root_id, std::string_view extra = "") {
  // `extra` lands directly behind the name array, so it has to bring its own leading comma, as in
  // ",\"enabled\":false". The root is not recursive and therefore depends on its allowedFileNames
  // to be accepted.
  return "{\"rootId\":\"" + std::string(root_id) +
         "\",\"path\":\"/srv/w\",\"permissions\":[\"watch\"],\"allowedFileNames\":[\"a.png\"]" + std::string(extra) +
         "}";
}

TEST(WatchRoots, AcceptedDeclarationsBecomeRecordsInDeclarationOrder) {
  // Four declarations, three records: "x" sits in a module with another id and is not read at all.
  const std::vector<records::DesiredModule> modules = {
      carrier("p1", "[" + flat_root("r1") +
                        ",{\"rootId\":\"r2\",\"path\":\"/srv/tree\",\"permissions\":[\"read\",\"watch\"],"
                        "\"recursive\":true,\"debounceMs\":2000}]"),
      carrier("p9", "[" + flat_root("x") + "]", "vesk.other-module"),
      carrier("p2", "[" + flat_root("r1") + "]"),
  };
  const std::vector<WatchRoot> roots = read_all(modules);
  ASSERT_EQ(roots.size(), 3u);
  // 5000 ms and non-recursive are what a declaration gets when it names neither member.
  EXPECT_EQ(roots[0], (WatchRoot{"p1", "r1", "/srv/w", {"a.png"}, milliseconds(5000), false}));
  // An empty name list is accepted here because the root is recursive.
  EXPECT_EQ(roots[1], (WatchRoot{"p1", "r2", "/srv/tree", {}, milliseconds(2000), true}));
  // The same rootId in another project is no conflict.
  EXPECT_EQ(roots[2].key(), (WatchKey{"p2", "r1"}));
}

TEST(WatchRoots, DebounceIsClampedIntegerMillisecondsElseFiveSeconds) {
  // Integers from 0 up are clamped to 250..60000: 249 gives 250 and 60001 gives 60000. The largest
  // unsigned 64-bit value must also reach the upper bound and not wrap to a negative. Whatever is
  // not written as a non-negative integer gets the default instead of a bound, so -1 gives 5000,
  // not 250, and 1000.0 and 1e3 give 5000 although their values are whole.
  const std::pair<const char*, milliseconds> cases[] = {
      {",\"debounceMs\":0", milliseconds(250)},
      {",\"debounceMs\":249", milliseconds(250)},
      {",\"debounceMs\":1234", milliseconds(1234)},
      {",\"debounceMs\":60000", milliseconds(60000)},
      {",\"debounceMs\":60001", milliseconds(60000)},
      {",\"debounceMs\":1000000000", milliseconds(60000)},
      {",\"debounceMs\":18446744073709551615", milliseconds(60000)},
      {",\"debounceMs\":-1", milliseconds(5000)},
      {",\"debounceMs\":2.5", milliseconds(5000)},
      {",\"debounceMs\":1000.0", milliseconds(5000)},
      {",\"debounceMs\":1e3", milliseconds(5000)},
      {",\"debounceMs\":\"5\"", milliseconds(5000)},
      {",\"debounceMs\":null", milliseconds(5000)},
      {"", milliseconds(5000)},
  };
  for (const auto& [extra, expected] : cases) {
    const std::vector<WatchRoot> roots = read_all({carrier("p", "[" + flat_root("r", extra) + "]")});
    // Has to be an ASSERT: the next line indexes roots[0], which does not exist if the read came
    // back empty.
    ASSERT_EQ(roots.size(), 1u) << extra;
    EXPECT_EQ(roots[0].debounce, expected) << extra;
  }
}

TEST(WatchRoots, OnlyPathsBeginningWithSlashAreAbsolute) {
  // The paths are escaped twice, once for C++ and once for JSON: four backslashes here are one in
  // the decoded path.
  const std::pair<const char*, bool> cases[] = {
      {"/srv/w", true},
      {"/", true},
      {"C:\\\\W", false},
      {"C:/W", false},
      {"C:W", false},
      {"srv/w", false},
      {"./w", false},
      {"\\\\server", false},
      {"\\\\server\\\\share", false},
      {"\\\\W", false},
  };
  for (const auto& [path_json, accepted] : cases) {
    testing::LogCapture logs;
    // Recursive, so that the missing allowedFileNames cannot be the reason for a refusal and only
    // the path decides.
    const std::string root = "{\"rootId\":\"r\",\"path\":\"" + std::string(path_json) +
                             "\",\"permissions\":[\"watch\"],\"recursive\":true}";
    const std::vector<WatchRoot> roots = read_all({carrier("p", "[" + root + "]")});
    EXPECT_EQ(roots.size(), accepted ? 1u : 0u) << path_json;
    EXPECT_EQ(logs.count(kNotAbsoluteWarn), accepted ? 0 : 1) << path_json;
    if (!accepted) {
      EXPECT_EQ(logs.count("root_id=r path="), 1) << logs.text();
    }
  }
}

TEST(WatchRoots, DuplicateRootIdsInOneProjectRefuseEveryDeclaration) {
  struct Case {
    const char* name;
    std::vector<records::DesiredModule> modules;
    std::size_t roots;
    int warnings;
  };
  // Would be skipped for its path alone; it serves to show that such a declaration still counts as
  // a duplicate.
  const std::string relative_dup = "{\"rootId\":\"r\",\"path\":\"rel\",\"permissions\":[\"watch\"],\"recursive\":true}";
  // A duplicate takes down every declaration of its id, not just the later ones, and warns once
  // per id however often it occurs. A disabled declaration does not count, so its enabled twin
  // survives; one with a relative path does count, so the valid twin falls with it.
  const Case cases[] = {
      {"twice in one carrier", {carrier("p", "[" + flat_root("r") + "," + flat_root("r") + "]")}, 0, 1},
      {"in two carriers of one project",
       {carrier("p", "[" + flat_root("r") + "]"), carrier("p", "[" + flat_root("r") + "]")}, 0, 1},
      {"one of the two disabled",
       {carrier("p", "[" + flat_root("r") + "," + flat_root("r", ",\"enabled\":false") + "]")}, 1, 0},
      {"second with a relative path", {carrier("p", "[" + flat_root("r") + "," + relative_dup + "]")}, 0, 1},
      {"three times, one warning", {carrier("p", "[" + flat_root("r") + "," + flat_root("r") + "," + flat_root("r") + "]")},
       0, 1},
      {"other roots stay", {carrier("p", "[" + flat_root("r") + "," + flat_root("r") + "," + flat_root("s") + "]")}, 1, 1},
  };
  for (const Case& c : cases) {
    testing::LogCapture logs;
    const std::vector<WatchRoot> roots = read_all(c.modules);
    EXPECT_EQ(roots.size(), c.roots) << c.name;
    for (const WatchRoot& root : roots) {
      // The size alone would not show which root survived: in "other roots stay" the one left must
      // be "s".
      EXPECT_FALSE(root.root_id == "r" && c.warnings > 0) << c.name;
    }
    EXPECT_EQ(logs.count(kDuplicateWarn), c.warnings) << c.name;
    if (c.warnings > 0) {
      EXPECT_EQ(logs.count("project_id=p root_id=r"), 1) << logs.text();
    }
  }
}

TEST(WatchRoots, DeclarationsThatAreDroppedWithoutOrWithALog) {
  struct Case {
    const char* name;
    std::string roots_json;
    std::size_t roots;
    const char* log;  // a line that must appear once, or null for silence
  };
  // Type mismatches go different ways. Malformed elements, paths, ids and permissions vanish
  // silently, and "Watch" fails because the comparison is case-sensitive. For the two flags only a
  // real JSON boolean counts: "false" does not disable a root, and "true" does not make it
  // recursive, so that root then needs names and is logged for lacking them.
  const Case cases[] = {
      {"element not an object", "[5,\"x\"]", 0, nullptr},
      {"path missing", "[{\"rootId\":\"r\",\"permissions\":[\"watch\"],\"recursive\":true}]", 0, nullptr},
      {"path not a string", "[{\"rootId\":\"r\",\"path\":5,\"permissions\":[\"watch\"],\"recursive\":true}]", 0, nullptr},
      {"rootId not a string", "[{\"rootId\":5,\"path\":\"/w\",\"permissions\":[\"watch\"],\"recursive\":true}]", 0,
       nullptr},
      {"empty path", "[{\"rootId\":\"r\",\"path\":\"\",\"permissions\":[\"watch\"],\"recursive\":true}]", 0, nullptr},
      {"permission Watch", "[{\"rootId\":\"r\",\"path\":\"/w\",\"permissions\":[\"Watch\"],\"recursive\":true}]", 0,
       nullptr},
      {"permissions missing", "[{\"rootId\":\"r\",\"path\":\"/w\",\"recursive\":true}]", 0, nullptr},
      {"roots is an object", "{\"rootId\":\"r\"}", 0, nullptr},
      {"disabled", "[" + flat_root("r", ",\"enabled\":false") + "]", 0, "project-drive: root disabled, skipping"},
      {"enabled as a string stays enabled", "[" + flat_root("r", ",\"enabled\":\"false\"") + "]", 1, nullptr},
      {"recursive as a string needs names",
       "[{\"rootId\":\"r\",\"path\":\"/w\",\"permissions\":[\"watch\"],\"recursive\":\"true\"}]", 0,
       "project-drive: root without a usable allowedFileNames, skipping"},
      {"names not an array",
       "[{\"rootId\":\"r\",\"path\":\"/w\",\"permissions\":[\"watch\"],\"allowedFileNames\":\"a.png\"}]", 0,
       "project-drive: root without a usable allowedFileNames, skipping"},
      {"only non-string names",
       "[{\"rootId\":\"r\",\"path\":\"/w\",\"permissions\":[\"watch\"],\"allowedFileNames\":[1,null]}]", 0,
       "project-drive: root without a usable allowedFileNames, skipping"},
  };
  for (const Case& c : cases) {
    testing::LogCapture logs;
    EXPECT_EQ(read_all({carrier("p", c.roots_json)}).size(), c.roots) << c.name;
    if (c.log == nullptr) {
      // Silence means no captured output whatsoever, not merely the absence of one known message.
      EXPECT_EQ(logs.text(), "") << c.name;
    } else {
      EXPECT_EQ(logs.count(c.log), 1) << c.name << "\n" << logs.text();
    }
  }
  // A module whose configuration is no object declares nothing.
  records::DesiredModule no_config;
  // The id matches, so it is the untouched configuration that makes the result empty.
  no_config.module_id = std::string(kFileWatchModuleId);
  EXPECT_TRUE(read_all({no_config}).empty());
}

TEST(WatchRoots, UnsafeFileNamesAreRejectedOneByOneAndToldOnce) {
  testing::LogCapture logs;
  const std::vector<WatchRoot> roots = read_all({carrier(
      "p",
      "[{\"rootId\":\"r\",\"path\":\"/w\",\"permissions\":[\"watch\"],"
      "\"allowedFileNames\":[\"a.png\",\"../x\",\"\",\"c:d\",\"b c.png.\",\".\",\"..\",\"x\\\\y\",\"n\\u0000\",\"a.png\"]}]")});
  ASSERT_EQ(roots.size(), 1u);
  // Kept exactly as given, duplicates included.
  EXPECT_EQ(roots[0].allowed_file_names, (std::vector<std::string>{"a.png", "b c.png.", "a.png"}));
  // `ignored` includes the entry that is named: "../x" and six more make 7.
  EXPECT_EQ(logs.count("project-drive: unsafe allowedFileNames entry rejected root_id=r name=../x ignored=7"), 1)
      << logs.text();
  EXPECT_EQ(logs.count("unsafe allowedFileNames"), 1) << logs.text();
}

// What a scan refuses is the gateway's: every line is charged to the share
// the scan is given.
TEST(WatchRoots, RefusalsAreChargedToTheGatewaysShare) {
  struct Counted final : log::LineBudget {
    bool take(std::size_t) override {
      // Grants every request, so the budget only counts and holds no line back.
      ++lines;
      return true;
    }
    int lines = 0;
  };
  auto share = std::make_shared<Counted>();
  testing::LogCapture logs;
  // Two kinds of refusal, one line each: "r" declared twice, and "s" with a relative path.
  const std::string roots = "[" + flat_root("r") + "," + flat_root("r") +
                            ",{\"rootId\":\"s\",\"path\":\"rel\",\"permissions\":[\"watch\"],\"recursive\":true}]";
  const ScanPlan plan = plan_scan(std::vector<records::DesiredModule>{carrier("p", roots)}, 3, log::PeerLog(share));
  EXPECT_TRUE(plan.roots.empty());
  EXPECT_EQ(logs.count("project-drive:"), 2) << logs.text();
  EXPECT_EQ(share->lines, 2);
}

// A module set the gateway chose with 50,000 unsafe file names in one root,
// and 50,000 roots whose paths are not absolute: each scan writes a line
// per kind of refusal (the first one's fields, and how many), never one per
// entry (7.4 MiB of log at every scan).
TEST(WatchRoots, FiftyThousandRefusedEntriesWriteALinePerKind) {
  std::string bad_names;
  // The slash makes each name unacceptable. Only the first goes without a comma, because the
  // caller puts one behind "a.png".
  for (int i = 0; i < 50'000; ++i) bad_names += (i == 0 ? "" : ",") + ("\"bad/" + std::to_string(i) + "\"");
  std::string roots = "[{\"rootId\":\"r\",\"path\":\"/w\",\"permissions\":[\"watch\"],\"allowedFileNames\":[\"a.png\"," +
                      bad_names + "]}";
  for (int i = 0; i < 50'000; ++i) {
    // The ids differ on purpose; equal ones would be refused as duplicates before this test could
    // count path refusals.
    roots += ",{\"rootId\":\"rel" + std::to_string(i) + "\",\"path\":\"rel\",\"permissions\":[\"watch\"],\"recursive\":true}";
  }
  roots += "]";
  const std::vector<records::DesiredModule> modules = {carrier("p", roots)};
  // The second pass shows that nothing is remembered between scans: the same two lines, with the
  // same totals, are written again.
  for (int scan = 0; scan < 2; ++scan) {
    testing::LogCapture logs;
    const std::vector<WatchRoot> read = read_all(modules);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].allowed_file_names, std::vector<std::string>{"a.png"});
    EXPECT_EQ(logs.count("project-drive: unsafe allowedFileNames entry rejected root_id=r name=bad/0 ignored=50000"), 1)
        << logs.text().substr(0, 2000);
    EXPECT_EQ(logs.count(std::string(kNotAbsoluteWarn) + " root_id=rel0 path=rel ignored=50000"), 1)
        << logs.text().substr(0, 2000);
    EXPECT_EQ(logs.count("project-drive:"), 2) << logs.text().substr(0, 2000);
  }
}

TEST(WatchRoots, TheNameCapCountsAcceptedNamesOnly) {
  auto names = [](int accepted, int unsafe) {
    std::string list;
    for (int i = 0; i < accepted; ++i) list += (list.empty() ? "" : ",") + ("\"f" + std::to_string(i) + ".png\"");
    // Starts with a comma even for the first entry, so `accepted` must be at least 1 for the list
    // to be valid JSON.
    for (int i = 0; i < unsafe; ++i) list += ",\"bad/" + std::to_string(i) + "\"";
    return "[{\"rootId\":\"r\",\"path\":\"/w\",\"permissions\":[\"watch\"],\"allowedFileNames\":[" + list + "]}]";
  };
  {
    testing::LogCapture logs;
    // One name over the cap of 64 drops the whole root; the list is not cut down to fit.
    EXPECT_TRUE(read_all({carrier("p", names(65, 0))}).empty());
    EXPECT_EQ(logs.count("project-drive: allowedFileNames over the per-root cap, skipping root_id=r count=65"), 1)
        << logs.text();
  }
  {
    testing::LogCapture logs;
    // 67 names are listed but only 64 pass, so the root stays within the cap.
    const std::vector<WatchRoot> roots = read_all({carrier("p", names(64, 3))});
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0].allowed_file_names.size(), 64u);
    EXPECT_EQ(logs.count("per-root cap"), 0);
  }
}

}  // namespace
}  // namespace vesk::project_drive

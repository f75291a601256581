#include "client-core/client-runtime/unreported_outcomes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vesk::client_runtime {
namespace {

OutcomeReport completed(json::Value result) { return {true, std::move(result), {}, false, std::nullopt}; }
OutcomeReport failed(std::string text, bool terminal, std::optional<json::Value> payload = std::nullopt) {
  return {false, {}, std::move(text), terminal, std::move(payload)};
}

struct stat stat_of(const std::filesystem::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  return st;
}

std::string entry(const std::string& id) {
  return R"({"command_id":")" + id + R"(","completed":true,"result":null})";
}

TEST(UnreportedOutcomes, KeptOutcomesOutliveTheProcessInAPrivateFileReplacedWhole) {
  vesk::testing::TempDir dir;
  const auto file = dir / "unreported-outcomes.json";
  const json::Value receipt = json::Object{{"printed", true}, {"bytes", 1234567890123}, {"ratio", 0.1}};
  {
    UnreportedOutcomes kept(file);
    kept.keep("c1", completed(receipt));
    kept.keep("c2", failed("printer offline", false));
    kept.keep("c3", failed("queue missing", true, json::Value(nullptr)));  // a rejection whose payload is null
    ASSERT_TRUE(kept.save().ok());
    EXPECT_EQ(stat_of(file).st_mode & 0777, 0600u);
    // A later save replaces the file (a new inode through a rename), never
    // rewrites it in place, and leaves no temporary behind.
    const ino_t before = stat_of(file).st_ino;
    kept.drop("c2");
    ASSERT_TRUE(kept.save().ok());
    EXPECT_NE(stat_of(file).st_ino, before);
    EXPECT_EQ(stat_of(file).st_mode & 0777, 0600u);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"unreported-outcomes.json"});
  }

  // The next process.
  UnreportedOutcomes again(file);
  again.load();
  EXPECT_EQ(again.ids(), (std::vector<std::string>{"c1", "c3"}));
  EXPECT_EQ(again.find("c1"), completed(receipt));
  EXPECT_EQ(again.find("c3"), failed("queue missing", true, json::Value(nullptr)));
  EXPECT_EQ(again.find("c2"), std::nullopt);
}

TEST(UnreportedOutcomes, AtMostSixtyFourAreKeptTheOldestGivenUp) {
  vesk::testing::TempDir dir;
  const auto file = dir / "unreported-outcomes.json";
  UnreportedOutcomes kept(file);
  for (int i = 0; i < 70; ++i) kept.keep("c" + std::to_string(i), failed("x", false));
  ASSERT_TRUE(kept.save().ok());
  UnreportedOutcomes again(file);
  again.load();
  const auto ids = again.ids();
  ASSERT_EQ(ids.size(), 64u);
  EXPECT_EQ(ids.front(), "c6");
  EXPECT_EQ(ids.back(), "c69");
}

TEST(UnreportedOutcomes, AFileThatDoesNotLoadCountsAsEmptyWithAWarning) {
  std::string many = R"({"outcomes":[)";
  for (int i = 0; i < 65; ++i) many += (i ? "," : "") + entry("c" + std::to_string(i));
  many += "]}";
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"not JSON", "{\"outcomes\":["},
      {"empty", ""},
      {"another shape", R"([{"command_id":"c1","completed":true}])"},
      {"a list that is no list", R"({"outcomes":{"c1":{}}})"},
      {"an unknown member", R"({"outcomes":[{"command_id":"c1","completed":true,"run":"again"}]})"},
      {"a wrong type", R"({"outcomes":[{"command_id":"c1","completed":"yes"}]})"},
      {"no command id", R"({"outcomes":[{"command_id":"","completed":true}]})"},
      {"an id kept twice", R"({"outcomes":[)" + entry("c1") + "," + entry("c1") + "]}"},
      {"more than 64", many},
      {"not UTF-8", "{\"outcomes\":[{\"command_id\":\"c\xff\",\"completed\":true}]}"},
      {"nested past the reader's depth", R"({"outcomes":[{"command_id":"c1","completed":true,"result":)" +
                                             std::string(5000, '[') + std::string(5000, ']') + "}]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vesk::testing::TempDir dir;
    const auto file = dir.write("unreported-outcomes.json", c.content);
    vesk::testing::LogCapture logs;
    UnreportedOutcomes kept(file);
    kept.keep("earlier", failed("x", false));  // what memory held is replaced too
    kept.load();
    EXPECT_TRUE(kept.empty());
    EXPECT_EQ(logs.count("kept outcomes file unreadable ("), 1) << logs.text();
    // The next save replaces the damaged file.
    kept.keep("c9", failed("x", false));
    ASSERT_TRUE(kept.save().ok());
    UnreportedOutcomes again(file);
    again.load();
    EXPECT_EQ(again.ids(), std::vector<std::string>{"c9"});
  }

  // A folder where the file should be: the same.
  vesk::testing::TempDir dir;
  std::filesystem::create_directories(dir / "unreported-outcomes.json");
  vesk::testing::LogCapture logs;
  UnreportedOutcomes kept(dir / "unreported-outcomes.json");
  kept.load();
  EXPECT_TRUE(kept.empty());
  EXPECT_EQ(logs.count("kept outcomes file unreadable ("), 1) << logs.text();
}

TEST(UnreportedOutcomes, NoFileIsNothingKeptAndSilent) {
  vesk::testing::TempDir dir;
  vesk::testing::LogCapture logs;
  UnreportedOutcomes kept(dir / "unreported-outcomes.json");
  kept.load();
  EXPECT_TRUE(kept.empty());
  EXPECT_EQ(logs.text(), "");
  EXPECT_TRUE(kept.persistent());
  EXPECT_FALSE(UnreportedOutcomes().persistent());
}

}  // namespace
}  // namespace vesk::client_runtime

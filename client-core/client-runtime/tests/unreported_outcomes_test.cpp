#include "client-core/client-runtime/unreported_outcomes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "json/core/reader.h"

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

std::vector<std::string> ids_of(const std::vector<KeptOutcome>& outcomes) {
  std::vector<std::string> ids;
  for (const auto& [id, report] : outcomes) ids.push_back(id);
  return ids;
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
  std::string many_given_up = R"({"outcomes":[],"given_up":[)";
  for (int i = 0; i < 257; ++i) many_given_up += std::string(i ? "," : "") + entry("g" + std::to_string(i));
  many_given_up += "]}";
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
      {"no command id", R"({"outcomes":[{"completed":true}]})"},
      {"an id kept twice", R"({"outcomes":[)" + entry("c1") + "," + entry("c1") + "]}"},
      {"more than 64", many},
      {"not UTF-8", "{\"outcomes\":[{\"command_id\":\"c\xff\",\"completed\":true}]}"},
      {"nested past the reader's depth", R"({"outcomes":[{"command_id":"c1","completed":true,"result":)" +
                                             std::string(5000, '[') + std::string(5000, ']') + "}]}"},
      {"given-up ids that are no list", R"({"outcomes":[],"given_up":"c1"})"},
      {"a given-up outcome that is no object", R"({"outcomes":[],"given_up":[1]})"},
      {"given-up bare ids beside an unknown member", R"({"outcomes":[],"given_up":["c1"],"x":1})"},
      {"a given-up outcome without a command id", R"({"outcomes":[],"given_up":[{"completed":true}]})"},
      {"an id given up twice", R"({"outcomes":[],"given_up":[)" + entry("c1") + "," + entry("c1") + "]}"},
      {"more than 256 given up", many_given_up},
      {"larger than the limit", R"({"outcomes":[],"given_up":[")" + std::string(16 * 1024 * 1024, 'g') + "\"]}"},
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

// An outcome given up stays behind reduced beside its id, in memory and in
// the file, so that a command the gateway goes on offering never runs again
// and is answered; taken at last, it is forgotten. The given-up outcomes are
// bounded, the oldest forgotten first.
TEST(UnreportedOutcomes, GivenUpOutcomesAreKeptReducedBesideTheOthersAndBounded) {
  vesk::testing::TempDir dir;
  const auto file = dir / "unreported-outcomes.json";
  const OutcomeReport rejected = failed(std::string(1500, 'e'), true, json::Value(json::Object{{"why", 1}}));
  const OutcomeReport rejected_reduced = failed(std::string(UnreportedOutcomes::kReducedErrorChars, 'e'), true);
  {
    UnreportedOutcomes kept(file);
    kept.keep("c1", rejected);
    kept.keep("c2", completed(json::Object{{"printed", true}}));
    kept.keep("c3", completed(json::Object{{"printed", true}}));
    kept.give_up("c1");
    kept.give_up("c3");
    kept.give_up("c9");  // not kept: nothing to give up
    EXPECT_EQ(kept.ids(), std::vector<std::string>{"c2"});
    EXPECT_TRUE(kept.given_up("c1"));
    EXPECT_FALSE(kept.given_up("c2"));
    EXPECT_FALSE(kept.given_up("c9"));
    EXPECT_EQ(kept.find("c1"), std::nullopt);
    EXPECT_EQ(kept.find_given_up("c1"), rejected_reduced);
    EXPECT_EQ(kept.find_given_up("c3"), completed(json::Value()));
    ASSERT_TRUE(kept.save().ok());
  }
  UnreportedOutcomes again(file);
  again.load();
  EXPECT_EQ(again.ids(), std::vector<std::string>{"c2"});
  EXPECT_EQ(again.given_up_ids(), (std::vector<std::string>{"c1", "c3"}));
  EXPECT_EQ(again.find_given_up("c1"), rejected_reduced);
  again.drop("c1");  // the gateway took it
  EXPECT_FALSE(again.given_up("c1"));
  EXPECT_EQ(again.given_up_ids(), std::vector<std::string>{"c3"});

  // Past the bound the oldest is forgotten; an outcome pushed out of the
  // kept ones by newer ones is given up with its outcome.
  UnreportedOutcomes many;
  for (std::size_t i = 0; i < UnreportedOutcomes::kMaxGivenUp + 2; ++i) {
    many.keep("g" + std::to_string(i), failed("x", false));
    many.give_up("g" + std::to_string(i));
  }
  const auto ids = many.given_up_ids();
  ASSERT_EQ(ids.size(), UnreportedOutcomes::kMaxGivenUp);
  EXPECT_EQ(ids.front(), "g2");
  UnreportedOutcomes full;
  for (std::size_t i = 0; i <= UnreportedOutcomes::kMaxKept; ++i) full.keep("c" + std::to_string(i), failed("x", false));
  EXPECT_EQ(full.given_up_ids(), std::vector<std::string>{"c0"});
  EXPECT_EQ(full.find_given_up("c0"), failed("x", false));
}

// Files written before there were given-up ids still load; a file without
// given-up ids is written as they were.
TEST(UnreportedOutcomes, FilesOfTheEarlierShapeStillLoad) {
  vesk::testing::TempDir dir;
  const auto file = dir.write("unreported-outcomes.json",
                              R"({"outcomes":[{"command_id":"c1","completed":true,"result":{"printed":true},)"
                              R"("error":"","terminal":false,"with_payload":false,"response_payload":null}]})");
  UnreportedOutcomes kept(file);
  kept.load();
  EXPECT_EQ(kept.find("c1"), completed(json::Object{{"printed", true}}));
  EXPECT_TRUE(kept.given_up_ids().empty());
  const std::string written = render_unreported(KeptFile{{{"c1", completed(json::Object{{"printed", true}})}}, {}, {}});
  EXPECT_EQ(written, *vesk::testing::TempDir::read(file));

  // The shape that kept given-up outcomes as bare ids (the empty one
  // included): its kept outcomes load; the ids hold no outcome, but their
  // commands ran: load names them, with every other id, for the run journal.
  vesk::testing::LogCapture logs;
  const auto bare = dir.write("bare-ids.json", R"({"outcomes":[)" + entry("c1") + R"(],"given_up":["g1",""]})");
  UnreportedOutcomes with_ids(bare);
  EXPECT_EQ(with_ids.load(), (std::vector<std::string>{"g1", "", "c1"}));
  EXPECT_EQ(with_ids.ids(), std::vector<std::string>{"c1"});
  EXPECT_TRUE(with_ids.given_up_ids().empty());
  EXPECT_EQ(logs.count("kept outcomes file of an earlier shape: its given-up ids go into the run journal"), 1)
      << logs.text();
  EXPECT_EQ(logs.count("unreadable"), 0) << logs.text();
}

// Never a file the loader refuses: outcomes that together pass the limit are
// written reduced, the largest first, until the file fits; each keeps its id
// and status, so a redelivery after a restart is answered, not run again.
TEST(UnreportedOutcomes, OutcomesBeyondTheLimitAreWrittenReducedNeverRefusedOnLoad) {
  vesk::testing::TempDir dir;
  const auto file = dir / "unreported-outcomes.json";
  auto answer = [](std::size_t bytes, char fill) {
    return json::Value(json::Object{{"content", std::string(bytes, fill)}});
  };
  {
    UnreportedOutcomes kept(file);
    for (int i = 0; i < 4; ++i) kept.keep("c" + std::to_string(i), completed(answer(3'900'000, 'a')));
    kept.keep("large", completed(answer(4'100'000, 'b')));
    kept.keep("failed", failed(std::string(2'000, 'e'), true, answer(10, 'p')));
    kept.keep("g1", failed("gone", true));
    kept.give_up("g1");
    vesk::testing::LogCapture logs;
    ASSERT_TRUE(kept.save().ok());
    EXPECT_EQ(logs.count("kept outcome too large for its file \u2014 kept there without its result"), 1)
        << logs.text();
    EXPECT_EQ(logs.count("command_id=large"), 1) << logs.text();
    // Memory keeps them whole: this process posts them as they were.
    EXPECT_EQ(kept.find("large"), completed(answer(4'100'000, 'b')));
  }
  EXPECT_LE(std::filesystem::file_size(file), UnreportedOutcomes::kMaxFileBytes);
  vesk::testing::LogCapture logs;
  UnreportedOutcomes again(file);
  again.load();
  EXPECT_EQ(logs.count("unreadable"), 0) << logs.text();
  EXPECT_EQ(again.ids(), (std::vector<std::string>{"c0", "c1", "c2", "c3", "large", "failed"}));
  EXPECT_EQ(again.find("c3"), completed(answer(3'900'000, 'a')));
  EXPECT_EQ(again.find("large"), completed(json::Value()));
  EXPECT_EQ(again.find("failed"), failed(std::string(2'000, 'e'), true, answer(10, 'p')));
  EXPECT_EQ(again.given_up_ids(), std::vector<std::string>{"g1"});

  // Five outcomes of 3.9 MB: the file takes four whole and one reduced.
  const KeptOutcome big{"c", completed(answer(3'900'000, 'a'))};
  KeptFile five;
  for (int i = 0; i < 5; ++i) five.outcomes.emplace_back("c" + std::to_string(i), big.second);
  const std::string text = render_unreported(five);
  ASSERT_LE(text.size(), UnreportedOutcomes::kMaxFileBytes);
  auto loaded = load_unreported(text);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  ASSERT_EQ(loaded->outcomes.size(), 5u);
  EXPECT_EQ(loaded->outcomes[0].second, completed(json::Value()));
  for (int i = 1; i < 5; ++i) EXPECT_EQ(loaded->outcomes[i].second, big.second) << i;
}

// What the loader refuses in one outcome (too deep, not UTF-8) is written
// reduced at once, whatever the size; a failure's text is cut and mended.
TEST(UnreportedOutcomes, AnOutcomeTheLoaderWouldRefuseIsWrittenReduced) {
  auto nested = [](std::size_t depth) {
    json::Value v = 1;
    for (std::size_t i = 0; i < depth; ++i) v = json::Value(json::Array{std::move(v)});
    return v;
  };
  // The file, its list and the entry hold the result: 124 levels fit.
  const std::size_t fits = json::kMaxDepth - 3;
  const struct {
    const char* name;
    OutcomeReport report;
    OutcomeReport loaded;
  } cases[] = {
      {"as deep as the file allows", completed(nested(fits)), completed(nested(fits))},
      {"one level deeper", completed(nested(fits + 1)), completed(json::Value())},
      {"a rejection's payload too deep", failed("no", true, nested(fits + 1)), failed("no", true)},
      {"a text that is not UTF-8", failed("bad \xff " + std::string(1500, 'x'), false),
       failed("bad \xEF\xBF\xBD " + std::string(UnreportedOutcomes::kReducedErrorChars - 6, 'x'), false)},
      {"a result text that is not UTF-8", completed(json::Object{{"out", "\xc3"}}), completed(json::Value())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = render_unreported(KeptFile{{{"c1", c.report}}, {{"g1", c.report}}, {}});
    auto loaded = load_unreported(text);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    ASSERT_EQ(loaded->outcomes.size(), 1u);
    EXPECT_EQ(loaded->outcomes[0].second, c.loaded);
    ASSERT_EQ(loaded->given_up.size(), 1u);
    EXPECT_EQ(loaded->given_up[0], (KeptOutcome{"g1", reduced_report(c.report)}));
  }
}

// Only ids too long for the file even with every outcome reduced leave it:
// given-up ids before kept outcomes, the oldest first.
TEST(UnreportedOutcomes, IdsTooLongForTheFileLeaveItOldestFirst) {
  const std::string a(400, 'a'), b(400, 'b'), c(400, 'c');
  KeptFile kept{{{a, completed(json::Value(1))}, {b, completed(json::Value(2))}},
                {{c, failed("x", true)}, {"g", failed("x", true)}},
                {}};
  const struct {
    std::uint64_t max_bytes;
    std::vector<std::string> outcomes;
    std::vector<std::string> given_up;
  } cases[] = {
      {2200, {a, b}, {c, "g"}},
      {1600, {a, b}, {"g"}},
      {1000, {b}, {}},
      {500, {}, {}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.max_bytes);
    const std::string text = render_unreported(kept, row.max_bytes);
    EXPECT_LE(text.size(), row.max_bytes);
    auto loaded = load_unreported(text);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    EXPECT_EQ(ids_of(loaded->outcomes), row.outcomes);
    EXPECT_EQ(ids_of(loaded->given_up), row.given_up);
  }
}

// One rule for the writer and the loader: every outcome the writer takes,
// kept or given up, under any id a command can carry (the empty one
// included), comes back from the file after a restart, whole or reduced,
// never refused; so does whatever a caller hands the renderer.
TEST(UnreportedOutcomes, EveryOutcomeWrittenLoadsBack) {
  auto nested = [](std::size_t depth) {
    json::Value v = 1;
    for (std::size_t i = 0; i < depth; ++i) v = json::Value(json::Array{std::move(v)});
    return v;
  };
  const std::vector<std::string> ids{"",     "c1",  "a \"quoted\" \\ id", std::string("nul\0in", 6),
                                     "\t\n", "é€😀", std::string(5000, 'l'), "/slash/"};
  const std::vector<OutcomeReport> reports{
      completed(json::Value()),
      completed(json::Object{{"printed", true}, {"ratio", 0.1}, {"n", -0}}),
      completed(nested(json::kMaxDepth)),
      completed(json::Object{{"out", "\xc3"}}),
      failed("", false),
      failed("bad \xff text", true),
      failed(std::string(3000, '\x01'), false, json::Value(nullptr)),
      failed("no", true, nested(json::kMaxDepth)),
      failed("no", true, json::Value(json::Array{"a", 2})),
  };
  for (const bool give_up : {false, true}) {
    SCOPED_TRACE(give_up ? "given up" : "kept");
    for (std::size_t r = 0; r < reports.size(); ++r) {
      SCOPED_TRACE(r);
      vesk::testing::TempDir dir;
      const auto file = dir / "unreported-outcomes.json";
      {
        UnreportedOutcomes kept(file);
        for (const auto& id : ids) {
          kept.keep(id, reports[r]);
          if (give_up) kept.give_up(id);
        }
        ASSERT_TRUE(kept.save().ok());
      }
      vesk::testing::LogCapture logs;
      UnreportedOutcomes again(file);
      again.load();
      EXPECT_EQ(logs.count("unreadable"), 0) << logs.text();
      EXPECT_EQ(give_up ? again.given_up_ids() : again.ids(), ids);
      for (const auto& id : ids) {
        const std::optional<OutcomeReport> back = give_up ? again.find_given_up(id) : again.find(id);
        ASSERT_TRUE(back.has_value()) << id;
        if (give_up) {
          EXPECT_EQ(*back, reduced_report(reports[r]));
        } else {
          EXPECT_TRUE(*back == reports[r] || *back == reduced_report(reports[r]));
        }
      }
    }
  }

  // The renderer on its own keeps what the loader takes: an id's latest
  // outcome, the newest within each bound.
  KeptFile crowded;
  for (int i = 0; i < 70; ++i) crowded.outcomes.emplace_back("c" + std::to_string(i), failed("x", false));
  crowded.outcomes.emplace_back("c69", failed("latest", false));
  for (int i = 0; i < 300; ++i) crowded.given_up.emplace_back("g" + std::to_string(i), completed(json::Value(1)));
  crowded.given_up.emplace_back("", failed("x", true));
  crowded.given_up.emplace_back("", failed("latest", true));
  auto loaded = load_unreported(render_unreported(crowded));
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  ASSERT_EQ(loaded->outcomes.size(), UnreportedOutcomes::kMaxKept);
  EXPECT_EQ(loaded->outcomes.front().first, "c6");
  EXPECT_EQ(loaded->outcomes.back(), (KeptOutcome{"c69", failed("latest", false)}));
  ASSERT_EQ(loaded->given_up.size(), UnreportedOutcomes::kMaxGivenUp);
  EXPECT_EQ(loaded->given_up.back(), (KeptOutcome{"", failed("latest", true)}));
  EXPECT_EQ(loaded->given_up.front(), (KeptOutcome{"g45", completed(json::Value())}));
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

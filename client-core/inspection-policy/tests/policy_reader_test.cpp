/*
 * Pins down how a JSON inspection section becomes an InspectionPolicy: defaults, number ranges,
 * lists given as a string or an array, percent references in allowed paths, and which deny
 * patterns count as generic. The section tests go through read_section, which parses the text and
 * hands the value, with an injected environment lookup, to read_inspection_section, so the
 * machine's own variables play no part. The list, path and pattern helpers are also called
 * directly, so a failure can be placed in the helper or in the section reader.
 */
#include <gtest/gtest.h>

#include <map>

#include "client-core/inspection-policy/policy_lists.h"
#include "json/core/reader.h"
#include "tests/support/log_capture.h"

namespace vesk::inspection_policy {
namespace {

using Strings = std::vector<std::string>;

// The map moves into the returned closure, so the lookup owns its variables and stays usable after
// this call. A missing name gives nullopt, which is distinct from a variable set to empty text.
EnvLookup fake_env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

Result<InspectionPolicy> read_section(std::string_view text,
                                      const EnvLookup& env = fake_env({})) {
  Result<json::Value> v = json::parse(text);
  // An ASSERT macro cannot be used here, since it returns void from a function that has a result.
  // Each text must therefore be valid JSON, even in rows that expect a refusal: the refusal has to
  // come from the section reader, not from the parser.
  EXPECT_TRUE(v.ok()) << text;
  return read_inspection_section(*v, env);
}

TEST(InspectionSection, KeyDefaultsApplyOnlyToASectionThatWasRead) {
  Result<InspectionPolicy> p = read_section(R"({"enabled": true})");
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p->enabled);
  EXPECT_EQ(p->max_per_minute, 30u);
  EXPECT_EQ(p->max_read_bytes, 10000000u);
  EXPECT_TRUE(p->allowed_commands.empty());
  EXPECT_TRUE(p->allowed_paths.empty());

  // An empty object still counts as a section that was read, but inspection stays off until
  // `enabled` is given.
  Result<InspectionPolicy> empty = read_section("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->enabled);

  // The policy in force after a failed load grants nothing at all.
  const InspectionPolicy off = InspectionPolicy::disabled();
  EXPECT_FALSE(off.enabled);
  // The zero limits tell this policy from one read from "{}", which is not enabled either but
  // carries the defaults.
  EXPECT_EQ(off.max_per_minute, 0u);
  EXPECT_EQ(off.max_read_bytes, 0u);
}

TEST(InspectionSection, NumbersAndTypes) {
  struct Case {
    const char* section;
    bool readable;
  };
  // The bounds are those of the unsigned types: 4294967295 is the largest 32-bit value and one
  // more is refused, while max_read_bytes takes the full 64-bit range. A number must be written as
  // an integer, so 1.0 and 1e3 fail although their values are whole. An explicit null is refused;
  // only a missing key takes its default.
  const Case cases[] = {
      {R"({"max_per_minute": 4294967295})", true},
      {R"({"max_per_minute": 0})", true},
      {R"({"max_per_minute": 4294967296})", false},
      {R"({"max_per_minute": -1})", false},
      {R"({"max_per_minute": 2.5})", false},
      {R"({"max_per_minute": 1.0})", false},
      {R"({"max_per_minute": "10"})", false},
      {R"({"max_per_minute": null})", false},
      {R"({"max_read_bytes": 18446744073709551615})", true},
      {R"({"max_read_bytes": -1})", false},
      {R"({"max_read_bytes": 1e3})", false},
      {R"({"enabled": "true"})", false},
      {R"({"enabled": null})", false},
      {R"({"allowed_commands": null})", false},
      {R"({"allowed_commands": 5})", false},
      {R"({"allowed_commands": ["ls", 1]})", false},
      {R"({"allowed_commands": {}})", false},
      // Duplicates: the same key twice, or both names of the rate.
      {R"({"enabled": true, "enabled": true})", false},
      {R"({"max_per_minute": 5, "max_inspection_per_minute": 6})", false},
      {R"({"max_inspection_per_minute": 6})", true},
      {R"({"unknown": {"anything": [1, 2]}})", true},
      // Positional form: declaration order, missing tail takes defaults.
      {R"([true, "ls"])", true},
      {R"([true, [], [], [], 30, [], 1, "surplus"])", false},
      {"null", false},
      {R"("text")", false},
      {"5", false},
      {"true", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_section(c.section).ok(), c.readable) << c.section;
  }
  Result<InspectionPolicy> alias = read_section(R"({"max_inspection_per_minute": 6})");
  ASSERT_TRUE(alias.ok());
  EXPECT_EQ(alias->max_per_minute, 6u);

  // The "h" in fourth place lands in allowed_probe_targets and the 7 in fifth place in
  // max_per_minute. The array ends there, so max_read_bytes keeps its default.
  Result<InspectionPolicy> positional = read_section(R"([true, "ls", [], "h", 7])");
  ASSERT_TRUE(positional.ok());
  EXPECT_TRUE(positional->enabled);
  EXPECT_EQ(positional->allowed_commands, Strings{"ls"});
  EXPECT_EQ(positional->allowed_probe_targets, Strings{"h"});
  EXPECT_EQ(positional->max_per_minute, 7u);
  EXPECT_EQ(positional->max_read_bytes, 10000000u);
}

TEST(InspectionSection, OneOrManyLists) {
  struct Case {
    const char* value;
    Strings expected;
  };
  // Only a plain string is split at commas: "ipconfig, ping ,," makes four pieces, which are
  // trimmed, and the two empty ones are dropped. The literal with the Unicode spaces is broken
  // before its "a" because a hex escape takes in every hex digit that follows, and "a" is one.
  const Case cases[] = {
      {R"("ipconfig, ping ,,")", {"ipconfig", "ping"}},
      {R"("git log")", {"git log"}},
      {R"("")", {}},
      {"\"\xE2\x80\x83" "a\xC2\xA0,\\tb \"", {"a", "b"}},  // Unicode white space trimmed
      {R"([" ipconfig", "", "a,b"])", {" ipconfig", "", "a,b"}},  // array items kept as written
      {"[]", {}},
  };
  for (const Case& c : cases) {
    Result<json::Value> v = json::parse(c.value);
    ASSERT_TRUE(v.ok()) << c.value;
    Result<Strings> list = read_one_or_many(*v);
    ASSERT_TRUE(list.ok()) << c.value;
    EXPECT_EQ(*list, c.expected) << c.value;
  }
  Result<json::Value> bad = json::parse("[1]");
  ASSERT_TRUE(bad.ok());
  Result<Strings> r = read_one_or_many(*bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "data did not match any variant of untagged enum OneOrMany");
}

TEST(AllowedPaths, PercentReferences) {
  const EnvLookup env = fake_env({{"SystemRoot", "C:\\Windows"},
                                  {"A", "x"},
                                  {"B", "y"},
                                  {"LOOP", "%A%"}});
  struct Case {
    const char* entry;
    std::optional<std::string> expected;
  };
  // References pair up from the left, so "%A%%B%" is two references, not an escaped percent
  // between two names. A percent with no partner stays as written. One undefined name voids the
  // whole entry, even when another reference in it resolves.
  const Case cases[] = {
      {"%SystemRoot%\\Temp", "C:\\Windows\\Temp"},
      {"D:\\Share", "D:\\Share"},
      {"50%", "50%"},
      {"a%%b", "a%b"},
      {"%%TEMP", "%TEMP"},
      {"%A%%B%", "xy"},
      {"%A%/%", "x/%"},
      {"%LOOP%", "%A%"},  // a value is not expanded again
      {"%NOPE%\\x", std::nullopt},
      {"%A%\\%NOPE%", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(expand_allowed_path(c.entry, env), c.expected) << c.entry;
  }
}

TEST(AllowedPaths, UndefinedVariableDropsOnlyThatEntryWithOneWarning) {
  testing::LogCapture logs;
  Result<InspectionPolicy> p = read_section(
      R"({"allowed_paths": ["%SystemRoot%\\Temp", "%NOPE%\\x", "D:\\Share"]})",
      fake_env({{"SystemRoot", "C:\\Windows"}}));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->allowed_paths, (Strings{"C:\\Windows\\Temp", "D:\\Share"}));
  // The Italian text says that the entry is discarded because expanding the variable to nothing
  // would widen the allowlist: "%NOPE%\x" would become "\x", a path nobody configured.
  EXPECT_EQ(logs.count("allowed_paths: variabile d'ambiente non definita — voce SCARTATA "
                       "(espanderla a vuoto allargherebbe l'allowlist)"),
            1);
  EXPECT_EQ(logs.count("%NOPE%\\x"), 1);
}

TEST(AllowedPaths, ProcessEnvironmentRefusesNamesThatAreNotVariables) {
  ::setenv("VESK_TEST_INSPECT_VAR", "v", 1);
  EXPECT_EQ(process_env("VESK_TEST_INSPECT_VAR"), "v");
  // A variable's name cannot hold "=", so the text of a whole NAME=value entry must not be found
  // as if it were a name.
  EXPECT_EQ(process_env("VESK_TEST_INSPECT_VAR=v"), std::nullopt);
  ::unsetenv("VESK_TEST_INSPECT_VAR");
  EXPECT_EQ(process_env("VESK_TEST_INSPECT_VAR"), std::nullopt);
}

TEST(GenericDenyPatterns, ShortLetterOnlyPatternsAfterTrimming) {
  const Strings patterns = {"push", "shell", "pushes", "git push", "rm-rf", "x1", " ab ", "", "  ",
                            "curl"};
  // The limit lies between "shell", five letters and kept, and "pushes", six and left out. The
  // hyphen in "rm-rf" and the digit in "x1" rule those out whatever their length. " ab " is judged
  // trimmed but returned with its spaces.
  EXPECT_EQ(generic_deny_patterns(patterns), (Strings{"push", "shell", " ab ", "curl"}));
}

}  // namespace
}  // namespace vesk::inspection_policy

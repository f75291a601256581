/*
 * Pins down how read_config turns environment strings into settings, and how the text helpers next
 * to it split, cut and wipe. Most cases go through read_with, which puts a map of variables behind
 * a FakeEnv and returns the finished config, so a table row is just an input and the value
 * expected. FakeEnv also records what was asked, which lets the defaults test fix the set and the
 * order of the lookups.
 */
#include "host-agent/coding-agent/config.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/process/process.h"

namespace vesk::coding_agent {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// The function lookup() returns points back at this object, so the FakeEnv must stay in place and
// alive while it is used.
struct FakeEnv {
  std::map<std::string, std::string> values;
  Strings asked;
  EnvLookup lookup() {
    return [this](const std::string& name) -> std::optional<std::string> {
      // Recorded before the search, so names that are not set are listed too, and a name asked
      // twice appears twice.
      asked.push_back(name);
      auto it = values.find(name);
      if (it == values.end()) return std::nullopt;
      return it->second;
    };
  }
};

AgenticTurnConfig read_with(std::map<std::string, std::string> values) {
  FakeEnv env{std::move(values), {}};
  return read_config("/ws", {}, nullptr, env.lookup());
}

// The folder of the running test binary, which the tests below expect at the end of protected_dirs
// whatever the setting says.
std::string own_folder() { return platform::process::current_executable()->parent_path().string(); }

TEST(CodingAgentConfig, DefaultsWhenNothingIsSet) {
  FakeEnv env;
  auto token = std::make_shared<const SecretText>("tok");
  const auto c = read_config("/ws", {"/a", "/b"}, token, env.lookup());
  EXPECT_EQ(c.workspace_root, "/ws");
  EXPECT_EQ(c.allowed_dirs, (Strings{"/a", "/b"}));
  EXPECT_EQ(c.claude_bin, "claude");
  EXPECT_EQ(c.default_tools, "Edit Read Write Glob Grep TodoWrite");
  EXPECT_EQ(c.default_permission_mode, "plan");
  EXPECT_EQ(c.tool_ceiling, (Strings{"Edit", "Read", "Write", "Glob", "Grep", "TodoWrite"}));
  EXPECT_EQ(c.allowed_permission_modes, (Strings{"acceptEdits", "plan", "ask"}));
  EXPECT_EQ(c.protected_dirs, (Strings{own_folder()}));
  EXPECT_EQ(c.turn_timeout, 600000ms);
  EXPECT_EQ(c.max_budget_usd, 5.0);
  // Compares the pointers: the config must share the caller's token object, not hold a copy of its
  // text.
  EXPECT_EQ(c.oauth_token, token);
  EXPECT_EQ(c.max_turns, 20u);
  // An exact list: reading a setting twice, adding one or changing the order in read_config fails
  // here.
  EXPECT_EQ(env.asked, (Strings{"VESK_VLLM_MAX_TURNS", "VESK_VLLM_MAX_BUDGET_USD", "CLAUDE_BIN",
                                "VESK_VLLM_TOOL_CEILING", "VESK_VLLM_ALLOWED_PERMISSION_MODES",
                                "VESK_VLLM_PROTECTED_DIRS", "VESK_VLLM_TURN_TIMEOUT_MS"}));
}

// 4294967295 is the largest 32-bit value. One more must give the default 20 rather than wrap round
// to 0. A single leading '+' is accepted, blanks around the digits are not.
TEST(CodingAgentConfig, MaxTurnsReadsUnsigned32BitDecimalsElseTwenty) {
  const std::pair<std::string, std::uint32_t> cases[] = {
      {"+7", 7},  {"7", 7},        {"0", 0},   {"250", 250}, {"4294967295", 4294967295u}, {"-1", 20},
      {"abc", 20}, {"4294967296", 20}, {"", 20}, {" 5", 20},   {"5 ", 20},                  {"++5", 20},
      {"+", 20},  {"0x10", 20},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(read_with({{"VESK_VLLM_MAX_TURNS", text}}).max_turns, want) << text;
}

// "0" and unreadable text must stay apart: the first removes the limit, the second gives 600000
// ms. The largest 64-bit number is held to milliseconds::max(), where a plain conversion to the
// signed count would turn negative.
TEST(CodingAgentConfig, TurnTimeoutZeroMeansNoLimitAndUnreadableMeansTenMinutes) {
  const std::pair<std::string, std::optional<std::chrono::milliseconds>> cases[] = {
      {"0", std::nullopt}, {"+1500", 1500ms}, {"1500", 1500ms}, {"", 600000ms},
      {"abc", 600000ms},   {"-1", 600000ms},  {"1.5", 600000ms}, {"18446744073709551615", std::chrono::milliseconds::max()},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(read_with({{"VESK_VLLM_TURN_TIMEOUT_MS", text}}).turn_timeout, want) << text;
  }
}

// The whole text has to be a number, so "2.5x" gives 5.0 and not 2.5. A negative amount is passed
// through as it is.
TEST(CodingAgentConfig, BudgetReadsFloatTextElseFive) {
  const std::pair<std::string, double> cases[] = {
      {"5", 5.0}, {"2.5", 2.5}, {"+2.5", 2.5}, {"-1", -1.0}, {"1e1", 10.0}, {".5", 0.5},
      {"abc", 5.0}, {"", 5.0}, {"2.5x", 5.0}, {"+-1", 5.0}, {" 2", 5.0}, {"0x10", 5.0},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(read_with({{"VESK_VLLM_MAX_BUDGET_USD", text}}).max_budget_usd, want) << text;
  }
}

// CLAUDE_BIN is the exception to the fallback. For the lists, what counts is whether an item
// remains after splitting: " ,\t, " holds separators and blanks alone, so the three default modes
// come back.
TEST(CodingAgentConfig, ListSettingsFallBackToTheirDefaultsWhenEmpty) {
  EXPECT_EQ(read_with({{"CLAUDE_BIN", ""}}).claude_bin, "") << "used unchanged, even empty";
  EXPECT_EQ(read_with({{"CLAUDE_BIN", "/opt/tool/claude"}}).claude_bin, "/opt/tool/claude");
  EXPECT_EQ(read_with({{"VESK_VLLM_TOOL_CEILING", "   "}}).tool_ceiling.size(), 6u);
  EXPECT_EQ(read_with({{"VESK_VLLM_TOOL_CEILING", "Read Bash(git log)"}}).tool_ceiling,
            (Strings{"Read", "Bash(git log)"}));
  EXPECT_EQ(read_with({{"VESK_VLLM_ALLOWED_PERMISSION_MODES", "plan, acceptEdits,,"}}).allowed_permission_modes,
            (Strings{"plan", "acceptEdits"}));
  EXPECT_EQ(read_with({{"VESK_VLLM_ALLOWED_PERMISSION_MODES", " ,\t, "}}).allowed_permission_modes,
            (Strings{"acceptEdits", "plan", "ask"}));
  // The text is split at ':' and only pieces that are absolute paths stay. "C:\data" therefore
  // breaks into "C" and "\data", and both are dropped along with "relative".
  EXPECT_EQ(read_with({{"VESK_VLLM_PROTECTED_DIRS", "/etc: /home/x :relative:C:\\data"}}).protected_dirs,
            (Strings{"/etc", "/home/x", own_folder()}));
  EXPECT_EQ(read_with({{"VESK_VLLM_PROTECTED_DIRS", "C:\\Windows:/srv"}}).protected_dirs,
            (Strings{"/srv", own_folder()}));
}

// White space separates tools just outside parentheses, so "Bash(git (a b))" stays whole through
// its nested pair. A '(' that is never closed takes the rest of the text into one item.
TEST(CodingAgentText, ToolListSplitsOnUnicodeWhiteSpaceOutsideParentheses) {
  const std::pair<std::string, Strings> cases[] = {
      {"Edit Read Write", {"Edit", "Read", "Write"}},
      {"Bash(git status) Read", {"Bash(git status)", "Read"}},
      {"  Read\t\nWrite  ", {"Read", "Write"}},
      {"Read\xC2\xA0Write\xE3\x80\x80Glob", {"Read", "Write", "Glob"}},  // no-break and ideographic space
      {"Bash(git (a b)) Edit", {"Bash(git (a b))", "Edit"}},
      {"Bash(open ended Read", {"Bash(open ended Read"}},
      {"a) b", {"a)", "b"}},  // a stray ')' does not go below zero
      {"", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_tool_list(text), want) << text;
}

// An entry matches when its name is exactly the token's and '=' follows. The longer name, the name
// inside another value and the bare name all stay. The wiped entry becomes "" in its old place, so
// the list keeps its length.
TEST(CodingAgentToken, OnlyTheTokenEntryOfAnEnvironmentIsWiped) {
  std::vector<std::string> env = {"A=1", "CLAUDE_CODE_OAUTH_TOKEN=a-token-long-enough-for-the-heap",
                                  "CLAUDE_CODE_OAUTH_TOKENS=other", "B=CLAUDE_CODE_OAUTH_TOKEN=text",
                                  "CLAUDE_CODE_OAUTH_TOKEN"};
  wipe_token_entries(env);
  EXPECT_EQ(env, (std::vector<std::string>{"A=1", "", "CLAUDE_CODE_OAUTH_TOKENS=other", "B=CLAUDE_CODE_OAUTH_TOKEN=text",
                                           "CLAUDE_CODE_OAUTH_TOKEN"}));
}

TEST(CodingAgentText, TruncateCountsCharactersNotBytes) {
  // Five letters of two bytes each: a limit of 3 keeps 6 bytes, where counting bytes would cut
  // inside the second letter.
  EXPECT_EQ(truncate_chars("\xC3\xA0\xC3\xA8\xC3\xAC\xC3\xB2\xC3\xB9", 3), "\xC3\xA0\xC3\xA8\xC3\xAC");  // àèìòù → àèì
  EXPECT_EQ(truncate_chars("abc", 160), "abc");
  EXPECT_EQ(truncate_chars("abc", 0), "");
  EXPECT_EQ(truncate_chars("\xF0\x9F\x98\x80x", 1), "\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace vesk::coding_agent

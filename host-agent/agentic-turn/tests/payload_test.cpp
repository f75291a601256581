/*
 * Checks how the JSON payload of a turn request becomes an LlmAgenticTurnPayload, and which error
 * text a bad one gives. Each test passes JSON text through read(), which parses it and hands the
 * value to read_payload. One test pins the refusals, the other the two accepted shapes: an object
 * with named members and an array whose elements count by position.
 */
#include "host-agent/agentic-turn/payload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/core/reader.h"

namespace vesk::llm_agentic {
namespace {

// Expects the parse to succeed first, so malformed JSON in a test is reported apart from a refusal
// by read_payload.
Result<LlmAgenticTurnPayload> read(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return read_payload(v.value());
}

TEST(Payload, RefusedPayloadsNameTheFault) {
  struct Case {
    std::string text;
    std::string message_start;  // of payload_invalid_message
  };
  // Limits worth noting: 4294967296 is 2^32, one more than 32 bits hold, and the arrays of 5 and
  // 12 elements miss the required 11 from either side. The second object lacks model too, yet the
  // error names requestId.
  const std::vector<Case> cases = {
      {R"({"requestId":"r","projectId":"p","model":"m"})",
       "llm.agentic_turn payload invalid: missing field `userMessage`"},
      {R"({"projectId":"p","userMessage":"u"})", "llm.agentic_turn payload invalid: missing field `requestId`"},
      {R"({"requestId":"r","projectId":"p","model":"m","userMessage":"u","maxTurns":-1})",
       "llm.agentic_turn payload invalid: invalid value: integer `-1`"},
      {R"({"requestId":"r","projectId":"p","model":"m","userMessage":"u","maxTurns":2.5})",
       "llm.agentic_turn payload invalid: invalid type: floating point"},
      {R"({"requestId":"r","projectId":"p","model":"m","userMessage":"u","maxTurns":4294967296})",
       "llm.agentic_turn payload invalid: invalid value: integer `4294967296`"},
      {R"({"requestId":"r","projectId":"p","model":"m","userMessage":"u","allowedTools":["Read"]})",
       "llm.agentic_turn payload invalid: invalid type: sequence"},
      {R"({"requestId":"r","projectId":"p","model":"m","userMessage":"u","additionalAllowedDirs":[1]})",
       "llm.agentic_turn payload invalid: invalid type: integer `1`"},
      {R"(["r","p","m",null,"u"])",
       "llm.agentic_turn payload invalid: invalid length 5, expected struct LlmAgenticTurnPayload with 11 elements"},
      {R"(["r","p","m",null,"u",null,null,null,null,null,null,1])",
       "llm.agentic_turn payload invalid: invalid length 12, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto p = read(c.text);
    ASSERT_FALSE(p.ok()) << c.text;
    // rfind from position 0 can match only at the start, so text after the expected beginning may
    // vary.
    EXPECT_EQ(payload_invalid_message(p.error()).rfind(c.message_start, 0), 0u)
        << c.text << " -> " << payload_invalid_message(p.error());
  }
  // A bare string is neither accepted shape; only the end of its message is pinned.
  auto s = read(R"("hello")");
  ASSERT_FALSE(s.ok());
  const std::string m = s.error().message();
  const std::string tail = "expected struct LlmAgenticTurnPayload";
  EXPECT_EQ(m.substr(m.size() - tail.size()), tail);
}

TEST(Payload, ObjectAndArrayFormsRead) {
  // An empty userMessage counts as present, the whole number 3 serves as a budget, a null maxTurns
  // reads as unset, and the unknown member is skipped.
  auto p = read(R"({"requestId":"r","projectId":"p","model":"m","userMessage":"","maxBudgetUsd":3,)"
                R"("maxTurns":null,"comment":"ignored","structuredOutput":{"any":[1]},)"
                R"("additionalAllowedDirs":["/data"]})");
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p.value().request_id, "r");
  EXPECT_EQ(p.value().user_message, "");
  EXPECT_EQ(p.value().max_budget_usd, 3.0);
  EXPECT_FALSE(p.value().max_turns.has_value());
  EXPECT_EQ(p.value().additional_allowed_dirs, (std::vector<std::string>{"/data"}));

  // Position gives the meaning: the fourth element is the system prompt, the sixth the turns.
  // Unset options still need a null to keep the count at 11.
  auto a = read(R"(["r","p","m","sys","u",7,0.25,"Read","plan",null,null])");
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a.value().system_prompt, "sys");
  EXPECT_EQ(a.value().max_turns, 7u);
  EXPECT_EQ(a.value().max_budget_usd, 0.25);
  EXPECT_EQ(a.value().permission_mode, "plan");
  EXPECT_FALSE(a.value().additional_allowed_dirs.has_value());
}

}  // namespace
}  // namespace vesk::llm_agentic

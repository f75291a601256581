/*
 * Checks how the tool's line-by-line JSON output becomes a turn's result. Bytes go through a
 * StreamReader into the TurnStreamState it was built on, and finish_turn_result joins that state
 * with the TurnFacts to make the JSON value. A reader needs finish after its last feed, because a
 * last line without a newline is taken up only then. Some tests skip the reader: they apply a
 * single line directly, or fill the state by hand to reach the cuts made when the result is built.
 * The heap test runs only under the address sanitizer.
 */
#include "host-agent/agentic-turn/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "json/core/writer.h"

namespace vesk::llm_agentic {
namespace {

// Duration, commit and finish reason keep their defaults, so a test that checks one of them has to
// build its own facts.
TurnFacts facts(int exit_code) {
  TurnFacts f;
  f.command_id = "c";
  f.model = "m";
  f.exit_code = exit_code;
  return f;
}

// Each line gets its newline here, so these callers don't exercise an unfinished last line. The
// reader writes into the local state, so finish has to run before the state is returned.
TurnStreamState run(const std::vector<std::string>& lines) {
  TurnStreamState s;
  StreamReader r(s);
  for (const auto& l : lines) r.feed(l + "\n");
  r.finish();
  return s;
}

// The text is spliced in without JSON escaping: a quote or backslash in it would change or break
// the record.
std::string text_block(std::string_view t) {
  return R"({"type":"assistant","message":{"content":[{"type":"text","text":")" + std::string(t) + R"("}]}})";
}
std::string tool_block(std::string_view name) {
  return R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":")" + std::string(name) + R"("}]}})";
}

TEST(StreamFinalText, LaterOfAssistantTextAndNonBlankResultWins) {
  struct Case {
    std::vector<std::string> lines;
    std::string content;
  };
  // Order of arrival decides, not the kind of record: a result C after the texts A and B gives C,
  // but a text D after a result C gives D. A blank result leaves the earlier A in place.
  const std::vector<Case> cases = {
      {{text_block("A"), text_block("B"), R"({"type":"result","result":"C"})"}, "C"},
      {{text_block("A"), R"({"type":"result","result":"   "})"}, "A"},
      {{R"({"type":"result","result":"C"})", text_block("D")}, "D"},
      {{R"({"type":"assistant","message":{"content":[{"type":"text","text":""}]}})"}, "(no final assistant text)"},
      {{}, "(no final assistant text)"},
  };
  for (const auto& c : cases) {
    const auto s = run(c.lines);
    const auto v = finish_turn_result(facts(0), s);
    EXPECT_EQ(v.as_object().find("content")->as_string(), c.content);
  }
}

TEST(StreamTools, CountsEveryUseListsEachNameOnce) {
  // Three named uses and one without a name make four. The nameless one is listed as "<unknown>",
  // the second "Read" adds no name, and the bare 7 in the content array is passed over.
  const auto s = run({tool_block("Read"), tool_block("Edit"), tool_block("Read"),
                      R"({"type":"assistant","message":{"content":[{"type":"tool_use"},7]}})"});
  EXPECT_EQ(s.tool_call_count, 4u);
  EXPECT_EQ(s.tool_names, (std::vector<std::string>{"Read", "Edit", "<unknown>"}));
}

TEST(StreamLines, MalformedAndForeignLines) {
  // Nine lines leave four errors. "42" and "[1,2]" are valid JSON but not records, so they pass
  // silently, as do the blank line, the numeric type and the record whose is_error is false. The
  // line of 300 characters is quoted only to 200.
  const auto s = run({"hello", std::string(300, 'x'), "42", "[1,2]", "   ", R"({"type":7})",
                      R"({"type":"system","is_error":true,"error":"boom"})",
                      R"({"type":"system","is_error":false,"error":"quiet"})",
                      R"({"type":"result","subtype":"error","error":"bad"})"});
  EXPECT_EQ(s.errors, (std::vector<std::string>{"non-json: hello", "non-json: " + std::string(200, 'x'), "boom",
                                                 "bad"}));
}

TEST(StreamResult, FiguresTakenOnlyWhenWellTyped) {
  auto s = run({R"({"type":"result","total_cost_usd":0.0123,"duration_ms":4567,)"
                R"("usage":{"input_tokens":10,"output_tokens":20},"subtype":"turn_limit"})"});
  EXPECT_EQ(s.duration_ms, 4567u);
  EXPECT_DOUBLE_EQ(s.cost_usd, 0.0123);
  EXPECT_EQ(s.input_tokens, 10u);
  EXPECT_EQ(s.output_tokens, 20u);
  EXPECT_EQ(decide_finish_reason(0, s), FinishReason::Length);
  // A non-zero exit code outranks the turn limit that the same state reports.
  EXPECT_EQ(decide_finish_reason(1, s), FinishReason::Error);

  // Neither a negative nor a fractional number is accepted for the unsigned figures, so they stay
  // 0, while the whole number 3 is accepted as a cost.
  s = run({R"({"type":"result","duration_ms":-5,"total_cost_usd":3,"usage":{"input_tokens":1.5}})",
           R"({"type":"result","duration_ms":1.5})"});
  EXPECT_EQ(s.duration_ms, 0u);
  EXPECT_DOUBLE_EQ(s.cost_usd, 3.0);
  EXPECT_EQ(s.input_tokens, 0u);
  EXPECT_EQ(decide_finish_reason(0, s), FinishReason::Stop);
}

TEST(StreamReader, SplitsAcrossChunksDropsCarriageReturnAndKeepsLastLine) {
  TurnStreamState s;
  StreamReader r(s);
  const std::string all = text_block("A") + "\r\n" + "hel";
  // Feeding one byte at a time puts a chunk border at every possible place, including inside the
  // record and between the carriage return and the newline.
  for (char c : all) r.feed(std::string_view(&c, 1));
  r.feed("lo");
  r.finish();
  EXPECT_EQ(s.final_text, "A");
  EXPECT_EQ(s.errors, (std::vector<std::string>{"non-json: hello"}));
}

TEST(StreamReader, InvalidUtf8StopsRecordsButKeepsDraining) {
  TurnStreamState s;
  StreamReader r(s);
  r.feed(text_block("A") + "\n");
  // The byte 0xff occurs nowhere in valid UTF-8. The record before it was complete, so its text
  // "A" must survive the fault.
  r.feed("\xff\xfe\n");
  // Everything after the fault is still accepted (the pipe keeps draining)
  // but no longer applied.
  for (int i = 0; i < 64; ++i) r.feed(std::string(128 * 1024, 'y') + "\n" + text_block("B") + "\n");
  r.finish();
  EXPECT_TRUE(r.failed());
  EXPECT_EQ(s.final_text, "A");
  EXPECT_EQ(s.errors, (std::vector<std::string>{"stdout read error: stream did not contain valid UTF-8"}));
}

// Heap bytes in use now, as the address sanitizer counts them; nothing
// in a build without it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));
std::optional<std::size_t> heap_in_use() {
  // A weak symbol that nothing defines has a null address, so this check must come before the
  // call.
  if (__sanitizer_get_current_allocated_bytes == nullptr) return std::nullopt;
  return __sanitizer_get_current_allocated_bytes();
}

TEST(StreamReader, HugeLinesAndManyLongToolNamesAreHeldToWhatTheResultShows) {
  // The skip leaves the test at once, so the dereferences of heap_in_use below are never reached
  // with an empty optional.
  if (!heap_in_use()) GTEST_SKIP() << "needs the address sanitizer's heap figures";
  const std::string mib(1 << 20, 'r');
  const std::string long_name(64 * 1024, 'n');
  TurnStreamState s;
  StreamReader r(s);
  // Taken after the big input strings and the reader exist, so the peak counts only what is
  // allocated from here on.
  const std::size_t base = *heap_in_use();
  std::size_t peak = 0;
  const auto feed = [&](std::string_view bytes) {
    r.feed(bytes);
    const std::size_t now = *heap_in_use();
    // The sizes are unsigned: without the comparison, a heap smaller than at the start would wrap
    // round to a huge peak.
    peak = std::max(peak, now > base ? now - base : 0);
  };

  // One record of 300 tool uses with distinct names of 64 KiB (about 20 MiB),
  // sent twice: the names repeat.
  for (int round = 0; round < 2; ++round) {
    feed(R"({"type":"assistant","message":{"content":[)");
    for (int i = 0; i < 300; ++i) {
      feed(std::string(i == 0 ? "" : ",") + R"({"type":"tool_use","name":"tool-)" + std::to_string(i) + "-");
      feed(long_name);
      feed("\"}");
    }
    feed("]}}\n");
  }
  // A result record with a 24 MiB final text and a 24 MiB error text.
  feed(R"({"type":"result","subtype":"error","result":")");
  for (int i = 0; i < 24; ++i) feed(mib);
  feed(R"(","error":")");
  for (int i = 0; i < 24; ++i) feed(std::string_view(mib).substr(0, mib.size()));
  feed("\"}\n");
  // A malformed line of 24 MiB.
  for (int i = 0; i < 24; ++i) feed(mib);
  feed("\n");
  r.finish();

  // What the parse holds is cut as it arrives: no line is ever held whole.
  EXPECT_LT(peak, 8u << 20);
  // Two rounds of 300 uses are all counted, though the second brings no new name and the list
  // stops at kMaxToolNames.
  EXPECT_EQ(s.tool_call_count, 600u);
  ASSERT_EQ(s.tool_names.size(), kMaxToolNames);
  for (std::size_t i = 0; i < kMaxToolNames; ++i) {
    // The number stands at the front of each name, so names stay distinct after the cut.
    EXPECT_EQ(s.tool_names[i], ("tool-" + std::to_string(i) + "-" + long_name).substr(0, kToolNameChars));
  }
  EXPECT_EQ(s.final_text, std::string(kContentChars, 'r'));
  EXPECT_EQ(s.errors, (std::vector<std::string>{std::string(kErrorChars, 'r'), "non-json: " + std::string(200, 'r')}));
}

TEST(StreamTools, NamesBeyondTheListedOnesAreCountedNotKept) {
  TurnStreamState s;
  StreamReader r(s);
  // The names t0 to t9999 each come twice. The first 200 fill the list, so it ends at t199, and
  // the later ones only raise the count.
  for (int i = 0; i < 20000; ++i) r.feed(tool_block("t" + std::to_string(i % 10000)) + "\n");
  r.finish();
  EXPECT_EQ(s.tool_call_count, 20000u);
  ASSERT_EQ(s.tool_names.size(), kMaxToolNames);
  EXPECT_EQ(s.tool_names.front(), "t0");
  EXPECT_EQ(s.tool_names.back(), "t199");
}

TEST(StreamLines, ReadAsTheJsonReaderReadsThem) {
  // 127 nested arrays are still read and then ignored as no record; one level more makes the line
  // count as non-JSON.
  const std::string deepest = std::string(127, '[') + std::string(127, ']');
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  struct Case {
    std::string line;
    std::string final_text;
    std::vector<std::string> errors;
  } cases[] = {
      // Unicode white space around the record is no part of it.
      {"\xC2\xA0\x0B{\"type\":\"result\",\"result\":\"R\"}\xE3\x80\x80 \r", "R", {}},
      {"42\xC2\xA0", "", {}},
      {deepest, "", {}},
      {too_deep, "", {"non-json: " + too_deep.substr(0, 200)}},
      // A number beyond a double's range is no JSON number.
      {R"({"type":"result","duration_ms":1e999})", "", {R"(non-json: {"type":"result","duration_ms":1e999})"}},
      {R"({"type":"result"} x)", "", {R"(non-json: {"type":"result"} x)"}},
      {"{\"type\":\"result\",\"result\":\"R\"}\xC2\xA0x", "", {"non-json: {\"type\":\"result\",\"result\":\"R\"}\xC2\xA0x"}},
      {"  {\"type\":   ", "", {"non-json: {\"type\":"}},
      // Where a name repeats, its last member counts.
      {R"({"type":"result","type":"system","is_error":true,"error":"late"})", "", {"late"}},
      {R"({"type":"result","result":"first","result":7})", "", {}},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"A"}]},"message":{"content":[]}})", "", {}},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"A","text":"B"}],"other":{"content":5}}})",
       "B",
       {}},
      {R"({"type":"result","result":"   \u3000","subtype":"error","error":"e","subtype":"x"})", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TurnStreamState s;
    // The line is applied without a reader. In the repeated-name cases the last member replaces
    // the earlier one even when it is of no use: a result of 7 after "first" leaves no text, and a
    // subtype of "x" after "error" leaves no error. The ideographic space U+3000 counts as blank
    // too.
    apply_stream_line(c.line, s);
    EXPECT_EQ(s.final_text, c.final_text);
    EXPECT_EQ(s.errors, c.errors);
  }
}

TEST(StreamReader, AFloodOfErrorsKeepsTheFirstEntriesAndACount) {
  TurnStreamState s;
  StreamReader r(s);
  const std::string chunk = [] {
    std::string lines;
    for (int i = 0; i < 1000; ++i) lines += "not json " + std::to_string(i) + "\n";
    return lines;
  }();
  for (int i = 0; i < 200; ++i) r.feed(chunk);
  // Error texts of the tool's own records are held only as far as shown.
  const std::string huge(1 << 20, 'b');
  for (int i = 0; i < 30; ++i) r.feed(R"({"type":"system","is_error":true,"error":")" + huge + "\"}\n");
  r.finish();
  // 200 chunks of 1000 bad lines and 30 error records make 200030, though the list was full after
  // the first 20 lines.
  EXPECT_EQ(s.error_count, 200030u);
  ASSERT_EQ(s.errors.size(), kMaxErrors);
  EXPECT_EQ(s.errors.front(), "non-json: not json 0");
  EXPECT_EQ(s.errors.back(), "non-json: not json 19");

  // A fresh state is needed to see how error texts are cut: in the first one the bad lines had
  // filled the list before any record came.
  TurnStreamState records;
  StreamReader only_records(records);
  for (int i = 0; i < 30; ++i) only_records.feed(R"({"type":"system","is_error":true,"error":")" + huge + "\"}\n");
  only_records.finish();
  EXPECT_EQ(records.error_count, 30u);
  ASSERT_EQ(records.errors.size(), kMaxErrors);
  for (const auto& e : records.errors) EXPECT_EQ(e, std::string(kErrorChars, 'b'));
}

TEST(Commit, NamedCommitFirstThenBacktickedHex) {
  struct Case {
    std::string text;
    std::optional<std::string> commit;
  };
  // A commit named by the word wins even when a backticked hash stands earlier in the text, as
  // deadbeef99 does over 1234567. The word matches with a capital too, and the hash comes back in
  // lower case.
  const std::vector<Case> cases = {
      {"made commit `ABCDEF1`", "abcdef1"},
      {"see `1234567` then Commit deadbeef99", "deadbeef99"},
      {"hash `aBc1234`", "abc1234"},
      {"recommit abcdef1", std::nullopt},  // no word boundary before "commit"
      {"commit abc12", std::nullopt},      // too short
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_commit(c.text), c.commit) << c.text;
}

TEST(Result, KeysSortedAndEveryCutApplied) {
  TurnStreamState s;
  s.final_text = "done";
  // Filling the state by hand gets past the limits the reader keeps, so the cuts seen below are
  // those of finish_turn_result itself: 25 errors to 20, 2500 characters to 2000, 205 names to 200
  // and 70 characters to 64.
  for (int i = 0; i < 25; ++i) s.errors.push_back(i == 0 ? std::string(2500, 'e') : "e" + std::to_string(i));
  for (int i = 0; i < 205; ++i) s.tool_names.push_back(i == 0 ? std::string(70, 't') : "t" + std::to_string(i));
  s.tool_call_count = 205;
  s.cost_usd = 0.5;
  s.input_tokens = 1;
  s.output_tokens = 2;
  // The state's own duration is left unset, so the durationMs of 99 expected below comes from
  // these facts.
  const auto v = finish_turn_result(
      {.command_id = "cmd-1", .model = "sonnet", .exit_code = 137, .duration_ms = 99, .commit = "abc1234",
       .finish_reason = FinishReason::Error},
      s);
  json::Writer w;
  w.value(v);
  const std::string text = w.take();
  EXPECT_EQ(text.substr(0, text.find("\"metadata\"")),
            R"({"content":"done","finishReason":"error","id":"vllm_cmd-1",)");
  EXPECT_NE(text.find(R"("model":"virtual/sonnet","usage":{"costUsd":0.5,"durationMs":99,"inputTokens":1,)"
                      R"("outputTokens":2}})"),
            std::string::npos);
  const auto& meta = v.as_object().find("metadata")->as_object();
  std::vector<std::string> keys;
  // The names are gathered in the object's own order, so the comparison checks the sorting as well
  // as the set of keys.
  for (const auto& m : meta) keys.push_back(m.name);
  EXPECT_EQ(keys, (std::vector<std::string>{"commitSha", "error", "exitCode", "toolCallCount", "toolName"}));
  EXPECT_EQ(meta.find("error")->as_array().size(), 20u);
  EXPECT_EQ(meta.find("error")->as_array()[0].as_string().size(), 2000u);
  EXPECT_EQ(meta.find("toolName")->as_array().size(), 200u);
  EXPECT_EQ(meta.find("toolName")->as_array()[0].as_string().size(), 64u);
  EXPECT_EQ(text.find("\"exitCode\":137") != std::string::npos, true);
}

TEST(Result, NonFiniteCostIsNullAndNoCommitLeavesMemberOut) {
  TurnStreamState s;
  // JSON has no way to write infinity, so the cost member stays present but null, whereas a
  // missing commit drops its member altogether.
  s.cost_usd = std::numeric_limits<double>::infinity();
  const auto v = finish_turn_result(facts(-1), s);
  EXPECT_TRUE(v.as_object().find("usage")->as_object().find("costUsd")->is_null());
  const auto& meta = v.as_object().find("metadata")->as_object();
  EXPECT_FALSE(meta.contains("commitSha"));
  EXPECT_EQ(meta.find("exitCode")->as_neg_int(), -1);
}

}  // namespace
}  // namespace vesk::llm_agentic

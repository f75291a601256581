// The coding-agent tool's standard output, as the turn reads it: bytes cut
// into pieces wherever the pipe happened to split them. The first byte
// sets the piece size, the rest is the output. Besides not crashing: the state a
// stream leaves does not depend on where it was cut, a commit found in the
// final text is 7 to 40 lower-case hex digits, and the result record is
// built from any state.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "host-agent/agentic-turn/stream.h"

namespace {

using namespace vesk;
using namespace vesk::llm_agentic;
using fuzz::check;

bool same(const TurnStreamState& a, const TurnStreamState& b) {
  return a.final_text == b.final_text && a.tool_names == b.tool_names && a.errors == b.errors &&
         a.duration_ms == b.duration_ms && a.cost_usd == b.cost_usd && a.input_tokens == b.input_tokens &&
         a.output_tokens == b.output_tokens && a.tool_call_count == b.tool_call_count &&
         a.turn_limit_hit == b.turn_limit_hit;
}

TurnStreamState read_in_pieces(std::string_view output, std::size_t piece) {
  TurnStreamState state;
  StreamReader reader(state);
  while (!output.empty()) {
    const std::size_t n = piece < output.size() ? piece : output.size();
    reader.feed(output.substr(0, n));
    output.remove_prefix(n);
  }
  reader.finish();
  return state;
}

bool is_commit(const std::string& text) {
  if (text.size() < 7 || text.size() > 40) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + (data[0] & 0x0F);
  const std::string_view output = fuzz::as_text(data + 1, size - 1);

  const TurnStreamState whole = read_in_pieces(output, output.size() + 1);
  const TurnStreamState cut = read_in_pieces(output, piece);
  check(same(whole, cut), "where the output was cut does not change what it says");

  if (auto commit = find_commit(whole.final_text)) check(is_commit(*commit), "a commit is 7 to 40 lower-case hex digits");
  for (const int exit_code : {0, 1}) {
    const TurnFacts facts{"cmd-1", "model", exit_code, 12, find_commit(whole.final_text),
                          decide_finish_reason(exit_code, whole)};
    check(exit_code == 0 || facts.finish_reason == FinishReason::Error, "a failed run ends in error");
    const json::Value result = finish_turn_result(facts, whole);
    check(result.is_object(), "the result is a record");
  }
  return 0;
}

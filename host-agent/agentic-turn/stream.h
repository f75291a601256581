#pragma once
// What a turn learns from the coding-agent tool's output, and the result
// record built from it. The tool writes one JSON record per line; only a few
// facts are kept (final text, tools, errors, figures), so a long turn costs
// no memory beyond this small state.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/core/value.h"

namespace vesk::llm_agentic {

// Error entries a turn's result shows, and the characters of each.
inline constexpr std::size_t kMaxErrors = 20;
inline constexpr std::size_t kErrorChars = 2000;

struct TurnStreamState {
  std::string final_text;
  std::vector<std::string> tool_names;  // each once, in order of first use
  // The first kMaxErrors error entries, each cut to kErrorChars characters:
  // all that the result shows, however many malformed lines the tool writes.
  std::vector<std::string> errors;
  // Every error entry, kept or not.
  std::size_t error_count = 0;
  std::uint64_t duration_ms = 0;
  double cost_usd = 0.0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint32_t tool_call_count = 0;
  bool turn_limit_hit = false;

  // Counts an error entry and keeps it while fewer than kMaxErrors are kept.
  void add_error(std::string text);
};

// Applies one line of output (without its line feed) to the state.
void apply_stream_line(std::string_view line, TurnStreamState& state);

// Splits the tool's output into lines as it arrives and applies them. After
// a read error (output that is not UTF-8) records stop applying, but the
// caller keeps feeding: the tool must never block on a full pipe that nobody
// reads. A line longer than the cap is kept only up to the cap and counts
// as one malformed line.
class StreamReader {
 public:
  static constexpr std::size_t kMaxLine = 64u * 1024u * 1024u;

  explicit StreamReader(TurnStreamState& state, std::size_t max_line = kMaxLine)
      : state_(&state), max_line_(max_line) {}

  void feed(std::string_view bytes);
  // End of output: the last line counts even without a line feed.
  void finish();
  // Reading itself failed (the descriptor, not the content).
  void read_failed(std::string_view error);
  bool failed() const { return failed_; }

 private:
  void end_line();

  TurnStreamState* state_;
  std::size_t max_line_;
  std::string line_;
  bool overlong_ = false;
  bool failed_ = false;
};

enum class FinishReason { Stop, Length, Error };
std::string_view finish_reason_text(FinishReason reason);

// "error" for any exit code but 0, else "length" when the turn limit was
// hit, else "stop".
FinishReason decide_finish_reason(int exit_code, const TurnStreamState& state);

// The commit named in the final text: "commit <hex>" (any case, optional
// backticks) first, else any backticked hex run of 7 to 40; lower case.
std::optional<std::string> find_commit(std::string_view final_text);

struct TurnFacts {
  std::string_view command_id;
  std::string_view model;
  int exit_code = -1;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> commit;
  FinishReason finish_reason = FinishReason::Error;
};

// The result record of a turn, members in ascending key order.
json::Value finish_turn_result(const TurnFacts& facts, const TurnStreamState& state);

}  // namespace vesk::llm_agentic

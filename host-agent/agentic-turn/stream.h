#pragma once
// What a turn learns from the coding-agent tool's output, and the result
// record built from it. The tool writes one JSON record per line; only a few
// facts are kept (final text, tools, errors, figures), so a long turn costs
// no memory beyond this small state.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "json/core/value.h"

namespace vesk::llm_agentic {

// Error entries a turn's result shows, and the characters of each.
inline constexpr std::size_t kMaxErrors = 20;
inline constexpr std::size_t kErrorChars = 2000;
// Tool names the result shows, and the characters of each.
inline constexpr std::size_t kMaxToolNames = 200;
inline constexpr std::size_t kToolNameChars = 64;
// Characters of the final text the result shows.
inline constexpr std::size_t kContentChars = 1000000;

struct TurnStreamState {
  // At most kContentChars characters: all that the result shows.
  std::string final_text;
  // The first kMaxToolNames names, each cut to kToolNameChars characters and
  // listed once, in order of first use: all that the result shows, however
  // many the tool names.
  std::vector<std::string> tool_names;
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
  // Lists a tool name (cut to kToolNameChars characters) unless it is listed
  // already or the list is full.
  void add_tool_name(std::string_view name);
  bool has_tool_name(std::string_view cut_name) const { return tool_name_set_.contains(std::string(cut_name)); }

 private:
  // The names of tool_names, for finding a repeat without walking the list.
  std::unordered_set<std::string> tool_name_set_;
};

// Splits the tool's output into lines as it arrives and applies them. Each
// line is parsed as it arrives, never held whole: only the members a record
// may use are kept, each cut to what the result shows, so a line of any
// length costs a few megabytes at most. After a read error (output that is
// not UTF-8) records stop applying, but the caller keeps feeding: the tool
// must never block on a full pipe that nobody reads.
class StreamReader {
 public:
  explicit StreamReader(TurnStreamState& state);
  ~StreamReader();
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  void feed(std::string_view bytes);
  // End of output: the last line counts even without a line feed.
  void finish();
  // Reading itself failed (the descriptor, not the content).
  void read_failed(std::string_view error);
  bool failed() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Applies one line of output (without its line feed) to the state.
void apply_stream_line(std::string_view line, TurnStreamState& state);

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

/*
 * Turns command-line values and environment text into the one settings record of the coding agent.
 * read_config asks the given lookup for each variable and passes the text to a small parser; where
 * that yields nothing usable, the default is taken. The parsers keep no state and can be used
 * alone. Wiping token entries from a child's environment is separate from reading the settings.
 */
#include "host-agent/coding-agent/config.h"

#include <charconv>
#include <limits>
#include <system_error>

#include "base/secret/wipe.h"
#include "base/text/utf8.h"
#include "host-agent/cli/numbers.h"
#include "platform/process/process.h"

namespace vesk::coding_agent {
namespace {

// Whether the character at the front of `text` (of `length` bytes) is
// Unicode white space.
bool is_white_space(std::string_view text, std::size_t length) {
  // One character is white space exactly when trimming it leaves nothing.
  return length > 0 && text::trim_unicode_white_space(text.substr(0, length)).empty();
}

std::vector<std::string> default_permission_modes() { return {"acceptEdits", "plan", "ask"}; }

// The folder holding the running program, as text; nothing when it cannot
// be found.
std::optional<std::string> own_folder() {
  auto exe = platform::process::current_executable();
  if (!exe.ok()) return std::nullopt;
  const std::filesystem::path parent = exe->parent_path();
  // A root path is its own parent, so it names no folder that could hold the program.
  if (parent.empty() || parent == *exe) return std::nullopt;
  return text::to_utf8_lossy(parent.string());
}

}  // namespace

std::vector<std::string> parse_tool_list(std::string_view text) {
  std::vector<std::string> tools;
  std::string token;
  int depth = 0;
  while (!text.empty()) {
    std::size_t n = text::utf8_sequence_length(text);
    const bool valid = n > 0;
    // An ill-formed byte is stepped over alone and kept in the name, so the loop moves on for all
    // input.
    if (!valid) n = 1;
    const std::string_view ch = text.substr(0, n);
    if (ch == "(") {
      ++depth;
      token += ch;
    } else if (ch == ")") {
      // A stray ")" must not take the depth below zero, or a later "(" would only bring it back to
      // zero and its contents would be split.
      if (depth > 0) --depth;
      token += ch;
    } else if (valid && depth == 0 && is_white_space(text, n)) {
      if (!token.empty()) tools.push_back(std::move(token));
      // The moved-from string has an unspecified value, so it is cleared before the next name.
      token.clear();
    } else {
      token += ch;
    }
    text.remove_prefix(n);
  }
  if (!token.empty()) tools.push_back(std::move(token));
  return tools;
}

std::vector<std::string> parse_permission_modes(std::string_view text) {
  std::vector<std::string> modes;
  std::size_t start = 0;
  // With "plan," the start reaches the size and gives one empty piece, which is dropped; the next
  // start is past the end and stops the loop.
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(", \t", start);
    if (end == std::string_view::npos) end = text.size();
    // A line break is trimmed at the ends but does not separate: "plan\nask" stays one piece.
    const std::string_view piece = text::trim_unicode_white_space(text.substr(start, end - start));
    if (!piece.empty()) modes.emplace_back(piece);
    start = end + 1;
  }
  return modes;
}

std::vector<std::string> parse_protected_dirs(std::string_view text) {
  std::vector<std::string> dirs;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(':', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text::trim_unicode_white_space(text.substr(start, end - start));
    // Checked after trimming, so "/srv/a: /b:tmp" gives "/srv/a" and "/b", and the relative "tmp"
    // is dropped.
    if (!piece.empty() && piece.front() == '/') dirs.emplace_back(piece);
    start = end + 1;
  }
  return dirs;
}

std::string truncate_chars(std::string_view text, std::size_t count) {
  std::size_t bytes = 0;
  for (std::size_t chars = 0; chars < count && bytes < text.size(); ++chars) {
    const std::size_t n = text::utf8_sequence_length(text.substr(bytes));
    bytes += n == 0 ? 1 : n;
  }
  return std::string(text.substr(0, bytes));
}

std::optional<std::uint32_t> parse_max_turns(std::string_view text) {
  const auto value = cli::parse_decimal_u64(text);
  // 4294967295 is the largest accepted value; without this check 4294967296 would be cut to 0 by
  // the cast.
  if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::optional<double> parse_budget(std::string_view text) {
  // from_chars takes no '+' of its own, and reads forms the usual float text
  // does not have ("nan(...)", hexadecimal only with its own format flag).
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // Without this, "+-5" would be read as -5, since from_chars accepts a minus.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  if (text.empty() || text.find('(') != std::string_view::npos) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so "5x" would otherwise pass as 5.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::chrono::milliseconds> parse_turn_timeout(const std::optional<std::string>& text) {
  if (!text) return kDefaultTurnTimeout;
  const auto value = cli::parse_decimal_u64(*text);
  if (!value) return kDefaultTurnTimeout;
  if (*value == 0) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
  // Limited while still unsigned, since a larger value could turn negative in the signed count.
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(*value, kMax)));
}

AgenticTurnConfig read_config(std::filesystem::path workspace_root, std::vector<std::string> allowed_dirs,
                              SharedSecretText oauth_token, const EnvLookup& env) {
  AgenticTurnConfig config;
  config.workspace_root = std::move(workspace_root);
  config.allowed_dirs = std::move(allowed_dirs);
  config.oauth_token = std::move(oauth_token);

  // An unset variable keeps the record's own default; an unreadable one is given the same default
  // here.
  if (auto v = env("VESK_VLLM_MAX_TURNS")) config.max_turns = parse_max_turns(*v).value_or(kDefaultMaxTurns);
  if (auto v = env("VESK_VLLM_MAX_BUDGET_USD")) config.max_budget_usd = parse_budget(*v).value_or(kDefaultMaxBudgetUsd);
  config.claude_bin = env("CLAUDE_BIN").value_or("claude");

  if (auto v = env("VESK_VLLM_TOOL_CEILING")) config.tool_ceiling = parse_tool_list(*v);
  // Tested on the result, so an unset variable and one of only white space both get the default
  // tools.
  if (config.tool_ceiling.empty()) config.tool_ceiling = parse_tool_list(kDefaultTools);

  if (auto v = env("VESK_VLLM_ALLOWED_PERMISSION_MODES")) config.allowed_permission_modes = parse_permission_modes(*v);
  if (config.allowed_permission_modes.empty()) config.allowed_permission_modes = default_permission_modes();

  if (auto v = env("VESK_VLLM_PROTECTED_DIRS")) config.protected_dirs = parse_protected_dirs(*v);
  // Must follow the assignment above, which replaces the whole list.
  if (auto folder = own_folder()) config.protected_dirs.push_back(std::move(*folder));

  config.turn_timeout = parse_turn_timeout(env("VESK_VLLM_TURN_TIMEOUT_MS"));
  return config;
}

void wipe_token_entries(std::vector<std::string>& environment) noexcept {
  for (std::string& entry : environment) {
    const std::string_view text = entry;
    // The size check keeps the index in range, and the "=" keeps longer names that merely start
    // with this one from matching.
    if (text.size() > kTokenVariable.size() && text.starts_with(kTokenVariable) && text[kTokenVariable.size()] == '=') {
      wipe_string(entry);
    }
  }
}

}  // namespace vesk::coding_agent

#include "host-agent/agentic-turn/stream.h"

#include <re2/re2.h>

#include <utility>

#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "host-agent/coding-agent/config.h"
#include "json/core/reader.h"

namespace vesk::llm_agentic {
using text::first_chars;
using text::is_valid_utf8;
using text::trim_unicode_white_space;
namespace {

constexpr std::size_t kNonJsonChars = 200;
constexpr std::size_t kContentChars = 1000000;
constexpr std::size_t kMaxToolNames = 200;
constexpr std::size_t kToolNameChars = 64;
constexpr std::string_view kNoText = "(no final assistant text)";

const std::string* string_at(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v == nullptr ? nullptr : v->if_string();
}

std::optional<std::uint64_t> uint_at(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  if (v == nullptr || !v->is_uint()) return std::nullopt;
  return v->as_uint();
}

void apply_assistant(const json::Object& record, TurnStreamState& state) {
  const json::Value* message = record.find("message");
  const json::Object* m = message == nullptr ? nullptr : message->if_object();
  if (m == nullptr) return;
  const json::Value* content = m->find("content");
  const json::Array* blocks = content == nullptr ? nullptr : content->if_array();
  if (blocks == nullptr) return;
  for (const json::Value& block : *blocks) {
    const json::Object* b = block.if_object();
    if (b == nullptr) continue;
    const std::string* type = string_at(*b, "type");
    if (type == nullptr) continue;
    if (*type == "text") {
      const std::string* text = string_at(*b, "text");
      if (text != nullptr && !text->empty()) state.final_text = *text;
    } else if (*type == "tool_use") {
      ++state.tool_call_count;
      const std::string* name = string_at(*b, "name");
      std::string n = name != nullptr ? *name : std::string("<unknown>");
      bool seen = false;
      for (const auto& t : state.tool_names) seen = seen || t == n;
      if (!seen) state.tool_names.push_back(std::move(n));
    }
  }
}

void apply_result(const json::Object& record, TurnStreamState& state) {
  if (auto d = uint_at(record, "duration_ms")) state.duration_ms = *d;
  if (const json::Value* c = record.find("total_cost_usd")) {
    if (c->is_double()) {
      state.cost_usd = c->as_double();
    } else if (c->is_uint()) {
      state.cost_usd = static_cast<double>(c->as_uint());
    } else if (c->is_neg_int()) {
      state.cost_usd = static_cast<double>(c->as_neg_int());
    }
  }
  if (const json::Value* u = record.find("usage"); u != nullptr && u->is_object()) {
    if (auto i = uint_at(u->as_object(), "input_tokens")) state.input_tokens = *i;
    if (auto o = uint_at(u->as_object(), "output_tokens")) state.output_tokens = *o;
  }
  if (const std::string* r = string_at(record, "result"); r != nullptr && !trim_unicode_white_space(*r).empty()) {
    state.final_text = *r;
  }
  if (const std::string* sub = string_at(record, "subtype")) {
    if (*sub == "error") {
      if (const std::string* e = string_at(record, "error")) state.add_error(*e);
    } else if (*sub == "turn_limit") {
      state.turn_limit_hit = true;
    }
  }
}

void apply_system(const json::Object& record, TurnStreamState& state) {
  const json::Value* is_error = record.find("is_error");
  if (is_error == nullptr || !is_error->is_bool() || !is_error->as_bool()) return;
  if (const std::string* e = string_at(record, "error")) state.add_error(*e);
}

void add_non_json(std::string_view trimmed, TurnStreamState& state) {
  state.add_error("non-json: " + std::string(first_chars(trimmed, kNonJsonChars)));
}

}  // namespace

void TurnStreamState::add_error(std::string text) {
  ++error_count;
  if (errors.size() >= kMaxErrors) return;
  if (text.size() > kErrorChars) text = coding_agent::truncate_chars(text, kErrorChars);
  errors.push_back(std::move(text));
}

void apply_stream_line(std::string_view line, TurnStreamState& state) {
  const std::string_view trimmed = trim_unicode_white_space(line);
  if (trimmed.empty()) return;
  auto parsed = json::parse(trimmed);
  if (!parsed.ok()) {
    add_non_json(trimmed, state);
    return;
  }
  const json::Object* record = parsed.value().if_object();
  if (record == nullptr) return;
  const std::string* type = string_at(*record, "type");
  if (type == nullptr) return;
  if (*type == "assistant") {
    apply_assistant(*record, state);
  } else if (*type == "result") {
    apply_result(*record, state);
  } else if (*type == "system") {
    apply_system(*record, state);
  }
}

void StreamReader::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t nl = bytes.find('\n');
    const std::string_view part = bytes.substr(0, nl);
    if (!failed_ && !overlong_) {
      const std::size_t room = max_line_ - line_.size();
      if (part.size() > room) {
        line_.append(part.substr(0, room));
        overlong_ = true;
      } else {
        line_.append(part);
      }
    }
    if (nl == std::string_view::npos) return;
    end_line();
    bytes.remove_prefix(nl + 1);
  }
}

void StreamReader::finish() {
  if (!line_.empty() || overlong_) end_line();
}

void StreamReader::read_failed(std::string_view error) {
  if (failed_) return;
  failed_ = true;
  state_->add_error("stdout read error: " + std::string(error));
  line_.clear();
  overlong_ = false;
}

void StreamReader::end_line() {
  std::string line = std::move(line_);
  line_.clear();
  const bool overlong = std::exchange(overlong_, false);
  if (failed_) return;
  if (overlong) {
    // Cut at the cap, which may fall inside a character: first_chars counts
    // a broken tail as characters of its own.
    add_non_json(trim_unicode_white_space(line), *state_);
    return;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!is_valid_utf8(line)) {
    read_failed("stream did not contain valid UTF-8");
    return;
  }
  apply_stream_line(line, *state_);
}

std::string_view finish_reason_text(FinishReason reason) {
  switch (reason) {
    case FinishReason::Stop:
      return "stop";
    case FinishReason::Length:
      return "length";
    case FinishReason::Error:
      break;
  }
  return "error";
}

FinishReason decide_finish_reason(int exit_code, const TurnStreamState& state) {
  if (exit_code != 0) return FinishReason::Error;
  return state.turn_limit_hit ? FinishReason::Length : FinishReason::Stop;
}

std::optional<std::string> find_commit(std::string_view final_text) {
  static const RE2 named(R"((?i)\bcommit\s+`?([a-fA-F0-9]{7,40})`?)");
  static const RE2 quoted(R"(`([a-fA-F0-9]{7,40})`)");
  std::string hex;
  if (!RE2::PartialMatch(final_text, named, &hex) && !RE2::PartialMatch(final_text, quoted, &hex)) {
    return std::nullopt;
  }
  return text::ascii_lower(hex);
}

json::Value finish_turn_result(const TurnFacts& facts, const TurnStreamState& state) {
  json::Array errors;
  for (std::size_t i = 0; i < state.errors.size() && i < kMaxErrors; ++i) {
    errors.emplace_back(coding_agent::truncate_chars(state.errors[i], kErrorChars));
  }
  json::Array tools;
  for (std::size_t i = 0; i < state.tool_names.size() && i < kMaxToolNames; ++i) {
    tools.emplace_back(coding_agent::truncate_chars(state.tool_names[i], kToolNameChars));
  }
  json::Object metadata;
  if (facts.commit) metadata.push_back("commitSha", json::Value(*facts.commit));
  metadata.push_back("error", json::Value(std::move(errors)));
  metadata.push_back("exitCode", json::Value(facts.exit_code));
  metadata.push_back("toolCallCount", json::Value(state.tool_call_count));
  metadata.push_back("toolName", json::Value(std::move(tools)));

  auto cost = json::Value::from_double(state.cost_usd);
  json::Object usage;
  usage.push_back("costUsd", cost.ok() ? std::move(cost).value() : json::Value(nullptr));
  usage.push_back("durationMs", json::Value(facts.duration_ms));
  usage.push_back("inputTokens", json::Value(state.input_tokens));
  usage.push_back("outputTokens", json::Value(state.output_tokens));

  json::Object result;
  result.push_back("content", json::Value(state.final_text.empty()
                                              ? std::string(kNoText)
                                              : coding_agent::truncate_chars(state.final_text, kContentChars)));
  result.push_back("finishReason", json::Value(finish_reason_text(facts.finish_reason)));
  result.push_back("id", json::Value("vllm_" + std::string(facts.command_id)));
  result.push_back("metadata", json::Value(std::move(metadata)));
  result.push_back("model", json::Value("virtual/" + std::string(facts.model)));
  result.push_back("usage", json::Value(std::move(usage)));
  return json::Value(std::move(result));
}

}  // namespace vesk::llm_agentic

#include "host-agent/agentic-turn/stream.h"

#include <re2/re2.h>

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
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
constexpr std::string_view kNoText = "(no final assistant text)";
// Member names and the texts compared with fixed words ("assistant",
// "turn_limit") are kept up to this many bytes; a longer one matches none.
constexpr std::size_t kShortText = 16;
// A number's literal text is kept to be read exactly; one longer than this
// (no double needs more) makes its line malformed.
constexpr std::size_t kMaxNumberText = 4096;
// Held buffers above this are given back between lines.
constexpr std::size_t kKeptCapacity = 64 * 1024;

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length of the UTF-8 sequence a lead byte starts; 0 for a byte that
// starts none.
std::size_t lead_length(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// Text that arrives in pieces (which may split a character), kept up to a
// number of characters; the rest is dropped as it arrives. As a record's
// member it also says whether a whole string value was given for it (a
// member of another type gives none).
class CappedText {
 public:
  explicit CappedText(std::size_t max_chars) : max_chars_(max_chars) {}

  // Appends what still fits; returns how many bytes of `part` were taken.
  std::size_t append(std::string_view part) {
    if (cut_) return 0;
    std::size_t take = 0;
    for (; take < part.size(); ++take) {
      if (is_continuation(static_cast<unsigned char>(part[take]))) continue;
      if (chars_ == max_chars_) {
        cut_ = true;
        break;
      }
      ++chars_;
    }
    text_.append(part.substr(0, take));
    return take;
  }
  void clear() {
    if (text_.capacity() > kKeptCapacity) {
      std::string().swap(text_);
    } else {
      text_.clear();
    }
    chars_ = 0;
    cut_ = false;
    given_ = false;
  }
  void mark_given() { given_ = true; }
  bool given() const { return given_; }
  const std::string& text() const { return text_; }
  std::string take() {
    std::string out = std::move(text_);
    clear();
    return out;
  }
  // The whole text, not cut, equals `word`.
  bool is(std::string_view word) const { return !cut_ && text_ == word; }

 private:
  std::size_t max_chars_;
  std::string text_;
  std::size_t chars_ = 0;
  bool cut_ = false;
  bool given_ = false;
};

bool is_ascii_white_space(unsigned char b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); }

// Whether well-formed text fed in pieces (which may split a character)
// holds anything but white space.
class NonWhiteWatch {
 public:
  void feed(std::string_view bytes) {
    for (const char c : bytes) {
      if (seen_) return;
      const auto b = static_cast<unsigned char>(c);
      if (want_ == 0) {
        if (b < 0x80) {
          seen_ = !is_ascii_white_space(b);
          continue;
        }
        want_ = lead_length(b);
        if (want_ == 0) {
          seen_ = true;
          continue;
        }
        have_ = 0;
      }
      seq_[have_++] = c;
      if (have_ == want_) {
        seen_ = !trim_unicode_white_space(std::string_view(seq_, have_)).empty();
        want_ = 0;
      }
    }
  }
  bool seen() const { return seen_; }

 private:
  char seq_[4] = {};
  std::size_t have_ = 0;
  std::size_t want_ = 0;
  bool seen_ = false;
};

// A number as the JSON reader reads it: the literal text decides the kind,
// doubles are correctly rounded from it, and a number out of a double's
// range makes the text malformed.
struct Number {
  enum class Kind { Unsigned, Negative, Double } kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
};

std::optional<Number> read_number(const std::string& text) {
  const char* first = text.data();
  const char* end = text.data() + text.size();
  Number n;
  if (text.find_first_of(".eE") == std::string::npos) {
    if (text[0] == '-') {
      // "-0" has no negative integer; it is the double -0.0.
      if (text != "-0" && std::from_chars(first, end, n.i).ec == std::errc()) {
        n.kind = Number::Kind::Negative;
        return n;
      }
    } else if (std::from_chars(first, end, n.u).ec == std::errc()) {
      return n;
    }
  }
  n.kind = Number::Kind::Double;
  const auto r = std::from_chars(first, end, n.d);
  if (r.ec == std::errc::result_out_of_range) {
    n.d = std::strtod(text.c_str(), nullptr);
  } else if (r.ec != std::errc()) {
    return std::nullopt;
  }
  if (!std::isfinite(n.d)) return std::nullopt;
  return n;
}

// The members of one line's record that a turn may use, gathered from the
// parser's events without building the record. Where a name repeats, the
// last member of that name counts, as with every look-up of a parsed
// record; every text is cut to what the result shows while it arrives.
class RecordHandler {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  explicit RecordHandler(const TurnStreamState& state) : state_(&state) {}

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }

  bool on_object_begin(boost::json::error_code& ec) {
    Scope scope = Scope::Other;
    if (scopes_.empty()) {
      scope = Scope::Root;
      root_object_ = true;
    } else if (slot_ == Slot::Message) {
      scope = Scope::Message;
    } else if (slot_ == Slot::Usage) {
      scope = Scope::Usage;
    } else if (scopes_.back() == Scope::Content) {
      scope = Scope::Block;
      reset_block();
    }
    return open(scope, ec);
  }
  bool on_object_end(std::size_t, boost::json::error_code&) {
    if (scopes_.back() == Scope::Block) finish_block();
    scopes_.pop_back();
    return true;
  }
  bool on_array_begin(boost::json::error_code& ec) {
    return open(slot_ == Slot::Content ? Scope::Content : Scope::Other, ec);
  }
  bool on_array_end(std::size_t, boost::json::error_code&) {
    scopes_.pop_back();
    return true;
  }

  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    key_.append(std::string_view(s.data(), s.size()));
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    key_.append(std::string_view(s.data(), s.size()));
    slot_ = slot_for(scopes_.back());
    key_.clear();
    begin_member();
    return true;
  }

  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    string_part(std::string_view(s.data(), s.size()));
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    string_part(std::string_view(s.data(), s.size()));
    string_end();
    slot_ = Slot::None;
    return true;
  }

  bool on_number_part(boost::json::string_view s, boost::json::error_code& ec) {
    return number_part(std::string_view(s.data(), s.size()), ec);
  }
  bool on_int64(std::int64_t, boost::json::string_view s, boost::json::error_code& ec) { return number(s, ec); }
  bool on_uint64(std::uint64_t, boost::json::string_view s, boost::json::error_code& ec) { return number(s, ec); }
  bool on_double(double, boost::json::string_view s, boost::json::error_code& ec) { return number(s, ec); }

  bool on_bool(bool b, boost::json::error_code&) {
    if (slot_ == Slot::IsError) is_error_ = b;
    slot_ = Slot::None;
    return true;
  }
  bool on_null(boost::json::error_code&) {
    slot_ = Slot::None;
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

  // Forgets the line read so far.
  void reset() {
    scopes_.clear();
    key_.clear();
    number_.clear();
    slot_ = Slot::None;
    root_object_ = false;
    for (CappedText* t : {&type_, &subtype_, &result_, &error_}) t->clear();
    result_rest_ = NonWhiteWatch{};
    is_error_.reset();
    duration_.reset();
    cost_.reset();
    input_tokens_.reset();
    output_tokens_.reset();
    reset_assistant();
    reset_block();
  }

  // Applies the record of a line that was read whole and well-formed.
  void apply(TurnStreamState& state) {
    if (!root_object_ || !type_.given()) return;
    if (type_.is("assistant")) {
      if (last_text_.given()) state.final_text = last_text_.take();
      state.tool_call_count += static_cast<std::uint32_t>(tool_uses_);
      for (const std::string& name : new_names_) state.add_tool_name(name);
    } else if (type_.is("result")) {
      if (duration_) state.duration_ms = *duration_;
      if (cost_) state.cost_usd = *cost_;
      if (input_tokens_) state.input_tokens = *input_tokens_;
      if (output_tokens_) state.output_tokens = *output_tokens_;
      if (result_.given() && (!trim_unicode_white_space(result_.text()).empty() || result_rest_.seen())) {
        state.final_text = result_.take();
      }
      if (subtype_.given() && subtype_.is("error")) {
        if (error_.given()) state.add_error(error_.take());
      } else if (subtype_.given() && subtype_.is("turn_limit")) {
        state.turn_limit_hit = true;
      }
    } else if (type_.is("system")) {
      if (is_error_ == true && error_.given()) state.add_error(error_.take());
    }
  }

 private:
  // What an open object or array is to the record.
  enum class Scope : std::uint8_t { Other, Root, Message, Content, Block, Usage };
  // Which member the next value is.
  enum class Slot : std::uint8_t {
    None,
    Type,
    Subtype,
    Result,
    Error,
    IsError,
    Duration,
    Cost,
    Usage,
    InputTokens,
    OutputTokens,
    Message,
    Content,
    BlockType,
    BlockText,
    BlockName,
  };

  bool fail(boost::json::error_code& ec) {
    ec = boost::json::error::test_failure;
    return false;
  }

  bool open(Scope scope, boost::json::error_code& ec) {
    // As deep as the JSON reader goes, and no deeper.
    if (scopes_.size() >= json::kMaxDepth) return fail(ec);
    scopes_.push_back(scope);
    slot_ = Slot::None;
    return true;
  }

  Slot slot_for(Scope scope) const {
    struct Name {
      Scope scope;
      std::string_view key;
      Slot slot;
    };
    static constexpr Name kNames[] = {
        {Scope::Root, "type", Slot::Type},
        {Scope::Root, "subtype", Slot::Subtype},
        {Scope::Root, "result", Slot::Result},
        {Scope::Root, "error", Slot::Error},
        {Scope::Root, "is_error", Slot::IsError},
        {Scope::Root, "duration_ms", Slot::Duration},
        {Scope::Root, "total_cost_usd", Slot::Cost},
        {Scope::Root, "usage", Slot::Usage},
        {Scope::Root, "message", Slot::Message},
        {Scope::Usage, "input_tokens", Slot::InputTokens},
        {Scope::Usage, "output_tokens", Slot::OutputTokens},
        {Scope::Message, "content", Slot::Content},
        {Scope::Block, "type", Slot::BlockType},
        {Scope::Block, "text", Slot::BlockText},
        {Scope::Block, "name", Slot::BlockName},
    };
    for (const Name& n : kNames) {
      if (n.scope == scope && key_.is(n.key)) return n.slot;
    }
    return Slot::None;
  }

  // The text a member of this slot is read into; nothing for a slot whose
  // value is no text.
  CappedText* text_of(Slot slot) {
    switch (slot) {
      case Slot::Type:
        return &type_;
      case Slot::Subtype:
        return &subtype_;
      case Slot::Result:
        return &result_;
      case Slot::Error:
        return &error_;
      case Slot::BlockType:
        return &block_type_;
      case Slot::BlockText:
        return &block_text_;
      case Slot::BlockName:
        return &block_name_;
      default:
        return nullptr;
    }
  }

  // A member of this name replaces what an earlier one gave.
  void begin_member() {
    if (CappedText* text = text_of(slot_)) {
      text->clear();
      if (slot_ == Slot::Result) result_rest_ = NonWhiteWatch{};
      return;
    }
    switch (slot_) {
      case Slot::IsError:
        is_error_.reset();
        break;
      case Slot::Duration:
        duration_.reset();
        break;
      case Slot::Cost:
        cost_.reset();
        break;
      case Slot::Usage:
        input_tokens_.reset();
        output_tokens_.reset();
        break;
      case Slot::InputTokens:
        input_tokens_.reset();
        break;
      case Slot::OutputTokens:
        output_tokens_.reset();
        break;
      case Slot::Message:
      case Slot::Content:
        reset_assistant();
        break;
      default:
        break;
    }
  }

  void string_part(std::string_view part) {
    CappedText* text = text_of(slot_);
    if (text == nullptr) return;
    const std::size_t taken = text->append(part);
    if (slot_ == Slot::Result && taken < part.size()) result_rest_.feed(part.substr(taken));
  }

  void string_end() {
    if (CappedText* text = text_of(slot_)) text->mark_given();
  }

  bool number_part(std::string_view part, boost::json::error_code& ec) {
    if (number_.append(part) < part.size()) return fail(ec);
    return true;
  }

  // Every number is read, used or not: one the reader refuses makes the
  // whole line malformed.
  bool number(boost::json::string_view last, boost::json::error_code& ec) {
    if (!number_part(std::string_view(last.data(), last.size()), ec)) return false;
    const std::optional<Number> n = read_number(number_.text());
    number_.clear();
    if (!n) return fail(ec);
    switch (slot_) {
      case Slot::Duration:
        if (n->kind == Number::Kind::Unsigned) duration_ = n->u;
        break;
      case Slot::InputTokens:
        if (n->kind == Number::Kind::Unsigned) input_tokens_ = n->u;
        break;
      case Slot::OutputTokens:
        if (n->kind == Number::Kind::Unsigned) output_tokens_ = n->u;
        break;
      case Slot::Cost:
        cost_ = n->kind == Number::Kind::Unsigned   ? static_cast<double>(n->u)
                : n->kind == Number::Kind::Negative ? static_cast<double>(n->i)
                                                    : n->d;
        break;
      default:
        break;
    }
    slot_ = Slot::None;
    return true;
  }

  void reset_assistant() {
    last_text_.clear();
    tool_uses_ = 0;
    new_names_.clear();
    new_name_set_.clear();
  }

  void reset_block() {
    block_type_.clear();
    block_text_.clear();
    block_name_.clear();
  }

  // A content block has ended: a text block may become the final text, a
  // tool use counts and may list a name the turn has not seen yet.
  void finish_block() {
    if (block_type_.given() && block_type_.is("text")) {
      if (block_text_.given() && !block_text_.text().empty()) {
        last_text_ = std::move(block_text_);  // given, as the block's text was
        block_text_ = CappedText(kContentChars);
      }
    } else if (block_type_.given() && block_type_.is("tool_use")) {
      ++tool_uses_;
      std::string name = block_name_.given() ? block_name_.take() : std::string("<unknown>");
      if (state_->tool_names.size() + new_names_.size() < kMaxToolNames && !state_->has_tool_name(name) &&
          new_name_set_.insert(name).second) {
        new_names_.push_back(std::move(name));
      }
    }
  }

  const TurnStreamState* state_;
  std::vector<Scope> scopes_;
  CappedText key_{kShortText};
  CappedText number_{kMaxNumberText};
  Slot slot_ = Slot::None;
  bool root_object_ = false;

  CappedText type_{kShortText};
  CappedText subtype_{kShortText};
  CappedText result_{kContentChars};
  NonWhiteWatch result_rest_;  // what came beyond the kept part of "result"
  CappedText error_{kErrorChars};
  std::optional<bool> is_error_;
  std::optional<std::uint64_t> duration_;
  std::optional<double> cost_;
  std::optional<std::uint64_t> input_tokens_;
  std::optional<std::uint64_t> output_tokens_;

  // Of the assistant message's content.
  CappedText last_text_{kContentChars};
  std::uint64_t tool_uses_ = 0;
  std::vector<std::string> new_names_;  // not listed in the state yet
  std::unordered_set<std::string> new_name_set_;

  // Of the content block being read.
  CappedText block_type_{kShortText};
  CappedText block_text_{kContentChars};
  CappedText block_name_{kToolNameChars};
};

void add_non_json(std::string_view shown, TurnStreamState& state) {
  state.add_error("non-json: " + std::string(shown));
}

boost::json::parse_options json_options() {
  boost::json::parse_options opt;
  // The handler enforces the reader's depth; the tokenizer's limit only has
  // to be above it.
  opt.max_depth = json::kMaxDepth + 8;
  return opt;
}

}  // namespace

void TurnStreamState::add_error(std::string text) {
  ++error_count;
  if (errors.size() >= kMaxErrors) return;
  if (text.size() > kErrorChars) text = coding_agent::truncate_chars(text, kErrorChars);
  errors.push_back(std::move(text));
}

void TurnStreamState::add_tool_name(std::string_view name) {
  if (tool_names.size() >= kMaxToolNames) return;
  std::string cut(first_chars(name, kToolNameChars));
  if (!tool_name_set_.insert(cut).second) return;
  tool_names.push_back(std::move(cut));
}

// One line at a time: the bytes of a line go to the parser as they arrive,
// after the white space that leads it; what follows the parsed value must
// be white space. Beside the parse the line's start is kept for the error
// entry of a malformed line, and its bytes are checked to be UTF-8.
struct StreamReader::Impl {
  enum class Phase { Leading, Parsing, Trailing, Malformed };

  explicit Impl(TurnStreamState& s) : state(&s), parser(json_options(), s) {}

  void piece(std::string_view bytes) {
    if (failed || invalid) return;
    if (!carry.empty()) {
      const std::size_t want = lead_length(static_cast<unsigned char>(carry[0]));
      const std::size_t take = std::min(want - carry.size(), bytes.size());
      carry.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (carry.size() < want) return;
      if (text::utf8_sequence_length(carry) != carry.size()) {
        invalid = true;
        return;
      }
      const std::string whole = std::move(carry);
      carry.clear();
      characters(whole);
    }
    // A character cut at the end of the piece waits for the next one.
    std::size_t body = bytes.size();
    for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
      const auto b = static_cast<unsigned char>(bytes[bytes.size() - back]);
      if (is_continuation(b)) continue;
      if (lead_length(b) > back) body = bytes.size() - back;
      break;
    }
    const std::string_view whole = bytes.substr(0, body);
    if (!is_valid_utf8(whole)) {
      invalid = true;
      return;
    }
    carry.assign(bytes.substr(body));
    if (!whole.empty()) characters(whole);
  }

  // Whole, well-formed characters of the line.
  void characters(std::string_view chars) {
    if (phase == Phase::Leading) {
      const std::string_view rest = trim_unicode_white_space(chars);
      if (rest.empty()) return;
      chars.remove_prefix(static_cast<std::size_t>(rest.data() - chars.data()));
      phase = Phase::Parsing;
    }
    if (const std::size_t taken = shown.append(chars); taken < chars.size()) beyond_shown.feed(chars.substr(taken));
    if (phase == Phase::Parsing) {
      boost::json::error_code ec;
      const std::size_t n = parser.write_some(true, chars.data(), chars.size(), ec);
      if (ec) {
        phase = Phase::Malformed;
        return;
      }
      if (!parser.done()) return;
      phase = Phase::Trailing;
      chars.remove_prefix(n);
    }
    if (phase == Phase::Trailing && !trim_unicode_white_space(chars).empty()) phase = Phase::Malformed;
  }

  void end_line() {
    if (!failed && (invalid || !carry.empty())) {
      fail("stream did not contain valid UTF-8");
    } else if (!failed) {
      if (phase == Phase::Parsing) {
        boost::json::error_code ec;
        parser.write_some(false, nullptr, 0, ec);
        phase = ec ? Phase::Malformed : Phase::Trailing;
      }
      if (phase == Phase::Malformed) {
        // The line's start, up to the cut; its white space ends the text
        // only when nothing but white space followed.
        std::string_view text = shown.text();
        if (!beyond_shown.seen()) text = text::trim_end_unicode_white_space(text);
        add_non_json(text, *state);
      } else if (phase == Phase::Trailing) {
        parser.handler().apply(*state);
      }
    }
    reset_line();
  }

  void fail(std::string_view error) {
    failed = true;
    state->add_error("stdout read error: " + std::string(error));
    reset_line();
  }

  void reset_line() {
    parser.reset();
    parser.handler().reset();
    phase = Phase::Leading;
    carry.clear();
    invalid = false;
    shown.clear();
    beyond_shown = NonWhiteWatch{};
  }

  TurnStreamState* state;
  boost::json::basic_parser<RecordHandler> parser;
  Phase phase = Phase::Leading;
  // The start of a character the last piece ended inside.
  std::string carry;
  bool invalid = false;  // the line is not UTF-8
  CappedText shown{kNonJsonChars};
  NonWhiteWatch beyond_shown;
  bool failed = false;
};

StreamReader::StreamReader(TurnStreamState& state) : impl_(std::make_unique<Impl>(state)) {}
StreamReader::~StreamReader() = default;

void StreamReader::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t nl = bytes.find('\n');
    impl_->piece(bytes.substr(0, nl));
    if (nl == std::string_view::npos) return;
    impl_->end_line();
    bytes.remove_prefix(nl + 1);
  }
}

void StreamReader::finish() { impl_->end_line(); }

void StreamReader::read_failed(std::string_view error) {
  if (impl_->failed) return;
  impl_->fail(error);
}

bool StreamReader::failed() const { return impl_->failed; }

void apply_stream_line(std::string_view line, TurnStreamState& state) {
  StreamReader reader(state);
  reader.feed(line);
  reader.finish();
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

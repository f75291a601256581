#include "json/core/reader.h"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/text/white_space.h"

namespace vesk::json {
namespace {

// Syntax error found by our handler (depth, number range) rather than by the
// tokenizer.
struct HandlerFault {
  std::string message;
  std::size_t consumed;
  JsonErrc code = JsonErrc::Syntax;
};

// The entries handed to ParseOptions::each so far, kept across a second
// pass over the same text (see parse) so that none is handed twice.
struct Handover {
  // Handed in this pass; entries before `skip` were handed in the first.
  std::size_t handed = 0;
  std::size_t skip = 0;
  // The first error `each` gave; no entry is handed after it.
  std::optional<Error> error;
};

// The bytes of the text the parse holds: [base, base + bytes.size()). A text
// parsed whole is held from its start; one read in pieces from the first
// byte still needed.
struct Window {
  std::string_view bytes;
  std::size_t base = 0;

  std::size_t end() const { return base + bytes.size(); }
  char at(std::size_t i) const { return bytes[i - base]; }
};

// What the structure expected next, for wording the tokenizer's errors.
enum class Last { Nothing, Open, Key, Value };

// Builds the Value from the tokenizer's events. The tokenizer hands over no
// offsets, so a cursor follows it through the (already validated) text to
// record where each value and member name ends; the typed reader uses these
// to position its errors. Members the shape skips are followed by the
// cursor and counted, never built.
class Builder {
 public:
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  Builder(const Window& text, const ParseOptions& options, Handover& handover)
      : text_(text), options_(options), handover_(handover) {}

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }

  bool on_array_begin(boost::json::error_code& ec) { return open('[', ec); }
  bool on_array_end(std::size_t, boost::json::error_code&) { return close(); }
  bool on_object_begin(boost::json::error_code& ec) { return open('{', ec); }
  bool on_object_end(std::size_t, boost::json::error_code&) { return close(); }

  // `total`: the string's bytes so far, this part's included.
  bool on_string_part(boost::json::string_view s, std::size_t total, boost::json::error_code& ec) {
    if (skipping()) return true;
    if (!within_text_bound(total, ec)) return false;
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t total, boost::json::error_code& ec) {
    if (!skipping() && !within_text_bound(total, ec)) return false;
    if (!count(ec)) return false;
    skip_separators();
    skip_string();
    if (skipped()) return true;
    buf_.append(s.data(), s.size());
    Value v(std::move(buf_));
    buf_.clear();
    return add(std::move(v));
  }
  // `total`: the name's bytes so far, this part's included.
  bool on_key_part(boost::json::string_view s, std::size_t total, boost::json::error_code& ec) {
    if (skip_depth_ > 0) return true;
    if (!name_within_bound(total, ec)) return false;
    if (!name_past_bound_) buf_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t total, boost::json::error_code& ec) {
    if (skip_depth_ == 0 && !name_within_bound(total, ec)) return false;
    if (!count(ec)) return false;
    skip_separators();
    const std::size_t key_start = pos_;
    skip_string();
    last_ = Last::Key;
    if (skip_depth_ > 0) return true;
    if (std::exchange(name_past_bound_, false)) {
      // No member the shape names is that long: skipped, never held.
      skip_next_ = true;
      return true;
    }
    buf_.append(s.data(), s.size());
    const Shape* shape = shapes_.back();
    const Shape* member = shape->member(buf_);
    if (member == nullptr) {
      skip_next_ = true;
    } else {
      if (holds_entries()) entry_from_ = key_start;
      keys_.push_back(PendingKey{std::move(buf_), pos_, member});
    }
    buf_.clear();
    return true;
  }

  bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t, boost::json::string_view s, boost::json::error_code& ec) { return number(s, ec); }
  bool on_uint64(std::uint64_t, boost::json::string_view s, boost::json::error_code& ec) { return number(s, ec); }
  bool on_double(double, boost::json::string_view s, boost::json::error_code& ec) { return number(s, ec); }

  bool on_bool(bool b, boost::json::error_code& ec) {
    if (!count(ec)) return false;
    skip_separators();
    advance(b ? 4 : 5);
    return add(Value(b));
  }
  bool on_null(boost::json::error_code& ec) {
    if (!count(ec)) return false;
    skip_separators();
    advance(4);
    return add(Value());
  }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

  const std::optional<HandlerFault>& fault() const { return fault_; }
  std::optional<Value>& root() { return root_; }
  std::size_t cursor() const { return pos_; }
  // The first byte of the text still needed: the cursor's, or the start of
  // the entry being read, which a record reading it positions its errors in.
  std::size_t keep_from() const { return std::min(pos_, entry_from_); }
  std::size_t values() const { return values_; }
  Last last() const { return last_; }
  // Kind of the innermost open container: '[' or '{', or 0 at top level.
  char open_kind() const { return kinds_.empty() ? 0 : kinds_.back(); }

 private:
  struct PendingKey {
    std::string name;
    std::size_t end;
    const Shape* shape;  // of the member's value
  };

  void advance(std::size_t n) { pos_ = std::min(pos_ + n, text_.end()); }
  // Skips white space and the ',' and ':' separators that the tokenizer
  // consumed without an event.
  void skip_separators() {
    while (pos_ < text_.end() &&
           (text::is_json_space(text_.at(pos_)) || text_.at(pos_) == ',' || text_.at(pos_) == ':')) {
      ++pos_;
    }
  }
  // Moves past a string literal whose opening quote is at the cursor.
  void skip_string() {
    std::size_t i = pos_ + 1;
    while (i < text_.end() && text_.at(i) != '"') i += text_.at(i) == '\\' ? 2 : 1;
    pos_ = std::min(i + 1, text_.end());
  }

  bool fail(boost::json::error_code& ec, std::string message) {
    fault_ = HandlerFault{std::move(message), pos_};
    ec = boost::json::error::test_failure;
    return false;
  }

  // Whether a string of `total` bytes so far stays within the bound of the
  // shape it is built to. Judged at every part the tokenizer hands over, so
  // a longer string is refused before it is whole: never appended, never
  // held beyond the text itself. The error stands where the string begins.
  bool within_text_bound(std::size_t total, boost::json::error_code& ec) {
    const Shape* shape = value_shape();
    const std::size_t bound = shape->max_text_bytes();
    if (bound == 0 || total <= bound) return true;
    skip_separators();
    fault_ = HandlerFault{text_too_long_text(shape->text_field(), bound), std::min(pos_ + 1, text_.end()),
                          JsonErrc::InvalidLength};
    ec = boost::json::error::test_failure;
    return false;
  }

  // Whether a member name of `total` bytes so far may be read on into the
  // object being built. Judged at every part the tokenizer hands over, so a
  // longer name is never held whole: past every name its shape names it is
  // marked to be skipped (name_past_bound_) and no more of it is kept; past
  // the bound of a shape that keeps other names it fails the parse where it
  // begins.
  bool name_within_bound(std::size_t total, boost::json::error_code& ec) {
    const Shape* shape = shapes_.back();
    const std::size_t bound = shape->max_name_bytes();
    if (total <= bound || (bound == 0 && shape->keeps_others())) return true;
    if (!shape->keeps_others()) {
      name_past_bound_ = true;
      buf_.clear();
      buf_.shrink_to_fit();
      return true;
    }
    skip_separators();
    fault_ = HandlerFault{name_too_long_text(bound), std::min(pos_ + 1, text_.end()), JsonErrc::InvalidLength};
    ec = boost::json::error::test_failure;
    return false;
  }

  // One more value (or member name) read.
  bool count(boost::json::error_code& ec) {
    if (++values_ <= options_.max_values) return true;
    return fail(ec, "more than " + std::to_string(options_.max_values) + " values");
  }

  // Whether the value being read is not built: it lies inside a skipped
  // container, or it is a skipped member's value itself.
  bool skipping() const { return skip_depth_ > 0 || skip_next_; }
  // A scalar has been read: true when it is not built (and then done with).
  bool skipped() {
    last_ = Last::Value;
    if (skip_depth_ > 0) return true;
    if (!skip_next_) return false;
    skip_next_ = false;
    return true;
  }

  // The shape the value now beginning is built to.
  const Shape* value_shape() const {
    if (stack_.empty()) return &options_.shape;
    if (const Array* a = stack_.back().if_array()) return shapes_.back()->element(a->size());
    return keys_.back().shape;
  }

  bool open(char kind, boost::json::error_code& ec) {
    if (!count(ec)) return false;
    skip_separators();
    advance(1);
    if (kinds_.size() >= kMaxDepth) return fail(ec, "recursion limit exceeded");
    kinds_.push_back(kind);
    last_ = Last::Open;
    if (skip_next_) {
      skip_next_ = false;
      skip_depth_ = 1;
      return true;
    }
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    if (!stack_.empty() && stack_.back().is_array() && holds_entries()) entry_from_ = pos_ - 1;
    const Shape* shape = value_shape();
    const bool on_path = leads_to_entries();
    stack_.push_back(kind == '[' ? Value(Array{}) : Value(Object{}));
    shapes_.push_back(shape);
    on_path_.push_back(on_path);
    return true;
  }

  bool close() {
    skip_separators();
    advance(1);
    kinds_.pop_back();
    if (skip_depth_ > 0) {
      --skip_depth_;
      last_ = Last::Value;
      return true;
    }
    if (holds_entries()) entry_from_ = kNoEntry;
    Value v = std::move(stack_.back());
    stack_.pop_back();
    shapes_.pop_back();
    on_path_.pop_back();
    return add(std::move(v));
  }

  bool add(Value v) {
    if (skipped()) return true;
    v.set_source_end(pos_);
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Value& top = stack_.back();
    if (holds_entries()) {
      hand_over(std::move(v));
      return true;
    }
    if (Array* a = top.if_array()) {
      a->push_back(std::move(v));
    } else {
      PendingKey k = std::move(keys_.back());
      keys_.pop_back();
      top.as_object().members().push_back(Member{std::move(k.name), std::move(v), k.end});
    }
    return true;
  }

  // Whether the container now opening is the root, or is reached from it
  // through the member names of ParseOptions::entries_at so far.
  bool leads_to_entries() const {
    if (!options_.each) return false;
    if (stack_.empty()) return true;
    const std::size_t depth = stack_.size();
    return on_path_.back() && depth <= options_.entries_at.size() && !stack_.back().is_array() &&
           keys_.back().name == options_.entries_at[depth - 1];
  }
  // Whether the innermost container being built hands its entries over.
  bool holds_entries() const { return on_path_.back() && stack_.size() == options_.entries_at.size() + 1; }

  void hand_over(Value v) {
    Member entry{std::string(), std::move(v), 0};
    if (!stack_.back().is_array()) {
      PendingKey k = std::move(keys_.back());
      keys_.pop_back();
      entry.name = std::move(k.name);
      entry.name_end = k.end;
    }
    entry_from_ = kNoEntry;
    if (handover_.handed++ < handover_.skip || handover_.error) return;
    Result<void> taken = options_.each(std::move(entry));
    if (!taken.ok()) handover_.error = std::move(taken).error();
  }

  bool number(boost::json::string_view last, boost::json::error_code& ec) {
    if (!count(ec)) return false;
    buf_.append(last.data(), last.size());
    skip_separators();
    advance(buf_.size());
    std::string text = std::move(buf_);
    buf_.clear();
    const char* first = text.data();
    const char* end = text.data() + text.size();
    const bool is_float = text.find_first_of(".eE") != std::string::npos;
    if (!is_float) {
      if (text[0] == '-') {
        // "-0" has no negative integer; it is the double -0.0.
        std::int64_t i = 0;
        if (text != "-0" && std::from_chars(first, end, i).ec == std::errc()) return add(Value(i));
      } else {
        std::uint64_t u = 0;
        if (std::from_chars(first, end, u).ec == std::errc()) return add(Value(u));
      }
    }
    double d = 0;
    const auto r = std::from_chars(first, end, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Overflow has no finite value; underflow rounds to a subnormal or
      // zero, which strtod (correctly rounded in glibc) gives us.
      d = std::strtod(text.c_str(), nullptr);
    } else if (r.ec != std::errc()) {
      return fail(ec, "invalid number");
    }
    // A skipped number is checked all the same: a member the reader does not
    // look at still has to be JSON the agent could hold.
    auto value = Value::from_double(d);
    if (!value.ok()) return fail(ec, "number out of range");
    return add(std::move(value).value());
  }

  static constexpr std::size_t kNoEntry = static_cast<std::size_t>(-1);

  const Window& text_;
  const ParseOptions& options_;
  Handover& handover_;
  std::size_t pos_ = 0;
  // Where the entry being read began (its name, or an element's first byte);
  // kNoEntry outside one.
  std::size_t entry_from_ = kNoEntry;
  std::size_t values_ = 0;
  std::string buf_;
  // The containers being built, and the shape each builds its members to.
  std::vector<Value> stack_;
  std::vector<const Shape*> shapes_;
  // Of stack_: whether each lies on the way to the container whose entries
  // are handed over (see leads_to_entries).
  std::vector<bool> on_path_;
  // Every open container, built or skipped, by its opening bracket.
  std::vector<char> kinds_;
  std::vector<PendingKey> keys_;
  // Containers open inside the value being skipped; 0 when none is.
  std::size_t skip_depth_ = 0;
  // The next value is a skipped member's.
  bool skip_next_ = false;
  // The name being read is longer than any its object's shape names: no
  // more of it is kept, and its member is skipped.
  bool name_past_bound_ = false;
  std::optional<Value> root_;
  std::optional<HandlerFault> fault_;
  Last last_ = Last::Nothing;
};

Error syntax_error(std::string_view text, std::string message, std::size_t consumed) {
  return Error(JsonErrc::Syntax, std::move(message) + position_suffix(text, consumed));
}

// Words a tokenizer error at byte `at` the way the structure read so far
// explains it.
std::string describe(const Builder& b, const Window& text, std::size_t at, const boost::json::error_code& ec) {
  namespace bj = boost::json;
  const bool eof = at >= text.end();
  // The bytes the tokenizer consumed after the last completed token.
  std::size_t i = b.cursor();
  bool comma = false;
  bool colon = false;
  while (i < at && i < text.end()) {
    const char c = text.at(i);
    if (c == ',') {
      comma = true;
    } else if (c == ':') {
      colon = true;
    } else if (!text::is_json_space(c)) {
      break;
    }
    ++i;
  }
  if (ec == bj::error::exponent_overflow) return "number out of range";
  if (i < at && i < text.end()) {
    // The error lies inside a token that started at i.
    const char start = text.at(i);
    if (start == '"') {
      if (eof) return "EOF while parsing a string";
      const auto c = static_cast<unsigned char>(text.at(at));
      if (c < 0x20) return "control character (\\u0000-\\u001F) found while parsing a string";
      if (ec == bj::error::illegal_leading_surrogate || ec == bj::error::illegal_trailing_surrogate ||
          ec == bj::error::expected_utf16_escape) {
        return "lone leading surrogate in hex escape";
      }
      if (ec == bj::error::expected_hex_digit) return "invalid escape";
      if (at > 0 && text.at(at - 1) == '\\') return "invalid escape";
      return "invalid unicode code point";
    }
    if (start == '-' || (start >= '0' && start <= '9')) return eof ? "EOF while parsing a value" : "invalid number";
    if (eof) return "EOF while parsing a value";
    return "expected ident";
  }
  const char open = b.open_kind();
  const Last last = b.last();
  const char here = eof ? '\0' : text.at(at);
  if (open == 0) return eof ? "EOF while parsing a value" : "expected value";
  if (open == '[') {
    if (last == Last::Open || comma) {
      if (eof) return comma ? "EOF while parsing a value" : "EOF while parsing a list";
      return comma && here == ']' ? "trailing comma" : "expected value";
    }
    return eof ? "EOF while parsing a list" : "expected `,` or `]`";
  }
  // Inside an object.
  if (last == Last::Key) {
    if (!colon) return eof ? "EOF while parsing an object" : "expected `:`";
    return eof ? "EOF while parsing a value" : "expected value";
  }
  if (last == Last::Open || comma) {
    if (eof) return "EOF while parsing an object";
    return comma && here == '}' ? "trailing comma" : "key must be a string";
  }
  return eof ? "EOF while parsing an object" : "expected `,` or `}`";
}

// The exponent written in place of one too large for the tokenizer.
constexpr std::string_view kClampedExponent = "999999999";
// Below this size a text cannot shift a clamped exponent anywhere near the
// range of doubles (see clamp_huge_exponents).
constexpr std::size_t kClampableTextSize = 900'000'000;

// `text` with every exponent of 10^9 or more rewritten, in the same number of
// bytes, as 999999999 behind leading zeros, or nullopt when there is none.
// The tokenizer refuses exponents beyond 2^31 - 1 outright, yet such a
// number has a value: zero for a zero mantissa or a negative exponent (like
// 1e-400), out of range otherwise (like 1e400). The digits of a text of n
// bytes move the decimal point by fewer than n places, so below
// kClampableTextSize the clamped exponent is still far past the range of
// doubles in the same direction and every number keeps its value. Positions
// do not move, so errors point where they would in `text`.
std::optional<std::string> clamp_huge_exponents(std::string_view text) {
  if (text.size() >= kClampableTextSize) return std::nullopt;
  std::optional<std::string> out;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    // Outside strings, an 'e' after a digit starts a number's exponent ("true"
    // and "false" have theirs after a letter).
    if ((c != 'e' && c != 'E') || i == 0 || text[i - 1] < '0' || text[i - 1] > '9') continue;
    std::size_t first = i + 1;
    if (first < text.size() && (text[first] == '+' || text[first] == '-')) ++first;
    std::size_t significant = first;
    while (significant < text.size() && text[significant] == '0') ++significant;
    std::size_t last = significant;
    while (last < text.size() && text[last] >= '0' && text[last] <= '9') ++last;
    if (last - significant > kClampedExponent.size()) {
      if (!out) out.emplace(text);
      std::fill(out->begin() + static_cast<std::ptrdiff_t>(first),
                out->begin() + static_cast<std::ptrdiff_t>(last - kClampedExponent.size()), '0');
      out->replace(last - kClampedExponent.size(), kClampedExponent.size(), kClampedExponent);
    }
    i = last - 1;
  }
  return out;
}

struct ParseFailure {
  Error error;
  bool exponent_overflow;
};

std::variant<Value, ParseFailure> parse_once(std::string_view text, const ParseOptions& options,
                                             std::size_t& values, Handover& handover) {
  boost::json::parse_options opt;
  // Our handler enforces kMaxDepth with our own message; the tokenizer's
  // limit only has to be above it.
  opt.max_depth = kMaxDepth + 8;
  const Window whole{text, 0};
  boost::json::basic_parser<Builder> p(opt, whole, options, handover);
  boost::json::error_code ec;
  const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  Builder& b = p.handler();
  values = b.values();
  if (ec) {
    if (b.fault()) {
      return ParseFailure{Error(b.fault()->code, b.fault()->message + position_suffix(text, b.fault()->consumed)),
                          false};
    }
    const std::size_t at = std::min(n, text.size());
    return ParseFailure{syntax_error(text, describe(b, whole, at, ec), at < text.size() ? at + 1 : at),
                        ec == boost::json::error::exponent_overflow};
  }
  for (std::size_t i = n; i < text.size(); ++i) {
    if (!text::is_json_space(text[i])) return ParseFailure{syntax_error(text, "trailing characters", i + 1), false};
  }
  if (!b.root()) return ParseFailure{syntax_error(text, "EOF while parsing a value", text.size()), false};
  if (handover.error) return ParseFailure{std::move(*handover.error), false};
  return std::move(*b.root());
}

}  // namespace

Shape::Shape(std::initializer_list<std::pair<std::string, Shape>> members) : all_(false) {
  for (const auto& [name, shape] : members) {
    names_.push_back(name);
    shapes_.push_back(shape);
    longest_name_ = std::max(longest_name_, name.size());
  }
}

Shape Shape::none() {
  Shape out;
  out.all_ = false;
  return out;
}

Shape Shape::names(std::initializer_list<std::string_view> names) {
  Shape out = none();
  for (std::string_view name : names) out = out.with(std::string(name), Shape());
  return out;
}

Shape Shape::with(std::string name, Shape shape) const {
  Shape out = *this;
  for (std::size_t i = 0; i < out.names_.size(); ++i) {
    if (out.names_[i] == name) {
      out.shapes_[i] = std::move(shape);
      return out;
    }
  }
  out.longest_name_ = std::max(out.longest_name_, name.size());
  out.names_.push_back(std::move(name));
  out.shapes_.push_back(std::move(shape));
  return out;
}

Shape Shape::elements(Shape shape) const {
  Shape out = *this;
  out.element_ = std::make_shared<const Shape>(std::move(shape));
  return out;
}

Shape Shape::positions(std::vector<Shape> shapes) const {
  Shape out = *this;
  out.positions_ = std::make_shared<const std::vector<Shape>>(std::move(shapes));
  return out;
}

Shape Shape::texts_at_most(std::size_t bytes, std::string field) const {
  Shape out = *this;
  if (out.element_) out.element_ = std::make_shared<const Shape>(out.element_->texts_at_most(bytes, field));
  out.max_text_bytes_ = bytes;
  out.text_field_ = std::move(field);
  return out;
}

Shape Shape::names_are_data() const {
  Shape out = *this;
  out.names_are_data_ = true;
  return out;
}

Shape Shape::names_within(std::size_t bytes) const {
  if (names_are_data_) return *this;
  Shape out = *this;
  for (Shape& member : out.shapes_) member = member.names_within(bytes);
  if (out.element_) out.element_ = std::make_shared<const Shape>(out.element_->names_within(bytes));
  if (out.positions_) {
    std::vector<Shape> positions;
    positions.reserve(out.positions_->size());
    for (const Shape& position : *out.positions_) positions.push_back(position.names_within(bytes));
    out.positions_ = std::make_shared<const std::vector<Shape>>(std::move(positions));
  }
  if (!out.all_) return out;
  out.max_name_bytes_ = bytes;
  if (out.element_ || out.positions_ || !out.names_.empty()) {
    Shape rest;
    rest.max_name_bytes_ = bytes;
    out.rest_ = std::make_shared<const Shape>(std::move(rest));
  }
  return out;
}

namespace {
const Shape* whole() {
  static const Shape kWhole;
  return &kWhole;
}
}  // namespace

const Shape* Shape::member(std::string_view name) const {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return &shapes_[i];
  }
  if (!all_) return nullptr;
  // A shape that keeps everything and says nothing more of its members
  // keeps theirs the same way.
  if (element_ || positions_ || !names_.empty()) return rest_ ? rest_.get() : whole();
  return this;
}

const Shape* Shape::element(std::size_t index) const {
  if (positions_) {
    if (index < positions_->size()) return &(*positions_)[index];
    return rest_ ? rest_.get() : whole();
  }
  return element_ ? element_.get() : this;
}

Result<Value> parse(std::string_view text) { return parse(text, ParseOptions{}); }

Result<Value> parse(std::string_view text, const ParseOptions& options, std::size_t* values) {
  std::size_t counted = 0;
  Handover handover;
  auto parsed = parse_once(text, options, counted, handover);
  std::size_t total = counted;
  if (auto* failure = std::get_if<ParseFailure>(&parsed); failure != nullptr && failure->exponent_overflow) {
    // Rare enough to pay for a second pass over a rewritten copy. The
    // entries before the refused number read the same in it and were handed
    // over already.
    if (const auto clamped = clamp_huge_exponents(text)) {
      handover.skip = handover.handed;
      handover.handed = 0;
      parsed = parse_once(*clamped, options, counted, handover);
      total += counted;
    }
  }
  if (values != nullptr) *values = total;
  if (auto* failure = std::get_if<ParseFailure>(&parsed)) return std::move(failure->error);
  return std::move(std::get<Value>(parsed));
}

namespace {

// The bytes at the end of `bytes` that begin a UTF-8 character they do not
// finish.
std::size_t cut_character(std::string_view bytes) {
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

}  // namespace

PieceText::PieceText(Source source, std::size_t max_held) : source_(std::move(source)), max_held_(max_held) {}

void PieceText::restart() {
  held_.clear();
  base_ = 0;
  lines_before_ = 0;
  line_start_before_ = 0;
}

void PieceText::drop_before(std::size_t offset) {
  if (offset <= base_) return;
  const std::size_t n = std::min(offset - base_, held_.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (held_[i] == '\n') {
      ++lines_before_;
      line_start_before_ = base_ + i + 1;
    }
  }
  held_.erase(0, n);
  base_ += n;
}

Result<bool> PieceText::opens_array() const {
  std::array<char, 256> piece{};
  for (std::uint64_t offset = 0;;) {
    VESK_ASSIGN_OR_RETURN(const std::size_t got, source_(offset, std::span<char>(piece)));
    if (got == 0) return false;
    for (std::size_t i = 0; i < std::min(got, piece.size()); ++i) {
      if (!text::is_json_space(piece[i])) return piece[i] == '[';
    }
    offset += got;
  }
}

std::string PieceText::position_suffix(std::size_t consumed) const {
  consumed = std::min(consumed, base_ + held_.size());
  std::size_t lines = 0;
  std::size_t line_start = 0;
  if (consumed >= base_) {
    lines = lines_before_;
    line_start = line_start_before_;
    for (std::size_t i = base_; i < consumed; ++i) {
      if (held_[i - base_] == '\n') {
        ++lines;
        line_start = i + 1;
      }
    }
  } else {
    // Gone from what is held: counted again from the text's start.
    std::string piece(kPieceBytes, '\0');
    std::size_t offset = 0;
    while (offset < consumed) {
      const std::size_t want = std::min(piece.size(), consumed - offset);
      Result<std::size_t> got = source_(offset, std::span<char>(piece.data(), want));
      if (!got.ok() || *got == 0) return " at byte " + std::to_string(consumed);
      for (std::size_t i = 0; i < *got; ++i) {
        if (piece[i] == '\n') {
          ++lines;
          line_start = offset + i + 1;
        }
      }
      offset += *got;
    }
  }
  return " at line " + std::to_string(lines + 1) + " column " + std::to_string(consumed - line_start);
}

Result<Value> parse(PieceText& text, const ParseOptions& options, std::size_t* values) {
  text.restart();
  Handover handover;
  Window held;
  boost::json::parse_options opt;
  opt.max_depth = kMaxDepth + 8;
  boost::json::basic_parser<Builder> p(opt, held, options, handover);
  Builder& b = p.handler();
  const auto counted = [&] {
    if (values != nullptr) *values = b.values();
  };
  const auto error_at = [&](JsonErrc code, std::string message, std::size_t consumed) {
    counted();
    return Error(code, std::move(message) + text.position_suffix(consumed));
  };
  const auto syntax_at = [&](std::string message, std::size_t consumed) {
    return error_at(JsonErrc::Syntax, std::move(message), consumed);
  };
  const auto tokenizer_failure = [&](const boost::json::error_code& ec, std::size_t at) {
    if (b.fault()) return error_at(b.fault()->code, b.fault()->message, b.fault()->consumed);
    at = std::min(at, held.end());
    return syntax_at(describe(b, held, at, ec), at < held.end() ? at + 1 : at);
  };
  // After the value, white space only.
  const auto trailing = [&](std::size_t from) -> std::optional<Error> {
    for (std::size_t i = from; i < held.end(); ++i) {
      if (!text::is_json_space(held.at(i))) return syntax_at("trailing characters", i + 1);
    }
    return std::nullopt;
  };
  boost::json::error_code ec;
  bool done = false;
  // The bytes before `fed` went to the tokenizer.
  std::size_t fed = 0;
  for (;;) {
    text.drop_before(done ? held.end() : b.keep_from());
    const std::size_t start = text.base_ + text.held_.size();
    const std::size_t before = text.held_.size();
    text.held_.resize(before + PieceText::kPieceBytes);
    Result<std::size_t> got =
        text.source_(start, std::span<char>(text.held_.data() + before, PieceText::kPieceBytes));
    text.held_.resize(before + (got.ok() ? std::min(*got, PieceText::kPieceBytes) : 0));
    held = Window{text.held_, text.base_};
    if (!got.ok()) {
      counted();
      return std::move(got).error();
    }
    if (*got == 0) break;
    if (text.held_.size() > text.max_held_) {
      return syntax_at("more than " + std::to_string(text.max_held_) + " bytes in one value", b.keep_from());
    }
    if (done) {
      if (auto error = trailing(start)) return std::move(*error);
      continue;
    }
    // A character cut by the piece's end waits for the next piece: the
    // tokenizer judges a character it gets whole where the whole text's
    // parse judges it.
    const std::size_t until = held.end() - cut_character(text.held_);
    if (until <= fed) continue;
    const std::size_t n = p.write_some(true, text.held_.data() + (fed - text.base_), until - fed, ec);
    if (ec) return tokenizer_failure(ec, fed + n);
    fed += n;
    if (p.done()) {
      done = true;
      if (auto error = trailing(fed)) return std::move(*error);
    }
  }
  if (!done) {
    const std::size_t n = p.write_some(false, text.held_.data() + (fed - text.base_), held.end() - fed, ec);
    if (ec) return tokenizer_failure(ec, fed + n);
    if (auto error = trailing(fed + n)) return std::move(*error);
  }
  counted();
  if (!b.root()) return syntax_at("EOF while parsing a value", held.end());
  if (handover.error) return std::move(*handover.error);
  return std::move(*b.root());
}

}  // namespace vesk::json

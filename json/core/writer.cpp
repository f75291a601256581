/*
 * Builds JSON text by appending to a std::string, either through free functions for a lone string
 * or double or through Writer for nested text. Writer's value calls first run before_value, which
 * settles comma and line break from the top of stack_ and from after_key_, and then append their
 * own bytes. Begin calls push a level and end calls pop it, so they must be paired, and inside an
 * object a key call must precede its value. Doubles are split into digits and exponent by shortest
 * before a layout is chosen.
 */
#include "json/core/writer.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "json/core/error.h"
#include "json/core/float_text.h"

namespace vesk::json {
namespace {

// Shortest round-trip decimal digits of |d| (d finite, not zero) and the
// decimal exponent E of the first digit: |d| = d1.d2...dn x 10^E.
struct Decimal {
  // Not NUL-terminated: only the first count characters are set. A double's shortest form has at
  // most 17 significant digits, so they fit.
  char digits[32];
  int count = 0;
  int exponent = 0;
};

// For 2.5 the text is "2.5e+00", which gives digits "25", count 2 and exponent 0.
Decimal shortest(double d) {
  char buf[64];
  // Scientific form with no precision is the shortest form that reads back
  // to the same double (ties toward the nearer), e.g. "1.7976931348623157e+308".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  assert(ec == std::errc());
  Decimal out;
  const char* p = buf;
  for (; p != end && *p != 'e'; ++p) {
    if (*p >= '0' && *p <= '9') out.digits[out.count++] = *p;
  }
  // Trailing zeros never appear in the shortest form except for a lone 0.
  if (p != end) {
    // The text is not NUL-terminated; read the exponent within its bounds.
    const char* e = p + 1;
    // std::from_chars accepts a minus sign but no plus sign, so without this step "e+16" would
    // leave the exponent at 0.
    if (e != end && *e == '+') ++e;
    std::from_chars(e, end, out.exponent);
  }
  return out;
}

// A negative count is clamped before the cast, which would otherwise turn it into a huge size.
void append_zeros(std::string& out, int n) { out.append(static_cast<std::size_t>(std::max(n, 0)), '0'); }

// Places the point by comparing the exponent with the digit count. Digits "25" with exponent -3
// give 0.0025, "1234" with exponent 1 gives 12.34, and "1" with exponent 2 gives 100.0.
void append_plain(const Decimal& dec, std::string& out) {
  const int n = dec.count;
  const int e = dec.exponent;
  if (e < 0) {
    out += "0.";
    append_zeros(out, -e - 1);
    out.append(dec.digits, static_cast<std::size_t>(n));
  } else if (e < n - 1) {
    out.append(dec.digits, static_cast<std::size_t>(e + 1));
    out += '.';
    out.append(dec.digits + e + 1, static_cast<std::size_t>(n - e - 1));
  } else {
    out.append(dec.digits, static_cast<std::size_t>(n));
    append_zeros(out, e - n + 1);
    // Keeps a whole double apart from an integer when the text is read back.
    out += ".0";
  }
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

namespace detail {

void append_double(double d, std::string& out) {
  // Callers refuse infinity and NaN first: there is no text to write for them.
  assert(std::isfinite(d));
  // signbit is used because -0.0 < 0 is false, which would lose the sign of negative zero.
  if (std::signbit(d)) out += '-';
  if (d == 0) {
    out += "0.0";
    return;
  }
  const Decimal dec = shortest(d);
  // The plain range bounds the padding zeros; outside it, digits "15" with exponent -7 become
  // 1.5e-7.
  if (dec.exponent >= -5 && dec.exponent <= 15) {
    append_plain(dec, out);
    return;
  }
  out += dec.digits[0];
  if (dec.count > 1) {
    out += '.';
    out.append(dec.digits + 1, static_cast<std::size_t>(dec.count - 1));
  }
  out += 'e';
  out += dec.exponent < 0 ? '-' : '+';
  // The sign is already written, and to_string adds no padding, so the exponent reads "e-7" where
  // to_chars would give "e-07".
  out += std::to_string(std::abs(dec.exponent));
}

// Unlike append_double it accepts NaN and infinity and never switches to exponent notation: 1e20
// comes out as 1 followed by twenty zeros and ".0". The sign of a NaN is dropped.
std::string display_double(double d) {
  std::string out;
  if (std::isnan(d)) return "NaN";
  if (std::signbit(d)) out += '-';
  if (std::isinf(d)) return out + "inf";
  if (d == 0) return out + "0.0";
  append_plain(shortest(d), out);
  return out;
}

}  // namespace detail

// Unescaped bytes are copied in runs, not one by one. For a, line feed, b the line feed flushes
// "a", its escape follows, and the final append adds "b". The view must not point into out, whose
// buffer may move as it grows.
void write_string(std::string_view s, std::string& out) {
  out += '"';
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  for (std::size_t i = 0; i < s.size(); ++i) {
    // As a signed char, a UTF-8 byte of 0x80 or more would be negative and be escaped as a control
    // character.
    const auto c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"':
        esc = "\\\"";
        break;
      case '\\':
        esc = "\\\\";
        break;
      case '\b':
        esc = "\\b";
        break;
      case '\t':
        esc = "\\t";
        break;
      case '\n':
        esc = "\\n";
        break;
      case '\f':
        esc = "\\f";
        break;
      case '\r':
        esc = "\\r";
        break;
      default:
        // This continues the for loop, leaving the byte in the pending run. Control characters
        // without a short escape drop out of the switch with esc still null.
        if (c >= 0x20) continue;
    }
    out.append(s.data() + run, i - run);
    run = i + 1;
    if (esc != nullptr) {
      out += esc;
    } else {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

// Mirrors the escape choices of write_string, so the two must change together. The 2 covers the
// quotes; "a" plus a line feed counts 2 + 1 + 2 = 5.
std::size_t string_text_bytes(std::string_view s) {
  std::size_t bytes = 2;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      bytes += 2;
    } else {
      bytes += c < 0x20 ? 6 : 1;
    }
  }
  return bytes;
}

Result<void> write_double(double d, std::string& out) {
  if (!std::isfinite(d)) return Error(JsonErrc::InvalidValue, non_finite_text(d));
  detail::append_double(d, out);
  return ok();
}

// The indent follows the current depth, so end calls pop their level first to line the closing
// bracket up with the parent.
void Writer::newline_indent() {
  out_ += '\n';
  out_.append(stack_.size() * 2, ' ');
}

// A value after a key needs nothing, since key already wrote the comma and indent; a top-level
// value needs nothing either. What remains is an array element, which gets a comma unless it is
// the first.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  assert(!top.object && "object members need a key");
  if (!top.empty) out_ += ',';
  top.empty = false;
  if (style_ == Style::Pretty) newline_indent();
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::number(std::uint64_t u) {
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, end);
}

void Writer::number(std::int64_t i) {
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, end);
}

Result<void> Writer::number(double d) {
  // Checked before anything is written, so a refused number leaves no comma
  // or key half-used behind it.
  if (!std::isfinite(d)) return Error(JsonErrc::InvalidValue, non_finite_text(d));
  before_value();
  detail::append_double(d, out_);
  return ok();
}

void Writer::string(std::string_view s) {
  before_value();
  write_string(s, out_);
}

// before_value must run before the push, so that the comma is decided by the parent level and not
// by the new one.
void Writer::begin_object() {
  before_value();
  out_ += '{';
  stack_.push_back(Level{true, true});
}

// Takes over the separator work for the whole member and sets after_key_, which makes the next
// value follow the colon directly.
void Writer::key(std::string_view k) {
  assert(!stack_.empty() && stack_.back().object && !after_key_);
  Level& top = stack_.back();
  if (!top.empty) out_ += ',';
  top.empty = false;
  if (style_ == Style::Pretty) newline_indent();
  write_string(k, out_);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::end_object() {
  assert(!stack_.empty() && stack_.back().object && !after_key_);
  // Read before the pop removes the level. An empty object stays "{}" on one line even in Pretty
  // style.
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (style_ == Style::Pretty && !empty) newline_indent();
  out_ += '}';
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  stack_.push_back(Level{false, true});
}

void Writer::end_array() {
  // after_key_ needs no check here: key requires an object on top, and begin_array has cleared the
  // flag through before_value.
  assert(!stack_.empty() && !stack_.back().object);
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (style_ == Style::Pretty && !empty) newline_indent();
  out_ += ']';
}

// Recurses once per nesting level, so the call depth follows the depth of v.
void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      null();
      return;
    case Kind::Bool:
      boolean(v.as_bool());
      return;
    case Kind::UInt:
      number(v.as_uint());
      return;
    case Kind::NegInt:
      number(v.as_neg_int());
      return;
    case Kind::Double:
      // A Value only ever holds a finite double.
      before_value();
      detail::append_double(v.as_double(), out_);
      return;
    case Kind::String:
      string(v.as_string());
      return;
    case Kind::Array:
      begin_array();
      for (const Value& e : v.as_array()) value(e);
      end_array();
      return;
    case Kind::Object:
      begin_object();
      for (const Member* m : v.as_object().sorted()) {
        key(m->name);
        value(m->value);
      }
      end_object();
      return;
  }
}

std::string write_compact(const Value& v) {
  Writer w(Style::Compact);
  w.value(v);
  return w.take();
}

std::string write_pretty(const Value& v) {
  Writer w(Style::Pretty);
  w.value(v);
  return w.take();
}

}  // namespace vesk::json

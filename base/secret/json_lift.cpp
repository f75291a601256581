/*
 * Walks a JSON text without building a tree and reports where its strings and numbers lie, as
 * offsets with which a caller can decode a value into its own buffer or blank it out in a copy.
 * The walk checks structure and number grammar, but for a string value it only finds the closing
 * quote; its content is checked when it is decoded. Member names are decoded on the way, since the
 * path needs them. The offsets hold only for the very text that was walked.
 */
#include "base/secret/json_lift.h"

#include <vector>

#include "base/secret/wipe.h"
#include "base/text/decimal.h"
#include "base/text/utf8.h"
#include "base/text/white_space.h"

namespace vesk {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One past the closing quote of the string token that starts at `at`, or
// kNone when it does not close. Validity is the decoder's business.
std::size_t string_end(std::string_view t, std::size_t at) {
  for (std::size_t i = at + 1; i < t.size(); ++i) {
    // An escape is skipped as a pair, so an escaped quote does not close the string, and the
    // second of two backslashes does not escape what follows.
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return kNone;
}

// One past the number token that starts at `at` (JSON's grammar), or kNone.
std::size_t number_end(std::string_view t, std::size_t at) {
  std::size_t i = at;
  if (i < t.size() && t[i] == '-') ++i;
  if (i >= t.size() || !is_digit(t[i])) return kNone;
  // A leading zero stands alone: for 01 the token ends after the 0, and the walk then refuses the
  // 1 that follows a finished value.
  if (t[i] == '0') {
    ++i;
  } else {
    while (i < t.size() && is_digit(t[i])) ++i;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (i >= t.size() || !is_digit(t[i])) return kNone;
    while (i < t.size() && is_digit(t[i])) ++i;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (i >= t.size() || !is_digit(t[i])) return kNone;
    while (i < t.size() && is_digit(t[i])) ++i;
  }
  return i;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at `at`, or -1.
long hex4(std::string_view t, std::size_t at) {
  if (at + 4 > t.size()) return -1;
  long v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int d = hex_value(t[at + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Writes one to four bytes and returns how many: 0xE9 gives 0xC0 | 3 and 0x80 | 0x29, that is C3
// A9. Surrogates do not get here, as the caller refuses or joins them first.
std::size_t put_utf8(unsigned long cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// An escape is longer than the bytes it yields (six characters give at most three, a pair's twelve
// give four), so the output never outgrows the token. On failure the bytes written so far stay in
// `out`.
std::optional<std::size_t> decode_into(std::string_view t, char* out) {
  if (t.size() < 2 || t.front() != '"' || t.back() != '"') return std::nullopt;
  if (!text::is_valid_utf8(t)) return std::nullopt;
  std::size_t n = 0;
  const std::size_t last = t.size() - 1;
  for (std::size_t i = 1; i < last; ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c < 0x20 || c == '"') return std::nullopt;
    if (c != '\\') {
      out[n++] = static_cast<char>(c);
      continue;
    }
    if (++i >= last) return std::nullopt;
    switch (t[i]) {
      case '"': out[n++] = '"'; break;
      case '\\': out[n++] = '\\'; break;
      case '/': out[n++] = '/'; break;
      case 'b': out[n++] = '\b'; break;
      case 'f': out[n++] = '\f'; break;
      case 'n': out[n++] = '\n'; break;
      case 'r': out[n++] = '\r'; break;
      case 't': out[n++] = '\t'; break;
      case 'u': {
        // The view ends before the closing quote, so the digits must lie inside the token. Adding
        // 4 stops at the last digit, and the loop's own step moves past it.
        long cp = hex4(t.substr(0, last), i + 1);
        if (cp < 0) return std::nullopt;
        i += 4;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;  // a trailing half alone
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (i + 2 >= last || t[i + 1] != '\\' || t[i + 2] != 'u') return std::nullopt;
          const long low = hex4(t.substr(0, last), i + 3);
          if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
          i += 6;
          // Each half carries ten bits: D83D and DE00 give 0x3D << 10 = 0xF400, plus 0x200, plus
          // 0x10000, which is 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        n += put_utf8(static_cast<unsigned long>(cp), out + n);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return n;
}

}  // namespace

bool visit_json_scalars(std::string_view t,
                        const std::function<void(std::span<const JsonStep> path, const JsonScalar& value)>& visit) {
  // Containers open around the value being read; the path has one step per
  // open container once its first key or element is reached.
  std::vector<bool> in_object;
  // For {"a":[5,7]} the path is a, 0 at the 5 and a, 1 at the 7: the comma raises the last index,
  // and each closing bracket drops one step.
  std::vector<JsonStep> path;
  std::size_t i = 0;
  auto skip_ws = [&] {
    while (i < t.size() && text::is_json_space(t[i])) ++i;
  };
  auto literal = [&](std::string_view word) {
    if (t.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  };
  auto read_key = [&]() -> bool {
    skip_ws();
    if (i >= t.size() || t[i] != '"') return false;
    const std::size_t end = string_end(t, i);
    if (end == kNone) return false;
    std::string key(end - i, '\0');
    const auto length = decode_into(t.substr(i, end - i), key.data());
    if (!length) return false;
    key.resize(*length);
    i = end;
    skip_ws();
    if (i >= t.size() || t[i] != ':') return false;
    ++i;
    path.push_back(JsonStep{false, 0, std::move(key)});
    return true;
  };

  enum class Next { Value, AfterValue };
  Next next = Next::Value;
  while (true) {
    if (next == Next::Value) {
      skip_ws();
      if (i >= t.size()) return false;
      const char c = t[i];
      if (c == '{' || c == '[') {
        ++i;
        skip_ws();
        const char close = c == '{' ? '}' : ']';
        // An empty container ends here, before anything is pushed. Elsewhere a close is accepted
        // only after a value, so [1,] fails: the comma demands another element.
        if (i < t.size() && t[i] == close) {
          ++i;
          next = Next::AfterValue;
          continue;
        }
        in_object.push_back(c == '{');
        if (c == '{') {
          if (!read_key()) return false;
        } else {
          path.push_back(JsonStep{true, 0, {}});
        }
        continue;
      }
      if (c == '"') {
        const std::size_t end = string_end(t, i);
        if (end == kNone) return false;
        // The path is a view of the walk's own vector, which changes once the call returns, so a
        // visitor that wants to keep it must copy the steps.
        visit(path, JsonScalar{JsonScalar::Kind::String, i, end});
        i = end;
      } else if (c == '-' || is_digit(c)) {
        const std::size_t end = number_end(t, i);
        if (end == kNone) return false;
        visit(path, JsonScalar{JsonScalar::Kind::Number, i, end});
        i = end;
      } else if (!literal("true") && !literal("false") && !literal("null")) {
        return false;
      }
      next = Next::AfterValue;
      continue;
    }

    // After a value: the end of the text, or the next member or element.
    skip_ws();
    if (in_object.empty()) return i == t.size();
    if (i >= t.size()) return false;
    const bool object = in_object.back();
    if (t[i] == ',') {
      ++i;
      if (object) {
        path.pop_back();
        if (!read_key()) return false;
      } else {
        ++path.back().index;
      }
      next = Next::Value;
    } else if (t[i] == (object ? '}' : ']')) {
      ++i;
      path.pop_back();
      in_object.pop_back();
    } else {
      return false;
    }
  }
}

std::optional<std::size_t> decode_json_string(std::string_view token, char* out) {
  auto n = decode_into(token, out);
  // A refused token may have left part of itself behind.
  if (!n) wipe_memory(out, token.size());
  return n;
}

std::optional<std::uint8_t> decode_json_byte(std::string_view token) {
  // A fourth digit or a leading zero (007) is refused before converting, while a lone 0 passes;
  // 256 has three digits and fails the range check instead.
  if (token.size() > 3 || (token.size() > 1 && token[0] == '0')) return std::nullopt;
  const std::optional<std::uint64_t> v = text::whole_decimal(token);
  if (!v || *v > 255) return std::nullopt;
  return static_cast<std::uint8_t>(*v);
}

std::string json_with_stand_ins(std::string_view text, std::span<const JsonScalar> values) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (const JsonScalar& v : values) {
    // A string needs at least its two quotes, or length - 2 below would wrap around. For example
    // "abc" becomes "xxx", and 137 becomes 0 with two blanks, so later offsets do not shift.
    const bool is_string = v.kind == JsonScalar::Kind::String;
    // Not a value of `text`, or listed out of order: left as it is.
    if (v.begin < at || v.end > text.size() || v.end < v.begin + (is_string ? 2 : 1)) continue;
    out.append(text.substr(at, v.begin - at));
    const std::size_t length = v.end - v.begin;
    if (is_string) {
      out += '"';
      out.append(length - 2, 'x');
      out += '"';
    } else {
      out += '0';
      out.append(length - 1, ' ');
    }
    at = v.end;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace vesk

#include "client-core/dev-light/rules/credential_markers.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/text/ascii.h"
#include "base/text/white_space.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vesk::dev_light::rules {
namespace {

// The release build optimises for size and would call out for these: each
// candidate of ordinary text is settled by them, so they are inlined.
#define VESK_INLINE [[gnu::always_inline]] inline

// Whether `what` stands in `text` at `at + shift` (false where it would
// reach past either end).
VESK_INLINE bool is_at(std::string_view text, std::size_t at, std::ptrdiff_t shift, std::string_view what) {
  const auto start = static_cast<std::ptrdiff_t>(at) + shift;
  return start >= 0 && static_cast<std::size_t>(start) + what.size() <= text.size() &&
         std::memcmp(text.data() + start, what.data(), what.size()) == 0;
}

// The same with A-Z and a-z alike; `what` is lower case.
bool is_at_folded(std::string_view text, std::size_t at, std::ptrdiff_t shift, std::string_view what) {
  const auto start = static_cast<std::ptrdiff_t>(at) + shift;
  return start >= 0 && static_cast<std::size_t>(start) + what.size() <= text.size() &&
         text::ascii_iequals(text.substr(static_cast<std::size_t>(start), what.size()), what);
}

// The byte at `at + shift`, or NUL past either end.
VESK_INLINE char byte_at(std::string_view text, std::size_t at, std::ptrdiff_t shift) {
  const auto pos = static_cast<std::ptrdiff_t>(at) + shift;
  return pos < 0 || static_cast<std::size_t>(pos) >= text.size() ? '\0' : text[static_cast<std::size_t>(pos)];
}

bool is_base64_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// How far into a run of Base64 the content rules look for a key's start:
// they decode 160 characters from the start of each run.
constexpr std::size_t kRunStartReach = 160;

// Whether the run of Base64 holding `at` starts at most kRunStartReach
// characters before it: only there can an encoded armour line begin a run,
// so "---" deep inside a long run (a bundle of certificates encoded whole)
// asks for nothing.
bool begins_run_near(std::string_view text, std::size_t at) {
  for (std::size_t back = 1; back <= kRunStartReach; ++back) {
    if (back > at || !is_base64_letter(text[at - back])) return true;
  }
  return false;
}

// Whether an OpenVPN "<key>" element ending before `at` holds a key: past
// blanks, an armour line or a static key's comment. A property list's
// "<key>" holds a name.
bool opens_key_element(std::string_view text, std::size_t at) {
  std::size_t i = at;
  while (i < text.size() && i < at + 16 &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) {
    ++i;
  }
  return i < text.size() && (text[i] == '#' || is_at(text, i, 0, "-----BEGIN "));
}

// A "key" at `at` in any letter case: which mark, told by the two bytes
// before it first, so that the "key" of ordinary text costs a comparison or
// two.
std::optional<Marker> key_mark(std::string_view text, std::size_t at) {
  using namespace std::string_view_literals;
  const char before = byte_at(text, at, -1);
  // Compared with lower-case letters only: OR 0x20 lowers A-Z and maps
  // nothing else onto a-z.
  const auto lower_before_that = static_cast<char>(byte_at(text, at, -2) | 0x20);
  switch (before) {
    case '_':  // "aws_secret_access_key"
      if (lower_before_that == 's' && is_at_folded(text, at, -18, "aws_secret_access_key"sv)) {
        return Marker::CloudSecretKey;
      }
      return std::nullopt;
    case 's':
    case 'S':  // "secretaccesskey"
      if (lower_before_that == 's' && is_at_folded(text, at, -12, "secretaccesskey"sv)) return Marker::CloudSecretKey;
      return std::nullopt;
    case ' ':  // "PRIVATE KEY", "OpenVPN Static key", "tls-crypt-v2 client key"
      if (lower_before_that == 'e' && is_at(text, at, -8, "PRIVATE KEY"sv)) return Marker::KeyBlock;
      if (lower_before_that == 'c' && is_at(text, at, -15, "OpenVPN Static key"sv)) return Marker::KeyBlock;
      if (lower_before_that == 't' && is_at(text, at, -20, "tls-crypt-v2 client key"sv)) return Marker::KeyBlock;
      return std::nullopt;
    case '<':  // an OpenVPN "<key>" element holding a key
      if (is_at(text, at, 0, "key>"sv) && opens_key_element(text, at + 4)) return Marker::KeyBlock;
      return std::nullopt;
    case '-':  // "PuTTY-User-Key-File-", "client-key-data"
      if (lower_before_that == 'r' && is_at(text, at, -11, "PuTTY-User-Key-File-"sv)) return Marker::KeyBlock;
      if (lower_before_that == 't' && is_at(text, at, -7, "client-key-data"sv)) return Marker::ClusterKeyData;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// A "kind" at `at` given as "Config": a member's key, quoted or not, its
// ":" and its value, quoted or not, with blanks between.
bool kind_config(std::string_view text, std::size_t at) {
  using namespace std::string_view_literals;
  std::ptrdiff_t i = 4;
  const auto skip_quote = [&] {
    if (byte_at(text, at, i) == '"' || byte_at(text, at, i) == '\'') ++i;
  };
  const auto skip_blanks = [&] {
    const auto blank = [&] { return byte_at(text, at, i) == ' ' || byte_at(text, at, i) == '\t'; };
    while (i < static_cast<std::ptrdiff_t>(kMarkerAhead) && blank()) ++i;
  };
  skip_quote();
  skip_blanks();
  if (byte_at(text, at, i) != ':') return false;
  ++i;
  skip_blanks();
  skip_quote();
  return i + 6 <= static_cast<std::ptrdiff_t>(kMarkerAhead) && is_at(text, at, i, "Config"sv);
}

// "_authToken", "_auth" or "_password" at `at`, then blanks and "=".
bool registry_setting(std::string_view text, std::size_t at) {
  using namespace std::string_view_literals;
  std::ptrdiff_t i = 0;
  if (is_at(text, at, 0, "_authToken"sv)) {
    i = 10;
  } else if (is_at(text, at, 0, "_auth"sv)) {
    i = 5;
  } else if (is_at(text, at, 0, "_password"sv)) {
    i = 9;
  } else {
    return false;
  }
  while (i < static_cast<std::ptrdiff_t>(kMarkerAhead) && (byte_at(text, at, i) == ' ' || byte_at(text, at, i) == '\t')) {
    ++i;
  }
  return byte_at(text, at, i) == '=';
}

// "password" at `at` as a word of its own: not part of a longer name before
// it (a "_password" setting is a registry's mark), and a quote, a blank,
// "=" or ":" after it.
bool password_word(std::string_view text, std::size_t at) {
  using namespace std::string_view_literals;
  if (!is_at(text, at, 0, "password"sv)) return false;
  const char before = byte_at(text, at, -1);
  const char after = byte_at(text, at, 8);
  const bool starts = before == '\0' || before == '\n' || before == '\r' || before == ' ' || before == '\t' ||
                      before == '"';
  return starts && (after == '"' || after == ' ' || after == '\t' || after == '=' || after == ':');
}

// A run of Base64 beginning at `at` with a JSON object's "{" encoded: "{"
// then a quote, a blank, a tab or a line end; not a web token's parts,
// which begin with their own members ("alg", "typ", "kid").
bool encoded_json_at(std::string_view text, std::size_t at) {
  using namespace std::string_view_literals;
  if (is_base64_letter(byte_at(text, at, -1))) return false;
  for (std::string_view token : {"eyJhbGci"sv, "eyJ0eXAi"sv, "eyJraWQi"sv}) {
    if (is_at(text, at, 0, token)) return false;
  }
  for (std::string_view start : {"eyJ"sv, "eyA"sv, "ewo"sv, "ew0"sv, "ewk"sv}) {
    if (is_at(text, at, 0, start)) return true;
  }
  return false;
}

// A run of Base64 beginning at `at` with a DER structure's start: "M"
// (a SEQUENCE's tag) and a length as a private key's has ("I": 128 bytes
// or more; "H", "E", "C": an EC or an Edwards curve key), then at least 32
// characters of the run.
bool begins_encoded_der(std::string_view text, std::size_t at) {
  if (is_base64_letter(byte_at(text, at, -1))) return false;
  // The body of an armoured block is the armour's to judge: a
  // certificate's right after "-----BEGIN CERTIFICATE-----" and its line
  // end is no mark.
  std::ptrdiff_t before = -1;
  while (before > -3 && (byte_at(text, at, before) == '\r' || byte_at(text, at, before) == '\n')) --before;
  if (before < -1 && byte_at(text, at, before) == '-' && byte_at(text, at, before - 1) == '-') return false;
  const char length = byte_at(text, at, 1);
  if (length != 'I' && length != 'H' && length != 'E' && length != 'C') return false;
  for (std::ptrdiff_t i = 2; i < static_cast<std::ptrdiff_t>(kMarkerAhead); ++i) {
    if (!is_base64_letter(byte_at(text, at, i))) return false;
  }
  return true;
}

// The mark whose anchor byte stands at `at`, if any; the candidates of
// ordinary text (every "key" and "kind") are settled by a byte or two.
void classify(std::string_view text, std::size_t at, std::vector<MarkerHit>& out) {
  using namespace std::string_view_literals;
  std::optional<Marker> mark;
  switch (text[at]) {
    case 'k':
    case 'K': {
      const char next = byte_at(text, at, 1);
      if (next == 'e' || next == 'E') {
        mark = key_mark(text, at);
      } else if (next == 'i' && is_at(text, at, 0, "kind"sv) && kind_config(text, at)) {
        mark = Marker::ClusterKind;
      }
      break;
    }
    case 'L':
      if ((is_at(text, at, 0, "LS0t"sv) || is_at(text, at, 0, "LS0g"sv)) && begins_run_near(text, at)) {
        mark = Marker::EncodedArmour;
      }
      break;
    case 'b':
      if (is_at(text, at, 0, "b3BlbnNzaC1rZXkt"sv) && begins_run_near(text, at)) mark = Marker::EncodedArmour;
      break;
    case 'U':
      if (is_at(text, at, 0, "UHVUVFktVXNlci1LZXkt"sv) && begins_run_near(text, at)) mark = Marker::EncodedArmour;
      break;
    case 'M':
      if (begins_encoded_der(text, at)) mark = Marker::EncodedDer;
      break;
    case 'c':
      if (is_at(text, at, 0, "client_secret"sv)) mark = Marker::ClientSecret;
      break;
    case '_':
      if (registry_setting(text, at)) mark = Marker::RegistryLogin;
      break;
    case '"':
      if (is_at(text, at, 0, "\"auths\""sv) || is_at(text, at, 0, "\"auth\""sv) ||
          is_at(text, at, 0, "\"identitytoken\""sv)) {
        mark = Marker::ContainerLogins;
      }
      break;
    case 'n':
      if (is_at(text, at, 0, "npmAuthToken"sv) || is_at(text, at, 0, "npmAuthIdent"sv)) mark = Marker::YarnLogin;
      break;
    case 'e':
      if (encoded_json_at(text, at)) mark = Marker::EncodedJson;
      break;
    case 'p':
      if (password_word(text, at)) {
        mark = Marker::Password;
      } else if (is_at(text, at, 0, "pypi-AgE"sv)) {
        mark = Marker::IndexToken;
      }
      break;
    case '@':
      if (is_url_login_at(text, at)) mark = Marker::UrlLogin;
      break;
    default:
      break;
  }
  if (mark) out.push_back({at, *mark});
}

#undef VESK_INLINE

// The candidates' test, a block of positions at a time: the anchor byte and
// one or two more bytes of the mark at fixed distances ("k" and "y" two on
// or "d" three on, letter case aside for "key"; "L" and "t" or "g" three on;
// "b" and "3" one on; "U" and "H" one on; "c", "e" three on and "t" twelve
// on; "_" or a quote, "a" one on and "u" two on; "_", "p" one on and "a" two
// on; a quote, "i" and "d"; "n" and "A" three on; "e", then "y" or "w" one
// on; "p", then "a" and "s" or "y" and "p"; "@" alone; "M", then "I", "H",
// "C" or "E" one on). Its loads reach this
// far past a block.
constexpr std::size_t kBlockReach = 12;

#if defined(__x86_64__)

// The test on 16 positions at a time (every x86-64 processor has SSE2).
// Returns where the blocks stopped.
std::size_t find_in_blocks_sse2(std::string_view text, std::size_t from, std::size_t to,
                                std::vector<MarkerHit>& out) {
  const char* s = text.data();
  const __m128i fold = _mm_set1_epi8(0x20);
  const __m128i k = _mm_set1_epi8('k'), y = _mm_set1_epi8('y'), d = _mm_set1_epi8('d');
  const __m128i upper_l = _mm_set1_epi8('L'), t = _mm_set1_epi8('t'), c = _mm_set1_epi8('c');
  const __m128i e = _mm_set1_epi8('e'), g = _mm_set1_epi8('g'), b = _mm_set1_epi8('b');
  const __m128i three = _mm_set1_epi8('3'), upper_u = _mm_set1_epi8('U'), upper_h = _mm_set1_epi8('H');
  const __m128i under = _mm_set1_epi8('_'), quote = _mm_set1_epi8('"'), a = _mm_set1_epi8('a');
  const __m128i u = _mm_set1_epi8('u'), lower_p = _mm_set1_epi8('p');
  const __m128i i = _mm_set1_epi8('i'), n = _mm_set1_epi8('n'), upper_a = _mm_set1_epi8('A');
  const __m128i w = _mm_set1_epi8('w'), s_ = _mm_set1_epi8('s'), at_sign = _mm_set1_epi8('@');
  const __m128i upper_m = _mm_set1_epi8('M'), upper_i = _mm_set1_epi8('I'), upper_c = _mm_set1_epi8('C');
  const __m128i upper_e = _mm_set1_epi8('E');
  std::size_t p = from;
  for (; p + 16 <= to && p + 16 + kBlockReach <= text.size(); p += 16) {
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + p));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + p + 1));
    const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + p + 2));
    const __m128i v3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + p + 3));
    const __m128i v12 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + p + 12));
    __m128i m = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(v0, fold), k),
                              _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(v2, fold), y), _mm_cmpeq_epi8(v3, d)));
    m = _mm_or_si128(m, _mm_and_si128(_mm_cmpeq_epi8(v0, upper_l),
                                      _mm_or_si128(_mm_cmpeq_epi8(v3, t), _mm_cmpeq_epi8(v3, g))));
    m = _mm_or_si128(m, _mm_and_si128(_mm_cmpeq_epi8(v0, b), _mm_cmpeq_epi8(v1, three)));
    m = _mm_or_si128(m, _mm_and_si128(_mm_cmpeq_epi8(v0, upper_u), _mm_cmpeq_epi8(v1, upper_h)));
    m = _mm_or_si128(m, _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(v0, c), _mm_cmpeq_epi8(v3, e)),
                                      _mm_cmpeq_epi8(v12, t)));
    const __m128i is_under = _mm_cmpeq_epi8(v0, under);
    m = _mm_or_si128(m, _mm_and_si128(_mm_or_si128(is_under, _mm_cmpeq_epi8(v0, quote)),
                                      _mm_and_si128(_mm_cmpeq_epi8(v1, a), _mm_cmpeq_epi8(v2, u))));
    m = _mm_or_si128(m, _mm_and_si128(is_under, _mm_and_si128(_mm_cmpeq_epi8(v1, lower_p), _mm_cmpeq_epi8(v2, a))));
    const __m128i is_quote = _mm_cmpeq_epi8(v0, quote);
    m = _mm_or_si128(m, _mm_and_si128(is_quote, _mm_and_si128(_mm_cmpeq_epi8(v1, i), _mm_cmpeq_epi8(v2, d))));
    m = _mm_or_si128(m, _mm_and_si128(_mm_cmpeq_epi8(v0, n), _mm_cmpeq_epi8(v3, upper_a)));
    m = _mm_or_si128(m, _mm_and_si128(_mm_cmpeq_epi8(v0, e), _mm_or_si128(_mm_cmpeq_epi8(v1, y), _mm_cmpeq_epi8(v1, w))));
    const __m128i pass = _mm_and_si128(_mm_cmpeq_epi8(v1, a), _mm_cmpeq_epi8(v2, s_));
    const __m128i pypi = _mm_and_si128(_mm_cmpeq_epi8(v1, y), _mm_cmpeq_epi8(v2, lower_p));
    m = _mm_or_si128(m, _mm_and_si128(_mm_cmpeq_epi8(v0, lower_p), _mm_or_si128(pass, pypi)));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v0, at_sign));
    const __m128i der_length = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v1, upper_i), _mm_cmpeq_epi8(v1, upper_h)),
                                            _mm_or_si128(_mm_cmpeq_epi8(v1, upper_c), _mm_cmpeq_epi8(v1, upper_e)));
    m = _mm_or_si128(m, _mm_and_si128(_mm_cmpeq_epi8(v0, upper_m), der_length));
    for (auto bits = static_cast<unsigned>(_mm_movemask_epi8(m)); bits != 0; bits &= bits - 1) {
      classify(text, p + static_cast<std::size_t>(__builtin_ctz(bits)), out);
    }
  }
  return p;
}

// The same on 32 positions at a time, where the processor has AVX2.
__attribute__((target("avx2"))) std::size_t find_in_blocks_avx2(std::string_view text, std::size_t from,
                                                                  std::size_t to, std::vector<MarkerHit>& out) {
  const char* s = text.data();
  const __m256i fold = _mm256_set1_epi8(0x20);
  const __m256i k = _mm256_set1_epi8('k'), y = _mm256_set1_epi8('y'), d = _mm256_set1_epi8('d');
  const __m256i upper_l = _mm256_set1_epi8('L'), t = _mm256_set1_epi8('t'), c = _mm256_set1_epi8('c');
  const __m256i e = _mm256_set1_epi8('e'), g = _mm256_set1_epi8('g'), b = _mm256_set1_epi8('b');
  const __m256i three = _mm256_set1_epi8('3'), upper_u = _mm256_set1_epi8('U'), upper_h = _mm256_set1_epi8('H');
  const __m256i under = _mm256_set1_epi8('_'), quote = _mm256_set1_epi8('"'), a = _mm256_set1_epi8('a');
  const __m256i u = _mm256_set1_epi8('u'), lower_p = _mm256_set1_epi8('p');
  const __m256i i = _mm256_set1_epi8('i'), n = _mm256_set1_epi8('n'), upper_a = _mm256_set1_epi8('A');
  const __m256i w = _mm256_set1_epi8('w'), s_ = _mm256_set1_epi8('s'), at_sign = _mm256_set1_epi8('@');
  const __m256i upper_m = _mm256_set1_epi8('M'), upper_i = _mm256_set1_epi8('I'), upper_c = _mm256_set1_epi8('C');
  const __m256i upper_e = _mm256_set1_epi8('E');
  std::size_t p = from;
  for (; p + 32 <= to && p + 32 + kBlockReach <= text.size(); p += 32) {
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + p));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + p + 1));
    const __m256i v2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + p + 2));
    const __m256i v3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + p + 3));
    const __m256i v12 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + p + 12));
    __m256i m = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(v0, fold), k),
                                 _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_or_si256(v2, fold), y),
                                                 _mm256_cmpeq_epi8(v3, d)));
    m = _mm256_or_si256(m, _mm256_and_si256(_mm256_cmpeq_epi8(v0, upper_l),
                                            _mm256_or_si256(_mm256_cmpeq_epi8(v3, t), _mm256_cmpeq_epi8(v3, g))));
    m = _mm256_or_si256(m, _mm256_and_si256(_mm256_cmpeq_epi8(v0, b), _mm256_cmpeq_epi8(v1, three)));
    m = _mm256_or_si256(m, _mm256_and_si256(_mm256_cmpeq_epi8(v0, upper_u), _mm256_cmpeq_epi8(v1, upper_h)));
    m = _mm256_or_si256(m, _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(v0, c), _mm256_cmpeq_epi8(v3, e)),
                                            _mm256_cmpeq_epi8(v12, t)));
    const __m256i is_under = _mm256_cmpeq_epi8(v0, under);
    m = _mm256_or_si256(m, _mm256_and_si256(_mm256_or_si256(is_under, _mm256_cmpeq_epi8(v0, quote)),
                                            _mm256_and_si256(_mm256_cmpeq_epi8(v1, a), _mm256_cmpeq_epi8(v2, u))));
    m = _mm256_or_si256(m, _mm256_and_si256(is_under, _mm256_and_si256(_mm256_cmpeq_epi8(v1, lower_p),
                                                                       _mm256_cmpeq_epi8(v2, a))));
    const __m256i is_quote = _mm256_cmpeq_epi8(v0, quote);
    m = _mm256_or_si256(m, _mm256_and_si256(is_quote, _mm256_and_si256(_mm256_cmpeq_epi8(v1, i),
                                                                       _mm256_cmpeq_epi8(v2, d))));
    m = _mm256_or_si256(m, _mm256_and_si256(_mm256_cmpeq_epi8(v0, n), _mm256_cmpeq_epi8(v3, upper_a)));
    m = _mm256_or_si256(m, _mm256_and_si256(_mm256_cmpeq_epi8(v0, e), _mm256_or_si256(_mm256_cmpeq_epi8(v1, y),
                                                                                      _mm256_cmpeq_epi8(v1, w))));
    const __m256i pass = _mm256_and_si256(_mm256_cmpeq_epi8(v1, a), _mm256_cmpeq_epi8(v2, s_));
    const __m256i pypi = _mm256_and_si256(_mm256_cmpeq_epi8(v1, y), _mm256_cmpeq_epi8(v2, lower_p));
    m = _mm256_or_si256(m, _mm256_and_si256(_mm256_cmpeq_epi8(v0, lower_p), _mm256_or_si256(pass, pypi)));
    m = _mm256_or_si256(m, _mm256_cmpeq_epi8(v0, at_sign));
    const __m256i der_length =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v1, upper_i), _mm256_cmpeq_epi8(v1, upper_h)),
                        _mm256_or_si256(_mm256_cmpeq_epi8(v1, upper_c), _mm256_cmpeq_epi8(v1, upper_e)));
    m = _mm256_or_si256(m, _mm256_and_si256(_mm256_cmpeq_epi8(v0, upper_m), der_length));
    for (auto bits = static_cast<unsigned>(_mm256_movemask_epi8(m)); bits != 0; bits &= bits - 1) {
      classify(text, p + static_cast<std::size_t>(__builtin_ctz(bits)), out);
    }
  }
  return p;
}

bool has_avx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

std::size_t find_in_blocks(MarkerSearch how, std::string_view text, std::size_t from, std::size_t to,
                           std::vector<MarkerHit>& out) {
  if (how == MarkerSearch::Avx2 && has_avx2()) return find_in_blocks_avx2(text, from, to, out);
  if (how != MarkerSearch::OneByOne) return find_in_blocks_sse2(text, from, to, out);
  return from;
}

MarkerSearch widest() { return has_avx2() ? MarkerSearch::Avx2 : MarkerSearch::Sse2; }

#else

std::size_t find_in_blocks(MarkerSearch, std::string_view, std::size_t from, std::size_t, std::vector<MarkerHit>&) {
  return from;
}

MarkerSearch widest() { return MarkerSearch::OneByOne; }

#endif

void find_with(MarkerSearch how, std::string_view text, std::size_t from, std::size_t to,
               std::vector<MarkerHit>& out) {
  to = std::min(to, text.size());
  if (from >= to) return;
  // The blocks, then the positions too near the end for a block's loads,
  // one by one.
  for (std::size_t p = find_in_blocks(how, text, from, to, out); p < to; ++p) classify(text, p, out);
}

}  // namespace

namespace {

bool is_name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_'; }
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }
bool is_letter_or_digit(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Where the text from `open` closes with `close` on the same line (the
// position past it), counting nested openings; 0 when it does not.
std::size_t closes_at(std::string_view v, std::size_t open, char opening, char close) {
  int depth = 0;
  for (std::size_t i = open; i < v.size() && v[i] != '\n' && v[i] != '\r'; ++i) {
    if (v[i] == opening && opening != close) ++depth;
    if (v[i] == close && (opening == close ? i > open : --depth == 0)) return i + 1;
  }
  return 0;
}

// The length of the printf conversion at the start of `v` ("%s", "%-8d",
// "%.3f", "%ld", "%v"), 0 for none: flags, a width, a precision, a length
// and the conversion's letter.
std::size_t printf_field_at(std::string_view v) {
  std::size_t i = 1;
  while (i < v.size() && std::string_view("-+ #0").find(v[i]) != std::string_view::npos) ++i;
  while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i])) != 0) ++i;
  if (i < v.size() && v[i] == '.') {
    ++i;
    while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i])) != 0) ++i;
  }
  while (i < v.size() && std::string_view("hlLqjzt").find(v[i]) != std::string_view::npos) ++i;
  return i < v.size() && std::string_view("sdiufFeEgGxXocrvqTp").find(v[i]) != std::string_view::npos ? i + 1 : 0;
}

// The length of the reference or format field that `v` begins with, 0 for
// none: what a shell, a template or a format string puts a value in place
// of. "$NAME", "${...}", "$(...)", "`...`", "%NAME%", "%(name)s", a printf
// conversion, "{{ ... }}", a format field ("{}", "{0}", "{user}",
// "{name:>8}"), "#{...}", an angle-bracketed stand-in ("<token>",
// "<%= ... %>").
std::size_t reference_at(std::string_view v) {
  if (v.size() < 2) return 0;
  switch (v[0]) {
    case '$':
      if (v[1] == '{') return closes_at(v, 1, '{', '}');
      if (v[1] == '(') return closes_at(v, 1, '(', ')');
      if (is_name_start(v[1])) {
        std::size_t i = 2;
        while (i < v.size() && is_name_char(v[i])) ++i;
        return i;
      }
      return 0;
    case '`':
      return closes_at(v, 0, '`', '`');
    case '%': {
      if (v[1] == '(') {
        const std::size_t close = closes_at(v, 1, '(', ')');
        return close == 0 || close >= v.size() || std::isalpha(static_cast<unsigned char>(v[close])) == 0 ? 0
                                                                                                          : close + 1;
      }
      if (is_name_start(v[1])) {
        std::size_t i = 2;
        while (i < v.size() && is_name_char(v[i])) ++i;
        if (i < v.size() && v[i] == '%') return i + 1;
      }
      return printf_field_at(v);
    }
    case '{': {
      if (v[1] == '{') {
        const std::size_t close = v.find("}}", 2);
        return close == std::string_view::npos ? 0 : close + 2;
      }
      // A format field holds no blank, quote or brace of its own.
      for (std::size_t i = 1; i < v.size(); ++i) {
        if (v[i] == '}') return i + 1;
        if (v[i] == '{' || v[i] == '"' || v[i] == '\'' || v[i] == ' ' || v[i] == '\n') return 0;
      }
      return 0;
    }
    case '#':
      return v[1] == '{' ? closes_at(v, 1, '{', '}') : 0;
    case '<': {
      const std::size_t close = v.find_first_of("<>\n", 1);
      return close != std::string_view::npos && close > 1 && v[close] == '>' ? close + 1 : 0;
    }
    default:
      return 0;
  }
}

// Whether `v` is made of references and format fields (reference_at) with
// no letter or digit outside them ("${USER}:${PASS}", "{}"), or is a path
// below one ("$HOME/keys/sa.json", "%APPDATA%\\app").
bool stands_for_a_value(std::string_view v) {
  bool any = false;
  for (std::size_t i = 0; i < v.size();) {
    if (const std::size_t n = reference_at(v.substr(i)); n > 0) {
      if (i == 0 && n < v.size() && (v[n] == '/' || v[n] == '\\')) return true;
      any = true;
      i += n;
      continue;
    }
    if (is_letter_or_digit(v[i])) return false;
    ++i;
  }
  return any;
}

// Whether `v` is a phrase that stands for a secret: words of letters alone
// between "-", "_", "." or blanks, addressed to the reader ("your-token",
// "YOUR_API_KEY", "paste your token here") or naming themselves an example
// ("example-password"); or a key a document shows, which says "EXAMPLE".
bool is_stand_in_phrase(std::string_view v) {
  if (v.find("EXAMPLE") != std::string_view::npos) return true;
  const bool phrase = std::all_of(v.begin(), v.end(), [](char c) {
    return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.' || c == ' ';
  });
  if (!phrase) return false;
  if (v.size() >= 4 && text::ascii_iequals(v.substr(0, 4), "your")) return true;
  for (std::size_t at = 0; at < v.size();) {
    std::size_t end = at;
    while (end < v.size() && std::isalpha(static_cast<unsigned char>(v[end])) != 0) ++end;
    const std::string_view word = v.substr(at, end - at);
    if (text::ascii_iequals(word, "your") || text::ascii_iequals(word, "example")) return true;
    at = end + 1;
  }
  return false;
}

// Whether an address's user alone is a token: a run of 20 or more letters
// and digits (between "_", "-" or ".") holding a digit and both letter
// cases, or 32 or more hexadecimal digits; not a name ("deploy-bot",
// "build-agent-2024-eu1") nor a reference.
bool is_token_user(std::string_view user) {
  if (!is_own_value(user)) return false;
  for (std::size_t at = 0; at < user.size();) {
    std::size_t end = at;
    bool digit = false, lower = false, upper = false, hex = true;
    while (end < user.size() && is_letter_or_digit(user[end])) {
      const char c = user[end++];
      digit = digit || std::isdigit(static_cast<unsigned char>(c)) != 0;
      lower = lower || std::islower(static_cast<unsigned char>(c)) != 0;
      upper = upper || std::isupper(static_cast<unsigned char>(c)) != 0;
      hex = hex && std::isxdigit(static_cast<unsigned char>(c)) != 0;
    }
    const std::size_t run = end - at;
    if ((run >= 20 && digit && lower && upper) || (run >= 32 && hex && digit)) return true;
    at = end + 1;
  }
  return false;
}

bool is_scheme_char(char c) { return is_letter_or_digit(c) || c == '+' || c == '-' || c == '.'; }

}  // namespace

bool is_url_login_at(std::string_view text, std::size_t at) {
  if (at >= text.size() || text[at] != '@') return false;
  // Nothing as far back as the search hands over around an anchor, so that
  // where a text cut for the search begins is never taken for a line start.
  const std::size_t floor = at - std::min(at, kMarkerBack - 1);
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  // Back over the user and password to the "//" after the scheme.
  std::size_t start = at;  // where the user begins
  while (true) {
    if (start <= floor + 3) return false;
    const char c = text[start - 1];
    if (c == '/') break;
    if (blank(c) || c == '\n' || c == '\r' || c == '@' || c == '"' || c == '\'') return false;
    --start;
  }
  if (text[start - 2] != '/' || text[start - 3] != ':') return false;
  std::size_t scheme = start - 3;
  while (scheme > floor && is_scheme_char(text[scheme - 1])) --scheme;
  // The scheme's characters are all seen: the text before them is in reach.
  if (scheme == floor && floor > 0) return false;
  if (scheme == start - 3 || std::isalpha(static_cast<unsigned char>(text[scheme])) == 0) return false;
  const std::string_view user_and_password = text.substr(start, at - start);
  const std::size_t colon = user_and_password.find(':');
  if (colon == std::string_view::npos) return is_token_user(user_and_password);
  const std::string_view user = user_and_password.substr(0, colon);
  const std::string_view password = user_and_password.substr(colon + 1);
  // A password that repeats the user is a service's default login as its
  // documents give it ("guest:guest", "postgres:postgres"), a stand-in.
  return password != user && is_own_value(password);
}

bool is_own_value(std::string_view value) {
  using namespace std::string_view_literals;
  value = text::trim_ascii_space(value);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = text::trim_ascii_space(value.substr(1, value.size() - 2));
  }
  if (value.empty() || stands_for_a_value(value)) return false;
  // A comment, or a path relative to a folder.
  if (value.starts_with("# ") || value == "#") return false;
  for (std::string_view path : {"./"sv, "../"sv, "~/"sv}) {
    if (value.starts_with(path)) return false;
  }
  if (value.find_first_not_of(value.front()) == std::string_view::npos) return false;
  static constexpr std::string_view kStandIns[] = {
      "password", "passwd", "pass", "secret", "token", "changeme", "change-me", "change_me", "example",
      "placeholder", "redacted", "hidden", "none", "null", "nil", "undefined", "empty", "required", "todo"};
  for (std::string_view word : kStandIns) {
    if (text::ascii_iequals(value, word)) return false;
  }
  return !is_stand_in_phrase(value);
}

void find_markers(std::string_view text, std::size_t from, std::size_t to, std::vector<MarkerHit>& out) {
  static const MarkerSearch how = widest();
  find_with(how, text, from, to, out);
}

void find_markers_for_test(MarkerSearch how, std::string_view text, std::size_t from, std::size_t to,
                           std::vector<MarkerHit>& out) {
  find_with(how, text, from, to, out);
}

}  // namespace vesk::dev_light::rules

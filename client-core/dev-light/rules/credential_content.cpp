#include "client-core/dev-light/rules/credential_content.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <span>
#include <utility>
#include <string>
#include <vector>

#include "base/text/ascii.h"
#include "base/text/white_space.h"
#include "client-core/dev-light/rules/credential_markers.h"

namespace vesk::dev_light::rules {
namespace {

// An armour line's label is a few words; a line is never looked at further,
// so that a text of many "-----BEGIN " on one long line costs no more than
// its length.
constexpr std::size_t kArmourLineBytes = 128;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The rest of the line from the start of `rest`, at most kArmourLineBytes.
std::string_view line_from(std::string_view rest) {
  rest = rest.substr(0, kArmourLineBytes);
  return rest.substr(0, std::min(rest.find_first_of("\r\n"), rest.size()));
}

// Whether the text before `at` on its line is blank (the line starts there).
bool starts_line(std::string_view head, std::size_t at) {
  while (at > 0 && (head[at - 1] == ' ' || head[at - 1] == '\t')) --at;
  return at == 0 || head[at - 1] == '\n' || head[at - 1] == '\r';
}

bool is_base64_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}
bool is_base64(char c) { return is_base64_letter(c) || c == '='; }

// Whether the armour line is followed by a key's body: past blanks and line
// ends, real or written as "\n" and "\r" inside a string (a key kept in a
// JSON value or a script's constant), a run of base64 or the headers of a
// legacy encrypted key. A source that only names the armour line has none.
bool followed_by_key_body(std::string_view rest) {
  constexpr std::size_t kBodyChars = 16;
  while (!rest.empty()) {
    if (is_blank(rest.front())) {
      rest.remove_prefix(1);
    } else if (rest.starts_with("\\n") || rest.starts_with("\\r")) {
      rest.remove_prefix(2);
    } else {
      break;
    }
  }
  if (rest.starts_with("Proc-Type:")) return true;
  std::size_t run = 0;
  while (run < rest.size() && run < kBodyChars && is_base64(rest[run])) ++run;
  return run >= kBodyChars;
}

// Which armour lines count as a key.
enum class Armour {
  AloneOrWithBody,  // on a line of its own, or followed by a key's body
  WithBody,         // followed by a key's body only (a text made of strings,
                    // where every string is a line of its own)
};

// A PEM or SSH2 armour line anywhere whose label holds "PRIVATE KEY"
// ("-----BEGIN RSA PRIVATE KEY-----", "-----BEGIN PGP PRIVATE KEY BLOCK-----",
// "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----"), as `armour` asks (a source
// or a document that merely quotes the line inside other text is no key),
// or a PuTTY key file's first line at the start of a line.
bool holds_private_key_block(std::string_view head, Armour armour) {
  for (std::string_view begin : {std::string_view("-----BEGIN "), std::string_view("---- BEGIN ")}) {
    const std::string_view dashes = begin.substr(0, begin.find(' ') == 4 ? 4 : 5);
    for (std::size_t at = head.find(begin); at != std::string_view::npos; at = head.find(begin, at + 1)) {
      const std::string_view rest = head.substr(at + begin.size());
      const std::string_view line = line_from(rest);
      const std::size_t close = line.find(dashes);
      if (close == std::string_view::npos) continue;
      if (line.substr(0, close).find("PRIVATE KEY") == std::string_view::npos) continue;
      std::size_t end = close + dashes.size();
      while (end < line.size() && line[end] == '-') ++end;
      std::string_view after = line.substr(end);
      while (!after.empty() && is_blank(after.front())) after.remove_prefix(1);
      // The line seen whole: it ended within the window, or the text did.
      const bool whole = line.size() == rest.size() || line.size() < kArmourLineBytes;
      if (armour == Armour::AloneOrWithBody && whole && after.empty() && starts_line(head, at)) return true;
      if (followed_by_key_body(rest.substr(end))) return true;
    }
  }
  for (std::size_t at = head.find("PuTTY-User-Key-File-"); at != std::string_view::npos;
       at = head.find("PuTTY-User-Key-File-", at + 1)) {
    if (starts_line(head, at)) return true;
  }
  return false;
}

// How many Base64 characters of a run are decoded: enough for an armour
// line and the start of a key's body (120 bytes).
constexpr std::size_t kBase64Window = 160;
// A run shorter than this cannot hold "-----BEGIN X PRIVATE KEY" nor
// "openssh-key-v1".
constexpr std::size_t kBase64ShortestKey = 16;

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  return c == '+' ? 62 : 63;
}

// The bytes that the Base64 starting at `text` decodes to, into `out`, at
// most `chars` characters of it, following it across line ends (and
// written ones, "\n", inside a string) onto the next line's Base64, as
// wrapped Base64 stands. Returns how many bytes; `read`, when given, is
// told how far into `text` the decoding went.
std::size_t decode_base64_start(std::string_view text, std::size_t chars, std::span<char> out,
                                std::size_t* read = nullptr) {
  std::uint32_t bits = 0;
  int held = 0;
  std::size_t taken = 0;
  std::size_t written = 0;
  std::size_t i = 0;
  while (i < text.size() && taken < chars && written < out.size()) {
    const char c = text[i];
    if (is_base64_letter(c)) {
      bits = bits << 6 | static_cast<std::uint32_t>(base64_value(c));
      held += 6;
      if (held >= 8) {
        held -= 8;
        out[written++] = static_cast<char>((bits >> held) & 0xFF);
      }
      ++taken;
      ++i;
      continue;
    }
    // A line end, then the next line's indentation.
    std::size_t next = i;
    if (text.substr(next).starts_with("\\n")) {
      next += 2;
    } else if (c == '\r' || c == '\n') {
      while (next < text.size() && (text[next] == '\r' || text[next] == '\n')) ++next;
    } else {
      break;
    }
    while (next < text.size() && (text[next] == ' ' || text[next] == '\t')) ++next;
    i = next;
  }
  if (read != nullptr) *read = i;
  return written;
}

// The beginnings of what looks_like_private_key_start takes for a key.
constexpr std::array<std::string_view, 4> kKeyStarts = {"-----BEGIN ", "---- BEGIN ", "openssh-key-v1",
                                                        "PuTTY-User-Key-File-"};

// Whether `decoded`, the first bytes of a run of Base64, may begin a key:
// past a byte order mark and white space, the start of one of kKeyStarts
// (or nothing yet). Most runs are settled by their first characters.
bool may_begin_key(std::string_view decoded) {
  if (decoded.starts_with("\xEF\xBB\xBF")) decoded.remove_prefix(3);
  while (!decoded.empty() && text::is_ascii_space(decoded.front())) decoded.remove_prefix(1);
  return std::any_of(kKeyStarts.begin(), kKeyStarts.end(), [decoded](std::string_view start) {
    return start.starts_with(decoded) || decoded.starts_with(start);
  });
}

bool looks_like_private_key_start(std::string_view first_bytes);
bool is_binary_key(std::string_view bytes);

// The most of a DER structure a run of Base64 is decoded for: more than a
// 4096-bit RSA key in PKCS#8 and a PKCS#12 store holding it with a chain.
constexpr std::size_t kEncodedDerBytes = 8 * 1024;

// Whether the run of Base64 at `run` decodes to a private key in DER
// (is_binary_key), told by the structure its first bytes announce: a
// SEQUENCE whose length the run holds, decoded that far and read by the
// crypto library. `read` is told how much of `run` was decoded (0 when
// none was): the structure's lines, which need no decoding again.
bool is_encoded_der_key(std::string_view run, std::string_view first, std::size_t& read) {
  read = 0;
  if (first.size() < 6 || static_cast<unsigned char>(first[0]) != 0x30) return false;
  const auto length_byte = static_cast<unsigned char>(first[1]);
  std::size_t total = 2 + std::size_t{length_byte};
  if (length_byte >= 0x80) {
    const std::size_t count = length_byte & 0x7F;
    if (count == 0 || count > 2) return false;
    std::size_t length = 0;
    for (std::size_t i = 0; i < count; ++i) length = length << 8 | static_cast<unsigned char>(first[2 + i]);
    total = 2 + count + length;
  }
  // Every private key form begins its SEQUENCE with a version (an INTEGER)
  // or, encrypted, with its algorithm (a SEQUENCE): most runs that only
  // begin like DER never reach the library's readers.
  const std::size_t inner = 2 + (length_byte >= 0x80 ? (length_byte & 0x7F) : 0);
  const auto tag = static_cast<unsigned char>(first[inner]);
  if (total > kEncodedDerBytes || (tag != 0x02 && tag != 0x30)) return false;
  std::array<char, kEncodedDerBytes> buffer;
  const std::span<char> decoded(buffer.data(), total);
  const std::size_t bytes = decode_base64_start(run, (total + 2) / 3 * 4, decoded, &read);
  return bytes == total && is_binary_key(std::string_view(decoded.data(), bytes));
}

// Whether a run of Base64 in `text` decodes to a private key (an armour
// line whose label holds "PRIVATE KEY", OpenSSH's binary form, or a key in
// DER without its armour): a key kept encoded, as in a cluster Secret's
// "tls.key" or an environment value. Each run is decoded from its start, a
// window of it only (a DER structure as far as it says it reaches, 8 KiB at
// most), and the runs do not overlap, so the work is a few times the
// text's length.
bool holds_encoded_key(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_base64_letter(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_base64_letter(text[end])) ++end;
    if (end - i >= kBase64ShortestKey) {
      std::array<char, kBase64Window / 4 * 3> decoded{};
      const std::string_view run = text.substr(i);
      const std::size_t first = decode_base64_start(run, kBase64ShortestKey, decoded);
      if (may_begin_key(std::string_view(decoded.data(), first))) {
        const std::size_t whole = decode_base64_start(run, kBase64Window, decoded);
        if (looks_like_private_key_start(std::string_view(decoded.data(), whole))) return true;
      }
      std::size_t read = 0;
      if (is_encoded_der_key(run, std::string_view(decoded.data(), first), read)) return true;
      end = std::max(end, i + read);
    }
    i = end;
  }
  return false;
}

// The text of the JSON strings in `text`, their escapes decoded: the
// strings of one array follow each other as they stand (the lines of a
// notebook cell make its text again), any other string begins a line of its
// own. A quote left open on its line opens no string. At most twice as
// long as `text`; one pass over it. A text cut from inside a line may begin
// inside a string (`inside`): its first quote then closes one.
class JoinedStrings {
 public:
  explicit JoinedStrings(std::string_view text, bool inside = false) : text_(text), inside_(inside) {}

  std::string take() {
    std::size_t i = inside_ ? string_at(0) : 0;
    while (i < text_.size()) {
      const char c = text_[i];
      if (c == '"') {
        i = string_at(i + 1);
        continue;
      }
      if (c == '[' || c == '{') {
        open_.push_back(c);
        after_string_ = false;
      } else if (c == ']' || c == '}') {
        if (!open_.empty()) open_.pop_back();
        after_string_ = false;
      } else if (c == ',') {
        joins_ = after_string_ && !open_.empty() && open_.back() == '[';
        after_string_ = false;
      } else if (!text::is_ascii_space(c)) {
        after_string_ = false;
        joins_ = false;
      }
      ++i;
    }
    return std::move(out_);
  }

 private:
  // Reads the string whose text starts at `at`; returns where to go on.
  std::size_t string_at(std::size_t at) {
    std::string decoded;
    std::size_t i = at;
    while (i < text_.size() && text_[i] != '"' && text_[i] != '\n') {
      if (text_[i] != '\\' || i + 1 >= text_.size()) {
        decoded += text_[i++];
        continue;
      }
      const char e = text_[i + 1];
      i += 2;
      switch (e) {
        case 'n': decoded += '\n'; break;
        case 'r': decoded += '\r'; break;
        case 't': decoded += '\t'; break;
        case 'b': decoded += '\b'; break;
        case 'f': decoded += '\f'; break;
        case 'u': {
          // An ASCII character as itself, any other as "?": the rules read
          // ASCII only.
          unsigned value = 0;
          std::size_t digits = 0;
          for (; digits < 4 && i < text_.size() && std::isxdigit(static_cast<unsigned char>(text_[i])); ++digits, ++i) {
            const char h = text::ascii_lower(text_[i]);
            value = value * 16 + static_cast<unsigned>(h <= '9' ? h - '0' : h - 'a' + 10);
          }
          decoded += digits == 4 && value < 0x80 ? static_cast<char>(value) : '?';
          break;
        }
        default: decoded += e; break;  // \" \\ \/ and any other
      }
    }
    if (i >= text_.size() || text_[i] != '"') {
      // No string after all; nor can one start later on this line, as its
      // quote would have closed this one.
      after_string_ = false;
      joins_ = false;
      return i;
    }
    if (!out_.empty() && !joins_) out_ += '\n';
    out_ += decoded;
    after_string_ = true;
    joins_ = false;
    return i + 1;
  }

  std::string_view text_;
  bool inside_;
  std::string out_;
  std::vector<char> open_;  // "[" and "{" met outside strings, innermost last
  bool after_string_ = false;  // nothing but blanks since the last string
  bool joins_ = false;         // the next string continues the last one's array
};

// Whether a JSON text's object holds the member `name` with the string
// value `value` ("type": "service_account"), or the member at all when
// `value` is empty. Judged on the text: the members of a key file are
// plain, and a file cut at 64 KiB is no JSON any more.
bool holds_member(std::string_view json, std::string_view name, std::string_view value) {
  const std::string quoted = "\"" + std::string(name) + "\"";
  const std::string quoted_value = "\"" + std::string(value) + "\"";
  for (std::size_t at = json.find(quoted); at != std::string_view::npos; at = json.find(quoted, at + 1)) {
    std::size_t i = at + quoted.size();
    while (i < json.size() && is_blank(json[i])) ++i;
    if (i >= json.size() || json[i] != ':') continue;
    if (value.empty()) return true;
    ++i;
    while (i < json.size() && is_blank(json[i])) ++i;
    if (json.substr(i).starts_with(quoted_value)) return true;
  }
  return false;
}

// A JSON object's text from its "{" on (past a byte order mark and blanks);
// nothing for any other text.
std::optional<std::string_view> json_object_text(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  if (!text.starts_with("{")) return std::nullopt;
  return text;
}

bool is_key_json(std::string_view head) {
  const std::optional<std::string_view> object = json_object_text(head);
  if (!object) return false;
  const std::string_view b = *object;
  if (holds_member(b, "private_key", "") && holds_member(b, "type", "service_account")) return true;
  return holds_member(b, "client_secret", "");
}

// An OpenVPN configuration's inline key: a "<key>" block holding a key, or
// a static key block ("<tls-auth>", "<tls-crypt>", "<secret>"). A "<key>"
// element of another kind of file (a property list) holds no armour.
bool holds_vpn_key(std::string_view head) {
  for (std::string_view open : {std::string_view("<key>"), std::string_view("<tls-auth>"),
                                std::string_view("<tls-crypt>"), std::string_view("<tls-crypt-v2>"),
                                std::string_view("<secret>")}) {
    for (std::size_t at = head.find(open); at != std::string_view::npos; at = head.find(open, at + 1)) {
      std::size_t i = at + open.size();
      while (i < head.size() && is_blank(head[i])) ++i;
      const std::string_view rest = head.substr(i);
      if (rest.starts_with("-----BEGIN ") || rest.starts_with("#")) return true;
    }
  }
  return head.find("-----BEGIN OpenVPN Static key") != std::string_view::npos;
}

// A package manager's login in its settings file: npm's "_authToken",
// "_auth" and "_password" settings, yarn's "npmAuthToken" and
// "npmAuthIdent".
bool holds_registry_login(std::string_view name, std::string_view head) {
  if (name == ".npmrc") {
    for (std::string_view key : {"_authToken", "_auth", "_password"}) {
      for (std::size_t at = head.find(key); at != std::string_view::npos; at = head.find(key, at + 1)) {
        std::size_t i = at + key.size();
        while (i < head.size() && (head[i] == ' ' || head[i] == '\t')) ++i;
        if (i < head.size() && head[i] == '=') return true;
      }
    }
    return false;
  }
  if (name == ".yarnrc.yml") {
    return head.find("npmAuthToken") != std::string_view::npos ||
           head.find("npmAuthIdent") != std::string_view::npos;
  }
  return false;
}

// Yarn's login setting with a value, whatever the file is called:
// "npmAuthToken" or "npmAuthIdent" (quoted or not) beginning a line, at any
// indentation (a scope's or a registry's own), then ":" and a value of its
// own.
bool holds_yarn_login(std::string_view text) {
  for (std::string_view key : {"npmAuthToken", "npmAuthIdent"}) {
    for (std::size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
      std::size_t begin = at;
      if (begin > 0 && (text[begin - 1] == '"' || text[begin - 1] == '\'')) --begin;
      if (!starts_line(text, begin)) continue;
      std::size_t i = at + key.size();
      if (i < text.size() && (text[i] == '"' || text[i] == '\'')) ++i;
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
      if (i >= text.size() || text[i] != ':') continue;
      ++i;
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
      std::string_view value = text.substr(i, std::min(text.find_first_of("\r\n", i), text.size()) - i);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      if (is_own_value(value)) return true;
    }
  }
  return false;
}

// A package manager's login setting with a value, whatever the file is
// called: "_authToken", "_auth" or "_password" beginning a line or after
// the ":" of a registry's scope ("//npm.example.com/:_authToken=..."), then
// "=" and a value of its own (is_own_value); or yarn's (holds_yarn_login).
// A source's "obj._auth = x" is no setting.
bool holds_registry_setting(std::string_view text) {
  if (holds_yarn_login(text)) return true;
  for (std::string_view key : {"_authToken", "_auth", "_password"}) {
    for (std::size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
      if (!starts_line(text, at) && text[at - 1] != ':') continue;
      std::size_t i = at + key.size();
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
      if (i >= text.size() || text[i] != '=') continue;
      ++i;
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
      const std::string_view value = text.substr(i, std::min(text.find_first_of("\r\n", i), text.size()) - i);
      if (is_own_value(value)) return true;
    }
  }
  return false;
}

// How far past a mark a container tool's login is looked at, in a text cut
// from a longer one: its value, or the "auths" object's first members.
constexpr std::size_t kContainerLoginsReach = 2048;

// The string value of the JSON member whose quoted name ends just before
// `at`: past blanks, ":", blanks, a string (its escapes kept); nothing when
// the member's value is no string or the text ends first.
std::optional<std::string_view> member_string(std::string_view text, std::size_t at) {
  std::size_t i = at;
  while (i < text.size() && text::is_ascii_space(text[i])) ++i;
  if (i >= text.size() || text[i] != ':') return std::nullopt;
  ++i;
  while (i < text.size() && text::is_ascii_space(text[i])) ++i;
  if (i >= text.size() || text[i] != '"') return std::nullopt;
  const std::size_t start = ++i;
  while (i < text.size() && text[i] != '"' && text[i] != '\n') i += text[i] == '\\' ? 2 : 1;
  if (i >= text.size() || text[i] != '"') return std::nullopt;
  return text.substr(start, i - start);
}

// Whether a registry login's "auth" value is one: Base64 of "user:secret",
// both printable and not empty. "basic", "none", "jwt" decode to no such
// text.
bool is_encoded_user_and_secret(std::string_view value) {
  while (!value.empty() && value.back() == '=') value.remove_suffix(1);
  if (value.size() < 4 || value.size() > 4096) return false;
  std::string decoded;
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : value) {
    if (!is_base64_letter(c)) return false;
    bits = bits << 6 | static_cast<std::uint32_t>(base64_value(c));
    held += 6;
    if (held >= 8) {
      held -= 8;
      decoded += static_cast<char>((bits >> held) & 0xFF);
    }
  }
  const std::size_t colon = decoded.find(':');
  if (colon == 0 || colon == std::string::npos || colon + 1 == decoded.size()) return false;
  return std::all_of(decoded.begin(), decoded.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// The members that hold a registry's login inside a container tool's
// "auths": a login in Base64, a token, or a password (beside its user).
bool is_login_member(std::string_view name) {
  return name == "auth" || name == "identitytoken" || name == "registrytoken" || name == "password";
}

// The end of the object that is the value of the member whose quoted name
// ends at `at`, and whether `holds` (member name, string value, depth: 1
// for the object's own members) is true of one of the string members in
// it. Read as JSON tokens, strings with their escapes skipped, to the
// object's end or the text's.
template <class Holds>
std::pair<std::size_t, bool> member_object_holds(std::string_view text, std::size_t at, const Holds& holds) {
  std::size_t i = at;
  while (i < text.size() && text::is_ascii_space(text[i])) ++i;
  if (i >= text.size() || text[i] != ':') return {i, false};
  ++i;
  while (i < text.size() && text::is_ascii_space(text[i])) ++i;
  if (i >= text.size() || text[i] != '{') return {i, false};
  int depth = 0;
  // The last string read outside any value position, and whether a ":"
  // followed it: a member's name waiting for its value.
  std::string_view name;
  bool named = false;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t start = ++i;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      if (i >= text.size()) break;
      const std::string_view string = text.substr(start, i - start);
      ++i;
      if (named) {
        if (holds(name, string, depth)) return {i, true};
        named = false;
        name = {};
      } else {
        name = string;
      }
      continue;
    }
    if (c == ':') {
      named = !name.empty();
    } else if (c == '{' || c == '[') {
      ++depth;
      named = false;
      name = {};
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return {i + 1, false};
      named = false;
      name = {};
    } else if (c == ',') {
      named = false;
      name = {};
    }
    ++i;
  }
  return {i, false};
}

// The end of the "auths" object whose name ends at `at`, and whether one
// of its registries holds a login (is_login_member with a value of its own).
std::pair<std::size_t, bool> container_logins_at(std::string_view text, std::size_t at) {
  return member_object_holds(text, at, [](std::string_view name, std::string_view value, int depth) {
    return depth >= 2 && is_login_member(name) && is_own_value(value);
  });
}

// Whether `text` holds the JSON member `"name"` whose value is an object
// of which `holds` is true (member_object_holds).
template <class Holds>
bool holds_member_object(std::string_view text, std::string_view name, const Holds& holds) {
  const std::string quoted = "\"" + std::string(name) + "\"";
  for (std::size_t at = text.find(quoted); at != std::string_view::npos; at = text.find(quoted, at + 1)) {
    if (member_object_holds(text, at + quoted.size(), holds).second) return true;
  }
  return false;
}

// A package manager's logins as a PHP one keeps them (its "auth.json"): an
// "http-basic" registry's password, a code host's token ("github-oauth",
// "gitlab-token", "gitlab-oauth", "bearer"), an OAuth consumer's secret
// ("bitbucket-oauth"), each a value of its own.
bool holds_composer_login(std::string_view text) {
  for (std::string_view kind : {"http-basic", "github-oauth", "gitlab-token", "gitlab-oauth", "bitbucket-oauth",
                                "bearer"}) {
    if (holds_member_object(text, kind, [kind](std::string_view name, std::string_view value, int depth) {
          if (kind == "http-basic") return depth == 2 && name == "password" && is_own_value(value);
          if (kind == "bitbucket-oauth") return depth == 2 && name == "consumer-secret" && is_own_value(value);
          return name != "username" && is_own_value(value);
        })) {
      return true;
    }
  }
  return false;
}

// An infrastructure tool's login: "credentials.tfrc.json" (a "credentials"
// object whose hosts hold a "token"), or its settings file's block
// ('credentials "host" {' then 'token = "..."'), the token a value of its
// own.
bool holds_infrastructure_token(std::string_view text) {
  if (holds_member_object(text, "credentials", [](std::string_view name, std::string_view value, int depth) {
        return depth == 2 && name == "token" && is_own_value(value);
      })) {
    return true;
  }
  constexpr std::size_t kBlockReach = 1024;
  for (std::size_t at = text.find("credentials"); at != std::string_view::npos; at = text.find("credentials", at + 1)) {
    if (!starts_line(text, at)) continue;
    std::size_t i = at + 11;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size() || text[i] != '"') continue;
    const std::size_t line_end = std::min(text.find('\n', i), text.size());
    const std::size_t open = text.substr(0, line_end).find('{', i);
    if (open == std::string_view::npos) continue;
    const std::size_t close = std::min({text.find('}', open), text.size(), open + kBlockReach});
    std::string_view block = text.substr(open + 1, close - open - 1);
    while (!block.empty()) {
      const std::size_t end = std::min(block.find('\n'), block.size());
      const std::string_view line = text::trim_ascii_space(block.substr(0, end));
      block.remove_prefix(std::min(end + 1, block.size()));
      if (!line.starts_with("token")) continue;
      const std::string_view rest = text::trim_ascii_space(line.substr(5));
      if (rest.starts_with('=') && is_own_value(rest.substr(1))) return true;
    }
  }
  return false;
}

// An OAuth refresh token kept as a token cache keeps it ("token.json",
// "accessTokens.json"): a JSON member "refresh_token" or "refreshToken"
// with a string of its own. It lasts, and logs in again and again.
bool holds_refresh_token(std::string_view text) {
  for (std::string_view quoted : {"\"refresh_token\"", "\"refreshToken\""}) {
    for (std::size_t at = text.find(quoted); at != std::string_view::npos; at = text.find(quoted, at + 1)) {
      const std::optional<std::string_view> value = member_string(text, at + quoted.size());
      if (value && is_own_value(*value)) return true;
    }
  }
  return false;
}

bool is_token_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A secret store's token: its current form ("hvs.", "hvb.", "hvr." and a
// long run of token letters) anywhere, or a whole file that is its earlier
// form ("s." and 24 letters and digits), as its ".vault-token" keeps it.
bool holds_vault_token(std::string_view text) {
  constexpr std::size_t kTokenChars = 24;
  for (std::size_t at = text.find("hv"); at != std::string_view::npos; at = text.find("hv", at + 1)) {
    if (at > 0 && is_token_letter(text[at - 1])) continue;
    if (at + 4 > text.size() || text[at + 3] != '.' || (text[at + 2] != 's' && text[at + 2] != 'b' && text[at + 2] != 'r')) {
      continue;
    }
    std::size_t i = at + 4;
    while (i < text.size() && is_token_letter(text[i])) ++i;
    if (i - (at + 4) >= kTokenChars) return true;
  }
  const std::string_view whole = text::trim_ascii_space(text);
  return whole.size() == 2 + kTokenChars && whole.starts_with("s.") &&
         std::all_of(whole.begin() + 2, whole.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// A login a repository's settings keep for its remote: an "extraheader"
// setting ("http.extraheader", as a build's checkout leaves it) giving an
// "Authorization" header with a value of its own.
bool holds_header_login(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    const std::size_t sign = line.find('=');
    if (sign == std::string_view::npos) continue;
    const std::string_view key = text::trim_ascii_space(line.substr(0, sign));
    if (key.size() < 11 || !text::ascii_iequals(key.substr(key.size() - 11), "extraheader")) continue;
    std::string_view header = text::trim_ascii_space(line.substr(sign + 1));
    if (header.size() >= 2 && header.front() == '"' && header.back() == '"') header = header.substr(1, header.size() - 2);
    if (header.size() < 14 || !text::ascii_iequals(header.substr(0, 14), "authorization:")) continue;
    std::string_view rest = text::trim_ascii_space(header.substr(14));
    const std::size_t blank = rest.find(' ');
    if (blank != std::string_view::npos) rest = rest.substr(blank + 1);  // past the scheme
    if (is_own_value(rest)) return true;
  }
  return false;
}

// A database client's password file (".pgpass"): a line of five fields
// separated by ":" (a "\\:" or "\\\\" inside a field is its own
// character), host (not a number), port (digits or "*"), database and user
// with no blank in them, and a password of its own, which may hold blanks.
bool holds_password_file_line(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (std::size_t i = 0; i < line.size() && fields.size() < 5; ++i) {
      if (line[i] == '\\') {
        ++i;
      } else if (line[i] == ':') {
        fields.push_back(line.substr(start, i - start));
        start = i + 1;
      }
    }
    if (fields.size() != 4) continue;
    fields.push_back(line.substr(start));
    const auto digits = [](std::string_view f) {
      return !f.empty() && std::all_of(f.begin(), f.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (std::any_of(fields.begin(), fields.end(), [](std::string_view f) { return f.empty(); })) continue;
    if (std::any_of(fields.begin(), fields.end() - 1,
                    [](std::string_view f) { return f.find_first_of(" \t") != std::string_view::npos; })) {
      continue;
    }
    if (digits(fields[0]) || (fields[1] != "*" && !digits(fields[1]))) continue;
    if (is_own_value(fields[4])) return true;
  }
  return false;
}

// A container tool's login file, in either of its forms, or one registry's
// login out of it:
// - an "auths" object one of whose registries holds a login
//   (is_login_member), however many registries left to a helper come first;
// - an "auth" member whose value is Base64 of "user:secret" anywhere (the
//   earlier form of the file, with no "auths", keeps one per registry);
// - an "identitytoken" member with a value;
// - once the file is known to be a login file (`logins_told`: its "auths"
//   stood earlier in it), a "password" member with a value.
bool holds_container_login(std::string_view text, bool logins_told = false) {
  for (std::size_t at = text.find('"'); at != std::string_view::npos; at = text.find('"', at + 1)) {
    const std::string_view rest = text.substr(at + 1);
    std::string_view name;
    for (std::string_view n : {std::string_view("auths\""), std::string_view("auth\""),
                               std::string_view("identitytoken\""), std::string_view("password\"")}) {
      if (rest.starts_with(n)) name = n.substr(0, n.size() - 1);
    }
    if (name.empty()) continue;
    const std::size_t after = at + name.size() + 2;
    if (name == "auths") {
      const auto [end, held] = container_logins_at(text, after);
      if (held) return true;
      // The registries were read: nothing in them needs reading again.
      at = std::max(at, end == 0 ? 0 : end - 1);
      continue;
    }
    const std::optional<std::string_view> value = member_string(text, after);
    if (!value || value->empty()) continue;
    if ((name == "identitytoken" || (name == "password" && logins_told)) && is_own_value(*value)) return true;
    if (name == "auth" && is_encoded_user_and_secret(*value)) return true;
  }
  return false;
}

// How much of a run of Base64 that begins a JSON object is decoded: a
// login file with some dozens of registries.
constexpr std::size_t kEncodedLoginBytes = 48 * 1024;

// Whether `text` begins a run of Base64 at `at` that encodes a JSON
// object's "{" (then a quote or white space), blanks and line ends before
// it or not (a login file written with a line end first).
bool begins_encoded_json(std::string_view text, std::size_t at) {
  if (at > 0 && is_base64_letter(text[at - 1])) return false;
  const std::string_view rest = text.substr(at);
  for (std::string_view start : {"eyJ", "eyA", "ewo", "ew0", "ewk"}) {
    if (rest.starts_with(start)) return true;
  }
  // White space first: a line end ("C", "D") or a blank ("I", "C") encoded.
  if (rest.empty() || (rest.front() != 'C' && rest.front() != 'D' && rest.front() != 'I')) return false;
  constexpr std::size_t kWhiteSpaceChars = 24;
  std::array<char, kWhiteSpaceChars / 4 * 3> decoded{};
  const std::size_t bytes = decode_base64_start(rest, kWhiteSpaceChars, decoded);
  std::size_t i = 0;
  while (i < bytes && text::is_ascii_space(decoded[i])) ++i;
  return i > 0 && i + 1 < bytes && decoded[i] == '{' && (decoded[i + 1] == '"' || text::is_ascii_space(decoded[i + 1]));
}

// A container tool's login file kept in Base64, as a cluster's pull secret
// keeps it (".dockerconfigjson", ".dockercfg"), in a manifest or anywhere:
// each run of Base64 that begins with a JSON object's "{" decoded (up to
// kEncodedLoginBytes, across wrapped lines) and judged as a login file.
// Each run is decoded once.
bool holds_encoded_login(std::string_view text) {
  std::vector<char> decoded(kEncodedLoginBytes);
  for (std::size_t at = 0; at < text.size(); ++at) {
    if ((text[at] != 'e' && text[at] != 'C' && text[at] != 'D' && text[at] != 'I') || !begins_encoded_json(text, at)) {
      continue;
    }
    const std::string_view run = text.substr(at);
    const std::size_t bytes = decode_base64_start(run, kEncodedLoginBytes / 3 * 4, decoded);
    if (holds_container_login(std::string_view(decoded.data(), bytes))) return true;
    // On past the run's first line: a run is decoded from its start only.
    while (at + 1 < text.size() && is_base64_letter(text[at + 1])) ++at;
  }
  return false;
}

// A machine login as ".netrc" keeps it, whatever the file is called:
// "machine <host>" (or "default") beginning a line, followed by keyword and
// value pairs of its own ("login", "password", "account", "port") holding
// a login and a password of its own, comment lines ("#" to the line's end)
// anywhere between them, values of any length; then what the file's
// grammar allows after an entry: another entry ("machine", "default"), a
// macro ("macdef"), or the text's end (or a word the text's end cuts).
// Prose that happens to hold the words goes on with other words.
bool holds_machine_login(std::string_view text) {
  // Keyword and value pairs an entry is read for: more than any entry holds.
  constexpr int kEntryPairs = 16;
  const auto is_word_end = [&](std::size_t at) { return at >= text.size() || text::is_ascii_space(text[at]); };
  // The next word from `i`, past blanks, line ends and comment lines.
  const auto next_word = [&](std::size_t& i) {
    while (i < text.size()) {
      if (text::is_ascii_space(text[i])) {
        ++i;
      } else if (text[i] == '#' && (i == 0 || text[i - 1] == '\n' || text::is_ascii_space(text[i - 1]))) {
        i = std::min(text.find('\n', i), text.size());
      } else {
        break;
      }
    }
    const std::size_t start = i;
    while (i < text.size() && !text::is_ascii_space(text[i])) ++i;
    return text.substr(start, i - start);
  };
  for (std::string_view opener : {std::string_view("machine"), std::string_view("default")}) {
    for (std::size_t at = text.find(opener); at != std::string_view::npos; at = text.find(opener, at + 1)) {
      if (!starts_line(text, at) || !is_word_end(at + opener.size())) continue;
      std::size_t i = at + opener.size();
      if (opener == "machine" && next_word(i).empty()) continue;
      bool login = false;
      bool password = false;
      for (int pair = 0; pair < kEntryPairs; ++pair) {
        const std::string_view keyword = next_word(i);
        if (keyword != "login" && keyword != "password" && keyword != "account" && keyword != "port") {
          const bool entry_ends = keyword.empty() || keyword == "machine" || keyword == "default" ||
                                  keyword == "macdef" || i >= text.size();
          if (login && password && entry_ends) return true;
          break;
        }
        const std::string_view value = next_word(i);
        if (value.empty()) break;
        login = login || keyword == "login";
        password = password || (keyword == "password" && is_own_value(value));
      }
    }
  }
  return false;
}

// A stored git login: a line that is a web address with a user and a
// password (is_url_login_at).
bool holds_url_login(std::string_view text) {
  for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
    if (is_url_login_at(text, at)) return true;
  }
  return false;
}

// A package index's token: "pypi-" and a long run of its letters.
bool holds_index_token(std::string_view text) {
  constexpr std::size_t kTokenChars = 40;
  for (std::size_t at = text.find("pypi-AgE"); at != std::string_view::npos; at = text.find("pypi-AgE", at + 1)) {
    std::size_t i = at + 5;
    while (i < text.size() && (is_base64_letter(text[i]) || text[i] == '-' || text[i] == '_')) ++i;
    if (i - (at + 5) >= kTokenChars) return true;
  }
  return false;
}

// The settings of a section that tell a login, by name (A-Z lowered).
enum SectionSetting : unsigned {
  kUser = 1,          // username, user, login
  kPassword = 2,      // password, passwd, pass
  kAccessKey = 4,     // a storage key's id
  kSecretKey = 8,     // a storage key's secret
  kRemoteType = 16,   // a sync tool's remote kind ("type")
  kRemoteSecret = 32, // a sync tool's remote secret
  kToken = 64,        // a token, which logs in alone when it is one (looks_like_token)
};

unsigned section_setting(std::string_view key) {
  static constexpr std::pair<std::string_view, unsigned> kSettings[] = {
      {"username", kUser},
      {"user", kUser},
      {"login", kUser},
      {"password", kPassword | kRemoteSecret},
      {"passwd", kPassword},
      {"pass", kPassword | kRemoteSecret},
      {"access_key", kAccessKey},
      {"access_key_id", kAccessKey},
      {"aws_access_key_id", kAccessKey},
      {"gs_access_key_id", kAccessKey},
      {"secret_key", kSecretKey},
      {"secret_access_key", kSecretKey | kRemoteSecret},
      {"aws_secret_access_key", kSecretKey},
      {"gs_secret_access_key", kSecretKey},
      {"type", kRemoteType},
      {"token", kRemoteSecret | kToken},
      {"client_secret", kRemoteSecret},
      {"account_key", kRemoteSecret},
      {"key", kRemoteSecret},
      {"sas_url", kRemoteSecret},
      {"bearer_token", kRemoteSecret},
  };
  for (const auto& [name, what] : kSettings) {
    if (text::ascii_iequals(key, name)) return what;
  }
  return 0;
}

// A database client's own sections, whose password logs in as whoever runs
// it (".my.cnf").
bool is_database_client_section(std::string_view name) {
  for (std::string_view client : {"client", "mysql", "mysqldump", "mysqladmin", "mysqlimport", "mysqlshow",
                                   "mysqlcheck", "mariadb", "mariadb-client"}) {
    if (text::ascii_iequals(name, client)) return true;
  }
  return false;
}

// Whether a value holds a token: a value of its own holding a run of 20
// or more letters and digits with both a letter and a digit in it (what a
// registry or a code host hands out, a generated key), not words joined
// ("prod-db-credentials-2024").
bool looks_like_token(std::string_view value) {
  if (!is_own_value(value)) return false;
  std::size_t run = 0;
  bool letter = false;
  bool digit = false;
  for (char c : value) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
      ++run;
      letter = letter || std::isalpha(static_cast<unsigned char>(c)) != 0;
      digit = digit || std::isdigit(static_cast<unsigned char>(c)) != 0;
      if (run >= 20 && letter && digit) return true;
    } else {
      run = 0;
      letter = digit = false;
    }
  }
  return false;
}

// A settings section ("[name]" beginning a line, then "key = value" or
// "key: value" lines up to the next section) holding a login, its secret a
// value of its own: a user and a password (".pypirc", a database client's
// ".my.cnf"), a database client's password alone, a storage key's id and
// secret (".s3cfg", ".boto", a sync tool's remote), a sync tool's remote
// ("type") with a password, a token, a client secret or an account's key
// ("rclone.conf"), or a token alone that looks like one (a package
// registry's, "credentials.toml").
bool holds_section_login(std::string_view text) {
  constexpr std::size_t kSectionReach = 4096;
  for (std::size_t at = text.find('['); at != std::string_view::npos; at = text.find('[', at + 1)) {
    if (!starts_line(text, at)) continue;
    const std::size_t header_end = std::min(text.find_first_of("\r\n", at), text.size());
    const std::string_view header = text.substr(at, header_end - at);
    const std::size_t close = header.find(']');
    if (close == std::string_view::npos) continue;
    const bool database = is_database_client_section(text::trim_ascii_space(header.substr(1, close - 1)));
    unsigned seen = 0;
    std::size_t i = header_end;
    const std::size_t end = std::min(text.size(), header_end + kSectionReach);
    while (i < end) {
      while (i < end && text::is_ascii_space(text[i])) ++i;
      const std::size_t line_end = std::min(text.find_first_of("\r\n", i), end);
      const std::string_view line = text.substr(i, line_end - i);
      i = line_end;
      if (line.starts_with("[")) break;
      const std::size_t sign = line.find_first_of("=:");
      if (sign == std::string_view::npos) continue;
      const unsigned what = section_setting(text::trim_ascii_space(line.substr(0, sign)));
      const std::string_view value = line.substr(sign + 1);
      // A secret counts with a value of its own; a name with any value.
      if ((what & (kPassword | kSecretKey | kRemoteSecret)) != 0 && !is_own_value(value)) continue;
      if (text::trim_ascii_space(value).empty()) continue;
      seen |= what & ~kToken;
      if ((what & kToken) != 0 && looks_like_token(value)) return true;
      if (((seen & kUser) != 0 && (seen & kPassword) != 0) || (database && (seen & kPassword) != 0) ||
          ((seen & kAccessKey) != 0 && (seen & kSecretKey) != 0) ||
          ((seen & kRemoteType) != 0 && (seen & kRemoteSecret) != 0)) {
        return true;
      }
    }
  }
  return false;
}

re2::StringPiece piece(std::string_view text) { return re2::StringPiece(text.data(), text.size()); }

// A key of a YAML mapping or a JSON object, quoted or not, beginning a line
// or after "{", "," or white space; then its ":".
#define VESK_MEMBER(name) R"((?:^|[\s{,])["']?)" name R"(["']?[ \t]*:)"

// What tells a cluster access file: its kind, its "users:", and a
// credential with a value (not empty, not an empty string). Each match lies
// within one line and a few hundred bytes.
struct ClusterPatterns {
  RE2 kind{"(?m)" VESK_MEMBER("kind") R"([ \t]*["']?Config(?:["'\s,}]|$))"};
  RE2 users{"(?m)" VESK_MEMBER("users")};
  RE2 secret{"(?m)" VESK_MEMBER("(?:token|password|client-key-data|client-secret|id-token|refresh-token|"
                                "access-token)") R"([ \t]*["']?[^\s"',}\]])"};
};

#undef VESK_MEMBER

const ClusterPatterns& cluster_patterns() {
  static const ClusterPatterns patterns;
  return patterns;
}

// A cluster access file: its kind, and, after its "users:", a credential.
bool holds_cluster_login(std::string_view text) {
  const ClusterPatterns& p = cluster_patterns();
  if (!RE2::PartialMatch(piece(text), p.kind)) return false;
  re2::StringPiece rest = piece(text);
  if (!RE2::FindAndConsume(&rest, p.users)) return false;
  return RE2::PartialMatch(rest, p.secret);
}

// A value that is a run of Base64 characters holding a digit, "/" or "+":
// what a generated secret looks like, and what a variable's or a setting's
// name does not.
bool looks_generated(std::string_view value) {
  return std::any_of(value.begin(), value.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == '/' || c == '+'; });
}

// A cloud command line's secret access key with its value, as its
// credentials file, an environment line, JSON or a script writes it, or as
// the command line itself prints a key or a session ("SecretAccessKey").
bool holds_cloud_secret_key(std::string_view text) {
  static const RE2 assigned(
      R"((?i)(?:aws_secret_access_key|secretaccesskey)["']?[ \t]*[:=]>?[ \t]*["']?([A-Za-z0-9/+]{16,}))");
  re2::StringPiece rest = piece(text);
  re2::StringPiece value;
  while (RE2::FindAndConsume(&rest, assigned, &value)) {
    const std::string_view v(value.data(), value.size());
    if (looks_generated(v) && is_own_value(v)) return true;
  }
  return false;
}

// The words of a setting's name that name a secret, and the endings that
// name a key.
constexpr std::array<std::string_view, 9> kSecretParts = {"secret", "secrets",    "token",  "password",   "passwd",
                                                           "passphrase", "apikey", "credentials", "credential"};
constexpr std::array<std::string_view, 3> kSecretEndings = {"_api_key", "_private_key", "_access_key"};

// Whether an environment variable's name says it holds a secret: a part
// (between "_") that names one, or an ending naming a key; A-Z and a-z
// alike. A name ending in _FILE, _PATH or _DIR names where a secret is
// kept, not the secret.
bool names_a_secret(std::string_view name) {
  static constexpr std::array<std::string_view, 3> kPlaces = {"_file", "_path", "_dir"};
  const auto ends_with = [name](std::string_view ending) {
    return name.size() >= ending.size() && text::ascii_iequals(name.substr(name.size() - ending.size()), ending);
  };
  if (std::any_of(kPlaces.begin(), kPlaces.end(), ends_with)) return false;
  for (std::string_view ending : kSecretEndings) {
    if (ends_with(ending) || text::ascii_iequals(name, ending.substr(1))) return true;
  }
  std::string_view rest = name;
  while (true) {
    const std::size_t cut = rest.find('_');
    const std::string_view part = rest.substr(0, cut);
    const auto is_part = [part](std::string_view p) { return text::ascii_iequals(part, p); };
    if (std::any_of(kSecretParts.begin(), kSecretParts.end(), is_part)) return true;
    if (cut == std::string_view::npos) return false;
    rest.remove_prefix(cut + 1);
  }
}

// Whether a name that names a secret ends in it ("DB_PASSWORD",
// "STRIPE_API_KEY", "SECRET_KEY_BASE": the secret's word, then only the
// words of a key's material, "key" and "base"): the setting is the secret.
// One that goes on past it ("PASSWORD_MIN_LENGTH", "SECRET_NAME",
// "TOKEN_URL", "token_sha") is about the secret.
bool ends_in_its_secret(std::string_view name) {
  if (!names_a_secret(name)) return false;
  if (std::any_of(kSecretEndings.begin(), kSecretEndings.end(), [name](std::string_view ending) {
        return text::ascii_iequals(name, ending.substr(1)) ||
               (name.size() >= ending.size() && text::ascii_iequals(name.substr(name.size() - ending.size()), ending));
      })) {
    return true;
  }
  std::string_view rest = name;
  while (!rest.empty()) {
    const std::size_t cut = rest.rfind('_');
    const std::string_view last = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
    const auto is_last = [last](std::string_view p) { return text::ascii_iequals(last, p); };
    if (std::any_of(kSecretParts.begin(), kSecretParts.end(), is_last)) return true;
    if (!text::ascii_iequals(last, "key") && !text::ascii_iequals(last, "base")) return false;
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(0, cut);
  }
  return false;
}

bool is_name_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// An environment line's variable and value: "NAME=value" or "export
// NAME=value", blanks before it; nothing for any other line.
std::optional<std::pair<std::string_view, std::string_view>> assignment_of(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  if (line.starts_with("export") && line.size() > 6 && (line[6] == ' ' || line[6] == '\t')) {
    line.remove_prefix(6);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  }
  std::size_t n = 0;
  while (n < line.size() && is_name_letter(line[n])) ++n;
  if (n == 0 || n == line.size() || line[n] != '=' || (line[0] >= '0' && line[0] <= '9')) return std::nullopt;
  std::string_view value = line.substr(n + 1);
  if (value.empty() || value.front() == ' ' || value.front() == '\t') value = {};  // "NAME= x" gives NAME nothing
  return std::pair{line.substr(0, n), value};
}

// Whether `v` is a name: two or more words of letters joined by "-", "_",
// "." or "/", all of one case ("prod-db-credentials", "shop/api-key",
// "PROD_DB_PASSWORD"); a word with a digit ("ghp_x1") makes no name.
bool is_name_value(std::string_view v) {
  bool lower = false;
  bool upper = false;
  std::size_t words = 0;
  for (std::size_t at = 0; at <= v.size();) {
    std::size_t end = at;
    while (end < v.size() && std::isalpha(static_cast<unsigned char>(v[end])) != 0) {
      lower = lower || std::islower(static_cast<unsigned char>(v[end])) != 0;
      upper = upper || std::isupper(static_cast<unsigned char>(v[end])) != 0;
      ++end;
    }
    if (end == at) return false;
    ++words;
    if (end == v.size()) break;
    if (std::string_view("-_./").find(v[end]) == std::string_view::npos) return false;
    at = end + 1;
  }
  return words >= 2 && !(lower && upper);
}

// Whether a setting about a secret (its name goes on past the secret's
// word) gives a secret: a value of its own (is_own_value) that is no
// number ("12"), no switch ("true", "off"), no name (is_name_value: the
// secret's name in a store) and no address (one with a login is judged as
// an address).
bool is_secret_setting_value(std::string_view value) {
  if (!is_own_value(value)) return false;
  std::string_view v = text::trim_ascii_space(value);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = text::trim_ascii_space(v.substr(1, v.size() - 2));
  }
  static const RE2 number(R"([-+]?[0-9]+(?:\.[0-9]+)?)");
  static const RE2 address(R"([A-Za-z][A-Za-z0-9+.-]*://\S*)");
  if (RE2::FullMatch(piece(v), number) || RE2::FullMatch(piece(v), address) || is_name_value(v)) return false;
  for (std::string_view word : {"true", "false", "yes", "no", "on", "off"}) {
    if (text::ascii_iequals(v, word)) return false;
  }
  return true;
}

// Whether an environment line gives a variable named for a secret a value
// of its own: any, where the variable is the secret (DB_PASSWORD=123456);
// a secret's value, where it is about one (is_secret_setting_value).
bool gives_a_secret(std::string_view line) {
  const auto assigned = assignment_of(line);
  if (!assigned || !names_a_secret(assigned->first)) return false;
  return ends_in_its_secret(assigned->first) ? is_own_value(assigned->second)
                                             : is_secret_setting_value(assigned->second);
}

// An ".envrc" line giving a variable named for a secret a value of its own
// (not taken from elsewhere: "$OTHER", "$(command)", "`command`"; not a
// path relative to a folder). Read line by line, once.
bool exports_a_secret(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (gives_a_secret(line)) return true;
  }
  return false;
}

// The next line of `text` (without its line end, "\r\n" too), taken off
// its front; none once it is empty, or when `cut` (the text goes on past
// what was read) and what is left has no line end: that line may be cut.
std::optional<std::string_view> next_line(std::string_view& text, bool cut) {
  if (text.empty()) return std::nullopt;
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos && cut) return std::nullopt;
  std::string_view line = text.substr(0, std::min(end, text.size()));
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// An environment file's text (".env"), whatever the file is called: every
// line an assignment, a comment or blank, one of them giving a secret's
// variable a value of its own. `cut`: the text is the start of a longer
// one, whose last line may be cut short.
bool holds_environment_file(std::string_view text, bool cut) {
  bool secret = false;
  bool assignments = false;
  while (std::optional<std::string_view> next = next_line(text, cut)) {
    const std::string_view line = *next;
    const std::string_view trimmed = text::trim_ascii_space(line);
    if (trimmed.empty() || trimmed.starts_with('#')) continue;
    if (!assignment_of(line)) return false;
    assignments = true;
    secret = secret || gives_a_secret(line);
  }
  return assignments && secret;
}

// How a text is encoded, told from its first bytes (kSniffBytes, or all of
// a shorter text): UTF-16 with its byte order mark (as editors and shells
// on Windows write it), or UTF-16 without one, told by its encoding (nine
// pairs of bytes in ten an ASCII character and a zero byte, the same way
// round; a few characters at least); otherwise bytes as they are.
enum class TextEncoding { Bytes, Utf16Little, Utf16Big };
struct Sniffed {
  TextEncoding encoding = TextEncoding::Bytes;
  std::size_t mark = 0;  // the byte order mark's bytes
};
constexpr std::size_t kSniffBytes = 64;

Sniffed sniff_encoding(std::string_view first) {
  if (first.starts_with("\xFF\xFE")) return {TextEncoding::Utf16Little, 2};
  if (first.starts_with("\xFE\xFF")) return {TextEncoding::Utf16Big, 2};
  constexpr std::size_t kFewestPairs = 4;
  const std::size_t pairs = std::min(first.size(), kSniffBytes) / 2;
  if (pairs < kFewestPairs) return {};
  const auto ascii = [](char c) { return (c >= 0x20 && c < 0x7F) || (c >= '\t' && c <= '\r'); };
  std::size_t little = 0;
  std::size_t big = 0;
  for (std::size_t i = 0; i < pairs; ++i) {
    const char a = first[2 * i];
    const char b = first[2 * i + 1];
    little += b == '\0' && ascii(a) ? 1 : 0;
    big += a == '\0' && ascii(b) ? 1 : 0;
  }
  if (little * 10 >= pairs * 9) return {TextEncoding::Utf16Little, 0};
  if (big * 10 >= pairs * 9) return {TextEncoding::Utf16Big, 0};
  return {};
}

// A text saved as UTF-16 (sniff_encoding) narrowed to its ASCII
// characters, every other one as "?", so the rules below read it as they
// read UTF-8; nothing for any other text.
std::optional<std::string> narrowed_utf16(std::string_view head) {
  const Sniffed sniffed = sniff_encoding(head);
  if (sniffed.encoding == TextEncoding::Bytes) return std::nullopt;
  const bool little = sniffed.encoding == TextEncoding::Utf16Little;
  std::string out;
  out.reserve(head.size() / 2);
  for (std::size_t i = sniffed.mark; i + 1 < head.size(); i += 2) {
    const auto low = static_cast<unsigned char>(little ? head[i] : head[i + 1]);
    const auto high = static_cast<unsigned char>(little ? head[i + 1] : head[i]);
    out += high == 0 && low < 0x80 ? static_cast<char>(low) : '?';
  }
  return out;
}

// A private key in one of its binary forms, the whole of `bytes`: DER
// (PKCS#8, encrypted or not; PKCS#1; an EC key) or a PKCS#12 store. Told by
// its outer structure first (one SEQUENCE spanning the bytes exactly), then
// by the library's own readers of those forms.
bool is_binary_key(std::string_view bytes) {
  if (bytes.size() < 8 || static_cast<unsigned char>(bytes[0]) != 0x30) return false;
  const auto length_byte = static_cast<unsigned char>(bytes[1]);
  std::size_t header = 2;
  std::size_t length = length_byte;
  if (length_byte >= 0x80) {
    const std::size_t count = length_byte & 0x7F;
    if (count == 0 || count > 3) return false;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = length << 8 | static_cast<unsigned char>(bytes[2 + i]);
    header += count;
  }
  if (header + length != bytes.size()) return false;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const long size = static_cast<long>(bytes.size());
  bool key = false;
  const unsigned char* p = data;
  if (EVP_PKEY* k = d2i_AutoPrivateKey(nullptr, &p, size)) {
    EVP_PKEY_free(k);
    key = true;
  }
  for (int type : {EVP_PKEY_RSA, EVP_PKEY_EC, EVP_PKEY_DSA}) {
    if (key) break;
    p = data;
    if (EVP_PKEY* k = d2i_PrivateKey(type, nullptr, &p, size)) {
      EVP_PKEY_free(k);
      key = true;
    }
  }
  if (!key) {
    p = data;
    if (X509_SIG* encrypted = d2i_X509_SIG(nullptr, &p, size)) {
      X509_SIG_free(encrypted);
      key = true;
    }
  }
  if (!key) {
    p = data;
    if (PKCS12* store = d2i_PKCS12(nullptr, &p, size)) {
      PKCS12_free(store);
      key = true;
    }
  }
  // What failed to read is no fault of anybody's to report.
  ERR_clear_error();
  return key;
}

// A big-endian number of `bytes` bytes at `at`, or nothing past the end.
std::optional<std::uint64_t> number_at(std::string_view b, std::size_t at, std::size_t bytes) {
  if (at > b.size() || b.size() - at < bytes) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i) value = value << 8 | static_cast<unsigned char>(b[at + i]);
  return value;
}

// A Java key store (its own form, or the JCE's) holding a private or a
// secret key: its mark, version 1 or 2, a count of entries, and an entry
// of kind 1 (a private key) or 3 (a secret key) among the entries its
// first bytes hold; a store of trusted certificates (kind 2) alone is
// none.
bool is_java_key_store(std::string_view b) {
  if (!b.starts_with("\xFE\xED\xFE\xED") && !b.starts_with("\xCE\xCE\xCE\xCE")) return false;
  const auto version = number_at(b, 4, 4);
  const auto count = number_at(b, 8, 4);
  if (!version || (*version != 1 && *version != 2) || !count) return false;
  std::size_t at = 12;
  for (std::uint64_t entry = 0; entry < *count; ++entry) {
    const auto kind = number_at(b, at, 4);
    if (!kind) return false;
    if (*kind == 1 || *kind == 3) return true;
    if (*kind != 2) return false;
    // A certificate: its alias, a time, its type's name and its bytes.
    const auto alias = number_at(b, at + 4, 2);
    if (!alias) return false;
    at += 4 + 2 + *alias + 8;
    const auto type = number_at(b, at, 2);
    if (!type) return false;
    at += 2 + *type;
    const auto length = number_at(b, at, 4);
    if (!length) return false;
    at += 4 + *length;
  }
  return false;
}

// A Kerberos key table: its version (5, then 1 or 2), then its first
// entry: a length the bytes can hold, a principal's components (1 to 16)
// and a realm of printable characters.
bool is_key_table(std::string_view b) {
  if (b.size() < 12 || b[0] != '\x05' || (b[1] != '\x01' && b[1] != '\x02')) return false;
  const auto length = number_at(b, 2, 4);
  const auto components = number_at(b, 6, 2);
  const auto realm = number_at(b, 8, 2);
  if (!length || *length < 16 || *length > 0x10000 || !components || *components == 0 || *components > 16 ||
      !realm || *realm == 0 || 10 + *realm > b.size()) {
    return false;
  }
  const std::string_view name = b.substr(10, static_cast<std::size_t>(*realm));
  return std::all_of(name.begin(), name.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

// A password database of the kind KeePass keeps: its two signatures.
bool is_password_database(std::string_view b) {
  return b.starts_with("\x03\xD9\xA2\x9A") && b.size() >= 8 && b.substr(5, 3) == "\xFB\x4B\xB5" &&
         (b[4] == '\x65' || b[4] == '\x66' || b[4] == '\x67');
}

// An OpenPGP secret key, binary: a first packet of tag 5 (a secret key) in
// either header form, whose body begins with a key's version (3 to 6), a
// creation time, and a public key algorithm.
bool is_pgp_secret_key(std::string_view b) {
  if (b.size() < 12) return false;
  const auto first = static_cast<unsigned char>(b[0]);
  std::size_t body = 0;
  if ((first & 0xC0) == 0xC0) {
    if ((first & 0x3F) != 5) return false;
    const auto length = static_cast<unsigned char>(b[1]);
    body = length < 192 ? 2 : length < 224 ? 3 : length == 255 ? 6 : 0;
  } else if ((first & 0xC0) == 0x80) {
    if (((first >> 2) & 0x0F) != 5) return false;
    const unsigned kind = first & 0x03;
    body = kind == 0 ? 2 : kind == 1 ? 3 : kind == 2 ? 5 : 0;
  }
  if (body == 0 || body + 6 > b.size()) return false;
  const auto version = static_cast<unsigned char>(b[body]);
  if (version < 3 || version > 6) return false;
  const std::size_t algorithm_at = body + 5 + (version == 3 ? 2 : 0);
  if (algorithm_at >= b.size()) return false;
  const auto algorithm = static_cast<unsigned char>(b[algorithm_at]);
  return (algorithm >= 1 && algorithm <= 3) || (algorithm >= 16 && algorithm <= 22) ||
         (algorithm >= 25 && algorithm <= 28);
}

bool looks_like_private_key_start(std::string_view first_bytes) {
  std::string_view b = first_bytes;
  if (b.starts_with("\xEF\xBB\xBF")) b.remove_prefix(3);
  while (!b.empty() && text::is_ascii_space(b.front())) b.remove_prefix(1);
  if (b.starts_with("openssh-key-v1") || b.starts_with("PuTTY-User-Key-File-")) return true;
  for (std::string_view dashes : {std::string_view("-----"), std::string_view("----")}) {
    const std::string begin = std::string(dashes) + (dashes.size() == 5 ? "BEGIN " : " BEGIN ");
    if (!b.starts_with(begin)) continue;
    // The label runs to the closing dashes on the same line.
    const std::string_view line = line_from(b);
    const std::size_t close = line.find(dashes, begin.size());
    if (close == std::string_view::npos) return false;
    return line.substr(begin.size(), close - begin.size()).find("PRIVATE KEY") != std::string_view::npos;
  }
  return false;
}

// Which of the JSON key file rules a text is judged by: a file's first
// bytes, where a JSON object's members make the whole file a key (a
// service account's, an OAuth client's); a stretch further into a file that
// is a JSON object, where its "client_secret" member still does; or none.
enum class JsonKeyRule { FileStart, ObjectMember, None };

// The rules that hold wherever a text stands, as a set: a stretch past the
// first bytes is judged by those its marks call for, as no rule finds a
// credential without its own mark near (a key block's armour line holds
// "PRIVATE KEY", an encoded one "LS0t" near its run's start, ...).
enum RuleSet : unsigned {
  kKeyBlockRules = 1,      // a key block, also in the text of the strings
  kEncodedKeyRules = 2,    // a key in Base64, also in the text of the strings
  kVpnRules = 4,
  kClusterRules = 8,
  kCloudRules = 16,
  kJsonKeyRules = 32,      // as JsonKeyRule says
  kRegistryRules = 64,     // a package manager's login setting
  kContainerRules = 128,   // a container tool's logins
  kEncodedLoginRules = 256,  // a container tool's login file in Base64
  kMachineRules = 512,     // a machine login (".netrc")
  kUrlLoginRules = 1024,   // a stored git login (".git-credentials")
  kIndexRules = 2048,      // a package index's token, a section's login (".pypirc", ".my.cnf", ".s3cfg")
  kAllRules = 4095,
};

unsigned rules_for(Marker marker) {
  switch (marker) {
    case Marker::KeyBlock: return kKeyBlockRules | kVpnRules;
    case Marker::EncodedArmour: return kEncodedKeyRules;
    case Marker::CloudSecretKey: return kCloudRules;
    case Marker::ClusterKind:
    case Marker::ClusterKeyData: return kClusterRules;
    case Marker::ClientSecret: return kJsonKeyRules;
    case Marker::RegistryLogin: return kRegistryRules;
    case Marker::ContainerLogins: return kContainerRules;
    case Marker::YarnLogin: return kRegistryRules;
    case Marker::EncodedJson: return kEncodedLoginRules;
    case Marker::Password: return kMachineRules | kIndexRules | kContainerRules;
    case Marker::IndexToken: return kIndexRules;
    case Marker::UrlLogin: return kUrlLoginRules;
    case Marker::EncodedDer: return kEncodedKeyRules;
  }
  return kAllRules;
}

// What the rules of `rules` find in `text`, in their order; nothing when
// they find none. A text that begins inside a line (`mid_line`, cut from a
// longer one) may begin inside a string; its strings are read both ways.
// `logins_told`: the text is part of a container tool's login file.
std::optional<std::string_view> credential_in(std::string_view text, JsonKeyRule json, unsigned rules = kAllRules,
                                              bool mid_line = false, bool logins_told = false) {
  const bool blocks = (rules & kKeyBlockRules) != 0;
  const bool encoded = (rules & kEncodedKeyRules) != 0;
  if ((blocks && holds_private_key_block(text, Armour::AloneOrWithBody)) || (encoded && holds_encoded_key(text))) {
    return "a private key";
  }
  // The same in the text of its strings, where a key's lines may stand one
  // to a string.
  if ((blocks || encoded) && text.find('"') != std::string_view::npos) {
    for (bool inside : {false, true}) {
      if (inside && !mid_line) break;
      const std::string strings = JoinedStrings(text, inside).take();
      if ((blocks && holds_private_key_block(strings, Armour::WithBody)) || (encoded && holds_encoded_key(strings))) {
        return "a private key";
      }
    }
  }
  if ((rules & kJsonKeyRules) != 0 && ((json == JsonKeyRule::FileStart && is_key_json(text)) ||
                                       (json == JsonKeyRule::ObjectMember && holds_member(text, "client_secret", "")))) {
    return "a service account's or an OAuth client's key";
  }
  if ((rules & kVpnRules) != 0 && holds_vpn_key(text)) return "a VPN key";
  if ((rules & kClusterRules) != 0 &&
      (text.find("client-key-data") != std::string_view::npos || holds_cluster_login(text))) {
    return "a cluster login";
  }
  if ((rules & kCloudRules) != 0 && holds_cloud_secret_key(text)) return "a cloud secret access key";
  if ((rules & kRegistryRules) != 0 && holds_registry_setting(text)) return "a package registry login";
  if ((rules & kContainerRules) != 0 && holds_container_login(text, logins_told)) return "a container registry login";
  if ((rules & kEncodedLoginRules) != 0 && holds_encoded_login(text)) return "a container registry login";
  if ((rules & kMachineRules) != 0 && holds_machine_login(text)) return "a machine login";
  if ((rules & kUrlLoginRules) != 0 && holds_url_login(text)) return "a login in a web address";
  if ((rules & kIndexRules) != 0 && holds_index_token(text)) return "a package index login";
  if ((rules & kIndexRules) != 0 && holds_section_login(text)) return "a login in a settings section";
  return std::nullopt;
}

// An infrastructure tool's state (every secret of what it manages, in the
// clear): a JSON object holding its "terraform_version" and "lineage".
bool is_tool_state(std::string_view text) {
  const std::optional<std::string_view> object = json_object_text(text);
  return object && holds_member(*object, "terraform_version", "") && holds_member(*object, "lineage", "");
}

// A settings file's secret, in YAML or JSON: a mapping's key beginning its
// line (indented or not, unquoted) with a plain value alone on its line,
// or an object's member with a string value, named for the secret itself
// (ends_in_its_secret), its value one of its own holding a token
// (looks_like_token) and no web token: a web framework's secret key base,
// a code host tool's token, a secrets file's key. A source's member with
// a quoted literal in YAML's form ("token: \"...\",") is none.
bool holds_secret_setting(std::string_view text) {
  static const RE2 yaml(R"((?m)^[ \t]*([A-Za-z][A-Za-z0-9_]*):[ \t]+([A-Za-z0-9_.+/=-]+)[ \t]*\r?$)");
  static const RE2 json(R"re("([A-Za-z][A-Za-z0-9_]*)"[ \t]*:[ \t]*"([A-Za-z0-9_.+/=-]+)")re");
  for (const RE2* form : {&yaml, &json}) {
    re2::StringPiece rest = piece(text);
    re2::StringPiece name;
    re2::StringPiece value;
    while (RE2::FindAndConsume(&rest, *form, &name, &value)) {
      const std::string_view v(value.data(), value.size());
      // A web token (Base64 of a JSON object, "{\"" encoded) lasts minutes and
      // is judged where a login file gives it meaning (a cluster's users).
      if (ends_in_its_secret(std::string_view(name.data(), name.size())) && !v.starts_with("eyJ") &&
          looks_like_token(v)) {
        return true;
      }
    }
  }
  return false;
}

// A password hash file (".htpasswd"): every line "user:hash" or blank, one
// hash at least in a form a web server checks passwords against: the
// modular form ("$<scheme>$", then fields separated by "$", the last one a
// hash of 22 characters or more) or "{SHA}" and 28 characters of Base64.
// `cut`: the text goes on, its last line may be cut short.
bool holds_password_hashes(std::string_view text, bool cut) {
  static const RE2 hash(R"((?:\$[0-9a-z]{1,6}(?:\$[^$:\s]*)+\$[./A-Za-z0-9]{22,}|\{SHA\}[A-Za-z0-9+/]{27}=))");
  bool any = false;
  while (std::optional<std::string_view> next = next_line(text, cut)) {
    const std::string_view line = *next;
    if (text::trim_ascii_space(line).empty()) continue;
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos || line.substr(0, colon).find_first_of(" \t") != std::string_view::npos) {
      return false;
    }
    if (!RE2::FullMatch(piece(line.substr(colon + 1)), hash)) return false;
    any = true;
  }
  return any;
}

std::string holds(std::string_view relative_path, std::string_view what) {
  return "`" + std::string(relative_path) + "` holds " + std::string(what);
}

// A file's own name, lower-cased: the name rules' view of it.
std::string lower_name(std::string_view relative_path) {
  const std::size_t slash = relative_path.rfind('/');
  return text::ascii_lower(relative_path.substr(slash == std::string_view::npos ? 0 : slash + 1));
}

}  // namespace

bool looks_like_private_key(std::string_view first_bytes) { return looks_like_private_key_start(first_bytes); }

namespace {

// The rules of a file's first bytes over `text` (the bytes, or a UTF-16
// text narrowed); `cut`: the file goes on past them.
std::optional<std::string> judge_first_bytes(std::string_view relative_path, std::string_view text, bool cut) {
  if (looks_like_private_key_start(text)) return holds(relative_path, "a private key");
  if (std::optional<std::string_view> what = credential_in(text, JsonKeyRule::FileStart)) {
    return holds(relative_path, *what);
  }
  // The files the name rules hold back, by what they hold, whatever the
  // name: a database client's password file, a storage tool's or an
  // infrastructure tool's login, a package manager's, a token cache, a
  // secret store's token, a repository's login, an environment file.
  if (holds_password_file_line(text)) return holds(relative_path, "a database login");
  if (holds_infrastructure_token(text)) return holds(relative_path, "an infrastructure tool's token");
  if (holds_composer_login(text)) return holds(relative_path, "a package registry login");
  if (holds_refresh_token(text)) return holds(relative_path, "an OAuth refresh token");
  if (holds_vault_token(text)) return holds(relative_path, "a secret store's token");
  if (holds_header_login(text)) return holds(relative_path, "a login in a repository's settings");
  if (holds_environment_file(text, cut)) return holds(relative_path, "an environment secret");
  if (is_tool_state(text)) return holds(relative_path, "an infrastructure tool's state");
  if (holds_secret_setting(text)) return holds(relative_path, "a secret setting");
  if (holds_password_hashes(text, cut)) return holds(relative_path, "a password hash");
  const std::string name = lower_name(relative_path);
  if (holds_registry_login(name, text)) return holds(relative_path, "a package registry login");
  if (name == ".envrc" && exports_a_secret(text)) return holds(relative_path, "an environment secret");
  return std::nullopt;
}

}  // namespace

std::optional<std::string> holds_credential(std::string_view relative_path, std::string_view head) {
  // Called for every file the walk reads: the reason is put together only
  // for a file that holds one.
  const bool cut = head.size() > kCredentialHeadBytes;
  if ((!cut && is_binary_key(head)) || is_java_key_store(head) || is_key_table(head) || is_pgp_secret_key(head)) {
    return holds(relative_path, "a private key");
  }
  if (is_password_database(head)) return holds(relative_path, "a password database");
  if (std::optional<std::string> narrowed = narrowed_utf16(head)) {
    return judge_first_bytes(relative_path, *narrowed, cut);
  }
  return judge_first_bytes(relative_path, head, cut);
}

namespace {

// How far around a mark's anchor its text is judged: `before` it (moved on
// to the first line start there, so the stretch begins with whole lines)
// and `after` it.
struct Reach {
  std::size_t before;
  std::size_t after;
};

Reach reach_of(Marker marker) {
  switch (marker) {
    // The lines before the armour line (an OpenVPN tag), the line itself and
    // a key's body after it, or the strings of a notebook cell's next lines.
    case Marker::KeyBlock: return {1024, 1024};
    // The run's start, and 160 characters decoded across wrapped lines.
    case Marker::EncodedArmour: return {kMarkerBack, 320};
    case Marker::CloudSecretKey: return {256, 512};
    case Marker::ClusterKind: return {256, 256};
    case Marker::ClientSecret: return {64, 64};
    // The line's start before it (a registry's scope) and its value.
    case Marker::RegistryLogin: return {256, 512};
    case Marker::ContainerLogins: return {0, kContainerLoginsReach + 8};
    case Marker::YarnLogin: return {256, 512};
    // A login file encoded: its first registries and their logins (as far
    // as the parts of a long stretch overlap, so each is judged whole).
    case Marker::EncodedJson: return {kMarkerBack, kContainerLoginsReach};
    // The machine or the section it belongs to, and its value.
    case Marker::Password: return {384, 256};
    case Marker::IndexToken: return {0, 256};
    // The address's line up to its "@", which the mark was told by.
    case Marker::UrlLogin: return {kMarkerBack, 8};
    // The run, as far as the longest key decoded (kEncodedDerBytes) reaches
    // in Base64 wrapped in lines.
    case Marker::EncodedDer: return {kMarkerBack, 12 * 1024};
    case Marker::ClusterKeyData: break;  // held back where it stands
  }
  return {0, 0};
}

// The most any mark's text reaches before its anchor (reach_of).
constexpr std::size_t kWidestReachBefore = 1024;
// For a stretch closed because a mark past it was met.
constexpr std::uint64_t kEveryMarkMet = UINT64_MAX;

// The text taken last, kept for the marks and stretches that reach back
// into it: more than any mark's reach before its anchor, with kMarkerBack
// and kMarkerAhead on top.
constexpr std::size_t kHistoryBytes = 4096;
// Pieces shorter than this are gathered before the marks are looked for.
constexpr std::size_t kSmallPiece = 4096;
// A stretch is judged this much at a time; the parts overlap by more than
// the widest reach, so that every mark is judged with the whole of its.
constexpr std::size_t kStretchChunk = 64 * 1024;
constexpr std::size_t kStretchOverlap = 2560;
// What the stretches judged may add up to: this, and a quarter of the text.
constexpr std::uint64_t kJudgedBase = 1024 * 1024;
// The most of a name-judged file (.envrc, ...) that is kept to judge it.
constexpr std::size_t kWholeTextBytes = 1024 * 1024;
// The end of the text a cluster file's rules saw last, looked at again with
// the next: more than any of their matches takes.
constexpr std::size_t kClusterCarry = 512;

bool is_line_end(char c) { return c == '\n' || c == '\r'; }

// The bytes within reach while a piece of text is taken: the end of the
// text before it (`history`) and the piece, by their place in the text.
struct Reachable {
  std::string_view history;
  std::string_view piece;
  std::uint64_t at;  // where the piece begins in the text

  std::uint64_t start() const { return at - history.size(); }
  std::uint64_t end() const { return at + piece.size(); }
  char byte(std::uint64_t pos) const {
    return pos < at ? history[static_cast<std::size_t>(pos - start())] : piece[static_cast<std::size_t>(pos - at)];
  }
  // Appends the text's bytes [from, to) to `out`.
  void append(std::string& out, std::uint64_t from, std::uint64_t to) const {
    if (from < at) {
      out.append(history.substr(static_cast<std::size_t>(from - start()),
                                static_cast<std::size_t>(std::min(to, at) - from)));
      from = at;
    }
    if (from < to) out.append(piece.substr(static_cast<std::size_t>(from - at), static_cast<std::size_t>(to - from)));
  }
  // The first line start at or after `from` and not after `anchor`; `from`
  // itself when the line holding the anchor began before it.
  std::uint64_t line_start(std::uint64_t from, std::uint64_t anchor) const {
    if (from == 0) return from;
    for (std::uint64_t pos = from - 1; pos < anchor; ++pos) {
      if (pos >= start() && is_line_end(byte(pos))) return pos + 1;
    }
    return from;
  }
};

// Whether a file's name has rules of its own, which judge its whole text.
bool judged_whole(std::string_view relative_path) {
  const std::string name = lower_name(relative_path);
  return name == ".envrc" || name == ".npmrc" || name == ".yarnrc.yml";
}

std::string_view tail(std::string_view text, std::size_t bytes) {
  return text.substr(text.size() - std::min(text.size(), bytes));
}

}  // namespace

struct CredentialScan::State {
  explicit State(std::string_view relative_path) : path(relative_path), whole_text(judged_whole(relative_path)) {}

  std::string path;
  // A file whose name has rules of its own is judged whole, its text kept.
  bool whole_text;
  std::string whole;
  std::optional<std::string> verdict;
  bool unjudged = false;  // the verdict is a bound's

  // The first bytes, judged by holds_credential once there are enough.
  std::string head;
  bool head_judged = false;

  // The text the marks are looked for in: the bytes read, or a UTF-16
  // text's characters, ASCII as itself and any other as "?", told by the
  // first bytes (sniff_encoding).
  enum class Encoding { Unknown, Bytes, Utf16Little, Utf16Big };
  Encoding encoding = Encoding::Unknown;
  std::size_t undecided = 0;  // bytes read before the encoding was known (in `head`)
  std::optional<char> odd;  // a UTF-16 unit's first byte, its second still to come
  std::string narrowed;     // one piece narrowed

  // Where the marks begin to count: past what holds_credential judges.
  std::uint64_t scan_from = kCredentialHeadBytes;
  std::uint64_t taken = 0;       // text taken
  std::uint64_t scanned_to = 0;  // marks whose anchors lie below were looked for
  std::string gathered;          // short pieces not taken yet
  std::string history;           // the last kHistoryBytes of the text taken
  std::vector<MarkerHit> hits;

  // The stretch of text around the marks met last, judged when its end is
  // reached (or kStretchChunk at a time): its bytes from `stretch_start`,
  // gathered as they come, up to `stretch_end`.
  bool stretch_open = false;
  std::uint64_t stretch_start = 0;
  std::uint64_t stretch_end = 0;
  unsigned stretch_rules = 0;  // what its marks call for
  bool stretch_mid_line = false;  // it begins inside a line
  std::string stretch;
  std::uint64_t judged = 0;

  // What the first bytes or a stretch told of the file: a JSON object; a
  // cluster access file, judged from `cluster_from` on (its users seen yet
  // or not), with the end of the text before (past its users, once seen).
  bool json_object = false;
  bool logins_told = false;  // a container tool's login file ("auths" met)
  bool cluster = false;
  bool users_seen = false;
  std::uint64_t cluster_from = 0;
  std::string cluster_carry;

  void hold(std::string_view what) { verdict = holds(path, what); }

  // Judges the first bytes, and notes what they tell of the rest: whether
  // the file is a JSON object, and whether a cluster access file (its kind
  // found by the marks' search, the pattern run only on the lines around a
  // mark, as the search costs a fraction of the pattern over 64 KiB).
  void judge_head() {
    head_judged = true;
    if ((verdict = holds_credential(path, head))) return;
    const std::optional<std::string> narrowed_head = narrowed_utf16(head);
    const std::string_view text = narrowed_head ? std::string_view(*narrowed_head) : std::string_view(head);
    json_object = json_object_text(text).has_value();
    logins_told = text.find("\"auths\"") != std::string_view::npos;
    hits.clear();
    find_markers(text, 0, text.size(), hits);
    const ClusterPatterns& p = cluster_patterns();
    for (const MarkerHit& hit : hits) {
      const Reach reach = reach_of(hit.marker);
      const std::size_t from = hit.at - std::min(hit.at, reach.before);
      if (hit.marker == Marker::ClusterKind &&
          RE2::PartialMatch(piece(text.substr(from, reach.before + reach.after)), p.kind)) {
        return told_cluster(text, text.size());
      }
    }
  }

  // A cluster access file told by `text`, which ends at `end` in the text:
  // its credentials are looked for after its users, in `text` (which the
  // rules found none in) and then from `end` on.
  void told_cluster(std::string_view text, std::uint64_t end) {
    cluster = true;
    cluster_from = end;
    re2::StringPiece rest = piece(text);
    users_seen = RE2::FindAndConsume(&rest, cluster_patterns().users);
    cluster_carry = tail(users_seen ? std::string_view(rest.data(), rest.size()) : text, kClusterCarry);
  }

  // The bytes read, once their encoding is known (`last`: the file ends
  // here, whatever the bytes told).
  void take_bytes(std::string_view bytes, bool last = false) {
    std::string joined;
    if (encoding == Encoding::Unknown) {
      if (!last && undecided + bytes.size() < kSniffBytes) {
        undecided += bytes.size();
        return;  // held in `head` until there are enough to tell
      }
      if (undecided > 0) {
        joined = head.substr(0, undecided);
        joined.append(bytes);
        bytes = joined;
      }
      const Sniffed sniffed = sniff_encoding(bytes);
      bytes.remove_prefix(sniffed.mark);
      if (sniffed.encoding == TextEncoding::Bytes) {
        encoding = Encoding::Bytes;
      } else {
        encoding = sniffed.encoding == TextEncoding::Utf16Little ? Encoding::Utf16Little : Encoding::Utf16Big;
        scan_from = (kCredentialHeadBytes - sniffed.mark) / 2;
      }
    }
    if (encoding == Encoding::Bytes) return take_text(bytes, false);
    narrowed.clear();
    for (char c : bytes) {
      if (!odd) {
        odd = c;
        continue;
      }
      const auto low = static_cast<unsigned char>(encoding == Encoding::Utf16Little ? *odd : c);
      const auto high = static_cast<unsigned char>(encoding == Encoding::Utf16Little ? c : *odd);
      narrowed += high == 0 && low < 0x80 ? static_cast<char>(low) : '?';
      odd.reset();
    }
    take_text(narrowed, false);
  }

  // Text to look at, short pieces gathered first so that each piece looked
  // at reaches past the marks near its start.
  void take_text(std::string_view text, bool last) {
    // Text well before where the marks count only moves on; what the first
    // piece looked at needs before it lies in that piece.
    if (!last && gathered.empty() && taken + text.size() + kHistoryBytes <= scan_from) {
      taken += text.size();
      history.clear();
      return;
    }
    if (!last && gathered.empty() && text.size() >= kSmallPiece) return look_at(text, false);
    gathered.append(text);
    if (!last && gathered.size() < kSmallPiece) return;
    const std::string piece_text = std::move(gathered);
    gathered.clear();
    look_at(piece_text, last);
  }

  void look_at(std::string_view piece_text, bool last) {
    const Reachable span{history, piece_text, taken};
    // 1. The marks whose anchors have the bytes after them they are told by
    //    (all of them at the end), each opening or widening a stretch.
    const std::uint64_t end = span.end();
    std::uint64_t below = last ? end : end - std::min<std::uint64_t>(end, kMarkerAhead);
    // A mark past the first bytes is judged by what they tell of the file
    // (a JSON object or not): until they are judged, those marks wait.
    if (!head_judged) below = std::min(below, scan_from);
    const std::uint64_t from = std::max(scanned_to, scan_from);
    if (from < below) {
      find(span, from, below);
      scanned_to = below;
      for (const MarkerHit& hit : hits) {
        met(span, hit.at, hit.marker);
        if (verdict) return;
      }
    }
    // 2. The open stretch, as far as this text reaches; closed only once
    //    no mark still to be looked for could widen it.
    advance_stretch(span, end, last ? kEveryMarkMet : below);
    if (verdict) return;
    // 3. A cluster access file from where it was told.
    if (cluster) follow_cluster(span);
    if (verdict) return;
    keep_history(piece_text);
    taken = end;
  }

  // The marks with anchors in [from, below): those near the piece's start
  // in a copy of the bytes around them (the end of the text before and the
  // piece's start), the rest in the piece itself.
  void find(const Reachable& span, std::uint64_t from, std::uint64_t below) {
    hits.clear();
    const std::uint64_t seam_below = std::min(below, span.at + kMarkerBack);
    if (from < seam_below) {
      const std::uint64_t copy_from = std::max(span.start(), from - std::min<std::uint64_t>(from, kMarkerBack));
      std::string seam;
      span.append(seam, copy_from, std::min(span.end(), seam_below + kMarkerAhead));
      find_markers(seam, static_cast<std::size_t>(from - copy_from), static_cast<std::size_t>(seam_below - copy_from),
                   hits);
      for (MarkerHit& hit : hits) hit.at += static_cast<std::size_t>(copy_from);
    }
    const std::uint64_t piece_from = std::max(from, span.at + kMarkerBack);
    if (piece_from < below) {
      const std::size_t first = hits.size();
      find_markers(span.piece, static_cast<std::size_t>(piece_from - span.at), static_cast<std::size_t>(below - span.at),
                   hits);
      for (std::size_t i = first; i < hits.size(); ++i) hits[i].at += static_cast<std::size_t>(span.at);
    }
  }

  void met(const Reachable& span, std::uint64_t anchor, Marker marker) {
    if (marker == Marker::ClusterKeyData) return hold("a cluster login");
    if (marker == Marker::ClientSecret && !json_object) return;
    const Reach reach = reach_of(marker);
    const std::uint64_t from = std::max(span.start(), anchor - std::min<std::uint64_t>(anchor, reach.before));
    const std::uint64_t end = anchor + reach.after;
    // A mark whose text meets the open stretch widens it. Only a mark that
    // opens one looks for its line start, so that the bytes looked at for
    // line starts add up to no more than the text.
    if (stretch_open && from <= stretch_end) {
      stretch_end = std::max(stretch_end, end);
      stretch_rules |= rules_for(marker);
      return;
    }
    if (stretch_open) advance_stretch(span, stretch_end, kEveryMarkMet);  // ends before this mark's text: judged whole now
    if (verdict) return;
    stretch_open = true;
    stretch_start = span.line_start(from, anchor);
    stretch_mid_line =
        stretch_start > 0 && (stretch_start == span.start() || !is_line_end(span.byte(stretch_start - 1)));
    stretch_end = end;
    stretch_rules = rules_for(marker);
    stretch.clear();
  }

  // Gathers the open stretch up to `reach` (or its end), judging it part by
  // part; closes it once judged to its end, when every mark whose text
  // could reach it has been met (the marks with anchors below `met_below`
  // were). Its parts are judged by every rule: the marks that call for
  // rules may still be met further on, and what a part is judged by must
  // not hang on how much of the file a read brought.
  void advance_stretch(const Reachable& span, std::uint64_t reach, std::uint64_t met_below) {
    while (stretch_open && !verdict) {
      const std::uint64_t have = stretch_start + stretch.size();
      const std::uint64_t want = std::min({stretch_end, reach, span.end(), stretch_start + kStretchChunk});
      if (have < want) span.append(stretch, have, want);
      const std::uint64_t now = stretch_start + stretch.size();
      if (now == stretch_end) {
        if (stretch_end + kWidestReachBefore >= met_below) return;  // a mark still to come may widen it
        stretch_open = false;
        judge(stretch, now, stretch_rules);
        return;
      }
      if (stretch.size() < kStretchChunk) return;  // the rest is still to come
      judge(stretch, now, kAllRules);
      stretch_mid_line = !is_line_end(stretch[stretch.size() - kStretchOverlap - 1]);
      stretch.erase(0, stretch.size() - kStretchOverlap);
      stretch_start = now - kStretchOverlap;
    }
  }

  // Judges the open stretch's text, which ends at `end` in the text.
  void judge(std::string_view text, std::uint64_t end, unsigned rules) {
    judged += text.size();
    if (std::optional<std::string_view> what = credential_in(
            text, json_object ? JsonKeyRule::ObjectMember : JsonKeyRule::None, rules, stretch_mid_line,
            logins_told)) {
      return hold(*what);
    }
    logins_told = logins_told || text.find("\"auths\"") != std::string_view::npos;
    if (judged > kJudgedBase + end / 4) {
      unjudged = true;
      return hold("more credential marks than the walk judges");
    }
    if (!cluster && (rules & kClusterRules) != 0 && RE2::PartialMatch(piece(text), cluster_patterns().kind)) {
      told_cluster(text, end);
    }
  }

  // A cluster access file's text from `cluster_from`: its first "users:",
  // then a credential after it.
  void follow_cluster(const Reachable& span) {
    // From where it was told, which may lie before this piece when the
    // stretch that told it waited for marks in this one.
    const std::uint64_t from = std::max(cluster_from, span.start());
    if (from >= span.end()) return;
    std::string text = std::move(cluster_carry);
    span.append(text, from, span.end());
    const ClusterPatterns& p = cluster_patterns();
    re2::StringPiece rest = piece(text);
    if (!users_seen) users_seen = RE2::FindAndConsume(&rest, p.users);
    if (users_seen && RE2::PartialMatch(rest, p.secret)) return hold("a cluster login");
    const std::string_view after = users_seen ? std::string_view(rest.data(), rest.size()) : std::string_view(text);
    cluster_carry = tail(after, kClusterCarry);
    cluster_from = span.end();
  }

  void keep_history(std::string_view piece_text) {
    if (piece_text.size() >= kHistoryBytes) {
      history.assign(tail(piece_text, kHistoryBytes));
      return;
    }
    history.append(piece_text);
    if (history.size() > kHistoryBytes) history.erase(0, history.size() - kHistoryBytes);
  }
};

CredentialScan::CredentialScan(std::string_view relative_path) : state_(std::make_unique<State>(relative_path)) {}

CredentialScan::~CredentialScan() = default;

bool CredentialScan::update(std::string_view bytes) {
  State& s = *state_;
  if (s.verdict) return true;
  if (s.head.size() < kCredentialReadBytes) s.head.append(bytes.substr(0, kCredentialReadBytes - s.head.size()));
  if (s.whole_text) {
    if (s.whole.size() + bytes.size() > kWholeTextBytes) {
      s.verdict = "`" + s.path + "` is too large for its credential rules";
      s.unjudged = true;
      return true;
    }
    s.whole.append(bytes);
  }
  // The first bytes are judged before the text they end in is looked at:
  // what they tell of the file (a JSON object, a cluster access file) holds
  // for the marks after them.
  if (!s.head_judged && s.head.size() >= kCredentialReadBytes) s.judge_head();
  if (!s.verdict) s.take_bytes(bytes);
  return s.verdict.has_value();
}

std::optional<std::string> CredentialScan::finish() {
  State& s = *state_;
  if (s.verdict) return s.verdict;
  if (s.encoding == State::Encoding::Unknown) s.take_bytes({}, true);
  // What the first bytes tell of the file holds for the marks after them.
  if (!s.verdict && !s.head_judged && !s.whole_text) s.judge_head();
  if (!s.verdict) s.take_text({}, true);
  if (!s.verdict && s.stretch_open) {
    s.stretch_open = false;
    s.judge(s.stretch, s.stretch_start + s.stretch.size(), s.stretch_rules);
  }
  if (!s.verdict && s.whole_text) s.verdict = holds_credential(s.path, s.whole);
  return s.verdict;
}

bool CredentialScan::held_unjudged() const { return state_->unjudged; }

}  // namespace vesk::dev_light::rules

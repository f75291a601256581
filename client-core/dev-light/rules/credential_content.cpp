#include "client-core/dev-light/rules/credential_content.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/text/ascii.h"

namespace vesk::dev_light::rules {
namespace {

// An armour line's label is a few words; a line is never looked at further,
// so that a text of many "-----BEGIN " on one long line costs no more than
// its length.
constexpr std::size_t kArmourLineBytes = 128;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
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
// wrapped Base64 stands. Returns how many bytes.
std::size_t decode_base64_start(std::string_view text, std::size_t chars, std::span<char> out) {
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
  while (!decoded.empty() && is_space(decoded.front())) decoded.remove_prefix(1);
  return std::any_of(kKeyStarts.begin(), kKeyStarts.end(), [decoded](std::string_view start) {
    return start.starts_with(decoded) || decoded.starts_with(start);
  });
}

bool looks_like_private_key_start(std::string_view first_bytes);

// Whether a run of Base64 in `text` decodes to a private key (an armour
// line whose label holds "PRIVATE KEY", OpenSSH's binary form): a key kept
// encoded, as in a cluster Secret's "tls.key" or an environment value. Each
// run is decoded from its start, a window of it only, and the runs do not
// overlap, so the work is a few times the text's length.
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
    }
    i = end;
  }
  return false;
}

// The text of the JSON strings in `text`, their escapes decoded: the
// strings of one array follow each other as they stand (the lines of a
// notebook cell make its text again), any other string begins a line of its
// own. A quote left open on its line opens no string. At most twice as
// long as `text`; one pass over it.
class JoinedStrings {
 public:
  explicit JoinedStrings(std::string_view text) : text_(text) {}

  std::string take() {
    std::size_t i = 0;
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
      } else if (!is_space(c)) {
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

bool is_key_json(std::string_view head) {
  std::string_view b = head;
  if (b.starts_with("\xEF\xBB\xBF")) b.remove_prefix(3);
  while (!b.empty() && is_blank(b.front())) b.remove_prefix(1);
  if (!b.starts_with("{")) return false;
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

re2::StringPiece piece(std::string_view text) { return re2::StringPiece(text.data(), text.size()); }

// A key of a YAML mapping or a JSON object, quoted or not, beginning a line
// or after "{", "," or white space; then its ":".
#define VESK_MEMBER(name) R"((?:^|[\s{,])["']?)" name R"(["']?[ \t]*:)"

// A cluster access file: its kind, and, after its "users:", a credential
// with a value (not empty, not an empty string).
bool holds_cluster_login(std::string_view text) {
  static const RE2 kind("(?m)" VESK_MEMBER("kind") R"([ \t]*["']?Config(?:["'\s,}]|$))");
  static const RE2 users("(?m)" VESK_MEMBER("users"));
  static const RE2 secret("(?m)" VESK_MEMBER("(?:token|password|client-key-data|client-secret|id-token|refresh-token|"
                                             "access-token)") R"([ \t]*["']?[^\s"',}\]])");
  if (!RE2::PartialMatch(piece(text), kind)) return false;
  re2::StringPiece rest = piece(text);
  if (!RE2::FindAndConsume(&rest, users)) return false;
  return RE2::PartialMatch(rest, secret);
}

#undef VESK_MEMBER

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
    if (looks_generated(std::string_view(value.data(), value.size()))) return true;
  }
  return false;
}

// Whether an environment variable's name says it holds a secret: a part
// (between "_") that names one, or an ending naming a key; A-Z and a-z
// alike. A name ending in _FILE, _PATH or _DIR names where a secret is
// kept, not the secret.
bool names_a_secret(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kParts = {"secret", "secrets",    "token",  "password",   "passwd",
                                                             "passphrase", "apikey", "credentials", "credential"};
  static constexpr std::array<std::string_view, 3> kEndings = {"_api_key", "_private_key", "_access_key"};
  static constexpr std::array<std::string_view, 3> kPlaces = {"_file", "_path", "_dir"};
  const auto ends_with = [name](std::string_view ending) {
    return name.size() >= ending.size() && text::ascii_iequals(name.substr(name.size() - ending.size()), ending);
  };
  if (std::any_of(kPlaces.begin(), kPlaces.end(), ends_with)) return false;
  for (std::string_view ending : kEndings) {
    if (ends_with(ending) || text::ascii_iequals(name, ending.substr(1))) return true;
  }
  std::string_view rest = name;
  while (true) {
    const std::size_t cut = rest.find('_');
    const std::string_view part = rest.substr(0, cut);
    const auto is_part = [part](std::string_view p) { return text::ascii_iequals(part, p); };
    if (std::any_of(kParts.begin(), kParts.end(), is_part)) return true;
    if (cut == std::string_view::npos) return false;
    rest.remove_prefix(cut + 1);
  }
}

bool is_name_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// An ".envrc" line giving a variable named for a secret a value of its own:
// "export NAME=value" or "NAME=value", the value neither taken from
// elsewhere ("$OTHER", "$(command)", "`command`") nor empty nor a path
// relative to a folder ("./", "../", "~/"). Read line by line, once.
bool exports_a_secret(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.starts_with("export") && line.size() > 6 && (line[6] == ' ' || line[6] == '\t')) {
      line.remove_prefix(6);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    }
    std::size_t n = 0;
    while (n < line.size() && is_name_letter(line[n])) ++n;
    if (n == 0 || n == line.size() || line[n] != '=' || (line[0] >= '0' && line[0] <= '9')) continue;
    const std::string_view name = line.substr(0, n);
    std::string_view value = line.substr(n + 1);
    if (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    if (value.empty() || is_space(value.front()) || value.front() == '"' || value.front() == '\'' ||
        value.front() == '$' || value.front() == '`') {
      continue;
    }
    if (value.starts_with("./") || value.starts_with("../") || value.starts_with("~/")) continue;
    if (names_a_secret(name)) return true;
  }
  return false;
}

// A text saved as UTF-16 (with its byte order mark, as editors and shells
// on Windows write it) narrowed to its ASCII characters, every other one
// as "?", so the rules below read it as they read UTF-8; nothing for any
// other text.
std::optional<std::string> narrowed_utf16(std::string_view head) {
  const bool little = head.starts_with("\xFF\xFE");
  if (!little && !head.starts_with("\xFE\xFF")) return std::nullopt;
  std::string out;
  out.reserve(head.size() / 2);
  for (std::size_t i = 2; i + 1 < head.size(); i += 2) {
    const auto low = static_cast<unsigned char>(little ? head[i] : head[i + 1]);
    const auto high = static_cast<unsigned char>(little ? head[i + 1] : head[i]);
    out += high == 0 && low < 0x80 ? static_cast<char>(low) : '?';
  }
  return out;
}

bool looks_like_private_key_start(std::string_view first_bytes) {
  std::string_view b = first_bytes;
  if (b.starts_with("\xEF\xBB\xBF")) b.remove_prefix(3);
  while (!b.empty() && is_space(b.front())) b.remove_prefix(1);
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

}  // namespace

bool looks_like_private_key(std::string_view first_bytes) { return looks_like_private_key_start(first_bytes); }

std::optional<std::string> holds_credential(std::string_view relative_path, std::string_view head) {
  if (std::optional<std::string> narrowed = narrowed_utf16(head)) {
    return holds_credential(relative_path, *narrowed);
  }
  // Called for every file the walk reads: the reason is put together only
  // for a file that holds one.
  const auto holds = [relative_path](std::string_view what) {
    return "`" + std::string(relative_path) + "` holds " + std::string(what);
  };
  if (looks_like_private_key_start(head) || holds_private_key_block(head, Armour::AloneOrWithBody) ||
      holds_encoded_key(head)) {
    return holds("a private key");
  }
  // The same in the text of its strings, where a key's lines may stand one
  // to a string.
  if (head.find('"') != std::string_view::npos) {
    const std::string strings = JoinedStrings(head).take();
    if (holds_private_key_block(strings, Armour::WithBody) || holds_encoded_key(strings)) {
      return holds("a private key");
    }
  }
  if (is_key_json(head)) return holds("a service account's or an OAuth client's key");
  if (holds_vpn_key(head)) return holds("a VPN key");
  if (head.find("client-key-data") != std::string_view::npos || holds_cluster_login(head)) {
    return holds("a cluster login");
  }
  if (holds_cloud_secret_key(head)) return holds("a cloud secret access key");
  const std::size_t slash = relative_path.rfind('/');
  const std::string name = text::ascii_lower(relative_path.substr(slash == std::string_view::npos ? 0 : slash + 1));
  if (holds_registry_login(name, head)) return holds("a package registry login");
  if (name == ".envrc" && exports_a_secret(head)) return holds("an environment secret");
  return std::nullopt;
}

}  // namespace vesk::dev_light::rules

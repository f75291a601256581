#include "client-core/dev-light/rules/secret_paths.h"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <vector>

#include "base/text/ascii.h"

namespace vesk::dev_light::rules {
namespace {

constexpr std::array<std::string_view, 4> kMarkers = {"token", "secret", "credential", "password"};

// Credential files by their exact lower-cased name: the lists of keys
// allowed to log in, and the credential and token files of package
// managers, databases, git, cloud and secret-store tools, and of web
// frameworks' secret stores. The cloud tools' own files (the token caches
// and logins of their command lines) are held back wherever they were
// copied to, as well as in their folders (kKeyFolders).
constexpr std::string_view kExactNames[] = {
    ".netrc", "_netrc", ".pgpass", ".my.cnf", ".git-credentials", ".pypirc", ".vault-token",
    ".dockercfg", ".s3cfg", ".boto", ".htpasswd", "authorized_keys", "authorized_keys2", "credentials",
    "credentials.json", "credentials.toml", "credentials.tfrc.json", "secrets.yml", "secrets.yaml", "secrets.json",
    "secrets.toml", "serviceaccountkey.json", ".vesk-mcp-secrets.json", "credentials.db", "access_tokens.db",
    "application_default_credentials.json", "accesstokens.json", "msal_token_cache.json", "rclone.conf",
    // A cluster's access file under its usual name, an OAuth client's
    // token and a package manager's login as their tools save them, an
    // infrastructure tool's login.
    "kubeconfig", "token.json", "auth.json", ".terraformrc", "terraform.rc"};

// Files whose name alone does not say they hold a credential: the walk
// reads them and holds back the ones that do (holds_credential); a
// delivery, which sees no content first, refuses them by name.
constexpr std::string_view kJudgedByContent[] = {".npmrc", ".yarnrc.yml"};

// SSH private keys by their default names and whatever follows them
// (id_rsa_deploy, id_ed25519_github, id_rsa.bak; the "_sk" ones are handles
// of keys held by a security key), but not their public halves (".pub").
constexpr std::string_view kKeyNamePrefixes[] = {"id_rsa", "id_dsa", "id_ecdsa", "id_ed25519"};

// Environment files: the name alone, or followed by a dot and anything
// (.env.local): the usual one and a serverless worker's local one; and any
// name ending in ".env" (production.env). The templates a project keeps
// beside them hold no values and go.
constexpr std::string_view kEnvironmentFiles[] = {".env", ".dev.vars"};
constexpr std::string_view kEnvironmentTemplates[] = {".env.example", ".env.sample", ".env.template"};

// Names made of a fixed beginning and ending: OAuth client secrets as the
// consoles download them (client_secret_<id>.json) and service-account
// keys by their usual names.
struct NamePattern {
  std::string_view begins;
  std::string_view ends;
};
constexpr NamePattern kNamePatterns[] = {
    {"client_secret", ".json"}, {"service-account", ".json"}, {"service_account", ".json"}};

// Files that are credentials only in the folder that gives them their
// meaning: a repository's config (remote addresses with their passwords,
// the programs git starts), the container registries' logins, a cluster's
// access file.
struct InFolder {
  std::string_view folder;
  std::string_view name;
};
constexpr InFolder kInFolder[] = {{".git", "config"},   {".docker", "config.json"}, {"kube", "admin.conf"},
                                   {".kube", "admin.conf"}, {".kube", "config"}};

// Key and certificate stores, signing keys of app stores (.p8), Kerberos
// key tables and password databases by their endings, and the copies of
// them kept aside (".bak", ".old"). A ".pem" may be a certificate alone,
// which goes: the walk judges it by its content (a private key block), a
// delivery by its name.
constexpr std::string_view kKeyEndings[] = {".key", ".pfx", ".p12", ".asc", ".gpg", ".keystore",
                                            ".jks", ".ppk", ".p8",  ".keytab", ".kdbx"};
constexpr std::string_view kPemEnding = ".pem";
constexpr std::string_view kCopyEndings[] = {".bak", ".old"};

// `name` without the copy endings it carries ("server.key.bak.old" ->
// "server.key").
std::string_view without_copy_endings(std::string_view name) {
  for (bool cut = true; cut;) {
    cut = false;
    for (std::string_view ending : kCopyEndings) {
      if (name.size() > ending.size() && name.ends_with(ending)) {
        name.remove_suffix(ending.size());
        cut = true;
      }
    }
  }
  return name;
}

// An infrastructure tool's state (every secret of what it manages, in the
// clear), with its backups: "*.tfstate", "*.tfstate.*".
bool is_infrastructure_state(std::string_view name) {
  return name.ends_with(".tfstate") || name.find(".tfstate.") != std::string_view::npos;
}

bool is_environment_file(std::string_view name) {
  if (std::find(std::begin(kEnvironmentTemplates), std::end(kEnvironmentTemplates), name) !=
      std::end(kEnvironmentTemplates)) {
    return false;
  }
  for (std::string_view env : kEnvironmentFiles) {
    if (name == env || (name.starts_with(env) && name.size() > env.size() && name[env.size()] == '.')) return true;
  }
  return name.ends_with(".env");
}

// `previous` is the lower-cased segment before `name` (empty and "." ones
// passed over), empty for the first. `by_name_only`: the names the walk
// judges by content are refused too (a delivery sees no content first).
bool is_credential_file(std::string_view name, std::string_view previous, bool by_name_only) {
  // A copy kept aside holds the same values (prod.env.bak).
  if (is_environment_file(name) || is_environment_file(without_copy_endings(name))) return true;
  if (std::find(std::begin(kExactNames), std::end(kExactNames), name) != std::end(kExactNames)) return true;
  if (by_name_only &&
      std::find(std::begin(kJudgedByContent), std::end(kJudgedByContent), name) != std::end(kJudgedByContent)) {
    return true;
  }
  for (std::string_view prefix : kKeyNamePrefixes) {
    if (name.starts_with(prefix) && !name.ends_with(".pub")) return true;
  }
  for (const NamePattern& p : kNamePatterns) {
    if (name.size() >= p.begins.size() + p.ends.size() && name.starts_with(p.begins) && name.ends_with(p.ends)) {
      return true;
    }
  }
  // Cloud service-account keys as their console names them
  // (<project>-firebase-adminsdk-<id>.json).
  if (name.find("adminsdk") != std::string_view::npos && name.ends_with(".json")) return true;
  if (is_infrastructure_state(name)) return true;
  for (const InFolder& f : kInFolder) {
    if (name == f.name && previous == f.folder) return true;
  }
  const std::string_view kept = without_copy_endings(name);
  if (by_name_only && kept.ends_with(kPemEnding)) return true;
  return std::any_of(std::begin(kKeyEndings), std::end(kKeyEndings),
                     [kept](std::string_view ending) { return kept.ends_with(ending); });
}

// Which rules a segment is held to.
enum class Rules {
  Delivery,  // every segment: the markers, the credential files, the key folders
  Walk,      // the file rule on the last segment, the key folders on every one
  Folder,    // the key folders on every segment
};

std::optional<std::string> first_refused_segment(std::string_view relative_path, Rules rules) {
  std::string previous;
  std::size_t start = 0;
  while (start <= relative_path.size()) {
    const std::size_t end = std::min(relative_path.find('/', start), relative_path.size());
    const std::string_view segment = relative_path.substr(start, end - start);
    const bool last = end == relative_path.size();
    start = end + 1;
    // "." names the same folder and matches nothing itself.
    if (segment.empty() || segment == ".") continue;
    std::string lower = text::ascii_lower(segment);
    if (rules == Rules::Delivery) {
      for (std::string_view marker : kMarkers) {
        if (lower.find(marker) != std::string::npos) {
          return "segment `" + std::string(segment) + "` matches a secret marker";
        }
      }
    }
    const bool file_rule = rules == Rules::Delivery || (rules == Rules::Walk && last);
    if (file_rule && is_credential_file(lower, previous, rules == Rules::Delivery)) {
      return "segment `" + std::string(segment) + "` is a credential file";
    }
    if (is_key_folder(previous, lower)) return "segment `" + std::string(segment) + "` is a key folder";
    previous = std::move(lower);
  }
  return std::nullopt;
}

// Matches `text` against a pattern of the operator's setting: "**/" no
// folder or any run of them, "**" any run, "*" a run without "/", every
// other byte itself. Settled position by position, so the work is the
// pattern's length times the text's.
bool pattern_matches(std::string_view text, std::string_view pattern) {
  std::vector<char> at(text.size() + 1, 0);  // at[j]: the pattern so far matches text[0, j)
  std::vector<char> next(text.size() + 1, 0);
  at[0] = 1;
  for (std::size_t i = 0; i < pattern.size();) {
    std::fill(next.begin(), next.end(), 0);
    if (pattern.substr(i).starts_with("**/")) {
      bool earlier = false;  // some at[k] with k < j
      for (std::size_t j = 0; j <= text.size(); ++j) {
        next[j] = at[j] || (earlier && text[j - 1] == '/');
        earlier = earlier || at[j];
      }
      i += 3;
    } else if (pattern[i] == '*') {
      const bool any = i + 1 < pattern.size() && pattern[i + 1] == '*';
      for (std::size_t j = 0; j <= text.size(); ++j) {
        if (at[j] || (j > 0 && next[j - 1] && (any || text[j - 1] != '/'))) next[j] = 1;
      }
      i += any ? 2 : 1;
    } else {
      for (std::size_t j = 0; j < text.size(); ++j) {
        if (at[j] && text[j] == pattern[i]) next[j + 1] = 1;
      }
      ++i;
    }
    at.swap(next);
  }
  return at[text.size()] != 0;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

bool is_key_folder(std::string_view previous, std::string_view lower) {
  for (std::string_view folder : kKeyFolders) {
    const std::size_t slash = folder.find('/');
    if (slash == std::string_view::npos ? lower == folder
                                        : previous == folder.substr(0, slash) && lower == folder.substr(slash + 1)) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> parse_secret_patterns(const std::optional<std::string>& setting) {
  std::vector<std::string> patterns;
  if (!setting) return patterns;
  std::string_view rest = *setting;
  while (true) {
    const std::size_t comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    while (!piece.empty() && is_space(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && is_space(piece.back())) piece.remove_suffix(1);
    if (!piece.empty()) patterns.push_back(text::ascii_lower(piece));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return patterns;
}

bool looks_like_private_key(std::string_view first_bytes) {
  std::string_view b = first_bytes;
  if (b.starts_with("\xEF\xBB\xBF")) b.remove_prefix(3);
  while (!b.empty() && is_space(b.front())) b.remove_prefix(1);
  if (b.starts_with("openssh-key-v1") || b.starts_with("PuTTY-User-Key-File-")) return true;
  for (std::string_view dashes : {std::string_view("-----"), std::string_view("----")}) {
    const std::string begin = std::string(dashes) + (dashes.size() == 5 ? "BEGIN " : " BEGIN ");
    if (!b.starts_with(begin)) continue;
    // The label runs to the closing dashes on the same line.
    const std::string_view line = b.substr(0, b.find_first_of("\r\n"));
    const std::size_t close = line.find(dashes, begin.size());
    if (close == std::string_view::npos) return false;
    return line.substr(begin.size(), close - begin.size()).find("PRIVATE KEY") != std::string_view::npos;
  }
  return false;
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Whether the text before `at` on its line is blank (the line starts there).
bool starts_line(std::string_view head, std::size_t at) {
  while (at > 0 && (head[at - 1] == ' ' || head[at - 1] == '\t')) --at;
  return at == 0 || head[at - 1] == '\n' || head[at - 1] == '\r';
}

bool is_base64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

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

// A PEM or SSH2 armour line anywhere whose label holds "PRIVATE KEY"
// ("-----BEGIN RSA PRIVATE KEY-----", "-----BEGIN PGP PRIVATE KEY BLOCK-----",
// "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----"), standing on a line of its
// own as armour does, or anywhere followed by a key's body (a source or a
// document that merely quotes the line inside other text is no key), or a
// PuTTY key file's first line at the start of a line.
bool holds_private_key_block(std::string_view head) {
  for (std::string_view begin : {std::string_view("-----BEGIN "), std::string_view("---- BEGIN ")}) {
    const std::string_view dashes = begin.substr(0, begin.find(' ') == 4 ? 4 : 5);
    for (std::size_t at = head.find(begin); at != std::string_view::npos; at = head.find(begin, at + 1)) {
      const std::string_view rest = head.substr(at + begin.size());
      const std::string_view line = rest.substr(0, std::min(rest.find_first_of("\r\n"), rest.size()));
      const std::size_t close = line.find(dashes);
      if (close == std::string_view::npos) continue;
      if (line.substr(0, close).find("PRIVATE KEY") == std::string_view::npos) continue;
      std::size_t end = close + dashes.size();
      while (end < line.size() && line[end] == '-') ++end;
      std::string_view after = line.substr(end);
      while (!after.empty() && is_blank(after.front())) after.remove_prefix(1);
      if (after.empty() && starts_line(head, at)) return true;
      if (followed_by_key_body(rest.substr(end))) return true;
    }
  }
  for (std::size_t at = head.find("PuTTY-User-Key-File-"); at != std::string_view::npos;
       at = head.find("PuTTY-User-Key-File-", at + 1)) {
    if (starts_line(head, at)) return true;
  }
  return false;
}

// Whether a JSON text's object holds the member `name` with the string
// value `value` ("type": "service_account"), or the member at all when
// `value` is empty. Judged on the text: the members of a key file are
// plain, and a file cut at 64 KiB is no JSON any more.
bool holds_member(std::string_view json, std::string_view name, std::string_view value) {
  const std::string quoted = "\"" + std::string(name) + "\"";
  for (std::size_t at = json.find(quoted); at != std::string_view::npos; at = json.find(quoted, at + 1)) {
    std::size_t i = at + quoted.size();
    while (i < json.size() && is_blank(json[i])) ++i;
    if (i >= json.size() || json[i] != ':') continue;
    if (value.empty()) return true;
    ++i;
    while (i < json.size() && is_blank(json[i])) ++i;
    if (json.substr(i).starts_with("\"" + std::string(value) + "\"")) return true;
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

}  // namespace

bool looks_like_private_key_anywhere(std::string_view head) {
  return looks_like_private_key(head) || holds_private_key_block(head);
}

namespace {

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

}  // namespace

std::optional<std::string> holds_credential(std::string_view relative_path, std::string_view head) {
  if (std::optional<std::string> narrowed = narrowed_utf16(head)) {
    return holds_credential(relative_path, *narrowed);
  }
  // Called for every file the walk reads: the reason is put together only
  // for a file that holds one.
  const auto holds = [relative_path](std::string_view what) {
    return "`" + std::string(relative_path) + "` holds " + std::string(what);
  };
  if (looks_like_private_key_anywhere(head)) return holds("a private key");
  if (is_key_json(head)) return holds("a service account's or an OAuth client's key");
  if (holds_vpn_key(head)) return holds("a VPN key");
  if (head.find("client-key-data") != std::string_view::npos) return holds("a cluster client key");
  const std::size_t slash = relative_path.rfind('/');
  const std::string name = text::ascii_lower(relative_path.substr(slash == std::string_view::npos ? 0 : slash + 1));
  if (holds_registry_login(name, head)) return holds("a package registry login");
  return std::nullopt;
}

std::optional<std::string> is_secret_path(std::string_view relative_path) {
  return first_refused_segment(relative_path, Rules::Delivery);
}

std::optional<std::string> is_walk_secret_path(std::string_view relative_path,
                                               std::span<const std::string> patterns) {
  if (auto reason = first_refused_segment(relative_path, Rules::Walk)) return reason;
  if (patterns.empty()) return std::nullopt;
  const std::string lower = text::ascii_lower(relative_path);
  const std::size_t slash = lower.rfind('/');
  const std::string_view name = std::string_view(lower).substr(slash == std::string::npos ? 0 : slash + 1);
  for (const std::string& pattern : patterns) {
    const bool whole = pattern.find('/') != std::string::npos;
    if (pattern_matches(whole ? std::string_view(lower) : name, pattern)) {
      return "path `" + std::string(relative_path) + "` matches the secret pattern `" + pattern + "`";
    }
  }
  return std::nullopt;
}

std::optional<std::string> is_walk_secret_folder(std::string_view relative_path) {
  return first_refused_segment(relative_path, Rules::Folder);
}

}  // namespace vesk::dev_light::rules

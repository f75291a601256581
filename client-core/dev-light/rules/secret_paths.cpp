#include "client-core/dev-light/rules/secret_paths.h"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <vector>

#include "base/text/ascii.h"
#include "base/text/path_names.h"
#include "base/text/white_space.h"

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
// reads them and holds back the ones that do (credential_content.h); a
// delivery, which sees no content first, refuses them by name.
constexpr std::string_view kJudgedByContent[] = {".npmrc", ".yarnrc.yml"};

// SSH private keys by their default names and whatever follows them
// (id_rsa_deploy, id_ed25519_github, id_rsa.bak; the "_sk" ones are handles
// of keys held by a security key), but not their public halves (".pub").
constexpr std::string_view kKeyNamePrefixes[] = {"id_rsa", "id_dsa", "id_ecdsa", "id_ed25519"};

// Environment files: the name alone, or followed by a dot and anything
// (.env.local, .env.example): the usual one and a serverless worker's
// local one; and any name ending in ".env" (production.env). The walk
// leaves out the templates a project keeps beside them too, whatever they
// hold; a delivery may write them (kEnvironmentTemplates).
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

// Key and certificate stores (a ".pem" too, a certificate alone
// included), signing keys of app stores (.p8), Kerberos key tables and
// password databases by their endings, and the copies of them kept aside
// (".bak", ".old").
constexpr std::string_view kKeyEndings[] = {".pem", ".key", ".pfx", ".p12",    ".asc", ".gpg",
                                            ".keystore", ".jks", ".ppk", ".p8", ".keytab", ".kdbx"};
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

// `templates`: whether the templates count (the walk's list) or go (a
// delivery's).
bool is_environment_file(std::string_view name, bool templates) {
  if (!templates && std::find(std::begin(kEnvironmentTemplates), std::end(kEnvironmentTemplates), name) !=
                        std::end(kEnvironmentTemplates)) {
    return false;
  }
  for (std::string_view env : kEnvironmentFiles) {
    if (name == env || (name.starts_with(env) && name.size() > env.size() && name[env.size()] == '.')) return true;
  }
  return name.ends_with(".env");
}

// `previous` is the lower-cased segment before `name` (empty and "." ones
// passed over), empty for the first. `by_name_only`: a delivery's list,
// which sees no content first: the names the walk judges by content are
// refused too, and the environment templates go.
bool is_credential_file(std::string_view name, std::string_view previous, bool by_name_only) {
  // A copy kept aside holds the same values (prod.env.bak).
  const bool templates = !by_name_only;
  if (is_environment_file(name, templates) || is_environment_file(without_copy_endings(name), templates)) return true;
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
  const std::vector<std::string_view> segments = text::path_segments(relative_path);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string_view segment = segments[i];
    const bool last = i + 1 == segments.size();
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
    const std::string_view piece = text::trim_ascii_space(rest.substr(0, comma));
    if (!piece.empty()) patterns.push_back(text::ascii_lower(piece));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return patterns;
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

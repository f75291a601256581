#include "client-core/dev-light/rules/secret_paths.h"

#include <algorithm>
#include <array>
#include <span>

#include "base/text/ascii.h"

namespace vesk::dev_light::rules {
namespace {

constexpr std::array<std::string_view, 4> kMarkers = {"token", "secret", "credential", "password"};

// Credential files by their exact lower-cased name: SSH private keys by
// their default names (the "_sk" ones are handles of keys held by a
// security key) and PuTTY's, the lists of keys allowed to log in, and the
// credential and token files of package managers, databases, git, cloud and
// secret-store tools, and of web frameworks' secret stores.
constexpr std::string_view kExactNames[] = {
    ".npmrc", ".netrc", "_netrc", ".pgpass", ".my.cnf", ".git-credentials", ".pypirc", ".vault-token",
    ".dockercfg", ".s3cfg", ".boto", ".htpasswd", "id_rsa", "id_dsa", "id_ecdsa", "id_ed25519", "id_ecdsa_sk",
    "id_ed25519_sk", "authorized_keys", "authorized_keys2", "credentials", "credentials.json", "credentials.toml",
    "credentials.tfrc.json", "secrets.yml", "secrets.yaml", "secrets.json", "secrets.toml", "serviceaccountkey.json",
    ".vesk-mcp-secrets.json"};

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
constexpr InFolder kInFolder[] = {{".git", "config"}, {".docker", "config.json"}, {".kube", "config"}};

constexpr std::string_view kKeyEndings[] = {".pem", ".key", ".pfx", ".p12", ".asc", ".gpg", ".keystore", ".jks", ".ppk"};

// `previous` is the lower-cased segment before `name` (empty and "." ones
// passed over), empty for the first.
bool is_credential_file(std::string_view name, std::string_view previous) {
  if (name == ".env" || name.starts_with(".env.")) return true;
  if (std::find(std::begin(kExactNames), std::end(kExactNames), name) != std::end(kExactNames)) return true;
  for (const NamePattern& p : kNamePatterns) {
    if (name.size() >= p.begins.size() + p.ends.size() && name.starts_with(p.begins) && name.ends_with(p.ends)) {
      return true;
    }
  }
  for (const InFolder& f : kInFolder) {
    if (name == f.name && previous == f.folder) return true;
  }
  return std::any_of(std::begin(kKeyEndings), std::end(kKeyEndings),
                     [name](std::string_view ending) { return name.ends_with(ending); });
}

bool is_key_folder(std::string_view lower) {
  return std::find(kKeyFolders.begin(), kKeyFolders.end(), lower) != kKeyFolders.end();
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
    if (file_rule && is_credential_file(lower, previous)) {
      return "segment `" + std::string(segment) + "` is a credential file";
    }
    if (is_key_folder(lower)) return "segment `" + std::string(segment) + "` is a key folder";
    previous = std::move(lower);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> is_secret_path(std::string_view relative_path) {
  return first_refused_segment(relative_path, Rules::Delivery);
}

std::optional<std::string> is_walk_secret_path(std::string_view relative_path) {
  return first_refused_segment(relative_path, Rules::Walk);
}

std::optional<std::string> is_walk_secret_folder(std::string_view relative_path) {
  return first_refused_segment(relative_path, Rules::Folder);
}

}  // namespace vesk::dev_light::rules

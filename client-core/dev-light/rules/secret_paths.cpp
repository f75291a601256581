#include "client-core/dev-light/rules/secret_paths.h"

#include <algorithm>
#include <array>
#include <span>

#include "base/text/ascii.h"

namespace vesk::dev_light::rules {
namespace {

constexpr std::array<std::string_view, 4> kMarkers = {"token", "secret", "credential", "password"};

// `previous` is the lower-cased segment before `name` (empty and "." ones
// passed over), empty for the first.
bool is_credential_file(std::string_view name, std::string_view previous) {
  if (name == ".env" || name.starts_with(".env.")) return true;
  // SSH private keys by their default names (the "_sk" ones are handles of
  // keys held by a security key), the lists of keys allowed to log in, and
  // the credential files of package managers, databases and git.
  for (std::string_view exact : {".npmrc", ".netrc", ".pgpass", ".git-credentials", "id_rsa", "id_dsa", "id_ecdsa",
                                 "id_ed25519", "id_ecdsa_sk", "id_ed25519_sk", "authorized_keys", "authorized_keys2",
                                 "credentials", ".vesk-mcp-secrets.json"}) {
    if (name == exact) return true;
  }
  // A repository's own config holds remote addresses with their passwords
  // and the programs git starts.
  if (name == "config" && previous == ".git") return true;
  for (std::string_view ending : {".pem", ".key", ".pfx", ".p12", ".asc", ".gpg", ".keystore", ".jks"}) {
    if (name.ends_with(ending)) return true;
  }
  return false;
}

std::optional<std::string> first_refused_segment(std::string_view relative_path, bool markers) {
  std::string previous;
  std::size_t start = 0;
  while (start <= relative_path.size()) {
    const std::size_t end = std::min(relative_path.find('/', start), relative_path.size());
    const std::string_view segment = relative_path.substr(start, end - start);
    start = end + 1;
    // "." names the same folder and matches nothing itself.
    if (segment.empty() || segment == ".") continue;
    std::string lower = text::ascii_lower(segment);
    const auto tested = markers ? std::span<const std::string_view>(kMarkers) : std::span<const std::string_view>();
    for (std::string_view marker : tested) {
      if (lower.find(marker) != std::string::npos) {
        return "segment `" + std::string(segment) + "` matches a secret marker";
      }
    }
    if (is_credential_file(lower, previous)) return "segment `" + std::string(segment) + "` is a credential file";
    if (std::find(kKeyFolders.begin(), kKeyFolders.end(), lower) != kKeyFolders.end()) {
      return "segment `" + std::string(segment) + "` is a key folder";
    }
    previous = std::move(lower);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> is_secret_path(std::string_view relative_path) {
  return first_refused_segment(relative_path, true);
}

std::optional<std::string> is_walk_secret_path(std::string_view relative_path) {
  return first_refused_segment(relative_path, false);
}

}  // namespace vesk::dev_light::rules

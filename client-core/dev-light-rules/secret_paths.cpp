/*
 * Decides whether a relative path passes through anything that looks like a secret, and says why.
 * is_secret_path goes through the segments from the left, folders included, and stops at the first
 * one that contains a marker word or is a known credential file.
 */
#include "client-core/dev-light-rules/secret_paths.h"

#include <algorithm>

#include "base/text/ascii.h"

namespace vesk::dev_light_rules {
namespace {

// Expects a lower-case name, as the comparisons are exact.
bool is_credential_file(const std::string& name) {
  if (name == ".env" || name.starts_with(".env.")) return true;
  for (std::string_view exact : {".npmrc", ".netrc", ".pgpass", ".git-credentials", "id_rsa", "id_dsa", "id_ecdsa",
                                 "id_ed25519"}) {
    if (name == exact) return true;
  }
  for (std::string_view ending : {".pem", ".key", ".pfx", ".p12", ".asc", ".gpg", ".keystore", ".jks"}) {
    if (name.ends_with(ending)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> is_secret_path(std::string_view relative_path) {
  std::size_t start = 0;
  while (start <= relative_path.size()) {
    // For the last segment find returns npos, which min turns into the length; start then passes
    // the end and the loop stops.
    const std::size_t end = std::min(relative_path.find('/', start), relative_path.size());
    const std::string_view segment = relative_path.substr(start, end - start);
    start = end + 1;
    if (segment.empty()) continue;
    const std::string lower = text::ascii_lower(segment);
    for (std::string_view marker : {"token", "secret", "credential", "password"}) {
      if (lower.find(marker) != std::string::npos) {
        return "segment `" + std::string(segment) + "` matches a secret marker";
      }
    }
    if (is_credential_file(lower)) return "segment `" + std::string(segment) + "` is a credential file";
  }
  return std::nullopt;
}

}  // namespace vesk::dev_light_rules

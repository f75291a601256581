#pragma once
// The secret deny-lists of dev-light workspaces. A relative path the walk's
// list refuses never leaves the device and is never written from outside:
// the workspace walk leaves it out of every snapshot (so it is neither
// announced nor uploaded, nor part of the tree hash), and neither a base's
// materialisation nor an alignment writes it. Deliveries are held to a list
// of their own, which also refuses every segment carrying a secret marker
// and the names the walk judges by what they hold, and lets the templates
// of environment files (.env.example) through. What a file holds is judged
// in credential_content.h.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::dev_light::rules {

// Folders that hold login and signing keys, and the folders where tools keep
// their logins and tokens (cloud command lines, the code host's command
// line, a sync tool, an infrastructure tool, clusters): no path may pass
// through them, and no workspace root may lie in one (see
// protected_roots.h). An entry with a "/" is that folder below the other
// (".config/gcloud"). Compared with A-Z lower-cased. A ".docker" folder is
// a project's own folder of container files as often as the container
// tool's: it is held back whole only where it holds the registries' login
// file (kDockerLogin, which goes nowhere by its name anyway).
inline constexpr std::array<std::string_view, 9> kKeyFolders = {
    ".ssh", ".gnupg", ".aws", ".azure", ".kube", ".terraform.d", ".config/gcloud", ".config/gh", ".config/rclone"};
inline constexpr std::string_view kDockerFolder = ".docker";
inline constexpr std::string_view kDockerLogin = "config.json";

// Whether the segment `lower` is a key folder, `previous` being the segment
// before it (both A-Z lower-cased; empty for the first).
bool is_key_folder(std::string_view previous, std::string_view lower);

// Nothing when the relative path (segments separated by "/") may travel;
// otherwise why not, for the first refused segment from the left:
// "segment `<segment>` matches a secret marker" (token, secret, credential,
// password anywhere in it), "segment `<segment>` is a credential file"
// (environment files; SSH, PuTTY and signing keys and authorised-key lists;
// the credential and token files of package managers, databases, git,
// container registries, clusters, cloud and secret-store tools; OAuth client
// secrets and service-account keys by their usual names; key and
// certificate stores by extension) or "segment `<segment>` is a key folder"
// (a segment of kKeyFolders). Only A-Z are lower-cased before comparing;
// the segment is shown as written. Empty segments match nothing.
std::optional<std::string> is_secret_path(std::string_view relative_path);

// The walk's list for a file at `relative_path`, with the same texts: the
// credential-file names hold for its own name only (a folder named
// `credentials` or `.env` is an ordinary folder), every ".env" and
// ".env.*" the templates included, the key folders for every segment, and
// there are no markers. The markers are a delivery's own: they
// would leave ordinary sources (tokenizer.ts, PasswordReset.tsx,
// credentials-form.js, design tokens) out of every push, and a base naming
// them would then look deleted or in conflict.
// Then the operator's own `patterns` (see parse_secret_patterns): "path
// `<path>` matches the secret pattern `<pattern>`".
std::optional<std::string> is_walk_secret_path(std::string_view relative_path,
                                               std::span<const std::string> patterns = {});

// The operator's further secret patterns from their setting: globs separated
// by ",", each trimmed of white space, empty ones dropped, A-Z lower-cased.
// A pattern without "/" is matched against a file's own name, one with "/"
// against its whole relative path; "*" matches a run of characters without
// "/", "**" any run, every other character itself; A-Z lower-cased on both
// sides. Unset: none.
std::vector<std::string> parse_secret_patterns(const std::optional<std::string>& setting);

// The walk's list for a folder at `relative_path`: only the key folders, on
// every segment ("segment `<segment>` is a key folder").
std::optional<std::string> is_walk_secret_folder(std::string_view relative_path);

}  // namespace vesk::dev_light::rules

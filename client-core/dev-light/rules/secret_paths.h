#pragma once
// The secret deny-lists of dev-light workspaces. A relative path the walk's
// list refuses never leaves the device and is never written from outside:
// the workspace walk leaves it out of every snapshot (so it is neither
// announced nor uploaded, nor part of the tree hash), and neither a base's
// materialisation nor an alignment writes it. Deliveries are held to a wider
// list, which also refuses every segment carrying a secret marker.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::dev_light::rules {

// Folders that hold login and signing keys: no path may pass through them,
// and no workspace root may lie in one (see protected_roots.h). Compared
// with A-Z lower-cased.
inline constexpr std::array<std::string_view, 2> kKeyFolders = {".ssh", ".gnupg"};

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
// `credentials` or `.env` is an ordinary folder), the key folders for every
// segment, and there are no markers. The markers are a delivery's own: they
// would leave ordinary sources (tokenizer.ts, PasswordReset.tsx,
// credentials-form.js, design tokens) out of every push, and a base naming
// them would then look deleted or in conflict.
std::optional<std::string> is_walk_secret_path(std::string_view relative_path);

// The walk's list for a folder at `relative_path`: only the key folders, on
// every segment ("segment `<segment>` is a key folder").
std::optional<std::string> is_walk_secret_folder(std::string_view relative_path);

}  // namespace vesk::dev_light::rules

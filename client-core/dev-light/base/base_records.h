#pragma once
// The records canonical bases travel in. Every one is read from a JSON
// object (members in any order, unknown members ignored, a repeated member
// refused) or from an array of its member values in the order declared here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "json/core/record.h"

namespace vesk::dev_light::base {

// One published canonical base. Nothing here checks the form of the texts:
// the users of a hash or a commit id test what they rely on.
struct BaseRef {
  std::string canonical_manifest_hash;
  std::optional<std::string> canonical_commit_sha;
  std::optional<std::string> published_at;  // the server's text, never interpreted

  bool operator==(const BaseRef&) const = default;
};

struct LatestBaseResponse {
  BaseRef ref;
};

struct SnapshotFile {
  std::string path;  // relative to the workspace root, "/"-separated
  std::string sha256;
  std::uint64_t size = 0;

  bool operator==(const SnapshotFile&) const = default;
};

struct SnapshotManifest {
  std::string manifest_hash;  // as the sender states it, not recomputed
  std::vector<SnapshotFile> files;

  bool operator==(const SnapshotManifest&) const = default;
};

struct BaseManifestResponse {
  std::optional<BaseRef> ref;
  SnapshotManifest manifest;
};

inline auto json_describe(json::Of<BaseRef>) {
  return json::record<BaseRef>(
      "BaseRef", json::required("canonicalManifestHash", &BaseRef::canonical_manifest_hash).at_most(json::kDigestBytes),
      json::optional("canonicalCommitSha", &BaseRef::canonical_commit_sha).at_most(json::kDigestBytes),
      json::optional("publishedAt", &BaseRef::published_at).at_most(json::kNameBytes));
}
inline auto json_describe(json::Of<LatestBaseResponse>) {
  return json::record<LatestBaseResponse>("LatestBaseResponse", json::required("ref", &LatestBaseResponse::ref));
}
inline auto json_describe(json::Of<SnapshotFile>) {
  return json::record<SnapshotFile>("SnapshotFile", json::required("path", &SnapshotFile::path).at_most(json::kPathBytes),
                                    json::required("sha256", &SnapshotFile::sha256).at_most(json::kDigestBytes),
                                    json::required("size", &SnapshotFile::size));
}
inline auto json_describe(json::Of<SnapshotManifest>) {
  return json::record<SnapshotManifest>("SnapshotManifest",
                                        json::required("manifestHash", &SnapshotManifest::manifest_hash)
                                            .at_most(json::kDigestBytes),
                                        json::required("files", &SnapshotManifest::files));
}
inline auto json_describe(json::Of<BaseManifestResponse>) {
  return json::record<BaseManifestResponse>("BaseManifestResponse",
                                            json::optional("ref", &BaseManifestResponse::ref),
                                            json::required("manifest", &BaseManifestResponse::manifest));
}

// Reads one BaseRef from JSON text (surrounding white space allowed, nothing
// else after the value); the failure carries the JSON reader's message.
Result<BaseRef> read_base_ref(std::string_view text);

// How deep and how long a workspace-relative path may be, and how large a
// file the walk reads. Nothing beyond them is walked, measured, written or
// taken from a server, so a walk's cost (time, memory, descriptors, bytes
// read) is bounded by these settings, never by what stands on disk or what
// a server names.
struct PathLimits {
  // Components of a path ("a/b/c" has 3).
  std::size_t max_depth = 128;
  // Bytes of a path, as UTF-8.
  std::size_t max_bytes = 4096;
  // Bytes of one file the walk reads (1 GiB): a larger one is left out
  // unread, whatever size it claims, and a read stops here if it grows.
  std::uint64_t max_file_bytes = 1'073'741'824;
  // The operator's further secret patterns (rules::parse_secret_patterns):
  // a file matching one is held back like a secret file, never measured nor
  // uploaded. Empty: only the built-in list.
  std::vector<std::string> secret_patterns{};

  bool operator==(const PathLimits&) const = default;
};
// The largest settings taken: beyond them one path alone, or one file
// (1 TiB), would cost the walk more than a workspace should.
inline constexpr PathLimits kLargestPathLimits{4096, 65536, 1'099'511'627'776};

// The limits the settings name: each a decimal count from 1 to its value in
// kLargestPathLimits (surrounding white space and a leading "+" allowed);
// an unset, unreadable or out-of-range setting keeps the default.
PathLimits path_limits_from(const std::optional<std::string>& max_depth, const std::optional<std::string>& max_bytes,
                            const std::optional<std::string>& max_file_bytes = std::nullopt);

// Nothing when `path` lies within `limits`; otherwise why not: "{n}
// components deep, beyond the limit of {max}" or "{n} bytes long, beyond
// the limit of {max}".
std::optional<std::string> beyond_path_limits(std::string_view path, const PathLimits& limits = {});

// Whether a workspace-relative path may be joined under a workspace root:
// not empty, not absolute ("/x", "C:..."), no backslash, no control byte,
// DEL or ":", no ".." component, and within `limits`. Empty and "."
// components, a trailing "/", spaces and non-ASCII text are fine. Tested on
// the UTF-8 bytes.
bool check_server_path(std::string_view path, const PathLimits& limits = {});

}  // namespace vesk::dev_light::base

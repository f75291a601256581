#pragma once
// Materialising a canonical base into an empty workspace: every file of the
// base manifest fetched from the upload service by its content hash, checked
// against that hash and put in place.
//
// A file only ever appears whole and checked: each body streams into an
// unnamed file of the workspace (O_TMPFILE; where the file system has none,
// a "._" name the walk never measures), is flushed, and is then given its
// name by a hard link, which never replaces anything. A file that appeared
// under the name meanwhile is kept and the materialisation fails; a crash
// leaves no torn file that a later push would take for the developer's work.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "base/runtime/blocking_pool.h"
#include "client-core/dev-light-base/base_records.h"
#include "client-core/http/http_client.h"
#include "client-core/overlay-pusher/push_env.h"

namespace vesk::overlay_pusher {

enum class MaterializeErrc { UnsafePath, Request, Status, Body, TooLarge, Mismatch, Mkdir, Write };
constexpr std::string_view error_domain(MaterializeErrc) { return "overlay_pusher::materialize"; }

// Whether a base may name `path`: it passes check_server_path, it has no
// empty or "." component (a file is written under one name only, the one
// the walk measures it by), and its first component is none of the names
// the walk leaves out at the top (the repository folder, the pin, its
// temporary file, the align journal), so a base can neither plant repository
// hooks nor overwrite the pin.
bool is_safe_base_path(std::string_view path);

// Where and how the blobs are fetched: GET
// {origin}/api/dev-light/{project}/blobs/{sha256} with "Bearer {token}",
// slug and hash each one encoded path segment.
struct BlobSource {
  http::Client client;
  std::string origin;
  std::string project;
  std::string token;
};

// Puts every file of `manifest` under `root`, in manifest order; a file
// already holding the right content is kept without a request. The first
// failure ends it, leaving the files put so far. Texts: "unsafe base path
// from server: {path}", "base blob request failed: {error}", "base blob
// {sha256} {status}", "base blob body {sha256}: {error}", "base blob
// {sha256} exceeds the {cap}-byte cap", "base blob content-address mismatch:
// {path}", "mkdir {folder}: {error}", "write {target}: {error}".
boost::asio::awaitable<Result<void>> materialize_base(BlobSource source, runtime::BlockingPool& blocking,
                                                      std::filesystem::path root, const SnapshotManifest& manifest,
                                                      std::uint64_t max_blob_bytes = kMaxBaseBlobBytes);

}  // namespace vesk::overlay_pusher

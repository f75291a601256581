#pragma once
// Materialising a canonical base into an empty workspace: every file of the
// base manifest fetched from the upload service by its content hash, checked
// against that hash and put in place.
//
// A file only ever appears whole and checked: each body streams into an
// unnamed file of the workspace (O_TMPFILE; where the file system has none,
// a "._" name the walk never measures), is flushed, and is then given its
// name by a hard link, which never replaces anything. Whatever already
// stands at a base path (a file that differs, one that appeared meanwhile, a
// folder, a link) is kept and logged, and shows as the developer's change; a
// crash leaves no torn file that a later push would take for the developer's
// work.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "base/runtime/blocking_pool.h"
#include "client-core/dev-light/base/base_files.h"
#include "client-core/dev-light/base/base_records.h"
#include "client-core/http/http_client.h"
#include "client-core/dev-light/lane/overlay_pusher.h"
#include "client-core/dev-light/lane/push_env.h"
#include "client-core/dev-light/rules/held_root.h"
#include "platform/fd/unique_fd.h"

namespace vesk::dev_light::lane {

enum class MaterializeErrc { UnsafePath, Request, Status, Body, TooLarge, Mismatch, Mkdir, Write, Mark, Blocked };
constexpr std::string_view error_domain(MaterializeErrc) { return "overlay_pusher::materialize"; }

// Whether a base may name `path`: it passes check_server_path, it has no
// empty or "." component (a file is written under one name only, the one
// the walk measures it by), and its first component is none of the names
// the walk leaves out at the top (the repository folder, the pin, its
// temporary file, the align journal), so a base can neither plant repository
// hooks nor overwrite the pin; and it lies within `limits`.
bool is_safe_base_path(std::string_view path, const base::PathLimits& limits = {});

// A materialisation under way is marked in the workspace root by this file,
// holding the BaseRef being put in place, from before its first blob until
// its pin is written. Until then the files on disk are part of that base,
// not the developer's work: the next push resumes the same base instead of
// pinning another over them. A "._" name, which the walk never measures.
inline constexpr std::string_view kMaterializingMarkName = "._vesk-base-materializing.json";

// The mark and the files of a materialisation are read and written below
// the push's held root (a missing root was made when the push reached it),
// as the user it belongs to.

// The base an unfinished materialisation of `root` was putting in place;
// nothing when none was begun. A mark that cannot be read or is no BaseRef
// is an error, "unreadable materialisation mark: {error}": a
// materialisation of an unknown base, which the push logs and settles by
// materialising the latest base over a new mark.
Result<std::optional<base::BaseRef>> read_materializing_mark(const rules::OwnedFolder& root);

// Before the first blob: marks `root` as materialising `base` (a flushed
// temporary file renamed into place). Blocking. Text: "write
// materialisation mark: {error}".
Result<void> begin_materialization(const rules::OwnedFolder& root, const base::BaseRef& base);

// After the pin is written, and whenever a push finds a pin: removes the
// mark (a crash may leave it beside its pin, which it must not outlive). A
// failure is logged; the mark left is never measured, and only a workspace
// without a pin reads it.
void end_materialization(const rules::OwnedFolder& root, std::string_view project);

// Where and how the blobs are fetched: GET
// {origin}/api/dev-light/{project}/blobs/{sha256} with "Bearer {token}",
// slug and hash each one encoded path segment.
struct BlobSource {
  http::Client client;
  std::string origin;
  std::string project;
  std::string token;
};

// Puts every file of `manifest` under `root`, in manifest order, where
// nothing stands yet; what stands is kept without a request. A path the
// walk keeps secret is never written (left out and logged), nor is one
// below a link or a file standing where the base has a folder (what stands
// is kept, the entry logged). The first failure ends it, leaving the files
// put so far. Texts: "unsafe base path from server: {path}", "unsafe base
// path from server ({n} components deep, beyond the limit of {max}):
// {beginning}…" (or "{n} bytes long, …"), "base blob request failed: {error}", "base blob
// {sha256} {status}", "base blob body {sha256}: {error}", "base blob
// {sha256} exceeds the {cap}-byte cap", "base blob content-address mismatch:
// {path}", "mkdir {folder}: {error}", "write {target}: {error}".
//
// `root` is the push's held root; `shown_root` the root as configured,
// which the texts name. Files and folders are made, and what stands is
// looked at, as the root's owner (platform::identity).
boost::asio::awaitable<Result<void>> materialize_base(BlobSource source, runtime::BlockingPool& blocking,
                                                      PushFolder root, std::filesystem::path shown_root,
                                                      const base::BaseManifest& manifest,
                                                      std::uint64_t max_blob_bytes = kMaxBaseBlobBytes,
                                                      base::PathLimits limits = {});

// Tests: called on the thread making a folder of a materialisation with the
// folder it was made in and its name, right after it was made; empty: none.
void set_after_mkdir_for_test(std::function<void(int folder_fd, const std::string& name)> hook);

}  // namespace vesk::dev_light::lane

#pragma once
// The attach handoff: "attach.json" in a project's dev-light folder tells
// local developer tools which preview session the lane holds, so they can
// attach to the same sandbox. It is refreshed after every mint of a preview
// session and is advisory: no failure here changes a push. The file carries
// the session's bearer token, so it is only ever readable by its owner.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "json/core/record.h"

namespace vesk::dev_light::sandbox {

inline constexpr std::string_view kAttachFileName = "attach.json";
// The discovery probe never waits long on a slow server: the mint that
// runs it holds the lane's preview-session slot meanwhile.
inline constexpr std::chrono::seconds kProbeConnectTimeout{5};
inline constexpr std::chrono::seconds kProbeTimeout{30};

enum class AttachErrc { NoParent, Mkdir, Serialize, OpenTemp, Write, Fsync, Rename, Remove, ProbeClient };
constexpr std::string_view error_domain(AttachErrc) { return "dev_light_attach::handoff"; }

struct AttachHandoff {
  std::uint32_t handoff_version = 1;
  std::string auth_source = "device_grant";
  // The origin of the session's upload base (no path, no trailing "/").
  std::string workspace_url;
  std::string project;
  std::string preview_session_id;
  std::string token;
  std::string expires_at;
};

inline auto json_describe(json::Of<AttachHandoff>) {
  using H = AttachHandoff;
  return json::record<H>("AttachHandoff", json::required("handoffVersion", &H::handoff_version),
                         json::required("authSource", &H::auth_source),
                         json::required("workspaceUrl", &H::workspace_url), json::required("project", &H::project),
                         json::required("previewSessionId", &H::preview_session_id), json::required("token", &H::token),
                         json::required("expiresAt", &H::expires_at));
}

// The file's text: two-space indented JSON, no final line end.
std::string attach_handoff_text(const AttachHandoff& handoff);

// Replaces `attach_path` with `handoff`, in its folder reached by the
// trusted way (hold_project_folder: made where missing; a folder someone
// else could re-point is refused with "mkdir failed: workspace root
// {folder} refused: {why}"), as the user that folder belongs to, so the
// file is theirs. The text goes into the sibling "<stem>.json.tmp" (a
// leftover one is deleted first), created new, never through a link,
// readable and writable by the owner alone before any byte is in it; it is
// flushed to disk and renamed over the handoff file, so a reader sees the
// old file or the whole new one. Failure texts: "attach path has no
// parent", "mkdir failed: ", "serialize failed: ", "open temp failed: ",
// "write failed: ", "fsync failed: ", "rename failed: ", each with the
// system's text; after a failure no temporary file is left.
Result<void> write_attach_handoff(const std::filesystem::path& attach_path, const AttachHandoff& handoff);

// Removes the handoff file `attach_path` (not a folder) from its folder,
// reached as the write reaches it but making nothing, as that folder's
// user. A folder someone else could re-point removes nothing and fails
// with "remove failed: workspace root {folder} refused: {why}"; a missing
// folder or file, or a removal the system refuses, is no failure.
Result<void> remove_attach_handoff(const std::filesystem::path& attach_path);

// After a mint: asks the upload service's discovery endpoint (POST
// {workspace_url}/api/dev-light/{project}/discovery/call, the slug one
// encoded path segment, "Bearer {token}" of the preview session) through a
// probe client of its own (5 s to connect, 30 s in all) and then, in the
// project's dev-light folder (project_dir): on 200 writes
// the handoff; on 401, 403 or 404 removes "attach.json"
// (remove_attach_handoff); on any other answer, or none, leaves the folder
// alone. The answer's body is never read. Fails with project_dir's refusal,
// "probe client build failed: " or the texts of write_attach_handoff and
// remove_attach_handoff.
boost::asio::awaitable<Result<void>> refresh_attach_handoff(std::filesystem::path workspace_root, std::string project,
                                                            std::string workspace_url, std::string preview_session_id,
                                                            std::string token, std::string expires_at);

}  // namespace vesk::dev_light::sandbox

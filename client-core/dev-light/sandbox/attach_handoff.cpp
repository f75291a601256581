#include "client-core/dev-light/sandbox/attach_handoff.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <span>

#include "client-core/dev-light/rules/held_root.h"
#include "client-core/dev-light/sandbox/project_dir.h"
#include "client-core/http/bearer.h"
#include "client-core/http/http_client.h"
#include "client-core/http/url.h"
#include "json/core/writer.h"
#include "platform/fs/beneath.h"
#include "platform/fs/fs.h"
#include "platform/held-root/held_root.h"

namespace vesk::dev_light::sandbox {
namespace {

namespace fs = std::filesystem;

Error failed_step(AttachErrc code, std::string_view step, int error_number) {
  return Error(code, std::string(step) + std::strerror(error_number));
}

std::string discovery_body() {
  json::Writer w;
  w.begin_object();
  w.key("kind");
  w.string("pack");
  w.key("limit");
  w.number(std::uint64_t{1});
  w.key("query");
  w.string("");
  w.end_object();
  return w.take();
}

}  // namespace

std::string attach_handoff_text(const AttachHandoff& handoff) { return json::to_pretty(handoff); }

Result<void> write_attach_handoff(const fs::path& attach_path, const AttachHandoff& handoff) {
  const fs::path folder = attach_path.parent_path();
  if (folder.empty()) return Error(AttachErrc::NoParent, "attach path has no parent");
  // The project's folder holds the workspace and may be the developer's:
  // reached by the trusted way (made where missing, as the owner of the
  // folder it is made in), and written below the descriptor held as the
  // user it belongs to, so no name re-pointed by anyone but root leads the
  // token anywhere else, and the file is theirs, for their own tools.
  Result<std::optional<rules::OwnedFolder>> held = hold_project_folder(folder, true);
  if (!held.ok()) return Error(AttachErrc::Mkdir, "mkdir failed: " + held.error().message());
  if (!*held) return Error(AttachErrc::Mkdir, "mkdir failed: " + std::string(std::strerror(ENOENT)));
  // Rendering our own record cannot fail; the step keeps its text for a
  // writer that could.
  const std::string text = attach_handoff_text(handoff);
  const std::string name = attach_path.filename().string();
  const std::string temp = fs::path(name).replace_extension("json.tmp").string();

  // Owner-only from its creation: the token is never readable by anyone
  // else, not even for the moment between the write and a later chmod.
  platform::fs::ReplaceOptions options;
  options.temp_prefix = temp;
  options.fixed_temp = true;  // a leftover of an interrupted write goes first
  options.mode = 0600;
  const std::span<const std::string> at(&name, 1);
  Result<std::optional<platform::fs::ReplaceFailure>> done =
      (*held)->replace_below(at, text, platform::fs::ReaderBound::none(), options);
  if (!done.ok()) return Error(AttachErrc::OpenTemp, "open temp failed: " + done.error().message());
  const std::optional<platform::fs::ReplaceFailure>& failed = *done;
  if (!failed || failed->step == platform::fs::ReplaceStep::SyncFolder) return ok();
  switch (failed->step) {
    case platform::fs::ReplaceStep::CreateTemp:
      return failed_step(AttachErrc::OpenTemp, "open temp failed: ", failed->error_number);
    case platform::fs::ReplaceStep::Flush:
      return failed_step(AttachErrc::Fsync, "fsync failed: ", failed->error_number);
    case platform::fs::ReplaceStep::Rename:
      return failed_step(AttachErrc::Rename, "rename failed: ", failed->error_number);
    default:
      return failed_step(AttachErrc::Write, "write failed: ", failed->error_number);
  }
}

Result<void> remove_attach_handoff(const fs::path& attach_path) {
  // Reached as the write is, making nothing: a project folder someone
  // re-pointed is refused before anything is removed, and the removal is
  // the owner's own, below the folder held, wherever its name leads now.
  Result<std::optional<rules::OwnedFolder>> held = hold_project_folder(attach_path.parent_path(), false);
  if (!held.ok()) return Error(AttachErrc::Remove, "remove failed: " + held.error().message());
  if (!*held) return ok();  // no folder, no handoff
  const std::string name = attach_path.filename().string();
  // A handoff that is not there, or not a file, is no failure.
  Result<bool> removed = (*held)->remove_below(std::span<const std::string>(&name, 1));
  if (!removed.ok() && !removed.error().is(platform::fs::BeneathErrc::System)) {
    return Error(AttachErrc::Remove, "remove failed: " + removed.error().message());
  }
  return ok();
}

boost::asio::awaitable<Result<void>> refresh_attach_handoff(fs::path workspace_root, std::string project,
                                                            std::string workspace_url, std::string preview_session_id,
                                                            std::string token, std::string expires_at) {
  auto folder = project_dir(workspace_root, project);
  if (!folder.ok()) co_return std::move(folder).error();
  const fs::path attach_path = *folder / kAttachFileName;

  http::ClientOptions options;
  options.connect_timeout = kProbeConnectTimeout;
  options.timeout = kProbeTimeout;
  auto probe = http::Client::create(std::move(options));
  if (!probe.ok()) co_return Error(AttachErrc::ProbeClient, "probe client build failed: " + probe.error().message());

  http::Request call = http::bearer_request({.method = "POST",
                                                  .url = std::string(http::trim_trailing_slashes(workspace_url)) +
                                                         "/api/dev-light/" + http::encode_path_segment(project) +
                                                         "/discovery/call",
                                                  .token = token,
                                                  .json_body = discovery_body(),
                                                  .answer = http::kBodyUnread,
                                                  .body = http::BodyWanted::None});
  auto calling = probe->send(std::move(call));
  auto answer = co_await std::move(calling);
  if (!answer.ok()) co_return ok();  // unreachable or slow: the handoff stays as it is

  switch (answer->status) {
    case 200: {
      AttachHandoff handoff;
      handoff.workspace_url = std::move(workspace_url);
      handoff.project = std::move(project);
      handoff.preview_session_id = std::move(preview_session_id);
      handoff.token = std::move(token);
      handoff.expires_at = std::move(expires_at);
      co_return write_attach_handoff(attach_path, handoff);
    }
    case 401:
    case 403:
    case 404:
      // The server no longer lets tools attach: no stale token is offered.
      co_return remove_attach_handoff(attach_path);
    default:
      co_return ok();
  }
}

}  // namespace vesk::dev_light::sandbox

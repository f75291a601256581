/*
 * Carries out a delivery command against a project's workspace: a write fetches a file from an
 * address redeemed for it and puts it below the workspace root, a delete removes the named file.
 * The handler holds shared const state, and each command gets its own run object whose steps go in
 * a fixed order and stop at the first one that yields an output. Payload and path rules come
 * first, then the root is resolved and opened, and the opened root is what the target is judged,
 * deleted or written through. Token, redemption and download follow only for a write. Refusals and
 * file errors end as a result code with a retry hint.
 */
#include "host-agent/dev-light/deliver/handler.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/log/log.h"
#include "base/rfc3339/rfc3339.h"
#include "base/runtime/blocking.h"
#include "base/runtime/sleep.h"
#include "base/text/ascii.h"
#include "base/text/path_names.h"
#include "base/text/utf8.h"
#include "client-core/command/command.h"
#include "client-core/command/logged_id.h"
#include "client-core/dev-light/rules/held_root.h"
#include "client-core/dev-light/rules/secret_paths.h"
#include "client-core/http/http_client.h"
#include "client-core/http/status.h"
#include "client-core/http/url.h"
#include "client-core/transport/transport.h"
#include "host-agent/file-deliver/delivery.h"
#include "host-agent/file-deliver/payload.h"
#include "host-agent/file-deliver/redeem.h"
#include "host-agent/file-deliver/results.h"
#include "host-agent/file-ops/errors.h"
#include "host-agent/file-ops/paths.h"
#include "host-agent/file-ops/payload.h"
#include "json/core/record.h"
#include "platform/fd/unique_fd.h"
#include "platform/fs/beneath.h"
#include "platform/fs/own_places.h"
#include "platform/held-root/held_root.h"
#include "platform/identity/identity.h"

namespace vesk::dev_light::deliver_command {

// A key not listed here makes the read fail. The optional ones are optional for the parser only:
// whether they must be present or absent depends on op, which field_rule_violation decides after
// the read. If op is left out, whatever value the struct then holds still has to pass that rule.
inline auto json_describe(json::Of<DevLightWorkspaceDeliverPayload>) {
  using P = DevLightWorkspaceDeliverPayload;
  return json::record<P>("DevLightWorkspaceDeliverPayload", json::required("deliveryId", &P::delivery_id),
                         json::required("rootId", &P::root_id), json::required("relativePath", &P::relative_path),
                         json::optional("op", &P::op),
                         json::optional("downloadSessionToken", &P::download_session_token),
                         json::optional("sha256", &P::sha256), json::optional("sizeBytes", &P::size_bytes))
      .refuse_unknown();
}

// Shared by the handler and its runs through a pointer to const, so a run that is still suspended
// keeps the context and the client alive after the handler is gone.
struct DevLightWorkspaceDeliverHandler::State {
  DeliverContext context;
  // The kernel's road: its origin and the client the redemption and the
  // download go through, the redemption's answer counted with the
  // session's.
  transport::GatewayTransport kernel;
};

namespace {

namespace fs = std::filesystem;
using handlers::HandlerOutput;
using file_deliver::Retry;
using namespace std::chrono_literals;

constexpr std::string_view kLogTarget = "host_agent::dev_light_workspace_deliver";
constexpr std::string_view kKind = "devlight.workspace.deliver";
// The one rootId the field rules accept. It selects no folder by itself: the folder comes from
// resolving the command's project.
constexpr std::string_view kRootId = "dev-light-workspace";
// 5 * 2^30 = 5368709120 bytes. The operand is made 64 bits wide before the shift, because the
// product does not fit a 32-bit int.
constexpr std::uint64_t kMaxSizeBytes = std::uint64_t{5} << 30;

std::string verified_at(const Clock& clock) {
  return format_rfc3339_ms(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count());
}

// Copies the characters, so the JSON value does not depend on the buffer behind the view.
json::Value text(std::string_view s) { return json::Value(std::string(s)); }

// The switch has no default, which lets a compiler warn when a new enumerator has no word here.
// The return after it is reached only by a value outside the four enumerators.
std::string_view disposition_word(DeliverDisposition d) {
  switch (d) {
    case DeliverDisposition::Written: return "written";
    case DeliverDisposition::AlreadyPresent: return "already_present";
    case DeliverDisposition::Deleted: return "deleted";
    case DeliverDisposition::AlreadyAbsent: return "already_absent";
  }
  return "written";
}

// The Rejected text ends in a space on purpose: the caller appends the status, so 403 reads
// "redeem rejected with HTTP 403". The other texts stand as they are.
std::string_view redeem_failure_text(file_deliver::RedeemFailure failure) {
  switch (failure) {
    case file_deliver::RedeemFailure::RequestFailed: return "redeem request failed";
    case file_deliver::RedeemFailure::Rejected: return "redeem rejected with HTTP ";
    case file_deliver::RedeemFailure::Invalid: return "invalid redeem response";
    case file_deliver::RedeemFailure::Unbound: return "redeem response binding mismatch";
  }
  return "redeem request failed";
}

// One command, step by step. Each step either leaves what the next one
// needs in the members or ends the command with its output.
class DeliverRun {
 public:
  // Takes the command and the log by value, so the run owns what it reads across its suspensions.
  DeliverRun(std::shared_ptr<const DevLightWorkspaceDeliverHandler::State> state, command::DeviceCommand cmd,
             log::PeerLog log)
      : state_(std::move(state)),
        ctx_(state_->context),
        cmd_(std::move(cmd)),
        log_(std::move(log)),
        clock_(ctx_.sleeper->clock()) {}

  // An engaged Ending stops the run with that output; an empty one lets it go on. Calling a step
  // only creates its coroutine, and the work starts at the co_await. The order matters: hold_root
  // needs root_ from find_root, judge_target and delete_target need places_ from hold_root,
  // redemption needs token_, the download needs reply_, and the write needs stream_.
  boost::asio::awaitable<HandlerOutput> run() {
    if (Ending end = read_command()) co_return std::move(*end);
    if (Ending end = refuse_secret_path()) co_return std::move(*end);
    auto finding = find_root();
    if (Ending end = co_await std::move(finding)) co_return std::move(*end);
    auto holding = hold_root();
    if (Ending end = co_await std::move(holding)) co_return std::move(*end);
    auto judging = judge_target();
    if (Ending end = co_await std::move(judging)) co_return std::move(*end);
    // A delete branches off here, once the target has been judged, so it needs neither a live
    // session nor the network.
    if (!is_write_) {
      auto deleting = delete_target();
      co_return co_await std::move(deleting);
    }
    auto reading_token = read_capability_token();
    if (Ending end = co_await std::move(reading_token)) co_return std::move(*end);
    auto redeeming = redeem_download_address();
    if (Ending end = co_await std::move(redeeming)) co_return std::move(*end);
    auto opening = open_download();
    if (Ending end = co_await std::move(opening)) co_return std::move(*end);
    auto writing = write_and_answer();
    co_return co_await std::move(writing);
  }

 private:
  // Set: the command ends with this output.
  using Ending = std::optional<HandlerOutput>;

  // The detail goes both to the log and into the answer, so it must hold nothing that may not
  // leave the host. It is logged before it is moved from.
  HandlerOutput refuse(std::string_view code, Retry retry, std::string detail) const {
    log_.warn(kLogTarget, "devlight.workspace.deliver refused",
              {{"command_id", vesk::command::logged_id(cmd_.id)}, {"code", code}, {"detail", detail}});
    return file_deliver::rejected_result(code, retry, std::move(detail), clock_);
  }

  // Kind, payload, field rules.
  Ending read_command() {
    const std::string invalid_prefix = std::string(kKind) + " payload invalid: ";
    // The kind is tested before the payload is read, so a command of another kind is reported as
    // such and not as a malformed payload.
    if (cmd_.kind != command::DeviceCommandKind::DevlightWorkspaceDeliver) {
      return handlers::Invalid{"DevLightWorkspaceDeliverHandler received the wrong command kind"};
    }
    Result<DevLightWorkspaceDeliverPayload> read = read_payload(cmd_.payload);
    if (!read.ok()) return handlers::Invalid{invalid_prefix + read.error().message()};
    payload_ = std::move(read).value();
    // Once this passes, the later steps rely on it without testing again: a write has its token,
    // hash and size, and a delete has none of them.
    if (std::optional<std::string> reason = field_rule_violation(payload_)) {
      return handlers::Invalid{invalid_prefix + *reason};
    }
    // The rules have refused everything but "write" and "delete", so false means delete from here
    // on.
    is_write_ = payload_.op == "write";
    return std::nullopt;
  }

  // The secret deny list, before anything about the project.
  Ending refuse_secret_path() const {
    // Needs the path text alone, so a denied name ends the command before any root is resolved or
    // opened. The hint is AfterFix because the same path would be denied again.
    if (std::optional<std::string> reason = rules::is_secret_path(payload_.relative_path)) {
      return refuse("devlight.workspace.deliver.secret_denied", Retry::AfterFix,
                    "relativePath rejected by secret denylist: " + *reason);
    }
    return std::nullopt;
  }

  // Project, root, protected folders.
  boost::asio::awaitable<Ending> find_root() {
    // Absent and empty are treated alike. Later steps dereference cmd_.project_id without a test,
    // which holds because this one comes first.
    if (!cmd_.project_id || cmd_.project_id->empty()) {
      co_return handlers::Invalid{std::string(kKind) + " requires command.project_id"};
    }
    const std::string& project_id = *cmd_.project_id;
    auto rooting = workspace::resolve_unprotected_root(
        *ctx_.policy_state, project_id, ctx_.home(), ctx_.protected_sources(),
        *ctx_.blocking, workspace::RootForm::Utf8);
    std::variant<fs::path, workspace::RootRefusal> rooted = co_await std::move(rooting);
    if (const workspace::RootRefusal* refusal = std::get_if<workspace::RootRefusal>(&rooted)) {
      // A protected overlap skips this warning, whose text is about a root that was not found.
      // Both cases end in the same kind of denial.
      if (!refusal->protected_overlap) {
        log_.warn(
            kLogTarget, "devlight.workspace.deliver: no workspace root",
            {{"command_id", vesk::command::logged_id(cmd_.id)}, {"project", project_id}, {"reason", refusal->reason}});
      }
      co_return handlers::Denied{refusal->denial(kKind)};
    }
    root_ = std::get<fs::path>(std::move(rooted));
    co_return std::nullopt;
  }

  // The root reached once by the trusted way (from "/", only through
  // folders root or one user owns and root's links; a write makes a missing
  // root below the folder held above it, as that folder's owner) and judged
  // as held: the delivery reads and writes below this descriptor only, as
  // the user the way belongs to, so a folder above the root re-pointed
  // before is refused and one re-pointed while the download runs changes
  // nothing.
  boost::asio::awaitable<Ending> hold_root() {
    // Runs through run_blocking because it opens and may create folders. The job sets owner_ and
    // places_ as its last act, so they are filled only when it succeeds, and the coroutine uses
    // them only after awaiting the result.
    auto open_job = [&]() -> Result<void> {
      // A trailing separator names the same folder.
      fs::path named = root_;
      // "/srv/app/" has an empty filename and becomes "/srv/app". "/" has no relative part, stays
      // as it is and is refused by the next test. The local copy serves this check alone; root_
      // itself is what gets opened.
      if (!named.has_filename() && named.has_relative_path()) named = named.parent_path();
      if (!named.has_relative_path() || named.filename().empty()) {
        return file_ops::unsafe_path("configured root has no parent");
      }
      // Only a write may create the root. A delete asks for a report, so trying to remove a file
      // never leaves new folders behind.
      Result<platform::fs::HeldRoot> held =
          rules::hold_workspace_root(root_, ctx_.protected_sources(),
                                     is_write_ ? platform::fs::AbsentRoot::MakeAll : platform::fs::AbsentRoot::Report);
      // The kind of error chosen here decides the code and retry hint that rejected_result gives
      // later, so an untrusted way must not be folded into the I/O cases.
      if (!held) {
        if (held.error().is(rules::HeldRootErrc::Untrusted)) return file_ops::root_escape(held.error().message());
        if (held.error().is(rules::HeldRootErrc::Missing)) {
          return file_ops::file_op_io("root parent metadata: " + std::string(std::strerror(ENOENT)));
        }
        if (held.error().is(rules::HeldRootErrc::Make)) {
          return file_ops::file_op_io("create configured root: " + held.error().message());
        }
        // Other errors pass through unchanged. The protected overlap is among them, and the code
        // after the await can recognise it only if it keeps its own type.
        return std::move(held).error();
      }
      // The call can succeed and still carry no folder, when the root itself is absent. That is
      // reported as missing before owned_folder takes the value.
      if (!held->folder) return file_ops::file_op_io("root metadata: " + std::string(std::strerror(ENOENT)));
      Result<rules::OwnedFolder> owned = rules::owned_folder(std::move(*held));
      if (!owned) return file_ops::file_op_io("root metadata: " + owned.error().message());
      // The owner is read before the next line moves the value away.
      owner_ = owned->owner();
      places_ = std::move(*owned);
      return ok();
    };
    auto opening = runtime::run_blocking(*ctx_.blocking, open_job);
    Result<void> opened = co_await std::move(opening);
    if (!opened) {
      // An overlap found while opening is answered as Denied through the same RootRefusal type
      // find_root uses, so it ends the command the same way whether resolving or opening met it.
      if (opened.error().is(rules::RulesErrc::ProtectedOverlap)) {
        co_return handlers::Denied{workspace::RootRefusal{true, opened.error().message()}.denial(kKind)};
      }
      log_.warn(kLogTarget, "devlight.workspace.deliver: root refused",
                {{"command_id", vesk::command::logged_id(cmd_.id)}, {"detail", opened.error().message()}});
      co_return rejected_result(opened.error(), clock_);
    }
    co_return std::nullopt;
  }

  // The folder the target lies in, reached through the root's one way
  // below it and judged there: the delete then removes in that very folder,
  // so a folder on the way renamed or re-pointed after the judgement (one of
  // the agent's own places moved onto its name) is never acted in. A path
  // the remover's own rules refuse goes to it whole, below the root.
  struct TargetFolder {
    platform::fd::UniqueFd fd;  // empty: a folder on the way is missing (nothing to delete)
    fs::path shown;             // the folder as texts name it
    std::string rest;           // the target below it
  };
  // Splits the target into an open folder and a last name. With root "/w" and path "a/b/c.txt", fd
  // is opened on "/w/a/b", shown is "/w/a/b" and rest is "c.txt". With path "c.txt" the folder is
  // the root itself. An empty fd with no error means the target cannot exist; errors are kept for
  // a way that is refused or could not be read.
  Result<TargetFolder> reach_target_folder() const {
    TargetFolder out;
    // The loop below drops trailing separators, so that names joined to it read normally. A bare
    // "/" has no relative part and ends the loop at once.
    out.shown = root_;
    while (out.shown.has_relative_path() && out.shown.filename().empty()) out.shown = out.shown.parent_path();
    std::vector<std::string> components;
    bool plain = true;
    for (const std::string_view part : text::path_segments(payload_.relative_path)) {
      // One empty, "." or ".." segment makes the whole path not plain, as in "a/../b". The
      // segments go on being collected, but only a plain path uses them.
      plain = plain && !part.empty() && part != "." && part != "..";
      components.emplace_back(part);
    }
    if (!plain || components.empty()) {
      // O_PATH yields a descriptor that serves as a base for further lookups without needing read
      // permission on the folder, and O_DIRECTORY makes the open fail if the name is not a folder.
      VESK_ASSIGN_OR_RETURN(out.fd, places_.open_root(O_PATH | O_DIRECTORY));
      out.rest = payload_.relative_path;
      return out;
    }
    // The list is not empty here, so size() - 1 cannot wrap. One component gives an empty span,
    // which the next open takes as the root.
    const std::span<const std::string> folders = std::span<const std::string>(components).first(components.size() - 1);
    fs::path folder_path = out.shown;
    for (const std::string& name : folders) folder_path /= name;
    Result<platform::fd::UniqueFd> reached =
        folders.empty() ? places_.open_root(O_PATH | O_DIRECTORY) : places_.open_below(folders, O_PATH | O_DIRECTORY);
    if (!reached) {
      const Error& why = reached.error();
      // Tested before the errno, so that a way into a protected place is refused and can never be
      // taken for a missing folder.
      if (why.is(platform::fs::OwnPlacesErrc::ProtectedOverlap)) return file_ops::root_escape(why.message());
      const int err = platform::fs::beneath_errno(why);
      // A missing folder, or a plain file standing where a folder should be, means nothing can lie
      // below it. The result goes back without a descriptor, and delete_target reports the target
      // as absent. For "a/b.txt" this covers both no "a" and "a" being a file.
      if (err == ENOENT || err == ENOTDIR) {
        out.rest = components.back();
        return out;
      }
      // Links and attempts to leave the root are refused as an escape, not passed on as an I/O
      // error, because rejected_result gives an I/O error a hint that a plain retry may help.
      if (why.is(platform::fs::BeneathErrc::Link) || why.is(platform::fs::BeneathErrc::Escape) || err == ELOOP ||
          err == EXDEV) {
        return file_ops::root_escape(folder_path.string());
      }
      return file_ops::file_op_io("parent metadata: " + why.message());
    }
    // Ownership of the descriptor moves into the result, so the folder stays open for as long as
    // the caller keeps the TargetFolder.
    out.fd = std::move(reached).value();
    out.shown = std::move(folder_path);
    out.rest = components.back();
    return out;
  }

  // The target judged where it lands: a workspace that is a home holds the
  // agent's credential store and the coding tool's login, which no delivery
  // reads, replaces, removes or makes.
  boost::asio::awaitable<Ending> judge_target() {
    // Empty and "." segments are dropped, since they name no step: "a//./b" is judged as "a", "b".
    // A ".." would be kept and passed on to the judgement.
    std::vector<std::string> components;
    for (const std::string_view part : text::path_segments(payload_.relative_path)) {
      if (!part.empty() && part != ".") components.emplace_back(part);
    }
    auto judge_job = [&] { return places_.judge_below(components); };
    Result<void> judged = co_await runtime::run_blocking(*ctx_.blocking, judge_job);
    // Only a protected overlap ends the command here. Another failure, such as a folder that is
    // not there yet, is left for the delete or the write to meet and answer in its own terms.
    if (judged.ok() || !judged.error().is(platform::fs::OwnPlacesErrc::ProtectedOverlap)) co_return std::nullopt;
    log_.warn(kLogTarget, "devlight.workspace.deliver: target refused",
              {{"command_id", vesk::command::logged_id(cmd_.id)}, {"detail", judged.error().message()}});
    co_return rejected_result(file_ops::root_escape(judged.error().message()), clock_);
  }

  // Finds the folder and removes within one blocking job, so the descriptor found is the very one
  // the removal acts in and is closed when the job ends.
  boost::asio::awaitable<HandlerOutput> delete_target() {
    // Removed as the root's owner, like every change below the root.
    const auto remove_job = [&]() -> Result<file_deliver::RemoveOutcome> {
      VESK_ASSIGN_OR_RETURN(TargetFolder folder, reach_target_folder());
      if (!folder.fd) return file_deliver::RemoveOutcome::Absent;
      // Two layers of Result: the outer one fails when the owner's identity could not be taken on,
      // the inner one carries the removal's own outcome. The folder local keeps the raw descriptor
      // open until the call returns.
      Result<Result<file_deliver::RemoveOutcome>> removed = platform::identity::run_as_owner(
          owner_, [&] { return file_deliver::remove_target_at(folder.fd.get(), folder.shown, folder.rest); });
      if (!removed) return file_ops::file_op_io("writer identity: " + removed.error().message());
      return std::move(*removed);
    };
    Result<file_deliver::RemoveOutcome> removed = co_await runtime::run_blocking(*ctx_.blocking, remove_job);
    if (!removed.ok()) {
      log_.warn(kLogTarget, "devlight.workspace.deliver: delete refused",
                {{"command_id", vesk::command::logged_id(cmd_.id)}, {"detail", removed.error().message()}});
      co_return rejected_result(removed.error(), clock_);
    }
    // An absent target counts as success, so a repeated delete is still confirmed: first
    // "deleted", then "already_absent".
    const DeliverDisposition d = *removed == file_deliver::RemoveOutcome::Removed ? DeliverDisposition::Deleted
                                                                                   : DeliverDisposition::AlreadyAbsent;
    log_.info(kLogTarget, "devlight.workspace.deliver: delete done",
              {{"command_id", vesk::command::logged_id(cmd_.id)},
               {"relative_path", payload_.relative_path},
               {"disposition", disposition_word(d)}});
    // The two empty values keep sha256 and sizeBytes out of the answer, as a delete has neither.
    co_return handlers::Completed{verified_result(payload_.delivery_id, payload_.root_id, payload_.relative_path,
                                                  payload_.op, std::nullopt, std::nullopt, d, clock_)};
  }

  // The capability token, copied under the session's read lock.
  boost::asio::awaitable<Ending> read_capability_token() {
    // The token is fetched this late so that a delete or a refused target does not depend on a
    // live session.
    std::optional<std::string> token = co_await session::capability_token_of(*ctx_.session);
    if (!token) {
      co_return refuse("devlight.workspace.deliver.session_unavailable", Retry::AfterFix,
                       "live device capability session unavailable");
    }
    token_ = std::move(*token);
    co_return std::nullopt;
  }

  // The field rules made these present for a write.
  const std::string& sha256() const { return *payload_.sha256; }
  // Like sha256(), this may be called only in the steps run() reaches when is_write_ is true. On a
  // delete the optional is empty, and dereferencing it is undefined behaviour.
  std::uint64_t size_bytes() const { return *payload_.size_bytes; }

  // The redemption, then the download address it names.
  boost::asio::awaitable<Ending> redeem_download_address() {
    const records::RedeemRequest asked{payload_.delivery_id, payload_.root_id, payload_.relative_path, sha256(),
                                       size_bytes()};
    auto redemption = file_deliver::redeem(state_->kernel, *cmd_.project_id, token_,
                                           *payload_.download_session_token, asked);
    std::variant<records::RedeemResponse, file_deliver::RedeemRefusal> redeemed = co_await std::move(redemption);
    if (const auto* r = std::get_if<file_deliver::RedeemRefusal>(&redeemed)) {
      // The cause goes to the log alone. The answer carries the fixed text for the failure and,
      // for a rejection, the HTTP status.
      if (!r->cause.empty()) {
        log_.warn(kLogTarget, "devlight.workspace.deliver: redemption failed",
                  {{"command_id", vesk::command::logged_id(cmd_.id)}, {"error", r->cause}});
      }
      std::string detail(redeem_failure_text(r->failure));
      if (r->failure == file_deliver::RedeemFailure::Rejected) detail += std::to_string(r->status);
      co_return refuse("devlight.workspace.deliver.redeem_failed", Retry::Safe, std::move(detail));
    }
    // Kept in a member because open_download needs the address after this coroutine's frame is
    // gone.
    reply_ = std::get<records::RedeemResponse>(std::move(redeemed));
    // The address comes from a reply, so it is checked before any request goes to it.
    if (!http::is_valid_download_url(reply_.presigned_get_url)) {
      co_return refuse("devlight.workspace.deliver.invalid_download_url", Retry::Safe,
                       "kernel returned an invalid download URL");
    }
    co_return std::nullopt;
  }

  // The download; no time limit but the stall limit.
  boost::asio::awaitable<Ending> open_download() {
    auto opening = file_deliver::open_checked_download(state_->kernel.client, *ctx_.sleeper, reply_.presigned_get_url,
                                                       size_bytes(), ctx_.download_stall_limit, std::nullopt);
    std::variant<http::ResponseStream, file_deliver::DownloadRefusal> opened = co_await std::move(opening);
    if (const auto* r = std::get_if<file_deliver::DownloadRefusal>(&opened)) {
      if (!r->failure.empty()) {
        log_.warn(kLogTarget, "devlight.workspace.deliver: download failed",
                  {{"command_id", vesk::command::logged_id(cmd_.id)}, {"failure", r->failure}});
      }
      if (r->kind == file_deliver::DownloadRefusal::Kind::Failed) {
        co_return refuse("devlight.workspace.deliver.download_failed", Retry::Safe, "download request failed");
      }
      if (r->kind == file_deliver::DownloadRefusal::Kind::Rejected) {
        co_return refuse("devlight.workspace.deliver.download_rejected", Retry::Safe,
                         "download rejected with HTTP " + std::to_string(r->status));
      }
      // Reached for the one kind not tested above. The code is the same one rejected_result gives
      // for a size mismatch met during the write, so the sender sees one code wherever the
      // mismatch shows.
      co_return refuse("devlight.workspace.deliver.size_mismatch", Retry::Safe,
                       "download Content-Length did not match sizeBytes");
    }
    // The body has not been consumed by this class yet: the stream waits in the member until
    // write_and_answer reads from it.
    stream_ = std::get<http::ResponseStream>(std::move(opened));
    co_return std::nullopt;
  }

  // The write below the root held, through its own methods (made as the
  // root's owner): each name judged in the folder it lands in, when it is
  // acted on, so a folder swapped or a place moved under the target's name
  // during the download is never written nor read.
  boost::asio::awaitable<HandlerOutput> write_and_answer() {
    // Reads from stream_, so this must run after open_download. The body and env are locals of
    // this frame, which stays alive until the write has been awaited.
    file_deliver::ResponseBody body(stream_);
    file_deliver::WriteEnvironment env{*ctx_.blocking, *ctx_.sleeper};
    env.stall_limit = ctx_.download_stall_limit;
    auto writing = file_deliver::write_delivered_below(env, places_, root_, payload_.relative_path, sha256(), body,
                                                       size_bytes());
    Result<file_deliver::DeliveryDisposition> written = co_await std::move(writing);
    if (!written.ok()) {
      log_.warn(kLogTarget, "devlight.workspace.deliver: write refused",
                {{"command_id", vesk::command::logged_id(cmd_.id)}, {"detail", written.error().message()}});
      co_return rejected_result(written.error(), clock_);
    }
    // Anything but Written is reported as "already_present". Both are successes and both are
    // confirmed to the sender.
    const DeliverDisposition d = *written == file_deliver::DeliveryDisposition::Written
                                     ? DeliverDisposition::Written
                                     : DeliverDisposition::AlreadyPresent;
    log_.info(kLogTarget, "devlight.workspace.deliver: delivered",
              {{"command_id", vesk::command::logged_id(cmd_.id)},
               {"delivery_id", payload_.delivery_id},
               {"relative_path", payload_.relative_path},
               {"size_bytes", size_bytes()},
               {"disposition", disposition_word(d)}});
    co_return handlers::Completed{verified_result(payload_.delivery_id, payload_.root_id, payload_.relative_path,
                                                  payload_.op, sha256(), size_bytes(), d, clock_)};
  }

  // Must stay declared before ctx_ and clock_. Members are initialised in the order of
  // declaration, ctx_ refers into the state and clock_ is reached through ctx_, so moving this
  // down would have them read a pointer not yet set.
  const std::shared_ptr<const DevLightWorkspaceDeliverHandler::State> state_;
  const DeliverContext& ctx_;
  const command::DeviceCommand cmd_;
  // The sender's log: what this run does and meets is its doing.
  const log::PeerLog log_;
  const Clock& clock_;
  // From here on the members start empty and are filled by the steps in turn. On a delete, token_,
  // reply_ and stream_ are never filled.
  DevLightWorkspaceDeliverPayload payload_;
  bool is_write_ = false;
  fs::path root_;
  platform::identity::FileIdentity owner_;  // the root's owner: whom a delete removes as
  // Starts as a placeholder that stands for no root, so nothing may be opened through it before
  // hold_root has replaced it.
  platform::fs::PlacesRoot places_ = platform::fs::PlacesRoot::none();  // the root held: the one way below it
  std::string token_;
  records::RedeemResponse reply_;
  http::ResponseStream stream_;
};

// The run object lives in this coroutine's frame, and its member coroutines work through its this
// pointer. Awaiting here keeps the object alive until the last of them has finished.
boost::asio::awaitable<HandlerOutput> run(std::shared_ptr<const DevLightWorkspaceDeliverHandler::State> state,
                                          command::DeviceCommand cmd, log::PeerLog log) {
  DeliverRun delivery(std::move(state), std::move(cmd), std::move(log));
  auto running = delivery.run();
  co_return co_await std::move(running);
}

}  // namespace

// Repeated keys are refused before the read, so no field's value can depend on which of two copies
// a parser would keep. The names must match those in json_describe: a field added there needs
// adding here too, or its duplicates go unnoticed by this check.
Result<DevLightWorkspaceDeliverPayload> read_payload(const json::Value& value) {
  VESK_TRY(file_ops::refuse_repeated_keys(
      value, {"deliveryId", "rootId", "relativePath", "op", "downloadSessionToken", "sha256", "sizeBytes"}));
  return json::read_value<DevLightWorkspaceDeliverPayload>(value);
}

// Returns the text for the first rule broken, or nothing when all hold. The order of the tests
// therefore decides which message a payload with several faults gets.
std::optional<std::string> field_rule_violation(const DevLightWorkspaceDeliverPayload& p) {
  if (!file_deliver::valid_delivery_id(p.delivery_id)) return "deliveryId invalid";
  if (p.root_id != kRootId) return "rootId must be dev-light-workspace";
  // The length is counted in bytes, so 1024 passes and 1025 does not, and a non-ASCII character
  // counts more than once. "/tmp" merely fills the root argument, as the real root is not known
  // yet; only the verdict is used.
  if (p.relative_path.size() > 1024 || !file_ops::validate_relative_path("/tmp", p.relative_path).ok()) {
    return "relativePath invalid";
  }
  if (p.op != "write" && p.op != "delete") return "op must be write or delete";
  if (p.op == "write") {
    if (!p.download_session_token) return "downloadSessionToken required for op=write";
    // Both ends are allowed: 32 and 256 pass, 31 and 257 do not. The message leaves the token
    // itself out.
    if (p.download_session_token->size() < 32 || p.download_session_token->size() > 256) {
      return "downloadSessionToken invalid";
    }
    if (!p.sha256) return "sha256 required for op=write";
    if (!file_deliver::valid_sha256(*p.sha256)) return "sha256 invalid";
    if (!p.size_bytes) return "sizeBytes required for op=write";
    // Exactly 5 GiB passes, and so does zero, so these rules let an empty file be delivered.
    if (*p.size_bytes > kMaxSizeBytes) return "sizeBytes exceeds 5 GiB";
    return std::nullopt;
  }
  // Write fields on a delete are refused instead of ignored, so a payload that mixes the two
  // operations never removes a file.
  if (p.download_session_token) return "downloadSessionToken forbidden for op=delete";
  if (p.sha256) return "sha256 forbidden for op=delete";
  if (p.size_bytes) return "sizeBytes forbidden for op=delete";
  return std::nullopt;
}

// Builds the confirmed answer for both operations. Keys are listed in alphabetical order, and the
// two conditional ones sort last, so appending them keeps that order.
json::Value verified_result(std::string_view delivery_id, std::string_view root_id, std::string_view relative_path,
                            std::string_view op, const std::optional<std::string>& sha256,
                            std::optional<std::uint64_t> size_bytes, DeliverDisposition disposition,
                            const Clock& clock) {
  json::Object result{{"deliveryId", text(delivery_id)},
                      {"disposition", text(disposition_word(disposition))},
                      {"op", text(op)},
                      {"relativePath", text(relative_path)},
                      {"rootId", text(root_id)}};
  // A digest given with upper-case letters is reported in lower case, so "AB12" comes out as
  // "ab12".
  if (sha256) result.push_back("sha256", text(text::ascii_lower(*sha256)));
  if (size_bytes) result.push_back("sizeBytes", json::Value(*size_bytes));
  const auto passed = [](std::string_view name) {
    return json::Value(json::Object{{"name", text(name)}, {"status", text("passed")}});
  };
  // These are statements, not tests. They hold because run() reaches a confirmed answer only after
  // the secret list, the root's opening and the target's judgement have let the command through; a
  // new caller must have done the same.
  json::Array checks{passed("confinement"), passed("secret-denylist"), passed("protected-root-nonoverlap")};
  json::Value evidence = json::Object{{"checks", json::Value(std::move(checks))},
                                      {"verifiedAt", text(verified_at(clock))},
                                      {"verifier", text(file_deliver::kVerifier)}};
  return json::Object{{"code", text("devlight.workspace.deliver.verified")},
                      {"evidence", std::move(evidence)},
                      {"outcome", text("confirmed")},
                      {"result", json::Value(std::move(result))},
                      {"retry", text("none")}};
}

// Turns an error from any file step into a code and a retry hint. An error that is not a
// FileOpError is treated as Io and keeps the defaults, write_failed and Safe, and a failed delete
// gets them too. Path and conflict errors ask for a fix first, since repeating the same command
// would meet the same obstacle.
handlers::HandlerOutput rejected_result(const Error& error, const Clock& clock) {
  const file_ops::FileOpError* e = file_ops::file_op_error_of(error);
  std::string_view code = "devlight.workspace.deliver.write_failed";
  Retry retry = Retry::Safe;
  switch (e != nullptr ? e->kind : file_ops::FileOpErrc::Io) {
    case file_ops::FileOpErrc::UnsafePath:
    case file_ops::FileOpErrc::RootEscape:
      code = "devlight.workspace.deliver.path_rejected";
      retry = Retry::AfterFix;
      break;
    case file_ops::FileOpErrc::HashMismatch: code = "devlight.workspace.deliver.hash_mismatch"; break;
    case file_ops::FileOpErrc::SizeMismatch: code = "devlight.workspace.deliver.size_mismatch"; break;
    case file_ops::FileOpErrc::Conflict:
      code = "devlight.workspace.deliver.conflict";
      retry = Retry::AfterFix;
      break;
    case file_ops::FileOpErrc::RootNotFound:
    case file_ops::FileOpErrc::AuthorityExpired:
    case file_ops::FileOpErrc::Io: break;
  }
  return file_deliver::rejected_result_owned(code, retry, error.message(), clock);
}

Result<std::unique_ptr<DevLightWorkspaceDeliverHandler>> DevLightWorkspaceDeliverHandler::create(
    DeliverContext context) {
  // An unusable base URL ends creation here, before a client is made.
  VESK_ASSIGN_OR_RETURN(std::string origin, file_deliver::kernel_origin(context.kernel_base_url));
  http::ClientOptions options;
  options.connect_timeout = 10s;
  Result<http::Client> client = http::Client::create(std::move(options));
  if (!client.ok()) return client.error().context("devlight.workspace.deliver http client");
  // Reads answer_costs from the context, so this line must come before the next one, which moves
  // the context into the state.
  transport::GatewayTransport kernel{std::move(origin), std::move(client).value(), context.answer_costs};
  auto state = std::make_shared<State>(State{std::move(context), std::move(kernel)});
  return std::unique_ptr<DevLightWorkspaceDeliverHandler>(new DevLightWorkspaceDeliverHandler(std::move(state)));
}

DevLightWorkspaceDeliverHandler::DevLightWorkspaceDeliverHandler(std::shared_ptr<const State> state)
    : state_(std::move(state)) {}
DevLightWorkspaceDeliverHandler::~DevLightWorkspaceDeliverHandler() = default;

boost::asio::awaitable<HandlerOutput> DevLightWorkspaceDeliverHandler::handle(const command::DeviceCommand& command,
                                                                              handlers::Dispatch dispatch) {
  // This is a plain function, not a coroutine: the command is copied into run's parameter during
  // this call, so the caller's reference need not outlive it. The state pointer is copied as well,
  // which lets commands run side by side on one state.
  return run(state_, command, std::move(dispatch.log));
}

}  // namespace vesk::dev_light::deliver_command

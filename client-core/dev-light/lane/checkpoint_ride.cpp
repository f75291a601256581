#include "client-core/dev-light/lane/checkpoint_ride.h"

#include "client-core/dev-light/lane/log_target.h"
#include "json/core/bounded.h"

#include <boost/asio/this_coro.hpp>
#include <fcntl.h>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "base/digest/digest.h"
#include "base/log/log.h"
#include "base/runtime/blocking.h"
#include "base/runtime/peer_memory.h"
#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "client-core/dev-light/base/base_client.h"
#include "client-core/dev-light/base/base_pin.h"
#include "client-core/dev-light/sandbox/build_receipt.h"
#include "client-core/dev-light/sandbox/completion.h"
#include "client-core/dev-light/sandbox/sandbox_resolve.h"
#include "client-core/dev-light/snapshot/conflict_copies.h"
#include "client-core/dev-light/snapshot/manifest_hash.h"
#include "client-core/dev-light/snapshot/snapshot.h"
#include "client-core/http/bearer.h"
#include "client-core/http/http_client.h"
#include "client-core/http/status.h"
#include "client-core/dev-light/lane/preview_session.h"
#include "client-core/dev-light/lane/workspace_files.h"
#include "client-core/transport/request.h"
#include "client-core/transport/transport.h"
#include "json/core/writer.h"
#include "platform/fd/unique_fd.h"
#include "platform/fs/fs.h"
#include "platform/identity/identity.h"

namespace vesk::dev_light::lane {
namespace {

using boost::asio::awaitable;

constexpr std::size_t kQuotedBodyChars = 200;
constexpr int kDriftCompletionCalls = 3;
constexpr std::string_view kRecoveryPassText =
    "checkpoint recovery pass: the sandbox does not durably hold this exact tree \xE2\x80\x94 no rebase attempted";

// Request bodies, members declared in ascending key order: every object the
// ride sends is an ordered map.
struct PinnedBaseBody {
  std::optional<std::string> canonical_commit_sha;
  std::string canonical_manifest_hash;
};
struct ResolveBody {
  std::string api_version{sandbox::kSandboxApiVersion};
  PinnedBaseBody pinned_base;
};

auto json_describe(json::Of<PinnedBaseBody>) {
  return json::record<PinnedBaseBody>(
      "PinnedBase",
      json::required("canonicalCommitSha",
                     &PinnedBaseBody::canonical_commit_sha),
      json::required("canonicalManifestHash",
                     &PinnedBaseBody::canonical_manifest_hash));
}
auto json_describe(json::Of<ResolveBody>) {
  return json::record<ResolveBody>("ResolveBody", json::required("apiVersion", &ResolveBody::api_version),
                                   json::required("pinnedBase", &ResolveBody::pinned_base));
}

PinnedBaseBody pinned_base(const base::BaseRef& pin) { return {pin.canonical_commit_sha, pin.canonical_manifest_hash}; }

std::string quoted_body(const http::Response& response) {
  const std::string body = text::to_utf8_lossy(response.body);
  return std::string(text::utf8_prefix(body, kQuotedBodyChars));
}

// What the sandbox's answers to a resolve and an announce may hold: ids,
// states and the blobs it still misses, one per overlay file at most.
constexpr http::AnswerBounds kRideAnswer{16 * 1024 * 1024, 1 << 20};

http::Request json_post(std::string url, std::string body, const PreviewSession& session) {
  // A refused answer is only quoted for its first characters; four bytes a
  // character is the most they can take.
  return http::bearer_request({.method = "POST",
                                    .url = std::move(url),
                                    .token = session.token,
                                    .json_body = std::move(body),
                                    .answer = kRideAnswer,
                                    .max_error_body_bytes = kQuotedBodyChars * 4});
}

RideOutcome ride_failed(std::string text) { return {RideOutcome::Failed{std::move(text)}}; }

awaitable<void> store_slot(LockedSlot<std::optional<std::string>>& slot, std::string value) {
  auto locking = slot.lock.lock();
  runtime::LockGuard guard = co_await std::move(locking);
  slot.value = std::move(value);
}

awaitable<std::optional<std::string>> read_slot(LockedSlot<std::optional<std::string>>& slot) {
  auto locking = slot.lock.lock();
  runtime::LockGuard guard = co_await std::move(locking);
  co_return slot.value;
}

// The lane's road: its HTTP client, and the count its answers go into with
// the session's, so what the upload service answers paces the pulls and an
// unreadable answer backs the loop off as the gateway's own do. A lane built
// without its gateway handles (tests) has none.
const transport::GatewayTransport* lane_road(const OverlayPusher& lane) { return lane.links().transport.get(); }

// What resolving a sandbox decided: the ride ends here, or it goes on with
// or without rebase information.
struct ResolveStep {
  std::optional<RideOutcome> end;
  std::optional<sandbox::LifecycleRebaseNeeded> rebase;
  // The composed hash of the checkpoint a rebase-pending sandbox holds.
  std::optional<std::string> held_checkpoint;
};

ResolveStep feature_off(bool resolved_this_cycle) {
  if (resolved_this_cycle) {
    return {ride_failed("sandbox resolve returned feature-off after a checkpoint was already in flight this cycle "
                   "\xE2\x80\x94 recover"),
            {}, {}};
  }
  return {};
}

// Asks which sandbox takes the checkpoint and judges its
// lifecycle.
awaitable<ResolveStep> resolve_sandbox(const OverlayPusher& lane, const transport::GatewayTransport& road,
                                       const RideInputs& in,
                                       bool& resolved_this_cycle) {
  // The service cannot match a pin without its commit: treated as a
  // service without sandboxes.
  if (!in.pin.canonical_commit_sha) co_return feature_off(resolved_this_cycle);

  ResolveBody body;
  body.pinned_base = pinned_base(in.pin);
  auto sending = transport::exchange_held(
      road, "dev-light sandbox/resolve",
      json_post(in.session.upload_base + "/sandbox/resolve", json::to_text(body), in.session), kRideAnswer,
      transport::WhenMemoryBusy::Refuse, in.push_bytes);
  auto held = co_await std::move(sending);
  if (!held.ok()) {
    if (held.error().is(http::HttpErrc::TooLarge)) {
      co_return ResolveStep{ride_failed("invalid sandbox/resolve response: " + held.error().message()), {}, {}};
    }
    co_return ResolveStep{ride_failed("sandbox/resolve request failed: " + held.error().message()), {}, {}};
  }
  if (held->response.status == 404) co_return feature_off(resolved_this_cycle);
  if (!http::is_success(held->response.status)) {
    co_return ResolveStep{ride_failed("sandbox/resolve " + http::status_line(held->response.status) + ": " +
                                      quoted_body(held->response)),
                          {},
                          {}};
  }
  auto reply = transport::read_answer_by_entries<sandbox::SandboxResolveResponse>(
      road, held->response.body, kRideAnswer, {"conflictPaths"},
      [](sandbox::SandboxResolveResponse& r) -> std::vector<std::string>& { return r.conflict_paths; });
  // The body and its bytes go before the calls below.
  *held = transport::HeldResponse{};
  if (!reply.ok()) {
    co_return ResolveStep{ride_failed("invalid sandbox/resolve response: " + reply.error().message()), {}, {}};
  }
  auto valid = sandbox::validate_resolve_response(*reply, in.pin);
  if (!valid.ok()) co_return ResolveStep{ride_failed(valid.error().message()), {}, {}};
  resolved_this_cycle = true;

  std::optional<std::string> latest_base_hash;
  if (reply->state == "active") {
    auto origin = validate_upload_base(in.session.upload_base);
    if (!origin.ok()) co_return ResolveStep{ride_failed(origin.error().message()), {}, {}};
    auto fetching = base::fetch_latest_base(lane.project(), road, *origin, in.session.token);
    auto latest = co_await std::move(fetching);
    if (!latest.ok()) co_return ResolveStep{ride_failed(latest.error().message()), {}, {}};
    if (!sandbox::is_lower_hex(latest->canonical_manifest_hash, 64)) {
      co_return ResolveStep{ride_failed("canonical-base/latest returned a "
                                   "non-64-hex hash \xE2\x80\x94 fail closed"),
                            {},
                            {}};
    }
    latest_base_hash = latest->canonical_manifest_hash;
  }

  ResolveStep step;
  sandbox::LifecycleVerdict verdict = sandbox_lifecycle_gate(*reply, latest_base_hash);
  if (auto* refused = std::get_if<sandbox::LifecycleRefused>(&verdict)) {
    step.end = RideOutcome{RideOutcome::Blocked{std::move(refused->reason)}};
    co_return step;
  }
  if (auto* rebase = std::get_if<sandbox::LifecycleRebaseNeeded>(&verdict)) step.rebase = std::move(*rebase);
  if (reply->state == "rebase_pending" && reply->checkpoint) step.held_checkpoint = reply->checkpoint->composed_hash;
  co_return step;
}

// The push's root as the ride holds it: the folder of the push under way
// (or, for a ride driven without the push cycle, the configured root held
// now), opened through the root's one way below it. Every walk and read of
// the ride acts below this descriptor, never by a name. Null: the root is
// missing.
using RideRoot = std::shared_ptr<const platform::fd::UniqueFd>;

Result<RideRoot> hold_ride_root(const OverlayPusher& lane) {
  VESK_ASSIGN_OR_RETURN(PushFolder folder, push_folder_or_hold(lane));
  if (!folder) return RideRoot();
  VESK_ASSIGN_OR_RETURN(platform::fd::UniqueFd fd, folder->open_root(O_PATH | O_DIRECTORY));
  return std::make_shared<const platform::fd::UniqueFd>(std::move(fd));
}

// A walk that could not begin, with the walk's own "readdir" text for its
// root.
snapshot::WorkspaceSnapshot unwalked(std::string why) {
  snapshot::WorkspaceSnapshot failed;
  failed.manifest_hash = snapshot::manifest_hash(failed.files);
  failed.error = "readdir : " + std::move(why);
  return failed;
}

// The walk of the push, reading as the workspace's owner: a file the owner
// could not read (a hard link to a file of root's) is never read for them.
snapshot::WorkspaceSnapshot walk_as_owner(const OverlayPusher& lane, const base::PathLimits& limits) {
  const Result<RideRoot> root = hold_ride_root(lane);
  if (!root.ok()) return unwalked(root.error().message());
  if (!*root) return unwalked(std::strerror(ENOENT));
  const int fd = (*root)->get();
  Result<platform::identity::FileIdentity> owner = platform::identity::owner_identity(fd);
  Result<snapshot::WorkspaceSnapshot> walked =
      owner ? platform::identity::run_as_owner(*owner, [&] { return snapshot::snapshot_workspace(fd, limits); })
            : Result<snapshot::WorkspaceSnapshot>(std::move(owner).error());
  if (walked) return std::move(*walked);
  return unwalked(walked.error().message());
}

// The walk, on the blocking pool. Nothing when the pool could not
// deliver it, with the reason in `join_error`.
awaitable<std::optional<snapshot::WorkspaceSnapshot>> walk_workspace(runtime::BlockingPool& pool,
                                                                     const OverlayPusher& lane,
                                                                     base::PathLimits limits,
                                                                     std::string& join_error) {
  auto walk = [&lane, limits] { return walk_as_owner(lane, limits); };
  try {
    auto walking = runtime::run_blocking(pool, std::move(walk));
    co_return co_await std::move(walking);
  } catch (const std::exception& e) {
    join_error = e.what();
  }
  co_return std::nullopt;
}

// The root the uploads read below, and whom they read as: the workspace
// root's owner, looked up once per push (the user's groups come from the
// system's user database).
struct UploadRoot {
  RideRoot root;
  platform::identity::FileIdentity owner;
};

Result<UploadRoot> upload_root(const OverlayPusher& lane) {
  VESK_ASSIGN_OR_RETURN(RideRoot root, hold_ride_root(lane));
  if (!root) return Error(WorkspaceFileErrc::Open, std::strerror(ENOENT));
  VESK_ASSIGN_OR_RETURN(platform::identity::FileIdentity owner, platform::identity::owner_identity(root->get()));
  return UploadRoot{std::move(root), std::move(owner)};
}

// A blob's file opened again right before its upload, beneath the root and
// without following a link, as the workspace's owner like the walk's
// reads: what is read from the descriptor afterwards is what the owner
// could read. Its content is read while it is sent, each piece checked
// against the walk's `pieces` before it goes; the first piece here.
Result<std::unique_ptr<WorkspaceBlobSource>> reopen_blob(const UploadRoot& root, const std::string& relative,
                                                         const std::string& sha256,
                                                         const std::optional<snapshot::ContentPieces>& pieces,
                                                         std::uint64_t max_bytes) {
  const int fd = root.root->get();
  VESK_ASSIGN_OR_RETURN(Result<std::unique_ptr<WorkspaceBlobSource>> opened,
                        platform::identity::run_as_owner(root.owner, [&] {
                          return WorkspaceBlobSource::open(fd, relative, sha256, pieces, max_bytes);
                        }));
  return opened;
}

awaitable<Result<std::unique_ptr<WorkspaceBlobSource>>> reopen_blob_blocking(
    runtime::BlockingPool& pool, const UploadRoot& root, std::string relative, std::string sha256,
    std::optional<snapshot::ContentPieces> pieces, std::uint64_t max_bytes) {
  auto reopen = [&root, relative = std::move(relative), sha256 = std::move(sha256), pieces = std::move(pieces),
                 max_bytes] { return reopen_blob(root, relative, sha256, pieces, max_bytes); };
  try {
    auto opening = runtime::run_blocking(pool, std::move(reopen));
    co_return co_await std::move(opening);
  } catch (const std::exception& e) {
    co_return Error(WorkspaceFileErrc::Read, e.what());
  }
}

// What the walk did not go into is neither pushed nor announced as
// deleted; the developer is told once per push.
// A file held back unjudged, or for a credential it holds, is named once,
// with the rule, while it stays held: the developer learns which file stays
// home and why.
void log_left_out(OverlayPusher& lane, const snapshot::WorkspaceSnapshot& walked) {
  for (const std::string& held : lane.hold_credentials_locked(walked.held_credentials)) {
    log::warn(kLogTarget, "dev-light walk held back a file for a credential it holds \xE2\x80\x94 it is not uploaded",
              {{"project", lane.project()}, {"rule", held}});
  }
  for (const std::string& held : lane.hold_unjudged_locked(walked.held_unjudged)) {
    log::warn(kLogTarget,
              "dev-light walk held back a file its credential rules could not judge whole (fail closed) \xE2\x80\x94 "
              "it is not uploaded",
              {{"project", lane.project()}, {"rule", held}});
  }
  if (walked.left_out == 0) return;
  log::warn(kLogTarget, "dev-light walk left out folders or files beyond the path limits or on another mount",
            {{"project", lane.project()}, {"count", walked.left_out}, {"first", walked.first_left_out.value_or("")}});
}

// The ride's state once it has a snapshot and an overlay.
struct Measured {
  snapshot::WorkspaceSnapshot snapshot;
  snapshot::ComposedOverlay overlay;
};

// "Unstable", or "NeedsRecovery" on a base-drift ride, where a checkpoint
// may already be half-made.
RideOutcome unstable_or_recovery(const std::optional<sandbox::LifecycleRebaseNeeded>& rebase, std::string text) {
  if (rebase) return {RideOutcome::NeedsRecovery{std::move(text)}};
  return {RideOutcome::Unstable{std::move(text)}};
}

// Local refusals; nothing when the overlay may leave the machine.
std::optional<RideOutcome> refuse_locally(const OverlayPusher& lane, const snapshot::ComposedOverlay& overlay) {
  std::vector<std::string> paths;
  paths.reserve(overlay.overlay_files.size());
  for (const base::SnapshotFile& f : overlay.overlay_files) paths.push_back(f.path);
  const std::vector<std::string> copies = snapshot::reject_conflict_copies(paths);
  if (!copies.empty()) {
    log::warn(kLogTarget, "dev-light overlay REJECTED: conflict copies of a third-party sync provider",
              {{"project", lane.project()}, {"count", copies.size()}});
    return RideOutcome{RideOutcome::Rejected{snapshot::conflict_copy_refusal(copies)}};
  }
  if (const auto& profile = lane.validation_profile()) {
    auto limits = check_overlay_limits(*profile, overlay);
    if (!limits.ok()) {
      log::warn(kLogTarget, "dev-light overlay REJECTED by the governed validation profile \xE2\x80\x94 not uploaded",
                {{"project", lane.project()}, {"reason", limits.error().message()}});
      return RideOutcome{RideOutcome::Rejected{limits.error().message()}};
    }
  }
  return std::nullopt;
}

// The bytes of the announce's body (announce_body): each text as written,
// and room for the names, brackets and numbers around it.
std::uint64_t announce_body_bytes(const base::BaseRef& pin, const std::vector<std::string>& tombstones,
                                  const std::vector<base::SnapshotFile>& overlay_files) {
  // The record's names and brackets, and its sequence number.
  std::uint64_t bytes = 160 + json::string_text_bytes(pin.canonical_commit_sha.value_or("")) +
                        json::string_text_bytes(pin.canonical_manifest_hash);
  for (const std::string& path : tombstones) bytes += json::string_text_bytes(path) + 1;
  // Each file's names and brackets, its size and the comma after it.
  constexpr std::uint64_t kAroundFile = 28 + 20;
  for (const base::SnapshotFile& f : overlay_files) {
    bytes += json::string_text_bytes(f.path) + json::string_text_bytes(f.sha256) + kAroundFile;
  }
  return bytes;
}

// The announce; the blobs the service lacks, or the ride's end.
awaitable<std::variant<AnnounceResponse, RideOutcome>> announce(const transport::GatewayTransport& road,
                                                                const RideInputs& in,
                                                                const snapshot::ComposedOverlay& overlay) {
  if (!in.pin.canonical_commit_sha) co_return ride_failed(pin_without_commit_text(in.pin.canonical_manifest_hash));
  // The body grows with the workspace and its base (every path deleted is
  // named in it): before it is built it is measured, and what the push's
  // own bytes do not cover (they are taken for what it builds, the paths it
  // announces deleted among them, as its answers are read within them) is
  // taken from the process's peer memory, and given back once it is sent.
  // Never waited for while the push holds its own: refused, and tried
  // again at the next push.
  runtime::PeerMemory& memory = runtime::PeerMemory::process();
  const std::uint64_t body_bytes = announce_body_bytes(in.pin, overlay.tombstones, overlay.overlay_files);
  const std::uint64_t beyond = body_bytes > in.push_bytes ? body_bytes - in.push_bytes : 0;
  runtime::PeerBytes body_held = memory.try_reserve(beyond);
  if (body_held.bytes() < beyond) {
    co_return ride_failed("announce body of " + std::to_string(body_bytes) +
                          " bytes not built: not free in the agent's peer memory (" +
                          std::to_string(memory.in_use()) + " of " + std::to_string(memory.capacity()) +
                          " bytes taken); tried again at the next push");
  }
  std::string body = announce_body(in.pin, overlay.tombstones, overlay.overlay_files, in.snapshot_seq);
  auto sending = transport::exchange_held(
      road, "dev-light overlays/announce",
      json_post(in.session.upload_base + "/overlays/announce", std::move(body), in.session), kRideAnswer,
      transport::WhenMemoryBusy::Refuse, in.push_bytes);
  auto held = co_await std::move(sending);
  if (!held.ok()) {
    if (held.error().is(http::HttpErrc::TooLarge)) {
      co_return ride_failed("invalid announce response: " + held.error().message());
    }
    co_return ride_failed("announce request failed: " + held.error().message());
  }
  if (!http::is_success(held->response.status)) {
    co_return ride_failed("announce " + http::status_line(held->response.status) + ": " + quoted_body(held->response));
  }
  auto reply = transport::read_answer_by_entries<AnnounceResponse>(
      road, held->response.body, kRideAnswer, {"missingBlobs"},
      [](AnnounceResponse& r) -> std::vector<MissingBlob>& { return r.missing_blobs; });
  if (!reply.ok()) co_return ride_failed("invalid announce response: " + reply.error().message());
  co_return std::move(*reply);
}

// Each missing blob read again from the workspace and sent, each piece
// checked against what the walk read before it goes. Nothing on success;
// the number sent is counted in `uploaded`.
awaitable<std::optional<RideOutcome>> upload_missing(const transport::GatewayTransport& road, const PushEnv& env,
                                                     const OverlayPusher& lane, const RideInputs& in,
                                                     const snapshot::WorkspaceSnapshot& snapshot,
                                                     const std::vector<MissingBlob>& missing,
                                                     const std::optional<sandbox::LifecycleRebaseNeeded>& rebase,
                                                     std::size_t& uploaded) {
  if (missing.empty()) co_return std::nullopt;
  auto finding_root = [&lane] { return upload_root(lane); };
  auto finding = runtime::run_blocking(env.blocking, finding_root);
  const Result<UploadRoot> root = co_await std::move(finding);
  if (!root) co_return unstable_or_recovery(rebase, "re-read: " + root.error().message());
  for (const MissingBlob& blob : missing) {
    const auto source = snapshot.blob_sources.find(blob.sha256);
    if (source == snapshot.blob_sources.end()) {
      co_return ride_failed("server requested a blob absent from the local tree: " + blob.sha256);
    }
    const std::string& relative = source->second;
    const auto judged = snapshot.blob_pieces.find(blob.sha256);
    std::optional<snapshot::ContentPieces> pieces;
    if (judged != snapshot.blob_pieces.end()) pieces = judged->second;
    auto reopening = reopen_blob_blocking(env.blocking, *root, relative, blob.sha256, std::move(pieces),
                                          env.path_limits.max_file_bytes);
    Result<std::unique_ptr<WorkspaceBlobSource>> body = co_await std::move(reopening);
    if (!body.ok()) co_return unstable_or_recovery(rebase, "re-read " + relative + ": " + body.error().message());
    if ((*body)->changed()) co_return unstable_or_recovery(rebase, "changed mid-upload: " + relative);

    // The hash was found among the walk's own hashes: 64 lower-case hex
    // digits, safe in a path as they are. The file streams into the
    // request piece by piece, each checked first; a file changed since the
    // walk is cut before the first piece that differs.
    http::Request request = http::bearer_request({.method = "PUT",
                                                       .url = in.session.upload_base + "/blobs/" + blob.sha256,
                                                       .token = in.session.token,
                                                       .answer = http::kBodyUnread,
                                                       .body = http::BodyWanted::None});
    request.body = http::BodyStream{body->get()};
    request.headers.push_back({"Content-Type", "application/octet-stream"});
    auto sending = transport::exchange(road, "dev-light blob upload", std::move(request), http::kBodyUnread);
    auto sent = co_await std::move(sending);
    if ((*body)->changed()) co_return unstable_or_recovery(rebase, "changed mid-upload: " + relative);
    if (!sent.ok()) {
      if (sent.error().is(http::HttpErrc::Body)) {
        co_return unstable_or_recovery(rebase, "re-read " + relative + ": " + sent.error().message());
      }
      co_return ride_failed("blob PUT request failed: " + sent.error().message());
    }
    if (!http::is_success(sent->status)) {
      co_return ride_failed("blob PUT " + blob.sha256 + " " + http::status_line(sent->status));
    }
    ++uploaded;
  }
  co_return std::nullopt;
}

// The completion of an ordinary checkpoint.
awaitable<RideOutcome>
complete_ordinary(OverlayPusher &lane, const transport::GatewayTransport &road,
                  const PushEnv &env, const RideInputs &in,
                  const snapshot::ComposedOverlay &overlay,
                  std::size_t uploaded) {
  auto completing = sandbox::complete_overlay(road, in.session.upload_base,
                                              in.session.token, in.snapshot_seq,
                                              std::nullopt);
  sandbox::CompleteResult result = co_await std::move(completing);
  if (auto* failure = std::get_if<sandbox::CompleteFailure>(&result)) co_return ride_failed(std::move(failure->text));
  sandbox::CompleteResponse& reply = std::get<sandbox::CompleteResponse>(result);
  const std::string& ours = overlay.composed_manifest_hash;
  if (reply.composed_manifest_hash && !text::ascii_iequals(*reply.composed_manifest_hash, ours)) {
    co_return ride_failed("il server ha registrato un'impronta composta diversa dalla nostra (nostra " + ours + ", sua " +
                     *reply.composed_manifest_hash +
                     ") \xE2\x80\x94 la ricevuta non descriverebbe cio' che abbiamo mandato");
  }
  const std::string checkpoint = reply.composed_manifest_hash.value_or(ours);
  auto storing = store_slot(lane.last_checkpoint_hash, checkpoint);
  co_await std::move(storing);

  if (reply.builder_job_id) {
    log::info(kLogTarget, "dev-light overlay complete (non-promotable draft)",
              {{"project", lane.project()},
               {"overlay_files", overlay.overlay_files.size()},
               {"tombstones", overlay.tombstones.size()},
               {"uploaded_blobs", uploaded},
               {"builder_job", *reply.builder_job_id}});
  } else {
    log::info(kLogTarget, "dev-light overlay complete (non-promotable draft)",
              {{"project", lane.project()},
               {"overlay_files", overlay.overlay_files.size()},
               {"tombstones", overlay.tombstones.size()},
               {"uploaded_blobs", uploaded}});
  }

  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  const sandbox::BuildReceiptLane receipt_lane{lane.project(), lane.workspace_root(), road, executor, &env.sleeper};
  sandbox::record_build_receipt(receipt_lane, reply.builder_job_id, in.snapshot_seq, checkpoint, in.session.upload_base,
                       in.session.token);
  co_return RideOutcome{RideOutcome::Pushed{checkpoint, reply.builder_job_id, in.snapshot_seq}};
}

// The checks of a base-drift checkpoint's receipt, in order; the first
// failure's text, or nothing.
std::optional<std::string>
receipt_problem(const sandbox::CompleteResponse &reply,
                const sandbox::LifecycleRebaseNeeded &rebase,
                const std::string &composed) {
  if (!reply.checkpoint) return "checkpoint ride returned no checkpoint receipt";
  const sandbox::CheckpointEcho& echo = *reply.checkpoint;
  if (echo.api_version != sandbox::kSandboxApiVersion)
    return "checkpoint receipt apiVersion '" + echo.api_version + "' != v1";
  if (reply.composed_manifest_hash != composed || echo.composed_hash != composed) {
    return "checkpoint receipt composed hash does not match the pushed overlay";
  }
  if (echo.sandbox_id != rebase.sandbox_id) return "checkpoint receipt sandboxId does not match the ride";
  if (echo.current_base_hash != rebase.current_base_hash || echo.target_base_hash != rebase.target_base_hash) {
    return "checkpoint receipt base hashes do not match the ride";
  }
  if (echo.state != "rebase_pending") return "checkpoint receipt state '" + echo.state + "' != 'rebase_pending'";
  if (!sandbox::is_next_version(rebase.sandbox_version, echo.version)) {
    return "checkpoint version '" + echo.version + "' is not exactly expectedVersion+1 (" + rebase.sandbox_version +
           ")";
  }
  if (!sandbox::is_uuid(echo.sandbox_id) || !sandbox::is_uuid(echo.builder_job_id)) {
    return "checkpoint receipt sandboxId/builderJobId is not a UUID";
  }
  if (reply.builder_job_id != echo.builder_job_id)
    return "checkpoint receipt builderJobId does not match the completed job";
  return std::nullopt;
}

awaitable<sandbox::RescanVerdict> rescan(const OverlayPusher& lane, const PushEnv& env, const RideInputs& in,
                                const snapshot::WorkspaceSnapshot& snapshot) {
  Result<PushFolder> root = push_folder_or_hold(lane);
  if (!root.ok()) co_return sandbox::RescanWalkFailed{"post-commit manifest walk: " + root.error().message()};
  auto rescanning =
      sandbox::post_commit_rescan(env.blocking, std::move(*root), in.pin, snapshot.manifest_hash, env.path_limits);
  co_return co_await std::move(rescanning);
}

// Whether the pin in the push's root, read as its owner, still names `pin`.
bool pin_still_binds(const OverlayPusher& lane, const base::BaseRef& pin) {
  const Result<PushFolder> root = push_folder_or_hold(lane);
  return root.ok() && *root && sandbox::pin_still_binds(**root, pin);
}

// The completion of a base-drift checkpoint, replayed while its
// outcome on the server is unknown.
awaitable<RideOutcome> complete_drifted(OverlayPusher& lane, const transport::GatewayTransport& road,
                                        const PushEnv& env, const RideInputs& in, const Measured& measured,
                                        const sandbox::LifecycleRebaseNeeded& rebase) {
  const std::string& composed = measured.overlay.composed_manifest_hash;
  std::string ambiguous;
  for (int attempt = 0; attempt < kDriftCompletionCalls; ++attempt) {
    auto completing =
        sandbox::complete_overlay(road, in.session.upload_base,
                                  in.session.token, in.snapshot_seq, rebase);
    sandbox::CompleteResult result = co_await std::move(completing);
    if (auto* failure = std::get_if<sandbox::CompleteFailure>(&result)) {
      switch (failure->kind) {
        case sandbox::CompleteFailure::Kind::Ambiguous:
          log::warn(kLogTarget,
                    "dev-light checkpoint completion ambiguous (maybe committed) \xE2\x80\x94 replaying same seq: " +
                        failure->text,
                    {{"project", lane.project()}, {"attempt", attempt}});
          ambiguous = std::move(failure->text);
          continue;
        case sandbox::CompleteFailure::Kind::ReassessRequired:
          co_return RideOutcome{RideOutcome::NeedsRecovery{std::move(failure->text)}};
        case sandbox::CompleteFailure::Kind::Declined:
          co_return ride_failed(std::move(failure->text));
      }
    }
    const sandbox::CompleteResponse& reply = std::get<sandbox::CompleteResponse>(result);
    if (auto problem = receipt_problem(reply, rebase, composed)) co_return ride_failed(std::move(*problem));

    auto storing = store_slot(lane.last_checkpoint_hash, composed);
    co_await std::move(storing);
    auto rescanning = rescan(lane, env, in, measured.snapshot);
    sandbox::RescanVerdict verdict = co_await std::move(rescanning);
    if (auto* unsettled = std::get_if<sandbox::RescanUnsettled>(&verdict)) {
      co_return RideOutcome{RideOutcome::NeedsRecovery{std::move(unsettled->reason)}};
    }
    if (auto* walk = std::get_if<sandbox::RescanWalkFailed>(&verdict)) co_return ride_failed(std::move(walk->reason));
    const std::string& version = reply.checkpoint->version;
    log::info(kLogTarget, "dev-light base drift \xE2\x80\x94 checkpoint secured; manual rebase required",
              {{"project", lane.project()},
               {"sandbox_version", version},
               {"target_base", short_prefix(rebase.target_base_hash)}});
    co_return RideOutcome{RideOutcome::BaseDrifted{version, rebase.target_base_hash}};
  }
  co_return RideOutcome{RideOutcome::NeedsRecovery{std::move(ambiguous)}};
}

// The sandbox already holds exactly this tree; nothing is sent.
awaitable<RideOutcome> confirm_held(OverlayPusher& lane, const PushEnv& env, const RideInputs& in,
                                    const Measured& measured, const sandbox::LifecycleRebaseNeeded& rebase) {
  auto rescanning = rescan(lane, env, in, measured.snapshot);
  sandbox::RescanVerdict verdict = co_await std::move(rescanning);
  if (auto* walk = std::get_if<sandbox::RescanWalkFailed>(&verdict)) co_return ride_failed(std::move(walk->reason));
  if (auto* unsettled = std::get_if<sandbox::RescanUnsettled>(&verdict)) {
    co_return RideOutcome{RideOutcome::NeedsRecovery{std::move(unsettled->reason)}};
  }
  auto storing = store_slot(lane.last_checkpoint_hash, measured.overlay.composed_manifest_hash);
  co_await std::move(storing);
  log::info(kLogTarget,
            "dev-light checkpoint already secured server-side (idempotent recovery); manual rebase required",
            {{"project", lane.project()},
             {"sandbox_version", rebase.sandbox_version},
             {"target_base", short_prefix(rebase.target_base_hash)}});
  co_return RideOutcome{RideOutcome::BaseDrifted{rebase.sandbox_version, rebase.target_base_hash}};
}

}  // namespace

std::string announce_body(const base::BaseRef& pin, const std::vector<std::string>& tombstones,
                          const std::vector<base::SnapshotFile>& overlay_files, std::uint64_t snapshot_seq) {
  // Written straight from the lists, in one block: a copy of them as a
  // record would hold the body's texts once more.
  json::Writer w;
  w.reserve(static_cast<std::size_t>(announce_body_bytes(pin, tombstones, overlay_files)));
  w.begin_object();
  w.key("base");
  w.begin_object();
  w.key("canonicalCommitSha");
  if (pin.canonical_commit_sha) {
    w.string(*pin.canonical_commit_sha);
  } else {
    w.null();
  }
  w.key("canonicalManifestHash");
  w.string(pin.canonical_manifest_hash);
  w.end_object();
  w.key("deletedPaths");
  w.begin_array();
  for (const std::string& path : tombstones) w.string(path);
  w.end_array();
  w.key("overlayFiles");
  w.begin_array();
  for (const base::SnapshotFile& f : overlay_files) {
    w.begin_object();
    w.key("path");
    w.string(f.path);
    w.key("sha256");
    w.string(f.sha256);
    w.key("size");
    w.number(f.size);
    w.end_object();
  }
  w.end_array();
  w.key("snapshotSeq");
  w.number(snapshot_seq);
  w.end_object();
  return w.take();
}

Result<AnnounceResponse> read_announce_response(std::string_view body) {
  return json::read_bounded<AnnounceResponse>(body, kRideAnswer.values);
}

std::string pin_without_commit_text(std::string_view manifest_hash) {
  return "il pin della workspace (" + std::string(base::kBasePinName) + ") non porta canonicalCommitSha per la base " +
         short_prefix(manifest_hash) +
         " \xE2\x80\x94 il server rifiuterebbe l'announce: riallinea la workspace, oppure cancella il pin per "
         "ri-appuntare la base pubblicata";
}

awaitable<RideOutcome> checkpoint_ride(OverlayPusher& lane, const PushEnv& env, RideInputs in,
                                       bool& resolved_this_cycle) {
  const transport::GatewayTransport* road = lane_road(lane);
  if (road == nullptr) co_return ride_failed("the lane has no connection to reach the upload service");

  // Only a lane with its sandbox switch on resolves.
  ResolveStep resolved;
  if (lane.sandbox_enabled() && !in.skip_resolve) {
    auto resolving = resolve_sandbox(lane, *road, in, resolved_this_cycle);
    resolved = co_await std::move(resolving);
    if (resolved.end) co_return std::move(*resolved.end);
    if (resolved.rebase && !pin_still_binds(lane, in.pin)) {
      co_return RideOutcome{RideOutcome::Blocked{
          "the on-disk base pin no longer binds B_old (missing/torn/changed) \xE2\x80\x94 recover"}};
    }
  }
  const std::optional<sandbox::LifecycleRebaseNeeded>& rebase = resolved.rebase;

  std::string join_error;
  auto walking = walk_workspace(env.blocking, lane, env.path_limits, join_error);
  std::optional<snapshot::WorkspaceSnapshot> walked = co_await std::move(walking);
  if (!walked) co_return ride_failed("manifest walk join error: " + join_error);
  Measured measured{std::move(*walked), {}};
  log_left_out(lane, measured.snapshot);
  auto observing = store_slot(lane.observed_tree_hash, measured.snapshot.manifest_hash);
  co_await std::move(observing);
  if (measured.snapshot.error) co_return unstable_or_recovery(rebase, *measured.snapshot.error);

  measured.overlay = snapshot::composed_manifest_hash(measured.snapshot.files, *in.base_manifest, env.path_limits,
                                                      measured.snapshot.unread);
  const snapshot::ComposedOverlay& overlay = measured.overlay;
  if (overlay.overlay_files.empty() && overlay.tombstones.empty()) {
    if (rebase) {
      co_return RideOutcome{RideOutcome::Blocked{
          "base advanced but there are no local changes to checkpoint \xE2\x80\x94 re-fetch the latest base"}};
    }
    co_return RideOutcome{RideOutcome::Unchanged{}};
  }
  if (auto refusal = refuse_locally(lane, overlay)) co_return std::move(*refusal);

  if (rebase) {
    if (resolved.held_checkpoint && *resolved.held_checkpoint == overlay.composed_manifest_hash) {
      auto confirming = confirm_held(lane, env, in, measured, *rebase);
      co_return co_await std::move(confirming);
    }
    if (in.recovery_pass) co_return RideOutcome{RideOutcome::Unstable{std::string(kRecoveryPassText)}};
  } else {
    if (in.recovery_pass) co_return RideOutcome{RideOutcome::Unstable{std::string(kRecoveryPassText)}};
    if (!in.always_announce) {
      auto reading = read_slot(lane.last_checkpoint_hash);
      const std::optional<std::string> last = co_await std::move(reading);
      if (last && *last == overlay.composed_manifest_hash) co_return RideOutcome{RideOutcome::Unchanged{}};
    }
  }

  auto announcing = announce(*road, in, overlay);
  auto announced = co_await std::move(announcing);
  if (auto* end = std::get_if<RideOutcome>(&announced)) co_return std::move(*end);
  const AnnounceResponse& missing = std::get<AnnounceResponse>(announced);
  std::size_t uploaded = 0;
  auto uploading = upload_missing(*road, env, lane, in, measured.snapshot, missing.missing_blobs, rebase, uploaded);
  std::optional<RideOutcome> upload_end = co_await std::move(uploading);
  if (upload_end) co_return std::move(*upload_end);

  if (rebase) {
    auto completing = complete_drifted(lane, *road, env, in, measured, *rebase);
    co_return co_await std::move(completing);
  }
  auto completing = complete_ordinary(lane, *road, env, in, overlay, uploaded);
  co_return co_await std::move(completing);
}

}  // namespace vesk::dev_light::lane

#include "host-agent/file-deliver/handler.h"

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include "base/log/log.h"
#include "base/runtime/blocking.h"
#include "base/runtime/sleep.h"
#include "client-core/fs-provenance/provenance.h"
#include "client-core/http/http_client.h"
#include "client-core/http/status.h"
#include "client-core/http/url.h"
#include "client-core/leases/authority_lease.h"
#include "client-core/records/redeem_response.h"
#include "host-agent/file-deliver/delivery.h"
#include "host-agent/file-deliver/payload.h"
#include "host-agent/file-deliver/provenance_record.h"
#include "host-agent/file-deliver/redeem.h"
#include "host-agent/file-deliver/results.h"
#include "host-agent/file-deliver/roots.h"
#include "host-agent/file-ops/errors.h"
#include "host-agent/file-ops/paths.h"
#include "json/core/writer.h"

namespace vesk::file_deliver {

struct FileDeliverHandler::State {
  DeliverContext context;
  http::Client http;
  std::string kernel_origin;  // "<scheme>://<host>[:<port>]"
};

namespace {

namespace al = leases;
using handlers::HandlerOutput;
using namespace std::chrono_literals;

constexpr std::string_view kLogTarget = "host_agent::file_deliver";
// Kept back from the lease's remaining lifetime, so that the delivery ends
// before the server stops honouring the lease.
constexpr std::int64_t kWindowMarginMs = 10000;
// ---- steps ------------------------------------------------------------------------

boost::asio::awaitable<std::optional<std::string>> capability_token_of(const session::SharedGatewaySession& live) {
  auto copy_token = [](const session::GatewaySession& s) { return s.capability_token; };
  co_return co_await live.read(copy_token);
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

bool success_status(int status) { return status >= 200 && status <= 299; }

struct WriteRefusal {
  std::string_view code;
  Retry retry;
};

WriteRefusal write_refusal(const Error& error) {
  const file_ops::FileOpError* e = file_ops::file_op_error_of(error);
  switch (e != nullptr ? e->kind : file_ops::FileOpErrc::Io) {
    case file_ops::FileOpErrc::UnsafePath:
    case file_ops::FileOpErrc::RootEscape: return {"file.deliver.path_rejected", Retry::AfterFix};
    case file_ops::FileOpErrc::HashMismatch: return {"file.deliver.hash_mismatch", Retry::Safe};
    case file_ops::FileOpErrc::SizeMismatch: return {"file.deliver.size_mismatch", Retry::Safe};
    case file_ops::FileOpErrc::Conflict: return {"file.deliver.conflict", Retry::AfterFix};
    case file_ops::FileOpErrc::AuthorityExpired: return {"file.deliver.authority_expired", Retry::AfterFix};
    case file_ops::FileOpErrc::RootNotFound:
    case file_ops::FileOpErrc::Io: break;
  }
  return {"file.deliver.write_failed", Retry::Safe};
}

boost::asio::awaitable<HandlerOutput> run(std::shared_ptr<const FileDeliverHandler::State> state,
                                          const command::DeviceCommand& cmd) {
  const DeliverContext& ctx = state->context;
  const Clock& clock = ctx.sleeper->clock();
  const auto refuse = [&](std::string_view code, Retry retry, std::string detail) {
    log::warn(kLogTarget, "file.deliver refused", {{"command_id", cmd.id}, {"code", code}, {"detail", detail}});
    return rejected_result(code, retry, std::move(detail), clock);
  };

  // Command and payload.
  if (cmd.kind != command::DeviceCommandKind::FileDeliver) {
    co_return handlers::Invalid{"FileDeliverHandler received the wrong command kind"};
  }
  Result<FileDeliverPayload> read = read_payload(cmd.payload);
  if (!read.ok()) co_return handlers::Invalid{"file.deliver payload invalid: " + read.error().message()};
  const FileDeliverPayload& payload = *read;
  if (!cmd.project_id || cmd.project_id->empty()) {
    co_return handlers::Invalid{"file.deliver requires command.project_id"};
  }
  const std::string& project_id = *cmd.project_id;

  // Authority.
  const std::optional<session::TimeAnchor> pull = co_await ctx.time_anchor->snapshot();
  if (!pull) {
    co_return refuse("file.deliver.no_pull_timing", Retry::AfterFix,
                     "no pull-start timing for this command — cannot anchor the deliver deadline");
  }
  if (!cmd.authority_lease) {
    co_return refuse("file.deliver.missing_authority_lease", Retry::AfterFix,
                     "file.deliver carries no authority_lease (a lease-aware client refuses an unbounded deliver)");
  }
  Result<al::AuthorityLease> lease = al::parse(*cmd.authority_lease);
  if (!lease.ok()) {
    co_return refuse("file.deliver.malformed_authority_lease", Retry::AfterFix,
                     "authority_lease invalid: " + lease.error().message());
  }
  if (lease->lease_kind != al::LeaseKind::DeliverCommand) {
    co_return refuse("file.deliver.wrong_lease_kind", Retry::AfterFix,
                     "file.deliver authority_lease must be leaseKind=deliver-command");
  }
  if (!cmd.current_authority) {
    co_return refuse("file.deliver.missing_current_authority", Retry::AfterFix,
                     "file.deliver carries no current_authority snapshot");
  }
  Result<al::CurrentAuthority> current = al::read_current_authority(*cmd.current_authority);
  if (!current.ok()) {
    co_return refuse("file.deliver.malformed_current_authority", Retry::AfterFix,
                     "current_authority invalid: " + current.error().message());
  }
  al::LeaseExpectation observed;
  observed.project_id = project_id;
  // The lease names its own reference; nothing local contradicts it.
  observed.drovane_ref = lease->drovane_ref;
  observed.device_id = co_await session::device_id_of(*ctx.session);
  observed.current_epoch = current->current_epoch;
  observed.current_generation = current->current_generation;
  observed.served_at_ms = current->served_at_ms;
  if (const al::LeaseCheck verdict = al::check_against_current(*lease, observed); verdict != al::LeaseCheck::Live) {
    co_return refuse("file.deliver.authority_lease_not_live", Retry::AfterFix,
                     "deliver authority lease not live: " + std::string(al::lease_check_text(verdict)));
  }
  const std::int64_t w = saturating_sub(lease->not_after_ms, current->served_at_ms);
  if (w <= kWindowMarginMs) {
    co_return refuse("file.deliver.authority_window_too_small", Retry::AfterFix,
                     "deliver window " + std::to_string(w) + "ms ≤ margin " + std::to_string(kWindowMarginMs) + "ms");
  }
  const al::AuthorityWindow window{
      w - kWindowMarginMs, std::chrono::system_clock::time_point(std::chrono::milliseconds(pull->wall_ms)),
      pull->taken_at};
  const auto spent = [&] { return al::now_ms(window, clock).spent; };
  if (spent()) {
    co_return refuse("file.deliver.authority_window_spent", Retry::AfterFix,
                     "deliver window already spent at dispatch (long-poll/admission/consent consumed it)");
  }

  // Root and session.
  const std::optional<std::string> root =
      co_await authorized_roots_poll(*ctx.policy_state, project_id, payload.root_id);
  if (!root) co_return handlers::Denied{"file.deliver root is not authorized by the live module set"};
  const std::optional<std::string> token = co_await capability_token_of(*ctx.session);
  if (!token) {
    co_return refuse("file.deliver.session_unavailable", Retry::AfterFix,
                     "live device capability session unavailable");
  }

  // Redemption.
  if (spent()) {
    co_return refuse("file.deliver.authority_expired", Retry::AfterFix,
                     "deliver authority lease expired before redemption");
  }
  const records::RedeemRequest asked{payload.delivery_id, payload.root_id, payload.relative_path, payload.sha256,
                                     payload.size_bytes};
  auto redemption = redeem(state->http, state->kernel_origin, project_id, *token, payload.download_session_token, asked);
  std::variant<records::RedeemResponse, RedeemRefusal> redeemed = co_await std::move(redemption);
  if (const RedeemRefusal* r = std::get_if<RedeemRefusal>(&redeemed)) {
    if (!r->cause.empty()) {
      log::warn(kLogTarget, "file.deliver: redemption failed", {{"command_id", cmd.id}, {"error", r->cause}});
    }
    switch (r->failure) {
      case RedeemFailure::RequestFailed:
        co_return refuse("file.deliver.redeem_failed", Retry::Safe, "redeem request failed");
      case RedeemFailure::Rejected:
        co_return refuse("file.deliver.redeem_failed", Retry::Safe,
                         "redeem rejected with HTTP " + http::status_line(r->status));
      case RedeemFailure::Invalid:
        co_return refuse("file.deliver.redeem_failed", Retry::Safe, "invalid redeem response");
      case RedeemFailure::Unbound:
        co_return refuse("file.deliver.redeem_failed", Retry::Safe, "redeem response binding mismatch");
    }
  }
  const records::RedeemResponse& reply = std::get<records::RedeemResponse>(redeemed);
  if (!http::is_valid_download_url(reply.presigned_get_url)) {
    co_return refuse("file.deliver.invalid_download_url", Retry::Safe, "kernel returned an invalid download URL");
  }

  // Download.
  if (spent()) {
    co_return refuse("file.deliver.authority_expired", Retry::AfterFix,
                     "deliver authority lease expired before download");
  }
  // The whole transfer may take what is left of the window (a large file
  // on an ordinary link takes minutes); silence is bounded apart: the head
  // must come, and then each piece of the body, within the stall limit.
  const std::chrono::milliseconds head_limit =
      std::min(ctx.download_stall_limit, std::chrono::milliseconds(std::max<std::int64_t>(al::remaining_ms(window, clock), 0)));
  auto opening = open_download(state->http, *ctx.sleeper, reply.presigned_get_url, payload.size_bytes, head_limit,
                               std::chrono::milliseconds(std::max<std::int64_t>(al::remaining_ms(window, clock), 1)));
  Result<http::ResponseStream> opened = co_await std::move(opening);
  if (!opened.ok()) {
    log::warn(kLogTarget, "file.deliver: download failed",
              {{"command_id", cmd.id}, {"failure", http_failure_kind(opened.error())}});
    // Only an announced length beyond the limit fails the head this way.
    if (opened.error().is(http::HttpErrc::TooLarge)) {
      co_return refuse("file.deliver.size_mismatch", Retry::Safe, "download Content-Length did not match sizeBytes");
    }
    co_return refuse("file.deliver.download_failed", Retry::Safe, "download request failed");
  }
  if (!success_status(opened->head().status)) {
    co_return refuse("file.deliver.download_rejected", Retry::Safe,
                     "download rejected with HTTP " + http::status_line(opened->head().status));
  }
  if (const std::optional<std::uint64_t> length = opened->head().content_length();
      length && *length != payload.size_bytes) {
    co_return refuse("file.deliver.size_mismatch", Retry::Safe, "download Content-Length did not match sizeBytes");
  }

  // Write.
  ResponseBody body(*opened);
  WriteEnvironment env{*ctx.blocking, *ctx.sleeper};
  env.stall_limit = ctx.download_stall_limit;
  Result<DeliveryDisposition> written =
      co_await write_delivered(env, std::filesystem::path(*root),
                               payload.relative_path, payload.sha256, body, payload.size_bytes, window);
  if (!written.ok()) {
    const WriteRefusal r = write_refusal(written.error());
    co_return refuse(r.code, r.retry, written.error().message());
  }

  // Provenance and result.
  const Disposition disposition =
      *written == DeliveryDisposition::Written ? Disposition::Written : Disposition::AlreadyPresent;
  const DeliveredFile file{payload.delivery_id, payload.root_id, payload.relative_path, payload.sha256,
                           payload.size_bytes};
  if (disposition == Disposition::Written) {
    const fs_provenance::JournalScope scope =
        file_ops::journal_scope(project_id, lease->drovane_ref, payload.root_id, lease->generation);
    const auto record_job = [&] {
      return record_delivery(ctx.provenance_dir, scope, payload.relative_path, ascii_lower(payload.sha256),
                             payload.size_bytes, payload.delivery_id, cmd.id);
    };
    Result<void> recorded = co_await runtime::run_blocking(*ctx.blocking, record_job);
    if (!recorded.ok()) {
      log::warn(kLogTarget, "file.deliver: consegnato ma senza titolo di proprieta' — non sara' ritrattabile",
                {{"error", recorded.error().message()}, {"relative_path", payload.relative_path}});
    }
  }
  log::info(kLogTarget, "file.deliver: delivered",
            {{"command_id", cmd.id},
             {"delivery_id", payload.delivery_id},
             {"root_id", payload.root_id},
             {"relative_path", payload.relative_path},
             {"size_bytes", payload.size_bytes},
             {"disposition", disposition == Disposition::Written ? "written" : "already_present"}});
  co_return handlers::Completed{success_result(file, disposition, clock)};
}

}  // namespace

Result<std::unique_ptr<FileDeliverHandler>> FileDeliverHandler::create(DeliverContext context) {
  VESK_ASSIGN_OR_RETURN(std::string origin, kernel_origin(context.kernel_base_url));
  http::ClientOptions options;
  options.connect_timeout = 10s;
  Result<http::Client> client = http::Client::create(std::move(options));
  if (!client.ok()) {
    return Error(DeliverSetupErrc::HttpClient, "file.deliver http client: " + client.error().message());
  }
  auto state = std::make_shared<State>(State{std::move(context), std::move(client).value(), std::move(origin)});
  return std::unique_ptr<FileDeliverHandler>(new FileDeliverHandler(std::move(state)));
}

FileDeliverHandler::FileDeliverHandler(std::shared_ptr<const State> state) : state_(std::move(state)) {}
FileDeliverHandler::~FileDeliverHandler() = default;

boost::asio::awaitable<HandlerOutput> FileDeliverHandler::handle(const command::DeviceCommand& command) {
  return run(state_, command);
}

}  // namespace vesk::file_deliver

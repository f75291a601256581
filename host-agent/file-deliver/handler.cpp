/*
 * Turns one delivery command into a file below an authorised root. The handler keeps one immutable
 * State, shared by the commands it runs, while each command gets its own DeliverRun, whose members
 * carry data from step to step. Control passes from payload and authority through root, session
 * token, redemption and download to the write, and the first step that yields an output ends the
 * run. A time window derived from the lease is tested again before redemption, download and write,
 * because the waits in between use it up. Only a file newly written gets a provenance record
 * before the success result.
 */
#include "host-agent/file-deliver/handler.h"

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
#include "base/text/ascii.h"
#include "client-core/command/command.h"
#include "client-core/command/logged_id.h"
#include "client-core/fs-provenance/provenance.h"
#include "client-core/http/http_client.h"
#include "client-core/http/status.h"
#include "client-core/http/url.h"
#include "client-core/leases/authority_lease.h"
#include "client-core/records/redeem_response.h"
#include "client-core/transport/transport.h"
#include "host-agent/file-deliver/delivery.h"
#include "host-agent/file-deliver/log_target.h"
#include "host-agent/file-deliver/payload.h"
#include "host-agent/file-deliver/provenance_record.h"
#include "host-agent/file-deliver/redeem.h"
#include "host-agent/file-deliver/results.h"
#include "host-agent/file-ops/errors.h"
#include "host-agent/file-ops/gate.h"
#include "host-agent/file-ops/held_root.h"
#include "host-agent/file-ops/paths.h"
#include "host-agent/file-ops/roots.h"
#include "host-agent/file-ops/run_file_command.h"
#include "json/core/writer.h"

namespace vesk::file_deliver {

// Held through a shared pointer to const, so commands in flight share it without changing it, and
// each keeps it alive for as long as it runs.
struct FileDeliverHandler::State {
  DeliverContext context;
  // The kernel's road: its origin ("<scheme>://<host>[:<port>]") and the
  // client the redemption and the download go through, the redemption's
  // answer counted with the session's.
  transport::GatewayTransport kernel;
};

namespace {

namespace al = leases;
using handlers::HandlerOutput;
using namespace std::chrono_literals;

// Kept back from the lease's remaining lifetime, so that the delivery ends
// before the server stops honouring the lease.
constexpr std::int64_t kWindowMarginMs = 10000;

// Subtracts without signed overflow, which would be undefined behaviour. Overflow needs operands
// of opposite sign, so the sign of b tells the direction: INT64_MAX minus -1 stays at the maximum,
// INT64_MIN minus 1 stays at the minimum. Extreme lease stamps therefore give a very large or a
// very negative window, never one wrapped round to the other sign.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// The code is a view that owns nothing, so it must point at text that outlives this value;
// write_refusal fills it from string literals only.
struct WriteRefusal {
  std::string_view code;
  Retry retry;
};

// Maps a failure of holding the root or of the write to a result code and retry advice. An error
// that carries no FileOpError is treated as Io, so it ends as write_failed like a missing root
// does. Bad bytes or a bad length get Retry::Safe, since a new download may differ; a refused
// path, a conflict or expired authority gets Retry::AfterFix, since repeating the same command
// meets the same obstacle.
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

// One command, step by step. Each step either leaves what the next one
// needs in the members or ends the command with its output.
class DeliverRun {
 public:
  // Members are initialised in declaration order, which matters here: ctx_ refers into the object
  // state_ owns, and clock_ is reached through ctx_. The command is kept by reference only, so the
  // caller must keep it alive until the run has completed.
  DeliverRun(std::shared_ptr<const FileDeliverHandler::State> state, const command::DeviceCommand& cmd,
             handlers::Dispatch dispatch)
      : state_(std::move(state)),
        ctx_(state_->context),
        cmd_(cmd),
        clock_(ctx_.sleeper->clock()),
        pull_(dispatch.pull_started),
        log_(std::move(dispatch.log)) {}

  // The order follows the data: open_window reads what check_authority left in pass_, redemption
  // needs token_, the download needs reply_, and the write needs root_ and download_. A filled
  // Ending stops the chain. The last step returns an output rather than an Ending, because once
  // the file is in place the command can no longer be refused.
  boost::asio::awaitable<HandlerOutput> run() {
    // Command and payload.
    if (Ending end = read_command()) co_return std::move(*end);
    // Authority: the lease, live, and the window it leaves.
    auto authorising = check_authority();
    if (Ending end = co_await std::move(authorising)) co_return std::move(*end);
    if (Ending end = open_window()) co_return std::move(*end);
    // Root and session.
    auto finding = find_root_and_session();
    if (Ending end = co_await std::move(finding)) co_return std::move(*end);
    // Redemption.
    auto redeeming = redeem_download_address();
    if (Ending end = co_await std::move(redeeming)) co_return std::move(*end);
    // Download.
    auto opening = open_body();
    if (Ending end = co_await std::move(opening)) co_return std::move(*end);
    // Write.
    auto writing = write_file();
    if (Ending end = co_await std::move(writing)) co_return std::move(*end);
    // Provenance and result.
    auto recording = record_and_answer();
    co_return co_await std::move(recording);
  }

 private:
  // Set: the command ends with this output.
  using Ending = std::optional<HandlerOutput>;

  // Logs the refusal and builds the result from the same detail. The log line must come first,
  // because the detail is moved into the result afterwards. The text reaches both places, so it
  // must be fit for both.
  HandlerOutput refuse(std::string_view code, Retry retry, std::string detail) const {
    log_.warn(kLogTarget, "file.deliver refused",
              {{"command_id", vesk::command::logged_id(cmd_.id)}, {"code", code}, {"detail", detail}});
    return rejected_result(code, retry, std::move(detail), clock_);
  }

  // Dereferences window_, so it may be called only after open_window has set it.
  bool spent() const { return al::now_ms(*window_, clock_).spent; }

  Ending read_command() {
    // The check also stores what it parses: a payload that reads well lands in payload_, which the
    // later steps use without parsing again.
    const file_ops::PayloadCheck check = [this](const json::Value& value) -> Result<void> {
      VESK_ASSIGN_OR_RETURN(payload_, read_payload(value));
      return ok();
    };
    if (auto rejected = file_ops::check_input(file_ops::FileCommand::Deliver, cmd_, check)) return rejected;
    // The project id is dereferenced without a test, so this line depends on check_input having
    // already turned away a command without one.
    pass_.project_id = *cmd_.project_id;
    return std::nullopt;
  }

  // The refusals of the shared authority steps, in file.deliver's words.
  HandlerOutput authority_refused(const file_ops::AuthorityRefusal& refusal) const {
    // The result code is built from the shared refusal code, so renaming one in the shared
    // authority steps also changes what this command answers.
    const std::string code = "file.deliver." + std::string(file_ops::refusal_code(refusal.kind));
    switch (refusal.kind) {
      case file_ops::AuthorityRefusalKind::MissingLease:
        return refuse(code, Retry::AfterFix,
                      "file.deliver carries no authority_lease (a lease-aware client refuses an unbounded deliver)");
      case file_ops::AuthorityRefusalKind::MalformedLease:
        return refuse(code, Retry::AfterFix, "authority_lease invalid: " + refusal.cause);
      case file_ops::AuthorityRefusalKind::WrongLeaseKind:
        return refuse(code, Retry::AfterFix, "file.deliver authority_lease must be leaseKind=deliver-command");
      case file_ops::AuthorityRefusalKind::MissingCurrent:
        return refuse(code, Retry::AfterFix, "file.deliver carries no current_authority snapshot");
      case file_ops::AuthorityRefusalKind::MalformedCurrent:
        return refuse(code, Retry::AfterFix, "current_authority invalid: " + refusal.cause);
      case file_ops::AuthorityRefusalKind::NotLive: break;
    }
    return refuse(code, Retry::AfterFix, "deliver authority lease not live: " + refusal.cause);
  }

  boost::asio::awaitable<Ending> check_authority() {
    // Tested first because the window is counted from the pull's start; without that stamp there
    // would be nothing to measure the lease's lifetime against.
    if (!pull_) {
      co_return refuse("file.deliver.no_pull_timing", Retry::AfterFix,
                       "no pull-start timing for this command — cannot anchor the deliver deadline");
    }
    if (auto refused = file_ops::read_authority(cmd_, pass_)) co_return authority_refused(*refused);
    auto copying = session::device_id_of(*ctx_.session);
    // The device id has to be in the pass before check_live judges it, so the liveness check
    // cannot move above this wait.
    pass_.device_id = co_await std::move(copying);
    if (auto refused = file_ops::check_live(pass_)) co_return authority_refused(*refused);
    co_return std::nullopt;
  }

  Ending open_window() {
    // The difference of two stamps carried by the command is a duration, so an offset of the local
    // clock does not distort it. With not_after_ms 1060000 and served_at_ms 1000000, w is 60000
    // and the usable window 50000 ms. A w of exactly 10000 is refused, since the margin would
    // leave nothing; a lease that ends before it was served gives a negative w and is refused too.
    const std::int64_t w = saturating_sub(pass_.lease.not_after_ms, pass_.current.served_at_ms);
    if (w <= kWindowMarginMs) {
      return refuse("file.deliver.authority_window_too_small", Retry::AfterFix,
                    "deliver window " + std::to_string(w) + "ms ≤ margin " + std::to_string(kWindowMarginMs) + "ms");
    }
    // Counting starts at the pull and not at this moment, so time spent waiting before dispatch is
    // charged to the window. A 50000 ms window whose command took 20 s to get here has about 30 s
    // left.
    window_ = al::AuthorityWindow{
        w - kWindowMarginMs, std::chrono::system_clock::time_point(std::chrono::milliseconds(pull_->wall_ms)),
        pull_->taken_at};
    if (spent()) {
      return refuse("file.deliver.authority_window_spent", Retry::AfterFix,
                    "deliver window already spent at dispatch (long-poll/admission/consent consumed it)");
    }
    return std::nullopt;
  }

  boost::asio::awaitable<Ending> find_root_and_session() {
    auto looking_up = file_ops::authorized_roots_poll(*ctx_.policy_state, pass_.project_id, payload_.root_id);
    std::optional<std::string> root = co_await std::move(looking_up);
    // This ends as Denied and not through refuse, so it carries no result code or retry advice and
    // writes no log line here. It also comes before the session is asked for its token.
    if (!root) co_return handlers::Denied{"file.deliver root is not authorized by the live module set"};
    root_ = std::move(*root);
    auto copying = session::capability_token_of(*ctx_.session);
    std::optional<std::string> token = co_await std::move(copying);
    if (!token) {
      co_return refuse("file.deliver.session_unavailable", Retry::AfterFix,
                       "live device capability session unavailable");
    }
    token_ = std::move(*token);
    co_return std::nullopt;
  }

  boost::asio::awaitable<Ending> redeem_download_address() {
    // The root and session lookups above may have waited, so the window is tested again before the
    // kernel is asked for an address.
    if (spent()) {
      co_return refuse("file.deliver.authority_expired", Retry::AfterFix,
                       "deliver authority lease expired before redemption");
    }
    // The request repeats the payload's own fields, and an answer not bound to the request comes
    // back as a refusal (Unbound). It lives in this coroutine's frame and so stays valid
    // throughout the wait below.
    const records::RedeemRequest asked{payload_.delivery_id, payload_.root_id, payload_.relative_path, payload_.sha256,
                                       payload_.size_bytes};
    auto redemption =
        redeem(state_->kernel, pass_.project_id, token_, payload_.download_session_token, asked);
    std::variant<records::RedeemResponse, RedeemRefusal> redeemed = co_await std::move(redemption);
    if (const RedeemRefusal* r = std::get_if<RedeemRefusal>(&redeemed)) co_return redeem_refused(*r);
    reply_ = std::move(std::get<records::RedeemResponse>(redeemed));
    // The address comes from the network, so it is checked before open_body uses it. The refusal
    // does not quote the address, which keeps it out of the log and the result.
    if (!http::is_valid_download_url(reply_.presigned_get_url)) {
      co_return refuse("file.deliver.invalid_download_url", Retry::Safe, "kernel returned an invalid download URL");
    }
    co_return std::nullopt;
  }

  // The underlying cause goes to the log only; the result carries a general text or the HTTP
  // status. The four failures share one code, so only the detail tells them apart.
  HandlerOutput redeem_refused(const RedeemRefusal& r) const {
    if (!r.cause.empty()) {
      log_.warn(kLogTarget, "file.deliver: redemption failed",
                {{"command_id", vesk::command::logged_id(cmd_.id)}, {"error", r.cause}});
    }
    switch (r.failure) {
      case RedeemFailure::RequestFailed:
        return refuse("file.deliver.redeem_failed", Retry::Safe, "redeem request failed");
      case RedeemFailure::Rejected:
        return refuse("file.deliver.redeem_failed", Retry::Safe,
                      "redeem rejected with HTTP " + http::status_line(r.status));
      case RedeemFailure::Invalid: return refuse("file.deliver.redeem_failed", Retry::Safe, "invalid redeem response");
      case RedeemFailure::Unbound: break;
    }
    return refuse("file.deliver.redeem_failed", Retry::Safe, "redeem response binding mismatch");
  }

  boost::asio::awaitable<Ending> open_body() {
    if (spent()) {
      co_return refuse("file.deliver.authority_expired", Retry::AfterFix,
                       "deliver authority lease expired before download");
    }
    // The whole transfer may take what is left of the window (a large file
    // on an ordinary link takes minutes); silence is bounded apart: the head
    // must come, and then each piece of the body, within the stall limit.
    const std::int64_t remaining = al::remaining_ms(*window_, clock_);
    // The clock has moved since the test above, so remaining may already be zero or negative; it
    // is clamped here to 0 and for the whole transfer to 1. With a stall limit of 60 s and 600 s
    // remaining, the head gets 60 s and the transfer 600 s; with 50 s remaining, both get 50 s.
    const std::chrono::milliseconds head_limit =
        std::min(ctx_.download_stall_limit, std::chrono::milliseconds(std::max<std::int64_t>(remaining, 0)));
    auto opening =
        open_checked_download(state_->kernel.client, *ctx_.sleeper, reply_.presigned_get_url, payload_.size_bytes,
                              head_limit, std::chrono::milliseconds(std::max<std::int64_t>(remaining, 1)));
    std::variant<http::ResponseStream, DownloadRefusal> opened = co_await std::move(opening);
    if (const DownloadRefusal* r = std::get_if<DownloadRefusal>(&opened)) co_return download_refused(*r);
    // The stream moves into a member because it must survive this step: write_file reads the body
    // from it later.
    download_.emplace(std::get<http::ResponseStream>(std::move(opened)));
    co_return std::nullopt;
  }

  // As with redemption, the transport's failure text is logged and not returned. A size mismatch
  // found here comes from the announced length, before the body is written; write_file answers the
  // same code when the counted bytes differ.
  HandlerOutput download_refused(const DownloadRefusal& r) const {
    if (!r.failure.empty()) {
      log_.warn(kLogTarget, "file.deliver: download failed",
                {{"command_id", vesk::command::logged_id(cmd_.id)}, {"failure", r.failure}});
    }
    switch (r.kind) {
      case DownloadRefusal::Kind::Failed:
        return refuse("file.deliver.download_failed", Retry::Safe, "download request failed");
      case DownloadRefusal::Kind::Rejected:
        return refuse("file.deliver.download_rejected", Retry::Safe,
                      "download rejected with HTTP " + http::status_line(r.status));
      case DownloadRefusal::Kind::SizeMismatch: break;
    }
    return refuse("file.deliver.size_mismatch", Retry::Safe, "download Content-Length did not match sizeBytes");
  }

  boost::asio::awaitable<Ending> write_file() {
    // Nothing is made, not even the root, once the window is spent.
    if (spent()) {
      co_return refuse("file.deliver.authority_expired", Retry::AfterFix, file_ops::authority_expired().message());
    }
    // The root by the one trusted way (made, its last name only, where it is
    // missing), held while the body is written below it as its owner: a way
    // someone changed is refused with the step named before anything is
    // written, and one changed meanwhile leads nowhere.
    const std::filesystem::path configured(root_);
    // Runs on the blocking pool because it touches the file system. It captures the path by
    // reference, which holds because this coroutine waits for the job before going on.
    auto hold_job = [&] { return file_ops::hold_file_root(configured, file_ops::AbsentRoot::MakeLast); };
    Result<file_ops::HeldFileRoot> held = co_await runtime::run_blocking(*ctx_.blocking, hold_job);
    if (!held.ok()) {
      const WriteRefusal r = write_refusal(held.error());
      co_return refuse(r.code, r.retry, held.error().message());
    }
    ResponseBody body(*download_);
    WriteEnvironment env{*ctx_.blocking, *ctx_.sleeper};
    env.stall_limit = ctx_.download_stall_limit;
    env.writer = held->owner;
    // The descriptor is only borrowed, so held must stay alive until the write completes; the same
    // goes for body and for the download_ it reads from. Passing window_ lets the write stop by
    // itself if the authority runs out halfway through the body.
    auto writing = write_delivered_at(env, held->folder.get(), configured, payload_.relative_path, payload_.sha256,
                                      body, payload_.size_bytes, window_);
    Result<DeliveryDisposition> written = co_await std::move(writing);
    if (!written.ok()) {
      const WriteRefusal r = write_refusal(written.error());
      co_return refuse(r.code, r.retry, written.error().message());
    }
    disposition_ = *written == DeliveryDisposition::Written ? Disposition::Written : Disposition::AlreadyPresent;
    co_return std::nullopt;
  }

  // A failure to record is only logged: the file stays delivered, but
  // file.remove cannot take it back.
  boost::asio::awaitable<void> record_written() {
    // The record is filed under project, root and the lease's reference and generation, all taken
    // from the pass and payload already checked.
    const fs_provenance::JournalScope scope =
        file_ops::journal_scope(pass_.project_id, pass_.lease.drovane_ref, payload_.root_id, pass_.lease.generation);
    // The expected hash may arrive in either case, so it is lowered to give the record one
    // spelling: "AB12" and "ab12" are stored alike.
    auto record_job = [&] {
      return record_delivery(ctx_.provenance_dir, scope, payload_.relative_path, text::ascii_lower(payload_.sha256),
                             payload_.size_bytes, payload_.delivery_id, cmd_.id);
    };
    auto recording = runtime::run_blocking_caught(*ctx_.blocking, record_job);
    runtime::Caught<Result<void>> recorded = co_await std::move(recording);
    // Failure has two layers: the job itself may have failed to finish, or it finished and
    // returned an error. The outer one is tested first, because the inner result exists only when
    // the outer is ok.
    const std::string failure =
        !recorded.ok() ? recorded.failure : (!recorded->ok() ? recorded->error().message() : std::string());
    if (recorded.ok() && recorded->ok()) co_return;
    log_.warn(kLogTarget, "file.deliver: consegnato ma senza titolo di proprieta' — non sara' ritrattabile",
              {{"error", failure}, {"relative_path", payload_.relative_path}});
  }

  // A target that already held the bytes gets no record, since this command did not create it.
  // Both cases still end in success, told apart by the disposition in the log and the result.
  boost::asio::awaitable<HandlerOutput> record_and_answer() {
    if (disposition_ == Disposition::Written) {
      auto recording = record_written();
      co_await std::move(recording);
    }
    log_.info(kLogTarget, "file.deliver: delivered",
              {{"command_id", vesk::command::logged_id(cmd_.id)},
               {"delivery_id", payload_.delivery_id},
               {"root_id", payload_.root_id},
               {"relative_path", payload_.relative_path},
               {"size_bytes", payload_.size_bytes},
               {"disposition", disposition_ == Disposition::Written ? "written" : "already_present"}});
    const DeliveredFile file{payload_.delivery_id, payload_.root_id, payload_.relative_path, payload_.sha256,
                             payload_.size_bytes};
    co_return handlers::Completed{success_result(file, disposition_, clock_)};
  }

  std::shared_ptr<const FileDeliverHandler::State> state_;
  const DeliverContext& ctx_;
  const command::DeviceCommand& cmd_;
  const Clock& clock_;
  // The start stamp of the pull that brought the command; the window is
  // counted from it. Absent for a command that came through no pull.
  const std::optional<handlers::TimeAnchor> pull_;
  // The sender's log: what this delivery does and meets is its doing.
  const log::PeerLog log_;
  // Filled by the steps, in order.
  FileDeliverPayload payload_;
  // Filled in stages: the project id by read_command, lease and current authority by
  // read_authority, then the device id. Steps before check_live has passed must not act on it.
  file_ops::GatePass pass_;
  // Empty until open_window succeeds; the tests of the remaining time dereference it without
  // checking.
  std::optional<al::AuthorityWindow> window_;
  std::string root_;
  std::string token_;  // the capability token: never logged
  records::RedeemResponse reply_;
  std::optional<http::ResponseStream> download_;
  // The initial value is only a placeholder: write_file sets it on success before
  // record_and_answer reads it.
  Disposition disposition_ = Disposition::Written;
};

// Gives the DeliverRun a home in this coroutine's frame. Its steps are member coroutines that use
// its fields across waits, so the object must outlive them, and it does because this frame waits
// for the run to end. Taking the state by value keeps it alive as well.
boost::asio::awaitable<HandlerOutput> run(std::shared_ptr<const FileDeliverHandler::State> state,
                                          const command::DeviceCommand& cmd, handlers::Dispatch dispatch) {
  DeliverRun delivery(std::move(state), cmd, std::move(dispatch));
  auto running = delivery.run();
  co_return co_await std::move(running);
}

}  // namespace

// Sets up what the commands share, and fails before any handler exists if the base URL yields no
// origin or the HTTP client cannot be made. The second failure is wrapped with its own error code,
// the first is passed on unchanged.
Result<std::unique_ptr<FileDeliverHandler>> FileDeliverHandler::create(DeliverContext context) {
  VESK_ASSIGN_OR_RETURN(std::string origin, kernel_origin(context.kernel_base_url));
  http::ClientOptions options;
  options.connect_timeout = 10s;
  Result<http::Client> client = http::Client::create(std::move(options));
  if (!client.ok()) {
    return Error(DeliverSetupErrc::HttpClient, "file.deliver http client: " + client.error().message());
  }
  // Reads answer_costs from the context, so it must come before the next statement, which moves
  // the context into the State.
  transport::GatewayTransport kernel{std::move(origin), std::move(client).value(), context.answer_costs};
  auto state = std::make_shared<State>(State{std::move(context), std::move(kernel)});
  return std::unique_ptr<FileDeliverHandler>(new FileDeliverHandler(std::move(state)));
}

FileDeliverHandler::FileDeliverHandler(std::shared_ptr<const State> state) : state_(std::move(state)) {}
FileDeliverHandler::~FileDeliverHandler() = default;

// Hands the work to a coroutine holding its own share of the state, so a delivery in progress does
// not reach back into the handler. The command is still passed by reference and must outlive the
// returned awaitable.
boost::asio::awaitable<HandlerOutput> FileDeliverHandler::handle(const command::DeviceCommand& command,
                                                                 handlers::Dispatch dispatch) {
  return run(state_, command, dispatch);
}

}  // namespace vesk::file_deliver

/*
 * Makes the JSON calls around an upload: one to the gateway for a child project session, two to
 * the kernel to mint the upload and to finalize it. The capability token from the gateway session
 * buys a child token, and that token then serves as bearer for both kernel calls. A lock guards
 * the cached child session, the one state that changes here, and is released before each wait on
 * the network. Failures come back as upload errors sorted by status, so the caller decides whether
 * to try again.
 */
#include "client-core/project-drive/uploader.h"

#include "client-core/http/bearer.h"
#include "client-core/http/status.h"
#include "client-core/http/url.h"
#include "client-core/transport/kernel.h"
#include "client-core/transport/request.h"
#include "client-core/transport/transport.h"
#include "json/core/bounded.h"

namespace vesk::project_drive {
namespace {

// What the kernel's mint and finalize answers, and the child session's
// mint, may hold: a token, an upload's ids and addresses, a few dozen
// values.
constexpr http::AnswerBounds kKernelJsonAnswer{256 * 1024, 4096};

// The kernelJsonAnswer bounds set here are the same ones the callers pass to exchange and
// read_answer, so change them together. The timeout is set per request because the uploader's
// client has no overall one.
http::Request json_post(std::string url, const std::string& bearer, std::string body) {
  return http::bearer_request({.method = "POST",
                                    .url = std::move(url),
                                    .token = bearer,
                                    .json_body = std::move(body),
                                    .timeout = JSON_CALL_TIMEOUT,
                                    .answer = kKernelJsonAnswer});
}

// How one JSON call names itself in its error texts.
struct CallNames {
  std::string_view call;  // "mint", "finalize"
  UploadErrc rejected;
};

// The shared shape of mint and finalize: send, then judge the answer.
template <typename Reply>
boost::asio::awaitable<Result<Reply>> kernel_call(const transport::GatewayTransport& road, http::Request request,
                                                  CallNames names) {
  // The call name becomes part of the label handed to the transport, "kernel drive mint" for
  // instance.
  auto sending =
      transport::exchange(road, "kernel drive " + std::string(names.call), std::move(request), kKernelJsonAnswer);
  Result<http::Response> sent = co_await std::move(sending);
  if (!sent.ok()) co_return upload_error::transient(std::string(names.call) + ": " + sent.error().message());
  const http::Response& response = *sent;
  if (http::is_success(response.status)) {
    // The kernel has already answered with success here, so a caller that retries after a decode
    // error repeats a call the kernel accepted.
    Result<Reply> reply = transport::read_answer<Reply>(road, response.body, kKernelJsonAnswer);
    if (!reply.ok()) {
      co_return upload_error::transient(std::string(names.call) + " decode: " + reply.error().message());
    }
    co_return std::move(reply).value();
  }
  const transport::Refusal refusal = transport::refusal_of(response);
  const auto status = static_cast<std::uint16_t>(refusal.status);
  // This test must stay ahead of the one below 500, which would otherwise turn a 429 into a plain
  // rejection and lose the retry delay. For the mint, 403 gives MintRejected, while 503 passes
  // both tests and ends as transient "mint 503: ...".
  if (refusal.status == 429) co_return upload_error::rate_limited(names.call, refusal.retry_after);
  if (refusal.status < 500) co_return upload_error::rejected(names.rejected, status, refusal.body_text);
  co_return upload_error::transient(std::string(names.call) + " " + std::to_string(refusal.status) + ": " +
                                    refusal.body_text);
}

}  // namespace

// road_ is built from the member gateway_base_, already trimmed, so gateway_base_ must stay
// declared before road_ in the class. The clock is kept by reference and must outlive the
// uploader.
ProjectDriveUploader::ProjectDriveUploader(std::string device_id, std::string_view gateway_base,
                                           std::string_view kernel_base, http::Client client,
                                           session::GatewaySessionHandle session, const Clock& clock,
                                           std::shared_ptr<session::AnswerCosts> costs)
    : device_id_(std::move(device_id)),
      gateway_base_(http::trim_trailing_slashes(gateway_base)),
      kernel_base_(http::trim_trailing_slashes(kernel_base)),
      road_{gateway_base_, std::move(client), std::move(costs)},
      session_(std::move(session)),
      clock_(clock) {}

boost::asio::awaitable<std::string> ProjectDriveUploader::kernel_base() const {
  // Asked afresh on each call, so an address published by a later connect is picked up without
  // rebuilding the uploader. A published address is returned as it stands; only the configured one
  // was trimmed by the constructor.
  const session::GatewaySession session = co_await session_->snapshot();
  if (session.kernel_base_url && !session.kernel_base_url->empty()) co_return *session.kernel_base_url;
  co_return kernel_base_;
}

boost::asio::awaitable<Result<std::string>> ProjectDriveUploader::child_session_token(std::string project_id) {
  {
    std::lock_guard lock(child_mu_);
    // At an age of 599 s the sum is 899 s, below 900, and the token is reused; at exactly 600 s it
    // is 900 s and a new one is minted. The steady clock keeps changes of the wall clock out of
    // this.
    if (child_ && child_->project_id == project_id &&
        clock_.steady_now() - child_->minted_at + CHILD_SESSION_MARGIN < CHILD_SESSION_LIFETIME) {
      co_return child_->token;
    }
  }
  // The lock's block has ended, so it is not held while waiting. Two callers that both miss
  // therefore each mint, and the later store stays in the cache.
  co_return co_await mint_child_session(std::move(project_id));
}

boost::asio::awaitable<Result<std::string>> ProjectDriveUploader::mint_child_session(std::string project_id) {
  std::optional<std::string> capability_token = (co_await session_->snapshot()).capability_token;
  if (!capability_token) co_return upload_error::no_live_parent_session();

  std::string url = gateway_base_ + "/devices/" + http::encode_path_segment(device_id_) + "/project-sessions";
  // project_id is copied into the body, not moved, because the cache entry below still needs it.
  http::Request request = json_post(std::move(url), *capability_token, json::to_text(ChildMintRequest{project_id}));
  // The request is built by now, so this copy of the token need not stay in the coroutine frame
  // while the answer is awaited.
  capability_token.reset();
  // A refused token says all there is to say.
  request.want_body = [](const http::ResponseHead& head) { return head.status != 401; };

  auto sending = transport::exchange(road_, "gateway project-sessions", std::move(request), kKernelJsonAnswer);
  Result<http::Response> sent = co_await std::move(sending);
  if (!sent.ok()) co_return upload_error::transient("child mint: " + sent.error().message());
  const http::Response& response = *sent;
  if (http::is_success(response.status)) {
    Result<ChildMintResponse> reply = transport::read_answer<ChildMintResponse>(road_, response.body, kKernelJsonAnswer);
    if (!reply.ok()) co_return upload_error::transient("child mint decode: " + reply.error().message());
    std::string token = std::move(reply->token);
    {
      std::lock_guard lock(child_mu_);
      // The age counts from the moment the reply has been decoded, not from the sending. The token
      // is copied because the local one is still to be returned.
      child_ = ChildSession{token, std::move(project_id), clock_.steady_now()};
    }
    co_return token;
  }
  const auto retry_after = parse_retry_after(response.header("Retry-After"));
  const std::string body = transport::error_body_text(response);
  // Unlike the kernel calls, a 401 here means the parent session is gone, the same result as
  // having no capability token. It has to be caught before the general rejection below 500.
  if (response.status == 401) co_return upload_error::no_live_parent_session();
  if (response.status == 429) co_return upload_error::rate_limited("child mint", retry_after);
  if (response.status < 500) {
    co_return upload_error::rejected(UploadErrc::ChildMintRejected, static_cast<std::uint16_t>(response.status), body);
  }
  co_return upload_error::transient("child mint " + std::to_string(response.status) + ": " + body);
}

// The next child_session_token call then mints anew. A mint already under way is not cancelled and
// still fills the cache when it succeeds.
void ProjectDriveUploader::drop_child_session() {
  std::lock_guard lock(child_mu_);
  child_.reset();
}

// Returns a copy taken under the lock, whatever its age, so an entry too old to be handed out
// still shows.
std::optional<ChildSession> ProjectDriveUploader::cached_child_session() const {
  std::lock_guard lock(child_mu_);
  return child_;
}

// A refusal, 401 included, leaves the cached child session in place; a caller that wants a new
// token must drop it or mint directly.
boost::asio::awaitable<Result<MintResponse>> ProjectDriveUploader::mint_upload(std::string url, std::string child_token,
                                                                               MintRequest request) const {
  http::Request post = json_post(std::move(url), child_token, json::to_text(request));
  co_return co_await kernel_call<MintResponse>(road_, std::move(post), {"mint", UploadErrc::MintRejected});
}

boost::asio::awaitable<Result<FinalizeResponse>> ProjectDriveUploader::finalize(std::string url,
                                                                                std::string child_token,
                                                                                FinalizeRequest request) const {
  http::Request post = json_post(std::move(url), child_token, json::to_text(request));
  co_return co_await kernel_call<FinalizeResponse>(road_, std::move(post),
                                                   {"finalize", UploadErrc::FinalizeRejected});
}

std::shared_ptr<ProjectDriveUploader> new_uploader(std::string device_id, std::string_view gateway_base,
                                                   std::string_view kernel_base, http::Client client,
                                                   session::GatewaySessionHandle session, const Clock& clock,
                                                   std::shared_ptr<session::AnswerCosts> costs) {
  return std::make_shared<ProjectDriveUploader>(std::move(device_id), gateway_base, kernel_base, std::move(client),
                                                std::move(session), clock, std::move(costs));
}

Result<http::Client> new_uploader_http_client(std::string_view version) {
  Result<http::Client> client = transport::build_versioned_http_client(version, UPLOADER_CONNECT_TIMEOUT);
  if (!client.ok()) return client.error().context("project-drive http client: " + client.error().message());
  return client;
}

std::string mint_url(std::string_view kernel_base, std::string_view project_id) {
  return transport::kernel_project_url(kernel_base, project_id, "/project-drive/sessions/mint");
}

std::string finalize_url(std::string_view kernel_base, std::string_view project_id) {
  return transport::kernel_project_url(kernel_base, project_id, "/project-drive/finalize");
}

}  // namespace vesk::project_drive

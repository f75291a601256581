/*
 * Trades a download session token for a download address at the kernel, then opens that download.
 * Redemption sends one POST and accepts the answer only if it succeeds, parses and is bound to the
 * request; the opening races the response head against a time limit and compares status and stated
 * length with what was announced. Failures come back as small refusal values, so that callers
 * choose the wording. The body itself is left unread for the delivery write to pull.
 */
#include "host-agent/file-deliver/redeem.h"

#include "json/core/bounded.h"

#include <utility>

#include "base/runtime/sleep.h"
#include "client-core/http/bearer.h"
#include "client-core/http/status.h"
#include "client-core/http/url.h"
#include "client-core/transport/kernel.h"
#include "client-core/transport/request.h"
#include "host-agent/file-deliver/handler.h"
#include "json/core/writer.h"

namespace vesk::file_deliver {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kRedeemTimeout = 15s;
// The redemption answer is seven short members; anything longer is refused
// unread rather than held; its values with room to spare.
constexpr http::AnswerBounds kRedeemAnswer{1024 * 1024, 1024};

Error setup_error(std::string text) { return Error(DeliverSetupErrc::KernelUrl, std::move(text)); }

}  // namespace

// Rebuilds the origin from its parsed parts, so a configured path or query is dropped and a port
// of 8443 comes back as ":8443". The error texts are fixed and never quote the configured value,
// which could hold credentials.
Result<std::string> kernel_origin(std::string_view configured) {
  // Any scheme is read, so that one other than http(s) gets its own refusal.
  std::optional<http::ParsedUrl> url =
      http::ParsedUrl::parse(http::trim_trailing_slashes(configured), http::UrlReading{.any_scheme = true});
  if (!url) return setup_error("KERNEL_BASE_URL is not a valid URL");
  const std::optional<std::string> scheme = url->part(http::UrlPart::Scheme);
  // A missing scheme compares unequal to both literals and is refused here too, which the
  // dereference of the scheme below relies on.
  if (scheme != "http" && scheme != "https") return setup_error("KERNEL_BASE_URL must use http or https");
  if (url->part(http::UrlPart::User) || url->part(http::UrlPart::Password)) {
    return setup_error("KERNEL_BASE_URL must not contain credentials");
  }
  const std::optional<std::string> host = url->part(http::UrlPart::Host);
  if (!host || host->empty()) return setup_error("KERNEL_BASE_URL is not a valid URL: no host");
  std::string origin = *scheme + "://" + *host;
  if (const std::optional<std::string> port = url->part(http::UrlPart::Port)) origin += ":" + *port;
  return origin;
}

std::string redeem_body(std::string_view download_session_token, const records::RedeemRequest& asked) {
  json::Writer w;
  w.begin_object();
  w.key("downloadSessionToken");
  w.string(download_session_token);
  w.key("deliveryId");
  w.string(asked.delivery_id);
  w.key("rootId");
  w.string(asked.root_id);
  w.key("relativePath");
  w.string(asked.relative_path);
  w.key("sha256");
  w.string(asked.sha256);
  w.key("sizeBytes");
  w.number(asked.size_bytes);
  w.end_object();
  return w.take();
}

// The project id and both tokens are views and the transport is a reference, so the caller must
// keep them alive until the coroutine finishes. The request record is taken by value because it is
// needed twice: for the body and, after the wait, for the binding check.
boost::asio::awaitable<std::variant<records::RedeemResponse, RedeemRefusal>> redeem(
    const transport::GatewayTransport& kernel, std::string_view project_id, std::string_view capability_token,
    std::string_view download_session_token, records::RedeemRequest asked) {
  auto sent = transport::exchange(
      kernel, "kernel delivery redeem",
      {.method = "POST",
       .url = transport::kernel_project_url(kernel.base_url, project_id, "/project-drive/delivery/redeem"),
       .token = capability_token,
       .json_body = redeem_body(download_session_token, asked),
       .timeout = kRedeemTimeout,
       .answer = kRedeemAnswer,
       .body = http::BodyWanted::SuccessOnly});
  Result<http::Response> answer = co_await std::move(sent);
  if (!answer.ok()) {
    // An oversized answer did arrive, so it counts as an invalid answer and not as a failed
    // request. Status stays 0 in both cases.
    co_return RedeemRefusal{answer.error().is(http::HttpErrc::TooLarge) ? RedeemFailure::Invalid
                                                                        : RedeemFailure::RequestFailed,
                            0, answer.error().message()};
  }
  // Checked before parsing, because a body is only asked for on success; a 403 becomes Rejected
  // with status 403.
  if (!http::is_success(answer->status)) co_return RedeemRefusal{RedeemFailure::Rejected, answer->status};
  Result<records::RedeemResponse> reply = transport::read_answer<records::RedeemResponse>(kernel, answer->body, kRedeemAnswer);
  if (!reply.ok()) co_return RedeemRefusal{RedeemFailure::Invalid};
  // A well-formed answer can still describe another delivery; without this check its address would
  // be used for this one.
  if (!records::redeem_response_binds(*reply, asked)) co_return RedeemRefusal{RedeemFailure::Unbound};
  co_return std::move(reply).value();
}

// Returns string literals, so the view may be kept in a refusal after the error is gone. Errors
// matching no listed code become "transport".
std::string_view http_failure_kind(const Error& e) {
  if (e.is(http::HttpErrc::Timeout)) return "timeout";
  if (e.is(http::HttpErrc::Connect)) return "connect";
  if (e.is(http::HttpErrc::InvalidRequest)) return "invalid request";
  if (e.is(http::HttpErrc::TooLarge)) return "too large";
  if (e.is(http::HttpErrc::Cancelled)) return "cancelled";
  if (e.is(http::HttpErrc::Closed)) return "client closed";
  return "transport";
}

boost::asio::awaitable<Result<http::ResponseStream>> open_download(const http::Client& client, runtime::Sleeper& sleeper,
                                                                   std::string url, std::uint64_t size_bytes,
                                                                   std::chrono::milliseconds head_limit,
                                                                   std::optional<std::chrono::milliseconds> overall) {
  http::Request get = http::Request::get(std::move(url));
  get.timeout = overall;
  // One byte beyond the announced size still reaches the write, which
  // refuses the body at the chunk that passes the size; more is never read.
  get.max_body_bytes = size_bytes + 1;
  // The body of a refusal is not wanted; its status is enough for the caller.
  get.want_body = [](const http::ResponseHead& head) { return http::is_success(head.status); };
  // Index 0 means the open finished first, whether with a stream or with its own error; index 1
  // means the head limit passed first. This limit covers only the wait for the head, while the
  // overall timeout set above covers the whole transfer.
  auto head_wait = runtime::first_of(client.open(std::move(get)), runtime::until_passed(sleeper, head_limit));
  auto head_or_silence = co_await std::move(head_wait);
  if (head_or_silence.index() == 0) co_return std::move(std::get<0>(head_or_silence));
  co_return Error(http::HttpErrc::Timeout, "no answer");
}

// Sorts the outcome of the opening into a stream or a refusal. For an announced size of 100 the
// body limit is 101: a stated length of 102 already fails the opening, 101 or 99 is caught by the
// length comparison below, and 100 passes.
boost::asio::awaitable<std::variant<http::ResponseStream, DownloadRefusal>> open_checked_download(
    const http::Client& client, runtime::Sleeper& sleeper, std::string url, std::uint64_t size_bytes,
    std::chrono::milliseconds head_limit, std::optional<std::chrono::milliseconds> overall) {
  using Kind = DownloadRefusal::Kind;
  auto opening = open_download(client, sleeper, std::move(url), size_bytes, head_limit, overall);
  Result<http::ResponseStream> opened = co_await std::move(opening);
  if (!opened.ok()) {
    // Only a stated length beyond the size fails the head this way.
    const Kind kind = opened.error().is(http::HttpErrc::TooLarge) ? Kind::SizeMismatch : Kind::Failed;
    // No status is available here, so it stays 0; the kind name goes to the log in place of the
    // error's text, which would show the address.
    co_return DownloadRefusal{kind, 0, http_failure_kind(opened.error())};
  }
  const int status = opened->head().status;
  if (!http::is_success(status)) co_return DownloadRefusal{Kind::Rejected, status, {}};
  // An answer without a stated length passes; its true size then shows only while the body is
  // being written.
  if (const std::optional<std::uint64_t> length = opened->head().content_length(); length && *length != size_bytes) {
    co_return DownloadRefusal{Kind::SizeMismatch, status, {}};
  }
  co_return std::move(opened).value();
}

}  // namespace vesk::file_deliver

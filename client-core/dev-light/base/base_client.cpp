#include "client-core/dev-light/base/base_client.h"

#include "base/text/utf8.h"
#include "client-core/http/bearer.h"
#include "client-core/http/status.h"
#include "client-core/http/url.h"
#include "client-core/transport/request.h"

namespace vesk::dev_light::base {
namespace {

// Characters of a refused answer's body quoted in the failure text.
constexpr std::size_t kQuotedBodyChars = 200;

std::string project_url(std::string_view base_url, std::string_view project, std::string_view rest) {
  std::string url(base_url);
  url += "/api/dev-light/";
  url += http::encode_path_segment(project);
  url += "/canonical-base/";
  url += rest;
  return url;
}

// A 2xx body larger than the request allows is a reply we could not read,
// not a request that failed to go out.
// The latest base of a project: its reference, a few values.
constexpr http::AnswerBounds kLatestBaseAnswer{256 * 1024, 4096};

bool is_body_failure(const Error& error) { return error.is(http::HttpErrc::TooLarge); }

}  // namespace

boost::asio::awaitable<Result<BaseRef>> fetch_latest_base(std::string project, transport::GatewayTransport road,
                                                          std::string base_url, std::string token) {
  // A refused answer's body is only quoted for its first characters; four
  // bytes a character is the most they can take.
  http::Request request = http::bearer_request({.url = project_url(base_url, project, "latest"),
                                                     .token = token,
                                                     .answer = kLatestBaseAnswer,
                                                     .max_error_body_bytes = kQuotedBodyChars * 4});
  auto sending = transport::exchange(road, "dev-light latest base", std::move(request), kLatestBaseAnswer);
  auto sent = co_await std::move(sending);
  if (!sent.ok()) {
    if (is_body_failure(sent.error())) {
      co_return Error(BaseFetchErrc::BadResponse,
                      "invalid canonical-base/latest response: " + sent.error().message());
    }
    co_return Error(BaseFetchErrc::Send, "canonical-base/latest request failed: " + sent.error().message());
  }
  const http::Response& response = *sent;
  if (response.status == 404) {
    co_return Error(BaseFetchErrc::NoBase,
                    "no canonical base published for this project \xE2\x80\x94 publish a base first");
  }
  if (!http::is_success(response.status)) {
    const std::string body = text::to_utf8_lossy(response.body);
    co_return Error(BaseFetchErrc::Status, "canonical-base/latest " + http::status_line(response.status) + ": " +
                                               std::string(text::utf8_prefix(body, kQuotedBodyChars)));
  }
  auto latest = transport::read_answer<LatestBaseResponse>(road, response.body, kLatestBaseAnswer);
  if (!latest.ok()) {
    co_return Error(BaseFetchErrc::BadResponse, "invalid canonical-base/latest response: " + latest.error().message());
  }
  co_return std::move(latest->ref);
}

boost::asio::awaitable<Result<BaseManifestAnswer>> fetch_base_manifest(std::string project,
                                                                         transport::GatewayTransport road,
                                                                         std::string base_url, std::string token,
                                                                         std::string manifest_hash) {
  // A refused answer is reported by its status alone.
  http::Request request = http::bearer_request(
      {.url = project_url(base_url, project, http::encode_path_segment(manifest_hash)),
       .token = token,
       .answer = kBaseManifestAnswer,
       .body = http::BodyWanted::SuccessOnly});
  // A read: asked again once its bytes are free.
  auto sending = transport::exchange_held(road, "dev-light base manifest", std::move(request), kBaseManifestAnswer,
                                          transport::WhenMemoryBusy::WaitAndAskAgain);
  auto sent = co_await std::move(sending);
  if (!sent.ok()) {
    if (is_body_failure(sent.error())) {
      co_return Error(BaseFetchErrc::BadResponse, "invalid canonical-base/:hash response: " + sent.error().message());
    }
    co_return Error(BaseFetchErrc::Send, "canonical-base/:hash request failed: " + sent.error().message());
  }
  // The body and its bytes in the peer memory go once its files are read.
  transport::HeldResponse held = std::move(*sent);
  const http::Response& response = held.response;
  if (!http::is_success(response.status)) {
    co_return Error(response.status == 404 ? BaseFetchErrc::NoBase : BaseFetchErrc::Status,
                    "canonical-base/" + manifest_hash + " " + http::status_line(response.status));
  }
  auto manifest = read_manifest_answer<BaseManifestAnswer>(road, response.body, kBaseManifestAnswer);
  if (!manifest.ok()) {
    co_return Error(BaseFetchErrc::BadResponse, "invalid canonical-base/:hash response: " + manifest.error().message());
  }
  co_return std::move(*manifest);
}

}  // namespace vesk::dev_light::base

/*
 * Reports how a command ended: each call writes a small JSON body and posts it once to the
 * command's own URL. The two differ in their body and in the statuses they accept; success carries
 * no data, and an error from post_json is handed on unchanged.
 */
#include "client-core/transport/commands.h"

#include "client-core/http/url.h"
#include "client-core/transport/request.h"
#include "json/core/writer.h"

namespace vesk::transport {
namespace {

// Given to the fail call only; for complete, a 409 remains an error.
constexpr int kAlreadyReported[] = {409};

std::string command_url(const GatewayTransport& t, std::string_view device_id, std::string_view command_id,
                        std::string_view action) {
  std::string rest = "/commands/";
  // The id is encoded so that it stays one path segment whatever it contains; the action is
  // appended as it is, so callers pass plain literals.
  rest += http::encode_path_segment(command_id);
  rest += '/';
  rest += action;
  return device_url(t, device_id, rest);
}

}  // namespace

boost::asio::awaitable<Result<void>> complete_command(const GatewayTransport& transport, std::string device_id,
                                                      std::string command_id, std::string bearer_token,
                                                      json::Value result) {
  json::Writer body;
  body.begin_object();
  body.key("response_payload");
  body.value(result);
  body.end_object();
  const CallRules rules{.name = "ack", .answer = http::kBodyUnread, .max_error_body_bytes = kShownErrorBodyBytes};
  std::string url = command_url(transport, device_id, command_id, "complete");
  std::string json_body = body.take();
  auto posting = post_json(transport, std::move(url), bearer_token, std::move(json_body), rules);
  auto sent = co_await std::move(posting);
  if (!sent.ok()) co_return std::move(sent).error();
  co_return ok();
}

boost::asio::awaitable<Result<void>> fail_command(const GatewayTransport& transport, std::string device_id,
                                                  std::string command_id, std::string bearer_token,
                                                  std::string error_text, bool terminal,
                                                  std::optional<json::Value> result) {
  // Members in this fixed (ascending) order.
  json::Writer body;
  body.begin_object();
  body.key("error");
  body.string(error_text);
  // Without a result the member is left out altogether, which differs from a result that is JSON
  // null. For error "x", terminal and no result, the body holds just "error": "x" and "terminal":
  // true.
  if (result) {
    body.key("response_payload");
    body.value(*result);
  }
  body.key("terminal");
  body.boolean(terminal);
  body.end_object();
  const CallRules rules{.name = "fail",
                        .also_success = kAlreadyReported,
                        .answer = http::kBodyUnread,
                        .max_error_body_bytes = kShownErrorBodyBytes};
  std::string url = command_url(transport, device_id, command_id, "fail");
  std::string json_body = body.take();
  auto posting = post_json(transport, std::move(url), bearer_token, std::move(json_body), rules);
  auto sent = co_await std::move(posting);
  if (!sent.ok()) co_return std::move(sent).error();
  co_return ok();
}

}  // namespace vesk::transport

#include "client-core/transport/transport.h"

#include "base/text/utf8.h"
#include "client-core/http/status.h"
#include "client-core/http/url.h"
#include "json/core/writer.h"

namespace vesk::transport {
namespace {

bool is_header_safe(std::string_view text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::string command_url(const GatewayTransport& t, std::string_view device_id, std::string_view command_id,
                        std::string_view action) {
  std::string rest = "/commands/";
  rest += http::encode_path_segment(command_id);
  rest += '/';
  rest += action;
  return device_url(t, device_id, rest);
}

http::Request json_post(std::string url, const std::string& bearer_token, std::string body) {
  auto req = http::Request::with("POST", std::move(url), std::move(body));
  req.headers.push_back({"Authorization", "Bearer " + bearer_token});
  req.headers.push_back({"Content-Type", "application/json"});
  return req;
}

// The status handling shared by complete and fail; `what` names the call in
// the text of an unexpected status.
Result<void> judge(const Result<http::Response>& sent, std::string_view what, bool conflict_is_success) {
  if (!sent.ok()) return core_error::network(sent.error());
  const int status = sent->status;
  if (status == 401) return core_error::auth_expired();
  if ((status >= 200 && status <= 299) || (conflict_is_success && status == 409)) return ok();
  std::string text(what);
  text += ' ';
  text += http::status_line(status);
  text += ": ";
  text += body_text(sent->body);
  return core_error::unknown(text);
}

}  // namespace

std::string client_version_value(std::string_view version) {
  return is_header_safe(version) ? std::string(version) : std::string("0.0.0");
}

Result<http::Client> build_versioned_http_client(std::string_view version, std::chrono::milliseconds connect_timeout,
                                                 std::optional<std::chrono::milliseconds> timeout) {
  http::ClientOptions options;
  options.connect_timeout = connect_timeout;
  options.timeout = timeout;
  options.default_headers.push_back({"x-client-version", client_version_value(version)});
  return http::Client::create(std::move(options));
}

Result<GatewayTransport> new_gateway_transport(std::string_view base_url, std::string_view version,
                                               const TransportOptions& options) {
  auto client = build_versioned_http_client(version, options.connect_timeout, options.timeout);
  if (!client.ok()) return core_error::network(client.error());
  return GatewayTransport{std::string(http::trim_trailing_slashes(base_url)), std::move(client).value()};
}

std::string device_url(const GatewayTransport& transport, std::string_view device_id, std::string_view rest) {
  std::string url = transport.base_url;
  url += "/devices/";
  url += http::encode_path_segment(device_id);
  url += rest;
  return url;
}

std::string body_text(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  while (!body.empty()) {
    const std::size_t n = text::utf8_sequence_length(body);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for each byte that starts no character
      body.remove_prefix(1);
    } else {
      out.append(body.substr(0, n));
      body.remove_prefix(n);
    }
  }
  return out;
}

boost::asio::awaitable<Result<void>> complete_command(const GatewayTransport& transport, std::string device_id,
                                                      std::string command_id, std::string bearer_token,
                                                      json::Value result) {
  json::Writer body;
  body.begin_object();
  body.key("response_payload");
  body.value(result);
  body.end_object();
  auto request = json_post(command_url(transport, device_id, command_id, "complete"), bearer_token, body.take());
  auto sent = co_await transport.client.send(std::move(request));
  co_return judge(sent, "ack", false);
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
  if (result) {
    body.key("response_payload");
    body.value(*result);
  }
  body.key("terminal");
  body.boolean(terminal);
  body.end_object();
  auto request = json_post(command_url(transport, device_id, command_id, "fail"), bearer_token, body.take());
  auto sent = co_await transport.client.send(std::move(request));
  co_return judge(sent, "fail", true);
}

}  // namespace vesk::transport

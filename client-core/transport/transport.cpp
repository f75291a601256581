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

bool is_success(int status, bool conflict_is_success) {
  return (status >= 200 && status <= 299) || (conflict_is_success && status == 409);
}

// Complete and fail read a body only for the error text of an unexpected
// status: a success or an expired session says all there is to say.
http::Request outcome_post(std::string url, const std::string& bearer_token, std::string body,
                           bool conflict_is_success) {
  auto req = json_post(std::move(url), bearer_token, std::move(body));
  req.want_body = [conflict_is_success](const http::ResponseHead& head) {
    return !is_success(head.status, conflict_is_success) && head.status != 401;
  };
  return req;
}

// The status handling shared by complete and fail; `what` names the call in
// the text of an unexpected status.
Result<void> judge(const Result<http::Response>& sent, std::string_view what, bool conflict_is_success) {
  if (!sent.ok()) return core_error::network(sent.error());
  const int status = sent->status;
  if (status == 401) return core_error::auth_expired();
  if (is_success(status, conflict_is_success)) return ok();
  std::string text(what);
  text += ' ';
  text += http::status_line(status);
  text += ": ";
  text += error_body_text(*sent);
  return core_error::unknown(text);
}

// `bytes` without a multi-byte character that its end cuts short, so a cut
// body never ends in a replacement character of the cut's making.
std::string_view without_cut_character(std::string_view bytes) {
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return length > back ? bytes.substr(0, bytes.size() - back) : bytes;
  }
  return bytes;
}

}  // namespace

std::string client_version_value(std::string_view version) {
  return is_header_safe(version) ? std::string(version) : std::string("0.0.0");
}

Result<http::Client> build_versioned_http_client(std::string_view version, std::chrono::milliseconds connect_timeout,
                                                 std::optional<std::chrono::milliseconds> timeout,
                                                 std::uint64_t max_body_bytes) {
  http::ClientOptions options;
  options.connect_timeout = connect_timeout;
  options.timeout = timeout;
  options.max_body_bytes = max_body_bytes;
  options.default_headers.push_back({"x-client-version", client_version_value(version)});
  return http::Client::create(std::move(options));
}

Result<GatewayTransport> new_gateway_transport(std::string_view base_url, std::string_view version,
                                               const TransportOptions& options) {
  auto client = build_versioned_http_client(version, options.connect_timeout, options.timeout, options.max_body_bytes);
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

std::string error_body_text(const http::Response& response) {
  if (!response.body_cut) return body_text(response.body);
  std::string text = body_text(without_cut_character(response.body));
  text += " \u2026[body cut after " + std::to_string(response.body.size()) + " bytes]";
  return text;
}

boost::asio::awaitable<Result<void>> complete_command(const GatewayTransport& transport, std::string device_id,
                                                      std::string command_id, std::string bearer_token,
                                                      json::Value result) {
  json::Writer body;
  body.begin_object();
  body.key("response_payload");
  body.value(result);
  body.end_object();
  auto request = outcome_post(command_url(transport, device_id, command_id, "complete"), bearer_token, body.take(),
                              false);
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
  auto request = outcome_post(command_url(transport, device_id, command_id, "fail"), bearer_token, body.take(), true);
  auto sent = co_await transport.client.send(std::move(request));
  co_return judge(sent, "fail", true);
}

}  // namespace vesk::transport

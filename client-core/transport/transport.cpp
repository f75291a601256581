/*
 * Builds the HTTP client that carries a version header by default, and the gateway transport
 * around it. new_gateway_transport() hands its options to build_versioned_http_client(), which
 * first passes the version through client_version_value(). device_url() later joins paths onto the
 * stored base, whose trailing slashes are already cut so that the join gives a single slash.
 */
#include "client-core/transport/transport.h"

#include "client-core/http/url.h"
#include "client-core/session/core_error.h"

namespace vesk::transport {
namespace {

namespace core_error = session::core_error;

// The unsigned char matters: as a negative signed char, a UTF-8 byte such as 0xC3 would compare
// below 0x20 and be refused. Empty text passes.
bool is_header_safe(std::string_view text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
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
  // A null costs gets a fresh counter here, so a transport from this function has one.
  return GatewayTransport{std::string(http::trim_trailing_slashes(base_url)), std::move(client).value(),
                          options.costs ? options.costs : std::make_shared<session::AnswerCosts>()};
}

std::string device_url(const GatewayTransport& transport, std::string_view device_id, std::string_view rest) {
  std::string url = transport.base_url;
  url += "/devices/";
  // Id "a?b" with rest "/x" gives "/devices/a%3Fb/x"; rest is appended as it stands.
  url += http::encode_path_segment(device_id);
  url += rest;
  return url;
}

}  // namespace vesk::transport

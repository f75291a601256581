#include "host-agent/network-probe/probe_target.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <charconv>

#include "base/text/ascii.h"
#include "base/text/decimal.h"
#include "base/text/unicode_case.h"
#include "base/text/utf8.h"

namespace vesk::network_probe {
namespace {

// A decimal number from 0 to 65535 with an optional leading "+".
std::optional<std::uint16_t> parse_port(std::string_view text) {
  const std::optional<std::uint64_t> port = text::plus_whole_decimal(text);
  if (!port || *port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

// An absolute URL as RFC 3986 reads it.
struct AbsoluteUrl {
  std::string scheme;  // lower case
  std::string host;    // as written, empty when the URL has none
  std::optional<std::uint16_t> port;
};

// Nothing when `target` is no absolute URL. A port that is not a number
// from 0 to 65535 makes it no URL either: the grammar allows any digits,
// but no connection could be made to such a port.
std::optional<AbsoluteUrl> parse_absolute(std::string_view target) {
  auto parsed = boost::urls::parse_absolute_uri(target);
  if (!parsed) return std::nullopt;
  AbsoluteUrl url;
  url.scheme = text::ascii_lower(parsed->scheme());
  if (parsed->has_authority()) url.host = std::string(parsed->encoded_host());
  const std::string_view port_text = parsed->port();
  if (parsed->has_port() && !port_text.empty()) {
    url.port = parse_port(port_text);
    if (!url.port || port_text.front() == '+') return std::nullopt;
  }
  return url;
}

std::uint16_t scheme_port(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return 80;
}

}  // namespace

std::string allowlist_host(std::string_view target) {
  if (const std::optional<AbsoluteUrl> url = parse_absolute(target)) {
    // RFC 3986 hosts are ASCII, so Unicode lower case is ASCII lower case.
    return text::ascii_lower(url->host);
  }
  const std::string lowered = text::to_lower_unicode(text::trim_unicode_white_space(target));
  return lowered.substr(0, lowered.find(':'));
}

bool target_allowed(std::string_view target, std::string_view host, std::span<const std::string> entries) {
  return std::any_of(entries.begin(), entries.end(),
                     [&](const std::string& entry) { return entry == host || entry == target; });
}

std::string not_allowed_text(std::string_view host, std::string_view target) {
  return "probe-target-not-allowed: host=" + std::string(host) + " (full=" + std::string(target) + ")";
}

std::string TcpTarget::resolve_host() const {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

TcpTarget tcp_target(std::string_view target) {
  if (const std::optional<AbsoluteUrl> url = parse_absolute(target); url && !url->host.empty()) {
    return TcpTarget{url->host, url->port.value_or(scheme_port(url->scheme))};
  }
  const std::size_t close = target.rfind(']');
  if (!target.empty() && target.front() == '[' && close != std::string_view::npos) {
    const std::string_view after = target.substr(close + 1);
    std::uint16_t port = 80;
    if (after.starts_with(':')) port = parse_port(after.substr(1)).value_or(80);
    return TcpTarget{std::string(target.substr(1, close - 1)), port};
  }
  const std::size_t colon = target.rfind(':');
  if (colon != std::string_view::npos) {
    if (const std::optional<std::uint16_t> port = parse_port(target.substr(colon + 1))) {
      return TcpTarget{std::string(target.substr(0, colon)), *port};
    }
  }
  return TcpTarget{std::string(target), 80};
}

std::chrono::milliseconds probe_time_limit(std::optional<std::uint64_t> timeout_ms) {
  if (timeout_ms && *timeout_ms < static_cast<std::uint64_t>(kMaxProbeTime.count())) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(*timeout_ms));
  }
  return kMaxProbeTime;
}

std::chrono::milliseconds per_address_limit(std::chrono::milliseconds limit, std::size_t addresses) {
  const std::chrono::milliseconds share = addresses == 0 ? limit : limit / static_cast<std::int64_t>(addresses);
  return std::min(limit, std::max(share, kMinPerAddress));
}

}  // namespace vesk::network_probe

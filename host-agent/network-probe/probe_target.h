#pragma once
// What a network probe's target means: the host its allow-list test uses,
// the host and port a TCP probe connects to, and the probe's time limits.
// Pure functions; nothing here resolves a name or opens a socket.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vesk::network_probe {

// The longest a probe may take, whatever the payload asks for.
inline constexpr std::chrono::milliseconds kMaxProbeTime{5000};
// The least time a TCP probe gives one address, however many there are.
inline constexpr std::chrono::milliseconds kMinPerAddress{1500};

// The host the allow-list is tested with. A target that is an absolute URL
// (RFC 3986) gives its host in lower case, an IPv6 host with its brackets,
// or the empty text when it has none ('localhost:8080' is the scheme
// "localhost" with the path "8080"). Any other target gives its text
// trimmed of white space, in lower case, up to its first ":".
std::string allowlist_host(std::string_view target);

// Whether `entries` allow `target`: an entry equals its allow-list host, or
// equals the untouched target. An empty list allows nothing.
bool target_allowed(std::string_view target, std::string_view host, std::span<const std::string> entries);

// "probe-target-not-allowed: host=<host> (full=<target>)".
std::string not_allowed_text(std::string_view host, std::string_view target);

// Where a TCP probe connects.
struct TcpTarget {
  // As derived: a URL's host text (an IPv6 host in brackets), else the text
  // between "[" and "]" or before the last ":".
  std::string host;
  std::uint16_t port = 80;
  // `host` without the brackets of an IPv6 literal: what the resolver gets.
  std::string resolve_host() const;
};

// A URL with a host gives that host and its port, or the scheme's (443 for
// https and wss, 21 for ftp, 80 otherwise); '[ipv6]:port' and 'host:port'
// give their parts; a port that is missing or not a number from 0 to 65535
// makes the port 80 (and, without brackets, leaves the whole text the host).
TcpTarget tcp_target(std::string_view target);

// The probe's time limit: the payload's timeout_ms when below 5000 ms,
// else 5000 ms.
std::chrono::milliseconds probe_time_limit(std::optional<std::uint64_t> timeout_ms);

// Each address's share of `limit`: limit / addresses, raised to 1500 ms,
// never more than `limit`.
std::chrono::milliseconds per_address_limit(std::chrono::milliseconds limit, std::size_t addresses);

}  // namespace vesk::network_probe

#pragma once
// The doctor's two questions to the outside world: does the gateway answer
// its health check, and when it does not, where along the way does the
// connection break (local address, name lookup, TCP port 443, a public
// connectivity check, proxy settings)? Both probes only report findings;
// neither fails, logs or raises.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime/blocking_pool.h"
#include "base/runtime/sleep.h"
#include "host-agent/doctor-readiness/snapshot.h"
#include "platform/env/env.h"

namespace vesk::doctor {

// Looked at in this order; the first set and not blank is reported.
using platform::env::kProxyVariableNames;

struct ProbeSettings {
  // A public resolver: the UDP socket is connected to it (nothing is sent)
  // only to learn which local address the system would route from.
  std::string resolver_address = "9.9.9.9";
  std::uint16_t resolver_port = 53;
  // Answers 204 with an empty body over plain HTTP when nothing stands in
  // between.
  std::string connectivity_url = "http://connectivitycheck.gstatic.com/generate_204";
  // The port the TCP step opens on the gateway host, whatever port its URL names.
  std::uint16_t tcp_port = 443;
  std::chrono::milliseconds request_timeout{5000};
  // The system resolver has no time-out of its own; a lookup still running
  // after this counts as failed (it ends on the blocking pool by itself).
  std::chrono::milliseconds lookup_timeout{5000};
  std::chrono::milliseconds connect_timeout{5000};
  // The proxy variables of the process environment, read once at start by
  // the daemon (name to value; a missing name is unset).
  std::map<std::string, std::string, std::less<>> proxy_variables;
};

// Blocking: the local address of a UDP socket connected to the resolver.
using LinkProbe = std::function<LinkState(const ProbeSettings&)>;
// Blocking: every address of `host` (port 443, stream sockets); nothing on
// an error.
using HostLookup = std::function<std::optional<std::vector<boost::asio::ip::address>>(const std::string& host)>;

LinkState system_link_probe(const ProbeSettings& settings);
std::optional<std::vector<boost::asio::ip::address>> system_host_lookup(const std::string& host);

struct ProbeEnvironment {
  runtime::BlockingPool& blocking;  // name lookups
  runtime::Sleeper& sleeper;           // time limits and the clock for the skew
  LinkProbe link = system_link_probe;
  HostLookup lookup = system_host_lookup;
};

// GET <gateway URL without trailing "/">/health on a client of its own,
// without credentials, within the request time-out.
boost::asio::awaitable<GatewayProbe> probe_cloud_health(std::string gateway_url, ProbeSettings settings);

// Runs only when the cloud probe gave Unreachable; otherwise returns the
// "not measured" defaults at once.
boost::asio::awaitable<NetworkProbeResult> probe_network(std::string gateway_url, GatewayProbe cloud,
                                                         ProbeSettings settings, ProbeEnvironment env);

// The first proxy variable set and not blank, redacted.
std::optional<std::string> configured_proxy(const ProbeSettings& settings);

// An RFC 2822 date-time ("Sun, 06 Nov 1994 08:49:37 GMT", "6 Nov 1994
// 09:49 +0100") as seconds since the Unix epoch; nothing when it is not one.
std::optional<std::int64_t> parse_rfc2822(std::string_view text);

}  // namespace vesk::doctor

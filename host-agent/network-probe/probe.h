#pragma once
// The network probe behind agent.inspect.network-probe, from its payload to
// its outcome, for a command that has already passed the inspection gate:
// read the payload, test the target against the allow-list, then either
// connect to it over TCP or send it one HTTP HEAD request.
//
// Nothing is sent beyond the HEAD request: a TCP connection is closed as
// soon as it is made. Names are resolved on the blocking pool; connection
// attempts are made one after another, never in parallel.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error/result.h"
#include "base/runtime/blocking_pool.h"
#include "base/runtime/sleep.h"
#include "client-core/handlers/handler.h"
#include "json/core/value.h"

namespace vesk::network_probe {

struct InspectNetworkProbePayload {
  std::string target;
  std::string method = "http-head";
  std::optional<std::uint64_t> timeout_ms;
};

// An object (a repeated known key is refused) or an array of one to three
// values in the order target, method, timeout_ms. Errors carry the
// reader's text ("missing field `target`").
Result<InspectNetworkProbePayload> read_payload(const json::Value& payload);

// Resolves a host and port to addresses, in the resolver's order; the error
// text is the resolver's.
using Resolver = std::function<Result<std::vector<boost::asio::ip::tcp::endpoint>>(const std::string& host,
                                                                                 std::uint16_t port)>;
// Attempts one connection and closes it at once; the error of the attempt.
using Connector = std::function<boost::asio::awaitable<boost::system::error_code>(boost::asio::ip::tcp::endpoint)>;

// The system resolver (getaddrinfo). Blocking.
Result<std::vector<boost::asio::ip::tcp::endpoint>> resolve_system(const std::string& host, std::uint16_t port);

struct ProbeDeps {
  // Name resolution runs here; must not be null.
  runtime::BlockingPool* blocking = nullptr;
  // The time limits and durations are measured on its clock; must not be null.
  runtime::Sleeper* sleeper = nullptr;
  // Empty: the system resolver.
  Resolver resolve;
  // Empty: a real connection attempt on the caller's executor.
  Connector connect;
};

// What a probe ends with: Completed with the result object and its
// duration_ms; Failed (may succeed later) for resolution, connection and
// HTTP errors; Invalid for an unreadable payload; Denied for a target that
// is not allowed, "ping" and unknown methods. A success is logged as
// "agent.inspect.network-probe done" with `command_id`, `method`, `target`
// (any user name and password in it replaced by "***") and `duration_ms`;
// failures are left
// to the caller to report.
boost::asio::awaitable<handlers::HandlerOutput> run_probe(std::string command_id, json::Value payload,
                                                          std::vector<std::string> allowed_targets, ProbeDeps deps,
                                                          log::PeerLog log = {});

}  // namespace vesk::network_probe

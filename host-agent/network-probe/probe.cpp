#include "host-agent/network-probe/probe.h"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>
#include <variant>

#include "base/log/log.h"
#include "base/runtime/blocking.h"
#include "client-core/command/command.h"
#include "client-core/command/logged_id.h"
#include "client-core/http/http_client.h"
#include "client-core/http/url.h"
#include "host-agent/inspect/codes.h"
#include "host-agent/network-probe/probe_target.h"
#include "json/core/record.h"
#include "platform/fd/socket.h"

namespace vesk::network_probe {

inline auto json_describe(json::Of<InspectNetworkProbePayload>) {
  using P = InspectNetworkProbePayload;
  return json::record<P>("InspectNetworkProbePayload", json::required("target", &P::target),
                         json::optional("method", &P::method), json::optional("timeout_ms", &P::timeout_ms));
}

namespace {

using boost::asio::awaitable;
using boost::asio::ip::tcp;

constexpr std::string_view kLogTarget = "vesk_drovane_host_agent_nq::handlers";

enum class ProbeErrc { Resolve };
constexpr std::string_view error_domain(ProbeErrc) { return "network_probe"; }

// 'ip:port', '[ipv6]:port'.
std::string address_text(const tcp::endpoint& ep) {
  const std::string ip = ep.address().to_string();
  const std::string port = std::to_string(ep.port());
  return ep.address().is_v6() ? "[" + ip + "]:" + port : ip + ":" + port;
}

std::uint64_t elapsed_ms(const Clock& clock, std::chrono::steady_clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - start).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// The Location header when every byte is a tab or visible ASCII (or a blank).
json::Value redirect_target(const http::Response& response) {
  const std::string* location = response.header("location");
  if (location == nullptr) return nullptr;
  for (const char c : *location) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 32 || b > 126)) return nullptr;
  }
  return *location;
}

awaitable<boost::system::error_code> connect_once(tcp::endpoint ep) {
  auto executor = co_await boost::asio::this_coro::executor;
  tcp::socket socket(executor);
  // Opened here, close-on-exec (Asio's own open is not): no program the
  // agent starts meanwhile may hold the connection.
  if (auto opened = platform::fd::open_cloexec(socket, ep.protocol())) co_return opened;
  auto [ec] = co_await socket.async_connect(ep, boost::asio::as_tuple(boost::asio::use_awaitable));
  boost::system::error_code ignored;
  socket.close(ignored);  // nothing was sent or received
  co_return ec;
}

awaitable<handlers::HandlerOutput> probe_http_head(const std::string& target, std::chrono::milliseconds limit) {
  http::ClientOptions options;
  options.timeout = limit;
  Result<http::Client> client = http::Client::create(std::move(options));
  if (!client.ok()) co_return handlers::Failed{"client-error: " + client.error().message()};
  // The client speaks http and https only, follows no redirect and sends no
  // body for HEAD.
  auto sending = client->send(http::Request::with("HEAD", target));
  Result<http::Response> response = co_await std::move(sending);
  if (!response.ok()) co_return inspect::coded<handlers::Failed>("http-head-error", response.error().message());

  json::Object out;
  out.set("headers_count", static_cast<std::uint64_t>(response->headers.size()));
  out.set("method", "http-head");
  out.set("ok", response->status >= 200 && response->status <= 399);
  out.set("redirect_to", redirect_target(*response));
  out.set("status", static_cast<std::uint64_t>(response->status));
  out.set("target", target);
  co_return handlers::Completed{json::Value(std::move(out))};
}

awaitable<handlers::HandlerOutput> probe_tcp_connect(const std::string& target, std::chrono::milliseconds limit,
                                                     std::chrono::steady_clock::time_point start,
                                                     const ProbeDeps& deps) {
  const TcpTarget where = tcp_target(target);
  Resolver resolve = deps.resolve ? deps.resolve : Resolver(&resolve_system);
  auto job = [resolve, host = where.resolve_host(), port = where.port] { return resolve(host, port); };
  auto resolving = runtime::run_blocking(*deps.blocking, job);
  Result<std::vector<tcp::endpoint>> addresses = co_await std::move(resolving);
  if (!addresses.ok()) co_return handlers::Failed{"tcp-connect-dns-error: " + addresses.error().message()};
  if (addresses->empty()) co_return handlers::Failed{"tcp-connect-dns-empty: " + where.host};

  const Connector connect = deps.connect ? deps.connect : Connector(&connect_once);
  const Clock& clock = deps.sleeper->clock();
  const std::chrono::milliseconds per_address = per_address_limit(limit, addresses->size());
  std::string last_error = "no addresses tried";
  for (const tcp::endpoint& ep : *addresses) {
    if (clock.steady_now() - start >= limit) break;
    auto attempt = connect(ep);
    auto expiry = runtime::until_passed(*deps.sleeper, per_address);
    auto racing = runtime::first_of(std::move(attempt), std::move(expiry));
    const std::variant<boost::system::error_code, std::monostate> first = co_await std::move(racing);
    if (first.index() == 0) {
      const boost::system::error_code ec = std::get<0>(first);
      if (!ec) {
        json::Object out;
        out.set("host", where.host);
        out.set("method", "tcp-connect");
        out.set("ok", true);
        out.set("port", static_cast<std::uint64_t>(where.port));
        co_return handlers::Completed{json::Value(std::move(out))};
      }
      last_error = address_text(ep) + ": " + ec.message();
    } else {
      last_error = address_text(ep) + ": timeout after " + std::to_string(per_address.count()) + "ms";
    }
  }
  co_return handlers::Failed{"tcp-connect-failed: " + last_error + " (tried " + std::to_string(addresses->size()) +
                             " addr, cap=" + std::to_string(limit.count()) + "ms)"};
}

}  // namespace

Result<InspectNetworkProbePayload> read_payload(const json::Value& payload) {
  // The typed reader of a parsed value keeps the last of repeated keys; a
  // probe whose target appears twice must not be read either way.
  if (const json::Object* object = payload.if_object()) {
    std::set<std::string_view> seen;
    for (const json::Member& m : object->members()) {
      if (m.name != "target" && m.name != "method" && m.name != "timeout_ms") continue;
      if (!seen.insert(m.name).second) return json::Input(payload).duplicate_field(m);
    }
  }
  return json::read_value<InspectNetworkProbePayload>(payload);
}

Result<std::vector<tcp::endpoint>> resolve_system(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    const std::string text = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return Error(ProbeErrc::Resolve, text);
  }
  std::vector<tcp::endpoint> out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      boost::asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
      out.emplace_back(boost::asio::ip::address_v4(bytes), port);
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
      out.emplace_back(boost::asio::ip::address_v6(bytes, in6->sin6_scope_id), port);
    }
  }
  ::freeaddrinfo(found);
  return out;
}

awaitable<handlers::HandlerOutput> run_probe(std::string command_id, json::Value payload,
                                             std::vector<std::string> allowed_targets, ProbeDeps deps,
                                             log::PeerLog log) {
  Result<InspectNetworkProbePayload> read = read_payload(payload);
  if (!read.ok()) co_return handlers::Invalid{"agent.inspect.network-probe payload invalid: " + read.error().message()};
  const InspectNetworkProbePayload& p = *read;

  const std::string host = allowlist_host(p.target);
  if (!target_allowed(p.target, host, allowed_targets)) {
    co_return handlers::Denied{not_allowed_text(host, p.target), "probe-target-not-allowed"};
  }

  const std::chrono::milliseconds limit = probe_time_limit(p.timeout_ms);
  const Clock& clock = deps.sleeper->clock();
  const std::chrono::steady_clock::time_point start = clock.steady_now();

  handlers::HandlerOutput out;
  if (p.method == "tcp-connect") {
    auto probing = probe_tcp_connect(p.target, limit, start, deps);
    out = co_await std::move(probing);
  } else if (p.method == "http-head") {
    auto probing = probe_http_head(p.target, limit);
    out = co_await std::move(probing);
  } else if (p.method == "ping") {
    co_return handlers::Denied{"ping method not implemented in v1 (use http-head or tcp-connect)",
                               "probe-ping-unimplemented"};
  } else {
    co_return handlers::Denied{"unknown method: " + p.method};
  }

  if (auto* done = std::get_if<handlers::Completed>(&out)) {
    const std::uint64_t duration = elapsed_ms(clock, start);
    done->result.as_object().set("duration_ms", duration);
    log.info(kLogTarget, "agent.inspect.network-probe done",
             {{"command_id", vesk::command::logged_id(command_id)},
              {"method", p.method},
              {"target", http::redact_url(p.target)},  // a URL may carry a password
              {"duration_ms", duration}});
  }
  co_return out;
}

}  // namespace vesk::network_probe

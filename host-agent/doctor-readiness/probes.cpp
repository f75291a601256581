/*
 * Probes the network with coroutines and turns what they meet into result values.
 * probe_cloud_health sends one GET to the gateway's health address. Its outcome is handed to
 * probe_network, which goes further only on Unreachable and then works outward: local route, name
 * lookup, then a TCP connect and a public connectivity check side by side. Name lookups run on the
 * blocking pool and, like the TCP connect, race against a time limit. The date parser at the end
 * turns the connectivity server's Date header into epoch seconds, from which the clock skew is
 * computed. Failures met on the way become enum values or empty optionals.
 */
#include "host-agent/doctor-readiness/probes.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cctype>
#include <chrono>
#include <cstring>

#include "base/runtime/oneshot.h"
#include "base/text/ascii.h"
#include "base/text/decimal.h"
#include "base/text/utf8.h"
#include "base/text/white_space.h"
#include "client-core/http/http_client.h"
#include "client-core/http/status.h"
#include "client-core/http/url.h"
#include "host-agent/doctor-readiness/diagnose.h"
#include "platform/fd/socket.h"

namespace vesk::doctor {

namespace asio = boost::asio;

namespace {

// The health address without the gateway address's user information: the
// HTTP library would otherwise send it as Basic credentials. Read as the
// client reads it; nothing when it cannot be read (the client would refuse
// it too), and then no request is made.
std::optional<std::string> health_url(std::string_view gateway_url) {
  auto url = http::ParsedUrl::parse(std::string(http::trim_trailing_slashes(gateway_url)) + "/health",
                                    http::UrlReading{.any_scheme = true});
  // Setting a part to nullopt removes it. If one of the three removals is refused, the whole
  // address is given up rather than used with that part still in it.
  if (!url || !url->set(http::UrlPart::User, std::nullopt) || !url->set(http::UrlPart::Password, std::nullopt) ||
      !url->set(http::UrlPart::Options, std::nullopt)) {
    return std::nullopt;
  }
  return url->text();
}

http::Request bodiless_get(std::string url, std::chrono::milliseconds timeout) {
  http::Request request = http::Request::get(std::move(url));
  request.timeout = timeout;
  // Only the status and headers matter.
  request.want_body = [](const http::ResponseHead&) { return false; };
  return request;
}

}  // namespace

asio::awaitable<GatewayProbe> probe_cloud_health(std::string gateway_url, ProbeSettings settings) {
  http::ClientOptions options;
  options.timeout = settings.request_timeout;
  auto client = http::Client::create(std::move(options));
  // Without a client nothing was learned about the gateway, so this is NotAttempted and not
  // Unreachable; probe_network then returns its defaults as well.
  if (!client) co_return GatewayProbe{GatewayOutcome::NotAttempted, 0};
  // The probe's own client carries no default headers: neither an
  // Authorization header nor the device token goes out with it.
  const auto url = health_url(gateway_url);
  if (!url) co_return GatewayProbe{GatewayOutcome::Unreachable, 0};
  auto sent = client->send(bodiless_get(*url, settings.request_timeout));
  auto response = co_await std::move(sent);
  if (!response) co_return GatewayProbe{GatewayOutcome::Unreachable, 0};
  const auto status = static_cast<std::uint16_t>(response->status);
  // An error status still proves that the gateway host answered. A 503 gives HttpStatus with 503,
  // and probe_network does not go on to look for a broken connection.
  if (http::is_success(response->status)) co_return GatewayProbe{GatewayOutcome::Reachable, status};
  co_return GatewayProbe{GatewayOutcome::HttpStatus, status};
}

// Lets the kernel choose a route by connecting a UDP socket, then reads back the local address it
// picked. Failures before the connect, or in reading the address, leave the kind at NotVerified;
// only a failed connect is reported as NoRoute. The descriptor is a raw one, so each return after
// socket() needs its own close.
LinkState system_link_probe(const ProbeSettings& settings) {
  LinkState link;  // NotVerified
  sockaddr_in resolver{};
  resolver.sin_family = AF_INET;
  resolver.sin_port = htons(settings.resolver_port);
  if (inet_pton(AF_INET, settings.resolver_address.c_str(), &resolver.sin_addr) != 1) return link;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return link;
  // The port stays 0 and the address is the wildcard, so the bind fixes neither; the concrete
  // local address appears only once the socket is connected.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    ::close(fd);
    return link;
  }
  // A UDP connect sends nothing; it fails only when no route leads there.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&resolver), sizeof resolver) != 0) {
    ::close(fd);
    link.kind = LinkKind::NoRoute;
    return link;
  }
  sockaddr_in local{};
  socklen_t length = sizeof local;
  // The address has to be read while the socket is still open; the result is kept in a flag so
  // that the close happens on success and failure alike.
  const bool named = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0;
  ::close(fd);
  char text[INET_ADDRSTRLEN] = {};
  if (!named || inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr) return link;
  link.kind = LinkKind::Up;
  link.address = text;
  const std::uint32_t address = ntohl(local.sin_addr.s_addr);
  link.no_dhcp = (address & 0xFFFF0000u) == 0xA9FE0000u;  // 169.254.0.0/16
  return link;
}

// Blocks in the system resolver, which is why lookup_with_limit posts it to the pool. The
// addresses keep the resolver's order, and that matters because tcp_step tries only the first one.
std::optional<std::vector<asio::ip::address>> system_host_lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), "443", &hints, &found) != 0) return std::nullopt;
  std::vector<asio::ip::address> out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
      out.emplace_back(asio::ip::address_v4(bytes));
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
      // The scope id is carried along because a link-local IPv6 address cannot be reached without
      // knowing its interface.
      out.emplace_back(asio::ip::address_v6(bytes, in6->sin6_scope_id));
    }
  }
  ::freeaddrinfo(found);
  return out;
}

std::optional<std::string> configured_proxy(const ProbeSettings& settings) {
  for (std::string_view name : kProxyVariableNames) {
    const auto it = settings.proxy_variables.find(name);
    if (it == settings.proxy_variables.end()) continue;
    // A variable that is set but blank does not end the search; the next name in the order is
    // still tried.
    if (text::trim_unicode_white_space(it->second).empty()) continue;
    return redact_url(it->second);
  }
  return std::nullopt;
}

namespace {

using Addresses = std::optional<std::vector<asio::ip::address>>;

// Flattens two kinds of missing answer into one: a channel that delivered nothing and a lookup
// that failed both give nullopt. The receiver is held by reference, so it must outlive this
// coroutine; lookup_with_limit keeps it in its own frame.
asio::awaitable<Addresses> receive_lookup(runtime::OneshotReceiver<Addresses>& rx) {
  auto received = co_await rx.receive();
  if (!received) co_return std::nullopt;
  co_return std::move(*received);
}

// The lookup runs on the blocking pool; when it has not answered within the
// time limit it counts as failed and is left to end there by itself (its
// answer then goes nowhere).
asio::awaitable<Addresses> lookup_with_limit(std::string host, const ProbeSettings& settings,
                                             const ProbeEnvironment& env) {
  if (host.empty()) co_return std::nullopt;
  auto [tx, rx] = runtime::make_oneshot<Addresses>();
  // The task owns its copy of the lookup function, the host and the sender. It may still be
  // running after this coroutine has returned on the time limit, so it must not refer to settings,
  // env or locals here.
  asio::post(env.blocking, [lookup = env.lookup, host = std::move(host), tx = std::move(tx)]() mutable {
    Addresses found = lookup(host);
    tx.send(std::move(found));
  });
  auto answer = receive_lookup(rx);
  auto limit = runtime::until_passed(env.sleeper, settings.lookup_timeout);
  auto first = runtime::first_of(std::move(answer), std::move(limit));
  auto outcome = co_await std::move(first);
  // Index 0 is the lookup, index 1 the time limit, following the order of the arguments to
  // first_of.
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::nullopt;
}

asio::awaitable<boost::system::error_code> connect_to(asio::ip::tcp::socket& socket, asio::ip::tcp::endpoint endpoint) {
  // Opened here, close-on-exec (Asio's own open is not): no program the
  // agent starts meanwhile may hold the connection.
  if (auto opened = platform::fd::open_cloexec(socket, endpoint.protocol())) co_return opened;
  auto connecting = socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  auto [error] = co_await std::move(connecting);
  co_return error;
}

// Resolves the host again by itself and then tries one connect to the first address, with separate
// limits for the two steps. Nothing is written to the connection; only the way the connect ends
// matters.
asio::awaitable<TcpProbeResult> tcp_step(std::string host, const ProbeSettings& settings,
                                         const ProbeEnvironment& env) {
  auto lookup = lookup_with_limit(std::move(host), settings, env);
  const Addresses found = co_await std::move(lookup);
  if (!found || found->empty()) co_return TcpProbeResult::Unknown;
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  auto connecting = connect_to(socket, asio::ip::tcp::endpoint(found->front(), settings.tcp_port));
  auto limit = runtime::until_passed(env.sleeper, settings.connect_timeout);
  auto first = runtime::first_of(std::move(connecting), std::move(limit));
  auto outcome = co_await std::move(first);
  boost::system::error_code ignored;
  // Closed before the outcome is judged, so the connection is released whichever side won the
  // race. An error from closing would say nothing about the gateway and is dropped.
  socket.close(ignored);
  if (outcome.index() == 1) co_return TcpProbeResult::Timeout;
  const boost::system::error_code error = std::get<0>(outcome);
  if (!error) co_return TcpProbeResult::Open;
  // A refusal is kept apart because the other end answered it actively. The remaining errors,
  // including a failure to open the socket, are grouped with Timeout.
  if (error == asio::error::connection_refused) co_return TcpProbeResult::Refused;
  co_return TcpProbeResult::Timeout;
}

// Stands in for tcp_step after a failed lookup. Both arms of the conditional in probe_network need
// the same awaitable type, so the skipped step is a coroutine too.
asio::awaitable<TcpProbeResult> tcp_not_tried() { co_return TcpProbeResult::Unknown; }

// The defaults mean that nothing was found: with no response at all, captive_portal stays false
// and the skew stays empty.
struct ConnectivityCheck {
  bool captive_portal = false;
  std::optional<std::int64_t> clock_skew_sec;
};

bool visible_ascii_or_tab(std::string_view text) {
  for (unsigned char c : text) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

asio::awaitable<ConnectivityCheck> connectivity_check(const ProbeSettings& settings, const ProbeEnvironment& env) {
  ConnectivityCheck check;
  http::ClientOptions options;
  options.timeout = settings.request_timeout;
  // The client never follows redirects, so a portal's redirect shows as its
  // own status.
  auto client = http::Client::create(std::move(options));
  if (!client) co_return check;
  auto sent = client->send(bodiless_get(settings.connectivity_url, settings.request_timeout));
  auto response = co_await std::move(sent);
  if (!response) co_return check;
  // Any status other than 204 means something else answered in place of the check server, such as
  // a portal's 302 or its login page with 200.
  check.captive_portal = response->status != 204;
  const std::string* date = response->header("Date");
  if (date != nullptr && visible_ascii_or_tab(*date)) {
    if (const auto server = parse_rfc2822(*date)) {
      const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
          env.sleeper.clock().now().time_since_epoch());
      // Truncated toward zero, like the division of a signed count.
      const auto skew = now - std::chrono::seconds(*server);
      // Positive when the local clock is ahead. A local time of 1000.9 s against a Date of 940 s
      // gives 60; 900.5 s against 940 s is -39.5 and gives -39.
      check.clock_skew_sec = std::chrono::duration_cast<std::chrono::seconds>(skew).count();
    }
  }
  co_return check;
}

}  // namespace

// Settings and environment are taken by value because the helper coroutines hold references to
// them; this frame keeps them alive until the last helper is done. The pool and the sleeper inside
// env are themselves references, so the caller must keep those alive.
asio::awaitable<NetworkProbeResult> probe_network(std::string gateway_url, GatewayProbe cloud, ProbeSettings settings,
                                                  ProbeEnvironment env) {
  NetworkProbeResult result;
  if (cloud.outcome != GatewayOutcome::Unreachable) co_return result;

  const std::string host = url_host(gateway_url);
  result.link = env.link(settings);
  // Without a route the later steps could only fail for the same reason, so they keep their "not
  // measured" defaults, and the proxy is not filled in either.
  if (result.link.kind == LinkKind::NoRoute) co_return result;

  auto lookup = lookup_with_limit(host, settings, env);
  const Addresses found = co_await std::move(lookup);
  if (found && !found->empty()) {
    DnsState dns{DnsKind::Resolved, 0, 0};
    // Counts the addresses by family: two IPv4 and one IPv6 address give ipv4 = 2 and ipv6 = 1.
    for (const auto& address : *found) (address.is_v4() ? dns.ipv4 : dns.ipv6) += 1;
    result.dns = dns;
  } else {
    result.dns.kind = DnsKind::Failed;
  }

  // The TCP step and the connectivity check are independent: run them side
  // by side so the slowest, not their sum, bounds the report.
  using namespace boost::asio::experimental::awaitable_operators;
  // The connectivity check runs even after a failed lookup. With the default limits the waits add
  // up to about 15 seconds at most: 5 for the lookup above, then 5 + 5 for the lookup and connect
  // in tcp_step, while the check takes its 5 alongside.
  auto tcp = result.dns.kind == DnsKind::Resolved ? tcp_step(host, settings, env) : tcp_not_tried();
  auto check = connectivity_check(settings, env);
  auto both = std::move(tcp) && std::move(check);
  auto [tcp443, connectivity] = co_await std::move(both);

  result.tcp443 = tcp443;
  // TLS is inferred, not tested. The health request got no answer, so if port 443 nevertheless
  // opens, the break is taken to lie above TCP; without an open port nothing can be said.
  result.tls = tcp443 == TcpProbeResult::Open ? ProbeResult::Failed : ProbeResult::Unknown;
  result.captive_portal = connectivity.captive_portal;
  result.clock_skew_sec = connectivity.clock_skew_sec;
  result.proxy = configured_proxy(settings);
  co_return result;
}

namespace {

// A view of the text still to be read. A number or literal that does not match consumes nothing.
struct Cursor {
  std::string_view rest;
  void skip_space() {
    while (!rest.empty() && text::is_ascii_blank(rest.front())) rest.remove_prefix(1);
  }
  // Digits, between `min` and `max` of them.
  std::optional<int> number(std::size_t min, std::size_t max) {
    std::size_t n = 0;
    while (n < rest.size() && n < max && std::isdigit(static_cast<unsigned char>(rest[n]))) ++n;
    // A run longer than max is refused rather than split: number(1, 2) on "1994" gives nothing,
    // not 19. Callers ask for four digits at most, so the cast to int below cannot overflow.
    if (n < min || (n < rest.size() && std::isdigit(static_cast<unsigned char>(rest[n])))) return std::nullopt;
    const std::optional<std::uint64_t> value = text::whole_decimal(rest.substr(0, n));
    if (!value) return std::nullopt;
    rest.remove_prefix(n);
    return static_cast<int>(*value);
  }
  // May return an empty word when no letter follows; that matches no day, month or zone name, so
  // the parser rejects it at the comparison.
  std::string_view word() {
    std::size_t n = 0;
    while (n < rest.size() && std::isalpha(static_cast<unsigned char>(rest[n]))) ++n;
    const std::string_view w = rest.substr(0, n);
    rest.remove_prefix(n);
    return w;
  }
  bool literal(char c) {
    if (rest.empty() || rest.front() != c) return false;
    rest.remove_prefix(1);
    return true;
  }
};

// Offset from UTC in minutes of a zone word (the obsolete names included).
std::optional<int> zone_word_minutes(std::string_view w) {
  struct Zone {
    std::string_view name;
    int minutes;
  };
  static constexpr Zone zones[] = {{"UT", 0},       {"GMT", 0},      {"Z", 0},        {"UTC", 0},
                                   {"EST", -5 * 60}, {"EDT", -4 * 60}, {"CST", -6 * 60}, {"CDT", -5 * 60},
                                   {"MST", -7 * 60}, {"MDT", -6 * 60}, {"PST", -8 * 60}, {"PDT", -7 * 60}};
  // Zone names match in any letter case. An unknown name gives nothing instead of counting as UTC,
  // which would shift the computed skew by hours.
  for (const Zone& z : zones) {
    if (text::ascii_iequals(w, z.name)) return z.minutes;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> parse_rfc2822(std::string_view text) {
  static constexpr std::string_view days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  Cursor c{text};
  c.skip_space();
  // Optional day of the week followed by a comma.
  if (!c.rest.empty() && std::isalpha(static_cast<unsigned char>(c.rest.front()))) {
    const std::string_view day = c.word();
    bool known = false;
    // The name must be a real weekday, but it is not compared with the date that follows.
    for (std::string_view d : days) known = known || text::ascii_iequals(day, d);
    if (!known) return std::nullopt;
    c.skip_space();
    if (!c.literal(',')) return std::nullopt;
    c.skip_space();
  }
  const auto day = c.number(1, 2);
  c.skip_space();
  const std::string_view month_name = c.word();
  c.skip_space();
  const auto year = c.number(4, 4);
  c.skip_space();
  const auto hour = c.number(2, 2);
  if (!day || !year || !hour || !c.literal(':')) return std::nullopt;
  const auto minute = c.number(2, 2);
  if (!minute) return std::nullopt;
  int second = 0;
  // Seconds are optional and count as 0, but once the second colon is there two digits must
  // follow.
  if (c.literal(':')) {
    const auto s = c.number(2, 2);
    if (!s) return std::nullopt;
    second = *s;
  }
  c.skip_space();
  int offset_minutes = 0;
  if (!c.rest.empty() && (c.rest.front() == '+' || c.rest.front() == '-')) {
    const bool negative = c.rest.front() == '-';
    c.rest.remove_prefix(1);
    const auto hhmm = c.number(4, 4);
    if (!hhmm || *hhmm % 100 > 59) return std::nullopt;
    // The four digits are hours and minutes, not one number: 0530 is 5 * 60 + 30 = 330 minutes,
    // and with a minus sign -330.
    offset_minutes = (*hhmm / 100) * 60 + *hhmm % 100;
    if (negative) offset_minutes = -offset_minutes;
  } else {
    const auto zone = zone_word_minutes(c.word());
    if (!zone) return std::nullopt;
    offset_minutes = *zone;
  }
  c.skip_space();
  if (!c.rest.empty()) return std::nullopt;

  unsigned month = 0;
  for (unsigned i = 0; i < 12; ++i) {
    if (text::ascii_iequals(month_name, months[i])) month = i + 1;
  }
  // Month 0 means that no name matched. Second 60 is let through for leap seconds and comes out as
  // the first second of the next minute.
  if (month == 0 || *hour > 23 || *minute > 59 || second > 60) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(month),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // Catches days the month does not have, such as 31 Apr, 29 Feb outside leap years and day 0.
  if (!date.ok()) return std::nullopt;
  const std::int64_t days_since_epoch = std::chrono::sys_days(date).time_since_epoch().count();
  // The offset is subtracted because zones east of UTC are ahead of it. "6 Nov 1994 09:49 +0100"
  // is day 9075: 784080000 + 32400 + 2940 - 3600 = 784111740.
  return days_since_epoch * 86400 + *hour * 3600 + *minute * 60 + second - offset_minutes * 60;
}

}  // namespace vesk::doctor

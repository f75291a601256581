#include "host-agent/network-probe/probe_target.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk::network_probe {
namespace {

using namespace std::chrono_literals;

TEST(ProbeTarget, AllowListHostAndTcpTarget) {
  struct Case {
    std::string target;
    std::string allowlist_host;
    std::string tcp_host;
    std::uint16_t tcp_port;
  };
  const Case cases[] = {
      // Absolute URLs: the host in lower case; the port or the scheme's.
      {"http://Printer01:8080/x", "printer01", "Printer01", 8080},
      {"https://10.0.0.7", "10.0.0.7", "10.0.0.7", 443},
      {"wss://hub.local/socket", "hub.local", "hub.local", 443},
      {"ftp://files.local", "files.local", "files.local", 21},
      {"gopher://old.local", "old.local", "old.local", 80},
      {"HTTPS://Box", "box", "Box", 443},
      {"http://[::1]:8080/", "[::1]", "[::1]", 8080},
      {"http://user:pw@printer01:631/", "printer01", "printer01", 631},
      {"http://printer01:/x", "printer01", "printer01", 80},
      // A scheme followed by an opaque path: a URL without a host.
      {"localhost:8080", "", "localhost", 8080},
      {"printer01:9100", "", "printer01", 9100},
      {"file:///etc/passwd", "", "file:///etc/passwd", 80},
      // Not URLs: the text up to its first ":".
      {"10.0.0.5:9100", "10.0.0.5", "10.0.0.5", 9100},
      {"[::1]:22", "[", "::1", 22},
      {"[::1]", "[", "::1", 80},
      {"[fe80::1]:99999", "[fe80", "fe80::1", 80},
      {"printer01", "printer01", "printer01", 80},
      {"  Printer01 ", "printer01", "  Printer01 ", 80},
      {"10.0.0.5:+22", "10.0.0.5", "10.0.0.5", 22},
      {"10.0.0.5:65536", "10.0.0.5", "10.0.0.5:65536", 80},
      {"10.0.0.5:-1", "10.0.0.5", "10.0.0.5:-1", 80},
      // A port past 65535 in a URL makes it no URL.
      {"http://printer01:99999/", "http", "http://printer01:99999/", 80},
      {"ÉCRAN:1", "écran", "ÉCRAN", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(allowlist_host(c.target), c.allowlist_host) << c.target;
    const TcpTarget tcp = tcp_target(c.target);
    EXPECT_EQ(tcp.host, c.tcp_host) << c.target;
    EXPECT_EQ(tcp.port, c.tcp_port) << c.target;
  }
  EXPECT_EQ(tcp_target("http://[::1]:8080/").resolve_host(), "::1");
  EXPECT_EQ(tcp_target("[::1]:22").resolve_host(), "::1");
}

TEST(ProbeTarget, AllowListMatchesTheHostOrTheWholeTarget) {
  struct Case {
    std::string target;
    std::vector<std::string> entries;
    bool allowed;
  };
  const Case cases[] = {
      {"http://Printer01:8080/x", {"printer01"}, true},
      {"http://Printer01:8080/x", {"Printer01"}, false},  // entries are compared as stored
      {"10.0.0.5:9100", {"10.0.0.5"}, true},
      {"10.0.0.5:9100", {"10.0.0.5:9100"}, true},
      {"localhost:8080", {"localhost"}, false},
      {"localhost:8080", {"localhost:8080"}, true},
      {"localhost:8080", {""}, true},  // the empty host equals an empty entry
      {"[::1]:22", {"::1"}, false},
      {"[::1]:22", {"[::1]:22"}, true},
      {"printer01", {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(target_allowed(c.target, allowlist_host(c.target), c.entries), c.allowed) << c.target;
  }
  EXPECT_EQ(not_allowed_text("printer02", "http://Printer02/"),
            "probe-target-not-allowed: host=printer02 (full=http://Printer02/)");
}

TEST(ProbeTarget, TimeLimits) {
  EXPECT_EQ(probe_time_limit(std::nullopt), 5000ms);
  EXPECT_EQ(probe_time_limit(60000), 5000ms);
  EXPECT_EQ(probe_time_limit(5000), 5000ms);
  EXPECT_EQ(probe_time_limit(4999), 4999ms);
  EXPECT_EQ(probe_time_limit(0), 0ms);
  EXPECT_EQ(probe_time_limit(UINT64_MAX), 5000ms);

  struct Case {
    std::chrono::milliseconds limit;
    std::size_t addresses;
    std::chrono::milliseconds expected;
  };
  const Case cases[] = {
      {5000ms, 5, 1500ms}, {5000ms, 1, 5000ms}, {5000ms, 2, 2500ms},
      {1000ms, 1, 1000ms}, {1000ms, 3, 1000ms}, {0ms, 1, 0ms},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(per_address_limit(c.limit, c.addresses), c.expected) << c.limit.count() << "/" << c.addresses;
  }
}

}  // namespace
}  // namespace vesk::network_probe

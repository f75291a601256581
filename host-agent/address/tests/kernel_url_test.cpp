#include "host-agent/address/kernel_url.h"

#include <gtest/gtest.h>

namespace vesk::address {
namespace {

TEST(KernelBaseUrl, DerivedFromTheGatewayOrGiven) {
  struct Case {
    std::optional<std::string> kernel;
    const char* gateway;
    const char* expected;
  };
  const Case cases[] = {
      {std::nullopt, "http://127.0.0.1:3010", "http://127.0.0.1:3002"},
      {std::nullopt, "http://localhost:3010/", "http://127.0.0.1:3002"},
      {std::nullopt, "http://[::1]:3010", "http://127.0.0.1:3002"},
      {std::nullopt, "https://192.0.2.10/gateway", "https://192.0.2.10"},
      {std::nullopt, "http://192.0.2.10:8080/a/b?x=1#top", "http://192.0.2.10:8080"},
      {std::nullopt, "a text that is not a URL", "http://127.0.0.1:3002"},
      {"   ", "https://192.0.2.10/gateway", "https://192.0.2.10"},
      {" https://192.0.2.20/ ", "http://anything", "https://192.0.2.20/"},
      // Given values are only trimmed (Unicode white space included), never checked.
      {"\xC2\xA0not-a-url\xE3\x80\x80", "http://x", "not-a-url"},
      // Bytes that are not well-formed UTF-8 are kept, never taken for white space.
      {"\xE2\x80x", "https://192.0.2.10/gateway", "\xE2\x80x"},
      // Loopback forms the URL parser normalises, and upper-case names.
      {std::nullopt, "http://0x7f.1:3010", "http://127.0.0.1:3002"},
      {std::nullopt, "http://2130706433/", "http://127.0.0.1:3002"},
      {std::nullopt, "http://127.1.2.3", "http://127.0.0.1:3002"},
      {std::nullopt, "http://LOCALHOST:3010", "http://127.0.0.1:3002"},
      {std::nullopt, "http://[0:0::1]:3010", "http://127.0.0.1:3002"},
      // A name that merely starts with "127." is a remote host.
      {std::nullopt, "https://127.example.com/gw", "https://127.example.com"},
      // Host letter case is normalised, default ports dropped, user information kept.
      {std::nullopt, "HTTPS://GW.Example.COM:443/api/", "https://gw.example.com"},
      {std::nullopt, "https://user:pa%40ss@gw.example.com:8443/x", "https://user:pa%40ss@gw.example.com:8443"},
      // A final dot after an IPv4 address still makes it an address.
      {std::nullopt, "http://127.0.0.1.", "http://127.0.0.1:3002"},
      {std::nullopt, "http://127.0.0.1.:3010/", "http://127.0.0.1:3002"},
      {std::nullopt, "http://0x7f.1.", "http://127.0.0.1:3002"},
      {std::nullopt, "https://192.0.2.10.:8080/x", "https://192.0.2.10:8080"},
      {std::nullopt, "http://0xC0.0.2.012./", "http://192.0.2.10"},
      // A host that ends in a number but is no address makes the URL invalid.
      {std::nullopt, "http://127.0.0.256", "http://127.0.0.1:3002"},
      {std::nullopt, "https://1.2.3.4.5/gw", "http://127.0.0.1:3002"},
      {std::nullopt, "https://gw.example.09/", "http://127.0.0.1:3002"},
      // ...while only special schemes have address hosts.
      {std::nullopt, "ssh://1.2.3.4.5:22/x", "ssh://1.2.3.4.5:22"},
      // A final dot after a name keeps it a different name.
      {std::nullopt, "http://localhost.:3010/", "http://localhost.:3010"},
      {std::nullopt, "https://gw.example.com./api", "https://gw.example.com."},
      // C0 controls and spaces around the address are dropped, tabs and newlines anywhere.
      {std::nullopt, " http://192.0.2.10/", "http://192.0.2.10"},
      {std::nullopt, "\x01\x1f http://192.0.2.10:8080/x \x1f", "http://192.0.2.10:8080"},
      {std::nullopt, "\thttp://192.0.2\n.10/a\r\n ", "http://192.0.2.10"},
      {std::nullopt, "  http://127.0.0.1./\n", "http://127.0.0.1:3002"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_kernel_base_url(c.kernel, c.gateway), c.expected)
        << "kernel=" << c.kernel.value_or("<absent>") << " gateway=" << c.gateway;
  }
}

TEST(KernelBaseUrl, LoopbackHosts) {
  for (const char* yes : {"localhost", "[::1]", "::1", "127.0.0.1", "127.255.255.254"}) {
    EXPECT_TRUE(is_loopback_host(yes)) << yes;
  }
  for (const char* no : {"127.example.com", "127.0.0.1.example", "128.0.0.1", "localhost.", "[::2]", "", "127"}) {
    EXPECT_FALSE(is_loopback_host(no)) << no;
  }
}

}  // namespace
}  // namespace vesk::address

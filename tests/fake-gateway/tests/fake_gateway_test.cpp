#include "tests/fake-gateway/fake_gateway.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <vector>

namespace vesk::testing {
namespace {

TEST(FakeGatewayPattern, StarMatchesExactlyOneSegment) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {"/devices/*/events", "/devices/d1/events", true},
      {"/devices/*/events", "/devices/a%2Fb/events", true},
      {"/devices/*/events", "/devices/a/b/events", false},
      {"/devices/*/events", "/devices/d1/events/", false},
      {"/devices/*/commands/*/complete", "/devices/d/commands/c/complete", true},
      {"/devices/connect", "/devices/connect", true},
      {"/devices/connect", "/devices/connected", false},
      {device_routes::kModuleSet, "/devices/dev-1/module-set", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FakeGateway::matches(c.pattern, c.path), c.match) << c.pattern << " vs " << c.path;
  }
}

TEST(GzipZeros, InflatesToExactlyThatManyZeros) {
  for (std::uint64_t count : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{3} << 20}) {
    const std::string gz = gzip_zeros(count);
    EXPECT_LT(gz.size(), count / 500 + 64) << count;
    z_stream z{};
    ASSERT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    z.avail_in = static_cast<uInt>(gz.size());
    std::vector<unsigned char> out(64 * 1024);
    std::uint64_t total = 0;
    bool all_zero = true;
    int rc = Z_OK;
    while (rc == Z_OK) {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      rc = inflate(&z, Z_NO_FLUSH);
      const std::size_t n = out.size() - z.avail_out;
      for (std::size_t i = 0; i < n; ++i) all_zero = all_zero && out[i] == 0;
      total += n;
    }
    inflateEnd(&z);
    EXPECT_EQ(rc, Z_STREAM_END) << count;
    EXPECT_EQ(total, count);
    EXPECT_TRUE(all_zero);
  }
}

}  // namespace
}  // namespace vesk::testing

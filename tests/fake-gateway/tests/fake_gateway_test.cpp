/*
 * Checks the helpers that the gateway double builds its answers from: path patterns, gzip bodies
 * of zeros, generated bodies with their digests, and the redeem reply. Each test calls the helpers
 * directly and compares the result with a fixed value or with one worked out another way, such as
 * inflating through zlib or hashing the whole text.
 */
#include "tests/fake-gateway/fake_gateway.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <vector>

#include "base/digest/digest.h"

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
    // The bound shows that the zeros really are compressed: 3 MiB must fit in 3145728 / 500 + 64 =
    // 6355 bytes. The 64 leaves room for the gzip header and trailer when the count is 0 or 1.
    EXPECT_LT(gz.size(), count / 500 + 64) << count;
    z_stream z{};
    // To zlib, 15 is the largest window and the added 16 accepts a gzip wrapper alone, so a bare
    // deflate or zlib stream would fail.
    ASSERT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    z.avail_in = static_cast<uInt>(gz.size());
    std::vector<unsigned char> out(64 * 1024);
    std::uint64_t total = 0;
    bool all_zero = true;
    int rc = Z_OK;
    // Each pass refills the same 64 KiB buffer, so the output is checked without being held whole.
    // A truncated stream ends the loop too, with a code other than Z_STREAM_END.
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

TEST(GeneratedBody, SlicesAgreeAndTheDigestCoversExactlyTheSize) {
  const std::uint64_t across = (std::uint64_t{1} << 20) + 4099;  // one whole repeat of the pattern
  const std::string whole = generated_bytes(0, across + 5000);
  // The slice straddles the end of the period: ten bytes before it and ten after, which must join
  // as they do in the whole text.
  EXPECT_EQ(generated_bytes(across - 10, 20), whole.substr(across - 10, 20));
  EXPECT_EQ(generated_bytes(across, 10), whole.substr(0, 10)) << "the pattern repeats after one period";
  // Neighbouring 4 KiB blocks must differ, or a body with swapped or repeated blocks could pass
  // for the right one.
  EXPECT_NE(whole.substr(0, 4096), whole.substr(4096, 4096));
  // The sizes cover nothing, one byte, one short of a period, and a period plus 4999, which still
  // lies inside `whole`.
  for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{1}, across - 1, across + 4999}) {
    EXPECT_EQ(generated_sha256(n), sha256_hex(std::string_view(whole).substr(0, n))) << n;
  }
}

TEST(RedeemReply, EchoesTheRequestAndWritesTheSevenMembersInOrder) {
  RecordedRequest request;
  // The session token is in the request but must not appear in the reply.
  request.body = R"({"downloadSessionToken":"t","deliveryId":"d-1","rootId":"docs","relativePath":"a/b.txt",)"
                 R"("sha256":"AB","sizeBytes":12})";
  const RedeemReply reply = RedeemReply::answering(request, "http://127.0.0.1:1/dl");
  EXPECT_EQ(reply.json(),
            R"({"presignedGetUrl":"http://127.0.0.1:1/dl","deliveryId":"d-1","rootId":"docs",)"
            R"("relativePath":"a/b.txt","sha256":"AB","sizeBytes":12,"expiresAt":"2099-01-01T00:00:00Z"})");
  EXPECT_EQ(redeem_path("p1"), "/api/p/p1/project-drive/delivery/redeem");
}

}  // namespace
}  // namespace vesk::testing

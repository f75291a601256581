#include "client-core/dev-light/align/bridge.h"

#include <gtest/gtest.h>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "base/digest/digest.h"
#include "base/runtime/runtime.h"
#include "base/runtime/stop_request.h"
#include "client-core/dev-light/snapshot/snapshot.h"
#include "platform/fd/unique_fd.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/support/heap_peak.h"
#include "tests/support/temp_dir.h"

namespace vesk::dev_light::align {
namespace {

using testing::FakeGateway;
using testing::FakeReply;
using testing::GeneratedBody;

// The test thread plays the blocking-pool thread the alignment runs on.
class AlignBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = runtime::Runtime::create({});
    ASSERT_TRUE(rt.ok());
    rt_ = std::move(*rt);
  }

  HttpAlignSyncBridge bridge(std::string blob_base, std::chrono::seconds stall = std::chrono::seconds(60)) {
    auto client = http::Client::create();
    EXPECT_TRUE(client.ok());
    return HttpAlignSyncBridge(rt_->io().get_executor(), transport::GatewayTransport{gw.base_url(), *client},
                               AlignSession{std::move(blob_base), gw.base_url() + "/manifest?sig=x", "tok"},
                               stall);
  }

  static std::string failure(const Result<std::string>& r) { return r ? "(no failure)" : r.error().message(); }

  FakeGateway gw;
  std::unique_ptr<runtime::Runtime> rt_;
};

TEST_F(AlignBridge, BlobUrlIsOneEncodedSegmentWithOrWithoutTrailingSlash) {
  gw.route("GET", "/blobs/*", FakeReply::with_status(200, "content"));
  for (const std::string& base : {gw.base_url() + "/blobs", gw.base_url() + "/blobs//"}) {
    auto b = bridge(base);
    const Result<std::string> blob = b.fetch_blob("ab/../c d");
    ASSERT_TRUE(blob.ok()) << failure(blob);
    EXPECT_EQ(*blob, "content");
  }
  const auto sent = gw.requests_to("GET", "/blobs/*");
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& r : sent) {
    EXPECT_EQ(r.target, "/blobs/ab%2F..%2Fc%20d");
    EXPECT_EQ(r.header("Authorization"), "Bearer tok");
  }
}

TEST_F(AlignBridge, FailuresCarryTheirTexts) {
  gw.route("GET", "/blobs/*", FakeReply::with_status(404, "nope"));
  gw.route("GET", "/manifest", FakeReply::with_status(401, "expired"));
  auto b = bridge(gw.base_url() + "/blobs/");
  EXPECT_EQ(failure(b.fetch_blob("abc")), "blob abc: HTTP 404 Not Found");
  EXPECT_EQ(b.reauthorize(), "la sessione non e' piu' valida (HTTP 401 Unauthorized)");
  EXPECT_EQ(gw.requests_to("GET", "/manifest").at(0).target, "/manifest?sig=x");

  gw.route("GET", "/manifest", FakeReply::with_status(200, "{}"));
  EXPECT_EQ(b.reauthorize(), std::nullopt);
}

TEST_F(AlignBridge, ASilentServerEndsTheRequest) {
  gw.route("GET", "/blobs/*", FakeReply::hang());
  gw.route("GET", "/manifest", FakeReply::hang());
  auto b = bridge(gw.base_url() + "/blobs", std::chrono::seconds(1));
  EXPECT_TRUE(failure(b.fetch_blob("abc")).starts_with("blob abc: ")) << failure(b.fetch_blob("abc"));
  const auto problem = b.reauthorize();
  ASSERT_TRUE(problem);
  EXPECT_TRUE(problem->starts_with("ri-autorizzazione irraggiungibile: ")) << *problem;
}

// A gateway that holds a blob or the re-authorisation holds no stop: once
// the job's stop is requested (its coroutine was cut), the request under
// way is cancelled and the bridge answers at once, asked before the wait,
// as the request reaches the server (the thread entering its wait) or
// during it; the runtime goes on serving requests after it.
TEST_F(AlignBridge, AHeldRequestEndsOnceTheJobIsAskedToStop) {
  enum class Asked { Before, AsTheRequestArrives, During };
  for (const Asked asked : {Asked::Before, Asked::AsTheRequestArrives, Asked::During}) {
    SCOPED_TRACE(static_cast<int>(asked));
    runtime::StopRequest stop;
    const testing::Responder held = [&stop, asked](const testing::RecordedRequest&) {
      if (asked == Asked::AsTheRequestArrives) stop.request();
      return FakeReply::hang();
    };
    gw.route("GET", "/blobs/*", held);
    gw.route("GET", "/manifest", held);
    if (asked == Asked::Before) stop.request();
    auto b = bridge(gw.base_url() + "/blobs");
    b.stop_on(stop);
    std::thread asker([&stop] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      stop.request();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failure(b.fetch_blob("abc")), "blob abc: " + std::string(kCutByStop));
    EXPECT_EQ(b.reauthorize(), std::string(kCutByStop));
    asker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  }
  gw.route("GET", "/manifest", FakeReply::hang());
  gw.route("GET", "/blobs/*", FakeReply::with_status(200, "content"));
  auto b = bridge(gw.base_url() + "/blobs");
  const Result<std::string> blob = b.fetch_blob("abc");
  ASSERT_TRUE(blob.ok()) << failure(blob);
  EXPECT_EQ(*blob, "content");
}

TEST_F(AlignBridge, TreeHashIsTheSnapshotsAndAMovingTreeIsUnstable) {
  testing::TempDir dir;
  dir.write("a.txt", "x");
  auto b = bridge(gw.base_url());
  const platform::fd::UniqueFd held(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const Result<std::string> hash = b.observe_tree(held.get());
  ASSERT_TRUE(hash.ok()) << failure(hash);
  EXPECT_EQ(*hash, snapshot::snapshot_workspace(dir.path()).manifest_hash);

  // A file rewritten while the walk reads it makes the tree unstable.
  b.set_walk_for_test([&](int root_fd) {
    return snapshot::snapshot_workspace_for_test(root_fd, [&](const std::string& rel) { dir.write(rel, "rewritten"); });
  });
  EXPECT_EQ(failure(b.observe_tree(held.get())), "albero instabile: changed-mid-read:a.txt");

  EXPECT_TRUE(free_disk_space(held.get()).ok());
  EXPECT_FALSE(free_disk_space(-1).ok());
}

// A blob of 64 MiB is handed on in the pieces the transfer brings, its
// digest the generated body's: the bridge never holds it whole.
TEST_F(AlignBridge, ABlobIsHandedOnAsItArrivesNeverHeldWhole) {
  if (!testing::HeapPeak::available()) GTEST_SKIP() << "needs the address sanitizer's allocator count";
  const std::uint64_t size = 64ull << 20;
  // Filled by name: GCC counts the fields a designated list leaves out.
  GeneratedBody body;
  body.size = size;
  gw.route("GET", "/blobs/*", FakeReply::generated_body(body));
  auto b = bridge(gw.base_url() + "/blobs");
  Sha256 digest;
  std::uint64_t got = 0;
  std::size_t largest_piece = 0;
  testing::HeapPeak peak;
  const Result<void> fetched = b.fetch_blob_into("abc", [&](std::string_view piece) -> Result<void> {
    digest.update(piece);
    got += piece.size();
    largest_piece = std::max(largest_piece, piece.size());
    return ok();
  });
  const std::size_t highest = peak.highest();
  ASSERT_TRUE(fetched.ok()) << fetched.error().message();
  EXPECT_EQ(got, size);
  EXPECT_EQ(hex_encode(digest.finish()), testing::generated_sha256(size));
  EXPECT_LT(highest, std::size_t{8} << 20) << "held " << highest << " bytes of a blob of " << size;
  EXPECT_LT(largest_piece, std::size_t{4} << 20);

  // A piece the caller cannot take ends the fetch with its text.
  const Result<void> refused = b.fetch_blob_into(
      "abc", [](std::string_view) -> Result<void> { return Error(AlignErrc::Io, "write x: No space left on device"); });
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("write x: No space left on device"), std::string::npos)
      << refused.error().message();
}

// The bridge the handler hands the runner answers the volume's own free space.
TEST_F(AlignBridge, FreeSpaceIsTheVolumesAndAClosedFolderIsAFailure) {
  testing::TempDir dir;
  auto b = bridge(gw.base_url());
  const platform::fd::UniqueFd held(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(b.free_disk_space(held.get()).ok());
  EXPECT_FALSE(b.free_disk_space(-1).ok());
}

}  // namespace
}  // namespace vesk::dev_light::align

/*
 * Drives the chunk pipeline with real files and a real pool, once with a writable descriptor and
 * once with one that refuses writes. Both tests push the same 50 chunks through feed, which
 * gathers the push results, the drain result and the digest for the test to compare.
 */
#include "host-agent/file-deliver/chunk_pipeline.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/digest/digest.h"
#include "base/runtime/blocking_pool.h"
#include "tests/support/run_async.h"
#include "tests/support/temp_dir.h"

namespace vesk::file_deliver {
namespace {

namespace asio = boost::asio;

struct Outcome {
  std::vector<int> push_errors;
  int drain_error = -1;
  std::string digest;
};

// Keeps pushing after an error, so push_errors has one entry per chunk, and drains before finish
// asks for the digest.
asio::awaitable<Outcome> feed(ChunkPipeline& pipeline, const std::vector<std::string>& chunks) {
  Outcome out;
  for (const std::string& c : chunks) out.push_errors.push_back(co_await pipeline.push(c));
  out.drain_error = co_await pipeline.drain();
  out.digest = hex_encode(pipeline.finish());
  co_return out;
}

// Chunk i has 1000 + 37 * i bytes, from 1000 up to 2813, and neighbours differ in letter, so a
// swap or a loss changes the file and the digest. The chunks are also joined onto `whole`, 95325
// bytes for an empty start.
std::vector<std::string> pieces(std::string& whole) {
  std::vector<std::string> chunks;
  for (int i = 0; i < 50; ++i) {
    chunks.push_back(std::string(1000 + i * 37, static_cast<char>('a' + i % 26)));
    whole += chunks.back();
  }
  return chunks;
}

TEST(ChunkPipeline, WritesAndHashesInOrderAndHandsEveryChunkBack) {
  vesk::testing::TempDir tmp;
  const auto file = tmp / "out";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  runtime::BlockingPool pool(4);
  std::size_t spent_bytes = 0;
  Result<ChunkPipeline> pipeline =
      ChunkPipeline::create(pool, fd, 3, [&spent_bytes](std::string chunk) { spent_bytes += chunk.size(); });
  ::close(fd);  // the pipeline writes through its own duplicate
  ASSERT_TRUE(pipeline.ok());
  std::string whole;
  const std::vector<std::string> chunks = pieces(whole);
  const Outcome out = vesk::testing::run_async(feed(*pipeline, chunks));
  EXPECT_EQ(out.push_errors, std::vector<int>(chunks.size(), 0));
  EXPECT_EQ(out.drain_error, 0);
  EXPECT_EQ(out.digest, sha256_hex(whole));
  EXPECT_EQ(vesk::testing::TempDir::read(file), whole);
  EXPECT_EQ(spent_bytes, whole.size());
}

TEST(ChunkPipeline, AFailedWriteIsReportedAndNothingMoreIsWritten) {
  vesk::testing::TempDir tmp;
  const auto file = tmp.write("ro", "");
  // Writing to a read-only descriptor fails with EBADF whatever the user's rights are, so the test
  // also holds when run as root.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  runtime::BlockingPool pool(2);
  Result<ChunkPipeline> pipeline = ChunkPipeline::create(pool, fd, 2);
  ::close(fd);
  ASSERT_TRUE(pipeline.ok());
  std::string whole;
  const Outcome out = vesk::testing::run_async(feed(*pipeline, pieces(whole)));
  EXPECT_EQ(out.drain_error, EBADF);
  EXPECT_EQ(out.push_errors.back(), EBADF) << "a failure shows at a later push";
}

}  // namespace
}  // namespace vesk::file_deliver

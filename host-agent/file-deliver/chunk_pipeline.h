#pragma once
// Hashing and writing a download's chunks in order, a few chunks behind the
// caller that receives them: the digest on one strand of the blocking pool,
// the writes on another, so the two run at once and each keeps working
// through its backlog instead of being woken for every chunk. The caller
// only waits when `depth` chunks are still in flight.
//
// The pipeline's work holds what it needs (the chunks, the digest state, its
// own duplicate of the descriptor) by shared ownership: a caller that leaves
// early (a stall, a wrong size) may drop the pipeline while chunks are still
// being written; they end on their own, into the file as it is then.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/digest/digest.h"
#include "base/error/result.h"
#include "platform/fd/unique_fd.h"

namespace vesk::runtime {
class BlockingPool;
template <typename T>
class QueueReceiver;
}

namespace vesk::file_deliver {

class ChunkPipeline {
 public:
  // Receives each chunk once it is hashed and written (on the caller's
  // side, during push and drain), so its memory can be used again.
  using Spent = std::function<void(std::string)>;

  // `fd` is duplicated; the caller keeps its own.
  static Result<ChunkPipeline> create(runtime::BlockingPool& pool, int fd, std::size_t depth, Spent spent = {});
  ChunkPipeline(ChunkPipeline&&) noexcept;
  ChunkPipeline& operator=(ChunkPipeline&&) noexcept;
  ~ChunkPipeline();

  // Queues `chunk` to be hashed and written after the chunks before it,
  // first waiting while `depth` chunks are in flight. Returns the errno of
  // the first failed write so far (0 while all went well); after a failure
  // nothing more is written.
  boost::asio::awaitable<int> push(std::string chunk);
  // Waits until every queued chunk is hashed and written; the errno of the
  // first failed write, or 0.
  boost::asio::awaitable<int> drain();
  // The digest of every pushed chunk. Only after drain(); once.
  Sha256Digest finish();

  struct Shared;

 private:
  ChunkPipeline(std::shared_ptr<Shared> shared, runtime::QueueReceiver<std::string> done, std::size_t depth,
                Spent spent);
  // Takes one finished chunk, waiting for it when `wait`; false when none
  // was there without waiting.
  boost::asio::awaitable<bool> take_done(bool wait);

  std::shared_ptr<Shared> shared_;
  // Chunks done with both steps; once it is dropped, the pipeline's work
  // drops them itself.
  std::unique_ptr<runtime::QueueReceiver<std::string>> done_;
  Spent spent_;
  std::size_t depth_ = 1;
  std::size_t in_flight_ = 0;
  platform::fd::UniqueFd fd_;
};

}  // namespace vesk::file_deliver

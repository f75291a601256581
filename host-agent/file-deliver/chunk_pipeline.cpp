#include "host-agent/file-deliver/chunk_pipeline.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "base/runtime/blocking_pool.h"
#include "base/runtime/queue.h"
#include "platform/fd/unique_fd.h"
#include "platform/fd/write_all.h"

namespace vesk::file_deliver {

namespace asio = boost::asio;

enum class PipelineErrc { Setup = 0 };
constexpr std::string_view error_domain(PipelineErrc) { return "file_deliver::pipeline"; }

struct ChunkPipeline::Shared {
  using Strand = asio::strand<runtime::BlockingPool::executor_type>;

  Shared(runtime::BlockingPool& pool, int file, runtime::QueueSender<std::string> finished)
      : hash_strand(asio::make_strand(pool)),
        write_strand(asio::make_strand(pool)),
        fd(file),
        done(std::move(finished)) {}

  Strand hash_strand;
  Strand write_strand;
  // Owned by the pipeline, which closes it once no write is left; handed
  // over to `orphaned` when the pipeline goes while writes are still queued,
  // so the last of them closes it.
  int fd;
  platform::fd::UniqueFd orphaned;
  Sha256 hash;  // touched by the hash strand only, until drained
  std::atomic<int> write_error{0};
  // Every chunk done with both steps goes back to the caller through this
  // queue, which has room for every chunk in flight. Once the caller is
  // gone, sends fail and the chunk is dropped.
  runtime::QueueSender<std::string> done;
};

namespace {

// One chunk on its way through both steps; the one that finishes last hands
// it back.
struct InFlight {
  std::shared_ptr<ChunkPipeline::Shared> shared;
  std::string bytes;
  std::atomic<int> steps_left{2};

  void step_done() {
    if (steps_left.fetch_sub(1) == 1) (void)shared->done.try_send(bytes);
  }
};

}  // namespace

Result<ChunkPipeline> ChunkPipeline::create(runtime::BlockingPool& pool, int fd, std::size_t depth, Spent spent) {
  platform::fd::UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!own) return Error(PipelineErrc::Setup, std::string("dup: ") + std::strerror(errno));
  depth = depth == 0 ? 1 : depth;
  auto [tx, rx] = runtime::make_bounded_queue<std::string>(depth);
  const int raw = own.get();
  ChunkPipeline pipeline(std::make_shared<Shared>(pool, raw, std::move(tx)), std::move(rx), depth, std::move(spent));
  pipeline.fd_ = std::move(own);
  return pipeline;
}

ChunkPipeline::ChunkPipeline(std::shared_ptr<Shared> shared, runtime::QueueReceiver<std::string> done,
                             std::size_t depth, Spent spent)
    : shared_(std::move(shared)),
      done_(std::make_unique<runtime::QueueReceiver<std::string>>(std::move(done))),
      spent_(std::move(spent)),
      depth_(depth) {}

ChunkPipeline::ChunkPipeline(ChunkPipeline&&) noexcept = default;
ChunkPipeline& ChunkPipeline::operator=(ChunkPipeline&&) noexcept = default;
// With every chunk taken back no write is left, so the descriptor closes
// here and now: the pool's jobs may still hold the shared state a moment
// longer, but never the file.
ChunkPipeline::~ChunkPipeline() {
  if (shared_ && in_flight_ > 0) shared_->orphaned = std::move(fd_);
}

asio::awaitable<bool> ChunkPipeline::take_done(bool wait) {
  if (!wait && done_->size() == 0) co_return false;
  std::optional<std::string> chunk = co_await done_->receive();
  // Empty only once every sender is gone, which the pipeline's own state
  // prevents while this side lives.
  if (!chunk) co_return false;
  --in_flight_;
  if (spent_) spent_(std::move(*chunk));
  co_return true;
}

asio::awaitable<int> ChunkPipeline::push(std::string chunk) {
  // Finished chunks go back first, so their memory can carry the next ones.
  // (No co_await inside a condition: GCC 12 miscompiles that.)
  for (bool took = true; took && in_flight_ > 0;) took = co_await take_done(false);
  for (bool took = true; took && in_flight_ >= depth_;) took = co_await take_done(true);
  auto item = std::make_shared<InFlight>();
  item->shared = shared_;
  item->bytes = std::move(chunk);
  asio::post(shared_->hash_strand, [item] {
    item->shared->hash.update(item->bytes);
    item->step_done();
  });
  asio::post(shared_->write_strand, [item] {
    Shared& s = *item->shared;
    if (s.write_error.load() == 0) {
      if (const int err = platform::fd::write_all(s.fd, item->bytes.data(), item->bytes.size()); err != 0) {
        s.write_error.store(err);
      }
    }
    item->step_done();
  });
  ++in_flight_;
  co_return shared_->write_error.load();
}

asio::awaitable<int> ChunkPipeline::drain() {
  for (bool took = true; took && in_flight_ > 0;) took = co_await take_done(true);
  co_return shared_->write_error.load();
}

Sha256Digest ChunkPipeline::finish() { return shared_->hash.finish(); }

}  // namespace vesk::file_deliver

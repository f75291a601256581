#include "client-core/http/http_client.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "client-core/http/engine.h"

namespace vesk::http {
namespace detail {
namespace {

// Installed in the slot of a caller waiting for body bytes: ends that one
// wait (not the transfer). A signal meant for an earlier wait finds another
// id and does nothing.
struct CancelWait {
  std::weak_ptr<Transfer> transfer;
  std::uint64_t id = 0;
  void operator()(boost::asio::cancellation_type type) const {
    if (type == boost::asio::cancellation_type::none) return;
    auto t = transfer.lock();
    if (!t) return;
    std::shared_ptr<StreamWaiter> w;
    {
      std::lock_guard lock(t->completion_mu);
      if (t->waiter && t->waiter_id == id) w = std::move(t->waiter);
    }
    if (w) complete_waiter(std::move(w), boost::asio::error::operation_aborted);
  }
};

// Waits until a streamed body has bytes, has ended or has failed. Not inside
// the coroutine: GCC 12 destroys a lambda temporary inside a co_await
// expression twice.
auto async_wait_body(std::shared_ptr<Transfer> t) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [t = std::move(t)](auto handler) {
        auto executor = boost::asio::get_associated_executor(handler);
        auto w = std::make_shared<StreamWaiter>(
            std::move(handler), boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked));
        std::uint64_t id = 0;
        {
          std::lock_guard lock(t->completion_mu);
          id = ++t->waiter_id;
        }
        // Installed before the waiter is published: once published, the
        // engine thread may take the handler out at any moment.
        auto slot = boost::asio::get_associated_cancellation_slot(w->handler);
        if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{t, id});
        bool ready = false;
        {
          std::lock_guard lock(t->completion_mu);
          ready = !t->chunks.empty() || t->stream_ended || t->stream_error.has_value();
          if (!ready && t->waiter_id == id) t->waiter = w;
        }
        if (ready) complete_waiter(std::move(w), {});
      },
      boost::asio::use_awaitable);
}

}  // namespace
}  // namespace detail

ResponseStream& ResponseStream::operator=(ResponseStream&& other) noexcept {
  if (this != &other) {
    ResponseStream dropped(std::move(*this));
    head_ = std::move(other.head_);
    engine_ = std::move(other.engine_);
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}

ResponseStream::~ResponseStream() {
  if (!transfer_ || !engine_) return;
  bool ended = false;
  {
    std::lock_guard lock(transfer_->completion_mu);
    ended = transfer_->stream_ended;
  }
  if (!ended) engine_->cancel(transfer_);
}

void ResponseStream::recycle(std::string chunk) {
  if (!transfer_ || chunk.capacity() < detail::kStreamChunkBytes) return;
  chunk.clear();
  std::lock_guard lock(transfer_->completion_mu);
  if (transfer_->stream_ended) return;
  if (transfer_->spare_chunks.size() < kStreamBufferBytes / detail::kStreamChunkBytes) {
    transfer_->spare_chunks.push_back(std::move(chunk));
  }
}

boost::asio::awaitable<Result<std::optional<std::string>>> ResponseStream::next() {
  const std::shared_ptr<detail::Transfer> t = transfer_;
  if (!t) co_return std::optional<std::string>();
  for (;;) {
    std::optional<Result<std::optional<std::string>>> out;
    bool resume = false;
    {
      std::lock_guard lock(t->completion_mu);
      if (!t->chunks.empty()) {
        std::string chunk = std::move(t->chunks.front());
        t->chunks.pop_front();
        t->queued -= chunk.size();
        if (t->paused && !t->resume_requested && t->queued <= kStreamBufferBytes / 2) {
          t->resume_requested = true;
          resume = true;
        }
        out.emplace(std::optional<std::string>(std::move(chunk)));
      } else if (t->stream_error) {
        out.emplace(*t->stream_error);
      } else if (t->stream_ended) {
        out.emplace(std::optional<std::string>());
      }
    }
    if (resume) engine_->resume(t);
    if (out) co_return std::move(*out);
    co_await detail::async_wait_body(t);
    // A cancellation that came while the wake-up was already on its way
    // (the other side of `||` won meanwhile): whatever this call took now
    // would be dropped with its result, so it takes nothing.
    if ((co_await boost::asio::this_coro::cancellation_state).cancelled() != boost::asio::cancellation_type::none) {
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
  }
}

}  // namespace vesk::http

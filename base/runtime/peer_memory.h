#pragma once
// One budget for the memory that peers size. Every answer body, manifest or
// state a peer may make larger than a few MB takes its bytes from the one
// budget of the process before it is read, and gives them back when it is
// dropped: each reader bounded alone still let eight lanes read their
// manifests at once, eight times the bound. A reader whose bytes are not
// free waits for them in arrival order (a cancellable wait), or, where it
// cannot wait, is refused with PeerMemoryErrc::Busy and tries again later;
// none runs beside the others past the budget.
//
// A task holding bytes of the budget never waits for more: it tries, or
// gives back what it holds and waits for the whole. In arrival order a
// waiter at the head holds back every later one, so a task that waited
// while holding could wait behind a reader that only its own bytes keep
// waiting: neither would ever move, nor anyone behind them.

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "base/error/result.h"
#include "base/runtime/sync.h"

namespace vesk::runtime {

enum class PeerMemoryErrc {
  PastBudget,  // asked for more than the whole budget: never granted
  Busy,        // not free now, for a reader that cannot wait
};
constexpr std::string_view error_domain(PeerMemoryErrc) { return "peer_memory"; }

// Beside a Busy refusal: the bytes it asked for, which a reader that
// gives back what it holds waits for (with those) before it tries again.
struct PeerMemoryNeed {
  std::uint64_t bytes = 0;
};
// The bytes a Busy refusal (or any error caused by one) asked for; none for
// any other error.
std::optional<std::uint64_t> busy_need(const Error& error);

// The process's budget: its memory goal, 64 MB, which the largest single
// answer a route takes (64 MiB) also fits.
inline constexpr std::uint64_t kProcessPeerMemoryBytes = 64ull << 20;

namespace detail {

class BudgetCore final : public WaitCore {
 public:
  explicit BudgetCore(std::uint64_t capacity) : capacity_(capacity) {}
  void take(Parked parked, std::uint64_t bytes);
  bool try_take(std::uint64_t bytes);
  void give(std::uint64_t bytes);
  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t in_use();

 private:
  void on_cancelled() override;
  void grant_locked(std::list<Waiter>& ready);
  const std::uint64_t capacity_;
  std::uint64_t used_ = 0;
  // What each waiter asks for, by its id.
  std::unordered_map<std::uint64_t, std::uint64_t> wanted_;
};

}  // namespace detail

// Bytes taken from a PeerMemory, given back when dropped. Move-only; empty
// (holding nothing) when default-built or moved from.
class PeerBytes {
 public:
  PeerBytes() = default;
  PeerBytes(PeerBytes&& other) noexcept
      : core_(std::exchange(other.core_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
  PeerBytes& operator=(PeerBytes&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::exchange(other.core_, nullptr);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  PeerBytes(const PeerBytes&) = delete;
  PeerBytes& operator=(const PeerBytes&) = delete;
  ~PeerBytes() { release(); }

  std::uint64_t bytes() const { return bytes_; }
  // Gives back what it holds past `bytes` (nothing when it holds no more).
  void keep(std::uint64_t bytes);
  // Gives back all it holds.
  void release();

 private:
  friend class PeerMemory;
  PeerBytes(std::shared_ptr<detail::BudgetCore> core, std::uint64_t bytes) : core_(std::move(core)), bytes_(bytes) {}

  std::shared_ptr<detail::BudgetCore> core_;
  std::uint64_t bytes_ = 0;
};

class PeerMemory {
  template <typename Token>
  auto async_take(std::uint64_t bytes, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [core = core_, bytes](auto handler) { core->take(detail::park(std::move(handler)), bytes); }, token);
  }

 public:
  explicit PeerMemory(std::uint64_t capacity) : core_(std::make_shared<detail::BudgetCore>(capacity)) {}

  // The budget of the process, kProcessPeerMemoryBytes, shared by every
  // reader of every component.
  static PeerMemory& process();

  std::uint64_t capacity() const { return core_->capacity(); }
  std::uint64_t in_use() const { return core_->in_use(); }

  // `bytes`, once they are free and every reader that asked earlier was
  // served; PastBudget for more than the capacity. A cancelled wait takes
  // nothing (operation_aborted, as every wait of the runtime).
  boost::asio::awaitable<Result<PeerBytes>> reserve(std::uint64_t bytes) {
    if (bytes > capacity()) co_return past_budget(bytes);
    co_await async_take(bytes, boost::asio::use_awaitable);
    co_return PeerBytes(core_, bytes);
  }
  // Without waiting: an empty PeerBytes when the bytes are not free now or
  // a reader waits for its own (it keeps its turn). Any thread.
  PeerBytes try_reserve(std::uint64_t bytes);
  // Grows `held` (of this budget, or empty) to `bytes` without waiting;
  // false, `held` unchanged, as try_reserve refuses. Any thread.
  bool try_grow(PeerBytes& held, std::uint64_t bytes);

  // The Busy refusal of a reader that cannot wait for `bytes`, carrying
  // them (busy_need).
  Error busy(std::uint64_t bytes) const;

 private:
  Error past_budget(std::uint64_t bytes) const;
  std::shared_ptr<detail::BudgetCore> core_;
};

}  // namespace vesk::runtime

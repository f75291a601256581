#include "base/runtime/byte_pace.h"

#include <algorithm>
#include <utility>

namespace vesk::runtime {
namespace {

using Duration = std::chrono::steady_clock::duration;

// A read is bounded by its buffer; the cap only keeps the count from
// wrapping once it is signed.
std::int64_t bytes_of(std::size_t got) {
  return static_cast<std::int64_t>(std::min<std::size_t>(got, std::size_t{1} << 40));
}

}  // namespace

BytePool::BytePool(const BytePaceTerms& terms, std::chrono::steady_clock::time_point now,
                   std::optional<FirstReads> first)
    : terms_(terms), bytes_(terms.burst, terms.per_interval, terms.interval, now) {
  if (first) first_.emplace(first->burst, 1, first->interval, now);
}

bool BytePool::spare_first_locked(std::chrono::steady_clock::time_point now) {
  if (!first_) return false;
  first_->refill(now);
  if (first_->level() <= 0) return false;
  first_->take(1, /*debt=*/false);
  return true;
}

BytePace::BytePace(Sleeper& sleeper, const BytePaceTerms& terms, StopRequest* stop)
    : sleeper_(sleeper),
      own_(std::in_place, terms, sleeper.clock().steady_now()),
      pool_(*own_),
      shared_(false),
      stop_(stop) {}

BytePace::BytePace(Sleeper& sleeper, BytePool& pool, StopRequest* stop)
    : sleeper_(sleeper), pool_(pool), shared_(true), stop_(stop) {}

std::unique_lock<std::mutex> BytePace::lock() {
  return shared_ ? std::unique_lock<std::mutex>(pool_.mu_) : std::unique_lock<std::mutex>();
}

boost::asio::awaitable<void> BytePace::before_read() {
  const BytePaceTerms& terms = pool_.terms_;
  const bool before = terms.charged == FloorCharged::BeforeRead;
  Duration wait{};
  {
    const auto held = lock();
    const auto now = sleeper_.clock().steady_now();
    pool_.bytes_.refill(now);
    if (before) pool_.bytes_.take(terms.floor, /*debt=*/true);
    wait = pool_.bytes_.until(terms.resume, now);
    if (std::exchange(first_, false) && wait > Duration::zero() && pool_.spare_first_locked(now)) {
      wait = Duration::zero();
    }
  }
  // Most reads find the budget holding bytes: no wait, no frame beyond this one.
  if (wait <= Duration::zero()) co_return;
  if (!before) {
    if (stop_ != nullptr && stop_->requested()) co_return;
    auto pacing = runtime::until_room(sleeper_, *this, stop_);
    co_await std::move(pacing);
    co_return;
  }
  // Its turn comes once the debt up to its own floor is paid: one wait,
  // whatever later readers charged meanwhile.
  if (stop_ == nullptr) {
    auto pausing = sleeper_.sleep_for(wait);
    co_await std::move(pausing);
    co_return;
  }
  auto pausing = sleep_or_stop(sleeper_, wait, *stop_);
  if (co_await std::move(pausing)) co_return;
  // Stopped while it waited: the floor goes back, so that the debt of the
  // pool's waiting readers stays bounded by the readers it holds.
  give_back_floor();
}

void BytePace::give_back_floor() {
  const auto held = lock();
  pool_.bytes_.take(-pool_.terms_.floor, /*debt=*/true);
}

void BytePace::charge(std::size_t got) {
  const BytePaceTerms& terms = pool_.terms_;
  std::int64_t units = std::max(bytes_of(got), terms.floor);
  if (terms.charged == FloorCharged::BeforeRead) units -= terms.floor;
  if (units <= 0) return;
  const auto held = lock();
  // Counted up to now first: the time the read waited for its bytes, with
  // the budget full, earns nothing.
  pool_.bytes_.refill(sleeper_.clock().steady_now());
  pool_.bytes_.take(units, /*debt=*/true);
}

Duration BytePace::until_room(std::chrono::steady_clock::time_point now) {
  const auto held = lock();
  pool_.bytes_.refill(now);
  return pool_.bytes_.until(pool_.terms_.resume, now);
}

}  // namespace vesk::runtime

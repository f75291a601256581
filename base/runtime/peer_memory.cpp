/*
 * Counts bytes taken against a fixed capacity and lines up the callers that have to wait for a
 * share. A request is charged at once, or parked with its amount stored under the waiter's id;
 * bytes given back, or a cancelled wait, run the grant loop again from the head. Counter and
 * amounts change only under the mutex, and parked completions run after it is released.
 */
#include "base/runtime/peer_memory.h"

#include <algorithm>
#include <string>

namespace vesk::runtime {
namespace detail {

void BudgetCore::take(Parked parked, std::uint64_t bytes) {
  std::unique_lock lock(mu_);
  // Subtracting from the capacity avoids the wrap that used_ + bytes could have for a huge
  // request. Room alone is not enough: a small request still parks behind an earlier waiter.
  if (waiters_.empty() && bytes <= capacity_ - used_) {
    used_ += bytes;
    lock.unlock();
    complete(std::move(parked), {});
    return;
  }
  const std::uint64_t id = track_cancellation(parked);
  wanted_[id] = bytes;
  waiters_.push_back({id, std::move(parked), false, {}});
}

bool BudgetCore::try_take(std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  if (!waiters_.empty() || bytes > capacity_ - used_) return false;
  used_ += bytes;
  return true;
}

// In arrival order: the first waiter whose bytes are not free holds back
// the ones behind it, so a large reader is never passed over for good by
// small ones.
void BudgetCore::grant_locked(std::list<Waiter>& ready) {
  // With a capacity of 64, 30 used and waiters for 30 and 10, the first is granted, which makes 60
  // used; the second needs 10 where 4 are left and stays parked.
  while (!waiters_.empty()) {
    const auto wanted = wanted_.find(waiters_.front().id);
    const std::uint64_t bytes = wanted == wanted_.end() ? 0 : wanted->second;
    if (bytes > capacity_ - used_) return;
    // Charged before the waiter resumes, so no other taker can get the bytes in between.
    used_ += bytes;
    if (wanted != wanted_.end()) wanted_.erase(wanted);
    ready.splice(ready.end(), waiters_, waiters_.begin());
  }
}

void BudgetCore::give(std::uint64_t bytes) {
  std::list<Waiter> ready;
  {
    std::lock_guard lock(mu_);
    used_ -= bytes;
    grant_locked(ready);
  }
  for (auto& w : ready) complete(std::move(w.parked), {});
}

std::uint64_t BudgetCore::in_use() {
  std::lock_guard lock(mu_);
  return used_;
}

// A cancelled waiter at the head may have held back smaller ones behind it;
// what it asked for is forgotten.
void BudgetCore::on_cancelled() {
  std::list<Waiter> ready;
  {
    std::lock_guard lock(mu_);
    // The call does not say which waiter left, so amounts whose id is no longer parked are
    // dropped.
    for (auto it = wanted_.begin(); it != wanted_.end();) {
      const std::uint64_t id = it->first;
      const bool waiting =
          std::any_of(waiters_.begin(), waiters_.end(), [id](const Waiter& w) { return w.id == id; });
      it = waiting ? std::next(it) : wanted_.erase(it);
    }
    grant_locked(ready);
  }
  for (auto& w : ready) complete(std::move(w.parked), {});
}

}  // namespace detail

void PeerBytes::keep(std::uint64_t bytes) {
  if (core_ == nullptr || bytes >= bytes_) return;
  const std::uint64_t back = bytes_ - bytes;
  bytes_ = bytes;
  core_->give(back);
}

void PeerBytes::release() {
  if (core_ == nullptr) return;
  // Emptying both members makes a second release do nothing; the temporary pointer keeps the core
  // alive until give returns.
  std::exchange(core_, nullptr)->give(std::exchange(bytes_, 0));
}

PeerMemory& PeerMemory::process() {
  // Never destroyed: readers on threads that outlive main's objects may
  // still give their bytes back.
  static PeerMemory* const memory = new PeerMemory(kProcessPeerMemoryBytes);
  return *memory;
}

PeerBytes PeerMemory::try_reserve(std::uint64_t bytes) {
  if (!core_->try_take(bytes)) return {};
  return PeerBytes(core_, bytes);
}

bool PeerMemory::try_grow(PeerBytes& held, std::uint64_t bytes) {
  if (held.core_ != nullptr && held.core_ != core_) return false;
  if (bytes <= held.bytes_) return true;
  // Only the difference is taken: growing from 10 to 25 asks for 15, and a refusal leaves the 10
  // held.
  if (!core_->try_take(bytes - held.bytes_)) return false;
  held.core_ = core_;
  held.bytes_ = bytes;
  return true;
}

Error PeerMemory::busy(std::uint64_t bytes) const {
  return Error(PeerMemoryErrc::Busy, "an answer of " + std::to_string(bytes) +
                                         " bytes waits for the agent's peer memory (" + std::to_string(in_use()) +
                                         " of " + std::to_string(capacity()) + " bytes taken); asked again later")
      .with_detail(PeerMemoryNeed{bytes});
}

std::optional<std::uint64_t> busy_need(const Error& error) {
  // The outermost error that carries a need decides.
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (const auto* need = e->detail<PeerMemoryNeed>()) return need->bytes;
  }
  return std::nullopt;
}

Error PeerMemory::past_budget(std::uint64_t bytes) const {
  return Error(PeerMemoryErrc::PastBudget, std::to_string(bytes) + " bytes are past the agent's peer memory of " +
                                               std::to_string(capacity()) + " bytes");
}

}  // namespace vesk::runtime

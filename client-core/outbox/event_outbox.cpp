#include "client-core/outbox/event_outbox.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "base/log/log.h"

namespace vesk::outbox {
namespace {

constexpr std::string_view kTarget = "client_core::event_outbox";
constexpr std::string_view kFullWarning =
    "outbox FULL \u2014 oldest admitted event DESTROYED undelivered (in-memory queue, no dead-letter store until "
    "durable outbox)";

}  // namespace

void EventOutbox::count_locked(const OutboxEvent& event) { ++held_[event.source]; }

std::string EventOutbox::biggest_holder_locked() const {
  std::size_t most = 0;
  for (const auto& [source, held] : held_) most = std::max(most, held);
  for (const auto& event : queue_) {
    if (held_.at(event.source) == most) return event.source;
  }
  return queue_.front().source;  // not reached: the biggest holder has an event queued
}

std::string EventOutbox::victim_locked(const std::string& source) const {
  const auto mine = held_.find(source);
  const std::size_t held = mine == held_.end() ? 0 : mine->second;
  const std::size_t sources = held_.size() + (held == 0 ? 1 : 0);
  const std::size_t share = std::max<std::size_t>(1, kCapacity / sources);
  // Under its share, the source takes room from whoever holds the most,
  // who is then over theirs (the queue is full and the rest of it is theirs).
  return held >= share ? source : biggest_holder_locked();
}

EventOutbox::Eviction EventOutbox::evict_oldest_of_locked(const std::string& source) {
  auto oldest = std::find_if(queue_.begin(), queue_.end(), [&](const OutboxEvent& e) { return e.source == source; });
  OutboxEvent event = std::move(*oldest);
  queue_.erase(oldest);
  if (auto held = held_.find(source); held != held_.end() && --held->second == 0) held_.erase(held);
  const auto total = evicted_total_.fetch_add(1, std::memory_order_relaxed) + 1;
  return Eviction{EvictedEvent{std::move(event.idempotency_key), std::move(event.wire_kind), event.attempts}, total,
                  warnings_.note()};
}

// Called without the lock: writing lines must not stall every push meanwhile.
void EventOutbox::log_eviction(const Eviction& eviction) {
  // What the last window counted ends just before this eviction, which opens the next.
  log_unwritten(eviction.noted.passed, eviction.total - 1);
  if (!eviction.noted.in_full) return;
  log::warn(kTarget, kFullWarning,
            {{"evicted_wire_kind", eviction.event.wire_kind},
             {"evicted_idem", eviction.event.idempotency_key},
             {"evicted_attempt", eviction.event.attempts},
             {"cap", kCapacity},
             {"evicted_total", eviction.total}});
}

// The evictions of a window after its first, in one line.
void EventOutbox::log_unwritten(std::uint64_t unwritten, std::uint64_t total) {
  if (unwritten == 0) return;
  log::warn(kTarget, kFullWarning,
            {{"evicted", unwritten},
             {"window", std::to_string(kWarningWindow.count()) + "s"},
             {"cap", kCapacity},
             {"evicted_total", total}});
}

std::optional<EvictedEvent> EventOutbox::push(std::string idempotency_key, std::string wire_kind,
                                              json::Value payload, std::uint64_t captured_at_unix_ms,
                                              std::string source) {
  OutboxEvent event;
  event.idempotency_key = std::move(idempotency_key);
  event.wire_kind = std::move(wire_kind);
  event.payload = std::move(payload);
  event.captured_at_unix_ms = captured_at_unix_ms;
  event.source = std::move(source);

  std::optional<Eviction> eviction;
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= kCapacity) eviction = evict_oldest_of_locked(victim_locked(event.source));
    count_locked(event);
    queue_.push_back(std::move(event));
  }
  arrivals_.notify();
  if (!eviction) return std::nullopt;
  log_eviction(*eviction);
  return std::move(eviction->event);
}

std::deque<OutboxEvent> EventOutbox::take_all() {
  std::lock_guard lock(mu_);
  std::deque<OutboxEvent> taken;
  taken.swap(queue_);
  held_.clear();
  return taken;
}

void EventOutbox::put_back(std::deque<OutboxEvent> kept) {
  std::vector<Eviction> evictions;
  {
    std::lock_guard lock(mu_);
    // Kept events are older than anything pushed during the pass.
    for (auto& event : queue_) kept.push_back(std::move(event));
    queue_.swap(kept);
    held_.clear();
    for (const auto& event : queue_) count_locked(event);
    while (queue_.size() > kCapacity) evictions.push_back(evict_oldest_of_locked(biggest_holder_locked()));
  }
  for (const auto& eviction : evictions) log_eviction(eviction);
}

void EventOutbox::report_evictions(bool now) {
  std::uint64_t unwritten = 0;
  {
    std::lock_guard lock(mu_);
    unwritten = now ? warnings_.take_unwritten() : warnings_.due();
  }
  log_unwritten(unwritten, evicted_total());
}

std::size_t EventOutbox::pending_len() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::shared_ptr<EventOutbox> new_outbox(std::shared_ptr<const transport::GatewayTransport> transport,
                                        session::GatewaySessionHandle session, const Clock& clock) {
  return std::make_shared<EventOutbox>(std::move(transport), std::move(session), clock);
}

void record_failed_push(std::deque<OutboxEvent>& kept, OutboxEvent event) {
  if (event.attempts < std::numeric_limits<std::uint32_t>::max()) ++event.attempts;
  if (event.attempts >= kDeadLetterAttempts) {
    event.state = EventState::DeadLettered;
    log::warn(kTarget, "device event exceeded max retries \u2014 dead-lettered",
              {{"wire_kind", event.wire_kind}, {"idem", event.idempotency_key}, {"attempts", event.attempts}});
    return;
  }
  kept.push_back(std::move(event));
}

}  // namespace vesk::outbox

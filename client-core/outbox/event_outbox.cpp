#include "client-core/outbox/event_outbox.h"

#include <limits>
#include <vector>

#include "base/log/log.h"

namespace vesk::outbox {
namespace {

constexpr std::string_view kTarget = "client_core::event_outbox";

}  // namespace

EventOutbox::Eviction EventOutbox::evict_front_locked() {
  OutboxEvent oldest = std::move(queue_.front());
  queue_.pop_front();
  const auto total = evicted_total_.fetch_add(1, std::memory_order_relaxed) + 1;
  return Eviction{EvictedEvent{std::move(oldest.idempotency_key), std::move(oldest.wire_kind), oldest.attempts},
                  total};
}

// Called without the lock: a put_back may evict a whole queue's worth, and
// writing that many lines must not stall every push meanwhile.
void EventOutbox::log_eviction(const Eviction& eviction) {
  log::warn(kTarget,
            "outbox FULL \u2014 oldest admitted event DESTROYED undelivered (in-memory queue, no dead-letter store "
            "until durable outbox)",
            {{"evicted_wire_kind", eviction.event.wire_kind},
             {"evicted_idem", eviction.event.idempotency_key},
             {"evicted_attempt", eviction.event.attempts},
             {"cap", kCapacity},
             {"evicted_total", eviction.total}});
}

std::optional<EvictedEvent> EventOutbox::push(std::string idempotency_key, std::string wire_kind,
                                              json::Value payload, std::uint64_t captured_at_unix_ms) {
  OutboxEvent event;
  event.idempotency_key = std::move(idempotency_key);
  event.wire_kind = std::move(wire_kind);
  event.payload = std::move(payload);
  event.captured_at_unix_ms = captured_at_unix_ms;

  std::optional<Eviction> eviction;
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= kCapacity) eviction = evict_front_locked();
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
  return taken;
}

void EventOutbox::put_back(std::deque<OutboxEvent> kept) {
  std::vector<Eviction> evictions;
  {
    std::lock_guard lock(mu_);
    // Kept events are older than anything pushed during the pass.
    for (auto& event : queue_) kept.push_back(std::move(event));
    queue_.swap(kept);
    while (queue_.size() > kCapacity) evictions.push_back(evict_front_locked());
  }
  for (const auto& eviction : evictions) log_eviction(eviction);
}

std::size_t EventOutbox::pending_len() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::shared_ptr<EventOutbox> new_outbox(std::shared_ptr<const transport::GatewayTransport> transport,
                                        session::GatewaySessionHandle session) {
  return std::make_shared<EventOutbox>(std::move(transport), std::move(session));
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

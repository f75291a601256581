#pragma once
// The in-memory queue of device events on their way to the gateway.
//
// Bounded and lossy: it never holds more than kCapacity events. When full,
// the oldest event (the front) is destroyed to make room, counted in
// evicted_total and logged; an event whose delivery keeps failing is given
// up after its twelfth failed attempt. Nothing is written to disk: a restart
// begins empty.
//
// A delivery pass takes every queued event (take_all), posts them, and hands
// back what it keeps (put_back) ahead of the events pushed meanwhile; the
// capacity holds for that put-back too, so the queue can never grow past
// kCapacity however long a pass takes.
//
// The queue lock is held only for the few steps of one push, take, put-back
// or length read, never across a network call.
//
// That lock is a plain std::mutex, on purpose, not an asynchronous one: it
// guards pure queue operations (an append, a swap of the whole deque, the
// put-back's splice and evictions, a size read), nothing inside it awaits,
// does I/O or logs (eviction lines are written after the lock is released),
// so a contender waits for those few steps and no longer. An asynchronous
// mutex would only add a suspension and a trip through the scheduler to
// every push and take without ever freeing a worker for anything useful,
// and would force every caller (the health refresh only reads a length) to
// be a coroutine for no gain. The one rule that keeps a blocking lock safe
// on the runtime's workers holds by construction: no member function awaits,
// so the lock is never held across a co_await.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/runtime/wake.h"
#include "client-core/session/gateway_session.h"
#include "client-core/transport/transport.h"
#include "json/core/value.h"

namespace vesk::outbox {

inline constexpr std::size_t kCapacity = 1024;
// An event whose attempts reach this value is dead-lettered: it was posted
// twelve times.
inline constexpr std::uint32_t kDeadLetterAttempts = 13;

enum class EventState { Pending, DeadLettered };

// One queued event. Moved, never copied, from the pusher into the queue,
// into a delivery pass and back.
struct OutboxEvent {
  std::string idempotency_key;  // as the proposing module gave it
  std::string wire_kind;        // the gateway's kind, e.g. "scan.event.captured"
  json::Value payload;
  std::uint64_t captured_at_unix_ms = 0;
  // Number of the next delivery attempt: 1 when pushed, raised by one after
  // each failed attempt, saturating at 2^32-1.
  std::uint32_t attempts = 1;
  EventState state = EventState::Pending;

  OutboxEvent() = default;
  OutboxEvent(OutboxEvent&&) = default;
  OutboxEvent& operator=(OutboxEvent&&) = default;
  OutboxEvent(const OutboxEvent&) = delete;
  OutboxEvent& operator=(const OutboxEvent&) = delete;
};

// What a push reports about the event it evicted (its payload is dropped).
struct EvictedEvent {
  std::string idempotency_key;
  std::string wire_kind;
  std::uint32_t attempts = 0;
};

class EventOutbox {
 public:
  EventOutbox(std::shared_ptr<const transport::GatewayTransport> transport, session::GatewaySessionHandle session)
      : transport_(std::move(transport)), session_(std::move(session)) {}
  EventOutbox(const EventOutbox&) = delete;
  EventOutbox& operator=(const EventOutbox&) = delete;

  // The transport and session the delivery task posts with.
  const std::shared_ptr<const transport::GatewayTransport>& transport() const { return transport_; }
  const session::GatewaySessionHandle& session() const { return session_; }

  // Queues a new event (attempts 1, pending) at the back. On a full queue the
  // front event is evicted first and returned. Never fails.
  std::optional<EvictedEvent> push(std::string idempotency_key, std::string wire_kind, json::Value payload,
                                   std::uint64_t captured_at_unix_ms);

  // Moves every queued event, front first, out of the queue (the start of a
  // delivery pass). Events pushed afterwards wait for the next pass.
  std::deque<OutboxEvent> take_all();

  // Puts the events a pass kept back at the front, in their order, ahead of
  // the events pushed during the pass. If that makes the queue longer than
  // kCapacity, the oldest events (from the front) are evicted, counted and
  // logged like the evictions of push.
  void put_back(std::deque<OutboxEvent> kept);

  // Events queued now (not counting those a running pass holds).
  std::size_t pending_len() const;

  // Notified by every push: the delivery task waits on it while the queue
  // is empty, so an outbox that has nothing to send costs no wake-ups.
  runtime::WakeSignal& arrivals() { return arrivals_; }
  // Events destroyed because the queue was full; only ever increases.
  std::uint64_t evicted_total() const { return evicted_total_.load(std::memory_order_relaxed); }

 private:
  struct Eviction {
    EvictedEvent event;
    std::uint64_t total = 0;  // evicted_total right after this eviction
  };
  // Removes and counts the front event; the caller logs it once mu_ is
  // released. Needs mu_ held.
  Eviction evict_front_locked();
  static void log_eviction(const Eviction& eviction);

  std::shared_ptr<const transport::GatewayTransport> transport_;
  session::GatewaySessionHandle session_;
  mutable std::mutex mu_;
  std::deque<OutboxEvent> queue_;
  std::atomic<std::uint64_t> evicted_total_{0};
  runtime::WakeSignal arrivals_;
};

// A new shared outbox with an empty queue and evicted_total 0.
std::shared_ptr<EventOutbox> new_outbox(std::shared_ptr<const transport::GatewayTransport> transport,
                                        session::GatewaySessionHandle session);

// After a failed delivery attempt that is to be retried: raises the event's
// attempts by one (saturating); at kDeadLetterAttempts or more the event is
// dead-lettered, logged and dropped, otherwise appended to `kept` (the pass's
// list of events that go back into the queue).
void record_failed_push(std::deque<OutboxEvent>& kept, OutboxEvent event);

}  // namespace vesk::outbox

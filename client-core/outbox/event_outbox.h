#pragma once
// The in-memory queue of device events on their way to the gateway.
//
// Bounded and lossy: a push never makes it hold more than kCapacity events.
// Each event carries its source (the module assignment that proposed it),
// and each source has its share of the queue: kCapacity divided by the
// sources that have events queued, the pushing one included. When the queue
// is full, a push from a source at or over its share destroys that source's
// own oldest event; a push from a source under its share destroys the
// oldest event of the source holding the most, which is then over its
// share. A flooding module therefore only ever destroys its own events,
// never those another module is waiting to have delivered. An event whose
// delivery keeps failing is given up after its twelfth failed attempt.
// Nothing is written to disk: a restart begins empty.
//
// Every destroyed event is counted in evicted_total. The warning about it is
// written in full for the first one of a 10 s window; the others of that
// window are counted and written as one line once the window has passed (at
// the next eviction, or when the delivery task reports after a pass), so a
// flood costs the log a few lines per window, not one per event.
//
// A delivery pass takes every queued event (take_all), posts them, and hands
// back what it keeps (put_back) ahead of the events pushed meanwhile; the
// capacity holds for that put-back too (the biggest holders lose their
// oldest), so the queue can never grow past kCapacity however long a pass
// takes.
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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/runtime/wake.h"
#include "base/time/clock.h"
#include "client-core/session/gateway_session.h"
#include "client-core/outbox/warning_window.h"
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
  // Who pushed it (a module assignment's key); its share of the queue is
  // counted under this name.
  std::string source;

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
  // `clock` times the windows of the eviction warning; it must outlive the
  // outbox.
  EventOutbox(std::shared_ptr<const transport::GatewayTransport> transport, session::GatewaySessionHandle session,
              const Clock& clock = system_clock())
      : transport_(std::move(transport)), session_(std::move(session)), warnings_(clock) {}
  EventOutbox(const EventOutbox&) = delete;
  EventOutbox& operator=(const EventOutbox&) = delete;

  // The transport and session the delivery task posts with.
  const std::shared_ptr<const transport::GatewayTransport>& transport() const { return transport_; }
  const session::GatewaySessionHandle& session() const { return session_; }

  // Queues a new event (attempts 1, pending) of `source` at the back. On a
  // full queue one event is evicted first (the source's own oldest, or the
  // biggest holder's when the source is under its share) and returned.
  // Never fails. Events pushed without a source share one nameless source.
  std::optional<EvictedEvent> push(std::string idempotency_key, std::string wire_kind, json::Value payload,
                                   std::uint64_t captured_at_unix_ms, std::string source = {});

  // Moves every queued event, front first, out of the queue (the start of a
  // delivery pass). Events pushed afterwards wait for the next pass.
  std::deque<OutboxEvent> take_all();

  // Puts the events a pass kept back at the front, in their order, ahead of
  // the events pushed during the pass. If that makes the queue longer than
  // kCapacity, the oldest events of the biggest holder are evicted, one at a
  // time, counted and logged like the evictions of push.
  void put_back(std::deque<OutboxEvent> kept);

  // Writes the count of evictions not written yet once their window has
  // passed; with `now`, whether it has passed or not (the delivery task
  // does so when the queue has emptied, so a flood that has ended is told
  // without waiting for another eviction).
  void report_evictions(bool now = false);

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
    WarningWindow::Noted noted;
  };
  // Removes and counts the oldest event of `source`, which holds at least
  // one; the caller logs it once mu_ is released. Needs mu_ held.
  Eviction evict_oldest_of_locked(const std::string& source);
  // The source that holds the most events, the one whose oldest event is
  // older among equals. Needs mu_ held and a queue that is not empty.
  std::string biggest_holder_locked() const;
  // Whose event a push of `source` onto the full queue evicts. Needs mu_.
  std::string victim_locked(const std::string& source) const;
  void count_locked(const OutboxEvent& event);
  static void log_eviction(const Eviction& eviction);
  static void log_unwritten(std::uint64_t unwritten, std::uint64_t total);

  std::shared_ptr<const transport::GatewayTransport> transport_;
  session::GatewaySessionHandle session_;
  mutable std::mutex mu_;
  std::deque<OutboxEvent> queue_;
  // Events queued per source; only sources with at least one.
  std::map<std::string, std::size_t> held_;
  WarningWindow warnings_;  // guarded by mu_
  std::atomic<std::uint64_t> evicted_total_{0};
  runtime::WakeSignal arrivals_;
};

// A new shared outbox with an empty queue and evicted_total 0.
std::shared_ptr<EventOutbox> new_outbox(std::shared_ptr<const transport::GatewayTransport> transport,
                                        session::GatewaySessionHandle session, const Clock& clock = system_clock());

// After a failed delivery attempt that is to be retried: raises the event's
// attempts by one (saturating); at kDeadLetterAttempts or more the event is
// dead-lettered, logged and dropped, otherwise appended to `kept` (the pass's
// list of events that go back into the queue).
void record_failed_push(std::deque<OutboxEvent>& kept, OutboxEvent event);

}  // namespace vesk::outbox

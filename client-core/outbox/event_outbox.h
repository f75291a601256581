#pragma once
// The in-memory queue of device events on their way to the gateway.
//
// Bounded and lossy, by count and by memory: the events the outbox holds
// (queued, or taken by a delivery pass that has not yet settled or put them
// back) never number more than kCapacity nor take more than kByteBudget
// bytes, each event counted by what holds it: its record and the buffers of
// its serialized payload and its texts (event_bytes). An event is queued as its payload's compact JSON
// text, not as a parsed tree, which would take several times that. Each
// event carries its source (the module assignment that proposed it), and
// each source has its share of both bounds: kCapacity and kByteBudget
// divided by the sources that hold events, the pushing one included. When
// a push would go over a bound, a source at or over its share destroys its
// own oldest queued event; a source under its share destroys the oldest of
// the heaviest source over its share. A flooding module therefore only ever
// destroys its own events, never those another module is waiting to have
// delivered. Events a pass holds cannot be destroyed: a source whose queued
// events are gone while the rest of its share is in the pass loses the new
// event instead, and a source under its share is let in over the bound
// until the pass puts its events back, when the heaviest holders lose their
// oldest. An event whose delivery keeps failing is given up after its
// twelfth failed attempt. Nothing is written to disk: a restart begins empty.
//
// Every destroyed event is counted in evicted_total. The warning about it is
// written in full for the first one of a 10 s window; the others of that
// window are counted and written as one line once the window has passed (at
// the next eviction, or when the delivery task reports after a pass), so a
// flood costs the log a few lines per window, not one per event.
//
// A delivery pass takes every queued event (take_all), posts them, reports
// each it is done with (settled), and hands back what it keeps (put_back)
// ahead of the events pushed meanwhile.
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
#include <functional>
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

namespace vesk::log {
class LineBudget;
}

namespace vesk::outbox {

inline constexpr std::size_t kCapacity = 1024;
// The memory the held events may take, all sources together.
inline constexpr std::size_t kByteBudget = std::size_t{16} << 20;
// The largest payload (its compact JSON text) a proposal may bring; larger
// ones are refused where they are admitted, so no single event takes more
// than a small part of kByteBudget.
inline constexpr std::size_t kMaxPayloadBytes = std::size_t{64} << 10;
// An event whose attempts reach this value is dead-lettered: it was posted
// twelve times.
inline constexpr std::uint32_t kDeadLetterAttempts = 13;

enum class EventState { Pending, DeadLettered };

// One queued event. Moved, never copied, from the pusher into the queue,
// into a delivery pass and back.
struct OutboxEvent {
  std::string idempotency_key;  // as the proposing module gave it
  std::string wire_kind;        // the gateway's kind, e.g. "scan.event.captured"
  // The payload as compact (canonical) JSON text: a parsed tree would take
  // several times its size for as long as the event waits.
  std::string payload_json;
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

// What `event` counts for against kByteBudget: its record and the buffers
// of its texts (their capacity, which a push makes their length).
std::size_t event_bytes(const OutboxEvent& event);

// What a push reports about the event it evicted (its payload is dropped).
struct EvictedEvent {
  std::string idempotency_key;
  std::string wire_kind;
  std::uint32_t attempts = 0;
};

// The share of the log that pays for the lines an event causes once it is
// queued (settled, retried, held, given up), by the event's source; null:
// the line is written unpaid.
using SourceBudgets = std::function<std::shared_ptr<log::LineBudget>(const std::string& source)>;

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

  // Queues a new event (attempts 1, pending) of `source` at the back, its
  // payload given as compact JSON text. Where the event would take the
  // outbox over a bound, events are evicted first (the source's own oldest
  // queued, or the heaviest source's when the source is under its share);
  // the last one evicted is returned, which is the new event itself when
  // its source is over its share and has nothing queued to give up. Never
  // fails. Events pushed without a source share one nameless source.
  std::optional<EvictedEvent> push(std::string idempotency_key, std::string wire_kind, std::string payload_json,
                                   std::uint64_t captured_at_unix_ms, std::string source = {});
  // The same with a payload still to be written as compact JSON.
  std::optional<EvictedEvent> push(std::string idempotency_key, std::string wire_kind, const json::Value& payload,
                                   std::uint64_t captured_at_unix_ms, std::string source = {});

  // Moves every queued event, front first, out of the queue (the start of a
  // delivery pass). Events pushed afterwards wait for the next pass. The
  // taken events still count against the bounds until the pass reports
  // them settled or puts them back.
  std::deque<OutboxEvent> take_all();

  // The pass is done for good (delivered, rejected or given up) with an
  // event of `source` that counted `bytes` (its event_bytes): it no longer
  // counts against the bounds.
  void settled(const std::string& source, std::size_t bytes);

  // Puts the events a pass kept back at the front, in their order, ahead of
  // the events pushed during the pass; the pass holds nothing any more. If
  // that takes the outbox over a bound, the oldest events of the heaviest
  // holder are evicted, one at a time, counted and logged like the
  // evictions of push.
  void put_back(std::deque<OutboxEvent> kept);

  // Writes the count of evictions not written yet once their window has
  // passed; with `now`, whether it has passed or not (the delivery task
  // does so when the queue has emptied, so a flood that has ended is told
  // without waiting for another eviction).
  void report_evictions(bool now = false);

  // From now on the lines the delivery writes about an event are charged to
  // its source's share of the log. Set by whoever owns the sources (the
  // module supervisor) before it pushes.
  void charge_lines_to(SourceBudgets budgets);
  // The share that pays for the lines of `source`'s events; null when none.
  std::shared_ptr<log::LineBudget> line_budget(const std::string& source) const;

  // Events queued now (not counting those a running pass holds).
  std::size_t pending_len() const;
  // What the held events (queued and taken by a running pass) count for
  // against kByteBudget.
  std::size_t held_bytes() const;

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
  // Events and bytes, of one source or of all.
  struct Holding {
    std::size_t events = 0;
    std::size_t bytes = 0;
    void add(std::size_t cost) {
      ++events;
      bytes += cost;
    }
    void remove(std::size_t cost) {
      --events;
      bytes -= cost;
    }
  };
  // What `source` holds, queued and taken together. Needs mu_.
  Holding holding_of_locked(const std::string& source) const;
  // Sources holding anything, plus `source` when it holds nothing yet.
  std::size_t sources_locked(const std::string& source) const;
  // Whether one more event of `cost` bytes takes the held events over a
  // bound (a cost of 0 and no event: whether they are over already).
  bool over_bound_locked(std::size_t more_events, std::size_t cost) const;
  // Whether `held` is over a share of the bounds among `sources`.
  static bool over_share(const Holding& held, std::size_t sources);
  // The heaviest source with a queued event (the largest part of a bound
  // held), other than `except`, and, with `over_share_only`, over its share;
  // the one whose oldest queued event is older among equals. Empty when none.
  std::optional<std::string> heaviest_queued_locked(const std::string* except, bool over_share_only) const;
  // Removes and counts the oldest queued event of `source`, which has one;
  // the caller logs it once mu_ is released. Needs mu_ held.
  Eviction evict_oldest_of_locked(const std::string& source);
  // Counts `event` as destroyed without its ever being queued. Needs mu_.
  Eviction refuse_locked(OutboxEvent event);
  static void log_eviction(const Eviction& eviction);
  static void log_unwritten(std::uint64_t unwritten, std::uint64_t total);

  std::shared_ptr<const transport::GatewayTransport> transport_;
  session::GatewaySessionHandle session_;
  mutable std::mutex mu_;
  std::deque<OutboxEvent> queue_;
  // Held per source (only sources holding at least one event) and in all:
  // in the queue, and taken by the running pass.
  std::map<std::string, Holding> queued_;
  std::map<std::string, Holding> taken_;
  Holding queued_total_;
  Holding taken_total_;
  WarningWindow warnings_;  // guarded by mu_
  std::atomic<std::uint64_t> evicted_total_{0};
  runtime::WakeSignal arrivals_;
  mutable std::mutex budgets_mu_;
  SourceBudgets budgets_;  // guarded by budgets_mu_
};

// A new shared outbox with an empty queue and evicted_total 0.
std::shared_ptr<EventOutbox> new_outbox(std::shared_ptr<const transport::GatewayTransport> transport,
                                        session::GatewaySessionHandle session, const Clock& clock = system_clock());

// After a failed delivery attempt that is to be retried: raises the event's
// attempts by one (saturating); at kDeadLetterAttempts or more the event is
// dead-lettered, logged (the line charged to `budget`, the event source's
// share, when given) and dropped, otherwise appended to `kept` (the pass's
// list of events that go back into the queue).
void record_failed_push(std::deque<OutboxEvent>& kept, OutboxEvent event, log::LineBudget* budget = nullptr);

}  // namespace vesk::outbox

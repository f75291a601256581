/*
 * Keeps events in memory between their push and the end of their delivery, within a limit on their
 * number and one on their bytes. A push counts an event under its source as queued; take_all moves
 * the counts to the pass, settled releases them one by one, and put_back returns what was kept and
 * counts afresh. Events in a pass still weigh against the limits, so a slow gateway does not make
 * extra room. When a limit is passed, room is made by source, so that one busy source cannot push
 * out the others. The queue and its counts change together under mu_, and log lines are written
 * after it is released.
 */
#include "client-core/outbox/event_outbox.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "base/log/log.h"
#include "client-core/outbox/delivery.h"
#include "client-core/outbox/log_target.h"
#include "json/core/writer.h"

namespace vesk::outbox {
namespace {

constexpr std::string_view kFullWarning =
    "outbox FULL \u2014 oldest admitted event DESTROYED undelivered (in-memory queue, no dead-letter store until "
    "durable outbox)";

}  // namespace

// Counts the capacity of the strings, which is the memory really held, not their length. The same
// figure must come out when an event is added and when it is removed, so the strings must not be
// changed in between; moving the event hands over its buffers.
std::size_t event_bytes(const OutboxEvent& event) {
  return sizeof(OutboxEvent) + event.idempotency_key.capacity() + event.wire_kind.capacity() +
         event.payload_json.capacity() + event.source.capacity();
}

// Adds what a source has queued to what it has in the running pass, so a source does not get a
// fresh share each time a pass empties the queue. A source with neither holds zero. The caller
// holds mu_.
EventOutbox::Holding EventOutbox::holding_of_locked(const std::string& source) const {
  Holding held;
  for (const auto* map : {&queued_, &taken_}) {
    if (auto found = map->find(source); found != map->end()) {
      held.events += found->second.events;
      held.bytes += found->second.bytes;
    }
  }
  return held;
}

// Counts distinct sources, including the one asking even when it holds nothing yet. With a and b
// queued, b and c in the pass, and d asking, the result is 2 + 1 + 1 = 4.
std::size_t EventOutbox::sources_locked(const std::string& source) const {
  std::size_t n = queued_.size();
  for (const auto& [name, held] : taken_) n += queued_.count(name) == 0 ? 1 : 0;
  if (queued_.count(source) == 0 && taken_.count(source) == 0) ++n;
  return n;
}

// Being exactly at a limit is allowed. push asks about an event not yet counted, put_back about
// what is already there, hence its two zeros.
bool EventOutbox::over_bound_locked(std::size_t more_events, std::size_t cost) const {
  const std::size_t events = queued_total_.events + taken_total_.events + more_events;
  const std::size_t bytes = queued_total_.bytes + taken_total_.bytes + cost;
  return events > kCapacity || bytes > kByteBudget;
}

// An equal split of both limits, rounded down: were kCapacity 10, three sources would have 3 slots
// each and a fourth event would be over. The floor of one slot keeps a source with a single event
// within its slot share even when there are more sources than slots.
bool EventOutbox::over_share(const Holding& held, std::size_t sources) {
  const std::size_t n = std::max<std::size_t>(1, sources);
  return held.events > std::max<std::size_t>(1, kCapacity / n) || held.bytes > kByteBudget / n;
}

std::optional<std::string> EventOutbox::heaviest_queued_locked(const std::string* except, bool over_share_only) const {
  // The part of a bound a source holds, as a fraction of that bound: the
  // larger of its share of the slots and of the bytes.
  const auto weight = [](const Holding& h) {
    // A source with half the slots and three quarters of the bytes weighs 0.75.
    return std::max(static_cast<double>(h.events) / static_cast<double>(kCapacity),
                    static_cast<double>(h.bytes) / static_cast<double>(kByteBudget));
  };
  // The count matters only to the share test, which put_back does not ask for.
  const std::size_t sources = sources_locked(except ? *except : std::string{});
  std::optional<double> most;
  for (const auto& [source, queued] : queued_) {
    if (except && source == *except) continue;
    const Holding held = holding_of_locked(source);
    if (over_share_only && !over_share(held, sources)) continue;
    most = std::max(most.value_or(0.0), weight(held));
  }
  if (!most) return std::nullopt;
  // A second walk, in queue order, settles ties: of equally heavy sources the one with the oldest
  // queued event is chosen. The exact comparison of doubles works because both walks compute the
  // weight from the same counts under the same lock.
  for (const auto& event : queue_) {
    if (except && event.source == *except) continue;
    const Holding held = holding_of_locked(event.source);
    if (over_share_only && !over_share(held, sources)) continue;
    if (weight(held) == *most) return event.source;
  }
  return std::nullopt;  // not reached: the heaviest source has a queued event
}

// The source must have a queued event, because the search result is used unchecked; push tests for
// this and heaviest_queued_locked returns no other source. The queue runs from oldest to newest,
// so the first match is the oldest.
EventOutbox::Eviction EventOutbox::evict_oldest_of_locked(const std::string& source) {
  auto oldest = std::find_if(queue_.begin(), queue_.end(), [&](const OutboxEvent& e) { return e.source == source; });
  OutboxEvent event = std::move(*oldest);
  queue_.erase(oldest);
  // Measured before the strings are moved out below, or too little would be subtracted.
  const std::size_t cost = event_bytes(event);
  queued_total_.remove(cost);
  if (auto held = queued_.find(source); held != queued_.end()) {
    held->second.remove(cost);
    // Empty entries are erased because push and sources_locked take the presence of an entry to
    // mean that the source has queued events.
    if (held->second.events == 0) queued_.erase(held);
  }
  const auto total = evicted_total_.fetch_add(1, std::memory_order_relaxed) + 1;
  return Eviction{EvictedEvent{std::move(event.idempotency_key), std::move(event.wire_kind), event.attempts}, total,
                  warnings_.note()};
}

// The new event was never counted, so there is nothing to subtract. It still raises the total and
// is reported like an evicted one, since it is lost just the same.
EventOutbox::Eviction EventOutbox::refuse_locked(OutboxEvent event) {
  const auto total = evicted_total_.fetch_add(1, std::memory_order_relaxed) + 1;
  return Eviction{EvictedEvent{std::move(event.idempotency_key), std::move(event.wire_kind), event.attempts}, total,
                  warnings_.note()};
}

// Called without the lock: writing lines must not stall every push meanwhile.
void EventOutbox::log_eviction(const Eviction& eviction) {
  // What the last window counted ends just before this eviction, which opens the next.
  log_unwritten(eviction.noted.passed, eviction.total - 1);
  // Within a window only the first eviction gets its own line; the others are counted and come out
  // later through log_unwritten.
  if (!eviction.noted.in_full) return;
  log::warn(kLogTarget, kFullWarning,
            {{"evicted_wire_kind", eviction.event.wire_kind},
             {"evicted_idem", shown_key(eviction.event.idempotency_key)},
             {"evicted_attempt", eviction.event.attempts},
             {"cap", kCapacity},
             {"evicted_total", eviction.total}});
}

// The evictions of a window after its first, in one line.
void EventOutbox::log_unwritten(std::uint64_t unwritten, std::uint64_t total) {
  if (unwritten == 0) return;
  log::warn(kLogTarget, kFullWarning,
            {{"evicted", unwritten},
             {"window", std::to_string(kWarningWindow.count()) + "s"},
             {"cap", kCapacity},
             {"evicted_total", total}});
}

// Writes the JSON before the other overload takes the lock, so a large payload does not hold up
// other callers.
std::optional<EvictedEvent> EventOutbox::push(std::string idempotency_key, std::string wire_kind,
                                              const json::Value& payload, std::uint64_t captured_at_unix_ms,
                                              std::string source) {
  return push(std::move(idempotency_key), std::move(wire_kind), json::write_compact(payload), captured_at_unix_ms,
              std::move(source));
}

// Returns the last event lost to make room, which may be the new one itself, or nothing when none
// was lost. Several can go in one call; each is logged. The text is queued as given, and delivery
// scans it as compact JSON with sorted members, so callers must pass it in that form.
std::optional<EvictedEvent> EventOutbox::push(std::string idempotency_key, std::string wire_kind,
                                              std::string payload_json, std::uint64_t captured_at_unix_ms,
                                              std::string source) {
  OutboxEvent event;
  event.idempotency_key = std::move(idempotency_key);
  event.wire_kind = std::move(wire_kind);
  event.payload_json = std::move(payload_json);
  event.captured_at_unix_ms = captured_at_unix_ms;
  event.source = std::move(source);
  // A text written by growing (as a JSON writer grows its buffer) may hold
  // up to twice its length: each is queued in a buffer of its own size.
  for (std::string* text : {&event.idempotency_key, &event.wire_kind, &event.payload_json, &event.source}) {
    // Must come before the cost is taken, which is based on capacity.
    text->shrink_to_fit();
  }
  const std::size_t cost = event_bytes(event);

  std::vector<Eviction> evictions;
  bool refused = false;
  {
    std::lock_guard lock(mu_);
    // One large event may need several evictions. Each round removes a queued event or leaves the
    // loop, so it ends.
    while (over_bound_locked(1, cost)) {
      Holding mine = holding_of_locked(event.source);
      mine.add(cost);
      // The new event is included in the source's holding. The sources are counted again each
      // round, because an eviction can remove one and so enlarge the shares of the rest.
      if (over_share(mine, sources_locked(event.source))) {
        // At or over its share: the source gives up its own oldest, or,
        // with its queued events all gone, the new one.
        if (queued_.count(event.source) == 0) {
          evictions.push_back(refuse_locked(std::move(event)));
          refused = true;
          break;
        }
        evictions.push_back(evict_oldest_of_locked(event.source));
        continue;
      }
      // Under its share: room comes from the heaviest source over its own.
      // When that one's events are all in the pass, the event goes in over
      // the bound, and the pass's put-back cuts the excess.
      const auto victim = heaviest_queued_locked(&event.source, /*over_share_only=*/true);
      if (!victim) break;
      evictions.push_back(evict_oldest_of_locked(*victim));
    }
    if (!refused) {
      // The counts are updated first because the source name is read from the event, which the
      // last step moves away.
      queued_[event.source].add(cost);
      queued_total_.add(cost);
      queue_.push_back(std::move(event));
    }
  }
  // Wakes the flusher only after the lock is free and only if there is something new to send.
  if (!refused) arrivals_.notify();
  if (evictions.empty()) return std::nullopt;
  // Logging reads the evicted events, so it has to precede the move of the last one into the
  // result.
  for (const auto& eviction : evictions) log_eviction(eviction);
  return std::move(evictions.back().event);
}

// Empties the queue and moves its counts to the pass in one locked step, so a concurrent push
// finds each event counted exactly once.
std::deque<OutboxEvent> EventOutbox::take_all() {
  std::lock_guard lock(mu_);
  std::deque<OutboxEvent> taken;
  taken.swap(queue_);
  for (const auto& [source, held] : queued_) {
    Holding& in_pass = taken_[source];
    in_pass.events += held.events;
    in_pass.bytes += held.bytes;
  }
  taken_total_.events += queued_total_.events;
  taken_total_.bytes += queued_total_.bytes;
  queued_.clear();
  queued_total_ = {};
  return taken;
}

void EventOutbox::settled(const std::string& source, std::size_t cost) {
  std::lock_guard lock(mu_);
  auto held = taken_.find(source);
  // An unknown source or a cost larger than its holding is ignored, which keeps the unsigned
  // counts from wrapping below zero.
  if (held == taken_.end() || held->second.events == 0 || held->second.bytes < cost) return;  // not taken
  held->second.remove(cost);
  if (held->second.events == 0) taken_.erase(held);
  taken_total_.remove(cost);
}

// Ends the pass, even when nothing was kept: the pass counts are dropped and the queued ones
// rebuilt from the merged queue.
void EventOutbox::put_back(std::deque<OutboxEvent> kept) {
  std::vector<Eviction> evictions;
  {
    std::lock_guard lock(mu_);
    // Kept events are older than anything pushed during the pass.
    for (auto& event : queue_) kept.push_back(std::move(event));
    queue_.swap(kept);
    taken_.clear();
    taken_total_ = {};
    queued_.clear();
    queued_total_ = {};
    for (const auto& event : queue_) {
      const std::size_t cost = event_bytes(event);
      queued_[event.source].add(cost);
      queued_total_.add(cost);
    }
    // Pushes made during the pass may have gone in over the limit. With the pass counts cleared,
    // all holdings are queued ones, so the heaviest source can be cut whether or not it is over
    // its share.
    while (over_bound_locked(0, 0)) {
      const auto victim = heaviest_queued_locked(nullptr, /*over_share_only=*/false);
      if (!victim) break;
      evictions.push_back(evict_oldest_of_locked(*victim));
    }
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

// Leaves out events in a running pass; the flusher asks after drain has put the kept ones back.
std::size_t EventOutbox::pending_len() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::size_t EventOutbox::held_bytes() const {
  std::lock_guard lock(mu_);
  return queued_total_.bytes + taken_total_.bytes;
}

std::shared_ptr<EventOutbox> new_outbox(std::shared_ptr<const transport::GatewayTransport> transport,
                                        session::GatewaySessionHandle session, const Clock& clock) {
  return std::make_shared<EventOutbox>(std::move(transport), std::move(session), clock);
}

void EventOutbox::charge_lines_to(SourceBudgets budgets) {
  std::lock_guard lock(budgets_mu_);
  budgets_ = std::move(budgets);
}

// The callback runs under budgets_mu_, not mu_, so a slow one does not delay pushes. With no
// callback set the result is null and lines are written uncharged.
std::shared_ptr<log::LineBudget> EventOutbox::line_budget(const std::string& source) const {
  std::lock_guard lock(budgets_mu_);
  return budgets_ ? budgets_(source) : nullptr;
}

// Counts a failed push and keeps the event unless it has reached kDeadLetterAttempts. A given-up
// event is simply not added to `kept`; drain's guard sees the unchanged size and releases its
// share of the limits. The count stops at its maximum instead of wrapping to 0.
void record_failed_push(std::deque<OutboxEvent>& kept, OutboxEvent event, log::LineBudget* budget) {
  if (event.attempts < std::numeric_limits<std::uint32_t>::max()) ++event.attempts;
  if (event.attempts >= kDeadLetterAttempts) {
    event.state = EventState::DeadLettered;
    const log::Fields fields = {
        {"wire_kind", event.wire_kind}, {"idem", shown_key(event.idempotency_key)}, {"attempts", event.attempts}};
    constexpr std::string_view kDeadLettered = "device event exceeded max retries \u2014 dead-lettered";
    if (budget) {
      log::warn(kLogTarget, kDeadLettered, fields, *budget);
    } else {
      log::warn(kLogTarget, kDeadLettered, fields);
    }
    return;
  }
  kept.push_back(std::move(event));
}

}  // namespace vesk::outbox

#pragma once
// Delivery of the event outbox to the gateway: passes over the whole queue,
// one event per request, oldest first, each outcome deciding whether the
// event is done, given up or kept for a later pass; a 2 s pause after each
// pass. Delivery is at least once: a retried event keeps its key, and the
// gateway's "duplicate" counts as delivered.
//
// Include only from asynchronous code (Asio).

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime/sleep.h"
#include "base/runtime/sync.h"
#include "client-core/outbox/event_outbox.h"

namespace vesk::outbox {

// The pause after each pass, measured from its end, so passes never overlap.
inline constexpr std::chrono::seconds kPassPause{2};

// The event kind that is held, not posted, while no operator session is
// active: a scan belongs to the operator who made it.
inline constexpr std::string_view kOperatorBoundKind = "scan.event.captured";

// The reasons with which the gateway says an event will never be accepted:
// such an event is dropped at once, whatever its attempts.
inline constexpr std::array<std::string_view, 5> kPermanentRejections = {
    "kind_unknown", "protocol_reject", "payload_too_large", "malformed_envelope", "idempotency_violation"};

// The key an event is posted under: for each of the first 26 bytes of the
// SHA-256 of `idempotency_key`, the character at its low 5 bits in
// "0123456789ABCDEFGHJKMNPQRSTVWXYZ". The same event keeps the same key on
// every post ("abc" gives TRPZF1FA110YXE23G313PQTWMG).
std::string wire_key(std::string_view idempotency_key);

// An idempotency key as the log shows it. A module chooses the key, up to
// 1,024 bytes, and every line about its event would carry it (four times
// over once escaped): shown as log::shown_peer_name shows a peer's names,
// a cut key with its wire key, which names the event on the gateway's side:
// "<first bytes>…[990 bytes cut] (wire TRPZF1FA110YXE23G313PQTWMG)".
std::string shown_key(std::string_view idempotency_key);

// A capture time as RFC 3339 UTC with three fraction digits and "Z"; a value
// too large to be a calendar date (past the year 9999) as the Unix epoch.
std::string captured_at_text(std::uint64_t captured_at_unix_ms);

// The body of one post, members in ascending key order (attemptNumber,
// capturedAt, deviceId, idempotencyKey, kind, payload). An object payload is
// sent as a copy with deviceId (the session's), operatorSessionId (only when
// one is active) and corePayloadSha256 (the SHA-256 of the payload as
// queued, as canonical compact JSON) set over members of the same name; any
// other payload goes unchanged.
std::string event_envelope(const OutboxEvent& event, std::string_view device_id,
                           const std::optional<std::string>& operator_session_id);

// One pass. Reads the device id, capability token and operator session from
// the outbox's gateway session once; without a token, or with an empty
// device id (warned every pass), it takes nothing. Otherwise it takes every
// queued event and posts them in order:
//   - "scan.event.captured" without an operator session: held, unchanged;
//   - 401: this event and every one not yet posted are held, unchanged, and
//     the pass ends (the session loop reconnects; the next pass uses the new
//     token);
//   - another failure, or a status other than "accepted"/"duplicate" without
//     a permanent reason: retried (record_failed_push: attempts + 1, given up
//     at the twelfth failure);
//   - "accepted" or "duplicate": settled and dropped;
//   - a permanent rejection reason: dropped with a warning.
// What is kept goes back to the front of the queue, in order. Never fails.
boost::asio::awaitable<void> drain(EventOutbox& outbox);

// Passes until `stop` is requested: a pass, then kPassPause; then, while the queue
// is empty (nothing queued, nothing held back), no tick at all until the next
// event is pushed, whose pass starts at once. So passes stay at least
// kPassPause apart and no event waits longer than it did with a steady
// tick. A pass that has begun is finished before the task ends. After each
// pass it writes the outbox's eviction count whose window has passed, and
// before an idle wait whatever count is left.
boost::asio::awaitable<void> flusher_task(std::shared_ptr<EventOutbox> outbox, runtime::Sleeper& sleeper,
                                          runtime::StopRequest& stop);

}  // namespace vesk::outbox

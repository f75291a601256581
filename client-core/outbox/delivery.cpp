#include "client-core/outbox/delivery.h"

#include <algorithm>
#include <deque>
#include <limits>

#include "base/digest/digest.h"
#include "base/log/log.h"
#include "base/rfc3339/rfc3339.h"
#include "client-core/session/core_error.h"
#include "client-core/transport/events.h"
#include "json/core/reader.h"
#include "json/core/writer.h"

namespace vesk::outbox {
namespace {

constexpr std::string_view kTarget = "client_core::event_outbox";
constexpr std::string_view kWireAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::size_t kWireKeyLength = 26;

// Tells the outbox, when the handling of one event ends, that the pass is
// done with it unless it went into the kept list.
class SettleUnlessKept {
 public:
  SettleUnlessKept(EventOutbox& outbox, const std::deque<OutboxEvent>& kept, const OutboxEvent& event)
      : outbox_(outbox), kept_(kept), kept_before_(kept.size()), source_(event.source), bytes_(event_bytes(event)) {}
  SettleUnlessKept(const SettleUnlessKept&) = delete;
  SettleUnlessKept& operator=(const SettleUnlessKept&) = delete;
  ~SettleUnlessKept() {
    if (kept_.size() == kept_before_) outbox_.settled(source_, bytes_);
  }

 private:
  EventOutbox& outbox_;
  const std::deque<OutboxEvent>& kept_;
  const std::size_t kept_before_;
  const std::string source_;
  const std::size_t bytes_;
};

bool delivered(std::string_view status) { return status == "accepted" || status == "duplicate"; }

bool permanent(const std::optional<std::string>& reason) {
  return reason && std::find(kPermanentRejections.begin(), kPermanentRejections.end(), *reason) !=
                       kPermanentRejections.end();
}

}  // namespace

std::string wire_key(std::string_view idempotency_key) {
  const Sha256Digest digest = sha256(idempotency_key);
  std::string key;
  key.reserve(kWireKeyLength);
  for (std::size_t i = 0; i < kWireKeyLength; ++i) key += kWireAlphabet[digest[i] & 0x1F];
  return key;
}

std::string captured_at_text(std::uint64_t captured_at_unix_ms) {
  // Past the year 9999 (and so past what a signed count holds) the writer
  // itself falls back to the epoch.
  if (captured_at_unix_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return format_rfc3339_ms(0);
  }
  return format_rfc3339_ms(static_cast<std::int64_t>(captured_at_unix_ms));
}

std::string event_envelope(const OutboxEvent& event, std::string_view device_id,
                           const std::optional<std::string>& operator_session_id) {
  // The queued text is our own writer's compact JSON of a value that was
  // read within the reader's depth, so it reads back; were it ever not to,
  // the gateway is sent null rather than a text no one can read.
  auto read_back = json::parse(event.payload_json);
  json::Value payload = read_back.ok() ? std::move(*read_back) : json::Value();
  if (json::Object* object = payload.if_object()) {
    // The queued text is the payload's canonical compact JSON, as the
    // module queued it: the digest covers exactly that.
    const std::string digest = sha256_hex(event.payload_json);
    object->set("deviceId", std::string(device_id));
    if (operator_session_id) object->set("operatorSessionId", *operator_session_id);
    object->set("corePayloadSha256", digest);
  }
  // Members in ascending key order; the payload, a generic value, is
  // written as a map (ascending keys at every depth).
  json::Writer w;
  w.begin_object();
  w.key("attemptNumber");
  w.number(static_cast<std::uint64_t>(event.attempts));
  w.key("capturedAt");
  w.string(captured_at_text(event.captured_at_unix_ms));
  w.key("deviceId");
  w.string(device_id);
  w.key("idempotencyKey");
  w.string(wire_key(event.idempotency_key));
  w.key("kind");
  w.string(event.wire_kind);
  w.key("payload");
  w.value(payload);
  w.end_object();
  return w.take();
}

boost::asio::awaitable<void> drain(EventOutbox& outbox) {
  auto reading = outbox.session()->snapshot();
  const session::GatewaySession gw = co_await std::move(reading);
  if (!gw.capability_token) co_return;  // before the first connect: quietly wait
  if (gw.device_id.empty()) {
    log::warn(kTarget, "outbox drain: device_id empty \u2014 holding events (fail-closed)");
    co_return;
  }
  const std::shared_ptr<const transport::GatewayTransport>& transport = outbox.transport();
  if (!transport) co_return;

  std::deque<OutboxEvent> pass = outbox.take_all();
  std::deque<OutboxEvent> kept;
  while (!pass.empty()) {
    OutboxEvent event = std::move(pass.front());
    pass.pop_front();
    // An event the pass is done with stops counting against the outbox's
    // bounds at once, not only when the pass ends: what is kept is counted
    // until the put-back.
    SettleUnlessKept settle(outbox, kept, event);

    if (event.wire_kind == kOperatorBoundKind && !gw.operator_session_id) {
      log::warn(kTarget, "event requires an operator session but none is active \u2014 HELD fail-closed (not pushed)",
                {{"wire_kind", event.wire_kind}, {"idem", event.idempotency_key}});
      kept.push_back(std::move(event));
      continue;
    }

    std::string envelope = event_envelope(event, gw.device_id, gw.operator_session_id);
    auto posting =
        transport::push_device_event(*transport, gw.device_id, *gw.capability_token, std::move(envelope));
    auto acked = co_await std::move(posting);

    if (!acked.ok()) {
      if (acked.error().is(session::CoreErrc::AuthExpired)) {
        log::warn(kTarget, "outbox drain: auth expired \u2014 holding remaining events for token refresh");
        kept.push_back(std::move(event));
        while (!pass.empty()) {
          kept.push_back(std::move(pass.front()));
          pass.pop_front();
        }
        break;
      }
      log::warn(kTarget, "device event push failed \u2014 will retry",
                {{"error", acked.error().message()}, {"wire_kind", event.wire_kind}});
      record_failed_push(kept, std::move(event));
      continue;
    }

    const transport::DeviceEventAck& ack = *acked;
    if (delivered(ack.status)) {
      log::info(kTarget, "device event settled",
                {{"wire_kind", event.wire_kind},
                 {"status", ack.status},
                 {"server_event_id", ack.server_event_id.value_or("")},
                 {"idem", event.idempotency_key}});
    } else if (permanent(ack.reason)) {
      log::warn(kTarget, "device event permanently rejected \u2014 dead-lettered",
                {{"wire_kind", event.wire_kind}, {"reason", *ack.reason}, {"idem", event.idempotency_key}});
    } else {
      record_failed_push(kept, std::move(event));
    }
  }
  outbox.put_back(std::move(kept));
}

boost::asio::awaitable<void> flusher_task(std::shared_ptr<EventOutbox> outbox, runtime::Sleeper& sleeper,
                                          runtime::AsyncEvent& stop) {
  while (!stop.is_set()) {
    // This pass takes every event queued so far; a wake-up about one of
    // them must not start another pass once the queue is empty.
    (void)outbox->arrivals().take();
    auto pass = drain(*outbox);
    co_await std::move(pass);
    outbox->report_evictions();
    auto pausing = runtime::sleep_or_stop(sleeper, kPassPause, stop);
    if (!co_await std::move(pausing)) co_return;
    if (outbox->pending_len() == 0) {
      // Evictions still uncounted in the log are told now: the wait may be long.
      outbox->report_evictions(/*now=*/true);
      auto arriving = outbox->arrivals().wait();
      auto stopping = stop.wait();
      co_await runtime::first_of(std::move(arriving), std::move(stopping));
    }
  }
}

}  // namespace vesk::outbox

#include "client-core/outbox/delivery.h"

#include <algorithm>
#include <deque>
#include <utility>
#include <vector>
#include <limits>

#include "base/digest/digest.h"
#include "base/log/log.h"
#include "base/rfc3339/rfc3339.h"
#include "base/runtime/unless_stopped.h"
#include "client-core/outbox/log_target.h"
#include "client-core/session/core_error.h"
#include "client-core/transport/events.h"
#include "json/core/reader.h"
#include "json/core/writer.h"

namespace vesk::outbox {
namespace {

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

// Where the JSON string that opens at `at` ends (just past its quote).
std::size_t string_end(std::string_view text, std::size_t at) {
  for (++at; at < text.size(); ++at) {
    if (text[at] == '\\') {
      ++at;
    } else if (text[at] == '"') {
      return at + 1;
    }
  }
  return text.size();
}

// The name a member's quoted name text stands for. Only a name with an
// escape in it needs the parser: every pass of an outage stamps each held
// event again.
std::string member_name(std::string_view quoted) {
  if (quoted.size() >= 2 && quoted.back() == '"' && quoted.find('\\') == std::string_view::npos) {
    return std::string(quoted.substr(1, quoted.size() - 2));
  }
  auto name = json::parse(quoted);
  return name.ok() && name->is_string() ? name->as_string() : std::string();
}

// Where the JSON value that starts at `at` ends. The text is our own
// writer's compact JSON: no white space, brackets balanced, strings closed.
std::size_t value_end(std::string_view text, std::size_t at) {
  if (at >= text.size()) return text.size();
  if (text[at] == '"') return string_end(text, at);
  if (text[at] != '{' && text[at] != '[') {
    while (at < text.size() && text[at] != ',' && text[at] != '}' && text[at] != ']') ++at;
    return at;
  }
  std::size_t depth = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '"') {
      at = string_end(text, at);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return at + 1;
    ++at;
  }
  return text.size();
}

// The payload as sent. An object (its queued text is its canonical compact
// JSON, members in ascending order of their names) gets deviceId,
// operatorSessionId (when an operator session is active) and
// corePayloadSha256 (the digest of the queued text) set over members of the
// same name, each in its place in that order, as the writer would put it;
// any other payload is sent as queued.
std::string stamped_payload(std::string_view queued, std::string_view device_id,
                            const std::optional<std::string>& operator_session_id) {
  if (queued.empty() || queued.front() != '{') return std::string(queued);
  std::vector<std::pair<std::string, std::string>> stamps;  // name, member text; in ascending name order
  const auto stamp = [&](std::string name, std::string_view value) {
    std::string member;
    json::write_string(name, member);
    member += ':';
    json::write_string(value, member);
    stamps.emplace_back(std::move(name), std::move(member));
  };
  stamp("corePayloadSha256", sha256_hex(queued));
  stamp("deviceId", device_id);
  if (operator_session_id) stamp("operatorSessionId", *operator_session_id);

  std::string out = "{";
  std::size_t next_stamp = 0;
  const auto add = [&](std::string_view member) {
    if (out.size() > 1) out += ',';
    out += member;
  };
  std::size_t at = 1;
  while (at < queued.size() && queued[at] == '"') {
    const std::size_t key_end = string_end(queued, at);
    const std::string key = member_name(queued.substr(at, key_end - at));
    while (next_stamp < stamps.size() && stamps[next_stamp].first < key) add(stamps[next_stamp++].second);
    if (next_stamp == stamps.size()) {
      // Every stamp is in and this name and all after it sort above them:
      // the rest of the members go out as they are.
      add(queued.substr(at, queued.size() - 1 - at));
      break;
    }
    const std::size_t member_end = value_end(queued, key_end + 1);
    const bool replaced = std::any_of(stamps.begin(), stamps.end(), [&](const auto& s) { return s.first == key; });
    if (!replaced) add(queued.substr(at, member_end - at));
    at = member_end + 1;  // past the comma, or the closing brace
  }
  while (next_stamp < stamps.size()) add(stamps[next_stamp++].second);
  out += '}';
  return out;
}

// A line about one event, charged to its source's share of the log when it
// has one.
void write_line(log::LineBudget* budget, log::Level level, std::string_view message, log::Fields fields) {
  if (budget) {
    log::write(level, kLogTarget, message, fields, *budget);
  } else {
    log::write(level, kLogTarget, message, fields);
  }
}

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

std::string shown_key(std::string_view idempotency_key) {
  return log::shown_peer_name(idempotency_key, [](std::string_view key) { return "wire " + wire_key(key); });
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
  // Members in ascending key order, the payload last. The payload is the
  // queued text itself, stamped when it is an object: every pass of an
  // outage sends each held event again, and reading its text back into a
  // tree each time would cost the agent more than the module's proposing.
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
  w.null();
  w.end_object();
  std::string envelope = w.take();
  constexpr std::string_view kPlaceholder = "null}";
  envelope.resize(envelope.size() - kPlaceholder.size());
  envelope += stamped_payload(event.payload_json, device_id, operator_session_id);
  envelope += '}';
  return envelope;
}

boost::asio::awaitable<void> drain(EventOutbox& outbox) {
  auto reading = outbox.session()->snapshot();
  const session::GatewaySession gw = co_await std::move(reading);
  if (!gw.capability_token) co_return;  // before the first connect: quietly wait
  if (gw.device_id.empty()) {
    log::warn(kLogTarget, "outbox drain: device_id empty \u2014 holding events (fail-closed)");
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
    // Every line about the event is charged to the module that proposed it.
    const std::shared_ptr<log::LineBudget> budget = outbox.line_budget(event.source);

    if (event.wire_kind == kOperatorBoundKind && !gw.operator_session_id) {
      write_line(budget.get(), log::Level::Warn,
                 "event requires an operator session but none is active \u2014 HELD fail-closed (not pushed)",
                 {{"wire_kind", event.wire_kind}, {"idem", shown_key(event.idempotency_key)}});
      kept.push_back(std::move(event));
      continue;
    }

    std::string envelope = event_envelope(event, gw.device_id, gw.operator_session_id);
    auto posting =
        transport::push_device_event(*transport, gw.device_id, *gw.capability_token, std::move(envelope));
    auto acked = co_await std::move(posting);

    if (!acked.ok()) {
      if (acked.error().is(session::CoreErrc::AuthExpired)) {
        log::warn(kLogTarget, "outbox drain: auth expired \u2014 holding remaining events for token refresh");
        kept.push_back(std::move(event));
        while (!pass.empty()) {
          kept.push_back(std::move(pass.front()));
          pass.pop_front();
        }
        break;
      }
      write_line(budget.get(), log::Level::Warn, "device event push failed \u2014 will retry",
                 {{"error", acked.error().message()}, {"wire_kind", event.wire_kind}});
      record_failed_push(kept, std::move(event), budget.get());
      continue;
    }

    const transport::DeviceEventAck& ack = *acked;
    if (delivered(ack.status)) {
      write_line(budget.get(), log::Level::Info, "device event settled",
                 {{"wire_kind", event.wire_kind},
                  {"status", ack.status},
                  {"server_event_id", ack.server_event_id.value_or("")},
                  {"idem", shown_key(event.idempotency_key)}});
    } else if (permanent(ack.reason)) {
      write_line(budget.get(), log::Level::Warn, "device event permanently rejected \u2014 dead-lettered",
                 {{"wire_kind", event.wire_kind}, {"reason", *ack.reason}, {"idem", shown_key(event.idempotency_key)}});
    } else {
      record_failed_push(kept, std::move(event), budget.get());
    }
  }
  outbox.put_back(std::move(kept));
}

boost::asio::awaitable<void> flusher_task(std::shared_ptr<EventOutbox> outbox, runtime::Sleeper& sleeper,
                                          runtime::StopRequest& stop) {
  runtime::StopCut cut(&stop);
  while (!stop.requested()) {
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
      auto arriving = cut.run(outbox->arrivals().wait());
      co_await std::move(arriving);
    }
  }
}

}  // namespace vesk::outbox

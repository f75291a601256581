/*
 * Checks how queued events become gateway requests and what each answer does to them. The envelope
 * tests compare generated text without any network. The fixture's tests push into a real outbox,
 * run a pass against a local fake gateway, then read the recorded requests, the captured log and
 * what is left in the queue. Replies are scripted before the pass that consumes them, and the
 * session handle is shared with the outbox, so a change to it takes effect at the next pass. The
 * last test runs the repeating task on a hand-driven sleeper.
 */
#include "client-core/outbox/delivery.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/digest/digest.h"
#include "client-core/outbox/tests/event_keys.h"
#include "client-core/session/gateway_session.h"
#include "client-core/transport/transport.h"
#include "json/core/reader.h"
#include "json/core/writer.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/fake-gateway/session_routes.h"
#include "tests/support/log_capture.h"
#include "tests/support/loop_harness.h"
#include "tests/support/run_async.h"
#include "tests/support/temp_dir.h"

namespace vesk::outbox {
namespace {

using namespace std::chrono_literals;
using vesk::testing::FakeReply;
using vesk::testing::SessionRoutes;
namespace routes = vesk::testing::device_routes;

// Builds an event without an outbox, for the envelope tests. The payload goes through the compact
// writer because the envelope code works on that text; attempts stays 1 and the source stays empty
// unless the test sets them.
OutboxEvent event(std::string key, std::string kind, json::Value payload, std::uint64_t at = 0) {
  OutboxEvent e;
  e.idempotency_key = std::move(key);
  e.wire_kind = std::move(kind);
  e.payload_json = json::write_compact(payload);
  e.captured_at_unix_ms = at;
  return e;
}

// The literal pins the derivation itself: comparing two calls would still pass if the mapping
// changed, although the gateway would then see a different key for the same event.
TEST(OutboxEnvelope, WireKeyIsStableAndTwentySixCharacters) {
  EXPECT_EQ(wire_key("abc"), "TRPZF1FA110YXE23G313PQTWMG");
  EXPECT_EQ(wire_key("abc"), wire_key("abc"));
  EXPECT_EQ(wire_key("").size(), 26u);
  EXPECT_NE(wire_key("abd"), wire_key("abc"));
}

// 253402300799999 is the last millisecond of year 9999, the largest time a four-digit year can
// hold. One millisecond more falls back to the epoch text, as does the largest 64-bit value. The
// 010 in the second case shows that milliseconds keep their leading zero.
TEST(OutboxEnvelope, CaptureTimes) {
  EXPECT_EQ(captured_at_text(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(captured_at_text(1714979289010), "2024-05-06T07:08:09.010Z");
  EXPECT_EQ(captured_at_text(253402300799999), "9999-12-31T23:59:59.999Z");
  EXPECT_EQ(captured_at_text(253402300800000), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(captured_at_text(UINT64_MAX), "1970-01-01T00:00:00.000Z");
}

TEST(OutboxEnvelope, ObjectPayloadIsStampedArrayPayloadIsNot) {
  // Members are given as z, deviceId, t, but the compact text has them sorted, which both the
  // digest and the expected envelope rely on.
  const json::Value queued(json::Object{{"z", 1}, {"deviceId", "module-own"}, {"t", "a\"\n\u00E8"}});
  auto e = event("abc", "scan.event.captured", queued, 1714979289010);
  e.attempts = 3;
  const std::string text = event_envelope(e, "dev-1", std::string("op-9"));
  // The digest covers the payload as queued, so it still contains "module-own" although the
  // envelope carries "dev-1". The accented letter sits in an ordinary literal between the raw
  // ones, since a raw literal would keep its escape as plain characters.
  const std::string digest = sha256_hex(R"({"deviceId":"module-own","t":"a\"\n)" "\u00E8" R"(","z":1})");
  EXPECT_EQ(text, R"({"attemptNumber":3,"capturedAt":"2024-05-06T07:08:09.010Z","deviceId":"dev-1",)"
                  R"("idempotencyKey":"TRPZF1FA110YXE23G313PQTWMG","kind":"scan.event.captured","payload":{)"
                  R"("corePayloadSha256":")" + digest + R"(","deviceId":"dev-1","operatorSessionId":"op-9",)"
                  R"("t":"a\"\n)" "\u00E8" R"(","z":1}})");

  // Without an operator session the payload keeps what it had there.
  auto own = event("k", "order.created", json::Object{{"operatorSessionId", "theirs"}});
  auto parsed = json::parse(event_envelope(own, "dev-1", std::nullopt));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->find("payload")->find("operatorSessionId")->as_string(), "theirs");

  // An array has no members to stamp, so it must arrive unchanged, without a digest, even though
  // an operator session is given.
  auto array = event("k", "order.created", json::Array{1, "x"});
  parsed = json::parse(event_envelope(array, "dev-1", std::string("op")));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed->find("payload"), json::Value(json::Array{1, "x"}));
}

// The payload is stamped on its queued text; what goes out is what stamping
// the parsed object and writing it whole gives, byte for byte, whatever its
// member names and values hold.
TEST(OutboxEnvelope, StampingTheQueuedTextEqualsStampingTheParsedObject) {
  // Chosen to mislead code that edits text instead of a tree: braces and quotes inside strings, a
  // nested deviceId that must stay, members already bearing the stamped names, and names sorting
  // just beside them, such as deviceI and deviceIdz around deviceId. The last three are not
  // objects and must pass through untouched.
  const char* payloads[] = {
      R"({})",
      R"({"a":1})",
      R"({"zz":{"deviceId":"inner","x":[1,{"}":"]"}]},"a":"\"}{,"})",
      R"({"corePayloadSha256":"forged","deviceId":"mine","operatorSessionId":"theirs","p":null})",
      R"({"\n":1,"c":2,"corePayloadSha256x":3,"d":true,"deviceI":4,"deviceIdz":5,"o":-0.5,"\u00e8":6})",
      R"({"":"","\"q":"\\","a\u0000":[[],{}]})",
      R"([{"deviceId":"x"}])",
      R"("text")",
      R"(12.5)",
  };
  for (const char* text : payloads) {
    // Both variants matter for the payload that brings its own operatorSessionId: "theirs"
    // survives without a session and becomes "op-1" with one.
    for (const std::optional<std::string>& op : {std::optional<std::string>(), std::optional<std::string>("op-1")}) {
      SCOPED_TRACE(std::string(text) + (op ? " with an operator session" : ""));
      const json::Value payload = *json::parse(text);
      auto e = event("k", "order.created", payload);
      json::Value expected = payload;
      if (json::Object* object = expected.if_object()) {
        // Computed from the untouched payload before anything is set on the copy. A "forged"
        // digest member is therefore part of the hashed text, and is then replaced by the real
        // digest.
        const std::string digest = sha256_hex(json::write_compact(payload));
        object->set("deviceId", std::string("dev-1"));
        if (op) object->set("operatorSessionId", *op);
        object->set("corePayloadSha256", digest);
      }
      const std::string sent = event_envelope(e, "dev-1", op);
      // The payload is the envelope's last member, so the sent text must end with it and one
      // closing brace.
      const std::string tail = R"("payload":)" + json::write_compact(expected) + "}";
      // Guards the subtraction below: with a shorter text the unsigned difference would wrap and
      // substr would throw.
      ASSERT_GE(sent.size(), tail.size());
      EXPECT_EQ(sent.substr(sent.size() - tail.size()), tail);
      EXPECT_TRUE(json::parse(sent).ok());
    }
  }
}

class DeliveryTest : public ::testing::Test {
 protected:
  // Leaves each test with a connected session but no operator session. The transport check is an
  // EXPECT because the ASSERT macros return from the function, which a constructor does not allow.
  DeliveryTest() : routes_(gateway_) {
    auto transport = transport::new_gateway_transport(gateway_.base_url(), "1.8.18");
    EXPECT_TRUE(transport.ok());
    outbox_ = new_outbox(std::make_shared<const transport::GatewayTransport>(std::move(transport).value()),
                         session_);
    connect("cap-1");
  }

  // Sets both fields every time, so a call without a second argument also ends an operator
  // session. A null token stands for a device that has not connected yet.
  void connect(std::optional<std::string> token, std::optional<std::string> operator_session = std::nullopt) {
    vesk::testing::run_async(session_->update([&](session::GatewaySession& s) {
      s.capability_token = token;
      s.operator_session_id = operator_session;
    }));
  }
  // All events share the nameless source and the same small payload. The discarded result would
  // name an evicted event; the tests push far too few to reach a bound.
  void push(std::string key, std::string kind = "order.created") {
    (void)outbox_->push(std::move(key), std::move(kind), json::Object{{"n", 1}}, 1000);
  }
  // Runs one whole pass. The qualified name is needed because this member hides the free function
  // it calls.
  void drain() { vesk::testing::run_async(vesk::outbox::drain(*outbox_)); }
  // Requests accumulate over the whole test, so expected counts include those of earlier passes.
  std::vector<vesk::testing::RecordedRequest> posts() const { return gateway_.requests_to("POST", routes::kEvents); }
  // Gives the key as sent, which is derived from the pushed one: compare it with wire_key("e3"),
  // not with "e3".
  static std::string key_of(const vesk::testing::RecordedRequest& r) {
    return json::parse(r.body)->find("idempotencyKey")->as_string();
  }
  static std::uint64_t attempt_of(const vesk::testing::RecordedRequest& r) {
    return json::parse(r.body)->find("attemptNumber")->as_uint();
  }

  // The proxy variables are unset so that the environment cannot redirect requests meant for the
  // local gateway. Members are initialized in declaration order, so this happens before the
  // constructor body builds the transport.
  vesk::testing::ScopedEnv no_http_proxy_{"http_proxy", std::nullopt};
  vesk::testing::ScopedEnv no_all_proxy_{"all_proxy", std::nullopt};
  vesk::testing::ScopedEnv no_all_proxy_upper_{"ALL_PROXY", std::nullopt};
  vesk::testing::LogCapture logs_;
  vesk::testing::FakeGateway gateway_;
  // Must stay declared after gateway_, which it is constructed from.
  SessionRoutes routes_;
  session::GatewaySessionHandle session_ = session::make_gateway_session("dev-1");
  std::shared_ptr<EventOutbox> outbox_;
};

TEST_F(DeliveryTest, ExpiredSessionOnTheThirdOfFiveHoldsTheRestOfThePass) {
  for (const char* k : {"e1", "e2", "e3", "e4", "e5"}) push(k);
  // Replies are used in order, one per post: e1 is accepted, e2 fails, and e3 gets the 401 that
  // ends the pass.
  routes_.queue_event_reply(SessionRoutes::event_ack("accepted"));
  routes_.queue_event_reply(FakeReply::with_status(500, "later"));
  routes_.queue_event_reply(FakeReply::with_status(401));
  drain();

  const auto sent = posts();
  ASSERT_EQ(sent.size(), 3u) << "nothing is posted for the fourth and fifth";
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer cap-1");
  EXPECT_EQ(sent[0].target, "/devices/dev-1/events");
  EXPECT_EQ(key_of(sent[2]), wire_key("e3"));
  EXPECT_EQ(logs_.count("outbox drain: auth expired \u2014 holding remaining events for token refresh"), 1);
  // Only e2 counts as a failed push; the 401 for e3 is reported by the holding line alone.
  EXPECT_EQ(logs_.count("device event push failed \u2014 will retry"), 1);

  // e2 failed and is retried; e3, e4, e5 are back unchanged, in order, and
  // ahead of what was pushed meanwhile.
  push("e6");
  auto queued = outbox_->take_all();
  EXPECT_EQ(keys(queued), (std::vector<std::string>{"e2", "e3", "e4", "e5", "e6"}));
  EXPECT_EQ(queued[0].attempts, 2u);
  // This is e3: it was posted, yet an expired session costs it no attempt. The next check is e5,
  // which was never posted.
  EXPECT_EQ(queued[1].attempts, 1u);
  EXPECT_EQ(queued[3].attempts, 1u);
}

TEST_F(DeliveryTest, WhatEachAnswerDoesToTheEvent) {
  // A rejection is final only for certain reasons; without a reason, or with "rate_limited", the
  // event goes back. Status 200 is not enough either: an empty body or one holding just a status
  // counts as a failed push. A null log means the retry must be silent.
  const struct {
    FakeReply reply;
    bool kept;  // back in the queue with attempts raised
    const char* log;
  } cases[] = {
      {SessionRoutes::event_ack("accepted"), false, "device event settled"},
      {SessionRoutes::event_ack("duplicate"), false, "device event settled"},
      {SessionRoutes::event_ack("rejected", "payload_too_large"), false,
       "device event permanently rejected \u2014 dead-lettered"},
      {SessionRoutes::event_ack("rejected", "idempotency_violation"), false,
       "device event permanently rejected \u2014 dead-lettered"},
      {SessionRoutes::event_ack("rejected"), true, nullptr},
      {SessionRoutes::event_ack("rejected", "rate_limited"), true, nullptr},
      {FakeReply::with_status(200, ""), true, "device event push failed \u2014 will retry"},
      {FakeReply::json(200, R"({"status":"accepted"})"), true, "device event push failed \u2014 will retry"},
      {FakeReply::with_status(503, "busy"), true,
       "error=unknown error: event push 503 Service Unavailable: busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body + " " + std::to_string(c.reply.status));
    logs_.clear();
    push("k");
    routes_.queue_event_reply(c.reply);
    drain();
    // Also empties the queue, so an event kept by this case is not posted again in the next one.
    auto queued = outbox_->take_all();
    EXPECT_EQ(queued.size(), c.kept ? 1u : 0u);
    if (c.kept && !queued.empty()) {
      EXPECT_EQ(queued[0].attempts, 2u);
    }
    if (c.log) {
      EXPECT_EQ(logs_.count(c.log), 1) << logs_.text();
    } else {
      EXPECT_EQ(logs_.text().find("device event"), std::string::npos) << logs_.text();
    }
  }
}

TEST_F(DeliveryTest, RetriedEventKeepsItsKeyWithTheNextAttemptNumber) {
  push("same");
  // Only the first pass has a scripted reply; the second gets the fake gateway's default answer,
  // which settles the event.
  routes_.queue_event_reply(FakeReply::with_status(502));
  drain();
  drain();
  const auto sent = posts();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(key_of(sent[0]), key_of(sent[1]));
  EXPECT_EQ(attempt_of(sent[0]), 1u);
  EXPECT_EQ(attempt_of(sent[1]), 2u);
  EXPECT_EQ(outbox_->pending_len(), 0u);
}

// What the pass has settled stops counting against the outbox's bounds at
// once; what it keeps counts until it is put back.
TEST_F(DeliveryTest, APassReleasesWhatItSettlesAsItGoes) {
  for (const char* k : {"e1", "e2", "e3", "e4"}) push(k);
  // The four events cost the same, as their keys have equal length and everything else matches, so
  // a quarter of the total is the cost of one.
  const std::size_t each = outbox_->held_bytes() / 4;
  std::vector<std::size_t> held_at_post;
  std::size_t post = 0;
  // Runs while the pass waits for its answer. Reading the held bytes here works because the outbox
  // lock is not held across a network call.
  gateway_.route("POST", routes::kEvents, [&](const vesk::testing::RecordedRequest&) {
    held_at_post.push_back(outbox_->held_bytes());
    // The second post fails and is kept; the others are accepted.
    return ++post == 2 ? FakeReply::with_status(503, "down") : SessionRoutes::event_ack("accepted");
  });
  drain();
  // All four are held at the first post; e1 is settled before the second; e2 fails and still
  // counts at the third; e3 is settled before the fourth. Once e4 is settled, only e2 remains.
  EXPECT_EQ(held_at_post, (std::vector<std::size_t>{4 * each, 3 * each, 3 * each, 2 * each}));
  EXPECT_EQ(outbox_->held_bytes(), each);
  EXPECT_EQ(outbox_->pending_len(), 1u);
}

TEST_F(DeliveryTest, HeldWithoutSpendingAttempts) {
  // Before the first connect: nothing posted, nothing said.
  connect(std::nullopt);
  push("a");
  drain();
  EXPECT_TRUE(posts().empty());
  EXPECT_EQ(logs_.text(), "");
  EXPECT_EQ(outbox_->pending_len(), 1u);

  // An empty device id: warned at every pass.
  connect("cap-1");
  vesk::testing::run_async(session_->update([](session::GatewaySession& s) { s.device_id.clear(); }));
  drain();
  drain();
  EXPECT_EQ(logs_.count("outbox drain: device_id empty \u2014 holding events (fail-closed)"), 2);
  EXPECT_TRUE(posts().empty());
  EXPECT_EQ(outbox_->pending_len(), 1u);
  // Restores the id, and the line below discards "a", so the next part starts with an empty queue.
  vesk::testing::run_async(session_->update([](session::GatewaySession& s) { s.device_id = "dev-1"; }));
  (void)outbox_->take_all();

  // A scan waits for an operator session; other kinds go.
  push("scan", "scan.event.captured");
  // Pushed behind the scan on purpose: a held scan must not stop the events after it, unlike an
  // expired session.
  push("order");
  drain();
  EXPECT_EQ(logs_.count("event requires an operator session but none is active"), 1);
  ASSERT_EQ(posts().size(), 1u);
  EXPECT_EQ(key_of(posts()[0]), wire_key("order"));
  auto held = outbox_->take_all();
  ASSERT_EQ(keys(held), std::vector<std::string>{"scan"});
  EXPECT_EQ(held[0].attempts, 1u);

  connect("cap-2", "op-1");
  // The check above took the scan out of the queue, so it has to go back before a pass can find
  // it.
  outbox_->put_back(std::move(held));
  drain();
  ASSERT_EQ(posts().size(), 2u);
  EXPECT_EQ(posts()[1].header("Authorization"), "Bearer cap-2");
  // The scan was queued before "op-1" existed, so the session is stamped at delivery, not at push.
  EXPECT_EQ(json::parse(posts()[1].body)->find("payload")->find("operatorSessionId")->as_string(), "op-1");
  EXPECT_EQ(outbox_->pending_len(), 0u);
}

TEST_F(DeliveryTest, FlusherPausesTwoSecondsBetweenPassesAndEndsOnStop) {
  vesk::testing::LoopHarness bench;
  runtime::StopRequest stop;
  bool ended = false;
  bench.spawn([&]() -> boost::asio::awaitable<void> {
    co_await flusher_task(outbox_, bench.sleeper(), stop);
    ended = true;
  });
  // Time may only be advanced once the task is asleep, otherwise the step would not count towards
  // its pause.
  ASSERT_TRUE(bench.run_until([&] { return bench.sleeper().sleeping() == 1; }));
  EXPECT_TRUE(posts().empty()) << "an empty queue makes a pass without a request";

  push("a");
  // One millisecond short of the pause: the push alone must not cut it short.
  bench.advance(1999ms);
  EXPECT_TRUE(posts().empty());
  bench.advance(1ms);
  ASSERT_TRUE(bench.run_until([&] { return posts().size() == 1 && bench.sleeper().sleeping() == 1; }));

  // Once the pause is over with nothing queued, nothing ticks: the next
  // event starts its pass at once, and the pause follows it again.
  bench.advance(2s);
  // No sleeper is left because the task now waits for the outbox's arrival signal, which is why
  // the next push is posted without advancing time.
  ASSERT_TRUE(bench.run_until([&] { return bench.sleeper().sleeping() == 0; }));
  push("b");
  ASSERT_TRUE(bench.run_until([&] { return posts().size() == 2 && bench.sleeper().sleeping() == 1; }));
  push("c");
  bench.advance(1999ms);
  EXPECT_EQ(posts().size(), 2u) << "passes stay two seconds apart";
  bench.advance(1ms);
  ASSERT_TRUE(bench.run_until([&] { return posts().size() == 3; }));

  stop.request();
  // Waits for the task to finish, since it refers to this test's local variables.
  ASSERT_TRUE(bench.run_until([&] { return ended; }));
}

}  // namespace
}  // namespace vesk::outbox

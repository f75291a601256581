// The calls of the session loop: the command pull, the device state report
// and the device events.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "client-core/session/core_error.h"
#include "client-core/transport/connect.h"
#include "client-core/transport/events.h"
#include "client-core/transport/module_set.h"
#include "client-core/transport/pull.h"
#include "client-core/transport/state.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/fake-gateway/session_routes.h"
#include "tests/support/heap_peak.h"
#include "tests/support/run_async.h"
#include "tests/support/temp_dir.h"

namespace vesk::transport {
namespace {

using command::DeviceCommandKind;
using session::CoreErrc;
using testing::FakeGateway;
using testing::FakeReply;
using testing::run_async;
namespace routes = testing::device_routes;

constexpr const char* kCommand = R"({"id":"c1","kind":"print.escpos","payload":{"a":1}})";

std::string error_of(const Result<std::optional<command::DeviceCommand>>& r) {
  return r.ok() ? "ok" : r.error().message();
}

TEST(PullReply, WhatABodyMeans) {
  const struct {
    const char* body;
    const char* expect;  // "none", "c1" (the command read), or the start of the error text
  } cases[] = {
      {"null", "none"},
      {R"({"command":null})", "none"},
      {kCommand, "c1"},
      {R"({"command":{"id":"c1","kind":"print.escpos","payload":{"a":1}}})", "c1"},
      {R"(["c1","print.escpos",{"a":1}])", "c1"},
      {R"({"id":"c1","kind":"print.escpos","payload":{"a":1},"newer_key":[1,2]})", "c1"},
      {R"({"id":"c1","kind":"print.escpos","payload":null})", "c1"},
      {R"({"id":"c1","kind":"print.unknown","payload":{}})", "json error: unknown DeviceCommandKind: print.unknown"},
      {R"({"id":"c1","id":"c2","kind":"print.escpos","payload":{}})", "json error: duplicate field `id`"},
      {R"({"command":{"id":"c1","kind":"print.escpos","payload":{},"payload":{}}})",
       "json error: duplicate field `payload`"},
      {R"({"id":"c1","kind":"print.escpos"})", "json error: missing field `payload`"},
      {R"(["c1","print.escpos"])", "json error: invalid length 2"},
      {R"(["c1","print.escpos",{},null,null,0,null,null,null,null,null,null,"thirteenth"])", "json error: trailing characters"},
      {"", "network error: error decoding response body: "},
      {"{not json", "network error: error decoding response body: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto read = read_pull_reply(c.body);
    const std::string expect = c.expect;
    if (expect == "none") {
      ASSERT_TRUE(read.ok()) << error_of(read);
      EXPECT_FALSE(read->has_value());
    } else if (expect == "c1") {
      ASSERT_TRUE(read.ok()) << error_of(read);
      ASSERT_TRUE(read->has_value());
      EXPECT_EQ((*read)->id, "c1");
      EXPECT_EQ((*read)->kind, DeviceCommandKind::PrintEscpos);
    } else {
      EXPECT_EQ(error_of(read).rfind(expect, 0), 0u) << error_of(read);
      if (!read.ok()) {
        EXPECT_TRUE(read.error().is(expect.starts_with("json") ? CoreErrc::Json : CoreErrc::Network));
      }
    }
  }
}

// The body's bytes do not bound what building its tree costs: a command of
// small numbers or empty objects holds some fifty times its text. Past the
// bound on values the answer is refused like one that is not JSON, whatever
// its values are.
TEST(PullReply, AnAnswerPastTheBoundOnValuesIsRefused) {
  const auto command_of = [](const std::string& unit, std::size_t count) {
    std::string payload = "[";
    for (std::size_t i = 0; i < count; ++i) payload += (i > 0 ? "," : "") + unit;
    return R"({"id":"c1","kind":"print.escpos","payload":)" + payload + "]}";
  };
  // The object, its three members' names, id, kind and the payload's array.
  constexpr std::size_t kAround = 7;
  auto within = read_pull_reply(command_of("{}", kMaxPullReplyValues - kAround));
  ASSERT_TRUE(within.ok()) << error_of(within);
  ASSERT_TRUE(within->has_value());
  EXPECT_EQ((*within)->payload.as_array().size(), kMaxPullReplyValues - kAround);
  auto past = read_pull_reply(command_of("0", kMaxPullReplyValues - kAround + 1));
  ASSERT_FALSE(past.ok());
  EXPECT_TRUE(past.error().is(CoreErrc::Network));
  EXPECT_EQ(error_of(past).rfind("network error: error decoding response body: more than 262144 values", 0), 0u)
      << error_of(past);
}

// The command's ids, names and time are short texts: each is read up to
// 255 bytes (a project's id up to the 1,024 a connect reply takes it at)
// and refused past them, as the command's reader refuses it (no
// report for it, a failed pull), wherever the command stands in the body.
TEST(PullReply, AShortTextPastItsBoundRefusesTheCommandAsItIsRead) {
  const auto command_with = [](const std::string& member) {
    return R"({"id":"c1","kind":"print.escpos","payload":{},)" + member + "}";
  };
  const std::string at(255, 'x');
  const std::string past(256, 'x');
  const struct {
    std::string body;
    const char* error;  // empty: read
  } cases[] = {
      {R"({"id":")" + at + R"(","kind":"print.escpos","payload":{}})", ""},
      {R"({"id":")" + past + R"(","kind":"print.escpos","payload":{}})",
       "json error: field `id` is longer than 255 bytes at line 1 column 7"},
      {R"({"command":[")" + past + R"(","print.escpos",{}]})",
       "json error: field `id` is longer than 255 bytes at line 1 column 13"},
      {command_with(R"("correlation_id":")" + past + "\""), "json error: field `correlation_id` is longer than 255"},
      {command_with(R"("station":")" + past + "\""), "json error: field `station` is longer than 255"},
      {command_with(R"("created_at":")" + past + "\""), "json error: field `created_at` is longer than 255"},
      {command_with(R"("project_id":")" + std::string(1024, 'p') + "\""), ""},
      {command_with(R"("project_id":")" + std::string(1025, 'p') + "\""),
       "json error: field `project_id` is longer than 1024"},
      {command_with(R"("operator":{"id":")" + at + R"(","roles":[")" + at + R"("]})"), ""},
      {command_with(R"("operator":{"id":")" + past + R"("})"), "json error: field `id` is longer than 255"},
      {command_with(R"("operator":{"id":"o","roles":["r",")" + past + R"("]})"),
       "json error: field `roles` is longer than 255"},
      // The payload's texts are the handler's to judge.
      {R"({"id":"c1","kind":"print.escpos","payload":{"text":")" + past + R"("}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    auto read = read_pull_reply(c.body);
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(read.ok()) << error_of(read);
      EXPECT_TRUE(read->has_value());
      continue;
    }
    ASSERT_FALSE(read.ok());
    EXPECT_TRUE(read.error().is(CoreErrc::Json)) << error_of(read);
    EXPECT_EQ(error_of(read).rfind(c.error, 0), 0u) << error_of(read);
  }
}

// A command id of 20 MiB is refused without a copy of it: the read holds
// little beside the answer itself.
TEST(PullReply, ALongIdIsRefusedWithoutBeingHeld) {
  if (!testing::HeapPeak::available()) GTEST_SKIP() << "needs the address sanitizer's allocator count";
  const std::string body = R"({"id":")" + std::string(20u << 20, 'i') + R"(","kind":"print.escpos","payload":{}})";
  testing::HeapPeak peak;
  auto read = read_pull_reply(body);
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(read.error().is(CoreErrc::Json));
  EXPECT_LT(peak.highest(), 1u << 20);
}

// A command's payload is its handler's data (a module's, a data
// operation's document): the names inside it are its own, as its texts
// are, read however long as they were before the bound on the names of
// what an answer keeps. A payload with a member named by a long path or
// a sentence runs, not refused at every pull and offered again for ever.
TEST(PullReply, ThePayloadsMemberNamesAreItsData) {
  const std::string name(300, 'k');
  const std::string body = R"({"id":"c1","kind":"data.mutate","payload":{"row":{")" + name + R"(":1}}})";
  auto read = read_pull_reply(body);
  ASSERT_TRUE(read.ok()) << error_of(read);
  ASSERT_TRUE(read->has_value());
  const json::Value* row = (*read)->payload.find("row");
  ASSERT_NE(row, nullptr);
  EXPECT_NE(row->find(name), nullptr);
  // The command's own unknown members are still skipped, however long.
  auto wrapped = read_pull_reply(R"({"command":{"id":"c1","kind":"print.escpos","payload":{")" + name +
                                 R"(":1},")" + name + R"(":2}})");
  ASSERT_TRUE(wrapped.ok()) << error_of(wrapped);
  EXPECT_NE((*wrapped)->payload.find(name), nullptr);
}

TEST(PullReply, NullPayloadIsKeptAsNull) {
  auto read = read_pull_reply(R"({"id":"c1","kind":"config.reload","payload":null,"attempts":2})");
  ASSERT_TRUE(read.ok() && read->has_value());
  EXPECT_TRUE((*read)->payload.is_null());
  EXPECT_EQ((*read)->attempts, 2u);
}

class SessionCallsTest : public ::testing::Test {
 protected:
  GatewayTransport transport() { return *new_gateway_transport(gateway_.base_url() + "//", "1.8.18"); }

  Result<std::optional<command::DeviceCommand>> pull(std::optional<std::string> station = std::nullopt,
                                                     std::string device = "dev-1") {
    return run_async(pull_next_command(transport(), device, std::move(station), "tok"));
  }

  testing::ScopedEnv no_http_proxy_{"http_proxy", std::nullopt};
  testing::ScopedEnv no_all_proxy_{"all_proxy", std::nullopt};
  testing::ScopedEnv no_all_proxy_upper_{"ALL_PROXY", std::nullopt};
  FakeGateway gateway_;
};

TEST_F(SessionCallsTest, PullAsksToWaitTwentySecondsWithTheBearer) {
  gateway_.route("GET", routes::kPull, FakeReply::with_status(204));
  ASSERT_TRUE(pull().ok());
  ASSERT_TRUE(pull("till 1&x=y").ok());
  ASSERT_TRUE(pull(std::nullopt, "a/b").ok());
  const auto sent = gateway_.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].target, "/devices/dev-1/commands/next?wait=20");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(sent[0].header("x-client-version"), "1.8.18");
  // Ordinary ids go in unchanged; none can reshape the request.
  EXPECT_EQ(sent[1].target, "/devices/dev-1/commands/next?station=till%201%26x%3Dy&wait=20");
  EXPECT_EQ(sent[2].target, "/devices/a%2Fb/commands/next?wait=20");
}

TEST_F(SessionCallsTest, PullAnswers) {
  gateway_.script("GET", routes::kPull,
                  {FakeReply::with_status(204), FakeReply::json(200, testing::wrapped_command(kCommand)),
                   FakeReply::json(200, "null"), FakeReply::with_status(401, "expired"),
                   FakeReply::with_status(503, "busy"), FakeReply::with_status(200, ""),
                   FakeReply::with_status(299, kCommand)});
  auto none = pull();
  ASSERT_TRUE(none.ok() && !none->has_value());
  auto command = pull();
  ASSERT_TRUE(command.ok() && command->has_value());
  EXPECT_EQ((*command)->payload, json::Value(json::Object{{"a", 1}}));
  auto null_body = pull();
  ASSERT_TRUE(null_body.ok() && !null_body->has_value());
  EXPECT_EQ(error_of(pull()), "gateway auth expired (401)");
  EXPECT_EQ(error_of(pull()), "unknown error: pull 503 Service Unavailable: busy");
  auto empty = pull();
  EXPECT_TRUE(!empty.ok() && empty.error().is(CoreErrc::Network)) << error_of(empty);
  auto other_2xx = pull();
  ASSERT_TRUE(other_2xx.ok() && other_2xx->has_value()) << error_of(other_2xx);
}

TEST_F(SessionCallsTest, PullThatNeverAnswersIsANetworkError) {
  gateway_.route("GET", routes::kPull, FakeReply::close());
  auto r = pull();
  EXPECT_TRUE(!r.ok() && r.error().is(CoreErrc::Network)) << error_of(r);
}

TEST_F(SessionCallsTest, StateReportPostsToTheDeviceFreePath) {
  gateway_.script("POST", routes::kState,
                  {FakeReply::with_status(204), FakeReply::with_status(401), FakeReply::with_status(500, "boom")});
  auto post = [&] { return run_async(post_device_state(transport(), "tok", R"({"moduleHealth":[]})")); };
  ASSERT_TRUE(post().ok());
  auto expired = post();
  EXPECT_TRUE(!expired.ok() && expired.error().is(CoreErrc::AuthExpired));
  auto other = post();
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(), "unknown error: state 500 Internal Server Error: boom");

  const auto sent = gateway_.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].target, "/devices/state");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].body, R"({"moduleHealth":[]})");
}

TEST_F(SessionCallsTest, EventPushReadsTheAcknowledgement) {
  gateway_.script("POST", routes::kEvents,
                  {FakeReply::json(200, R"({"idempotencyKey":"K","status":"duplicate","reason":null,"x":1})"),
                   FakeReply::json(201, R"({"idempotencyKey":"K","status":"rejected","reason":"payload_too_large",
                                           "serverEventId":"s9"})"),
                   FakeReply::with_status(200, ""), FakeReply::json(200, R"({"status":"accepted"})"),
                   FakeReply::with_status(401), FakeReply::with_status(503, "busy")});
  auto push = [&] { return run_async(push_device_event(transport(), "dev 1", "tok", R"({"kind":"k"})")); };
  auto duplicate = push();
  ASSERT_TRUE(duplicate.ok()) << duplicate.error().message();
  EXPECT_EQ(duplicate->status, "duplicate");
  EXPECT_EQ(duplicate->reason, std::nullopt);
  auto rejected = push();
  ASSERT_TRUE(rejected.ok());
  EXPECT_EQ(rejected->reason, "payload_too_large");
  EXPECT_EQ(rejected->server_event_id, "s9");
  for (int i = 0; i < 2; ++i) {
    auto unreadable = push();
    EXPECT_TRUE(!unreadable.ok() && unreadable.error().is(CoreErrc::Network));
  }
  auto expired = push();
  EXPECT_TRUE(!expired.ok() && expired.error().is(CoreErrc::AuthExpired));
  auto busy = push();
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().message(), "unknown error: event push 503 Service Unavailable: busy");

  const auto sent = gateway_.requests();
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[0].target, "/devices/dev%201/events");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(sent[0].body, R"({"kind":"k"})");
}

// Every event is answered by an acknowledgement, so what one may cost is
// bounded: past its bytes or its values it is unreadable, and the event is
// retried like one whose answer was lost.
TEST_F(SessionCallsTest, EventPushRefusesAnAcknowledgementPastItsBounds) {
  std::string many_values = R"({"idempotencyKey":"K","status":"accepted","x":[0)";
  for (std::size_t i = 0; i < kMaxEventAckValues; ++i) many_values += ",0";
  many_values += "]}";
  const std::string long_text =
      R"({"idempotencyKey":"K","status":"accepted","serverEventId":")" + std::string(kMaxEventAckBytes, 's') + "\"}";
  gateway_.script("POST", routes::kEvents,
                  {FakeReply::json(200, many_values), FakeReply::json(200, long_text),
                   FakeReply::json(200, R"({"idempotencyKey":"K","status":"accepted","x":[0,0,0]})")});
  auto push = [&] { return run_async(push_device_event(transport(), "dev-1", "tok", R"({"kind":"k"})")); };
  auto dense = push();
  ASSERT_FALSE(dense.ok());
  EXPECT_TRUE(dense.error().is(CoreErrc::Network));
  EXPECT_NE(dense.error().message().find("event ack unreadable: more than 1024 values"), std::string::npos)
      << dense.error().message();
  auto long_one = push();
  ASSERT_FALSE(long_one.ok());
  EXPECT_TRUE(long_one.error().is(CoreErrc::Network)) << long_one.error().message();
  auto ordinary = push();
  ASSERT_TRUE(ordinary.ok()) << ordinary.error().message();
  EXPECT_EQ(ordinary->status, "accepted");
}

// `count` zeros as one array, nested in `depth` arrays.
std::string zeros(std::size_t count, std::size_t depth = 1) {
  std::string out(depth, '[');
  for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "0" : ",0";
  out.append(depth, ']');
  return out;
}

// Connect replies and module sets past their bytes or their values, and a
// policy whose free `extra` is too deep or too full, are unreadable: the
// loop backs off as for a pull. Each counts at least its route's value
// bound, so the loop's pace meets a gateway that sends them at every cycle
// however cheaply they are refused; an ordinary answer counts what it holds.
// What the connect reply hands on unread (a module's configuration and
// policies, a data operation catalog) is its owner's data: a member named by
// a long path there is read as it was before, not an unreadable reply that
// leaves the agent unconnected at every try.
TEST_F(SessionCallsTest, AConnectReplysDataKeptWholeKeepsItsLongMemberNames) {
  const std::string name(300, 'k');
  const std::string module = R"({"moduleId":"m","version":"1","origin":"project","projectId":"p","moduleConfig":{")" +
                             name + R"(":1}})";
  gateway_.route("POST", "/devices/connect",
                 FakeReply::json(200, R"({"capability_token":"cap","desired_modules":[)" + module +
                                          R"(],"data_operation_catalogs":[{")" + name + R"(":1}]})"));
  auto reply = run_async(post_connect(transport(), "boot", "{}"));
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  ASSERT_EQ(reply->desired_modules.size(), 1u);
  EXPECT_NE(reply->desired_modules[0].module_config.find(name), nullptr);
  ASSERT_EQ(reply->data_operation_catalogs.size(), 1u);
  EXPECT_NE(reply->data_operation_catalogs[0].find(name), nullptr);
}

TEST_F(SessionCallsTest, ConnectRepliesAndModuleSetsPastTheirBoundsAreUnreadableAndCountTheirBound) {
  // Texts at their bounds are read.
  {
    GatewayTransport t = transport();
    gateway_.route("POST", "/devices/connect",
                   FakeReply::json(200, R"({"capability_token":")" + std::string(16 * 1024, 't') +
                                            R"(","session_id":")" + std::string(1024, 's') + "\"}"));
    auto within = run_async(post_connect(t, "boot", "{}"));
    ASSERT_TRUE(within.ok()) << within.error().message();
    EXPECT_EQ(within->capability_token.size(), 16u * 1024);
  }
  auto policy_with_extra = [](const std::string& extra) {
    return R"({"capability_token":"cap","policy_by_project":{"p":{"schemaVersion":"v1","deviceType":"pos",)"
           R"("policyRevision":"r1","capabilities":{},"extra":{"x":)" +
           extra + "}}}}";
  };
  const std::string set_head = R"({"revision":2,"set_digest":"d","x":)";
  struct Case {
    const char* name;
    bool connect;
    std::string body;
    const char* says;  // in the error's text; empty: any
  };
  const Case cases[] = {
      {"connect, values", true, R"({"capability_token":"cap","x":)" + zeros(70'000) + "}", "more than 65536 values"},
      {"connect, bytes", true, R"({"capability_token":"cap","x":)" + zeros(1'100'000) + "}", ""},
      {"connect, deep extra", true, policy_with_extra(zeros(1, 40)), "deeper than 32 levels"},
      {"connect, full extra", true, policy_with_extra(zeros(20'000)), "more than 16384 values"},
      // A token that would go out as a header of every call, and the
      // reply's other texts.
      {"connect, 1.5 MB token", true, R"({"capability_token":")" + std::string(1'500'000, 't') + "\"}",
       "capability_token: 1500000 bytes, more than 16384"},
      {"connect, long session id", true, R"({"capability_token":"cap","session_id":")" + std::string(1025, 's') + "\"}",
       "session_id: 1025 bytes, more than 1024"},
      {"connect, long project name", true,
       R"({"capability_token":"cap","policy_status_by_project":{")" + std::string(2000, 'p') + R"(":"ok"}})",
       "policy_status_by_project: 2000 bytes, more than 1024"},
      {"module set, values", false, set_head + zeros(70'000) + "}", "more than 65536 values"},
      {"module set, bytes", false, set_head + zeros(1'100'000) + "}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayTransport t = transport();
    gateway_.route("POST", "/devices/connect", FakeReply::json(200, c.body));
    gateway_.route("GET", "/devices/*/module-set", FakeReply::json(200, c.body));
    const Error error = c.connect ? run_async(post_connect(t, "boot", "{}")).error()
                                  : run_async(fetch_module_set(t, "dev-1", "tok")).error();
    EXPECT_TRUE(error.is(CoreErrc::Network)) << error.message();
    EXPECT_NE(error.message().find(c.says), std::string::npos) << error.message();
    ASSERT_NE(t.costs, nullptr);
    EXPECT_GE(t.costs->values.load(), 65'536u);
    EXPECT_EQ(t.costs->unreadable.load(), 1u);
  }
  GatewayTransport t = transport();
  gateway_.route("POST", "/devices/connect", FakeReply::json(200, policy_with_extra(zeros(100, 8))));
  auto ordinary = run_async(post_connect(t, "boot", "{}"));
  ASSERT_TRUE(ordinary.ok()) << ordinary.error().message();
  EXPECT_EQ(t.costs->unreadable.load(), 0u);
  EXPECT_LT(t.costs->values.load(), 200u);
  EXPECT_GT(t.costs->values.load(), 100u);
}

// A report route reads of a failure's body only what its text shows.
TEST_F(SessionCallsTest, AReportRouteReadsOnlyTheShownBeginningOfAFailurePage) {
  gateway_.route("POST", "/devices/state", FakeReply::with_status(503, std::string(64 * 1024, 'p')));
  auto post = run_async(post_device_state(transport(), "tok", "{}"));
  ASSERT_FALSE(post.ok());
  EXPECT_NE(post.error().message().find("[body cut after 1024 bytes]"), std::string::npos);
  EXPECT_LT(post.error().message().size(), 1200u);
}

}  // namespace
}  // namespace vesk::transport

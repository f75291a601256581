/*
 * Checks the answers of the fiscal handler from the outside: a valid payload is denied as dormant,
 * a faulty one is invalid with the exact text of its first fault. Payloads are edited copies of
 * one valid sample, so each case differs from an accepted command only by its own edit. The last
 * tests call `run` directly and go through the handler registry.
 */
#include "host-agent/fiscal-effect/handler.h"

#include <gtest/gtest.h>

#include <string>

#include "host-agent/fiscal-effect/tests/sample.h"
#include "client-core/handlers/registry.h"
#include "tests/support/run_async.h"

namespace vesk::fiscal_effect {
namespace {

using handlers::Denied;
using handlers::HandlerOutput;
using handlers::Invalid;

command::DeviceCommand fiscal_command(json::Value payload) {
  command::DeviceCommand cmd;
  cmd.id = "cmd-fiscal-1";
  cmd.kind = command::DeviceCommandKind::FiscalRtEmit;
  cmd.payload = std::move(payload);
  return cmd;
}

// Runs the coroutine to its end on a new handler, so no state can pass from one case to the next.
HandlerOutput handle(const command::DeviceCommand& cmd) {
  FiscalRtEmitHandler handler(FiscalSigningReadiness::unavailable());
  return vesk::testing::run_async(handler.handle(cmd, {}));
}

TEST(FiscalRtEmitHandler, AValidCommandMeetsTheDormantRefusal) {
  const auto cmd = fiscal_command(testing::valid_payload());
  const HandlerOutput out = handle(cmd);
  ASSERT_TRUE(std::holds_alternative<Denied>(out)) << out.index();
  EXPECT_EQ(std::get<Denied>(out).message, "fiscal.rt.emit refused: device signing identity unavailable (dormant)");
  EXPECT_EQ(cmd.payload, testing::valid_payload());  // read, never changed
}

TEST(FiscalRtEmitHandler, FaultsAreInvalidPayloads) {
  // Takes a new valid payload each time and hands its top-level object to the edit, so cases
  // cannot affect one another.
  auto with = [](auto edit) {
    json::Value p = testing::valid_payload();
    edit(p.as_object());
    return p;
  };
  struct Case {
    const char* name;
    json::Value payload;
    std::string message;
  };
  // The first three rows fail while the payload is read. The others are well-formed records and
  // fail in the validation, which is why their messages speak of lengths, ranges and sums.
  const Case cases[] = {
      {"no payload", json::Value(),
       "invalid fiscal.rt.emit payload: invalid type: null, expected struct FiscalRtEmitCommand"},
      {"no intent", with([](json::Object& o) { o.erase("intent"); }),
       "invalid fiscal.rt.emit payload: missing field `intent`"},
      {"unknown key", with([](json::Object& o) { o.set("note", "x"); }),
       "invalid fiscal.rt.emit payload: unknown field `note`, expected one of `schemaVersion`, `deviceId`, "
       "`idempotencyKey`, `intent`, `payloadHash`, `saleId`, `expectedRtSerial`, `attemptNumber`"},
      {"attempt 0", with([](json::Object& o) { o.set("attemptNumber", 0); }),
       "invalid fiscal.rt.emit payload: command.attemptNumber 0 not in 1..=MAX_SAFE_INTEGER"},
      {"65 astral characters in deviceId",
       with([](json::Object& o) {
         std::string id;
         // Each of these characters takes two UTF-16 units and four UTF-8 bytes. 65 characters
         // would fit the limit of 128, but 130 units or 260 bytes do not, so the length is not
         // counted in characters.
         for (int i = 0; i < 65; ++i) id += "\xF0\x9F\x98\x80";
         o.set("deviceId", id);
       }),
       "invalid fiscal.rt.emit payload: command.deviceId length not in 1..=128"},
      {"bucket short of the lines",
       with([](json::Object& o) {
         // One cent less tax makes the bucket 10000 + 2199 = 12199, while the lines at that rate
         // still add up to 12200.
         o.find("intent")->as_object().find("vatBreakdown")->as_array()[0].as_object().set("taxCents", 2199);
       }),
       "invalid fiscal.rt.emit payload: rate 2200bps: lines gross 12200 != bucket 12199"},
      {"payments short of the total",
       with([](json::Object& o) {
         // With the other payment of 2200 the sum is 12000, which is 200 short of the total.
         o.find("intent")->as_object().find("payments")->as_array()[1].as_object().set("amountCents", 9800);
       }),
       "invalid fiscal.rt.emit payload: sum(payments)=12000 != grandTotalCents=12200"},
  };
  for (const Case& c : cases) {
    const HandlerOutput out = handle(fiscal_command(c.payload));
    // Stops at the first wrong alternative, because std::get below would throw on it.
    ASSERT_TRUE(std::holds_alternative<Invalid>(out)) << c.name << " gave alternative " << out.index();
    EXPECT_EQ(std::get<Invalid>(out).message, c.message) << c.name;
  }
}

TEST(FiscalRtEmitHandler, LooksOnlyAtThePayload) {
  // Kind, project and id are all made wrong or empty, yet the answer stays that of a valid
  // command.
  auto cmd = fiscal_command(testing::valid_payload());
  cmd.kind = command::DeviceCommandKind::PrintEscpos;
  cmd.project_id.reset();
  cmd.id.clear();
  const HandlerOutput out = run(*FiscalSigningReadiness::unavailable(), cmd);
  ASSERT_TRUE(std::holds_alternative<Denied>(out));
  EXPECT_EQ(std::get<Denied>(out).message, kDormantRefusal);
}

TEST(FiscalRtEmitHandler, RegistersUnderItsKind) {
  handlers::HandlerRegistry registry;
  register_handler(registry, command::DeviceCommandKind::FiscalRtEmit,
                   std::make_unique<FiscalRtEmitHandler>(FiscalSigningReadiness::unavailable()));
  handlers::CommandHandler* h = lookup_handler(registry, command::DeviceCommandKind::FiscalRtEmit);
  ASSERT_NE(h, nullptr);
  // A null payload is enough here: the Invalid answer shows that the registered handler was found
  // and really ran.
  const auto cmd = fiscal_command(json::Value());
  EXPECT_TRUE(std::holds_alternative<Invalid>(vesk::testing::run_async(h->handle(cmd, {}))));
}

}  // namespace
}  // namespace vesk::fiscal_effect

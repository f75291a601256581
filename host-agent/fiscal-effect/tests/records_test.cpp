/*
 * Checks how JSON becomes fiscal records: the complete command, defaults for absent and null
 * members, the exact reader errors and the positional array form. Most cases take the valid
 * sample, change members by dotted path with `at` and `erase`, and read the result. Amounts and
 * ranges play no part, since the reader only judges shape and type; even a negative attempt number
 * is read.
 */
#include "host-agent/fiscal-effect/records.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "host-agent/fiscal-effect/tests/sample.h"

namespace vesk::fiscal_effect {
namespace {

using json::Array;
using json::Value;
using testing::parse_or_die;
using testing::valid_payload;

// The member at a dotted path ("intent.lines.2.vatRateBps"); numeric parts
// index arrays. A missing last member is created.
Value& at(Value& root, std::string_view path) {
  Value* v = &root;
  while (!path.empty()) {
    const std::size_t dot = path.find('.');
    const std::string part(path.substr(0, dot));
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    if (Array* a = v->if_array()) {
      // The index is not checked, so the path must name an element the sample has; std::stoul
      // throws if the part is not a number.
      v = &(*a)[std::stoul(part)];
    } else {
      Value* m = v->as_object().find(part);
      // The new member starts as null and is returned by reference, so an assignment to the result
      // of `at` either replaces a member or adds one.
      v = m != nullptr ? m : &v->as_object().set(part, Value());
    }
  }
  return *v;
}

// Splits at the last dot: "intent.currency" erases `currency` from the object at "intent", and a
// path without a dot erases from the root. The parent has to be an object, so list elements cannot
// be removed this way.
void erase(Value& root, std::string_view path) {
  const std::size_t dot = path.rfind('.');
  Value& parent = dot == std::string_view::npos ? root : at(root, path.substr(0, dot));
  parent.as_object().erase(dot == std::string_view::npos ? path : path.substr(dot + 1));
}

// A successful read yields the word "read", so a case that wrongly passes shows up as a plain
// mismatch and the error is not touched.
std::string read_error(const Value& payload) {
  auto r = read_emit_command(payload);
  return r.ok() ? "read" : r.error().message();
}

TEST(FiscalRecords, ReadsTheCompleteCommand) {
  auto r = read_emit_command(valid_payload());
  ASSERT_TRUE(r.ok()) << r.error().message();
  const FiscalRtEmitCommand& c = *r;
  EXPECT_EQ(c.schema_version, "fiscal-rt/v1");
  EXPECT_EQ(c.device_id, "dev-7f3a");
  // Comparing an optional with a text also fails when the optional is empty, so presence needs no
  // check of its own.
  EXPECT_EQ(c.sale_id, "S-0001");
  EXPECT_EQ(c.attempt_number, 1);
  ASSERT_EQ(c.intent.lines.size(), 3u);
  // The last two bytes are one accented letter in UTF-8 and have to arrive unchanged.
  EXPECT_EQ(c.intent.lines[0].description, "Caff\xC3\xA8");
  EXPECT_EQ(c.intent.lines[1].stock_item_id, "sku-9");
  EXPECT_EQ(c.intent.lines[2].stock_item_id, std::nullopt);
  ASSERT_EQ(c.intent.vat_breakdown.size(), 1u);
  EXPECT_EQ(c.intent.vat_breakdown[0].tax_cents, 2200);
  EXPECT_EQ(c.intent.vat_breakdown[0].nature, std::nullopt);
  ASSERT_EQ(c.intent.payments.size(), 2u);
  EXPECT_EQ(c.intent.payments[1].method, "card");
  EXPECT_EQ(c.intent.grand_total_cents, 12200);
  EXPECT_EQ(c.intent.lottery_code, "AB12CD34");
}

// Members held in a std::optional accept both a missing key and null. `attemptNumber` and
// `currency` are plain values: a missing key leaves their defaults 1 and "EUR", while null is an
// error, as the table of reader errors shows.
TEST(FiscalRecords, AbsentAndNullMembersTakeTheirDefaults) {
  Value p = valid_payload();
  erase(p, "attemptNumber");
  erase(p, "saleId");
  at(p, "expectedRtSerial") = nullptr;
  erase(p, "intent.currency");
  at(p, "intent.lotteryCode") = nullptr;
  at(p, "intent.vatBreakdown.0.nature") = nullptr;
  auto r = read_emit_command(p);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->attempt_number, 1);
  EXPECT_EQ(r->sale_id, std::nullopt);
  EXPECT_EQ(r->expected_rt_serial, std::nullopt);
  EXPECT_EQ(r->intent.currency, "EUR");
  EXPECT_EQ(default_currency(), "EUR");
  EXPECT_EQ(r->intent.lottery_code, std::nullopt);
  EXPECT_EQ(r->intent.vat_breakdown[0].nature, std::nullopt);

  // An empty text is a text, not nothing; a negative attempt is read and
  // left to the validation.
  at(p, "saleId") = "";
  at(p, "intent.lines.0.stockItemId") = "";
  at(p, "attemptNumber") = -3;
  at(p, "intent.lines") = Array{};
  // Reads the same payload again, with the edits of the first half still in it.
  r = read_emit_command(p);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->sale_id, "");
  EXPECT_EQ(r->attempt_number, -3);
  EXPECT_TRUE(r->intent.lines.empty());
}

// The texts are compared in full, so they also fix which fault is reported when a payload has
// several. Each edit is applied to a new valid payload.
TEST(FiscalRecords, ReaderErrors) {
  struct Case {
    const char* name;
    std::function<void(Value&)> edit;
    std::string error;
  };
  // The value in the row above i64 is 2^63, one more than the largest signed 64-bit number. It is
  // parsed from text because it does not fit std::int64_t.
  const Case cases[] = {
      {"payload null", [](Value& p) { p = nullptr; },
       "invalid type: null, expected struct FiscalRtEmitCommand"},
      {"payload string", [](Value& p) { p = "emit"; },
       "invalid type: string \"emit\", expected struct FiscalRtEmitCommand"},
      {"unknown key in the command", [](Value& p) { at(p, "note") = "hi"; },
       "unknown field `note`, expected one of `schemaVersion`, `deviceId`, `idempotencyKey`, `intent`, "
       "`payloadHash`, `saleId`, `expectedRtSerial`, `attemptNumber`"},
      {"unknown key in a payment", [](Value& p) { at(p, "intent.payments.1.x") = 1; },
       "unknown field `x`, expected `method` or `amountCents`"},
      {"unknown key in a line", [](Value& p) { at(p, "intent.lines.2.vat") = 1; },
       "unknown field `vat`, expected one of `description`, `quantityMilli`, `unitPriceCents`, "
       "`lineTotalCents`, `vatRateBps`, `fiscalDepartment`, `stockItemId`"},
      {"unknown key in a VAT entry", [](Value& p) { at(p, "intent.vatBreakdown.0.Nature") = "N4"; },
       "unknown field `Nature`, expected one of `vatRateBps`, `taxableCents`, `taxCents`, `nature`"},
      {"unknown key in the intent", [](Value& p) { at(p, "intent.total") = 1; },
       "unknown field `total`, expected one of `schemaVersion`, `projectId`, `storeId`, `registerId`, "
       "`operatorId`, `localTimestamp`, `currency`, `lines`, `vatBreakdown`, `payments`, `grandTotalCents`, "
       "`lotteryCode`"},
      {"smallest key decides: unknown before a bad type",
       [](Value& p) {
         // Members are visited in ascending key order, so `aaa` comes before `deviceId` and its
         // error is the one reported.
         at(p, "aaa") = 1;
         at(p, "deviceId") = 5;
       },
       "unknown field `aaa`, expected one of `schemaVersion`, `deviceId`, `idempotencyKey`, `intent`, "
       "`payloadHash`, `saleId`, `expectedRtSerial`, `attemptNumber`"},
      {"member errors before missing fields",
       [](Value& p) {
         // The wrong type is met while the present members are visited; missing ones are looked
         // for only afterwards.
         at(p, "deviceId") = 5;
         erase(p, "payloadHash");
       },
       "invalid type: integer `5`, expected a string"},
      {"missing fields in declaration order",
       [](Value& p) {
         // `intent` is declared before `payloadHash`, so it is the one named, whatever the order
         // of the erasures.
         erase(p, "payloadHash");
         erase(p, "intent");
       },
       "missing field `intent`"},
      {"attemptNumber null", [](Value& p) { at(p, "attemptNumber") = nullptr; },
       "invalid type: null, expected i64"},
      {"attemptNumber fraction", [](Value& p) { at(p, "attemptNumber") = 2.5; },
       "invalid type: floating point `2.5`, expected i64"},
      {"attemptNumber above i64",
       [](Value& p) { at(p, "attemptNumber") = parse_or_die("9223372036854775808"); },
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"currency null", [](Value& p) { at(p, "intent.currency") = nullptr; },
       "invalid type: null, expected a string"},
      {"required text null", [](Value& p) { at(p, "intent.lines.1.description") = nullptr; },
       "invalid type: null, expected a string"},
      {"lines as an object", [](Value& p) { at(p, "intent.lines") = json::Object{}; },
       "invalid type: map, expected a sequence"},
      {"a payment that is a string", [](Value& p) { at(p, "intent.payments.0") = "cash"; },
       "invalid type: string \"cash\", expected struct FiscalRtPayment"},
      {"the first bad element ends the list",
       [](Value& p) {
         // Reading stops at element 1 with the boolean, so the string in element 2 is never
         // reported.
         at(p, "intent.lines.1.fiscalDepartment") = true;
         at(p, "intent.lines.2.fiscalDepartment") = "x";
       },
       "invalid type: boolean `true`, expected i64"},
  };
  for (const Case& c : cases) {
    Value p = valid_payload();
    c.edit(p);
    EXPECT_EQ(read_error(p), c.error) << c.name;
  }
}

TEST(FiscalRecords, PositionalArrays) {
  // Optional values at the end may be left out at each level: the line has 6 of its 7 values, the
  // VAT entry 3 of 4 and the intent 11 of 12. `currency` lies in the middle and has to be sent to
  // reach the values after it.
  const std::string intent = R"(["fiscal-rt/v1","p","s","r","o","2024-05-01T10:00:00","EUR",)"
                             R"([["Pane",1000,150,150,400,1]],[[400,144,6]],[["cash",150]],150])";
  // Five of the eight values are sent. The three left out are optional, and the attempt number
  // falls back to 1.
  auto r = read_emit_command(
      parse_or_die(R"(["fiscal-rt/v1","dev","key",)" + intent + ",\"" + std::string(64, '0') + "\"]"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->attempt_number, 1);
  EXPECT_EQ(r->sale_id, std::nullopt);
  EXPECT_EQ(r->expected_rt_serial, std::nullopt);
  EXPECT_EQ(r->intent.lines.at(0).vat_rate_bps, 400);
  EXPECT_EQ(r->intent.lines.at(0).stock_item_id, std::nullopt);
  EXPECT_EQ(r->intent.vat_breakdown.at(0).nature, std::nullopt);
  EXPECT_EQ(r->intent.lottery_code, std::nullopt);

  const std::string hash(64, '0');
  // Four values end before the required `payloadHash`, and nine are one more than the record
  // declares. The first message gives the position where reading stopped, the second the full
  // length of the array.
  const std::pair<std::string, std::string> cases[] = {
      {R"(["fiscal-rt/v1","dev","key",)" + intent + "]",
       "invalid length 4, expected struct FiscalRtEmitCommand with 8 elements"},
      {R"(["fiscal-rt/v1","dev","key",)" + intent + ",\"" + hash + R"(","s","e",1,"extra"])",
       "invalid length 9, expected fewer elements in array"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(read_error(parse_or_die(text)), error) << text;

  // An intent needs its first eleven values (currency included, as the
  // seventh); six stop at `lines`, position 7.
  auto short_intent = read_sale_intent(parse_or_die(R"(["fiscal-rt/v1","p","s","r","o","2024-05-01T10:00:00"])"));
  ASSERT_FALSE(short_intent.ok());
  // The 7 is not the number of values sent, which is six. `currency` at position 6 takes its
  // default, so the first required value found missing is at position 7, counted from zero.
  EXPECT_EQ(short_intent.error().message(), "invalid length 7, expected struct FiscalRtSaleIntent with 12 elements");

  // The entry ends before `taxCents` at position 2. `nature` is optional but still counts among
  // the 4 elements in the message.
  auto buckets = read_vat_bucket(parse_or_die(R"([[2200,100]])"));
  ASSERT_FALSE(buckets.ok());
  EXPECT_EQ(buckets.error().message(), "invalid length 2, expected struct FiscalRtVatBucket with 4 elements");
  // Elements of one list may mix the array and the object form. The first line is complete; the
  // second has only a description, so the next required field in declaration order is named.
  auto lines = read_sale_line(parse_or_die(R"([["Pane",1000,150,150,400,1],{"description":"x"}])"));
  ASSERT_FALSE(lines.ok());
  EXPECT_EQ(lines.error().message(), "missing field `quantityMilli`");
  // Both forms succeed side by side, and the object is read by key although `amountCents` comes
  // first in it.
  auto payments = read_payment(parse_or_die(R"([["card",5],{"amountCents":1,"method":"cash"}])"));
  ASSERT_TRUE(payments.ok()) << payments.error().message();
  EXPECT_EQ(payments->at(1).method, "cash");
  // A single record is not taken for a list of one; the outer value has to be an array.
  auto not_a_list = read_payment(parse_or_die(R"({"method":"cash","amountCents":1})"));
  ASSERT_FALSE(not_a_list.ok());
  EXPECT_EQ(not_a_list.error().message(), "invalid type: map, expected a sequence");
}

}  // namespace
}  // namespace vesk::fiscal_effect

/*
 * Pins the exact text validate_emit_command gives for faulty commands, and the bounds up to which
 * a command still passes. Each table case starts from a fresh sample command, applies its edit and
 * compares the verdict with an expected string. The tables go through run_cases to verdict, which
 * gets its command from valid_command, so cases share no state and can be reordered. The validator
 * stops at the first fault, so a case with two faults also pins the order of the checks.
 */
#include "host-agent/fiscal-effect/validate.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "host-agent/fiscal-effect/tests/sample.h"

namespace vesk::fiscal_effect {
namespace {

using Edit = std::function<void(FiscalRtEmitCommand&)>;

// Parses and reads the sample again on each call, so an edit to the returned command cannot leak
// into a later case. A sample that cannot be read aborts the run, because no verdict could be
// built on it.
FiscalRtEmitCommand valid_command() {
  auto r = read_emit_command(testing::valid_payload());
  if (!r.ok()) std::abort();
  return std::move(r).value();
}

// Works on whole strings because the fill constructor of std::string repeats a single char and
// cannot repeat a multi-byte character. For example, repeat(kAstral, 65) is 260 bytes long and
// counts as 130 UTF-16 units.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// One character takes four bytes here, so bytes, characters and UTF-16 units all give different
// counts, and a length check that used the wrong measure would change the verdict at the bounds.
const std::string kAstral = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units

// The validator gives an empty optional on success. Mapping that to a word lets one string
// comparison cover passing and failing cases alike.
std::string verdict(const Edit& edit) {
  FiscalRtEmitCommand c = valid_command();
  edit(c);
  return validate_emit_command(c).value_or("valid");
}

// An edit may change several fields at once, either to plant two faults or to keep the totals in
// step while one other thing goes wrong.
struct Case {
  const char* name;
  Edit edit;
  std::string expected;  // "valid" when every check passes
};

// EXPECT_EQ records a failure and carries on, so one wrong verdict does not hide the rest of the
// table. The streamed name tells which case failed.
void run_cases(std::initializer_list<Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(verdict(c.edit), c.expected) << c.name;
}

// Adds a consistent zero-rate line, its VAT entry and the matching cash.
void add_zero_rate_sale(FiscalRtEmitCommand& c, std::optional<std::string> nature) {
  // All four changes are needed to keep the totals in step: line and bucket both gross 150 at rate
  // 0, the grand total goes from 12200 to 12350 and the cash from 2200 to 2350. That leaves the
  // nature code to decide the verdict.
  auto& in = c.intent;
  in.lines.push_back({"Giornale", 1000, 150, 150, 0, 4, std::nullopt});
  in.vat_breakdown.push_back({0, 150, 0, std::move(nature)});
  in.grand_total_cents += 150;
  in.payments[0].amount_cents += 150;
}

// Baseline for the tables: the untouched sample passes, so a fault reported by another case comes
// from that case's edit.
TEST(FiscalValidation, TheSampleIsValid) { EXPECT_EQ(verdict([](auto&) {}), "valid"); }

// Lengths are probed on both sides of the bound and in different encodings: 64 astral characters
// make 128 units and pass, 65 make 130 and fail, while 128 two-byte characters pass although they
// take 256 bytes. An empty saleId passes because that optional field has an upper bound only.
TEST(FiscalValidation, CommandEnvelope) {
  run_cases({
      {"another schema version is reported first",
       [](auto& c) {
         // Both fields are wrong, but the version is checked first, so the empty deviceId is not
         // reported.
         c.schema_version = "fiscal-rt/v2";
         c.device_id.clear();
       },
       "command.schemaVersion must be 'fiscal-rt/v1', got fiscal-rt/v2"},
      {"intent in another version", [](auto& c) { c.intent.schema_version = "fiscal-rt/v2"; },
       "command/intent schemaVersion mismatch"},
      {"deviceId 128", [](auto& c) { c.device_id = std::string(128, 'd'); }, "valid"},
      {"deviceId 129", [](auto& c) { c.device_id = std::string(129, 'd'); },
       "command.deviceId length not in 1..=128"},
      {"deviceId of 64 astral characters", [](auto& c) { c.device_id = repeat(kAstral, 64); }, "valid"},
      {"deviceId of 65 astral characters", [](auto& c) { c.device_id = repeat(kAstral, 65); },
       "command.deviceId length not in 1..=128"},
      {"deviceId of 128 two-byte characters", [](auto& c) { c.device_id = repeat("\xC3\xA8", 128); }, "valid"},
      {"empty deviceId", [](auto& c) { c.device_id.clear(); }, "command.deviceId length not in 1..=128"},
      {"empty idempotencyKey", [](auto& c) { c.idempotency_key.clear(); },
       "command.idempotencyKey length not in 1..=128"},
      {"payloadHash with an upper-case letter", [](auto& c) { c.payload_hash[10] = 'A'; },
       "command.payloadHash must be 64 lowercase hex chars"},
      {"payloadHash of 63", [](auto& c) { c.payload_hash.pop_back(); },
       "command.payloadHash must be 64 lowercase hex chars"},
      {"payloadHash of 65", [](auto& c) { c.payload_hash += "0"; },
       "command.payloadHash must be 64 lowercase hex chars"},
      {"empty saleId", [](auto& c) { c.sale_id = ""; }, "valid"},
      {"saleId of 129", [](auto& c) { c.sale_id = std::string(129, 's'); }, "command.saleId too long"},
      {"expectedRtSerial of 64", [](auto& c) { c.expected_rt_serial = repeat(kAstral, 32); }, "valid"},
      {"expectedRtSerial of 65", [](auto& c) { c.expected_rt_serial = std::string(65, 'e'); },
       "command.expectedRtSerial too long"},
      {"attemptNumber 0", [](auto& c) { c.attempt_number = 0; },
       "command.attemptNumber 0 not in 1..=MAX_SAFE_INTEGER"},
      {"attemptNumber -1", [](auto& c) { c.attempt_number = -1; },
       "command.attemptNumber -1 not in 1..=MAX_SAFE_INTEGER"},
      {"attemptNumber at the bound", [](auto& c) { c.attempt_number = 9007199254740991; }, "valid"},
      {"attemptNumber above", [](auto& c) { c.attempt_number = 9007199254740992; },
       "command.attemptNumber 9007199254740992 not in 1..=MAX_SAFE_INTEGER"},
      {"an intent fault comes last", [](auto& c) { c.intent.currency = "eur"; },
       "intent.currency must be 'EUR', got eur"},
  });
}

// The timestamp limit counts bytes, and the check asks for a leading digit and a T somewhere,
// which is why month 13 passes. The lottery code with the two-byte letter is exactly 8 bytes long,
// so it gets past the length test and fails on its characters. Its literal is split before the 3
// because a hex escape would otherwise take that digit in.
TEST(FiscalValidation, SaleHeader) {
  run_cases({
      {"empty storeId", [](auto& c) { c.intent.store_id.clear(); }, "intent.storeId length 0 not in 1..=128"},
      {"operatorId counted in UTF-16 units", [](auto& c) { c.intent.operator_id = repeat(kAstral, 65); },
       "intent.operatorId length 130 not in 1..=128"},
      {"projectId before storeId",
       [](auto& c) {
         // Two bad identifiers at once pin the order in which validate_sale_intent walks them,
         // with projectId ahead of storeId.
         c.intent.project_id = std::string(129, 'p');
         c.intent.store_id.clear();
       },
       "intent.projectId length 129 not in 1..=128"},
      {"timestamp with a space", [](auto& c) { c.intent.local_timestamp = "2024-05-01 10:15:00"; },
       "intent.localTimestamp is not an ISO-8601 datetime, got 2024-05-01 10:15:00"},
      {"timestamp starting with T", [](auto& c) { c.intent.local_timestamp = "T10:15:00"; },
       "intent.localTimestamp is not an ISO-8601 datetime, got T10:15:00"},
      {"timestamp of 129 bytes", [](auto& c) { c.intent.local_timestamp = "2T" + std::string(127, '0'); },
       "intent.localTimestamp is not an ISO-8601 datetime, got 2T" + std::string(127, '0')},
      {"only the shape is checked", [](auto& c) { c.intent.local_timestamp = "2024-13-45T99:99"; }, "valid"},
      {"no lines", [](auto& c) { c.intent.lines.clear(); }, "intent.lines count 0 not in 1..=1000"},
      {"lottery code of 7", [](auto& c) { c.intent.lottery_code = "AB12CD3"; },
       "lotteryCode must be 8 uppercase alphanumeric chars, got AB12CD3"},
      {"lottery code in lower case", [](auto& c) { c.intent.lottery_code = "ab12cd34"; },
       "lotteryCode must be 8 uppercase alphanumeric chars, got ab12cd34"},
      {"lottery code with a non-ASCII letter", [](auto& c) { c.intent.lottery_code = "AB12C\xC3\x89""3"; },
       "lotteryCode must be 8 uppercase alphanumeric chars, got AB12C\xC3\x89""3"},
      {"a device id that is not ours is not judged", [](auto& c) { c.device_id = "someone-else"; }, "valid"},
  });
}

// Messages carry the zero-based index of the line. A unit price of 0 passes although that line
// still totals 200, because the price is checked for its range and not multiplied out against the
// line total.
TEST(FiscalValidation, Lines) {
  run_cases({
      {"quantity 0 on the first line", [](auto& c) { c.intent.lines[0].quantity_milli = 0; },
       "line[0].quantityMilli 0 not in 1..=MAX_SAFE_INTEGER"},
      {"negative unit price on the third line", [](auto& c) { c.intent.lines[2].unit_price_cents = -1; },
       "line[2].unitPriceCents=-1 not in 0..=MAX_SAFE_INTEGER"},
      {"unit price 0", [](auto& c) { c.intent.lines[2].unit_price_cents = 0; }, "valid"},
      {"line total above the safe range",
       [](auto& c) { c.intent.lines[1].line_total_cents = MAX_SAFE_INTEGER + 1; },
       "line[1].lineTotalCents=9007199254740992 not in 0..=MAX_SAFE_INTEGER"},
      {"empty description", [](auto& c) { c.intent.lines[1].description.clear(); },
       "line[1].description length 0 not in 1..=512"},
      {"department 0", [](auto& c) { c.intent.lines[0].fiscal_department = 0; },
       "line[0].fiscalDepartment 0 not in 1..=99"},
      {"department 100", [](auto& c) { c.intent.lines[0].fiscal_department = 100; },
       "line[0].fiscalDepartment 100 not in 1..=99"},
      {"department 99", [](auto& c) { c.intent.lines[0].fiscal_department = 99; }, "valid"},
      {"line rate 10001", [](auto& c) { c.intent.lines[0].vat_rate_bps = 10001; },
       "line[0].vatRateBps 10001 not in 0..=10000"},
      {"stock item of 129", [](auto& c) { c.intent.lines[1].stock_item_id = std::string(129, 'k'); },
       "line[1].stockItemId too long"},
      {"earlier line wins",
       [](auto& c) {
         c.intent.lines[1].fiscal_department = 0;
         c.intent.lines[2].quantity_milli = 0;
       },
       "line[1].fiscalDepartment 0 not in 1..=99"},
  });
}

// Most of these edits also upset the totals, but the field checks run before the sums and so
// decide the message. N4 is a listed nature code and is still refused on the 2200 bucket, since a
// positive rate may carry none. A voucher of 0 cents passes because it leaves the sum of payments
// unchanged.
TEST(FiscalValidation, VatBreakdownAndPayments) {
  run_cases({
      {"two entries at 2200", [](auto& c) { c.intent.vat_breakdown.push_back(c.intent.vat_breakdown[0]); },
       "duplicate vatRateBps 2200 in vatBreakdown"},
      {"no VAT entries", [](auto& c) { c.intent.vat_breakdown.clear(); },
       "intent.vatBreakdown count 0 not in 1..=64"},
      {"entry rate 10001", [](auto& c) { c.intent.vat_breakdown[0].vat_rate_bps = 10001; },
       "vatBreakdown.vatRateBps 10001 not in 0..=10000"},
      {"negative tax", [](auto& c) { c.intent.vat_breakdown[0].tax_cents = -2; },
       "vatBreakdown.taxCents=-2 not in 0..=MAX_SAFE_INTEGER"},
      {"zero rate without nature", [](auto& c) { add_zero_rate_sale(c, std::nullopt); },
       "zero-rate VAT bucket requires a nature code (N1\xE2\x80\x93N7)"},
      {"zero rate with N2 (only N2.1 and N2.2 exist)", [](auto& c) { add_zero_rate_sale(c, "N2"); },
       "invalid VAT nature N2"},
      {"zero rate with n4", [](auto& c) { add_zero_rate_sale(c, "n4"); }, "invalid VAT nature n4"},
      {"zero rate with N6.9", [](auto& c) { add_zero_rate_sale(c, "N6.9"); }, "valid"},
      {"positive rate with a nature", [](auto& c) { c.intent.vat_breakdown[0].nature = "N4"; },
       "positive-rate VAT bucket must NOT carry a nature code"},
      {"six payments",
       [](auto& c) {
         // Four more payments on top of the sample's two make six. The list also repeats cash, but
         // the count is checked before the methods, so no duplicate is reported.
         for (const char* m : {"electronic", "voucher", "not_collected", "cash"}) c.intent.payments.push_back({m, 0});
       },
       "intent.payments count 6 not in 1..=5"},
      {"method Cash", [](auto& c) { c.intent.payments[0].method = "Cash"; }, "invalid tender method Cash"},
      {"two card payments", [](auto& c) { c.intent.payments[0].method = "card"; }, "duplicate payment method card"},
      {"negative payment", [](auto& c) { c.intent.payments[1].amount_cents = -5; },
       "payment.amountCents=-5 not in 0..=MAX_SAFE_INTEGER"},
      {"a payment of 0 cents", [](auto& c) { c.intent.payments.push_back({"voucher", 0}); }, "valid"},
      {"grand total negative", [](auto& c) { c.intent.grand_total_cents = -1; },
       "intent.grandTotalCents=-1 not in 0..=MAX_SAFE_INTEGER"},
  });
}

// The cases follow the order of check_totals: each bucket against its lines, then line rates left
// without a bucket, then buckets against the grand total, then payments against it. One cent less
// tax makes the bucket 10000 + 2199 = 12199, which no longer matches the lines' 12200.
TEST(FiscalValidation, TotalsAgreeToTheCent) {
  run_cases({
      {"bucket one cent short", [](auto& c) { c.intent.vat_breakdown[0].tax_cents = 2199; },
       "rate 2200bps: lines gross 12200 != bucket 12199"},
      {"bucket without a line", [](auto& c) { c.intent.vat_breakdown.push_back({1000, 100, 10, std::nullopt}); },
       "VAT bucket 1000bps has no matching line"},
      {"line without a bucket", [](auto& c) { c.intent.lines[2].vat_rate_bps = 1000; },
       "rate 2200bps: lines gross 12000 != bucket 12200"},
      {"line rate without a bucket, buckets otherwise right",
       [](auto& c) {
         // Moving the 200 cent line to another rate leaves 12000 gross at 2200.
         c.intent.lines[2].vat_rate_bps = 1000;
         // Lowers the bucket to 9800 + 2200 = 12000 so that it matches again. Without this the
         // gross mismatch would be reported first and the missing 1000 bucket would not be
         // reached.
         c.intent.vat_breakdown[0].taxable_cents -= 200;
       },
       "no VAT bucket for line rate 1000bps"},
      {"buckets against the total", [](auto& c) { c.intent.grand_total_cents = 12000; },
       "sum(vat taxable+tax)=12200 != grandTotalCents=12000"},
      {"payments against the total", [](auto& c) { c.intent.payments[1].amount_cents = 9800; },
       "sum(payments)=12000 != grandTotalCents=12200"},
      {"totals of a thousand maximal lines are exact",
       [](auto& c) {
         auto& in = c.intent;
         // Uses the highest line count and the highest line total the field checks allow, so the
         // gross is 1000 times 9007199254740991.
         in.lines.assign(1000, {"x", 1000, MAX_SAFE_INTEGER, MAX_SAFE_INTEGER, 2200, 1, std::nullopt});
         // The bucket's two maximal amounts add up to 18014398509481982. The mismatch is found at
         // this rate, before the unchanged grand total is compared.
         in.vat_breakdown = {{2200, MAX_SAFE_INTEGER, MAX_SAFE_INTEGER, std::nullopt}};
       },
       "rate 2200bps: lines gross 9007199254740991000 != bucket 18014398509481982"},
  });
}

// Calls the helper directly, since both ends of the range must pass and the label must appear
// unchanged in the message.
TEST(FiscalValidation, JsSafeBounds) {
  EXPECT_EQ(check_js_safe("x", 0), std::nullopt);
  EXPECT_EQ(check_js_safe("x", MAX_SAFE_INTEGER), std::nullopt);
  EXPECT_EQ(check_js_safe("payment.amountCents", -5), "payment.amountCents=-5 not in 0..=MAX_SAFE_INTEGER");
  // The lowest 64-bit value has no positive counterpart in the type, so it shows that the value is
  // printed without being negated.
  EXPECT_EQ(check_js_safe("t", INT64_MIN), "t=-9223372036854775808 not in 0..=MAX_SAFE_INTEGER");
}

}  // namespace
}  // namespace vesk::fiscal_effect

/*
 * Decides whether a fiscal command is well formed and whether its amounts agree, returning the
 * first fault as text. validate_emit_command checks the envelope and then hands the intent to
 * validate_sale_intent, which checks header fields, list sizes, lines, buckets and payments before
 * check_totals compares the sums. That order matters: the sums rely on amounts already in range
 * and on rates already known to be unique. No state outlives a call; the sets used to spot
 * duplicates are local to one validation.
 */
#include "host-agent/fiscal-effect/validate.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/text/ascii.h"
#include "base/text/utf8.h"

namespace vesk::fiscal_effect {
namespace {

// Sums are kept in 128 bits so that no total of in-range amounts can
// overflow, whatever the number of lines.
using Wide = __int128;

// std::to_string has no overload for 128-bit integers, so the digits are taken from the low end
// and reversed. For 120 the loop collects 0, 2, 1.
std::string decimal(Wide v) {
  if (v == 0) return "0";
  const bool negative = v < 0;
  std::string digits;
  while (v != 0) {
    const int d = static_cast<int>(v % 10);
    // The remainder of a negative number is negative or zero, so the sign is turned on the single
    // digit. Negating v as a whole would overflow for the lowest value.
    digits.push_back(static_cast<char>('0' + (negative ? -d : d)));
    v /= 10;
  }
  if (negative) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

std::string decimal(std::int64_t v) { return std::to_string(v); }

// Compares plain ASCII ranges, so the result does not depend on the locale and any byte of a
// multi-byte UTF-8 character is refused.
bool is_upper_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& codes, std::string_view text) {
  return std::find(codes.begin(), codes.end(), text) != codes.end();
}

// Reports the first fault of one line, with the index i in the message. The order of the checks is
// visible to callers, because a line with two faults yields the earlier one.
std::optional<std::string> check_line(std::size_t i, const FiscalRtSaleLine& line) {
  const std::string at = "line[" + std::to_string(i) + "].";
  const std::size_t description = text::utf16_length(line.description);
  if (description < 1 || description > 512) {
    return at + "description length " + std::to_string(description) + " not in 1..=512";
  }
  if (auto e = check_js_safe(at + "unitPriceCents", line.unit_price_cents)) return e;
  if (auto e = check_js_safe(at + "lineTotalCents", line.line_total_cents)) return e;
  if (line.quantity_milli < 1 || line.quantity_milli > MAX_SAFE_INTEGER) {
    return at + "quantityMilli " + decimal(line.quantity_milli) + " not in 1..=MAX_SAFE_INTEGER";
  }
  if (line.vat_rate_bps < 0 || line.vat_rate_bps > 10000) {
    return at + "vatRateBps " + decimal(line.vat_rate_bps) + " not in 0..=10000";
  }
  if (line.fiscal_department < 1 || line.fiscal_department > 99) {
    return at + "fiscalDepartment " + decimal(line.fiscal_department) + " not in 1..=99";
  }
  if (line.stock_item_id && text::utf16_length(*line.stock_item_id) > 128) return at + "stockItemId too long";
  return std::nullopt;
}

// Checks one bucket by itself and against those before it. The caller must pass the same
// seen_rates set for all buckets of an intent, and an empty one for a new intent.
std::optional<std::string> check_vat_bucket(const FiscalRtVatBucket& bucket,
                                            std::unordered_set<std::int64_t>& seen_rates) {
  const std::int64_t rate = bucket.vat_rate_bps;
  if (rate < 0 || rate > 10000) return "vatBreakdown.vatRateBps " + decimal(rate) + " not in 0..=10000";
  if (auto e = check_js_safe("vatBreakdown.taxableCents", bucket.taxable_cents)) return e;
  if (auto e = check_js_safe("vatBreakdown.taxCents", bucket.tax_cents)) return e;
  // Uniqueness is needed by check_totals: two equal buckets of 12200 would each match the lines of
  // their rate, yet count as 24400 in the VAT total.
  if (!seen_rates.insert(rate).second) return "duplicate vatRateBps " + decimal(rate) + " in vatBreakdown";
  if (!bucket.nature) {
    if (rate == 0) return std::string("zero-rate VAT bucket requires a nature code (N1–N7)");
  } else if (rate == 0) {
    if (!listed(kVatNatures, *bucket.nature)) return "invalid VAT nature " + *bucket.nature;
  } else {
    return std::string("positive-rate VAT bucket must NOT carry a nature code");
  }
  return std::nullopt;
}

// Expects ranges, list sizes and unique bucket rates to have been checked already. Comparing per
// rate first means that an error in one bucket cannot be hidden by an opposite error in another.
std::optional<std::string> check_totals(const FiscalRtSaleIntent& intent) {
  // Gross per rate among the lines; the first-seen order of the rates keeps
  // the "no bucket" report stable.
  std::unordered_map<std::int64_t, Wide> lines_gross;
  // The hash map has no dependable iteration order, so the rates are also kept in a vector.
  std::vector<std::int64_t> line_rates;
  for (const FiscalRtSaleLine& line : intent.lines) {
    // A new rate starts at 0 and a known one keeps its sum, so lines of the same rate add up: the
    // amounts 10000, 2000 and 200 at 2200 give 12200.
    auto [it, added] = lines_gross.try_emplace(line.vat_rate_bps, 0);
    if (added) line_rates.push_back(line.vat_rate_bps);
    it->second += line.line_total_cents;
  }
  std::unordered_set<std::int64_t> bucket_rates;
  Wide vat_total = 0;
  for (const FiscalRtVatBucket& bucket : intent.vat_breakdown) {
    const auto it = lines_gross.find(bucket.vat_rate_bps);
    if (it == lines_gross.end()) return "VAT bucket " + decimal(bucket.vat_rate_bps) + "bps has no matching line";
    const Wide bucket_gross = static_cast<Wide>(bucket.taxable_cents) + bucket.tax_cents;
    if (it->second != bucket_gross) {
      return "rate " + decimal(bucket.vat_rate_bps) + "bps: lines gross " + decimal(it->second) +
             " != bucket " + decimal(bucket_gross);
    }
    bucket_rates.insert(bucket.vat_rate_bps);
    vat_total += bucket_gross;
  }
  // The loop above proved that each bucket has lines. This one covers the other direction, a line
  // rate that no bucket mentions.
  for (const std::int64_t rate : line_rates) {
    if (!bucket_rates.contains(rate)) return "no VAT bucket for line rate " + decimal(rate) + "bps";
  }
  const Wide grand_total = intent.grand_total_cents;
  if (vat_total != grand_total) {
    return "sum(vat taxable+tax)=" + decimal(vat_total) + " != grandTotalCents=" + decimal(grand_total);
  }
  // Payments are compared with the grand total, which by now is known to equal the VAT total and
  // therefore the lines.
  Wide paid = 0;
  for (const FiscalRtPayment& payment : intent.payments) paid += payment.amount_cents;
  if (paid != grand_total) return "sum(payments)=" + decimal(paid) + " != grandTotalCents=" + decimal(grand_total);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_js_safe(std::string_view label, std::int64_t value) {
  if (value >= 0 && value <= MAX_SAFE_INTEGER) return std::nullopt;
  return std::string(label) + "=" + decimal(value) + " not in 0..=MAX_SAFE_INTEGER";
}

// List sizes are checked before their entries are walked, so an oversized list is refused by its
// count and the work per call stays bounded.
std::optional<std::string> validate_sale_intent(const FiscalRtSaleIntent& intent) {
  if (intent.schema_version != kSchemaVersion) {
    return "intent.schemaVersion must be 'fiscal-rt/v1', got " + intent.schema_version;
  }
  // Pointers avoid copying the strings, and the array fixes the order in which faults are
  // reported.
  const std::pair<std::string_view, const std::string*> ids[] = {{"projectId", &intent.project_id},
                                                                  {"storeId", &intent.store_id},
                                                                  {"registerId", &intent.register_id},
                                                                  {"operatorId", &intent.operator_id}};
  for (const auto& [key, value] : ids) {
    const std::size_t n = text::utf16_length(*value);
    if (n < 1 || n > 128) return "intent." + std::string(key) + " length " + std::to_string(n) + " not in 1..=128";
  }
  const std::string& ts = intent.local_timestamp;
  // Looks at the shape alone: 1 to 128 bytes, a leading ASCII digit and a T anywhere. Month, day
  // and time values are not examined, so 2024-13-45T99:99 passes.
  if (ts.empty() || ts.size() > 128 || ts[0] < '0' || ts[0] > '9' || ts.find('T') == std::string::npos) {
    return "intent.localTimestamp is not an ISO-8601 datetime, got " + ts;
  }
  if (intent.currency != "EUR") return "intent.currency must be 'EUR', got " + intent.currency;
  if (intent.lines.empty() || intent.lines.size() > 1000) {
    return "intent.lines count " + std::to_string(intent.lines.size()) + " not in 1..=1000";
  }
  for (std::size_t i = 0; i < intent.lines.size(); ++i) {
    if (auto e = check_line(i, intent.lines[i])) return e;
  }
  if (intent.vat_breakdown.empty() || intent.vat_breakdown.size() > 64) {
    return "intent.vatBreakdown count " + std::to_string(intent.vat_breakdown.size()) + " not in 1..=64";
  }
  if (intent.payments.empty() || intent.payments.size() > 5) {
    return "intent.payments count " + std::to_string(intent.payments.size()) + " not in 1..=5";
  }
  if (auto e = check_js_safe("intent.grandTotalCents", intent.grand_total_cents)) return e;
  std::unordered_set<std::int64_t> seen_rates;
  for (const FiscalRtVatBucket& bucket : intent.vat_breakdown) {
    if (auto e = check_vat_bucket(bucket, seen_rates)) return e;
  }
  // The views point into the intent's own payment strings, which stay alive and unchanged while
  // this set exists.
  std::unordered_set<std::string_view> seen_methods;
  for (const FiscalRtPayment& payment : intent.payments) {
    if (!listed(kTenderMethods, payment.method)) return "invalid tender method " + payment.method;
    if (auto e = check_js_safe("payment.amountCents", payment.amount_cents)) return e;
    if (!seen_methods.insert(payment.method).second) return "duplicate payment method " + payment.method;
  }
  // Runs after the range checks, so the lines of one rate can sum to at most 1000 times
  // MAX_SAFE_INTEGER.
  if (auto e = check_totals(intent)) return e;
  if (intent.lottery_code) {
    const std::string& code = *intent.lottery_code;
    // The size counts bytes. A code of seven characters with one two-byte letter also has size 8,
    // and is then refused by the character test. This check comes last, so a totals mismatch is
    // reported ahead of a bad code.
    if (code.size() != 8 || !std::all_of(code.begin(), code.end(), is_upper_alnum)) {
      return "lotteryCode must be 8 uppercase alphanumeric chars, got " + code;
    }
  }
  return std::nullopt;
}

std::optional<std::string> validate_emit_command(const FiscalRtEmitCommand& command) {
  if (command.schema_version != kSchemaVersion) {
    return "command.schemaVersion must be 'fiscal-rt/v1', got " + command.schema_version;
  }
  const std::size_t device_id = text::utf16_length(command.device_id);
  if (device_id < 1 || device_id > 128) return std::string("command.deviceId length not in 1..=128");
  const std::size_t key = text::utf16_length(command.idempotency_key);
  if (key < 1 || key > 128) return std::string("command.idempotencyKey length not in 1..=128");
  const std::string& hash = command.payload_hash;
  if (!text::is_lower_hex(hash, 64)) {
    return std::string("command.payloadHash must be 64 lowercase hex chars");
  }
  // An absent value and an empty one both pass, since the field is optional and has no lower
  // bound.
  if (command.sale_id && text::utf16_length(*command.sale_id) > 128) return std::string("command.saleId too long");
  if (command.expected_rt_serial && text::utf16_length(*command.expected_rt_serial) > 64) {
    return std::string("command.expectedRtSerial too long");
  }
  if (command.attempt_number < 1 || command.attempt_number > MAX_SAFE_INTEGER) {
    return "command.attemptNumber " + decimal(command.attempt_number) + " not in 1..=MAX_SAFE_INTEGER";
  }
  // The command's version is already known to be the supported one, so a differing intent is
  // reported as a mismatch here. The version message in validate_sale_intent appears when that
  // function is called directly.
  if (command.intent.schema_version != command.schema_version) {
    return std::string("command/intent schemaVersion mismatch");
  }
  return validate_sale_intent(command.intent);
}

}  // namespace vesk::fiscal_effect

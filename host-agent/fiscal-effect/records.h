#pragma once
// The fiscal receipt command (kind "fiscal.rt.emit"): one sale for a
// telematic cash register, as the gateway sends it in the payload.
//
// Amounts are whole euro cents, quantities thousandths of a unit, VAT rates
// basis points (2200 is 22 %). Integers are read over the whole signed
// 64-bit range, negatives included; the ranges the sale must respect are
// checked afterwards (validate.h), so that a bad amount is reported in the
// sale's own words rather than as a JSON type error.
//
// Every record refuses keys it does not declare, and may also be sent as an
// array of its values in declaration order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "json/core/record.h"
#include "json/core/value.h"

namespace vesk::fiscal_effect {

inline constexpr std::string_view kSchemaVersion = "fiscal-rt/v1";

// The value of `currency` when the key is absent.
std::string_view default_currency();

struct FiscalRtSaleLine {
  std::string description;
  std::int64_t quantity_milli = 0;
  std::int64_t unit_price_cents = 0;
  std::int64_t line_total_cents = 0;  // gross, tax included
  std::int64_t vat_rate_bps = 0;
  std::int64_t fiscal_department = 0;
  std::optional<std::string> stock_item_id;
};

struct FiscalRtVatBucket {
  std::int64_t vat_rate_bps = 0;
  std::int64_t taxable_cents = 0;
  std::int64_t tax_cents = 0;
  std::optional<std::string> nature;  // VAT nature code; required exactly at rate 0
};

struct FiscalRtPayment {
  std::string method;  // one of kTenderMethods (validate.h)
  std::int64_t amount_cents = 0;
};

struct FiscalRtSaleIntent {
  std::string schema_version;
  std::string project_id;
  std::string store_id;
  std::string register_id;
  std::string operator_id;
  std::string local_timestamp;  // ISO-8601 local date and time, as sent
  std::string currency = std::string(default_currency());
  std::vector<FiscalRtSaleLine> lines;
  std::vector<FiscalRtVatBucket> vat_breakdown;
  std::vector<FiscalRtPayment> payments;
  std::int64_t grand_total_cents = 0;
  std::optional<std::string> lottery_code;
};

struct FiscalRtEmitCommand {
  std::string schema_version;
  std::string device_id;
  std::string idempotency_key;
  FiscalRtSaleIntent intent;
  std::string payload_hash;  // only its form is checked
  std::optional<std::string> sale_id;
  std::optional<std::string> expected_rt_serial;
  std::int64_t attempt_number = 1;  // absent reads as the first attempt; null is refused
};

inline auto json_describe(json::Of<FiscalRtSaleLine>) {
  using L = FiscalRtSaleLine;
  return json::record<L>("FiscalRtSaleLine", json::required("description", &L::description),
                         json::required("quantityMilli", &L::quantity_milli),
                         json::required("unitPriceCents", &L::unit_price_cents),
                         json::required("lineTotalCents", &L::line_total_cents),
                         json::required("vatRateBps", &L::vat_rate_bps),
                         json::required("fiscalDepartment", &L::fiscal_department),
                         json::optional("stockItemId", &L::stock_item_id))
      .refuse_unknown();
}

inline auto json_describe(json::Of<FiscalRtVatBucket>) {
  using B = FiscalRtVatBucket;
  return json::record<B>("FiscalRtVatBucket", json::required("vatRateBps", &B::vat_rate_bps),
                         json::required("taxableCents", &B::taxable_cents),
                         json::required("taxCents", &B::tax_cents), json::optional("nature", &B::nature))
      .refuse_unknown();
}

inline auto json_describe(json::Of<FiscalRtPayment>) {
  using P = FiscalRtPayment;
  return json::record<P>("FiscalRtPayment", json::required("method", &P::method),
                         json::required("amountCents", &P::amount_cents))
      .refuse_unknown();
}

inline auto json_describe(json::Of<FiscalRtSaleIntent>) {
  using I = FiscalRtSaleIntent;
  return json::record<I>("FiscalRtSaleIntent", json::required("schemaVersion", &I::schema_version),
                         json::required("projectId", &I::project_id), json::required("storeId", &I::store_id),
                         json::required("registerId", &I::register_id),
                         json::required("operatorId", &I::operator_id),
                         json::required("localTimestamp", &I::local_timestamp),
                         json::optional("currency", &I::currency), json::required("lines", &I::lines),
                         json::required("vatBreakdown", &I::vat_breakdown),
                         json::required("payments", &I::payments),
                         json::required("grandTotalCents", &I::grand_total_cents),
                         json::optional("lotteryCode", &I::lottery_code))
      .refuse_unknown();
}

inline auto json_describe(json::Of<FiscalRtEmitCommand>) {
  using C = FiscalRtEmitCommand;
  return json::record<C>("FiscalRtEmitCommand", json::required("schemaVersion", &C::schema_version),
                         json::required("deviceId", &C::device_id),
                         json::required("idempotencyKey", &C::idempotency_key),
                         json::required("intent", &C::intent), json::required("payloadHash", &C::payload_hash),
                         json::optional("saleId", &C::sale_id),
                         json::optional("expectedRtSerial", &C::expected_rt_serial),
                         json::optional("attemptNumber", &C::attempt_number))
      .refuse_unknown();
}

// Readers of an already parsed value (members in ascending key order, no
// positions in the texts). The error's message is the one-line reader text.
Result<FiscalRtEmitCommand> read_emit_command(const json::Value& payload);
Result<FiscalRtSaleIntent> read_sale_intent(const json::Value& v);
// Each reads a JSON array of its record.
Result<std::vector<FiscalRtSaleLine>> read_sale_line(const json::Value& v);
Result<std::vector<FiscalRtVatBucket>> read_vat_bucket(const json::Value& v);
Result<std::vector<FiscalRtPayment>> read_payment(const json::Value& v);

}  // namespace vesk::fiscal_effect

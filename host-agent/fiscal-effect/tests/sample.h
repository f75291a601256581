/*
 * Supplies the JSON text of one fiscal command and parses it into a json::Value for tests to start
 * from. valid_payload passes the constant through parse_or_die, so each call parses the text again
 * and returns a value of its own.
 */
#pragma once
// A complete, consistent fiscal command: three lines at 22 % adding up to
// 122.00 EUR, one VAT entry, paid in cash and by card.

#include <string_view>

#include "json/core/reader.h"
#include "json/core/value.h"

namespace vesk::fiscal_effect::testing {

inline constexpr std::string_view kValidPayload = R"({
  "schemaVersion": "fiscal-rt/v1",
  "deviceId": "dev-7f3a",
  "idempotencyKey": "sale-2024-0001#1",
  "payloadHash": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
  "saleId": "S-0001",
  "expectedRtSerial": "99MEX012345",
  "attemptNumber": 1,
  "intent": {
    "schemaVersion": "fiscal-rt/v1",
    "projectId": "proj-1",
    "storeId": "store-12",
    "registerId": "reg-3",
    "operatorId": "op-44",
    "localTimestamp": "2024-05-01T10:15:00+02:00",
    "currency": "EUR",
    "lines": [
      {"description": "Caffè", "quantityMilli": 2000, "unitPriceCents": 5000, "lineTotalCents": 10000,
       "vatRateBps": 2200, "fiscalDepartment": 1},
      {"description": "Cornetto", "quantityMilli": 1000, "unitPriceCents": 2000, "lineTotalCents": 2000,
       "vatRateBps": 2200, "fiscalDepartment": 2, "stockItemId": "sku-9"},
      {"description": "Acqua", "quantityMilli": 1000, "unitPriceCents": 200, "lineTotalCents": 200,
       "vatRateBps": 2200, "fiscalDepartment": 3, "stockItemId": null}
    ],
    "vatBreakdown": [{"vatRateBps": 2200, "taxableCents": 10000, "taxCents": 2200}],
    "payments": [{"method": "cash", "amountCents": 2200}, {"method": "card", "amountCents": 10000}],
    "grandTotalCents": 12200,
    "lotteryCode": "AB12CD34"
  }
})";

inline json::Value parse_or_die(std::string_view text) {
  auto v = json::parse(text);
  // Text that does not parse ends the process here, before value() is taken from a failed result.
  if (!v.ok()) std::abort();
  return std::move(v).value();
}

inline json::Value valid_payload() { return parse_or_die(kValidPayload); }

}  // namespace vesk::fiscal_effect::testing

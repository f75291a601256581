/*
 * Turns parsed JSON into fiscal records through json::read_value, with the requested type
 * selecting the description that applies.
 */
#include "host-agent/fiscal-effect/records.h"

namespace vesk::fiscal_effect {

// The view refers to a string literal and so stays valid for the whole program.
std::string_view default_currency() { return "EUR"; }

Result<FiscalRtEmitCommand> read_emit_command(const json::Value& payload) {
  return json::read_value<FiscalRtEmitCommand>(payload);
}

Result<FiscalRtSaleIntent> read_sale_intent(const json::Value& v) {
  return json::read_value<FiscalRtSaleIntent>(v);
}

// Despite the singular name this reads a list, and one bad element fails the whole read.
Result<std::vector<FiscalRtSaleLine>> read_sale_line(const json::Value& v) {
  return json::read_value<std::vector<FiscalRtSaleLine>>(v);
}

Result<std::vector<FiscalRtVatBucket>> read_vat_bucket(const json::Value& v) {
  return json::read_value<std::vector<FiscalRtVatBucket>>(v);
}

Result<std::vector<FiscalRtPayment>> read_payment(const json::Value& v) {
  return json::read_value<std::vector<FiscalRtPayment>>(v);
}

}  // namespace vesk::fiscal_effect

#pragma once
// The checks a fiscal receipt command must pass before anything could be
// emitted: bounded identifiers, amounts a JavaScript peer can hold exactly,
// VAT breakdown and tenders that agree with the lines and the total to the
// cent. Each check gives nothing when it passes, else one line naming the
// first fault in a fixed order.
//
// Lengths are counted in UTF-16 code units, as the sender (a JavaScript
// service) counts them, unless a check says bytes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host-agent/fiscal-effect/records.h"

namespace vesk::fiscal_effect {

// 2^53 - 1: the largest integer a JavaScript number holds exactly.
inline constexpr std::int64_t MAX_SAFE_INTEGER = 9007199254740991;

inline constexpr std::array<std::string_view, 5> kTenderMethods = {"cash", "card", "electronic", "voucher",
                                                                   "not_collected"};
// VAT nature codes of a zero-rate bucket, matched exactly.
inline constexpr std::array<std::string_view, 21> kVatNatures = {
    "N1",   "N2.1", "N2.2", "N3.1", "N3.2", "N3.3", "N3.4", "N3.5", "N3.6", "N4", "N5",
    "N6.1", "N6.2", "N6.3", "N6.4", "N6.5", "N6.6", "N6.7", "N6.8", "N6.9", "N7"};

// Nothing when `value` lies in 0..=MAX_SAFE_INTEGER, else
// "<label>=<value> not in 0..=MAX_SAFE_INTEGER".
std::optional<std::string> check_js_safe(std::string_view label, std::int64_t value);

// The sale's own rules. Reads only its argument.
std::optional<std::string> validate_sale_intent(const FiscalRtSaleIntent& intent);

// The command's envelope fields, then its intent (which must carry the
// command's schema version) by validate_sale_intent.
std::optional<std::string> validate_emit_command(const FiscalRtEmitCommand& command);

}  // namespace vesk::fiscal_effect

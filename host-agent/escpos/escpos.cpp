/*
 * Turns a list of print actions into one ESC/POS byte stream. render_escpos owns the buffer and
 * hands it to render_one for each action in turn; the visitor there picks a branch by the action's
 * type at compile time and appends to the end. Length checks and Base64 decoding come before a
 * branch's first append, and the first error ends the loop, so the partly filled buffer is dropped
 * with it.
 */
#include "host-agent/escpos/escpos.h"

#include <algorithm>
#include <string>
#include <type_traits>

#include "base/text/base64.h"

namespace vesk::escpos {

using namespace print_action;
namespace {

Error base64_error(std::string what) { return Error(EscposErrc::RasterBase64, std::move(what)); }

void append(std::vector<std::uint8_t>& out, std::initializer_list<std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}
void append(std::vector<std::uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}
// Lengths and raster dimensions go out low byte first: 300 is 0x012C, so low gives 0x2C and high
// gives 0x01.
std::uint8_t low(std::size_t n) { return static_cast<std::uint8_t>(n & 0xFF); }
std::uint8_t high(std::size_t n) { return static_cast<std::uint8_t>((n >> 8) & 0xFF); }

Result<void> render_one(const PrintAction& action, std::vector<std::uint8_t>& out) {
  return std::visit(
      [&](const auto& a) -> Result<void> {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, Initialize>) {
          append(out, {0x1B, 0x40});
        } else if constexpr (std::is_same_v<A, Align>) {
          append(out, {0x1B, 0x61, static_cast<std::uint8_t>(a.value)});
        } else if constexpr (std::is_same_v<A, Size>) {
          // Just two sizes reach the printer: 0 and 1 give 0x00, 2 and above give 0x30.
          append(out, {0x1B, 0x21, static_cast<std::uint8_t>(a.size >= 2 ? 0x30 : 0x00)});
        } else if constexpr (std::is_same_v<A, Line>) {
          append(out, a.value);
          out.push_back(0x0A);
        } else if constexpr (std::is_same_v<A, Newline>) {
          out.push_back(0x0A);
        } else if constexpr (std::is_same_v<A, Qr>) {
          if (a.value.size() > kMaxQrBytes) {
            return Error(EscposErrc::DataTooLong, "qr data of " + std::to_string(a.value.size()) +
                                                      " bytes exceeds the " + std::to_string(kMaxQrBytes) +
                                                      " bytes its length field can state");
          }
          // An absent size becomes 5; a given one is held within 1 to 16, so 0 is sent as 1 and 17
          // as 16.
          std::uint8_t module = a.size.value_or(5);
          if (module == 0) module = 1;
          if (module > 16) module = 16;
          append(out, {0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x43, module});
          append(out, {0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x45, 0x30});
          // The length covers the data and the 0x31 0x50 0x30 sent before it: "ABC" gives 6, sent
          // as 06 00. The limit above keeps the sum within two bytes.
          const std::size_t stored = a.value.size() + 3;
          append(out, {0x1D, 0x28, 0x6B, low(stored), high(stored), 0x31, 0x50, 0x30});
          append(out, a.value);
          append(out, {0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x51, 0x30});
        } else if constexpr (std::is_same_v<A, Barcode>) {
          if (a.value.size() > kMaxBarcodeBytes) {
            return Error(EscposErrc::DataTooLong, "barcode data of " + std::to_string(a.value.size()) +
                                                      " bytes exceeds the " + std::to_string(kMaxBarcodeBytes) +
                                                      " bytes its count byte can state");
          }
          // An absent format compares unequal to Code39, so it takes 0x49 just as Code128 does.
          const bool code39 = a.format == BarcodeSymbology::Code39;
          append(out, {0x1D, 0x6B, static_cast<std::uint8_t>(code39 ? 0x45 : 0x49), low(a.value.size())});
          append(out, a.value);
        } else if constexpr (std::is_same_v<A, Raster>) {
          VESK_ASSIGN_OR_RETURN(std::vector<std::uint8_t> image, decode_base64_padded(a.data));
          append(out, {0x1D, 0x76, 0x30, 0x00, low(a.width_bytes), high(a.width_bytes), low(a.height_dots),
                       high(a.height_dots)});
          out.insert(out.end(), image.begin(), image.end());
        } else {
          // A new action type without its own branch stops the build here instead of being
          // rendered as a cut.
          static_assert(std::is_same_v<A, Cut>);
          append(out, {0x1D, 0x56, 0x41, 0x03});
        }
        return ok();
      },
      action);
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_base64_padded(std::string_view text) {
  auto decoded = text::decode_base64_strict(text, text::Base64Padding::Required);
  if (auto* fault = std::get_if<text::Base64Fault>(&decoded)) return base64_error(std::move(fault->text));
  return std::get<std::vector<std::uint8_t>>(std::move(decoded));
}

Result<std::vector<std::uint8_t>> render_escpos(std::span<const PrintAction> actions) {
  std::vector<std::uint8_t> out;
  // Only an estimate to save reallocations; long text or images make the vector grow past it.
  out.reserve(32 * actions.size() + 64);
  for (const PrintAction& action : actions) VESK_TRY(render_one(action, out));
  return out;
}

}  // namespace vesk::escpos

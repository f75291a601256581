#pragma once
// ESC/POS rendering: each print action maps to a fixed command sequence, in
// list order, with nothing added before, between or after them (no implicit
// initialisation, line end or cut).

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "host-agent/print-action/print_action.h"

namespace vesk::escpos {

enum class EscposErrc {
  // A raster's data is not standard, padded Base64; the message is the
  // decoder's description of the fault.
  RasterBase64,
  // Barcode or QR data longer than its length field can state; sending it
  // would let the printer read the excess as commands.
  DataTooLong,
};
constexpr std::string_view error_domain(EscposErrc) { return "escpos"; }

// Longest data the one-byte barcode count and the two-byte QR store length
// (which also counts three command bytes) can state.
inline constexpr std::size_t kMaxBarcodeBytes = 255;
inline constexpr std::size_t kMaxQrBytes = 65535 - 3;

// The byte stream for `actions`. Fails on the first raster whose data is not
// valid Base64 and on the first barcode or QR code whose data does not fit
// its length field; nothing partial is returned.
Result<std::vector<std::uint8_t>> render_escpos(std::span<const print_action::PrintAction> actions);

// Strict standard Base64 (RFC 4648 section 4): padding to a multiple of four
// required, no white space, unused bits of the last symbol zero.
Result<std::vector<std::uint8_t>> decode_base64_padded(std::string_view text);

}  // namespace vesk::escpos

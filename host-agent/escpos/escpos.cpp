#include "host-agent/escpos/escpos.h"

#include <sodium.h>

#include <algorithm>
#include <string>
#include <type_traits>

namespace vesk::escpos {

using namespace print_action;
namespace {

int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error base64_error(std::string what) { return Error(EscposErrc::RasterBase64, std::move(what)); }

void append(std::vector<std::uint8_t>& out, std::initializer_list<std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}
void append(std::vector<std::uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}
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
          std::uint8_t module = a.size.value_or(5);
          if (module == 0) module = 1;
          if (module > 16) module = 16;
          append(out, {0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x43, module});
          append(out, {0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x45, 0x30});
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
          const bool code39 = a.format == BarcodeSymbology::Code39;
          append(out, {0x1D, 0x6B, static_cast<std::uint8_t>(code39 ? 0x45 : 0x49), low(a.value.size())});
          append(out, a.value);
        } else if constexpr (std::is_same_v<A, Raster>) {
          VESK_ASSIGN_OR_RETURN(std::vector<std::uint8_t> image, decode_base64_padded(a.data));
          append(out, {0x1D, 0x76, 0x30, 0x00, low(a.width_bytes), high(a.width_bytes), low(a.height_dots),
                       high(a.height_dots)});
          out.insert(out.end(), image.begin(), image.end());
        } else {
          static_assert(std::is_same_v<A, Cut>);
          append(out, {0x1D, 0x56, 0x41, 0x03});
        }
        return ok();
      },
      action);
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_base64_padded(std::string_view text) {
  // Checked here first so the error names the fault; libsodium only says
  // that decoding failed.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c != '=' && b64_value(c) < 0) {
      return base64_error("Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(i) + ".");
    }
  }
  if (text.size() % 4 != 0) return base64_error("Invalid input length: " + std::to_string(text.size()));
  const std::size_t first_pad = std::min(text.find('='), text.size());
  const std::size_t padding = text.size() - first_pad;
  if (padding > 2 || text.find_first_not_of('=', first_pad) != std::string_view::npos) {
    return base64_error("Invalid padding");
  }
  if (padding != 0) {
    // The bits of the last symbol that fall outside the decoded bytes must be
    // zero, so every byte string has exactly one text.
    const std::size_t last = text.size() - padding - 1;
    const int unused_mask = padding == 2 ? 0x0F : 0x03;
    const auto c = static_cast<unsigned char>(text[last]);
    if ((b64_value(c) & unused_mask) != 0) {
      return base64_error("Invalid last symbol " + std::to_string(c) + ", offset " + std::to_string(last) + ".");
    }
  }
  if (text.empty()) return std::vector<std::uint8_t>{};
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return base64_error("Invalid padding");
  }
  out.resize(len);
  return out;
}

Result<std::vector<std::uint8_t>> render_escpos(std::span<const PrintAction> actions) {
  std::vector<std::uint8_t> out;
  out.reserve(32 * actions.size() + 64);
  for (const PrintAction& action : actions) VESK_TRY(render_one(action, out));
  return out;
}

}  // namespace vesk::escpos

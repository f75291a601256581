/*
 * Encodes and strictly decodes standard Base64 on top of libsodium. Decoding first runs the check
 * for the chosen padding, which names the first fault it finds, and only a text that passes goes
 * on to libsodium. Both checks look at the symbols first, then the length and padding, then the
 * last symbol's spare bits.
 */
#include "base/text/base64.h"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace vesk::text {
namespace {

// Gives the six-bit value, or -1 for any other byte, "=" included; the checks must treat "="
// themselves.
int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

using Check = std::optional<Base64Fault>;

Base64Fault fault(std::string text) { return Base64Fault{std::move(text)}; }

Base64Fault invalid_symbol(unsigned char c, std::size_t offset) {
  return fault("Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(offset) + ".");
}

Base64Fault invalid_length(std::size_t size) { return fault("Invalid input length: " + std::to_string(size)); }

// The bits of the last symbol that fall outside the decoded bytes must be
// zero; `extra` is how many symbols stand after the last whole group (2 or
// 3).
Check check_last_symbol(std::string_view text, std::size_t last, std::size_t extra) {
  // Two symbols carry 12 bits for one byte, which leaves 4 unused; three carry 18 bits for two
  // bytes, which leaves 2. In "Zm9vYh==" the h is 33, and 33 & 0x0F is 1, so it is refused, while
  // g (32) passes.
  const int unused_mask = extra == 2 ? 0x0F : 0x03;
  const auto c = static_cast<unsigned char>(text[last]);
  if ((symbol_value(c) & unused_mask) != 0) {
    return fault("Invalid last symbol " + std::to_string(c) + ", offset " + std::to_string(last) + ".");
  }
  return std::nullopt;
}

// Checked here first so the error names the fault; libsodium only says that
// decoding failed.
Check check_padded(std::string_view text) {
  // Symbols come before the length, so a stray line feed is reported as such and not as the odd
  // length it causes.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c != '=' && symbol_value(c) < 0) return invalid_symbol(c, i);
  }
  if (text.size() % 4 != 0) return invalid_length(text.size());
  // Without any "=" find gives npos, which min turns into the text's size, making the padding 0.
  const std::size_t first_pad = std::min(text.find('='), text.size());
  const std::size_t padding = text.size() - first_pad;
  if (padding > 2 || text.find_first_not_of('=', first_pad) != std::string_view::npos) {
    return fault("Invalid padding");
  }
  // For "Zm9vYg==" this checks index 8 - 2 - 1 = 5 with 4 - 2 = 2 symbols in the last group.
  if (padding != 0) return check_last_symbol(text, text.size() - padding - 1, 4 - padding);
  return std::nullopt;
}

Check check_unpadded(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (symbol_value(c) >= 0) continue;
    // Only a run of "=" that reaches the end counts as padding; in "Zm=v" it is an invalid symbol.
    if (c == '=' && text.find_first_not_of('=', i) == std::string_view::npos) return fault("Invalid padding");
    return invalid_symbol(c, i);
  }
  // One symbol left over holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return invalid_length(text.size());
  if (const std::size_t extra = text.size() % 4; extra != 0) return check_last_symbol(text, text.size() - 1, extra);
  return std::nullopt;
}

}  // namespace

std::string encode_base64(std::string_view bytes) {
  if (bytes.empty()) return {};
  // The length includes the NUL that libsodium writes: 4 bytes need 8 symbols, so 9 characters.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::variant<std::vector<std::uint8_t>, Base64Fault> decode_base64_strict(std::string_view text,
                                                                            Base64Padding padding) {
  const bool padded = padding == Base64Padding::Required;
  if (Check found = padded ? check_padded(text) : check_unpadded(text)) return std::move(*found);
  if (text.empty()) return std::vector<std::uint8_t>{};
  // The extra 3 makes room for an unpadded tail: 6 symbols give 6 / 4 * 3 + 3 = 6 bytes of room,
  // of which 4 are used.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  // With no ignore list no character is skipped, and with no end pointer a text not consumed whole
  // is an error.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        padded ? sodium_base64_VARIANT_ORIGINAL : sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0) {
    return padded ? fault("Invalid padding") : invalid_length(text.size());
  }
  out.resize(len);
  return out;
}

}  // namespace vesk::text

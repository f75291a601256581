/*
 * Encodes bytes to padded base64 through libsodium and decodes with a hand-written loop that names
 * the first fault it meets. The decoder checks length, then characters and padding, then the
 * leftover bits, and builds output only once all have passed. That order lets the later steps
 * index the table without meeting kInvalid.
 */
#include "host-agent/inspect-fs/base64.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdio>

namespace vesk::inspect_fs {
namespace {

constexpr int kInvalid = -1;

constexpr std::array<int, 256> make_table() {
  std::array<int, 256> t{};
  for (int& v : t) v = kInvalid;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  return t;
}
constexpr std::array<int, 256> kValues = make_table();

Error fault(std::string text) { return Error(Base64Errc::Invalid, std::move(text)); }

std::string hex_byte(unsigned char c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", c);
  return buf;
}

}  // namespace

std::string encode_base64(std::string_view bytes) {
  if (bytes.empty()) return {};
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The length libsodium reports counts the NUL: "foob" gives 9, cut to 8 here.
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

Result<std::string> decode_base64_strict(std::string_view text) {
  if (text.size() % 4 != 0) return fault("invalid length " + std::to_string(text.size()) + ": not a multiple of 4");
  std::size_t padding = 0;
  // At most two "=" count as padding; in "====" the loop below refuses the one at offset 0.
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_end = text.size() - padding;
  for (std::size_t i = 0; i < data_end; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') return fault("invalid padding at offset " + std::to_string(i));
    if (kValues[c] == kInvalid) return fault("invalid character " + hex_byte(c) + " at offset " + std::to_string(i));
  }
  // With padding, the last character before it must leave its unused bits
  // zero, or two texts would decode to the same bytes.
  if (padding > 0) {
    const std::size_t last = data_end - 1;
    const int value = kValues[static_cast<unsigned char>(text[last])];
    // Two data characters carry 12 bits for one byte, leaving 4 unused; three carry 18 for two,
    // leaving 2. In "Yh==", h is 33, and 33 & 0x0F is 1, so it is refused.
    const int unused_mask = padding == 2 ? 0x0F : 0x03;
    if ((value & unused_mask) != 0) return fault("non-canonical final character at offset " + std::to_string(last));
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_end; ++i) {
    // Bytes already written shift out of the unsigned accumulator harmlessly, since at most 12 low
    // bits are pending. For "Zg==", 25 and 32 make 1632; shifted right by 4 that is 102, "f".
    acc = (acc << 6) | static_cast<std::uint32_t>(kValues[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace vesk::inspect_fs

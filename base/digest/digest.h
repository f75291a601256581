#pragma once
// SHA-256 and the lower-case hexadecimal text that digests, keys and
// signatures travel as. SHA-256 comes from OpenSSL for the whole project: it
// uses the processor's SHA instructions where there are some, several times
// the speed of a portable implementation, which a multi-gigabyte delivery
// hashed while it streams depends on.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);

// 64 lower-case hexadecimal characters of the SHA-256 of `bytes` (a text is
// hashed as its UTF-8 bytes).
std::string sha256_hex(std::string_view bytes);
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// Incremental SHA-256 for content too large to hold at once. Movable, not
// copyable; a moved-from object may only be destroyed or assigned to.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  // The digest of everything given so far, as finish() would give it now,
  // while the computation goes on: a digest of each prefix of a content
  // costs one final block, not a second pass.
  Sha256Digest so_far() const;
  // Ends the computation; the object must not be updated afterwards.
  Sha256Digest finish();
  std::string finish_hex();

 private:
  void* ctx_;  // the library's digest context; its type stays out of this header
};

// Two lower-case hexadecimal characters per byte, high nibble first.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);

// Decodes lower-case hexadecimal text of even length. Upper-case letters and
// any other character are refused (empty optional), so one value has one text.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);
// Decodes exactly out.size() bytes (text of 2 * out.size() characters).
bool hex_decode_into(std::string_view text, std::span<std::uint8_t> out);

}  // namespace vesk

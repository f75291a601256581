#include "base/digest/digest.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <new>

namespace vesk {
namespace {

constexpr char kHex[] = "0123456789abcdef";

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Fetched once: an implicit fetch at every initialisation costs a look-up in
// the provider's method store, which dominates the hash of a short text.
const EVP_MD* sha256_method() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) throw std::bad_alloc();
  return md;
}

EVP_MD_CTX* as_ctx(void* ctx) { return static_cast<EVP_MD_CTX*>(ctx); }

}  // namespace

// Below this size a text is hashed without a digest context: the
// cryptography library's one-call digest makes and frees one each time,
// which costs several times the hash of a short text (a key, a name, an id
// hashed by the hundred thousand), where the other library's one call keeps
// its state on the stack. Above it the first library's hash itself is
// faster. Both are SHA-256: the digest is the same.
constexpr std::size_t kShortText = 1024;

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256Digest out{};
  if (bytes.size() <= kShortText) {
    static_assert(sizeof out == crypto_hash_sha256_BYTES);
    crypto_hash_sha256(out.data(), bytes.data(), bytes.size());
    return out;
  }
  unsigned int length = 0;
  // Fails only when memory runs out.
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, sha256_method(), nullptr) != 1 ||
      length != out.size()) {
    throw std::bad_alloc();
  }
  return out;
}

Sha256Digest sha256(std::string_view bytes) {
  return sha256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string sha256_hex(std::string_view bytes) { return hex_encode(sha256(bytes)); }

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return hex_encode(sha256(bytes)); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(as_ctx(ctx_), sha256_method(), nullptr) != 1) {
    EVP_MD_CTX_free(as_ctx(ctx_));
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(as_ctx(ctx_)); }

Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(as_ctx(ctx_));
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  // SHA-256 updates cannot fail once initialised.
  (void)EVP_DigestUpdate(as_ctx(ctx_), bytes.data(), bytes.size());
}

void Sha256::update(std::string_view bytes) {
  update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Sha256Digest Sha256::so_far() const {
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, as_ctx(ctx_)) != 1) {
    EVP_MD_CTX_free(copy);
    throw std::bad_alloc();
  }
  Sha256Digest out{};
  unsigned int length = 0;
  (void)EVP_DigestFinal_ex(copy, out.data(), &length);
  EVP_MD_CTX_free(copy);
  return out;
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int length = 0;
  (void)EVP_DigestFinal_ex(as_ctx(ctx_), out.data(), &length);
  return out;
}

std::string Sha256::finish_hex() { return hex_encode(finish()); }

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0xF];
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  return hex_encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

bool hex_decode_into(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != out.size() * 2) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  if (!hex_decode_into(text, out)) return std::nullopt;
  return out;
}

}  // namespace vesk

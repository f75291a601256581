#pragma once
// What the fuzz targets share: a broken invariant stops the run with its
// name, and a fixed Ed25519 key pair that re-signs what the fuzzer wrote, so
// the checks behind a signature are reached too. The fuzzer never sees the
// private half, and no seed is signed with it: an input that verifies under
// it without being re-signed is a forgery.

#include <sodium.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace vesk::fuzz {

inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// A private folder under the temporary one, named after `prefix`, removed
// with all it holds when the run ends: for targets whose reader takes a file.
struct PrivateFolder {
  explicit PrivateFolder(const char* prefix) {
    std::string name = (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
    check(::mkdtemp(name.data()) != nullptr, "a private folder");
    path = name;
  }
  ~PrivateFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  std::filesystem::path path;
};

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

class FuzzSigner {
 public:
  FuzzSigner() {
    check(sodium_init() >= 0, "libsodium starts");
    unsigned char seed[crypto_sign_SEEDBYTES];
    for (std::size_t i = 0; i < sizeof seed; ++i) seed[i] = static_cast<unsigned char>(0xA5 ^ i);
    crypto_sign_seed_keypair(public_key_, secret_key_, seed);
  }

  // 64 lower-case hex characters.
  std::string public_hex() const { return hex(public_key_, sizeof public_key_); }

  // The detached signature of `message`, 128 lower-case hex characters.
  std::string sign(std::string_view message) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         secret_key_);
    return hex(sig, sizeof sig);
  }

 private:
  static std::string hex(const unsigned char* bytes, std::size_t size) {
    std::string out(size * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), bytes, size);
    out.pop_back();
    return out;
  }

  unsigned char public_key_[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key_[crypto_sign_SECRETKEYBYTES];
};

// One signer per process: the key pair is fixed, so building it once is enough.
inline const FuzzSigner& signer() {
  static const FuzzSigner instance;
  return instance;
}

}  // namespace vesk::fuzz

#pragma once
// An Ed25519 key pair drawn at run time for tests that need signed input; its
// private half never leaves the test process.

#include <string>
#include <string_view>

namespace vesk::testing {

class Ed25519KeyPair {
 public:
  Ed25519KeyPair();

  // 64 lower-case hexadecimal characters.
  std::string public_hex() const;
  // The detached signature of `message`, 128 lower-case hexadecimal characters.
  std::string sign(std::string_view message) const;

 private:
  unsigned char public_key_[32];
  unsigned char secret_key_[64];
};

}  // namespace vesk::testing

// A policy-decision keyset, as the connect reply hands it over, through the
// reader and the verifier. Besides not crashing: what the verifier trusts
// must be signed by the root (nothing the fuzzer writes passes under the
// fuzz key, and no root key trusts nothing); the signed bytes are canonical;
// and once the keyset is re-signed with the root, it is trusted exactly when
// its schema is right and one ed25519 key is valid now.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "json/core/reader.h"
#include "pdp-verify/canonical/canonical.h"
#include "pdp-verify/keyset/keyset.h"

namespace {

using namespace vesk;
using namespace vesk::pdp_verify;
using fuzz::check;

constexpr std::int64_t kNowMs = 1748779200000;  // 2025-06-01T12:00:00Z, inside the seeds' windows

// `value` with its root signature replaced by the fuzz root's signature of
// `signed_bytes`; false when the value has no place for one.
bool resign(json::Value& value, const std::string& signed_bytes) {
  json::Value sig(json::Object{{"algorithm", "ed25519"}, {"value", fuzz::signer().sign(signed_bytes)}});
  if (json::Object* o = value.if_object()) {
    o->set("signedByRoot", std::move(sig));
    return true;
  }
  if (json::Array* a = value.if_array(); a != nullptr && a->size() == 4) {
    (*a)[3] = std::move(sig);
    return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = json::parse(fuzz::as_text(data, size));
  if (!value.ok()) return 0;
  const std::string root = fuzz::signer().public_hex();

  check(!verify_keyset(*value, kNowMs, root).ok(), "no unsigned keyset verifies");
  check(!verify_keyset(*value, kNowMs, "").ok(), "without a root key no keyset verifies");
  if (const json::Array* keys = value->find("keys") ? value->find("keys")->if_array() : nullptr) {
    for (const json::Value& k : *keys) {
      if (auto key = read_public_key(k); key.ok()) (void)key_valid_at(*key, kNowMs);
    }
  }
  if (const json::Value* sig = value->find("signedByRoot")) (void)read_root_sig(*sig);

  auto keyset = read_keyset(*value);
  if (!keyset.ok()) return 0;
  const std::string signed_bytes = keyset_signing_bytes(*keyset);
  auto reparsed = json::parse(signed_bytes);
  check(reparsed.ok() && canonical_json(*reparsed) == signed_bytes, "the signed bytes are canonical JSON");

  json::Value resigned = *value;
  if (!resign(resigned, signed_bytes)) return 0;
  bool usable = false;
  for (const auto& key : keyset->keys) usable = usable || (key.algorithm == "ed25519" && key_valid_at(key, kNowMs));
  const bool expected = keyset->schema_version == kKeysetSchema && usable;
  auto verified = verify_keyset(resigned, kNowMs, root);
  check(verified.ok() == expected, "a keyset signed by the root is trusted exactly when it is usable");
  if (verified.ok()) {
    check(verified->keys == keyset->keys && verified->version == keyset->version, "the trusted keyset is the one read");
  }
  return 0;
}

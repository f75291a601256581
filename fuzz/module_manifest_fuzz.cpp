// A signed module manifest through both readers (the installed file and the
// downloaded bytes) and the verifier. Besides not crashing: the two readers
// agree wherever both apply, one byte order mark is all the file reader
// drops; the signed bytes are canonical; no root key refuses everything and
// nothing the fuzzer writes verifies under the fuzz key; and once re-signed
// with the root, an accepted manifest is for this host, inside its window,
// with an entry point that stays in its folder and references that parse.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/rfc3339/rfc3339.h"
#include "client-core/module-manifest/module_ref.h"
#include "client-core/module-manifest/signed_manifest.h"
#include "client-core/module-manifest/verify.h"
#include "fuzz/fuzz_support.h"
#include "json/core/reader.h"
#include "pdp-verify/canonical/canonical.h"

namespace {

using namespace vesk;
using namespace vesk::module_manifest;
using fuzz::check;

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::int64_t kNowMs = 1748779200000;  // 2025-06-01T12:00:00Z, inside the seeds' windows

bool same(const Result<SignedDrovaneModuleManifest>& a, const Result<SignedDrovaneModuleManifest>& b) {
  if (a.ok() != b.ok()) return false;
  return a.ok() ? *a == *b : a.error().message() == b.error().message();
}

bool all_parse(const std::vector<std::string>& refs) {
  for (const auto& text : refs) {
    auto ref = parse_module_ref(text);
    if (!ref.ok()) return false;
    check(format_module_ref(*ref) == text, "a reference that parses is its own text form");
  }
  return true;
}

bool stays_in_folder(std::string_view name) {
  return !name.empty() && name.front() != '.' && name.find_first_of("/\\: \t") == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);

  auto file = read_signed_manifest(bytes);
  auto blob = read_signed_manifest_blob(bytes);
  if (blob.ok()) check(file.ok() && *file == *blob, "bytes the install path takes read alike from the file");
  if (!bytes.starts_with(kBom)) {
    check(same(read_signed_manifest(std::string(kBom) + std::string(bytes)), file), "one byte order mark is dropped");
    check(!read_signed_manifest_blob(std::string(kBom) + std::string(bytes)).ok(), "the install path takes no mark");
  }
  if (!file.ok()) return 0;
  const SignedDrovaneModuleManifest& m = *file;

  const std::string payload = canonical_signing_payload(m);
  auto reparsed = json::parse(payload);
  check(reparsed.ok() && pdp_verify::canonical_json(*reparsed) == payload, "the signed bytes are canonical JSON");

  const std::string root = fuzz::signer().public_hex();
  const std::optional<std::int64_t> not_before = rfc3339_to_unix_ms(m.not_before);
  const HostPlatform host = host_platform(not_before ? *not_before : kNowMs);
  auto unconfigured = verify_signed_manifest_with_key(m, m.module_id, m.version, host, "");
  check(!unconfigured.ok() && unconfigured.error().is(ManifestErrc::RootKeyNotConfigured),
        "without a root key every manifest is refused");
  check(!verify_signed_manifest_with_key(m, m.module_id, m.version, host, root).ok(),
        "no manifest verifies without the root's signature");

  SignedDrovaneModuleManifest resigned = m;
  resigned.signature = {"ed25519", fuzz::signer().sign(payload)};
  if (!verify_signed_manifest_with_key(resigned, m.module_id, m.version, host, root).ok()) return 0;
  check(m.schema_version == kManifestSchema, "an accepted manifest has the expected schema");
  check(m.os == host.os && m.arch == host.arch, "an accepted manifest is built for this host");
  check(stays_in_folder(m.entrypoint), "an accepted entry point stays in its folder");
  check(all_parse(m.device_kind_refs) && all_parse(m.capability_refs) && all_parse(m.event_kinds),
        "an accepted manifest's references parse");
  const auto expires = rfc3339_to_unix_ms(m.expires_at);
  check(not_before && expires && *not_before <= host.now_ms && host.now_ms <= *expires,
        "an accepted manifest is inside its window");
  auto other = verify_signed_manifest_with_key(resigned, m.module_id + "x", m.version, host, root);
  check(!other.ok(), "a manifest for another module is refused");
  return 0;
}

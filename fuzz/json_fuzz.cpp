// Arbitrary bytes through the JSON reader, the writers and the canonical
// writer, and through the time reader. Besides not crashing: every writer's
// text reads back to an equal value and the canonical text reproduces itself
// byte for byte; a time that reads is written back to the same instant.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/rfc3339/rfc3339.h"
#include "fuzz/fuzz_support.h"
#include "json/core/reader.h"
#include "json/core/writer.h"
#include "pdp-verify/canonical/canonical.h"

namespace {

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59.999Z: the years the writers
// keep (outside them they write the epoch on purpose).
constexpr std::int64_t kFirstWritableMs = -62167219200000;
constexpr std::int64_t kLastWritableMs = 253402300799999;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk;
  using fuzz::check;
  const std::string_view text = fuzz::as_text(data, size);

  if (auto ms = rfc3339_to_unix_ms(text); ms && *ms >= kFirstWritableMs && *ms <= kLastWritableMs) {
    check(rfc3339_to_unix_ms(format_rfc3339_ms(*ms)) == ms, "a time read is written back to the same instant");
  }

  auto v = json::parse(text);
  if (!v.ok()) return 0;

  const std::string canonical = pdp_verify::canonical_json(*v);
  auto again = json::parse(canonical);
  check(again.ok(), "canonical text parses");
  check(*again == *v, "canonical text reads back equal");
  check(pdp_verify::canonical_json(*again) == canonical, "canonical text is stable");

  const std::string compact = json::write_compact(*v);
  auto from_compact = json::parse(compact);
  check(from_compact.ok() && *from_compact == *v, "compact text reads back equal");
  check(json::write_compact(*from_compact) == compact, "compact text is stable");

  auto pretty = json::parse(json::write_pretty(*v));
  check(pretty.ok() && *pretty == *v, "pretty text reads back equal");

  (void)pdp_verify::check_canonical_safe(*v, "$");
  return 0;
}

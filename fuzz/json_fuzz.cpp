// Arbitrary bytes through the reader, the typed envelope reader and the
// canonical writer. Besides not crashing, the canonical text must read back
// to an equal value and reproduce itself byte for byte.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/rfc3339/rfc3339.h"
#include "client-core/command/command.h"
#include "json/core/reader.h"
#include "json/core/record.h"
#include "json/core/writer.h"
#include "pdp-verify/canonical/canonical.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)rfc3339_to_unix_ms(text);
  auto from_text = json::read_text<command::DeviceCommand>(text);
  if (from_text.ok()) (void)json::to_text(*from_text);

  auto v = json::parse(text);
  if (!v.ok()) return 0;

  const std::string canonical = pdp_verify::canonical_json(*v);
  auto again = json::parse(canonical);
  check(again.ok(), "canonical text parses");
  check(*again == *v, "canonical text reads back equal");
  check(pdp_verify::canonical_json(*again) == canonical, "canonical text is stable");

  auto pretty = json::parse(json::write_pretty(*v));
  check(pretty.ok() && *pretty == *v, "pretty text reads back equal");

  (void)pdp_verify::check_canonical_safe(*v, "$");
  auto cmd = command::read_device_command(*v);
  if (cmd.ok()) {
    auto back = json::read_text<command::DeviceCommand>(json::to_text(*cmd));
    check(back.ok(), "written command reads back");
  }
  return 0;
}

// A line a sidecar module writes to the agent, through the line reader.
// Besides not crashing: a line that reads is a JSON object whose "type" names
// the member read (and whose outcome's "status" names the outcome read), it
// reads alike with white space after it, and every module reference in it is
// written back to a text that reads to the same reference.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client-core/module-manifest/module_ref.h"
#include "client-core/module-protocol/module_to_host.h"
#include "fuzz/fuzz_support.h"
#include "json/core/reader.h"

namespace {

using namespace vesk;
using namespace vesk::module_protocol;
using fuzz::check;

constexpr std::array<std::string_view, 5> kTags = {"manifest", "event_proposal", "command_result", "health", "log"};
constexpr std::array<std::string_view, 4> kStatuses = {"ok", "refused", "failed", "unknown"};

void check_refs(const std::vector<ModuleRef>& refs) {
  for (const ModuleRef& ref : refs) {
    auto again = module_manifest::parse_module_ref(module_manifest::format_module_ref(ref));
    check(again.ok() && *again == ref, "a module reference is written back to its own text");
  }
}

bool names(const json::Value* tag, std::string_view expected) {
  return tag != nullptr && tag->is_string() && tag->as_string() == expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = fuzz::as_text(data, size);
  auto read = read_module_to_host(line);
  if (!read.ok()) return 0;

  auto value = json::parse(line);
  check(value.ok() && value->is_object(), "a line that reads is a JSON object");
  check(names(value->find("type"), kTags[read->index()]), "the type names the member read");
  auto padded = read_module_to_host(std::string(line) + " \t\r\n");
  check(padded.ok() && *padded == *read, "white space after a line changes nothing");

  if (const auto* manifest = std::get_if<ModuleManifest>(&*read)) {
    check_refs(manifest->device_kind_refs);
    check_refs(manifest->capability_refs);
    check_refs(manifest->event_kinds);
  } else if (const auto* proposal = std::get_if<ModuleEventProposal>(&*read)) {
    check_refs({proposal->event_kind});
  } else if (const auto* result = std::get_if<ModuleCommandResult>(&*read)) {
    const json::Value* outcome = value->find("outcome");
    check(outcome != nullptr && names(outcome->find("status"), kStatuses[result->outcome.index()]),
          "the status names the outcome read");
  }
  return 0;
}

// The configuration file the administrator edits, read for its
// "inspection" section through the same call the agent makes at start and
// at every reload (the bytes are written to a private temporary file).
// Besides not crashing: the loader fails closed (a failure leaves the
// disabled policy in force, and anything the section reader refuses is a
// failure); a policy the loader takes is the section reader's policy of
// that section; and the list rules keep their word (no empty piece, no
// generic pattern that is not short letters).

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "base/text/utf8.h"
#include "client-core/inspection-policy/policy_lists.h"
#include "client-core/inspection-policy/policy_loader.h"
#include "fuzz/fuzz_support.h"
#include "json/core/reader.h"

namespace {

using namespace vesk;
using namespace vesk::inspection_policy;
using fuzz::check;

const std::filesystem::path& config_file() {
  // Never destroyed: the exit handler below still needs it.
  static const std::filesystem::path& file = *new std::filesystem::path([] {
    std::string pattern = (std::filesystem::temp_directory_path() / "vesk-inspection-config-XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr, "a temporary folder is made");
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(config_file().parent_path(), ignored);
    });
    return std::filesystem::path(pattern) / "config.json";
  }());
  return file;
}

std::optional<std::string> env(const std::string& name) {
  if (name == "USERPROFILE") return "C:\\Users\\kim";
  if (name == "LOOP") return "%LOOP%";
  if (name == "EMPTY") return "";
  return std::nullopt;
}

// What the loader should make of the bytes, from the section reader alone.
std::optional<Result<InspectionPolicy>> expected(std::string_view bytes) {
  if (bytes.size() > kConfigFileMaxBytes || !text::is_valid_utf8(bytes)) return std::nullopt;
  auto doc = json::parse(text::strip_utf8_bom(bytes));
  if (!doc.ok()) return std::nullopt;
  const json::Value* section = doc->find("inspection");
  if (section == nullptr) return std::nullopt;
  return read_inspection_section(*section, env);
}

bool is_short_letters(std::string_view pattern) {
  const std::string_view trimmed = text::trim_unicode_white_space(pattern);
  if (trimmed.empty() || trimmed.size() > 5) return false;
  for (const char c : trimmed) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  {
    std::ofstream out(config_file(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    check(static_cast<bool>(out), "the file is written");
  }
  const PolicyRead read = read_policy_file(config_file(), env);
  if (read.failure) check(read.policy == InspectionPolicy::disabled(), "a failed read leaves inspection disabled");

  const auto section = expected(bytes);
  check(!section || read.failure.has_value() != section->ok(), "the loader fails exactly when the section does not read");
  if (!read.failure) {
    check(section && section->ok() && **section == read.policy, "the loader's policy is the section's");
  }

  if (!section) check(read.failure.has_value(), "bytes without a readable section are a failure");
  if (text::is_valid_utf8(bytes)) {
    for (const std::string& piece : split_list_text(bytes)) check(!piece.empty(), "a list piece is never empty");
  }
  for (const std::string& pattern : generic_deny_patterns(read.policy.arg_deny_patterns)) {
    check(is_short_letters(pattern), "a generic pattern is a few letters");
  }
  return 0;
}

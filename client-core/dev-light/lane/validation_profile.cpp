/*
 * Turns a governed profile received as JSON into limits, and judges a composed overlay against
 * them. Parsing has no error result: a profile that fails a check comes back with invalid_reason
 * set, and check_overlay_limits refuses with that reason before it looks at any limit. A bad
 * profile therefore blocks the overlay instead of leaving it unlimited. A limit that is absent
 * from a valid profile is not enforced.
 */
#include "client-core/dev-light/lane/validation_profile.h"

#include <limits>

#include "base/text/quote.h"
#include "client-core/dev-light/snapshot/glob.h"
#include "json/core/record.h"

namespace vesk::dev_light::lane {
namespace {

// The profile as it travels; every member may be absent.
struct ValidationProfileWire {
  std::optional<std::string> api_version;
  std::optional<std::uint64_t> max_overlay_bytes;
  std::optional<std::uint64_t> max_file_count;
  std::optional<std::uint64_t> max_file_bytes;
  std::vector<std::string> disallowed_globs;
};

inline auto json_describe(json::Of<ValidationProfileWire>) {
  using W = ValidationProfileWire;
  return json::record<W>("ValidationProfileWire", json::optional("apiVersion", &W::api_version),
                         json::optional("maxOverlayBytes", &W::max_overlay_bytes),
                         json::optional("maxFileCount", &W::max_file_count),
                         json::optional("maxFileBytes", &W::max_file_bytes),
                         json::optional("disallowedGlobs", &W::disallowed_globs))
      .refuse_unknown();
}

// 2^53 - 1, the top of the range in which a double holds each integer exactly, so a count up to
// here survives a JSON reader that keeps numbers as doubles.
constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;
constexpr std::string_view kInvalidPrefix = "invalid governed validation profile: ";

// Leaves the limits unset, so whoever uses the result must look at invalid_reason first.
ValidationProfile refused(std::string reason) {
  ValidationProfile p;
  p.invalid_reason = std::move(reason);
  return p;
}

// None, or Some("text") with quotes, backslashes and control characters
// escaped, so a hostile value cannot end the text early or split a line.
std::string optional_text(const std::optional<std::string>& text) {
  if (!text) return "None";
  return "Some(" + text::debug_quote(*text) + ")";
}

// Returns nullopt when there is nothing to object to, which includes an absent count. 0 is
// refused, 2^53 - 1 passes and 2^53 is refused.
std::optional<std::string> count_problem(std::string_view name, const std::optional<std::uint64_t>& value) {
  if (!value) return std::nullopt;
  if (*value == 0) return std::string(name) + " must be positive";
  if (*value > kMaxSafeInteger) return std::string(name) + " exceeds the max safe integer";
  return std::nullopt;
}

}  // namespace

// The checks run in a fixed order and the first that fails gives the reason, so a profile with
// several faults reports one.
ValidationProfile parse_validation_profile(const json::Value& value) {
  // Runs before the typed read so that a null member gets this reason of its own. Only the
  // top-level members are looked at; a value that is no object, or a null inside a list, is left
  // to the read below.
  if (const json::Object* members = value.if_object()) {
    for (const json::Member& m : *members) {
      if (m.value.is_null()) return refused("governed validation profile contains a null field");
    }
  }
  auto wire = json::read_value<ValidationProfileWire>(value);
  if (!wire.ok()) return refused("malformed governed validation profile: " + wire.error().message());
  const ValidationProfileWire& w = *wire;

  // An empty optional equals no value, so a missing version is refused here too, shown as None.
  if (w.api_version != kValidationProfileApiVersion) {
    return refused("validationProfile apiVersion " + optional_text(w.api_version) + " unsupported (expected " +
                   std::string(kValidationProfileApiVersion) + ")");
  }
  for (const auto& [name, count] : {std::pair{"maxOverlayBytes", w.max_overlay_bytes},
                                    std::pair{"maxFileCount", w.max_file_count},
                                    std::pair{"maxFileBytes", w.max_file_bytes}}) {
    if (auto problem = count_problem(name, count)) return refused(std::string(kInvalidPrefix) + *problem);
  }
  if (w.disallowed_globs.size() > kMaxDisallowedGlobs) {
    return refused(std::string(kInvalidPrefix) + "disallowedGlobs exceeds " + std::to_string(kMaxDisallowedGlobs) +
                   " patterns");
  }
  for (const std::string& glob : w.disallowed_globs) {
    // size() counts bytes, not characters: a two-byte UTF-8 letter uses up two of the limit.
    if (glob.empty() || glob.size() > kMaxGlobBytes) {
      return refused(std::string(kInvalidPrefix) + "a disallowedGlobs pattern must be 1..=" +
                     std::to_string(kMaxGlobBytes) + " UTF-8 bytes");
    }
  }
  // Compared only when both are given. Equal limits pass, as a single file may fill the whole
  // overlay; 200 per file against 100 in all is refused.
  if (w.max_file_bytes && w.max_overlay_bytes && *w.max_file_bytes > *w.max_overlay_bytes) {
    return refused(std::string(kInvalidPrefix) + "maxFileBytes (" + std::to_string(*w.max_file_bytes) +
                   ") cannot exceed maxOverlayBytes (" + std::to_string(*w.max_overlay_bytes) + ")");
  }

  ValidationProfile profile;
  profile.max_overlay_bytes = w.max_overlay_bytes;
  profile.max_file_count = w.max_file_count;
  profile.max_file_bytes = w.max_file_bytes;
  profile.disallowed_globs = w.disallowed_globs;
  return profile;
}

// The first breach decides the refusal: file count, then each file's size before its path, then
// deletions, then the total. Every limit is inclusive, so a value equal to it passes.
Result<void> check_overlay_limits(const ValidationProfile& profile, const snapshot::ComposedOverlay& overlay) {
  const auto refuse = [](std::string text) { return Error(OverlayLimitErrc::Refused, std::move(text)); };
  if (profile.invalid_reason) return refuse(*profile.invalid_reason);
  const std::span<const std::string> globs(profile.disallowed_globs);

  // Deletions are not counted, only the files the overlay carries.
  const std::uint64_t count = overlay.overlay_files.size();
  if (profile.max_file_count && count > *profile.max_file_count) {
    return refuse("file-count: " + std::to_string(count) + " overlay files exceed the limit of " +
                  std::to_string(*profile.max_file_count));
  }
  std::uint64_t total = 0;
  for (const base::SnapshotFile& file : overlay.overlay_files) {
    if (profile.max_file_bytes && file.size > *profile.max_file_bytes) {
      return refuse("file-bytes: " + file.path + " is " + std::to_string(file.size) + " bytes, over the " +
                    std::to_string(*profile.max_file_bytes) + "-byte per-file limit");
    }
    if (!globs.empty() && snapshot::glob_match(file.path, globs)) {
      return refuse("disallowed-path: " + file.path + " matches a disallowed glob");
    }
    // Adds without wrapping: with total 10 below the maximum and a file of 20, room is 10 and
    // total stays at the maximum. A plain sum would wrap to 9 and slip under the overlay limit.
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - total;
    total = file.size > room ? std::numeric_limits<std::uint64_t>::max() : total + file.size;
  }
  // A deletion changes a path as much as a write does, so the globs cover it as well.
  if (!globs.empty()) {
    for (const std::string& path : overlay.tombstones) {
      if (snapshot::glob_match(path, globs))
        return refuse("disallowed-path: deletion of " + path +
                      " matches a disallowed glob");
    }
  }
  // Checked after the loop, so the message gives the sum over all files and not the point where
  // the limit was crossed.
  if (profile.max_overlay_bytes && total > *profile.max_overlay_bytes) {
    return refuse("overlay-bytes: " + std::to_string(total) + " total overlay bytes exceed the limit of " +
                  std::to_string(*profile.max_overlay_bytes));
  }
  return ok();
}

}  // namespace vesk::dev_light::lane

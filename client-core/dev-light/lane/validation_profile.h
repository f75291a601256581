#pragma once
// The governed validation profile of a dev-light lane, as the module
// configuration carries it ("validationProfile"). Reading never fails: a
// profile that does not pass its checks is kept with no limits and no
// patterns and carries the reason, which the push reports instead of pushing
// against limits nobody chose.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client-core/dev-light/snapshot/manifest_hash.h"
#include "base/error/result.h"
#include "json/core/value.h"

namespace vesk::dev_light::lane {

inline constexpr std::string_view kValidationProfileApiVersion = "vesk.dev-light-validation-profile/v1";
inline constexpr std::size_t kMaxDisallowedGlobs = 64;
inline constexpr std::size_t kMaxGlobBytes = 256;

struct ValidationProfile {
  std::optional<std::uint64_t> max_overlay_bytes;
  std::optional<std::uint64_t> max_file_count;
  std::optional<std::uint64_t> max_file_bytes;
  std::vector<std::string> disallowed_globs;
  // Why the profile was refused; when set, every limit above is absent and
  // the list empty.
  std::optional<std::string> invalid_reason;

  bool operator==(const ValidationProfile&) const = default;
};

// Reads `value` (the "validationProfile" member as sent). The first failed
// check decides, in this order: a top-level member that is null; the shape
// (an object with only apiVersion, maxOverlayBytes, maxFileCount,
// maxFileBytes and disallowedGlobs, the counts non-negative integers, the
// globs texts); the apiVersion; each count positive and below 2^53; at most
// 64 globs of 1 to 256 bytes each; maxFileBytes not above maxOverlayBytes.
ValidationProfile parse_validation_profile(const json::Value& value);

enum class OverlayLimitErrc { Refused };
constexpr std::string_view error_domain(OverlayLimitErrc) { return "overlay_pusher::limits"; }

// Whether `overlay` may be uploaded under `profile`; the first violation is
// the refusal, in this order: a refused profile (its reason), the file
// count, each written file's size then its path against the patterns, each
// deleted path against the patterns, the total of the written sizes. Every
// cap is inclusive.
Result<void> check_overlay_limits(const ValidationProfile& profile, const snapshot::ComposedOverlay& overlay);

}  // namespace vesk::dev_light::lane

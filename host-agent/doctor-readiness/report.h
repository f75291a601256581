#pragma once
// The readiness report: one verdict with operator texts, a support code and
// four rungs climbed from the network up to the delivery of commands. The
// full tier gets everything; the open tier (no session) gets a copy without
// anything that identifies the device or exposes technical detail.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/core/value.h"

namespace vesk::doctor {

inline constexpr std::string_view kReadinessSchema = "vesk.drovane-doctor/v1";

// The numeric values are part of the format: the position in the table.
enum class RungStatus : std::uint8_t { Ok, Warn, Fail, Unknown, Skipped };
enum class ReadinessVerdict : std::uint8_t {
  Unknown,
  Misconfigured,
  Disconnected,
  Degraded,
  ConnectedNotEnabled,
  IdleReady,
  Ready,
};

// What the JSON carries ("ok", "connected_not_enabled").
std::string_view wire_name(RungStatus s);
std::string_view wire_name(ReadinessVerdict v);
// The variant's own name ("Ok", "ConnectedNotEnabled"); the support code
// hashes these.
std::string_view display_name(RungStatus s);
std::string_view display_name(ReadinessVerdict v);

struct ReadinessRung {
  std::string id;  // "cloud_health", "identity", "authority" or "delivery"
  RungStatus status = RungStatus::Unknown;
  // The symptoms fit more than one cause; the texts name them together.
  bool ambiguous = false;
  std::string operator_message;
  std::string operator_action;
  // Always an object when present; absent in the open tier.
  std::optional<json::Value> evidence;
};

struct ReadinessReport {
  std::string schema{kReadinessSchema};
  std::string generated_at;
  // Absent when the health file held none, and always in the open tier.
  std::optional<std::string> device_id;
  std::string binary_version;
  ReadinessVerdict verdict = ReadinessVerdict::Unknown;
  std::string headline;
  std::string action;
  // Set on every diagnosed report, absent in the open tier.
  std::optional<std::string> support_code;
  std::vector<ReadinessRung> rungs;
};

// Compact JSON text: members in declaration order, absent optional members
// left out (never null), a false `ambiguous` left out, evidence objects with
// their keys in ascending byte order, non-ASCII text as raw UTF-8.
std::string write_readiness_report(const ReadinessReport& report);

// An independent copy without device id, support code and evidence.
ReadinessReport open_tier_view(const ReadinessReport& report);

}  // namespace vesk::doctor

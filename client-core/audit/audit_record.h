#pragma once
// One line of the inspection audit log: who asked for which inspection, whether
// it ran, with which arguments (as a digest, never in clear), how it ended and
// how long it took. Also one line per decision of the password consent flow.

#include <cstdint>
#include <optional>
#include <string>

namespace vesk::audit {

// Members in the order they are written; an absent value is written as null.
struct AuditRecord {
  std::string ts;  // RFC 3339 time the record was built
  std::string command_id;
  // The kind name; consent records use "consent.granted::" / "consent.denied::" + kind.
  std::string kind;
  std::optional<std::string> correlation_id;
  // True only when the command ran and succeeded, or the consent flow granted.
  bool policy_allowed = false;
  // SHA-256 hex of the payload's sorted compact JSON; a marker in consent records.
  std::string args_sha256;
  std::optional<std::int32_t> exit_code;      // 0 for a success, else null
  std::optional<std::uint64_t> stdout_bytes;  // always null in records this agent writes
  std::optional<std::uint64_t> stderr_bytes;  // always null in records this agent writes
  std::optional<std::uint64_t> duration_ms;   // 0 for a refusal before the handler
  std::optional<std::string> error;           // null for a success

  friend bool operator==(const AuditRecord&, const AuditRecord&) = default;
};

// args_sha256 markers of the consent flow's records.
inline constexpr std::string_view kConsentGrantMarker = "<n/a-consent-grant>";
inline constexpr std::string_view kConsentDenyMarker = "<n/a-consent-deny>";

}  // namespace vesk::audit

#pragma once
// The inspection audit log: an append-only file of JSON lines, one record per
// inspection command outcome and per decision of the password consent flow.
// Nothing in the agent reads it back.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "base/time/clock.h"
#include "client-core/audit/audit_record.h"

namespace vesk::command {
struct DeviceCommand;
}
namespace vesk::json {
class Value;
}

namespace vesk::audit {

// The record as one compact JSON object, members in declaration order, absent
// values as null; no line feed.
std::string render_audit_line(const AuditRecord& record);

// SHA-256 hex of the payload's compact text with object members sorted by
// their bytes, so the same arguments give the same digest whatever order or
// whitespace the gateway sent them in.
std::string payload_sha256(const json::Value& payload);

// The record of one inspection command outcome: policy_allowed as given,
// stdout/stderr sizes null, the payload only as its digest. Both records
// show the command's ids as command::logged_id does and the error text cut to
// 300 characters (valid UTF-8): the gateway sizes them.
AuditRecord command_record(const command::DeviceCommand& cmd, std::string ts, bool policy_allowed,
                           std::optional<std::int32_t> exit_code, std::uint64_t duration_ms,
                           std::optional<std::string> error);

// The record of a password consent decision: kind "consent.granted::<kind>" or
// "consent.denied::<kind>", the matching marker instead of a digest, the
// decision text as error, and no exit code, sizes or duration.
AuditRecord consent_record(const command::DeviceCommand& cmd, std::string ts, bool granted,
                           std::string decision_text);

// The most bytes the log holds: a record that would take it past this first
// moves it aside as its one predecessor, "<name>.1" (replacing an older
// one), and starts a new log.
inline constexpr std::uint64_t kAuditLogMaxBytes = std::uint64_t{16} << 20;
inline constexpr std::string_view kAuditLogPredecessorSuffix = ".1";

// Blocking (run it on the blocking pool), but never waits on the log itself.
// Appends the record as one line, creating the file and its folders when
// missing. The line and its line feed go out in one write on a file opened
// for appending; when the file does not end with a line feed (an earlier
// append was cut short), a line feed goes first, so a record never continues
// another record's line. That check needs read access: a log the agent may
// only write to still takes the record, without the check and with a
// warning. A symbolic link at the log's name is not followed, and anything
// but a regular file there (a named pipe, a device) is refused. Errors are
// I/O core errors ("io error: ...").
Result<void> append_record(const std::filesystem::path& path, const AuditRecord& record);

// Builds the command record (timestamped now) and appends it.
Result<void> write_audit_line(const std::filesystem::path& path, const command::DeviceCommand& cmd,
                              bool policy_allowed, std::optional<std::int32_t> exit_code,
                              std::uint64_t duration_ms, std::optional<std::string> error,
                              const Clock& clock);

}  // namespace vesk::audit

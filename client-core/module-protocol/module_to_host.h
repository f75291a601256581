#pragma once
// What a running sidecar module writes to the agent: one JSON object per line
// on its standard output, tagged by "type" (anywhere among its keys) and
// holding the member's fields beside the tag. Reading is lenient about
// unknown keys and strict about everything else; a line either reads whole or
// is refused with one error text, which the supervisor logs as a protocol
// violation. The agent never writes these messages.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error/result.h"
#include "client-core/module-manifest/module_ref.h"
#include "json/core/value.h"

namespace vesk::module_protocol {

using module_manifest::ModuleOrigin;
using module_manifest::ModuleRef;
using module_manifest::OperationClaim;

// "manifest": who the module is and what it serves; always its first message.
// Comparing it with the desired module is the supervisor's work.
struct ModuleManifest {
  std::string id;
  std::string version;
  ModuleOrigin origin = ModuleOrigin::Platform;
  std::vector<ModuleRef> device_kind_refs;
  std::vector<ModuleRef> capability_refs;
  std::vector<ModuleRef> event_kinds;
  // The four lists below may be absent, which reads as empty.
  std::vector<std::string> command_kinds;
  std::vector<OperationClaim> operation_claims;
  std::vector<std::string> transports;      // kept unread
  std::vector<std::string> native_drivers;  // kept unread
  bool operator==(const ModuleManifest&) const = default;
};

// "event_proposal": a device event the module proposes to report.
struct ModuleEventProposal {
  ModuleRef event_kind;
  json::Value payload;  // any JSON value, null included
  std::string idempotency_key;
  std::uint64_t captured_at_unix_ms = 0;
  bool operator==(const ModuleEventProposal&) const = default;
};

// How a command ended, tagged by "status" inside the outcome object.
struct OutcomeOk {  // "ok"
  json::Value result;  // any JSON value, null included
  bool operator==(const OutcomeOk&) const = default;
};
struct OutcomeRefused {  // "refused": not acted on
  std::string code;
  std::string detail;
  bool operator==(const OutcomeRefused&) const = default;
};
struct OutcomeFailed {  // "failed"
  std::string code;
  std::string detail;
  bool operator==(const OutcomeFailed&) const = default;
};
struct OutcomeUnknown {  // "unknown": the module cannot say whether it took effect
  std::string detail;
  bool operator==(const OutcomeUnknown&) const = default;
};
using ModuleCommandOutcome = std::variant<OutcomeOk, OutcomeRefused, OutcomeFailed, OutcomeUnknown>;

// "command_result": the outcome of the command with the id the agent gave it.
struct ModuleCommandResult {
  std::string command_id;
  ModuleCommandOutcome outcome;
  bool operator==(const ModuleCommandResult&) const = default;
};

// "health"; a null or absent detail is no detail.
struct ModuleHealth {
  bool healthy = false;
  std::optional<std::string> detail;
  bool operator==(const ModuleHealth&) const = default;
};

enum class ModuleLogLevel { Trace, Debug, Info, Warn, Error };

// "log": a line for the agent's log.
struct ModuleLog {
  ModuleLogLevel level = ModuleLogLevel::Info;
  std::string message;
  bool operator==(const ModuleLog&) const = default;
};

// In tag order: "manifest", "event_proposal", "command_result", "health", "log".
using ModuleToHost = std::variant<ModuleManifest, ModuleEventProposal, ModuleCommandResult, ModuleHealth, ModuleLog>;

// Reads one line (without its line end). In order:
// - The tag pass over the object's members as written: a "type" that is not
//   a string ("invalid type: ..., expected variant identifier"), names no
//   member ("unknown variant `x`, expected one of `manifest`, ...") or comes
//   twice ("duplicate field `type`") ends the line at once; JSON faults
//   further on are then not reported, those before it are.
// - The text must be one JSON value, nested at most 127 levels, followed only
//   by JSON white space ("recursion limit exceeded", "trailing characters",
//   syntax errors), and an object ("invalid type: ..., expected internally
//   tagged enum ModuleToHost"; no array form) holding "type".
// - The member's fields, as written: unknown keys skipped with their values,
//   a repeated key refused, the first bad value ending the line, then the
//   first absent required field in declared order.
// Every error is the JSON reader's (JsonErrc), with its position in the line.
//
// What reading costs is bounded by the line's values: the parse builds only
// the members the message reads (a member the protocol does not know is
// checked and counted, never built), fails with "more than N values" once
// the line holds more than `max_values` (scalars, arrays, objects and member
// names), and sets `values`, when given, to the values it went through.
Result<ModuleToHost> read_module_to_host(std::string_view line,
                                         std::size_t max_values = std::numeric_limits<std::size_t>::max(),
                                         std::size_t* values = nullptr);

// The field readers the line reader uses, for records of their own.

// "origin": exactly "platform" or "project".
Result<void> read_module_origin(const json::Input& in, ModuleOrigin& out);
// An array of strings, each a module reference; a reference that does not
// parse fails with its display text alone.
Result<void> read_ref_list(const json::Input& in, std::vector<ModuleRef>& out);
// An array of strings, kept as they are.
Result<void> read_text_list(const json::Input& in, std::vector<std::string>& out);
// The lenient claim list: like the signed manifest's, except that a key other
// than "ref" and "kind" is skipped with its value.
Result<void> read_operation_claims(const json::Input& in, std::vector<OperationClaim>& out);
// An object tagged by "status" ("ok", "refused", "failed", "unknown", byte for
// byte, anywhere among its keys) with the variant's fields beside it; not an
// object: "invalid type: ..., expected internally tagged enum
// ModuleCommandOutcome".
Result<void> read_command_outcome(const json::Input& in, ModuleCommandOutcome& out);
// "trace", "debug", "info", "warn" or "error"; not a string: a wrong type
// expecting "string or map".
Result<void> read_log_level(const json::Input& in, ModuleLogLevel& out);

}  // namespace vesk::module_protocol

#pragma once
// What the agent writes to a running sidecar module: one compact JSON object
// per line on the module's standard input, the tag "type" first, then the
// message's fields in a fixed order; optional fields that are absent are left
// out, never written as null.
//
//   {"type":"start","config":<any JSON>}
//   {"type":"stop","reason":"no_longer_desired"}
//   {"type":"command","id":"c1","kind":"data.query","operation_ref":"...",
//    "capability":"vesk:x","payload":<any JSON>,"deadline_unix_ms":1700000000000}
//   {"type":"health_check"}

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error/result.h"
#include "client-core/module-manifest/module_ref.h"
#include "json/core/value.h"

namespace vesk::module_protocol {

// "start": the module's configuration, sent once, first (null when the
// module was given none).
struct HostStart {
  json::Value config;
  bool operator==(const HostStart&) const = default;
};

// "stop": the module is expected to exit; the reason is "no_longer_desired",
// "version_change" or "assignment_changed".
struct HostStop {
  std::string reason;
  bool operator==(const HostStop&) const = default;
};

// "command": one command to answer with a command_result carrying `id`.
struct HostCommand {
  std::string id;
  std::string kind;
  std::optional<std::string> operation_ref;
  std::optional<module_manifest::ModuleRef> capability;
  json::Value payload;
  std::uint64_t deadline_unix_ms = 0;
  bool operator==(const HostCommand&) const = default;
};

// "health_check": asks for a health message; no other key.
struct HostHealthCheck {
  bool operator==(const HostHealthCheck&) const = default;
};

// In tag order: "start", "stop", "command", "health_check".
using HostToModule = std::variant<HostStart, HostStop, HostCommand, HostHealthCheck>;

// The line for one message, without its line feed. It cannot fail: a JSON
// value never holds a number without a text.
std::string write_host_to_module_text(const HostToModule& message);

// Reads one such line, as a module does (the agent's own test module reads
// its input with it): the "type" tag anywhere among the keys, unknown keys
// skipped, a missing or mistyped field refused with the JSON reader's text.
Result<HostToModule> read_host_to_module(std::string_view line);

}  // namespace vesk::module_protocol

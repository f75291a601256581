#pragma once
// The module status map: one entry per module assignment, keyed by the
// assignment's text form (module id "@" project id) in ascending byte order,
// so all assignments of one module come together. The health file publishes
// it as module_health_by_id, the device state report per module. Every write
// replaces the whole entry under its key; nothing is merged.
//
// Install and start failures are errors whose code is a ModuleErrc: its
// status text becomes the entry's status and the error's message its detail.

#include <boost/asio/awaitable.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/runtime/shared.h"
#include "client-core/health/health_snapshot.h"

namespace vesk::module_supervisor {

class ModuleSupervisor;
struct ModuleKey;

using ModuleHealthEntry = health::ModuleHealthEntry;
using ModuleHealthMap = std::map<std::string, ModuleHealthEntry>;
// Created empty by the runtime, which reads it for the health file.
using SharedModuleHealth = runtime::Shared<ModuleHealthMap>;

// The statuses an entry can show.
namespace status {
inline constexpr std::string_view kInstalling = "installing";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kUnhealthy = "unhealthy";
inline constexpr std::string_view kExited = "exited";
inline constexpr std::string_view kQuarantined = "quarantined";
inline constexpr std::string_view kStopped = "stopped";
inline constexpr std::string_view kConsentRequired = "consent_required";
inline constexpr std::string_view kConflictingAssignments = "conflicting_assignments";
}  // namespace status

// Why an install or a start failed; each code's status text follows it.
enum class ModuleErrc {
  InstallFailed,         // "install_failed"
  Quarantined,           // "quarantined"
  ModuleNotInstalled,    // "module_not_installed"
  SignatureInvalid,      // "signature_invalid"
  RootKeyNotConfigured,  // "root_key_not_configured"
  HashMismatch,          // "hash_mismatch"
  SpawnFailed,           // "spawn_failed"
  HandshakeFailed,       // "handshake_failed"
};
constexpr std::string_view error_domain(ModuleErrc) { return "module_supervisor"; }

std::string_view status_text(ModuleErrc code);

// The status an install or start failure is recorded with: the text of its
// ModuleErrc, or "install_failed" for an error of another domain (a bug).
std::string_view failure_status(const Error& error);

// Stores `entry` under the key's text, replacing any entry there. Waits for
// the map's write lock, held only for the insertion.
boost::asio::awaitable<void> store_module_status(ModuleSupervisor& supervisor, const ModuleKey& key,
                                                 ModuleHealthEntry entry);

// Every module state change goes through here: a new entry with `status`,
// `version`, `detail` (absent when none), `is_signed`, since = now (RFC
// 3339, whole seconds, "Z"), both proposal counters 0, and the key's module
// id and project; stored with store_module_status.
boost::asio::awaitable<void> set_module_status(ModuleSupervisor& supervisor, const ModuleKey& key,
                                               std::string version, std::string_view status,
                                               std::optional<std::string> detail, bool is_signed);

}  // namespace vesk::module_supervisor

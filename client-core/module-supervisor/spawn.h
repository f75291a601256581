#pragma once
// Starting one desired module from its install folder. The start relies on
// nothing the install did: it checks the module id and version, confines
// every path to the modules root, makes sure no other account can change
// the folders or the binary, verifies the signed manifest from disk again,
// checks that the desired grants stay within what the manifest declares and
// that the binary matches its digest, and only then runs it, with an
// emptied environment, its install folder as working folder and three pipes.
//
// The binary is opened once, without following links, and that same open
// file is hashed and executed: a file replaced after the check is never what
// runs. A FIFO or a device in its place is refused instead of hanging the
// start.
//
// The module must send its runtime manifest as its first line within 10 s
// and may claim no more than the desired module grants; it then gets its
// start message, and its session, input writer and error relay take over.
// Every path that abandons a started process kills it and waits for its end.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "base/runtime/wake.h"
#include "client-core/module-manifest/signed_manifest.h"
#include "client-core/module-protocol/module_to_host.h"
#include "client-core/module-supervisor/in_flight.h"
#include "client-core/module-supervisor/line_protocol.h"
#include "client-core/module-supervisor/session.h"
#include "client-core/records/desired_module.h"

namespace vesk::module_supervisor {

class ModuleSupervisor;

// A module that has passed its start, as the running map holds it.
struct RunningModule {
  // The version it was started with.
  std::string version;
  // The desired command kinds that the signed manifest declares too.
  std::vector<std::string> served_command_kinds;
  // The signed manifest's operation claims, in its order.
  std::vector<module_manifest::OperationClaim> operation_claims;
  // The desired fingerprint it was started from; another one means restart.
  std::string fingerprint;
  std::optional<pid_t> pid;
  // Shared with the session and command routing.
  std::shared_ptr<InFlightTable> in_flight;
  // The module's input queue; dropping the record closes it.
  InputQueueSender input;
  // The session task; its end means the module's io loop has ended.
  SessionTask io_task;
  // Raised by the stop to end the session (one stored wake-up).
  std::shared_ptr<runtime::WakeSignal> shutdown;
};

// How long a started module has to send its first line.
inline constexpr std::chrono::seconds handshake_deadline{10};

// The installed "module-manifest.json" text (a leading byte order mark is
// dropped) as a signed manifest record.
Result<module_manifest::SignedDrovaneModuleManifest> load_installed_manifest(std::string_view text);

// Fails (ModuleErrc::SignatureInvalid) on the first desired entry the signed
// list lacks: "desired <list> '<entry>' not declared by the signed manifest".
Result<void> check_manifest_grants(std::string_view list, const std::vector<std::string>& desired,
                                   const std::vector<std::string>& signed_list);

// The desired command kinds that the signed list holds, in desired order,
// duplicates kept.
std::vector<std::string> declared_command_kinds(const std::vector<std::string>& desired,
                                                const std::vector<std::string>& signed_list);

// Fails (ModuleErrc::HandshakeFailed) on the first runtime entry the desired
// list lacks: "<list> '<entry>' not granted by the desired module set".
Result<void> check_desired_grant(std::string_view list, const std::vector<std::string>& runtime_entries,
                                 const std::vector<std::string>& desired);

// The runtime manifest against the desired module: id, version, then the
// device kind, capability, event kind and command kind grants. The error
// (ModuleErrc::HandshakeFailed) carries the bare message.
Result<void> check_desired_identity(const module_protocol::ModuleManifest& manifest,
                                    const records::DesiredModule& module);

// Starts `module`. On success it is in the running map with status
// "running". A failure's code is a ModuleErrc (quarantined,
// module_not_installed, signature_invalid, root_key_not_configured,
// hash_mismatch, spawn_failed, handshake_failed) and its message the
// detail; nothing is logged or recorded for it here (the reconcile pass
// does both). Runs on a long-lived runtime thread: the module gets SIGKILL
// when the thread that started it ends.
boost::asio::awaitable<Result<void>> spawn_module(std::shared_ptr<ModuleSupervisor> supervisor,
                                                  const records::DesiredModule& module);

}  // namespace vesk::module_supervisor

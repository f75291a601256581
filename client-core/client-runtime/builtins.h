#pragma once
// The two command kinds the session serves itself, with no registered
// handler and before any admission gate: operator.session.set binds or
// clears the active operator session, module.reconcile is the gateway's
// doorbell for a new desired module set. Their outcomes are reported like a
// handler's: Completed is posted as completed with its result; Failed (not
// terminal) and Invalid (terminal) are refusals, posted as failed with their
// message. Neither writes an audit line or the health file.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "client-core/client-runtime/session_vocabulary.h"
#include "client-core/command/command.h"
#include "client-core/handlers/handler.h"

namespace vesk::client_runtime {

struct ClientRuntime;

// operator.session.set and module.reconcile.
bool is_builtin(command::DeviceCommandKind kind);

// Serves a command whose kind is_builtin; `capability_token` is the bearer of
// the module-set fetch. Never fails: a failed fetch completes the command
// with an outcome record that says so.
boost::asio::awaitable<handlers::HandlerOutput> serve_builtin(const ClientRuntime& rt,
                                                              const command::DeviceCommand& command,
                                                              std::string capability_token);

// 26 characters of Crockford's base-32 alphabet in upper case: digits and
// A-Z without I, L, O and U.
bool is_ulid(std::string_view text);

// payload {deviceId?, operatorSessionId}: a deviceId text must be this
// device's; operatorSessionId absent or null clears the active operator
// session, a ULID binds it. Result {"operatorSessionBound": bool}.
// Refusals (not terminal):
//   "operator.session.set deviceId <id> does not match this device";
//   "operator.session.set: invalid operatorSessionId (ULID or null required)".
boost::asio::awaitable<handlers::HandlerOutput> operator_session_set(const ClientRuntime& rt,
                                                                     const command::DeviceCommand& command);

// payload {setRevision: integer >= 1, setDigest: 64 lower-case hex}. A
// doorbell at or below the applied revision is fenced ("stale_revision");
// otherwise the module set is fetched and admitted (also when its digest
// differs from the doorbell's: the latest set wins), the applied revision
// becoming the greater of the doorbell's and the reply's. A failed fetch
// completes with "fetch_failed" and changes nothing. Refusals (terminal):
//   "module.reconcile: setRevision (integer >= 1) required";
//   "module.reconcile: setDigest (64-char lowercase hex sha256) required".
boost::asio::awaitable<handlers::HandlerOutput> module_reconcile(const ClientRuntime& rt,
                                                                 const command::DeviceCommand& command,
                                                                 std::string capability_token);

}  // namespace vesk::client_runtime

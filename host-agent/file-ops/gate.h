#pragma once
// The authority gate that every file command passes before it looks at
// roots, the journal or the disk. In order, the first refusal ends the
// command:
//   1. the command's kind is the handler's own        else "<Handler> received the wrong command kind"
//   2. the payload reads and passes its checks         else "<cmd> payload invalid: <reason>"
//   3. a non-empty project_id (not trimmed)            else "<cmd> requires command.project_id"
//   4. an authority_lease member                       else missing_authority_lease
//   5. the lease reads and validates                   else malformed_authority_lease
//   6. the lease kind is deliver-command               else wrong_lease_kind
//   7. a current_authority member                      else missing_current_authority
//   8. the snapshot reads                              else malformed_current_authority
//   9. the device id is copied from the gateway session (read lock held only for the copy)
//  10. the lease is live against the command's project, its own drovaneRef,
//      the device id and the snapshot                  else authority_lease_not_live
// Steps 1-3 are rejected input, the others refusals with a code, which each
// command words itself: file.mkdir and file.remove as "<cmd>.<code>:
// <detail>" (run_gate), file.deliver as its rejected result. file.deliver
// checks its pull-start timing between steps 3 and 4.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error/result.h"
#include "client-core/command/command.h"
#include "client-core/handlers/handler.h"
#include "client-core/leases/authority_lease.h"
#include "client-core/session/gateway_session.h"
#include "host-agent/file-ops/errors.h"
#include "json/core/value.h"

namespace vesk::file_ops {

// What a command that passed the gate carries on with.
struct GatePass {
  std::string project_id;
  leases::AuthorityLease lease;
  leases::CurrentAuthority current;
  std::string device_id;  // empty until step 9
};

// Reads and checks the command's payload (step 2), keeping what it read in
// the caller's own variable; an error's message is the reader's message or
// the check's text.
using PayloadCheck = std::function<Result<void>(const json::Value& payload)>;

// Either the command passed, or the output that ends it.
using GateOutcome = std::variant<GatePass, handlers::HandlerOutput>;

// Why steps 4 to 8 and 10 refused.
enum class AuthorityRefusalKind {
  MissingLease,      // step 4
  MalformedLease,    // step 5; `cause`: the reader's message
  WrongLeaseKind,    // step 6
  MissingCurrent,    // step 7
  MalformedCurrent,  // step 8; `cause`: the reader's message
  NotLive,           // step 10; `cause`: the lease check's text
};
struct AuthorityRefusal {
  AuthorityRefusalKind kind;
  std::string cause;
};
// "missing_authority_lease", "malformed_authority_lease", "wrong_lease_kind",
// "missing_current_authority", "malformed_current_authority",
// "authority_lease_not_live".
std::string_view refusal_code(AuthorityRefusalKind kind);

// "FileMkdirHandler" / "FileRemoveHandler" / "FileDeliverHandler"
std::string_view handler_name(FileCommand command);

// Steps 1 to 3; the project id is the command's once they pass.
std::optional<handlers::HandlerOutput> check_input(FileCommand command, const command::DeviceCommand& cmd,
                                                   const PayloadCheck& payload);
// Steps 4 to 8, filling `pass` (project id and device id left as they are).
std::optional<AuthorityRefusal> read_authority(const command::DeviceCommand& cmd, GatePass& pass);
// Step 10, with the device id of step 9 in `pass`.
std::optional<AuthorityRefusal> check_live(const GatePass& pass);

// The whole gate for file.mkdir and file.remove, refusals worded
// "<cmd>.<code>: <detail>".
boost::asio::awaitable<GateOutcome> run_gate(FileCommand command, const command::DeviceCommand& cmd,
                                             const PayloadCheck& payload, const session::SharedGatewaySession& session);

}  // namespace vesk::file_ops

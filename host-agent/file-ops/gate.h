#pragma once
// The authority gate that file.mkdir and file.remove pass before they look
// at roots, the journal or the disk. In order, the first refusal ends the
// command:
//   1. the command's kind is the handler's own        else "<Handler> received the wrong command kind"
//   2. the payload reads and passes its checks         else "<cmd> payload invalid: <reason>"
//   3. a non-empty project_id (not trimmed)            else "<cmd> requires command.project_id"
//   4. an authority_lease member                       else <cmd>.missing_authority_lease
//   5. the lease reads and validates                   else <cmd>.malformed_authority_lease
//   6. the lease kind is deliver-command               else <cmd>.wrong_lease_kind
//   7. a current_authority member                      else <cmd>.missing_current_authority
//   8. the snapshot reads                              else <cmd>.malformed_current_authority
//   9. the device id is copied from the gateway session (read lock held only for the copy)
//  10. the lease is live against the command's project, its own drovaneRef,
//      the device id and the snapshot                  else <cmd>.authority_lease_not_live
// Steps 1-3 are rejected input, the others coded refusals ("<code>: <detail>");
// all are terminal.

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

// "FileMkdirHandler" / "FileRemoveHandler"
std::string_view handler_name(FileCommand command);

// Steps 1 to 8.
GateOutcome check_command(FileCommand command, const command::DeviceCommand& cmd, const PayloadCheck& payload);
// Step 10, with the device id of step 9 in `pass`.
std::optional<handlers::HandlerOutput> check_live(FileCommand command, const GatePass& pass);
// The whole gate.
boost::asio::awaitable<GateOutcome> run_gate(FileCommand command, const command::DeviceCommand& cmd,
                                             const PayloadCheck& payload, const session::SharedGatewaySession& session);

}  // namespace vesk::file_ops

/*
 * Takes a command through its checks in a fixed order: input, lease and snapshot, then liveness.
 * Each step returns nullopt to go on, or a value that ends the command. run_gate chains the steps
 * through one GatePass: read_authority fills its lease and snapshot, and check_live compares them
 * with the project and device ids put there by the caller. Authority refusals stay a kind and a
 * cause until mutation_refusal words them, so a caller of the single steps can word them its own
 * way.
 */
#include "host-agent/file-ops/gate.h"

#include "client-core/session/gateway_session.h"

namespace vesk::file_ops {
namespace {

namespace al = leases;

// Deliver breaks out to the last return, so every path through the function yields a kind.
command::DeviceCommandKind own_kind(FileCommand command) {
  switch (command) {
    case FileCommand::Mkdir: return command::DeviceCommandKind::FileMkdir;
    case FileCommand::Remove: return command::DeviceCommandKind::FileRemove;
    case FileCommand::Deliver: break;
  }
  return command::DeviceCommandKind::FileDeliver;
}

// How file.mkdir and file.remove word a refusal of the authority steps.
handlers::HandlerOutput mutation_refusal(FileCommand command, const AuthorityRefusal& refusal) {
  const std::string name(command_name(command));
  // With Mkdir and MissingLease the code is "file.mkdir.missing_authority_lease" and the detail
  // "file.mkdir carries no authority_lease".
  const std::string code = name + "." + std::string(refusal_code(refusal.kind));
  switch (refusal.kind) {
    case AuthorityRefusalKind::MissingLease: return context_error(code, name + " carries no authority_lease");
    case AuthorityRefusalKind::WrongLeaseKind:
      return context_error(code, "authority_lease must be leaseKind=deliver-command");
    case AuthorityRefusalKind::MissingCurrent: return context_error(code, "no current_authority snapshot");
    // These three kinds are built with a cause, which becomes the detail. The kinds above are
    // built with an empty one and so need their fixed texts.
    case AuthorityRefusalKind::MalformedLease:
    case AuthorityRefusalKind::MalformedCurrent:
    case AuthorityRefusalKind::NotLive: break;
  }
  return context_error_owned(code, refusal.cause);
}

}  // namespace

// Gives the code without the command's name; mutation_refusal puts "<cmd>." before it. NotLive
// takes the last return.
std::string_view refusal_code(AuthorityRefusalKind kind) {
  switch (kind) {
    case AuthorityRefusalKind::MissingLease: return "missing_authority_lease";
    case AuthorityRefusalKind::MalformedLease: return "malformed_authority_lease";
    case AuthorityRefusalKind::WrongLeaseKind: return "wrong_lease_kind";
    case AuthorityRefusalKind::MissingCurrent: return "missing_current_authority";
    case AuthorityRefusalKind::MalformedCurrent: return "malformed_current_authority";
    case AuthorityRefusalKind::NotLive: break;
  }
  return "authority_lease_not_live";
}

std::string_view handler_name(FileCommand command) {
  switch (command) {
    case FileCommand::Mkdir: return "FileMkdirHandler";
    case FileCommand::Remove: return "FileRemoveHandler";
    case FileCommand::Deliver: break;
  }
  return "FileDeliverHandler";
}

std::optional<handlers::HandlerOutput> check_input(FileCommand command, const command::DeviceCommand& cmd,
                                                   const PayloadCheck& payload) {
  const std::string name(command_name(command));
  if (cmd.kind != own_kind(command)) {
    return handlers::HandlerOutput(handlers::Invalid{std::string(handler_name(command)) +
                                                     " received the wrong command kind"});
  }
  // Runs only after the kind matched, so a payload reader is not handed another command's payload.
  // What it read stays in the caller's variable.
  if (Result<void> read = payload(cmd.payload); !read.ok()) {
    return handlers::HandlerOutput(handlers::Invalid{name + " payload invalid: " + read.error().message()});
  }
  // Absent and empty are both refused, while a text of spaces passes. After a nullopt the caller
  // may dereference project_id, as run_gate does.
  if (!cmd.project_id || cmd.project_id->empty()) {
    return handlers::HandlerOutput(handlers::Invalid{name + " requires command.project_id"});
  }
  return std::nullopt;
}

// Use `pass` only after a nullopt: the lease is stored before its kind is checked, so
// WrongLeaseKind, MissingCurrent and MalformedCurrent leave it partly filled.
std::optional<AuthorityRefusal> read_authority(const command::DeviceCommand& cmd, GatePass& pass) {
  if (!cmd.authority_lease) return AuthorityRefusal{AuthorityRefusalKind::MissingLease, {}};
  Result<al::AuthorityLease> lease = al::parse(*cmd.authority_lease);
  if (!lease.ok()) return AuthorityRefusal{AuthorityRefusalKind::MalformedLease, lease.error().message()};
  pass.lease = std::move(lease).value();
  // Comes before the snapshot is looked at, so a lease of the wrong kind without a snapshot is
  // reported as WrongLeaseKind, not MissingCurrent.
  if (pass.lease.lease_kind != al::LeaseKind::DeliverCommand) {
    return AuthorityRefusal{AuthorityRefusalKind::WrongLeaseKind, {}};
  }
  if (!cmd.current_authority) return AuthorityRefusal{AuthorityRefusalKind::MissingCurrent, {}};
  Result<al::CurrentAuthority> current = al::read_current_authority(*cmd.current_authority);
  if (!current.ok()) return AuthorityRefusal{AuthorityRefusalKind::MalformedCurrent, current.error().message()};
  pass.current = *current;
  return std::nullopt;
}

std::optional<AuthorityRefusal> check_live(const GatePass& pass) {
  al::LeaseExpectation observed;
  observed.project_id = pass.project_id;
  // The lease names its own reference; nothing local contradicts it.
  observed.drovane_ref = pass.lease.drovane_ref;
  observed.device_id = pass.device_id;
  observed.current_epoch = pass.current.current_epoch;
  observed.current_generation = pass.current.current_generation;
  // The time handed to the check is the snapshot's; no local clock is read here.
  observed.served_at_ms = pass.current.served_at_ms;
  const al::LeaseCheck verdict = al::check_against_current(pass.lease, observed);
  if (verdict == al::LeaseCheck::Live) return std::nullopt;
  return AuthorityRefusal{AuthorityRefusalKind::NotLive, std::string(al::lease_check_text(verdict))};
}

// The parameters are references held across a suspension, so the command, the payload check and
// the session must outlive the awaited gate.
boost::asio::awaitable<GateOutcome> run_gate(FileCommand command, const command::DeviceCommand& cmd,
                                             const PayloadCheck& payload, const session::SharedGatewaySession& session) {
  if (auto rejected = check_input(command, cmd, payload)) co_return std::move(*rejected);
  GatePass pass;
  pass.project_id = *cmd.project_id;
  if (auto refused = read_authority(cmd, pass)) co_return mutation_refusal(command, *refused);
  // Awaited only once the lease and snapshot have been read, so a command refused earlier never
  // waits for the session. It must precede check_live, which would otherwise compare an empty
  // device id.
  pass.device_id = co_await session::device_id_of(session);
  if (auto refused = check_live(pass)) co_return mutation_refusal(command, *refused);
  co_return pass;
}

}  // namespace vesk::file_ops

#include "host-agent/file-ops/gate.h"

#include "client-core/session/gateway_session.h"

namespace vesk::file_ops {

namespace al = leases;

std::string_view handler_name(FileCommand command) {
  return command == FileCommand::Mkdir ? "FileMkdirHandler" : "FileRemoveHandler";
}

GateOutcome check_command(FileCommand command, const command::DeviceCommand& cmd, const PayloadCheck& payload) {
  const std::string name(command_name(command));
  const command::DeviceCommandKind own =
      command == FileCommand::Mkdir ? command::DeviceCommandKind::FileMkdir : command::DeviceCommandKind::FileRemove;
  if (cmd.kind != own) {
    return handlers::HandlerOutput(handlers::Invalid{std::string(handler_name(command)) +
                                                     " received the wrong command kind"});
  }
  if (Result<void> read = payload(cmd.payload); !read.ok()) {
    return handlers::HandlerOutput(handlers::Invalid{name + " payload invalid: " + read.error().message()});
  }
  if (!cmd.project_id || cmd.project_id->empty()) {
    return handlers::HandlerOutput(handlers::Invalid{name + " requires command.project_id"});
  }

  GatePass pass;
  pass.project_id = *cmd.project_id;
  if (!cmd.authority_lease) {
    return context_error(name + ".missing_authority_lease", name + " carries no authority_lease");
  }
  Result<al::AuthorityLease> lease = al::parse(*cmd.authority_lease);
  if (!lease.ok()) return context_error(name + ".malformed_authority_lease", lease.error().message());
  pass.lease = std::move(lease).value();
  if (pass.lease.lease_kind != al::LeaseKind::DeliverCommand) {
    return context_error(name + ".wrong_lease_kind", "authority_lease must be leaseKind=deliver-command");
  }
  if (!cmd.current_authority) {
    return context_error(name + ".missing_current_authority", "no current_authority snapshot");
  }
  Result<al::CurrentAuthority> current = al::read_current_authority(*cmd.current_authority);
  if (!current.ok()) return context_error(name + ".malformed_current_authority", current.error().message());
  pass.current = *current;
  return pass;
}

std::optional<handlers::HandlerOutput> check_live(FileCommand command, const GatePass& pass) {
  al::LeaseExpectation observed;
  observed.project_id = pass.project_id;
  // The lease names its own reference; nothing local contradicts it.
  observed.drovane_ref = pass.lease.drovane_ref;
  observed.device_id = pass.device_id;
  observed.current_epoch = pass.current.current_epoch;
  observed.current_generation = pass.current.current_generation;
  observed.served_at_ms = pass.current.served_at_ms;
  const al::LeaseCheck verdict = al::check_against_current(pass.lease, observed);
  if (verdict == al::LeaseCheck::Live) return std::nullopt;
  return context_error_owned(std::string(command_name(command)) + ".authority_lease_not_live",
                             al::lease_check_text(verdict));
}

boost::asio::awaitable<GateOutcome> run_gate(FileCommand command, const command::DeviceCommand& cmd,
                                             const PayloadCheck& payload, const session::SharedGatewaySession& session) {
  GateOutcome outcome = check_command(command, cmd, payload);
  GatePass* pass = std::get_if<GatePass>(&outcome);
  if (pass == nullptr) co_return outcome;
  pass->device_id = co_await session::device_id_of(session);
  if (auto refused = check_live(command, *pass)) co_return std::move(*refused);
  co_return outcome;
}

}  // namespace vesk::file_ops

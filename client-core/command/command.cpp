/*
 * Translates device command kinds between wire names, enum values and capabilities, and reads
 * commands from generic JSON values. Two constant tables indexed by enum value hold the mapping: a
 * name is found by scanning the rows, while the way back is a plain array access. When a command
 * is read, its `kind` member goes through the same scan, so an unknown name refuses the whole
 * command.
 */
#include "client-core/command/command.h"


namespace vesk::command {
namespace {

// The kind itself is not stored: a row's position in kKinds is its enum value, so rows may only
// move together with the enum.
struct KindRow {
  std::string_view name;
  CapabilityKind capability;
};

// Indexed by DeviceCommandKind.
constexpr KindRow kKinds[kCommandKindCount] = {
    {"print.escpos", CapabilityKind::PrintAgent},
    {"print.zpl", CapabilityKind::PrintAgent},
    {"file.sync", CapabilityKind::ProjectDrive},
    {"file.deliver", CapabilityKind::ProjectDrive},
    {"file.remove", CapabilityKind::ProjectDrive},
    {"file.mkdir", CapabilityKind::ProjectDrive},
    {"devlight.workspace.deliver", CapabilityKind::DevlightWorkspace},
    {"devlight.workspace.align", CapabilityKind::DevlightWorkspace},
    // Queries read project data; only mutations count as external writes.
    {"data.query", CapabilityKind::ProjectDrive},
    {"data.mutate", CapabilityKind::ExternalDataWrite},
    {"config.reload", CapabilityKind::CommandExecute},
    {"operator.session.set", CapabilityKind::CommandExecute},
    {"pos.payment.intent", CapabilityKind::PosPayment},
    {"pos.payment.refund", CapabilityKind::PosPayment},
    {"pos.payment.cancel", CapabilityKind::PosPayment},
    {"agent.restart", CapabilityKind::CommandExecute},
    {"agent.update", CapabilityKind::CommandExecute},
    {"agent.fetch-logs", CapabilityKind::CommandExecute},
    {"agent.inspect.exec", CapabilityKind::AgentInspect},
    {"agent.inspect.fs-read", CapabilityKind::AgentInspect},
    {"agent.inspect.fs-write", CapabilityKind::AgentInspect},
    {"agent.inspect.system-info", CapabilityKind::AgentInspect},
    {"agent.inspect.network-probe", CapabilityKind::AgentInspect},
    {"remote.session.invite", CapabilityKind::RemoteAssist},
    {"llm.agentic_turn", CapabilityKind::LlmAgentic},
    {"llm.model.list", CapabilityKind::LlmModel},
    {"llm.model.install", CapabilityKind::LlmModel},
    {"llm.model.serve", CapabilityKind::LlmModel},
    {"llm.model.unserve", CapabilityKind::LlmModel},
    {"llm.model.infer", CapabilityKind::LlmModel},
    {"module.reconcile", CapabilityKind::CommandExecute},
    {"fiscal.rt.emit", CapabilityKind::FiscalEffect},
};

// Indexed by CapabilityKind, so the order must follow that enum; an entry left off the end would
// compile and give an empty name.
constexpr std::string_view kCapabilityNames[kCapabilityKindCount] = {
    "remote_assist", "project_drive", "agent_inspect", "command_execute", "print_agent", "llm_agentic",
    "llm_model",     "fiscal_effect", "pos_payment",   "external_data_write", "devlight_workspace",
};

}  // namespace

// Built on the first call in a function-local static, which C++ initialises once even under
// concurrent calls; the reference stays valid for the life of the program.
const std::array<DeviceCommandKind, kCommandKindCount>& all_command_kinds() {
  static const auto kinds = [] {
    std::array<DeviceCommandKind, kCommandKindCount> out{};
    // The cast relies on the enum running from 0 to kCommandKindCount - 1 without gaps.
    for (std::size_t i = 0; i < kCommandKindCount; ++i) out[i] = static_cast<DeviceCommandKind>(i);
    return out;
  }();
  return kinds;
}

// The index of the matching row becomes the kind: "file.sync" matches row 2, which is FileSync.
std::optional<DeviceCommandKind> command_kind_from_str(std::string_view text) {
  for (std::size_t i = 0; i < kCommandKindCount; ++i) {
    if (kKinds[i].name == text) return static_cast<DeviceCommandKind>(i);
  }
  return std::nullopt;
}

// There is no bounds check, so `kind` must be one of the named values. The view points into static
// storage and does not dangle.
std::string_view wire_name(DeviceCommandKind kind) { return kKinds[static_cast<std::size_t>(kind)].name; }

CapabilityKind capability_of(DeviceCommandKind kind) { return kKinds[static_cast<std::size_t>(kind)].capability; }

std::string_view capability_name(CapabilityKind capability) {
  return kCapabilityNames[static_cast<std::size_t>(capability)];
}

bool is_inspect(DeviceCommandKind kind) { return capability_of(kind) == CapabilityKind::AgentInspect; }

Error unknown_command_kind_error(std::string_view received) {
  return Error(json::JsonErrc::Custom, "unknown DeviceCommandKind: " + std::string(received));
}

// `out` is assigned only on success, so a refused value leaves it as it was.
Result<void> json_read(const json::Input& in, DeviceCommandKind& out) {
  const std::string* s = in.value().if_string();
  if (s == nullptr) return in.invalid_type("a string");
  const auto kind = command_kind_from_str(*s);
  if (!kind) {
    return in.custom(unknown_command_kind_error(*s).message());
  }
  out = *kind;
  return ok();
}

void json_write(json::Writer& w, DeviceCommandKind kind) { w.string(wire_name(kind)); }

Result<DeviceCommand> read_device_command(const json::Value& v) { return json::read_value<DeviceCommand>(v); }

// The optional target type keeps a null operator, a success holding nullopt, apart from a
// malformed one, which is an error.
Result<std::optional<OperatorRef>> read_operator_ref(const json::Value& v) {
  return json::read_value<std::optional<OperatorRef>>(v);
}


}  // namespace vesk::command

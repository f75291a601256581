#pragma once
// The command envelope the gateway hands the agent, its 32 kinds with their
// wire names and capabilities, and the operator reference.
//
// A pulled command is read from the generic value of the pull reply
// (read_device_command): objects are maps there, so a repeated key keeps
// its last value and members are checked in ascending key order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "json/core/record.h"

namespace vesk::command {

// The value is the position in the gateway's kind table; never reorder.
enum class DeviceCommandKind : std::uint8_t {
  PrintEscpos,               // "print.escpos"
  PrintZpl,                  // "print.zpl"
  FileSync,                  // "file.sync"
  FileDeliver,               // "file.deliver"
  FileRemove,                // "file.remove"
  FileMkdir,                 // "file.mkdir"
  DevlightWorkspaceDeliver,  // "devlight.workspace.deliver"
  DevlightWorkspaceAlign,    // "devlight.workspace.align"
  DataQuery,                 // "data.query"
  DataMutate,                // "data.mutate"
  ConfigReload,              // "config.reload"
  OperatorSessionSet,        // "operator.session.set"
  PosPaymentIntent,          // "pos.payment.intent"
  PosPaymentRefund,          // "pos.payment.refund"
  PosPaymentCancel,          // "pos.payment.cancel"
  AgentRestart,              // "agent.restart"
  AgentUpdate,               // "agent.update"
  AgentFetchLogs,            // "agent.fetch-logs"
  AgentInspectExec,          // "agent.inspect.exec"
  AgentInspectFsRead,        // "agent.inspect.fs-read"
  AgentInspectFsWrite,       // "agent.inspect.fs-write"
  AgentInspectSystemInfo,    // "agent.inspect.system-info"
  AgentInspectNetworkProbe,  // "agent.inspect.network-probe"
  RemoteSessionInvite,       // "remote.session.invite"
  LlmAgenticTurn,            // "llm.agentic_turn"
  LlmModelList,              // "llm.model.list"
  LlmModelInstall,           // "llm.model.install"
  LlmModelServe,             // "llm.model.serve"
  LlmModelUnserve,           // "llm.model.unserve"
  LlmModelInfer,             // "llm.model.infer"
  ModuleReconcile,           // "module.reconcile"
  FiscalRtEmit,              // "fiscal.rt.emit"
};
inline constexpr std::size_t kCommandKindCount = 32;

// The capability a kind belongs to; its name keys the consent settings of a
// project's device policy.
enum class CapabilityKind : std::uint8_t {
  RemoteAssist,       // "remote_assist"
  ProjectDrive,       // "project_drive"
  AgentInspect,       // "agent_inspect"
  CommandExecute,     // "command_execute"
  PrintAgent,         // "print_agent"
  LlmAgentic,         // "llm_agentic"
  LlmModel,           // "llm_model"
  FiscalEffect,       // "fiscal_effect"
  PosPayment,         // "pos_payment"
  ExternalDataWrite,  // "external_data_write"
  DevlightWorkspace,  // "devlight_workspace"
};
inline constexpr std::size_t kCapabilityKindCount = 11;

// Every kind in table order.
const std::array<DeviceCommandKind, kCommandKindCount>& all_command_kinds();

// The kind whose wire name equals `text` byte for byte (no trimming, no case
// folding), or nullopt.
std::optional<DeviceCommandKind> command_kind_from_str(std::string_view text);
// The wire name: the only text form of a kind.
std::string_view wire_name(DeviceCommandKind kind);
CapabilityKind capability_of(DeviceCommandKind kind);
// Whether the kind is one of the inspection commands (capability
// agent_inspect), which the audit log records and a manifest must declare.
bool is_inspect(DeviceCommandKind kind);
std::string_view capability_name(CapabilityKind capability);

// Reader error "unknown DeviceCommandKind: <text as received>".
Error unknown_command_kind_error(std::string_view received);

struct OperatorRef {
  std::string id;
  std::vector<std::string> roles;  // empty when absent

  bool operator==(const OperatorRef&) const = default;
};

struct DeviceCommand {
  std::string id;
  DeviceCommandKind kind = DeviceCommandKind::PrintEscpos;
  json::Value payload;  // any JSON value, null included
  std::optional<std::string> correlation_id;
  std::optional<std::string> station;
  std::uint32_t attempts = 0;
  std::optional<std::string> created_at;  // as the gateway wrote it; not parsed
  std::optional<OperatorRef> operator_ref;  // JSON key "operator"
  std::optional<std::string> project_id;
  // Held unread; their own readers judge them later.
  std::optional<json::Value> policy_decision_v2;
  std::optional<json::Value> authority_lease;
  std::optional<json::Value> current_authority;
};

// Reads the command from the generic value of a pull reply.
Result<DeviceCommand> read_device_command(const json::Value& v);
// Reads the value of an `operator` member: null gives no operator.
Result<std::optional<OperatorRef>> read_operator_ref(const json::Value& v);

// JSON descriptions (kind as its wire name).
Result<void> json_read(const json::Input& in, DeviceCommandKind& out);
void json_write(json::Writer& w, DeviceCommandKind kind);
// The gateway's ids and names, and the time it wrote, are short texts: each
// is held to a name's bound (json::kNameBytes), a longer one refusing the
// command as it is read, before the agent keeps it (in its run journal, its
// reports, its audit lines). A project's id names one of the projects the
// connect reply lists, whose ids it takes up to kProjectIdBytes.
inline constexpr std::size_t kProjectIdBytes = 1024;
inline auto json_describe(json::Of<OperatorRef>) {
  return json::record<OperatorRef>("OperatorRef", json::required("id", &OperatorRef::id).at_most(json::kNameBytes),
                                   json::optional("roles", &OperatorRef::roles).at_most(json::kNameBytes));
}
inline auto json_describe(json::Of<DeviceCommand>) {
  using C = DeviceCommand;
  constexpr std::size_t kShort = json::kNameBytes;
  return json::record<C>("DeviceCommand", json::required("id", &C::id).at_most(kShort),
                         json::required("kind", &C::kind), json::required("payload", &C::payload),
                         json::optional("correlation_id", &C::correlation_id).at_most(kShort),
                         json::optional("station", &C::station).at_most(kShort),
                         json::optional("attempts", &C::attempts),
                         json::optional("created_at", &C::created_at).at_most(kShort),
                         json::optional("operator", &C::operator_ref),
                         json::optional("project_id", &C::project_id).at_most(kProjectIdBytes),
                         json::optional("policy_decision_v2", &C::policy_decision_v2),
                         json::optional("authority_lease", &C::authority_lease),
                         json::optional("current_authority", &C::current_authority));
}

}  // namespace vesk::command

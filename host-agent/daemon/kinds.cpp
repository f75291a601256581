/*
 * Works out which command kinds the agent declares and checks the result. Module names are first
 * turned into kinds, which feed the builder of the advertised list; that builder passes each
 * candidate through the served check. The inspect subset and the fiscal guard both work on a list
 * handed to them, so they belong after the list is complete. Nothing is kept between calls.
 */
#include "host-agent/daemon/kinds.h"

#include <algorithm>

namespace vesk::daemon {
namespace {

using K = command::DeviceCommandKind;

// The order of the advertised list, before the print kind.
constexpr K kLeadingKinds[] = {
    K::FileDeliver,
    K::FileRemove,
    K::FileMkdir,
    K::DevlightWorkspaceDeliver,
    K::DevlightWorkspaceAlign,
    K::AgentFetchLogs,
    K::AgentRestart,
    K::AgentInspectSystemInfo,
    K::AgentInspectExec,
    K::AgentInspectFsRead,
    K::AgentInspectFsWrite,
    K::AgentInspectNetworkProbe,
    K::RemoteSessionInvite,
    K::OperatorSessionSet,
    K::ModuleReconcile,
    K::LlmModelList,
    K::LlmModelInstall,
    K::LlmModelServe,
    K::LlmModelUnserve,
    K::LlmModelInfer,
};

}  // namespace

bool is_served(K kind, print::PrinterLanguage language, bool agentic_turns) {
  switch (kind) {
    // Served by the session loop itself.
    case K::OperatorSessionSet:
    case K::ModuleReconcile:
    // Registered handlers (registration.cpp keeps the same list).
    case K::FiscalRtEmit:
    case K::FileDeliver:
    case K::FileMkdir:
    case K::FileRemove:
    case K::DevlightWorkspaceDeliver:
    case K::DevlightWorkspaceAlign:
    case K::AgentInspectSystemInfo:
    case K::AgentInspectExec:
    case K::AgentInspectFsRead:
    case K::AgentInspectFsWrite:
    case K::AgentFetchLogs:
    case K::AgentRestart:
    case K::AgentUpdate:
    case K::RemoteSessionInvite:
    case K::AgentInspectNetworkProbe:
    case K::LlmModelList:
    case K::LlmModelInstall:
    case K::LlmModelServe:
    case K::LlmModelUnserve:
    case K::LlmModelInfer:
    // Registered always, advertised only when a module claims them (they
    // are not in the fixed list).
    case K::DataQuery:
    case K::DataMutate:
      return true;
    case K::PrintEscpos:
    case K::PrintZpl:
      // The print kind of the other language is turned down even when a module claims it.
      return kind == print::print_command_kind(language);
    case K::LlmAgenticTurn:
      return agentic_turns;
    // A new enumerator lands here silently, so adding it to kLeadingKinds alone does not get it
    // advertised; it needs a case above too.
    default:
      // The kinds that never get a handler.
      return false;
  }
}

std::vector<K> supported_kinds(const AdvertisedInputs& inputs) {
  std::vector<K> out;
  auto add = [&](K kind) {
    if (!is_served(kind, inputs.language, inputs.agentic_turns)) return;
    // The first position wins: with module kinds FileDeliver, DataQuery, DataQuery, FileDeliver
    // keeps its place at the front and a single DataQuery is appended.
    if (std::find(out.begin(), out.end(), kind) != out.end()) return;
    out.push_back(kind);
  };
  for (K kind : kLeadingKinds) add(kind);
  add(print::print_command_kind(inputs.language));
  add(K::AgentUpdate);
  if (inputs.agentic_turns) add(K::LlmAgenticTurn);
  for (K kind : inputs.module_kinds) add(kind);
  return out;
}

std::vector<K> inspect_capabilities(std::span<const K> supported) {
  constexpr K kInspect[] = {K::AgentInspectSystemInfo, K::AgentInspectExec, K::AgentInspectFsRead,
                            K::AgentInspectFsWrite, K::AgentInspectNetworkProbe};
  std::vector<K> out;
  // Walking kInspect rather than the input fixes the order and yields each kind once, even if the
  // input repeats it.
  for (K kind : kInspect) {
    if (std::find(supported.begin(), supported.end(), kind) != supported.end()) out.push_back(kind);
  }
  return out;
}

std::vector<K> module_command_kinds(std::span<const std::string> names) {
  std::vector<K> out;
  for (const std::string& name : names) {
    // Repeated names stay repeated here; supported_kinds removes them.
    if (auto kind = command::command_kind_from_str(name)) out.push_back(*kind);
  }
  return out;
}

Result<void> check_fiscal_guard(std::span<const K> kinds) {
  // Module kinds are appended last, so only the finished list shows whether one brought the fiscal
  // kind in. An empty list passes.
  if (std::find(kinds.begin(), kinds.end(), K::FiscalRtEmit) != kinds.end()) {
    return Error(DaemonErrc::FiscalAdvertised, std::string(kFiscalGuardMessage));
  }
  return ok();
}

}  // namespace vesk::daemon

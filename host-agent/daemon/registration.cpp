#include "host-agent/daemon/registration.h"

#include <boost/asio/io_context.hpp>

#include <cassert>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/error/refused_setting.h"
#include "base/log/log.h"
#include "host-agent/fiscal-effect/handler.h"
#include "client-core/http/url.h"
#include "host-agent/data-operation-handler/data_operation_handler.h"
#include "client-core/dev-light/lane/push_env.h"
#include "host-agent/dev-light/align/handler.h"
#include "host-agent/dev-light/deliver/handler.h"
#include "host-agent/agentic-turn/handler.h"
#include "host-agent/coding-agent/preflight.h"
#include "host-agent/console-interrupt/interrupt_channel.h"
#include "host-agent/daemon/daemon.h"
#include "host-agent/daemon/kinds.h"
#include "host-agent/daemon/start_state.h"
#include "client-core/fs-provenance/provenance.h"
#include "host-agent/file-deliver/handler.h"
#include "host-agent/file-mkdir/mkdir.h"
#include "host-agent/file-remove/remove.h"
#include "host-agent/inspect-exec/exec_handler.h"
#include "host-agent/inspect-fs/fs_handlers.h"
#include "host-agent/local-models/infer.h"
#include "host-agent/local-models/model_commands.h"
#include "host-agent/local-models/serve.h"
#include "host-agent/maintenance/fetch_logs.h"
#include "host-agent/maintenance/remote_assist.h"
#include "host-agent/maintenance/restart.h"
#include "host-agent/maintenance/update.h"
#include "client-core/health/degraded_note.h"
#include "host-agent/system-info/system_info.h"
#include "host-agent/inspect-system-info/system_info_handler.h"
#include "host-agent/network-probe/probe_handler.h"
#include "client-core/state-paths/state_paths.h"
#include "platform/process/process.h"

namespace vesk::daemon {

using K = command::DeviceCommandKind;

namespace {

// What the two dev-light workspace commands build their protected list
// from: the configured protected folders and this program's own path, the
// latter looked up at each check.
std::function<dev_light::rules::ProtectedSources()> protected_sources(std::optional<std::string> protected_dirs) {
  return [protected_dirs = std::move(protected_dirs)] {
    dev_light::rules::ProtectedSources sources;
    sources.protected_dirs = protected_dirs;
    if (auto program = platform::process::current_executable(); program.ok()) sources.program = *program;
    return sources;
  };
}

}  // namespace

platform::fs::HeldFolder provenance_dir(const platform::fs::HeldFolder& health_folder) {
  return health_folder.below(std::string(fs_provenance::kJournalFolderName));
}

Result<std::string> checked_base_url(std::string_view text, AddressRole role) {
  const char* name = role == AddressRole::Kernel ? "KERNEL_BASE_URL" : "DROVANE_GATEWAY_URL";
  const std::string_view trimmed = http::trim_trailing_slashes(text);
  http::UrlReading how;
  how.any_scheme = true;
  auto url = http::ParsedUrl::parse(trimmed, how);
  if (!url) {
    return refused_setting(
        Error(DaemonErrc::Startup, std::string(name) + " is not a valid absolute URL: " + http::redact_url(trimmed)));
  }
  const std::string scheme = url->part(http::UrlPart::Scheme).value_or("");
  if (scheme != "http" && scheme != "https") {
    return refused_setting(Error(DaemonErrc::Startup, std::string(name) + " must use http or https"));
  }
  if (role == AddressRole::Kernel && (url->has(http::UrlPart::User) || url->part(http::UrlPart::Password))) {
    return refused_setting(Error(DaemonErrc::Startup, "KERNEL_BASE_URL must not contain credentials"));
  }
  return std::string(trimmed);
}

Result<Registration> register_handlers(RegistrationInputs in, const SharedStart& start) {
  Registration out;
  out.shared = start.shared;
  out.lane_registry = start.lane_registry;
  out.kernel_base_url = start.kernel_base_url;
  out.outcome_posted = start.outcome_posted;
  out.inspection_policy = start.inspection_policy;
  out.inspect_state = start.inspect_state;

  // The fiscal kind. The device has no signing identity, so the
  // handler checks each command and refuses it as dormant; the kind is
  // never advertised (kinds.h).
  register_handler(out.registry, K::FiscalRtEmit,
                   std::make_unique<fiscal_effect::FiscalRtEmitHandler>(
                       fiscal_effect::FiscalSigningReadiness::unavailable()));

  const platform::fs::HeldFolder provenance = provenance_dir(in.health_folder);

  // file.deliver, with its own HTTP client (10 s to connect, no
  // redirects) over the checked kernel address.
  {
    file_deliver::DeliverContext deliver;
    deliver.kernel_base_url = out.kernel_base_url;
    deliver.provenance_dir = provenance;
    deliver.policy_state = out.shared.policy_state;
    deliver.session = out.shared.session;
    deliver.answer_costs = out.shared.answer_costs;
    deliver.blocking = in.blocking;
    deliver.sleeper = in.sleeper;
    auto handler = file_deliver::FileDeliverHandler::create(std::move(deliver));
    if (!handler.ok()) return std::move(handler).error();
    register_handler(out.registry, K::FileDeliver, std::move(handler).value());
  }

  // The other file commands inside authorised roots.
  register_handler(out.registry, K::FileMkdir,
                   std::make_unique<file_mkdir::FileMkdirHandler>(file_mkdir::MkdirContext{
                       .provenance_dir = provenance,
                       .policy_state = out.shared.policy_state,
                       .session = out.shared.session,
                       .blocking = in.blocking,
                       .on_step_for_test = {},
                   }));
  register_handler(out.registry, K::FileRemove,
                   std::make_unique<file_remove::FileRemoveHandler>(file_remove::RemoveContext{
                       .provenance_dir = provenance,
                       .policy_state = out.shared.policy_state,
                       .session = out.shared.session,
                       .blocking = in.blocking,
                       .presence_stat_for_test = {},
                       .before_delete_for_test = {},
                   }));

  // devlight.workspace.deliver, with its own HTTP client over the
  // checked kernel address. The home folder and the protected list are the
  // ones read at start.
  {
    dev_light::deliver_command::DeliverContext deliver;
    deliver.kernel_base_url = out.kernel_base_url;
    deliver.policy_state = out.shared.policy_state;
    deliver.session = out.shared.session;
    deliver.answer_costs = out.shared.answer_costs;
    deliver.blocking = in.blocking;
    deliver.sleeper = in.sleeper;
    deliver.home = [home = in.home] { return home; };
    deliver.protected_sources = protected_sources(in.protected_dirs);
    auto handler = dev_light::deliver_command::DevLightWorkspaceDeliverHandler::create(std::move(deliver));
    if (!handler.ok()) return std::move(handler).error();
    register_handler(out.registry, K::DevlightWorkspaceDeliver, std::move(handler).value());
  }
  // devlight.workspace.align, with its own HTTP client over the checked
  // gateway address; its pre-align checkpointer finds the project's lane in
  // the process's one lane registry and pushes it through the lane's own
  // push entry.
  {
    dev_light::align_command::AlignContext align;
    align.gateway_base_url = in.gateway_url;
    align.policy_state = out.shared.policy_state;
    align.session = out.shared.session;
    align.answer_costs = out.shared.answer_costs;
    align.io = in.io;
    align.blocking = in.blocking;
    align.checkpointer = std::make_shared<dev_light::align_command::LaneCheckpointer>(
        dev_light::align_command::registry_lookup(out.lane_registry),
        dev_light::align_command::lane_push_now(dev_light::lane::PushEnv{
            *in.blocking, *in.sleeper, dev_light::lane::kMaxBaseBlobBytes, in.dev_light_path_limits}));
    align.home = [home = in.home] { return home; };
    align.protected_sources = protected_sources(in.protected_dirs);
    auto handler = dev_light::align_command::DevLightWorkspaceAlignHandler::create(std::move(align));
    if (!handler.ok()) return std::move(handler).error();
    register_handler(out.registry, K::DevlightWorkspaceAlign, std::move(handler).value());
  }

  // The one print kind of the printer language; the transport moves
  // into the handler's printer lock.
  register_handler(out.registry, print::print_command_kind(in.language),
                   print::build_print_handler(in.language, in.zpl_layout, std::move(in.printer), *in.clock));

  // The maintenance handlers. agent.fetch-logs over the agent's own log.
  register_handler(out.registry, K::AgentFetchLogs,
                   std::make_unique<maintenance::AgentFetchLogsHandler>(
                       maintenance::FetchLogsContext{.log_path = in.agent_log, .blocking = in.blocking}));
  // agent.restart, writing its nonce beside the health file; its exit
  // waits for the session to post the answer.
  {
    maintenance::RestartContext restart;
    // A health file named without a folder gets no nonce file.
    if (in.health_file.has_parent_path()) restart.nonce_folder = in.health_folder;
    restart.system_info = [] { return system_info::collect_system_info(); };
    restart.outcome_posted = out.outcome_posted;
    restart.sleeper = in.sleeper;
    register_handler(
        out.registry, K::AgentRestart,
        std::make_unique<maintenance::AgentRestartHandler>(std::move(restart)));
  }
  // agent.update, over the program's own path as it is now, at start
  // (the context reads it once); like the restart, its exit waits for the
  // session to post the answer.
  {
    maintenance::UpdateContext update;
    update.outcome_posted = out.outcome_posted;
    update.sleeper = in.sleeper;
    register_handler(
        out.registry, K::AgentUpdate,
        std::make_unique<maintenance::AgentUpdateHandler>(std::move(update)));
  }
  // remote.session.invite; the sidecar gets the agent note's path
  // and logs beside it.
  {
    maintenance::InviteContext invite;
    invite.note_path = health::degraded_note_path(in.health_file);
    // Beside the note, which a health file named without a folder leaves
    // without one: the state folder's log then.
    if (in.health_file.has_parent_path()) invite.launch.log_folder = in.health_folder;
    invite.launch.fallback_log = state_paths::resolve("logs/remote-assist.log");
    // The record of the sidecar started last lies beside the record of the
    // agent's main process, where only root writes: nothing the agent
    // starts may name a process there for the next invitation to end.
    invite.record_place =
        maintenance::SidecarRecordPlace{std::filesystem::path(kMainProcessRecord).parent_path(), 0};
    invite.blocking = in.blocking;
    register_handler(out.registry, K::RemoteSessionInvite,
                     std::make_unique<maintenance::RemoteSessionInviteHandler>(std::move(invite)));
  }

  // The inspection handlers share one state over the policy handle.
  // agent.inspect.system-info.
  register_handler(
      out.registry, K::AgentInspectSystemInfo,
      std::make_unique<inspect_system_info::InspectSystemInfoHandler>(
          inspect_system_info::SystemInfoContext{
              .state = out.inspect_state,
              .blocking = in.blocking,
              .state_dir = state_paths::resolve(""),
              .collect = {},
          }));
  // agent.inspect.exec, whose programs reach none of the agent's own places
  // (the list installed at start), and run as the inspection user.
  register_handler(out.registry, K::AgentInspectExec,
                   std::make_unique<inspect_exec::InspectExecHandler>(inspect_exec::ExecContext{
                       .state = out.inspect_state,
                       .sleeper = in.sleeper,
                       .inspect_user = in.inspect_user.value_or(std::string(inspect_exec::kDefaultInspectUser)),
                       .max_memory_bytes = inspect_exec::max_memory_from(in.inspect_max_memory),
                       .max_file_bytes = inspect_exec::max_file_from(in.inspect_max_file),
                       .run_groups = in.inspect_run_groups}));
  // The file read and write, never into the agent's own
  // folders.
  {
    inspect_fs::FsContext files;
    files.state = out.inspect_state;
    files.blocking = in.blocking;
    files.sleeper = in.sleeper;
    register_handler(out.registry, K::AgentInspectFsRead, std::make_unique<inspect_fs::InspectFsReadHandler>(files));
    register_handler(out.registry, K::AgentInspectFsWrite,
                     std::make_unique<inspect_fs::InspectFsWriteHandler>(std::move(files)));
  }
  // agent.inspect.network-probe.
  register_handler(out.registry, K::AgentInspectNetworkProbe,
                   std::make_unique<network_probe::InspectNetworkProbeHandler>(network_probe::NetworkProbeContext{
                       .state = out.inspect_state,
                       .deps = {.blocking = in.blocking, .sleeper = in.sleeper, .resolve = {}, .connect = {}},
                   }));

  // The local-model handlers; each command reads the servers' addresses
  // afresh. The list's run of `ollama` and the install's start go to the
  // blocking pool.
  register_handler(out.registry, K::LlmModelList,
                   std::make_unique<local_models::LlmModelListHandler>(
                       local_models::ListContext{.bound = system_info::kCaptureTimeout, .blocking = in.blocking}));
  local_models::InstallContext install{.blocking = in.blocking, .slots = std::nullopt};
  if (in.state_folder.held()) {
    install.slots.emplace(in.state_folder, std::string(local_models::kPullSlotKind), local_models::kMaxRunningPulls);
  }
  register_handler(out.registry, K::LlmModelInstall,
                   std::make_unique<local_models::LlmModelInstallHandler>(std::move(install)));
  register_handler(out.registry, K::LlmModelServe, std::make_unique<local_models::LlmModelServeHandler>());
  register_handler(out.registry, K::LlmModelUnserve, std::make_unique<local_models::LlmModelUnserveHandler>());
  register_handler(out.registry, K::LlmModelInfer, std::make_unique<local_models::LlmModelInferHandler>());

  // Only with a kept coding-agent configuration: the llm.agentic_turn
  // handler over the start's interrupt channel.
  if (in.agentic) {
    assert(start.interrupt != nullptr);
    coding_agent::log_handler_enabled(*in.agentic);
    register_handler(out.registry, K::LlmAgenticTurn,
                     std::make_unique<llm_agentic::LlmAgenticTurnHandler>(std::move(*in.agentic), start.interrupt,
                                                                          *in.sleeper));
  }

  // The data operations, both over the same supervisor slot
  // and catalog table. Registered even when no module claims the kinds
  // (they are then refused for lack of a module); kinds.cpp advertises them
  // only when a module claims them.
  {
    const data_operation_handler::DataOperationStores stores{out.shared.operation_catalogs,
                                                             out.shared.supervisor};
    register_handler(out.registry, K::DataQuery,
                     std::make_unique<data_operation_handler::DataOperationHandler>(stores, *in.clock));
    register_handler(out.registry, K::DataMutate,
                     std::make_unique<data_operation_handler::DataOperationHandler>(stores, *in.clock));
  }

  return out;
}

}  // namespace vesk::daemon

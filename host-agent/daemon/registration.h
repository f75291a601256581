#pragma once
// The handler registration of the daemon start-up: the registry and one
// handler per served kind, built over the start's shared states
// (start_state.h) and registered in one fixed order.
//
// Rows whose subsystem is not part of the agent yet are marked where they
// belong in that order and register nothing; kinds.cpp leaves their kinds
// out of the advertised list, so the gateway is never promised them.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "base/time/clock.h"
#include "client-core/handlers/outcome_posted.h"
#include "client-core/dev-light/base/base_records.h"
#include "client-core/dev-light/lane/lane_registry.h"
#include "client-core/handlers/registry.h"
#include "client-core/inspection-policy/policy_handle.h"
#include "client-core/session/state.h"
#include "host-agent/coding-agent/config.h"
#include "host-agent/inspect/state.h"
#include "host-agent/print/print_handlers.h"
#include "host-agent/printer-transport/transport.h"
#include "platform/fs/held_folder.h"

namespace boost::asio {
class io_context;
}
namespace vesk::runtime {
class BlockingPool;
class Sleeper;
}
namespace vesk::platform::process {
class RunGroups;
}

namespace vesk::daemon {

// What the start-up hands the registration.
struct RegistrationInputs {
  std::string device_id;
  // The derived kernel address, as configured (make_shared_start checks it).
  std::string kernel_base_url;
  // The gateway address of the workspace handlers, as configured
  // (make_shared_start checks it).
  std::string gateway_url = "http://127.0.0.1:3010";
  // The health file in use, and its folder as the start judged and holds
  // it: the provenance journals, the restart nonce and the remote-assist
  // log are kept there, reached through the held folder.
  std::filesystem::path health_file;
  platform::fs::HeldFolder health_folder;
  // The agent's state folder, held at start: the model downloads' slots
  // are kept there. Not held: no download starts.
  platform::fs::HeldFolder state_folder;
  // The agent's own log, as resolve_agent_log_path chose it.
  std::filesystem::path agent_log;
  print::PrinterLanguage language = print::PrinterLanguage::Escpos;
  // The ZPL handler's label layout (used only with the ZPL language).
  print::ZplLayout zpl_layout;
  // Moves into the print handler; must not be null.
  std::unique_ptr<printer_transport::PrinterTransport> printer;
  // All four must outlive the registry.
  const Clock* clock = nullptr;
  runtime::BlockingPool* blocking = nullptr;
  boost::asio::io_context* io = nullptr;
  runtime::Sleeper* sleeper = nullptr;
  // Who agent.inspect.exec runs its programs as: VESK_INSPECT_USER as read
  // at start (a user name or "<uid>:<gid>"); absent: the packaging's own
  // inspection user.
  std::optional<std::string> inspect_user;
  // The memory an agent.inspect.exec run may take:
  // VESK_INSPECT_MAX_MEMORY_BYTES as read at start.
  std::optional<std::string> inspect_max_memory;
  // The largest file an agent.inspect.exec run may write:
  // VESK_INSPECT_MAX_FILE_BYTES as read at start.
  std::optional<std::string> inspect_max_file;
  // Where the runs' control groups are made, as the start readied them;
  // null refuses every run.
  std::shared_ptr<platform::process::RunGroups> inspect_run_groups;
  // The coding-agent settings, only when the start-up preflight passed: the
  // llm.agentic_turn handler and the console-interrupt listener exist only
  // then.
  std::optional<coding_agent::AgenticTurnConfig> agentic;
  // HOME and VESK_VLLM_PROTECTED_DIRS as read at start, for the workspace
  // handler's root checks.
  std::optional<std::string> home;
  std::optional<std::string> protected_dirs;
  // The path limits of the pre-align checkpoint's push.
  dev_light::base::PathLimits dev_light_path_limits;
};

struct Registration {
  handlers::HandlerRegistry registry;
  // Told by the session after each handler outcome's post; the client
  // runtime holds it so that restart waits for its own answer.
  handlers::SharedOutcomePosted outcome_posted;
  session::SharedClientState shared;
  // The dev-light lane registry the align handler's checkpoint reads; the
  // client runtime's lanes fill it.
  std::shared_ptr<dev_light::lane::SharedLaneRegistry> lane_registry;
  inspection_policy::SharedInspectionPolicy inspection_policy;
  // The one rate window and policy view of the inspection handlers.
  inspect::SharedInspectState inspect_state;
  // The kernel address as checked, without its trailing "/".
  std::string kernel_base_url;
};

// Which address a check is for; names it in the error texts.
enum class AddressRole { Kernel, Gateway };

// The address without its trailing "/" characters, parsed as an absolute
// URL: "<NAME> is not a valid absolute URL: <text>" when it does not parse,
// "<NAME> must use http or https" for any other scheme, and for the kernel
// address "KERNEL_BASE_URL must not contain credentials" when it carries a
// user name or a password. NAME is KERNEL_BASE_URL or DROVANE_GATEWAY_URL.
// Each error is a refused setting (base/error/refused_setting.h).
Result<std::string> checked_base_url(std::string_view text, AddressRole role);

// The provenance journals' folder, below the held folder of the health file.
platform::fs::HeldFolder provenance_dir(const platform::fs::HeldFolder& health_folder);

struct SharedStart;

// Builds and registers every handler of this build, in the registration
// order, over `start` (made by make_shared_start from the same inputs).
// Fails only when a handler cannot be built.
Result<Registration> register_handlers(RegistrationInputs inputs, const SharedStart& start);

}  // namespace vesk::daemon

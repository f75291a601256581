#pragma once
// The command kinds the agent advertises with every connect, and the guard
// that keeps the fiscal kind out of that list.
//
// The list follows one fixed order, but a kind is advertised only when this
// build serves it: a handler is registered for it (registration.h) or the
// session serves it itself (operator.session.set, module.reconcile). Kinds
// whose subsystem is not part of the agent yet are left out rather than
// promised to the gateway; each comes back when its handler is registered.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error/result.h"
#include "client-core/command/command.h"
#include "host-agent/print/print_handlers.h"

namespace vesk::daemon {

// StateFolderRefused: a state folder, or another folder of the agent's own
// files (own_folders.h), the agent may not use as it is;
// ProgramExposed: a program started with rights that others than root may
// replace (program_rights.h). A start again changes neither, so the process
// ends with the usage status.
enum class DaemonErrc { FiscalAdvertised, Startup, Supervision, StateFolderRefused, ProgramExposed };
constexpr std::string_view error_domain(DaemonErrc) { return "daemon"; }

inline constexpr std::string_view kFiscalGuardMessage =
    "refusing to start: fiscal.rt.emit must never be advertised in supported_kinds";

// What decides the list besides the fixed order.
struct AdvertisedInputs {
  print::PrinterLanguage language = print::PrinterLanguage::Escpos;
  // The coding-agent configuration passed its check.
  bool agentic_turns = false;
  // The kinds installed modules claim, already converted, in their order.
  std::vector<command::DeviceCommandKind> module_kinds;
};

// Whether the agent can serve `kind` at all in this build: a built-in of
// the session or a kind the registration gives a handler (the print kind of
// `language` only; the coding-agent kind only with `agentic_turns`).
bool is_served(command::DeviceCommandKind kind, print::PrinterLanguage language, bool agentic_turns);

// The advertised kinds: the fixed list, then the print kind of the language,
// agent.update, the coding-agent kind when kept, then each module kind not
// yet listed, in the modules' order; every entry filtered by is_served.
// A module that claims the fiscal kind brings it into the list (it has a
// handler), which the guard below then refuses.
std::vector<command::DeviceCommandKind> supported_kinds(const AdvertisedInputs& inputs);

// The inspection kinds the connect declares as inspect capabilities:
// agent.inspect.system-info, exec, fs-read, fs-write, network-probe in this
// order, each only when `supported` advertises it (the client runtime
// refuses a capability that is not advertised).
std::vector<command::DeviceCommandKind> inspect_capabilities(std::span<const command::DeviceCommandKind> supported);

// The claimed kind names that are command kinds, in order; the others are
// dropped.
std::vector<command::DeviceCommandKind> module_command_kinds(std::span<const std::string> names);

// Fails with kFiscalGuardMessage when `kinds` holds fiscal.rt.emit.
Result<void> check_fiscal_guard(std::span<const command::DeviceCommandKind> kinds);

}  // namespace vesk::daemon

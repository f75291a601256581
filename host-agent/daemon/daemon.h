#pragma once
// The daemon's main body. The main thread blocks on it (Runtime::block_on);
// whatever it starts in the background runs on the runtime's workers.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error/result.h"
#include "base/runtime/runtime.h"
#include "host-agent/daemon/settings.h"

namespace vesk::daemon {

// The socket the package's unit for starts nobody waits for listens on
// (packaging/vesk-drovane-host-agent-nq-unattended.socket), root's in a
// folder only root may enter, and the command line's only word for the
// first process of each unit it starts. The agent's unit links it, as root,
// into the door beside its folder (its ExecStartPre= runs the word below,
// which takes `--socket <file>` and `--owner <uid>` for another place and
// owner than these), which the units started through the socket cannot
// see; the agent's main process takes it from there at its start
// (process::HeldUnattendedSocket).
inline constexpr const char* kUnattendedStartSocket =
    "/run/vesk-drovane-host-agent-nq-unattended/socket/unattended.socket";
inline constexpr std::string_view kUnattendedStartCommand = "unattended-start";
inline constexpr std::string_view kHandUnattendedSocketCommand = "hand-unattended-socket";
// Only the agent's main process may ask that unit for a start: the agent's
// unit records it, as root, where only root may write (its ExecStartPost=
// and ExecStopPost= run these command words), and the unit's first process
// judges the asker by that record. Each word takes `--main-record <file>`
// and `--main-record-owner <uid>` for another place and owner than these.
inline constexpr const char* kMainProcessRecord = "/run/vesk-drovane-host-agent-nq/main-process";
inline constexpr std::string_view kRecordMainProcessCommand = "record-main-process";
inline constexpr std::string_view kForgetMainProcessCommand = "forget-main-process";

// Starts the agent in a fixed order (printer language, the kinds installed
// modules claim, the advertised kinds and the fiscal guard, the printer
// transport, the diagnosis endpoint, the handlers, the client runtime),
// then runs the gateway session. Returns only with the error that stopped
// the agent; while the diagnosis page is being read it waits a little
// before returning (supervision.h).
boost::asio::awaitable<Result<void>> run_daemon(DaemonSettings settings, runtime::Runtime& runtime);

// The agent's own log file, decided once at start, before anything is
// made: `log_file` (the LOG_FILE variable, its "." and ".." folded without
// the disk) when it names a path that `exists` or when the state file
// "logs/agent.log" does not exist either; else that state file, and
// `missing_log_file` holds the folded LOG_FILE it stands in for.
struct AgentLogChoice {
  std::filesystem::path path;
  std::optional<std::filesystem::path> missing_log_file;
};
AgentLogChoice choose_agent_log_path(const std::optional<std::string>& log_file,
                                     const std::function<bool(const std::filesystem::path&)>& exists);

// The warning of a LOG_FILE that names a missing file while the state
// file exists: "LOG_FILE indica un file che non esiste — uso il percorso
// risolto" with the fields log_file and risolto. Nothing otherwise.
void log_agent_log_choice(const AgentLogChoice& choice);

// choose_agent_log_path, its warning logged.
std::filesystem::path resolve_agent_log_path(const std::optional<std::string>& log_file,
                                             const std::function<bool(const std::filesystem::path&)>& exists);

}  // namespace vesk::daemon

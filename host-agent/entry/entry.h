#pragma once
// The process entry: parse the command line, capture the coding-agent token,
// scrub the secret variables from the environment before any thread exists,
// install logging, then run `doctor` on this thread or build the runtime and
// block on the daemon body.
//
// Variables of our own: VESK_LOG (log filter, see base/log/subscriber.h) and
// VESK_WORKER_THREADS (runtime workers; default: the logical processors).

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error/result.h"
#include "base/log/subscriber.h"
#include "base/runtime/runtime.h"
#include "host-agent/cli/cli.h"
#include "host-agent/daemon/settings.h"
#include "host-agent/doctor/doctor.h"
#include "platform/process/proven_asker.h"

namespace vesk::entry {

enum class EntryErrc { Environment, Logging, WorkerCount, Rights };
constexpr std::string_view error_domain(EntryErrc) { return "entry"; }

inline constexpr const char* kLogFilterVariable = "VESK_LOG";
inline constexpr const char* kWorkerCountVariable = "VESK_WORKER_THREADS";
inline constexpr const char* kCodingAgentTokenVariable = "CLAUDE_CODE_OAUTH_TOKEN";
// The invoking user's runtime folder, where `doctor` leaves the browser's
// redirect page.
inline constexpr const char* kRuntimeDirVariable = "XDG_RUNTIME_DIR";
// Removed in this order so that no child process inherits them.
inline constexpr const char* kScrubList[] = {"DEVICE_REGISTER_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN"};

using DaemonBody = std::function<boost::asio::awaitable<Result<void>>(daemon::DaemonSettings, runtime::Runtime&)>;

// Seams for tests; empty members mean the real thing.
struct EntryHooks {
  DaemonBody daemon_body;
  doctor::BrowserLauncher launch_browser;
  std::shared_ptr<spdlog::sinks::sink> log_sink;
};

// The status the process ends with on `error`: 2, the usage status, which
// the service host does not restart, for a refused setting
// (is_refused_setting); 1, which it restarts, for a failure a start again
// may get past.
int exit_status(const Error& error);

// The worker count: the logical processors (1 to runtime::kMaxThreads) when the variable is
// unset, else its value, which must be a decimal integer (optional "+")
// from 1 to runtime::kMaxThreads.
Result<std::size_t> worker_count(const std::optional<std::string>& variable, std::size_t logical_processors);

// The log subscriber's settings from VESK_LOG and NO_COLOR, and whether
// standard output is the journal's stream (JOURNAL_STREAM).
log::SubscriberOptions log_options_from_environment();

// Everything after parsing: token, scrub, logging, then doctor or daemon.
Result<void> main(cli::Cli cli, std::ostream& out, const EntryHooks& hooks = {});

// The first process of the unit the package starts for each start nobody
// waits for (daemon::kUnattendedStartCommand): keeps what the service host
// granted permitted only, refuses to run with rights from a program anyone
// but root may replace (status 2), then takes the start on standard input
// from the agent's main process `record` names and becomes its program
// (process::serve_unattended_start); returns only when it refuses (status
// 1 or 2, the reason on `err`).
int run_unattended_start(const platform::process::MainProcessRecord& record, std::ostream& err);

// The process start routine: parse (help, version and usage errors end here
// with 0 or 2), run main(), print "Error: " and the cause chain on `err` and
// return 1 on failure, 0 on success.
int run_process(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                const EntryHooks& hooks = {});

}  // namespace vesk::entry

#include "host-agent/entry/entry.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <thread>

#include "base/error/refused_setting.h"
#include "base/log/log.h"
#include "base/log/subscriber.h"
#include "base/secret/secret_text.h"
#include "host-agent/address/kernel_url.h"
#include "host-agent/cli/numbers.h"
#include "host-agent/daemon/daemon.h"
#include "host-agent/daemon/kinds.h"
#include "host-agent/daemon/program_rights.h"
#include "platform/env/env.h"
#include "platform/identity/rights.h"
#include "platform/process/process.h"
#include "platform/process/unattended_host.h"
#include "platform/process/unattended_socket.h"

namespace vesk::entry {
namespace {

daemon::DaemonSettings settings_from(cli::DaemonOptions o, std::string kernel_base_url, SharedSecretText token,
                                     daemon::Environment environment, std::uint64_t rights_granted) {
  daemon::DaemonSettings s;
  static_cast<cli::DaemonCommonOptions&>(s) = std::move(o);
  s.kernel_base_url = std::move(kernel_base_url);
  s.coding_agent_token = std::move(token);
  s.environment = std::move(environment);
  s.rights_granted = rights_granted;
  return s;
}

Result<void> run_daemon_command(cli::DaemonOptions options, std::optional<SecretText> token,
                                daemon::Environment environment, std::uint64_t rights_granted,
                                const EntryHooks& hooks) {
  SharedSecretText shared;
  if (token) shared = std::make_shared<const SecretText>(std::move(*token));
  const std::string kernel = address::resolve_kernel_base_url(options.kernel_base_url, options.gateway_url);

  const unsigned logical = std::thread::hardware_concurrency();
  VESK_ASSIGN_OR_RETURN(const std::size_t workers,
                        worker_count(platform::env::get(kWorkerCountVariable), logical == 0 ? 1 : logical));
  VESK_ASSIGN_OR_RETURN(auto rt, runtime::Runtime::create({.workers = workers, .blocking_threads = 8}));

  daemon::DaemonSettings settings =
      settings_from(std::move(options), kernel, std::move(shared), std::move(environment), rights_granted);
  const DaemonBody& body = hooks.daemon_body ? hooks.daemon_body : DaemonBody(daemon::run_daemon);
  Result<void> result = rt->block_on(body(std::move(settings), *rt));
  rt.reset();  // the runtime, and every task still on it, ends here
  return result;
}

// The target of the lines the entry writes itself, the daemon's.
constexpr std::string_view kLogTarget = "vesk_drovane_host_agent_nq";

// The error print, its texts escaped as log lines are: a message may carry a
// gateway's answer, which must not forge lines or drive the terminal. Under
// the journal each of its lines is filed as an error.
std::string report_text(const Error& error) {
  std::string out = "Error: " + log::escape_controls(error.message()) + "\n";
  const std::vector<std::string> chain = error.causes();
  if (!chain.empty()) {
    out += "\nCaused by:\n";
    for (std::size_t i = 0; i < chain.size(); ++i) {
      out += "    " + std::to_string(i) + ": " + log::escape_controls(chain[i]) + "\n";
    }
  }
  return log::error_stream_text(log::Level::Error, out);
}

// A refusal of the start told in one line, an error under the journal.
std::string refusal_text(std::string_view text) {
  return log::error_stream_text(log::Level::Error, "Error: " + std::string(text) + "\n");
}

}  // namespace

int exit_status(const Error& error) { return is_refused_setting(error) ? 2 : 1; }

Result<std::size_t> worker_count(const std::optional<std::string>& variable, std::size_t logical_processors) {
  // An empty variable counts as unset, as every other setting's does.
  if (!variable || variable->empty()) return std::clamp<std::size_t>(logical_processors, 1, runtime::kMaxThreads);
  const auto n = cli::parse_decimal_u64(*variable);
  if (!n || *n == 0 || *n > runtime::kMaxThreads) {
    return refused_setting(Error(EntryErrc::WorkerCount, std::string(kWorkerCountVariable) +
                                                             " must be a decimal integer from 1 to " +
                                                             std::to_string(runtime::kMaxThreads) + ", not \"" +
                                                             *variable + "\""));
  }
  return static_cast<std::size_t>(*n);
}

log::SubscriberOptions log_options_from_environment() {
  log::SubscriberOptions options;
  options.filter = log::Filter::from_variable(platform::env::get_unicode(kLogFilterVariable));
  options.color = log::color_from_no_color(platform::env::get_unicode("NO_COLOR"));
  // The lines go to standard output: under the service host that is the
  // journal's stream, which then needs each line's level.
  options.journal_levels = log::is_journal_stream(platform::env::get("JOURNAL_STREAM"), STDOUT_FILENO);
  return options;
}

Result<void> main(cli::Cli cli, std::ostream& out, const EntryHooks& hooks) {
  // Captured once, before the scrub; an empty value is still a token.
  std::optional<SecretText> token;
  if (auto value = platform::env::get_unicode(kCodingAgentTokenVariable)) token.emplace(std::move(*value));
  // The rest of the daemon's configuration, read here once.
  daemon::Environment environment = daemon::read_environment(platform::env::get);

  // Before any thread exists, so no reader can race the removal.
  for (const char* name : kScrubList) {
    if (auto removed = platform::env::remove(name); !removed.ok()) {
      return Error(EntryErrc::Environment, removed.error().message());
    }
  }
  // What the service host granted, before the start keeps only what it uses.
  const std::uint64_t rights_granted = daemon::rights_granted();
  // Also before any thread exists: each thread has its own capability sets
  // and copies its maker's. No program started from here on inherits one.
  if (auto held = platform::identity::hold_rights_for_own_use(); !held.ok()) {
    return Error(EntryErrc::Rights, held.error().message());
  }

  if (auto installed = log::install(log_options_from_environment(), hooks.log_sink); !installed.ok()) {
    return Error(EntryErrc::Logging, installed.error().message());
  }

  if (auto* options = std::get_if<cli::DoctorOptions>(&cli.command)) {
    // Where the redirect page for the browser goes; empty counts as unset.
    std::optional<std::filesystem::path> runtime_dir;
    if (auto value = platform::env::get(kRuntimeDirVariable); value && !value->empty()) runtime_dir = *value;
    return doctor::run_doctor(options->health_file, options->print_only, out,
                              hooks.launch_browser ? hooks.launch_browser
                                                   : doctor::BrowserLauncher(doctor::open_with_xdg_open),
                              runtime_dir);
  }
  return run_daemon_command(std::move(std::get<cli::DaemonOptions>(cli.command)), std::move(token),
                            std::move(environment), rights_granted, hooks);
}

int run_unattended_start(const platform::process::MainProcessRecord& record, std::ostream& err) {
  // What the service host granted (the remote-assist drop-in's identity
  // rights), kept permitted only: the program started gets none.
  const std::uint64_t rights_granted = daemon::rights_granted();
  if (auto held = platform::identity::hold_rights_for_own_use(); !held.ok()) {
    err << refusal_text(held.error().message()) << std::flush;
    return 1;
  }
  // Granted rights run only from a program only root may replace.
  if (auto checked = daemon::check_started_program(rights_granted); !checked.ok()) {
    err << report_text(checked.error()) << std::flush;
    return exit_status(checked.error());
  }
  return platform::process::serve_unattended_start(STDIN_FILENO, record);
}

namespace {

// The words around the record of the agent's main process: its options
// (daemon::kMainProcessRecord, root's, unless they name another) and the
// words left after them.
struct RecordWords {
  platform::process::MainProcessRecord record{daemon::kMainProcessRecord, 0};
  std::vector<std::string> rest;
};

std::optional<RecordWords> record_words(const std::vector<std::string>& args) {
  RecordWords words;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--main-record" && i + 1 < args.size() && !args[i + 1].empty()) {
      words.record.path = args[++i];
    } else if (args[i] == "--main-record-owner" && i + 1 < args.size()) {
      const std::optional<std::uint64_t> uid = cli::parse_decimal_u64(args[++i]);
      if (!uid || *uid > UINT32_MAX) return std::nullopt;
      words.record.owner = static_cast<uid_t>(*uid);
    } else {
      words.rest.push_back(args[i]);
    }
  }
  return words;
}

// The agent's unit, as root: records its main process (`pid`, $MAINPID)
// after its start, forgets it after its end.
int run_main_process_record(std::string_view word, const RecordWords& words, std::ostream& err) {
  Result<void> done = [&]() -> Result<void> {
    if (word == daemon::kForgetMainProcessCommand) return platform::process::remove_main_process_record(words.record);
    const std::optional<std::uint64_t> pid = cli::parse_decimal_u64(words.rest.front());
    if (!pid || *pid == 0 || *pid > INT32_MAX) return Error::plain("not a process id: " + words.rest.front());
    return platform::process::write_main_process_record(words.record, static_cast<pid_t>(*pid));
  }();
  if (done.ok()) return 0;
  err << report_text(done.error()) << std::flush;
  return 1;
}

// The agent's unit, as root, before each start: the unattended socket
// linked into the door beside its folder (daemon::kUnattendedStartSocket,
// root's socket, unless `--socket` and `--owner` name others).
// A socket that is not there (its unit stopped, or not installed) leaves
// the door empty, and the agent makes such starts itself, with its warning.
int run_hand_unattended_socket(const std::vector<std::string>& args, std::ostream& err) {
  platform::process::UnattendedSocketPlace place{daemon::kUnattendedStartSocket, 0};
  for (std::size_t i = 1; i < args.size(); ++i) {
    const bool valued = i + 1 < args.size() && !args[i + 1].empty();
    if (args[i] == "--socket" && valued) {
      place.socket = args[++i];
    } else if (args[i] == "--owner" && valued) {
      const std::optional<std::uint64_t> uid = cli::parse_decimal_u64(args[++i]);
      if (!uid || *uid > UINT32_MAX) return -1;
      place.owner = static_cast<uid_t>(*uid);
    } else {
      return -1;
    }
  }
  const Result<bool> handed = platform::process::hand_unattended_socket(place);
  if (handed.ok()) return 0;
  err << report_text(handed.error()) << std::flush;
  return 1;
}

}  // namespace

int run_process(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const EntryHooks& hooks) {
  // What this process writes to its standard error itself is filed under
  // the journal at its level, as the log's lines are.
  log::set_error_stream_levels(log::is_journal_stream(platform::env::get("JOURNAL_STREAM"), STDERR_FILENO));
  // The first process of an unattended start's unit (the package's socket
  // unit starts it with the connection as its standard input).
  if (!args.empty() && args[0] == daemon::kHandUnattendedSocketCommand) {
    const int status = run_hand_unattended_socket(args, err);
    if (status >= 0) return status;
    err << refusal_text("usage: " + args[0] + " [--socket <file>] [--owner <uid>]") << std::flush;
    return 2;
  }
  if (!args.empty() && (args[0] == daemon::kUnattendedStartCommand || args[0] == daemon::kRecordMainProcessCommand ||
                        args[0] == daemon::kForgetMainProcessCommand)) {
    const std::optional<RecordWords> words = record_words(args);
    const std::size_t operands = args[0] == daemon::kRecordMainProcessCommand ? 1 : 0;
    if (!words || words->rest.size() != operands) {
      err << refusal_text("usage: " + args[0] + (operands == 1 ? " <pid>" : "") +
                          " [--main-record <file>] [--main-record-owner <uid>]")
          << std::flush;
      return 2;
    }
    if (args[0] == daemon::kUnattendedStartCommand) return run_unattended_start(words->record, err);
    return run_main_process_record(args[0], *words, err);
  }
  auto parsed = cli::parse(args);
  if (auto* exit = std::get_if<cli::ParseExit>(&parsed)) {
    out << exit->out << std::flush;
    err << (exit->status == 0 ? exit->err : log::error_stream_text(log::Level::Error, exit->err)) << std::flush;
    return exit->status;
  }
  try {
    Result<void> result = main(std::move(std::get<cli::Cli>(parsed)), out, hooks);
    out << std::flush;
    if (result.ok()) return 0;
    err << report_text(result.error()) << std::flush;
    // The journal takes a refused setting from standard error; the agent's
    // own log file, which agent.fetch-logs reads back, says it too when the
    // start had opened it (before, there is none to say it in).
    if (is_refused_setting(result.error())) {
      log::write_to_files(log::Level::Error, kLogTarget, result.error().message());
    }
    return exit_status(result.error());
  } catch (const std::exception& e) {
    err << refusal_text(log::escape_controls(e.what())) << std::flush;
  }
  return 1;
}

}  // namespace vesk::entry

#include "host-agent/daemon/daemon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "base/log/subscriber.h"
#include "base/runtime/blocking.h"
#include "base/runtime/sleep.h"
#include "client-core/http/url.h"
#include "client-core/module-manifest/verify.h"
#include "client-core/module-supervisor/installed_kinds.h"
#include "client-core/project-drive/journal.h"
#include "client-core/project-drive/reconciler_state.h"
#include "client-core/project-drive/reconciler_task.h"
#include "client-core/project-drive/uploader.h"
#include "client-core/client-runtime/client_runtime.h"
#include "client-core/client-runtime/loop.h"
#include "client-core/dev-light/rules/protected_roots.h"
#include "client-core/decision-gate/floor_store.h"
#include "host-agent/daemon/own_files.h"
#include "platform/fs/stale_temp.h"
#include "platform/data-protection/data_protection.h"
#include "platform/fs/own_places.h"
#include "client-core/dev-light/rules/secret_paths.h"
#include "client-core/state-paths/state_paths.h"
#include "host-agent/coding-agent/preflight.h"
#include "host-agent/daemon/doctor_endpoint.h"
#include "host-agent/daemon/instance_lock.h"
#include "platform/fs/held_folder.h"
#include "host-agent/daemon/kinds.h"
#include "host-agent/daemon/own_folders.h"
#include "host-agent/daemon/program_rights.h"
#include "host-agent/daemon/registration.h"
#include "host-agent/daemon/start_state.h"
#include "host-agent/daemon/supervision.h"
#include "host-agent/inspect-exec/exec_handler.h"
#include "host-agent/local-models/runtimes.h"
#include "host-agent/print/print_handlers.h"
#include "host-agent/print/printer_factory.h"
#include "host-agent/printer-transport/transport.h"
#include "json/core/value.h"
#include "platform/fd/descriptor_limit.h"
#include "platform/fs/file_locks.h"
#include "platform/fs/fs.h"
#include "platform/process/async_child.h"
#include "platform/process/control_group.h"
#include "platform/env/env.h"
#include "platform/process/lineage.h"
#include "platform/process/process.h"
#include "platform/process/unattended_host.h"
#include "platform/process/unattended_socket.h"

namespace vesk::daemon {
namespace {

constexpr const char* kTarget = "vesk_drovane_host_agent_nq";
constexpr const char* kVersion = "1.8.18";
// A temporary file this old belongs to a write that will never finish.
constexpr auto kStaleTempAge = std::chrono::minutes(10);

using K = command::DeviceCommandKind;

std::string kind_list(const std::vector<K>& kinds) {
  std::string out = "[";
  for (K kind : kinds) {
    if (out.size() > 1) out += ", ";
    out += '"';
    out += command::wire_name(kind);
    out += '"';
  }
  return out + "]";
}

client_runtime::AgentManifest agent_manifest() {
  client_runtime::AgentManifest m;
  m.agent_kind = "host-agent";
  m.binary_version = kVersion;
  m.core_version = "0.1.0";
  m.contracts_version = "0.1.0";
  m.metadata = json::Object{{"dev_light_multi_lane_v1", true}};
  return m;
}

void log_state_layout() {
  const state_paths::StateLayout layout = state_paths::scan_layout();
  if (layout.kind == state_paths::StateLayout::Kind::Split) {
    log::warn(kTarget,
              "STATO SPEZZATO fra i due alberi dell'host-agent — migrazione incompleta: l'agent leggera' parte "
              "dello stato da una cartella e parte dall'altra",
              {{"sotto_nome_nuovo", state_paths::debug_list(layout.current)},
               {"sotto_nome_storico", state_paths::debug_list(layout.legacy)}});
  } else {
    log::info(kTarget, "posizione dello stato dell'host-agent", {{"stato", layout.debug_text()}});
  }
  for (const auto& row : state_paths::layout_report()) {
    log::info(kTarget, "stato host-agent: dove si trova questa voce",
              {{"voce", row.name},
               {"risolto", row.path.string()},
               {"nel_nuovo", row.in_current_tree},
               {"nel_vecchio", row.in_legacy_tree}});
  }
}

// The dev-light path and file-size limits as the three settings name them,
// with the operator's further secret patterns.
dev_light::base::PathLimits dev_light_path_limits(const Environment& environment) {
  dev_light::base::PathLimits limits = dev_light::base::path_limits_from(
      environment.raw("VESK_DEVLIGHT_MAX_PATH_DEPTH"), environment.raw("VESK_DEVLIGHT_MAX_PATH_BYTES"),
      environment.raw("VESK_DEVLIGHT_MAX_FILE_BYTES"));
  limits.secret_patterns = dev_light::rules::parse_secret_patterns(environment.raw("VESK_DEVLIGHT_SECRET_PATTERNS"));
  return limits;
}

// A build without a pinned module root key refuses every module manifest.
// Only a build configured for tests (VESK_MODULE_ROOT_KEY_FROM_ENV) may take
// the key from VESK_MODULE_ROOT_KEY instead; any other build ignores it, so
// no environment can make a release trust a key of its choosing.
std::optional<std::string> module_root_key_setting([[maybe_unused]] const Environment& environment) {
#if VESK_MODULE_ROOT_KEY_FROM_ENV
  if (!module_manifest::built_in_module_root_key().empty()) return std::nullopt;
  std::optional<std::string> key = environment.text("VESK_MODULE_ROOT_KEY");
  if (key) {
    log::warn(kTarget, "module root key taken from VESK_MODULE_ROOT_KEY (this build pins none)",
              {{"key", *key}});
  }
  return key;
#else
  return std::nullopt;
#endif
}

// Milliseconds of a setting; a value past the clock's range is cut to it
// rather than wrapped to a negative duration.
std::chrono::milliseconds clamped_ms(std::uint64_t ms) {
  constexpr auto most = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, most)));
}

std::filesystem::path audit_file_path(const DaemonSettings& settings) {
  return settings.audit_file.value_or(state_paths::resolve("logs/inspection-audit.log"));
}

print::PrinterSettings printer_settings(const DaemonSettings& settings) {
  print::PrinterSettings printer;
  printer.mode = settings.printer_mode;
  printer.tcp_host = settings.printer_tcp_host;
  printer.tcp_port = settings.printer_tcp_port;
  printer.device_path = settings.printer_device_path;
  printer.winspool_queue = settings.printer_winspool_queue;
  return printer;
}

}  // namespace

AgentLogChoice choose_agent_log_path(const std::optional<std::string>& log_file,
                                     const std::function<bool(const std::filesystem::path&)>& exists) {
  const std::filesystem::path fallback = state_paths::resolve("logs/agent.log");
  if (!log_file || log_file->empty()) return {fallback, std::nullopt};
  const std::filesystem::path named = std::filesystem::path(*log_file).lexically_normal();
  if (exists(named) || !exists(fallback)) return {named, std::nullopt};
  return {fallback, named};
}

void log_agent_log_choice(const AgentLogChoice& choice) {
  if (!choice.missing_log_file) return;
  log::warn(kTarget, "LOG_FILE indica un file che non esiste — uso il percorso risolto",
            {{"log_file", choice.missing_log_file->string()}, {"risolto", choice.path.string()}});
}

std::filesystem::path resolve_agent_log_path(const std::optional<std::string>& log_file,
                                             const std::function<bool(const std::filesystem::path&)>& exists) {
  AgentLogChoice choice = choose_agent_log_path(log_file, exists);
  log_agent_log_choice(choice);
  return std::move(choice.path);
}

namespace {

// LOG_FILE, when set: where the agent's log goes unless it may not or
// should not write there.
std::optional<std::string> named_log_file(const DaemonSettings& settings) {
  std::optional<std::string> named = settings.environment.text("LOG_FILE");
  if (named && named->empty()) named.reset();
  return named;
}

// Why LOG_FILE is not used, when it is not: its folder is one another local
// user could change, or the file cannot be made or written there. The
// agent's own log is no file it relies on: the start goes on, the lines go
// to standard output and the default log.
struct LogFileRefusal {
  std::filesystem::path folder;
  std::string why;
};

std::filesystem::path log_folder_of(const std::string& named) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(named, ec);
  return (ec ? std::filesystem::path(named) : absolute).parent_path();
}

Result<void> append_log_to(const std::filesystem::path& file) {
  if (file.has_parent_path()) VESK_TRY(platform::fs::create_folders(file.parent_path(), 0700));
  return log::append_to_file(file);
}

// The agent appends its log to its own file (LOG_FILE, else logs/agent.log in
// its state folder), made by the agent as its own user: the file that
// agent.fetch-logs reads back is then always one it may read, and it moves
// with the state folder. Without the file the lines still reach standard
// output. A refusal of LOG_FILE (`refusal`, or one met here) is said once.
void open_agent_log(const DaemonSettings& settings, std::optional<LogFileRefusal> refusal, bool& log_file_used) {
  const std::filesystem::path fallback = state_paths::resolve("logs/agent.log");
  const std::optional<std::string> named = named_log_file(settings);
  log_file_used = false;
  // A LOG_FILE naming a missing file while the default log exists: the
  // default, and the warning in it (decided before anything is made, so
  // the agent's own log is not split over two files). That rule comes
  // first: LOG_FILE's folder is then never written, whatever it is, and
  // its judgement has nothing to say.
  const AgentLogChoice choice = choose_agent_log_path(named, [](const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
  });
  if (choice.missing_log_file) refusal.reset();
  if (named && !refusal && !choice.missing_log_file) {
    Result<void> opened = append_log_to(*named);
    if (opened.ok()) {
      log_file_used = true;
      return;
    }
    refusal = LogFileRefusal{log_folder_of(*named), "the file cannot be written: " + opened.error().message()};
  }
  Result<void> opened = append_log_to(fallback);
  if (!refusal) log_agent_log_choice(choice);
  if (refusal) {
    log::warn(kTarget,
              "LOG_FILE names a file the agent may not or should not write — its lines go to standard output and "
              "its default log instead",
              {{"log_file", *named}, {"folder", refusal->folder.string()}, {"why", refusal->why},
               {"log", fallback.string()}});
  }
  if (!opened.ok()) {
    log::warn(kTarget, "the agent's log file cannot be written — its lines go to standard output only",
              {{"log_file", fallback.string()}, {"error", opened.error().message()}});
  }
}

// Under the service host (which names each run of a unit in INVOCATION_ID)
// the starts nobody waits for (the remote-assist sidecar, a model download)
// go to the unit of their own the package ships, so that a stop or restart
// of the agent's unit, which ends all it holds, does not end them. The
// socket is taken from the door root linked it into before this start, and
// before anything else runs as the agent's user: whatever that is could
// otherwise connect to it too.
std::optional<platform::process::HeldUnattendedSocket> take_unattended_socket() {
  const std::optional<std::string> invocation = platform::env::get("INVOCATION_ID");
  if (!invocation || invocation->empty()) return std::nullopt;
  return platform::process::HeldUnattendedSocket::take(
      {std::filesystem::path(kUnattendedStartSocket), 0});
}

// The socket taken, once the log is open: without one under the service
// host, the warning.
void choose_unattended_starts(std::optional<platform::process::HeldUnattendedSocket> socket) {
  const std::optional<std::string> invocation = platform::env::get("INVOCATION_ID");
  if (!invocation || invocation->empty()) return;
  if (socket) {
    platform::process::use_unattended_host(std::move(socket));
    return;
  }
  log::warn(kTarget,
            "starts nobody waits for (the remote-assist sidecar, a model download) run inside the agent's unit: "
            "a stop or restart of the service ends them (install and enable "
            "vesk-drovane-host-agent-nq-unattended.socket, packaging/README.md)",
            {{"socket", kUnattendedStartSocket}});
}

// The held lock as the endpoint file names it; none when it cannot be
// looked at (`doctor` then looks for the lock beside the health file).
std::optional<doctor_server::EndpointLock> endpoint_lock(int lock_fd) {
  struct stat st {};
  if (::fstat(lock_fd, &st) != 0) return std::nullopt;
  return doctor_server::EndpointLock{(state_paths::resolve("") / kInstanceLockName).string(),
                                     platform::fs::lock_table_id(st)};
}

// Said once at each start where it holds: the dev-light and coding-agent
// checks then judge a bind mount by where it is mounted.
void log_mount_sources_hidden(const std::filesystem::path& state_folder) {
  const platform::fd::UniqueFd folder(::open(state_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return;
  if (auto followed = dev_light::rules::can_follow_mount_sources(folder.get()); !followed.ok()) {
    log::info(kTarget,
              "dev-light: a workspace that is a bind mount is judged by where it is mounted, not by its source "
              "(following a mount to its source needs CAP_DAC_READ_SEARCH and the open_by_handle_at system call)",
              {{"error", followed.error().message()}});
  }
}

// The soft descriptor limit raised to the hard one, said at debug once the
// log is open: what the listeners and the sessions hold is bounded well
// under the limit a service starts with, and the rest of the hard limit is
// room for the agent's own work.
void raise_descriptor_limit() {
  if (const auto limit = platform::fd::raise_descriptor_limit()) {
    log::debug(kTarget, "descriptor limit raised to the hard limit",
               {{"was", static_cast<std::int64_t>(std::min<std::uint64_t>(limit->was, std::numeric_limits<std::int64_t>::max()))},
                {"now", static_cast<std::int64_t>(std::min<std::uint64_t>(limit->now, std::numeric_limits<std::int64_t>::max()))}});
  } else {
    log::debug(kTarget, "descriptor limit could not be raised");
  }
}

// Once the log is open, so that the lines reach the file agent.fetch-logs
// reads back too.
void log_moved_aside(const std::vector<MovedAside>& moved) {
  for (const MovedAside& entry : moved) {
    if (entry.not_a_file) {
      log::warn(kTarget, "something else than a file stood at the state folder's lock, which must be one; it was moved "
                         "aside and a new lock file is made",
                {{"file", entry.from.string()}, {"moved_to", entry.to.string()}});
    } else if (entry.error.empty()) {
      log::warn(kTarget, "a state file root owns, which this agent may not append to, was moved aside; a new one is started",
                {{"file", entry.from.string()}, {"moved_to", entry.to.string()}});
    } else {
      log::warn(kTarget, "a state file root owns, which this agent may not append to, could not be moved aside",
                {{"file", entry.from.string()}, {"error", entry.error}});
    }
  }
}

// What the first steps of the start found out, for the steps after them.
struct StartPlan {
  print::PrinterLanguage language = print::PrinterLanguage::Escpos;
  std::filesystem::path health_file;
  // Its folder, as the start judged and holds it.
  platform::fs::HeldFolder health_folder;
  // The state folder, held since the start locked it (not held: it could
  // not be opened, and the stores kept in it cannot be written).
  platform::fs::HeldFolder state_folder;
  std::filesystem::path modules_dir;
  client_runtime::AgentManifest manifest;
  std::optional<coding_agent::AgenticTurnConfig> agentic;
  // LOG_FILE as the log uses it: none when unset or refused.
  std::optional<std::string> log_file;
};

std::filesystem::path health_file_path(const DaemonSettings& settings) {
  return settings.health_file.value_or(state_paths::resolve("health.json"));
}

// LOG_FILE's folder, judged before anything is written there: refused, it
// is said once the log is open, and does not stop the start.
std::optional<LogFileRefusal> judge_log_file_setting(const DaemonSettings& settings) {
  if (const std::optional<std::string> named = named_log_file(settings)) {
    if (Result<void> judged = judge_log_file("LOG_FILE", *named); !judged.ok()) {
      return LogFileRefusal{log_folder_of(*named), judged.error().message()};
    }
  }
  return std::nullopt;
}

// The folders of the agent's other own files that the settings place
// outside the state folder, judged before anything is read or written
// there, and the health file's folder, held for every file the agent keeps
// beside it. Judged once the log is open, so that a refusal reaches the log
// file too.
Result<platform::fs::HeldFolder> hold_own_places(const DaemonSettings& settings) {
  if (settings.config_file) VESK_TRY(judge_own_file("CONFIG_FILE", *settings.config_file));
  if (settings.audit_file) VESK_TRY(judge_own_file("INSPECTION_AUDIT_FILE", *settings.audit_file));
  // The policy cache, and the replay floor beside it.
  if (const std::filesystem::path cache = state_paths::policy_cache_path().path;
      cache != state_paths::resolve("drovane-policy-cache.json")) {
    VESK_TRY(judge_own_file("VESK_POLICY_CACHE_PATH", cache));
    if (auto floor = decision_gate::floor_path_for(cache); floor.ok()) {
      VESK_TRY(judge_own_file("VESK_POLICY_CACHE_PATH", *floor));
    }
  }
  return hold_health_folder(settings.health_file ? "HEALTH_FILE" : "the health file", health_file_path(settings));
}

// Temporary files of writes a crash cut short; with the state folder locked
// no other agent's write can be in flight.
// A store a setting placed outside the state folder (the health file and
// what is kept beside it, the policy cache and the admission floor beside
// it) has its own temporaries swept where it lies, without touching
// anything else in a folder the agent may share.
boost::asio::awaitable<void> sweep_stale_temp_files(runtime::Runtime& runtime, const Clock& clock,
                                                    const platform::fs::HeldFolder& health_folder,
                                                    std::string health_file_name,
                                                    std::optional<std::filesystem::path> artifact_folder) {
  auto sweep = [&clock, &health_folder, &health_file_name, &artifact_folder] {
    const auto now = clock.now();
    const std::filesystem::path state = state_paths::resolve("");
    std::size_t removed = platform::fs::remove_stale_temp_files(state, now, kStaleTempAge);
    auto inside_state = [&state](const std::filesystem::path& folder) {
      const std::filesystem::path relative = folder.lexically_normal().lexically_relative(state.lexically_normal());
      return !relative.empty() && *relative.begin() != "..";
    };
    if (!inside_state(health_folder.path())) {
      if (Result<platform::fd::UniqueFd> held = health_folder.open(false); held.ok()) {
        std::vector<std::string> beside{std::move(health_file_name), std::string(maintenance::kSidecarRecordName)};
        for (const BesideHealthFile& entry : kBesideHealthFile) {
          if (!entry.folder) {
            beside.emplace_back(entry.name);
            continue;
          }
          // The agent's own journal folders, reached through the held one.
          if (Result<platform::fd::UniqueFd> journals = health_folder.below(std::string(entry.name)).open(false);
              journals.ok()) {
            removed += platform::fs::remove_stale_temp_files_at(journals->get(), now, kStaleTempAge);
          }
        }
        removed += platform::fs::remove_stale_temp_files_of(held->get(), beside, now, kStaleTempAge);
      }
    }
    const std::filesystem::path cache = state_paths::policy_cache_path().path;
    const std::filesystem::path cache_folder = cache.has_parent_path() ? cache.parent_path() : ".";
    if (!inside_state(cache_folder)) {
      platform::fd::UniqueFd folder(::open(cache_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (folder) {
        removed += platform::fs::remove_stale_temp_files_of(
            folder.get(), {cache.filename().string(), decision_gate::kFloorFileName}, now, kStaleTempAge);
      }
    }
    // The emulated printer's folder, wherever the setting placed it.
    if (artifact_folder) {
      removed += printer_transport::remove_stale_artifact_temporaries(*artifact_folder, now, kStaleTempAge);
    }
    return removed;
  };
  auto sweeping = runtime::run_blocking(runtime.blocking_pool(), sweep);
  const std::size_t stale = co_await std::move(sweeping);
  if (stale > 0) log::info(kTarget, "stale temporary files removed", {{"count", static_cast<std::uint64_t>(stale)}});
}

// The printer language, where the health file and the modules live, the
// coding-agent check, the kinds installed modules claim, the advertised kinds
// and the fiscal guard (never the fiscal kind).
boost::asio::awaitable<Result<StartPlan>> plan_start(const DaemonSettings& settings,
                                                     platform::fs::HeldFolder health_folder, runtime::Runtime& runtime,
                                                     runtime::Sleeper& sleeper) {
  StartPlan plan;
  // The printer language.
  plan.language = print::printer_language(settings.environment.text("PRINTER_LANG"));

  // Where the health file and the modules live; the self-description.
  plan.health_file = health_file_path(settings);
  plan.health_folder = std::move(health_folder);
  plan.modules_dir = state_paths::resolve("modules");
  plan.manifest = agent_manifest();

  // The coding-agent configuration and its check, only with a workspace
  // root. The kind is advertised only once its handler is part of the
  // agent (kinds.cpp); until then a kept configuration changes nothing.
  const Environment& environment = settings.environment;
  coding_agent::PreflightContext preflight{
      .env = [&environment](const std::string& name) { return environment.text(name); },
      .sleeper = sleeper,
      .environment = std::nullopt};
  auto checking = coding_agent::check_at_start(settings.workspace_root, settings.llm_allowed_dirs,
                                               settings.coding_agent_token, preflight,
                                               is_served(K::LlmAgenticTurn, plan.language, true));
  plan.agentic = co_await std::move(checking);

  // The kinds installed modules claim.
  auto claiming = module_supervisor::installed_command_kinds(runtime.blocking_pool(), plan.modules_dir);
  const std::vector<std::string> claimed = co_await std::move(claiming);
  const std::vector<K> module_kinds = module_command_kinds(claimed);
  if (!module_kinds.empty()) {
    log::info(kTarget, "moduli firmati installati rivendicano corsie di comando — le annuncio",
              {{"corsie", kind_list(module_kinds)}});
  }

  // The advertised kinds; never the fiscal one.
  AdvertisedInputs advertised;
  advertised.language = plan.language;
  advertised.agentic_turns = plan.agentic.has_value();
  advertised.module_kinds = module_kinds;
  plan.manifest.supported_kinds = supported_kinds(advertised);
  plan.manifest.inspect_capabilities = inspect_capabilities(plan.manifest.supported_kinds);
  if (auto guarded = check_fiscal_guard(plan.manifest.supported_kinds); !guarded.ok()) co_return std::move(guarded).error();
  co_return plan;
}

// The agent's own places, in the one list every root a peer or a setting
// names is judged against, built once the start has judged them and before
// any command runs. The health file's folder is the one the start holds; the
// others are reached by their names now, a missing one held by the folder it
// would be made in and its names there. The home as a whole is none: the
// workspaces live there; what the agent keeps there (its credential store,
// the coding tool's login and its state beside it) is. So are the folders
// its runs' control groups are made in.
platform::fs::SharedOwnPlaces own_places_at_start(const DaemonSettings& settings, const StartPlan& plan,
                                                  const platform::process::RunGroups& run_groups) {
  auto places = std::make_shared<platform::fs::OwnPlaces>();
  places->add_folder(state_paths::resolve(""));
  if (plan.health_folder.held()) {
    Result<platform::fd::UniqueFd> folder = plan.health_folder.open();
    places->add_held_folder(folder.ok() ? folder->get() : -1, plan.health_folder.path().string());
  }
  places->add_file(settings.config_file.value_or(state_paths::resolve("config.json")));
  places->add_file(state_paths::resolve("logs/agent.log"));
  // LOG_FILE as written, even when the log does not use it: the service
  // host may make it later.
  if (std::optional<std::string> named = named_log_file(settings)) places->add_file(*named);
  places->add_file(audit_file_path(settings));
  const std::filesystem::path cache = state_paths::policy_cache_path().path;
  places->add_file(cache);
  if (auto floor = decision_gate::floor_path_for(cache); floor.ok()) places->add_file(*floor);
  places->add_file(state_paths::resolve(state_paths::kUnreportedOutcomesFile));
  places->add_file(state_paths::resolve(state_paths::kRunJournalFile));
  if (auto program = platform::process::current_executable(); program.ok()) places->add_folder(program->parent_path());
  places->add_folder(plan.modules_dir);
  // The credential store and its data-protection key, where the store
  // itself finds them.
  places->add_folder(platform::data_protection::default_user_location().key_file.parent_path());
  // The coding tool's login: CLAUDE_CONFIG_DIR, else its folder in the
  // home; and what the tool keeps beside that folder, named after it (in
  // the home: its state file, with its account, its permissions for each
  // project and the programs it starts).
  std::optional<std::filesystem::path> login;
  if (auto named = settings.environment.text(coding_agent::kLoginFolderVariable); named && !named->empty()) {
    login = *named;
  } else if (auto home = settings.environment.text("HOME"); home && std::filesystem::path(*home).is_absolute()) {
    login = std::filesystem::path(*home) / ".claude";
  }
  if (login) {
    places->add_folder(*login);
    places->add_files_beside(*login);
  }
  for (const auto& [folder, path] : run_groups.group_folders()) places->add_held_folder(folder, path.string());
  return places;
}

// The printer transport (logs what it chose).
std::unique_ptr<printer_transport::PrinterTransport> build_transport(const DaemonSettings& settings,
                                                                     runtime::Runtime& runtime,
                                                                     runtime::Sleeper& sleeper) {
  return print::build_printer_transport(printer_settings(settings),
                                        print::TransportContext{runtime.blocking_pool(), runtime.io().get_executor(), sleeper});
}

// The diagnosis endpoint.
std::optional<DoctorHandle> start_doctor(const DaemonSettings& settings, const StartPlan& plan,
                                         std::optional<doctor_server::EndpointLock> lock, runtime::Runtime& runtime,
                                         runtime::Sleeper& sleeper) {
  DoctorStartInputs inputs;
  inputs.lock = std::move(lock);
  inputs.health_file = plan.health_file;
  inputs.health_folder = plan.health_folder;
  inputs.policy_cache = state_paths::policy_cache_path().path;
  inputs.gateway_url = settings.gateway_url;
  inputs.kernel_url = settings.kernel_base_url;
  inputs.version = kVersion;
  inputs.disabled = settings.environment.flag("VESK_DOCTOR_DISABLED");
  inputs.allow_loopback = settings.environment.flag("VESK_DOCTOR_ALLOW_LOOPBACK");
  for (std::string_view name : doctor::kProxyVariableNames) {
    if (auto value = settings.environment.raw(name)) inputs.proxy_variables.emplace(std::string(name), *value);
  }
  return start_doctor_endpoint(inputs, runtime, sleeper);
}

// What the handler registration needs.
RegistrationInputs registration_inputs(const DaemonSettings& settings, StartPlan& plan,
                                       std::unique_ptr<printer_transport::PrinterTransport> transport,
                                       runtime::Runtime& runtime, runtime::Sleeper& sleeper) {
  const Environment& environment = settings.environment;
  RegistrationInputs inputs;
  inputs.device_id = settings.device_id;
  inputs.kernel_base_url = settings.kernel_base_url;
  inputs.gateway_url = settings.gateway_url;
  inputs.health_file = plan.health_file;
  inputs.health_folder = plan.health_folder;
  inputs.state_folder = plan.state_folder;
  inputs.agent_log = resolve_agent_log_path(plan.log_file, [](const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
  });
  inputs.language = plan.language;
  inputs.zpl_layout = print::zpl_layout([&environment](const std::string& name) { return environment.text(name); });
  inputs.printer = std::move(transport);
  inputs.clock = &sleeper.clock();
  inputs.blocking = &runtime.blocking_pool();
  inputs.io = &runtime.io();
  inputs.sleeper = &sleeper;
  inputs.inspect_user = environment.text("VESK_INSPECT_USER");
  inputs.inspect_max_memory = environment.raw("VESK_INSPECT_MAX_MEMORY_BYTES");
  inputs.inspect_max_file = environment.raw("VESK_INSPECT_MAX_FILE_BYTES");
  inputs.agentic = std::move(plan.agentic);
  inputs.home = environment.raw("HOME");
  inputs.protected_dirs = environment.raw("VESK_VLLM_PROTECTED_DIRS");
  inputs.dev_light_path_limits = dev_light_path_limits(environment);
  return inputs;
}

// The session's settings.
client_runtime::ClientSettings client_settings(const DaemonSettings& settings, const StartPlan& plan) {
  client_runtime::ClientSettings client;
  client.gateway_url = settings.gateway_url;
  client.device_id = settings.device_id;
  client.bootstrap_token = settings.bootstrap_token;
  client.config_file = settings.config_file.value_or(state_paths::resolve("config.json"));
  client.health_file = plan.health_file;
  client.health_folder = plan.health_folder;
  client.audit_file = audit_file_path(settings);
  client.policy_cache = state_paths::policy_cache_path();
  // Reached through the state folder held since it was locked, never by
  // its name again.
  client.unreported_outcomes_file =
      platform::fs::HeldFile{plan.state_folder, std::string(state_paths::kUnreportedOutcomesFile)};
  client.run_journal_file = platform::fs::HeldFile{plan.state_folder, std::string(state_paths::kRunJournalFile)};
  client.station = settings.station;
  client.tray_ipc_socket = settings.tray_ipc_socket;
  client.modules_dir = plan.modules_dir;
  client.module_root_key = module_root_key_setting(settings.environment);
  client.poll_interval = clamped_ms(settings.poll_interval_ms);
  client.max_idle_interval = clamped_ms(settings.max_idle_interval_ms);
  client.pdp_v2_enforce = settings.environment.flag("VESK_EDGE_PDP_V2_ENFORCE");
  client.grid_identity = settings.environment.flag("VESK_GRID_G0_IDENTITY");
  client.tray_trusted_uids = settings.environment.raw("VESK_TRAY_TRUSTED_UIDS");
  // The dev-light lanes refuse the workspaces the workspace commands refuse.
  client.dev_light_protected.protected_dirs = settings.environment.raw("VESK_VLLM_PROTECTED_DIRS");
  client.dev_light_path_limits = dev_light_path_limits(settings.environment);
  if (auto program = platform::process::current_executable(); program.ok()) {
    client.dev_light_protected.program = *program;
  }
  return client;
}

// Tray or headless, what starts, and where its state lives.
void log_start(const DaemonSettings& settings) {
  if (settings.tray_ipc_socket) {
    log::info(kTarget, "tray IPC configured — WithTray mode (consent prompts forwarded to drovane-tray)",
              {{"socket", settings.tray_ipc_socket->string()}});
  }
  log::info(kTarget, "starting drovane-host-agent-nq daemon",
            {{"gateway", http::redact_url(settings.gateway_url)},
             {"device", settings.device_id},
             {"station", settings.station.value_or("")}});
  log_state_layout();
}

// The project-drive uploader with its own HTTP client, and the
// reconciler with its journal beside the health file: the run, not started.
// What the module set makes it refuse is charged to `gateway_log`.
Result<boost::asio::awaitable<Error>> project_drive_run(const DaemonSettings& settings, const StartPlan& plan,
                                                        const Registration& registration, runtime::Runtime& runtime,
                                                        runtime::Sleeper& sleeper, log::PeerLog gateway_log) {
  auto drive_client = project_drive::new_uploader_http_client(kVersion);
  if (!drive_client.ok()) return prefixed_error(drive_client.error(), "project-drive http client: ");
  std::shared_ptr<project_drive::ProjectDriveUploader> uploader =
      project_drive::new_uploader(settings.device_id, settings.gateway_url, registration.kernel_base_url,
                                  std::move(drive_client).value(), registration.shared.session, sleeper.clock(),
                                  registration.shared.answer_costs);
  project_drive::ProjectDriveReconciler reconciler = project_drive::new_reconciler();
  // A health file named without a folder leaves the reconciler without a
  // journal: it works from memory alone.
  if (plan.health_file.has_parent_path()) {
    reconciler = project_drive::set_journal_dir(
        std::move(reconciler), plan.health_folder.below(std::string(project_drive::kJournalFolderName)));
  }
  project_drive::ReconcilerTask task{registration.shared.policy_state, uploader, runtime.blocking_pool(), sleeper};
  task.gateway_log = std::move(gateway_log);
  return project_drive::run_until_failure(std::move(reconciler), std::move(task));
}

// After the run nothing the agent started and waited for outlives it: the
// process groups of its children, and the groups of its own it started
// them in, with what they started in sessions of their own.
void end_children() {
  platform::process::kill_child_groups();
  platform::process::end_attended_starts();
}

// After the run: no module process outlives it, and the doctor page, while
// someone reads it, keeps the program up a little longer.
boost::asio::awaitable<void> wind_down(const Error& stop, std::optional<DoctorHandle>& doctor,
                                       runtime::Sleeper& sleeper) {
  end_children();
  if (!doctor) co_return;
  log::warn(kTarget, "daemon stopping — doctor stays up while someone is reading it",
            {{"error", stop.message()}, {"addr", doctor->address}});
  auto grace = doctor_grace(sleeper, *doctor->last_read_steady_ms, doctor_server::steady_ms(sleeper.clock()));
  co_await std::move(grace);
  doctor->abort();
}

}  // namespace

boost::asio::awaitable<Result<void>> run_daemon(DaemonSettings settings, runtime::Runtime& runtime) {
  // First of all, while nothing else runs as the agent's user.
  std::optional<platform::process::HeldUnattendedSocket> unattended_socket = take_unattended_socket();
  // Modules run in process groups of their own, which the service host's
  // stop does not reach: the agent ends them (and what they started) itself.
  platform::process::kill_child_groups_on_termination_signals();
  // What a start leaves behind when its first process ends comes back to
  // the agent, to be ended with it (or reaped), before anything starts.
  if (Result<void> taken = platform::process::take_back_orphans(); !taken.ok()) {
    log::warn(kTarget, "what a start leaves behind is not taken back", {{"error", taken.error().message()}});
  }
  runtime::Sleeper& sleeper = runtime::real_sleeper();
  // The service host's stop: no new command, the one in flight finished
  // and reported within the stop time.
  std::shared_ptr<runtime::StopRequest> stop_requested = new_stop_request(sleeper.clock());
  // Past the stop's time nothing holds the process: what no stop can
  // interrupt (a device that stopped taking bytes, a disk walk) is left
  // running as the process ends, by the runtime's end at the stop's
  // deadline, or by the last resort should anything else hold it.
  const StopListener stop_listener(runtime.io(), stop_requested, [stop_requested, &runtime] {
    runtime.end_blocking_work_by(std::chrono::steady_clock::now() + stop_requested->left());
    end_process_after_stop_time(stop_requested, end_children);
  });

  // A program started with rights must be one only root may replace.
  if (auto checked = check_started_program(settings.rights_granted); !checked.ok()) co_return std::move(checked).error();

  // One agent per state folder, held until the daemon returns; the way to
  // it judged before anything is made there.
  if (auto way = judge_state_folder_way(state_paths::resolve("")); !way.ok()) co_return std::move(way).error();
  std::vector<MovedAside> moved_aside;
  auto locked = lock_state_folder(state_paths::resolve(""), &moved_aside);
  if (!locked.ok()) co_return std::move(locked).error();
  const platform::fd::UniqueFd instance_lock = std::move(locked).value();
  auto tightened = tighten_state_files(state_paths::resolve(""));
  if (!tightened.ok()) co_return std::move(tightened).error();
  moved_aside.insert(moved_aside.end(), tightened->begin(), tightened->end());
  bool log_file_used = false;
  open_agent_log(settings, judge_log_file_setting(settings), log_file_used);
  auto own_places = hold_own_places(settings);
  if (!own_places.ok()) co_return std::move(own_places).error();
  log_moved_aside(moved_aside);
  log_mount_sources_hidden(state_paths::resolve(""));
  raise_descriptor_limit();
  auto sweeping = sweep_stale_temp_files(runtime, sleeper.clock(), *own_places,
                                         health_file_path(settings).filename().string(),
                                         print::artifact_folder(printer_settings(settings)));
  co_await std::move(sweeping);
  // Before any other process starts: what an earlier life of this instance
  // (the locked state folder's) left in its inspection runs' groups ends,
  // and the runs' control groups are readied. A folder that cannot be held
  // gives no key, and no run starts.
  Result<platform::fs::HeldFolder> state_folder = platform::fs::HeldFolder::open_by_name(state_paths::resolve(""));
  std::shared_ptr<platform::process::RunGroups> run_groups =
      inspect_exec::prepare_inspection(state_folder.ok() ? *state_folder : platform::fs::HeldFolder());
  // Every child the agent waits for (a module, the coding tool, a probe)
  // then ends as a whole with its owner, whatever session it made.
  platform::process::use_attended_groups(run_groups);
  // A start nobody waits for leaves the agent's unit where the service
  // host runs the agent.
  choose_unattended_starts(std::move(unattended_socket));

  // Language, places, coding agent, module kinds, advertised kinds.
  auto planning = plan_start(settings, std::move(own_places).value(), runtime, sleeper);
  Result<StartPlan> plan = co_await std::move(planning);
  if (!plan.ok()) co_return std::move(plan).error();
  if (log_file_used) plan->log_file = named_log_file(settings);
  if (state_folder.ok()) plan->state_folder = *state_folder;
  platform::fs::install_own_places(own_places_at_start(settings, *plan, *run_groups));

  // The printer transport, the diagnosis endpoint. A start that
  // ends early ends the endpoint too: its accept loop keeps the server alive
  // until it is aborted.
  auto transport = build_transport(settings, runtime, sleeper);
  std::optional<DoctorHandle> doctor =
      start_doctor(settings, *plan, endpoint_lock(instance_lock.get()), runtime, sleeper);
  const auto end_doctor = [&doctor, &plan] {
    if (!doctor) return;
    doctor->abort();
    remove_doctor_files(plan->health_folder);
  };

  // The shared states and the address checks, then the handlers, then the
  // listeners they rely on.
  RegistrationInputs inputs = registration_inputs(settings, *plan, std::move(transport), runtime, sleeper);
  inputs.inspect_run_groups = std::move(run_groups);
  Result<SharedStart> start = make_shared_start(inputs);
  if (!start.ok()) {
    end_doctor();
    co_return std::move(start).error();
  }
  auto registration = register_handlers(std::move(inputs), *start);
  if (!registration.ok()) {
    end_doctor();
    co_return std::move(registration).error();
  }
  start_allowed_paths_probe(runtime.io(), start->inspection_policy, runtime.blocking_pool(), sleeper);
  start_interrupt_listener(runtime.io(), *start);

  // What starts, and the session's settings.
  log_start(settings);
  client_runtime::ClientSettings client = client_settings(settings, *plan);

  // The client runtime.
  auto built = client_runtime::new_client_runtime(std::move(client), std::move(plan->manifest),
                                                  std::move(registration->registry), registration->inspection_policy,
                                                  registration->shared, registration->lane_registry,
                                                  client_runtime::RuntimeServices{sleeper, runtime.blocking_pool()});
  if (!built.ok()) {
    end_doctor();
    co_return prefixed_error(built.error(), "drovane-client init: ");
  }
  std::shared_ptr<client_runtime::ClientRuntime> rt = std::move(built).value();
  rt->outcome_posted = registration->outcome_posted;

  // The project-drive uploader and reconciler, charging what the module set
  // makes it refuse to the gateway's log share.
  auto drive = project_drive_run(settings, *plan, *registration, runtime, sleeper, rt->gateway_log);
  if (!drive.ok()) {
    end_doctor();
    co_return std::move(drive).error();
  }

  // The local-model inventory of the state reports: Ollama, then the
  // vision-language server; the host facts are collected on the pool.
  rt->local_models = local_models::build_local_model_runtime(&runtime.blocking_pool());
  // The project-drive reconciler, raced against the gateway session:
  // whichever ends first ends the daemon, the other being cancelled.
  rt->stop_requested = stop_requested;
  auto waiting = end_within_stop_time(first_stop(client_runtime::run(rt), std::move(drive).value()), sleeper,
                                      stop_requested);
  DaemonEnd ended = co_await std::move(waiting);
  Error stop = std::move(ended.error);
  rt.reset();
  if (stop_requested->requested()) {
    // The service host waits for no page reader.
    end_children();
    end_doctor();
    if (ended.on_request) {
      log::info(kTarget, "stopped on request");
      co_return ok();
    }
    co_return stop;
  }

  // The wind-down.
  auto winding = wind_down(stop, doctor, sleeper);
  co_await std::move(winding);
  if (doctor) remove_doctor_files(plan->health_folder);
  co_return stop;
}

}  // namespace vesk::daemon

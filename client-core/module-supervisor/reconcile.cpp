#include "client-core/module-supervisor/reconcile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "base/rfc3339/rfc3339.h"
#include "base/runtime/blocking.h"
#include "base/runtime/sleep.h"
#include "base/runtime/wake.h"
#include "base/text/utf8.h"
#include "base/time/clock.h"
#include "client-core/module-supervisor/backoff.h"
#include "client-core/module-supervisor/fingerprint.h"
#include "client-core/module-supervisor/install.h"
#include "client-core/module-supervisor/line_protocol.h"
#include "client-core/module-supervisor/module_status.h"
#include "client-core/module-supervisor/session.h"
#include "client-core/module-supervisor/spawn.h"
#include "platform/fd/unique_fd.h"
#include "platform/fs/beneath.h"
#include "platform/fs/held_folder.h"

namespace vesk::module_supervisor {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kStagingPrefix = ".staging-";

constexpr std::string_view kDuplicateIdDetail =
    "same module assigned by multiple project bindings \xE2\x80\x94 refusing to pick one";
constexpr std::string_view kConsentDetail =
    "nuovo modulo prompt-gated escluso fail-closed \xE2\x80\x94 grant lato server richiesto";

bool is_carrier(std::string_view module_id) {
  return module_id == kFileDeliverCarrier || module_id == kFileWatchCarrier;
}

std::string since_now(const ModuleSupervisor& supervisor) {
  return format_rfc3339(std::chrono::floor<std::chrono::seconds>(supervisor.clock().now()));
}

// What a pass reads from the live set.
struct DesiredSet {
  std::vector<DesiredModule> modules;
  std::vector<session::ConsentExcludedModule> held_back;
};

asio::awaitable<void> set_status(ModuleSupervisor& supervisor, const DesiredModule& module, std::string_view status,
                                 std::string detail) {
  std::optional<std::string> shown = std::move(detail);
  const ModuleKey key = ModuleKey::of(module);
  auto setting = set_module_status(supervisor, key, module.version, status, std::move(shown), false);
  co_await std::move(setting);
}

// Queues stop {reason} unless the queue stays full past `limit`, or is closed.
asio::awaitable<void> queue_stop(ModuleSupervisor& supervisor, RunningModule& module, std::string reason,
                                 std::chrono::steady_clock::duration limit) {
  module_protocol::HostStop stop;
  stop.reason = std::move(reason);
  HostToModule message = std::move(stop);
  auto sending = module.input.send(std::move(message));
  auto expiry = runtime::until_passed(supervisor.sleeper, limit);
  auto sent = co_await runtime::first_of(std::move(sending), std::move(expiry));
  (void)sent;
}

}  // namespace

void sweep_staging(const std::filesystem::path& modules_root, std::chrono::system_clock::time_point now) {
  platform::fd::UniqueFd opened(::open(modules_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened) return;
  const platform::fs::HeldFolder folder(std::move(opened), modules_root);
  std::vector<std::string> names;
  // A fault part-way ends the listing with what it read.
  (void)platform::fs::list_names(folder.descriptor(), names);
  std::vector<std::string> orphans;
  for (const std::string& name : names) {
    if (name.size() < kStagingPrefix.size() || !name.starts_with(kStagingPrefix) || !text::is_valid_utf8(name)) {
      continue;
    }
    Result<struct stat> meta = folder.look(name);
    if (!meta.ok()) continue;
    const auto written = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(meta->st_mtim.tv_sec) +
            std::chrono::nanoseconds(meta->st_mtim.tv_nsec)));
    const auto age = now - written;
    if (age < kStagingOrphanAge) continue;  // negative: written in the future
    orphans.emplace_back(name);
  }
  for (const std::string& name : orphans) {
    const std::filesystem::path path = modules_root / name;
    log::warn(kLogTarget, "removing orphaned module staging dir (older than 1h)", {{"dir", path.string()}});
    // Removed from the folder opened above, by descriptor: a link as
    // itself, never what it points to, and no other mount entered.
    (void)platform::fs::remove_tree_beneath(folder.descriptor(), name);
  }
}

asio::awaitable<void> stop_modules_locked(ModuleSupervisor& supervisor,
                                          const std::map<ModuleKey, DesiredModule>& desired) {
  auto& running = supervisor.running.modules;
  std::vector<ModuleKey> stop_list;
  for (const auto& [key, module] : running) {
    const auto wanted = desired.find(key);
    if (wanted == desired.end() || desired_fingerprint(wanted->second) != module->fingerprint ||
        module->io_task.finished()) {
      stop_list.push_back(key);
    }
  }

  for (const ModuleKey& key : stop_list) {
    if (supervisor.hooks) {
      auto telling = supervisor.hooks->module_stopping(key);
      co_await std::move(telling);
    }
    const auto found = running.find(key);
    if (found == running.end()) continue;
    std::shared_ptr<RunningModule> module = std::move(found->second);
    running.erase(found);
    const std::string shown = key.text();
    if (module->io_task.finished()) {
      log::info(kLogTarget, "module io loop ended \xE2\x80\x94 reaped", {{"module", shown}});
      continue;
    }

    const auto wanted = desired.find(key);
    std::string reason = wanted == desired.end()                     ? "no_longer_desired"
                         : wanted->second.version != module->version ? "version_change"
                                                                     : "assignment_changed";
    // One budget for the message and the end: a module whose input stays
    // full gets the signal without the message, and the map's lock (which
    // command routing waits for) is never held longer than that per module.
    const auto stop_deadline = supervisor.clock().steady_now() + kStopWait;
    auto queuing = queue_stop(supervisor, *module, std::move(reason), kStopWait);
    co_await std::move(queuing);
    module->shutdown->notify();
    const auto left = std::max(stop_deadline - supervisor.clock().steady_now(), std::chrono::steady_clock::duration(0));
    auto joining = module->io_task.join();
    auto expiry = runtime::until_passed(supervisor.sleeper, left);
    auto ended = co_await runtime::first_of(std::move(joining), std::move(expiry));
    if (ended.index() != 0 && !module->io_task.finished()) {
      log::warn(kLogTarget, "io loop did not stop in time \xE2\x80\x94 aborting (kill_on_drop)", {{"module", shown}});
      module->io_task.abort();
    }
    auto setting = set_module_status(supervisor, key, module->version, status::kStopped, std::nullopt, true);
    co_await std::move(setting);
    log::info(kLogTarget, "module stopped (reconcile)", {{"module", shown}});
    // Dropping the record closes the module's input queue.
  }
}

asio::awaitable<void> stop_all_modules(ModuleSupervisor& supervisor, std::chrono::steady_clock::duration wait) {
  auto locking = supervisor.running.lock.lock();
  auto guard = co_await std::move(locking);
  std::map<ModuleKey, std::shared_ptr<RunningModule>> stopping = std::exchange(supervisor.running.modules, {});
  // All at once: the stop's time is the agent's, not one module's after
  // another's.
  for (auto& [key, module] : stopping) {
    module->input.close();
    module->shutdown->notify();
  }
  const auto deadline = supervisor.clock().steady_now() + wait;
  for (auto& [key, module] : stopping) {
    if (module->io_task.finished()) continue;
    const auto left = std::max(deadline - supervisor.clock().steady_now(), std::chrono::steady_clock::duration(0));
    auto joining = module->io_task.join();
    auto expiry = runtime::until_passed(supervisor.sleeper, left);
    auto ended = co_await runtime::first_of(std::move(joining), std::move(expiry));
    if (ended.index() != 0 && !module->io_task.finished()) {
      log::warn(kLogTarget, "io loop did not stop in time \xE2\x80\x94 aborting (kill_on_drop)", {{"module", key.text()}});
      module->io_task.abort();
    }
  }
  guard.unlock();
}

namespace {

// The entries of the desired set a pass keeps, and the ones it refused.
struct Accepted {
  std::set<std::string> refused;  // ModuleKey texts
  std::map<ModuleKey, DesiredModule> desired;
};

// Leftovers of interrupted installs; only an agent that installs sweeps.
asio::awaitable<void> sweep_leftover_installs(ModuleSupervisor& sup) {
  if (!sup.installer) co_return;
  const std::filesystem::path root = sup.modules_root;
  const auto now = sup.clock().now();
  auto sweep = [root, now] { sweep_staging(root, now); };
  auto sweeping = runtime::run_blocking(sup.blocking, std::move(sweep));
  co_await std::move(sweeping);
}

// The desired set, copied under the read lock.
asio::awaitable<DesiredSet> read_desired_set(ModuleSupervisor& sup) {
  auto copy = [](const session::DevicePolicyState& state) {
    DesiredSet out;
    out.modules = state.admitted_modules;
    for (const auto& [text, held] : state.consent_excluded) out.held_back.push_back(held);
    return out;
  };
  auto reading = sup.live_set->read(copy);
  co_return co_await std::move(reading);
}

// What the hooks refuse in the desired set; nothing without hooks.
std::map<ModuleKey, std::string> hook_refusals(ModuleSupervisor& sup, const std::vector<DesiredModule>& wanted) {
  if (!sup.hooks) return {};
  return sup.hooks->refused_assignments(wanted);
}

// Whether a module id assigned by several projects is refused.
bool refuses_many_projects(const ModuleSupervisor& sup, std::string_view module_id) {
  return !sup.hooks || !sup.hooks->serves_many_projects(module_id);
}

// Accepted or refused, entry by entry: a module id assigned more than once
// (unless the hooks let it serve many projects) and what the hooks refuse
// are refused and shown so.
asio::awaitable<Accepted> accept_entries(ModuleSupervisor& sup, const std::vector<DesiredModule>& wanted,
                                         const std::map<ModuleKey, std::string>& hooks_refused) {
  std::map<std::string, std::size_t> id_counts;
  for (const DesiredModule& m : wanted) ++id_counts[m.module_id];
  Accepted out;
  for (const DesiredModule& m : wanted) {
    if (is_carrier(m.module_id)) {
      log::debug(kLogTarget, "portatore di configurazione: roots letti dal core, nessun processo da generare",
                 {{"module", m.module_id}});
      continue;
    }
    const ModuleKey key = ModuleKey::of(m);
    std::string_view refusal;
    if (id_counts[m.module_id] > 1 && refuses_many_projects(sup, m.module_id)) {
      refusal = kDuplicateIdDetail;
    } else if (const auto it = hooks_refused.find(key); it != hooks_refused.end()) {
      refusal = it->second;
    }
    if (refusal.empty()) {
      out.desired.insert_or_assign(key, m);
      continue;
    }
    if (!out.refused.insert(key.text()).second) continue;
    auto setting = set_status(sup, m, status::kConflictingAssignments, std::string(refusal));
    co_await std::move(setting);
  }
  co_return out;
}

// The stop phase, under the running map's lock.
asio::awaitable<void> stop_undesired(ModuleSupervisor& sup, const std::map<ModuleKey, DesiredModule>& desired) {
  auto locking = sup.running.lock.lock();
  auto guard = co_await std::move(locking);
  auto stopping = stop_modules_locked(sup, desired);
  co_await std::move(stopping);
  guard.unlock();
}

// Housekeeping, locks in their order: running, status map, failures. Health
// entries of modules neither kept nor running go; each held-back module gets
// its consent entry; failure records of undesired modules go.
asio::awaitable<void> tidy_health_and_failures(ModuleSupervisor& sup, const DesiredSet& wanted,
                                               const Accepted& accepted) {
  auto locking = sup.running.lock.lock();
  auto running_guard = co_await std::move(locking);
  std::set<std::string> keep = accepted.refused;
  for (const auto& [key, m] : accepted.desired) keep.insert(key.text());
  for (const auto& [key, m] : sup.running.modules) keep.insert(key.text());
  const std::string since = since_now(sup);
  const std::vector<session::ConsentExcludedModule>* held_back = &wanted.held_back;
  const std::set<std::string>* kept = &keep;
  const std::string* stamp = &since;
  auto tidy = [held_back, kept, stamp](ModuleHealthMap& map) {
    std::erase_if(map, [kept](const auto& item) { return !kept->contains(item.first); });
    for (const session::ConsentExcludedModule& held : *held_back) {
      const std::string text = ModuleKey{held.module_id, held.project_id}.text();
      if (map.contains(text)) continue;
      ModuleHealthEntry entry;
      entry.status = std::string(status::kConsentRequired);
      entry.version = held.version;
      entry.detail = std::string(kConsentDetail);
      entry.since = *stamp;
      entry.is_signed = false;
      entry.module_id = held.module_id;
      entry.project = held.project_id;
      map.emplace(text, std::move(entry));
    }
  };
  auto tidying = sup.health->update(tidy);
  co_await std::move(tidying);
  auto failures_locking = sup.failures.lock.lock();
  auto failures_guard = co_await std::move(failures_locking);
  const std::map<ModuleKey, DesiredModule>& desired = accepted.desired;
  std::erase_if(sup.failures.records, [&desired](const auto& item) { return !desired.contains(item.first); });
  failures_guard.unlock();
  running_guard.unlock();
}

// What is desired and not running.
asio::awaitable<std::vector<const DesiredModule*>> not_running(ModuleSupervisor& sup,
                                                              const std::map<ModuleKey, DesiredModule>& desired) {
  std::vector<const DesiredModule*> to_start;
  auto locking = sup.running.lock.lock();
  auto guard = co_await std::move(locking);
  for (const auto& [key, m] : desired) {
    if (!sup.running.modules.contains(key)) to_start.push_back(&m);
  }
  guard.unlock();
  co_return to_start;
}

// Whether the module's last failure still holds it back.
asio::awaitable<bool> backing_off(ModuleSupervisor& sup, const ModuleKey& key) {
  auto locking = sup.failures.lock.lock();
  auto guard = co_await std::move(locking);
  const auto record = sup.failures.records.find(key);
  const bool waiting = record != sup.failures.records.end() && now_unix_ms(sup) < record->second.retry_at_ms;
  guard.unlock();
  co_return waiting;
}

// A failed install or start: logged, shown on the module's status and
// recorded for the back-off.
asio::awaitable<void> note_failure(ModuleSupervisor& sup, const DesiredModule& m, const ModuleKey& key,
                                   std::string_view what, const Error& error) {
  const std::string code(failure_status(error));
  sup.gateway_log.warn(kLogTarget, "module " + std::string(what) + " failed: " + error.message(),
                       {{"module", m.module_id}, {"status", code}});
  auto setting = set_status(sup, m, code, error.message());
  co_await std::move(setting);
  auto recording = record_failure(sup, key);
  co_await std::move(recording);
}

// Installs the module when this agent installs and its folder is missing.
// False when the module must not be started in this pass.
asio::awaitable<bool> ensure_installed(ModuleSupervisor& sup, const DesiredModule& m, const ModuleKey& key) {
  if (!sup.installer || !is_safe_module_token(m.module_id) || !is_safe_module_token(m.version)) co_return true;
  const std::filesystem::path folder = sup.modules_root / m.module_id / m.version;
  auto look = [folder] {
    struct stat meta {};
    return ::stat(folder.c_str(), &meta) == 0;
  };
  auto looking = runtime::run_blocking(sup.blocking, std::move(look));
  if (co_await std::move(looking)) co_return true;
  auto installing = install_module(sup, m);
  Result<void> installed = co_await std::move(installing);
  if (installed.ok()) co_return true;
  if (is_install_deferral(installed.error())) {
    // Not tried: connect wakes the supervisor again once the session is in place.
    log::debug(kLogTarget, installed.error().message(), {{"module", m.module_id}});
    co_return false;
  }
  auto noting = note_failure(sup, m, key, "install", installed.error());
  co_await std::move(noting);
  co_return false;
}

// One module: unless backing off, installed when missing, started, and the
// hooks told.
asio::awaitable<void> install_and_start(std::shared_ptr<ModuleSupervisor> supervisor, const DesiredModule& m) {
  ModuleSupervisor& sup = *supervisor;
  const ModuleKey key = ModuleKey::of(m);
  auto checking = backing_off(sup, key);
  if (co_await std::move(checking)) co_return;
  auto installing = ensure_installed(sup, m, key);
  if (!co_await std::move(installing)) co_return;
  auto starting = spawn_module(supervisor, m);
  Result<void> started = co_await std::move(starting);
  if (!started.ok()) {
    auto noting = note_failure(sup, m, key, "start", started.error());
    co_await std::move(noting);
    co_return;
  }
  if (!sup.hooks) co_return;
  auto telling = sup.hooks->module_started(m);
  co_await std::move(telling);
}

}  // namespace

asio::awaitable<void> reconcile_pass(std::shared_ptr<ModuleSupervisor> supervisor) {
  ModuleSupervisor& sup = *supervisor;

  // Leftovers of interrupted installs.
  auto sweeping = sweep_leftover_installs(sup);
  co_await std::move(sweeping);

  // The desired set.
  auto reading = read_desired_set(sup);
  const DesiredSet wanted = co_await std::move(reading);

  // What makes an assignment impossible to honour, and what is accepted or
  // refused, entry by entry.
  const std::map<ModuleKey, std::string> hooks_refused = hook_refusals(sup, wanted.modules);
  auto accepting = accept_entries(sup, wanted.modules, hooks_refused);
  const Accepted accepted = co_await std::move(accepting);

  // The stop phase.
  auto stopping = stop_undesired(sup, accepted.desired);
  co_await std::move(stopping);

  // Housekeeping.
  auto tidying = tidy_health_and_failures(sup, wanted, accepted);
  co_await std::move(tidying);

  // What is desired and not running, then its installs and starts, one at
  // a time.
  auto listing = not_running(sup, accepted.desired);
  const std::vector<const DesiredModule*> to_start = co_await std::move(listing);
  for (const DesiredModule* entry : to_start) {
    auto starting = install_and_start(supervisor, *entry);
    co_await std::move(starting);
  }

  // Done, whatever failed on the way.
  sup.reconciled_once->store(true);
}

asio::awaitable<void> supervisor_task(std::shared_ptr<ModuleSupervisor> supervisor) {
  while (true) {
    auto passing = reconcile_pass(supervisor);
    co_await std::move(passing);
    // The side that ends second is cut quietly: a rest ends this way at
    // every pass.
    auto resting = runtime::until_passed(supervisor->sleeper, supervisor->interval);
    auto woken = runtime::until_set(*supervisor->wake);
    co_await runtime::first_of(std::move(resting), std::move(woken));
  }
}

}  // namespace vesk::module_supervisor

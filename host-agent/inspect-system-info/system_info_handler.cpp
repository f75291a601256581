#include "host-agent/inspect-system-info/system_info_handler.h"

#include <sys/stat.h>

#include <utility>
#include <vector>

#include "base/log/log.h"
#include "base/runtime/blocking.h"
#include "base/text/path_names.h"
#include "base/text/utf8.h"
#include "client-core/command/command.h"
#include "client-core/command/logged_id.h"
#include "host-agent/inspect/path_rules.h"
#include "host-agent/system-info/system_info.h"

namespace vesk::inspect_system_info {
namespace {

constexpr std::string_view kTarget = "vesk_drovane_host_agent_nq::handlers";

// A path key's components: whether it starts at the root, and its
// non-empty pieces other than ".".
struct Components {
  bool rooted = false;
  std::vector<std::string_view> pieces;
};

Components components_of(std::string_view key) {
  Components out;
  out.rooted = key.starts_with('/');
  out.pieces = text::path_names(key);
  return out;
}

// Whether `path` is `base` or lies below it, component by component: an
// allowed 'c:/programdata' covers 'c:/programdata/vesk', 'c:/programdata/ves'
// does not. A base without components covers every path.
bool covers(const Components& base, const Components& path) {
  if (base.pieces.empty() && !base.rooted) return true;
  if (base.rooted != path.rooted || base.pieces.size() > path.pieces.size()) return false;
  for (std::size_t i = 0; i < base.pieces.size(); ++i) {
    if (base.pieces[i] != path.pieces[i]) return false;
  }
  return true;
}

// Whether the file system has metadata for `path` (links followed).
bool has_metadata(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::uint64_t array_size(const json::Value& info, std::string_view key) {
  const json::Value* member = info.find(key);
  const json::Array* array = member != nullptr ? member->if_array() : nullptr;
  return array != nullptr ? array->size() : 0;
}

json::Array strings(const std::vector<std::string>& list) {
  json::Array out;
  for (const std::string& s : list) out.emplace_back(s);
  return out;
}

// What is read from the system, off the event loop.
struct Gathered {
  json::Value info;
  std::vector<std::string> missing;
};

}  // namespace

bool state_dir_reachable(std::string_view state_dir, std::span<const std::string> allowed_paths) {
  if (state_dir.empty()) return false;
  // Components point into the keys, which must outlive them.
  const std::string state_key = inspect::path_key(state_dir, true);
  const Components state = components_of(state_key);
  for (const std::string& allowed : allowed_paths) {
    const std::string allowed_key = inspect::path_key(allowed, true);
    if (covers(components_of(allowed_key), state)) return true;
  }
  return false;
}

boost::asio::awaitable<handlers::HandlerOutput> inspect_system_info_run(const SystemInfoContext& context,
                                                                        const command::DeviceCommand& command,
                                                                        log::PeerLog log) {
  auto admitting = inspect::inspect_preamble(*context.state);
  inspect::PreambleOutcome gate = co_await std::move(admitting);
  if (gate.refusal) co_return std::move(*gate.refusal);
  const inspection_policy::InspectionPolicy policy = std::move(*gate.policy);

  if (!command.payload.is_null() && !command.payload.is_object()) {
    co_return handlers::Invalid{std::string(kPayloadRefusal)};
  }

  // The snapshot walks /proc and every mount and may wait up to 10 s for
  // nvidia-smi; with one metadata query per allowed path it runs on the
  // blocking pool, not on the loop's thread.
  auto gather = [&context, &policy] {
    Gathered out;
    out.info = context.collect ? context.collect() : system_info::collect_system_info();
    for (const std::string& path : policy.allowed_paths) {
      if (!has_metadata(path)) out.missing.push_back(path);
    }
    return out;
  };
  auto gathering = runtime::run_blocking(*context.blocking, gather);
  Gathered gathered = co_await std::move(gathering);

  const std::string state_dir = text::to_utf8_lossy(context.state_dir.string());
  json::Object inspection;
  inspection.set("allowed_commands", strings(policy.allowed_commands));
  inspection.set("allowed_commands_count", static_cast<std::uint64_t>(policy.allowed_commands.size()));
  inspection.set("allowed_paths", strings(policy.allowed_paths));
  inspection.set("allowed_paths_count", static_cast<std::uint64_t>(policy.allowed_paths.size()));
  inspection.set("allowed_paths_missing", strings(gathered.missing));
  inspection.set("enabled", policy.enabled);
  inspection.set("state_dir", state_dir);
  inspection.set("state_dir_raggiungibile", state_dir_reachable(state_dir, policy.allowed_paths));

  json::Value info = std::move(gathered.info);
  if (!info.is_object()) info = json::Object();
  info.as_object().set("inspection", json::Value(std::move(inspection)));
  log.info(kTarget, "agent.inspect.system-info done",
           {{"command_id", vesk::command::logged_id(command.id)},
            {"gpus", array_size(info, "gpus")},
            {"runtimes", array_size(info, "runtimes")}});
  co_return handlers::Completed{std::move(info)};
}

}  // namespace vesk::inspect_system_info

#include "client-core/state-paths/state_paths.h"

#include <mutex>
#include <optional>

#include "platform/env/env.h"
#include "platform/fs/fs.h"

namespace vesk::state_paths {
namespace {

namespace fs = platform::fs;

std::filesystem::path in_tree(std::string_view tree, std::string_view name) {
  std::filesystem::path folder = state_root() / "Vesk" / tree;
  if (name.empty()) return folder;
  return folder / name;
}

bool metadata_readable(const std::filesystem::path& path) {
  return fs::existence(path) == fs::Existence::Yes;
}

std::mutex g_legacy_mu;
std::optional<bool> g_legacy;

}  // namespace

std::filesystem::path state_root() {
  // An empty or relative value would put the state under whatever folder the
  // process was started in, a different one for each start; it counts as unset.
  if (auto root = platform::env::get_unicode("ProgramData")) {
    std::filesystem::path path(*root);
    if (path.is_absolute()) return path;
  }
  return "/var/lib";
}

// The legacy path swaps only the tree's own folder. Rewriting every
// "HostAgent" in the whole text would also rewrite a root that happens to
// contain that word and send the agent to a folder that was never its own.
StateFilePaths state_file_paths(std::string_view name) {
  return {in_tree("HostAgent", name), in_tree("PrintAgent", name)};
}

std::filesystem::path program_data_path(std::string_view name,
                                        const std::function<bool(const std::filesystem::path&)>& exists) {
  auto paths = state_file_paths(name);
  if (exists(paths.current)) return paths.current;
  if (exists(paths.legacy)) return paths.legacy;
  return paths.current;
}

bool is_legacy_layout() {
  std::lock_guard lock(g_legacy_mu);
  if (!g_legacy) {
    // A current config.json that cannot be confirmed does not count; only a
    // legacy one that certainly exists moves the agent to the old tree.
    const auto config = state_file_paths("config.json");
    g_legacy = fs::existence(config.current) != fs::Existence::Yes &&
               fs::existence(config.legacy) == fs::Existence::Yes;
  }
  return *g_legacy;
}

void reset_legacy_decision_for_test() {
  std::lock_guard lock(g_legacy_mu);
  g_legacy.reset();
}

std::filesystem::path resolve(std::string_view name) {
  auto paths = state_file_paths(name);
  return is_legacy_layout() ? paths.legacy : paths.current;
}

std::string debug_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    out += names[i];
    out += '"';
  }
  out += ']';
  return out;
}

std::string StateLayout::debug_text() const {
  switch (kind) {
    case Kind::None:
      return "Nessuno";
    case Kind::AllCurrent:
      return "TuttoNuovo";
    case Kind::AllLegacy:
      return "TuttoVecchio";
    case Kind::Split:
      break;
  }
  return "Spezzato { nuovo: " + debug_list(current) + ", vecchio: " + debug_list(legacy) + " }";
}

StateLayout scan_layout() {
  std::vector<std::string> current_list;
  std::vector<std::string> legacy_list;
  for (std::string_view name : kScannedEntries) {
    const auto chosen = program_data_path(name, metadata_readable);
    if (!metadata_readable(chosen)) continue;
    // Classified by which tree the chosen path is, not by searching its text
    // for the tree's name (the root itself may contain that name).
    if (chosen == state_file_paths(name).current) {
      current_list.emplace_back(name);
    } else {
      legacy_list.emplace_back(name);
    }
  }
  StateLayout layout;
  if (!current_list.empty() && !legacy_list.empty()) {
    layout.kind = StateLayout::Kind::Split;
    layout.current = std::move(current_list);
    layout.legacy = std::move(legacy_list);
  } else if (!current_list.empty()) {
    layout.kind = StateLayout::Kind::AllCurrent;
  } else if (!legacy_list.empty()) {
    layout.kind = StateLayout::Kind::AllLegacy;
  }
  return layout;
}

std::vector<StateFileLocation> layout_report() {
  const bool legacy = is_legacy_layout();
  std::vector<StateFileLocation> rows;
  for (std::string_view name : kScannedEntries) {
    auto paths = state_file_paths(name);
    rows.push_back({legacy ? paths.legacy : paths.current, std::string(name),
                    metadata_readable(paths.current), metadata_readable(paths.legacy)});
  }
  return rows;
}

PolicyCache policy_cache_path() {
  is_legacy_layout();  // the first use of a state location settles the tree
  if (auto path = platform::env::get("VESK_POLICY_CACHE_PATH")) return {*path, 24};
  return {resolve("drovane-policy-cache.json"), 24};
}

}  // namespace vesk::state_paths

#include "client-core/project-drive/watch_roots.h"

#include <algorithm>
#include <cstdint>
#include <map>

#include "base/log/log.h"
#include "base/log/peer_log.h"

namespace vesk::project_drive {
namespace {

// One kind of refusal in one read of the module set: how many, and the
// fields of the first. Written as one line however many the set holds: the
// gateway chooses the set, and a line per entry was megabytes at every scan.
class Refusals {
 public:
  Refusals(log::Level level, std::string_view message) : level_(level), message_(message) {}
  Refusals(const Refusals&) = delete;
  Refusals& operator=(const Refusals&) = delete;

  // Counts one; its fields (one or two, keys of static storage) are kept
  // when it is the first.
  void add(std::string_view key, std::string_view value, std::string_view key2 = {}, std::string_view value2 = {}) {
    if (count_++ > 0) return;
    key_ = key;
    value_ = value;
    key2_ = key2;
    value2_ = value2;
  }
  // Writes the line, when there was a refusal, through `log`.
  void tell(const log::PeerLog& log, std::string_view target) const {
    if (count_ == 0) return;
    if (key2_.empty()) {
      log.write(level_, target, message_, {{key_, value_}, {"ignored", count_}});
    } else {
      log.write(level_, target, message_, {{key_, value_}, {key2_, value2_}, {"ignored", count_}});
    }
  }

 private:
  log::Level level_;
  std::string_view message_;
  std::uint64_t count_ = 0;
  std::string_view key_;
  std::string value_;
  std::string_view key2_;
  std::string value2_;
};

// The "roots" array of a carrier, or null when the module is no carrier or
// declares none.
const json::Array* declared_roots(const records::DesiredModule& module) {
  if (module.module_id != kFileWatchModuleId) return nullptr;
  const json::Value* roots = module.module_config.find("roots");
  return roots != nullptr ? roots->if_array() : nullptr;
}

std::string root_id_of(const json::Object& declaration) {
  const json::Value* v = declaration.find("rootId");
  const std::string* s = v != nullptr ? v->if_string() : nullptr;
  return s != nullptr ? *s : std::string();
}

bool is_disabled(const json::Object& declaration) {
  const json::Value* v = declaration.find("enabled");
  return v != nullptr && v->is_bool() && !v->as_bool();
}

bool has_watch_permission(const json::Object& declaration) {
  const json::Value* v = declaration.find("permissions");
  const json::Array* list = v != nullptr ? v->if_array() : nullptr;
  if (list == nullptr) return false;
  return std::any_of(list->begin(), list->end(), [](const json::Value& e) {
    const std::string* s = e.if_string();
    return s != nullptr && *s == "watch";
  });
}

std::chrono::milliseconds debounce_from(const json::Value* debounce_ms) {
  std::uint64_t ms = 0;
  // Only a literal integer counts: 2.5, 1e3 and "5000" fall back.
  if (debounce_ms == nullptr || !debounce_ms->is_uint()) return DEFAULT_DEBOUNCE;
  ms = debounce_ms->as_uint();
  ms = std::clamp<std::uint64_t>(ms, MIN_DEBOUNCE.count(), MAX_DEBOUNCE.count());
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

}  // namespace

bool is_absolute_root_path(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::optional<std::string> check_allowed_file_name(std::string_view name) {
  const bool unsafe = name.empty() || name == "." || name == ".." ||
                      name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos;
  if (unsafe) return std::nullopt;
  return std::string(name);
}

std::set<WatchKey> refused_root_keys(std::span<const records::DesiredModule> modules, const log::PeerLog& log) {
  std::map<WatchKey, int> counts;
  std::vector<WatchKey> first_seen_order;
  for (const records::DesiredModule& module : modules) {
    const json::Array* roots = declared_roots(module);
    if (roots == nullptr) continue;
    for (const json::Value& element : *roots) {
      const json::Object* declaration = element.if_object();
      if (declaration == nullptr || is_disabled(*declaration)) continue;
      std::string root_id = root_id_of(*declaration);
      if (root_id.empty()) continue;
      WatchKey key{module.project_id, std::move(root_id)};
      if (++counts[key] == 1) first_seen_order.push_back(std::move(key));
    }
  }
  std::set<WatchKey> refused;
  Refusals twice(log::Level::Warn,
                 "project-drive: rootId declared more than once \xE2\x80\x94 refusing it (kernel would 409)");
  for (const WatchKey& key : first_seen_order) {
    if (counts[key] < 2) continue;
    twice.add("project_id", key.project_id, "root_id", key.root_id);
    refused.insert(key);
  }
  twice.tell(log, kReconcilerTarget);
  return refused;
}

std::vector<WatchRoot> read_watch_roots(std::span<const records::DesiredModule> modules,
                                        const std::set<WatchKey>& refused, const log::PeerLog& log) {
  Refusals relative(log::Level::Warn, "project-drive: root path is not absolute, skipping");
  Refusals disabled(log::Level::Debug, "project-drive: root disabled, skipping");
  Refusals unsafe(log::Level::Warn, "project-drive: unsafe allowedFileNames entry rejected");
  Refusals nameless(log::Level::Debug, "project-drive: root without a usable allowedFileNames, skipping");
  Refusals over_cap(log::Level::Warn, "project-drive: allowedFileNames over the per-root cap, skipping");
  std::vector<WatchRoot> out;
  for (const records::DesiredModule& module : modules) {
    const json::Array* roots = declared_roots(module);
    if (roots == nullptr) continue;
    for (const json::Value& element : *roots) {
      const json::Object* declaration = element.if_object();
      if (declaration == nullptr) continue;
      const std::string root_id = root_id_of(*declaration);
      const json::Value* path_value = declaration->find("path");
      const std::string* path = path_value != nullptr ? path_value->if_string() : nullptr;
      if (path == nullptr || path->empty() || root_id.empty()) continue;
      if (!is_absolute_root_path(*path)) {
        relative.add("root_id", root_id, "path", *path);
        continue;
      }
      if (is_disabled(*declaration)) {
        disabled.add("root_id", root_id);
        continue;
      }
      if (!has_watch_permission(*declaration)) continue;

      WatchRoot root;
      const json::Value* recursive = declaration->find("recursive");
      root.recursive = recursive != nullptr && recursive->is_bool() && recursive->as_bool();
      if (!root.recursive) {
        const json::Value* names_value = declaration->find("allowedFileNames");
        const json::Array* names = names_value != nullptr ? names_value->if_array() : nullptr;
        if (names != nullptr) {
          for (const json::Value& entry : *names) {
            const std::string* name = entry.if_string();
            if (name == nullptr) continue;
            if (auto safe = check_allowed_file_name(*name)) {
              root.allowed_file_names.push_back(std::move(*safe));
            } else {
              unsafe.add("root_id", root_id, "name", *name);
            }
          }
        }
        if (root.allowed_file_names.empty()) {
          nameless.add("root_id", root_id);
          continue;
        }
        if (root.allowed_file_names.size() > MAX_ALLOWED_FILE_NAMES) {
          over_cap.add("root_id", root_id, "count", std::to_string(root.allowed_file_names.size()));
          continue;
        }
      }
      root.debounce = debounce_from(declaration->find("debounceMs"));
      root.project_id = module.project_id;
      root.root_id = root_id;
      root.path = *path;
      if (refused.contains(root.key())) continue;
      out.push_back(std::move(root));
    }
  }
  for (const Refusals* kind : {&relative, &disabled, &unsafe, &nameless, &over_cap}) kind->tell(log, kReconcilerTarget);
  return out;
}

}  // namespace vesk::project_drive

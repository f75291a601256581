/*
 * Finds the folder path that the admitted modules grant for a project, a root id and a kind of
 * use. authorized_roots runs find_authorized_root inside a read of the live policy state; that
 * picks the project's one assignment, reads its config through read_root_entry, finds the one
 * entry with the id and asks check_root_grant. Whatever fails on the way, an unreadable config
 * included, ends as nullopt without a reason.
 */
#include "host-agent/file-ops/roots.h"

#include <array>
#include <functional>

#include "json/core/record.h"

namespace vesk::file_ops {

struct FileSyncModuleConfig {
  std::vector<RootEntry> roots;
};

inline auto json_describe(json::Of<RootEntry>) {
  return json::record<RootEntry>("RootEntry", json::required("rootId", &RootEntry::root_id),
                                 json::required("path", &RootEntry::path),
                                 json::optional("enabled", &RootEntry::enabled),
                                 json::optional("permissions", &RootEntry::permissions));
}

inline auto json_describe(json::Of<FileSyncModuleConfig>) {
  return json::record<FileSyncModuleConfig>("FileSyncModuleConfig",
                                            json::optional("roots", &FileSyncModuleConfig::roots));
}

namespace {

// Keep in step with the keys of RootEntry's json_describe: a key added only there would not have
// its repeats refused.
constexpr std::array<std::string_view, 4> kEntryKeys = {"rootId", "path", "enabled", "permissions"};

bool repeats(const json::Object& object, std::string_view key) {
  int seen = 0;
  for (const json::Member& m : object) {
    if (m.name == key && ++seen > 1) return true;
  }
  return false;
}

// A value read from the gateway's text keeps repeated keys; the typed
// reader of an in-memory value would take the last one, so repeats of the
// config's own keys are refused here first.
bool has_repeated_key(const json::Value& config) {
  // The config may be an object with "roots" or an array, whose first element is then taken as the
  // roots.
  const json::Value* roots = nullptr;
  if (const json::Object* o = config.if_object()) {
    if (repeats(*o, "roots")) return true;
    roots = o->find("roots");
  } else if (const json::Array* a = config.if_array(); a != nullptr && !a->empty()) {
    roots = &(*a)[0];
  }
  const json::Array* list = roots != nullptr ? roots->if_array() : nullptr;
  // Not an error here: a missing or mistyped list is left to the typed reader.
  if (list == nullptr) return false;
  for (const json::Value& entry : *list) {
    if (const json::Object* o = entry.if_object()) {
      for (std::string_view key : kEntryKeys) {
        if (repeats(*o, key)) return true;
      }
    }
  }
  return false;
}

enum class RootsErrc { RepeatedKey };
constexpr std::string_view error_domain(RootsErrc) { return "file_deliver::roots"; }

}  // namespace

Result<std::vector<RootEntry>> read_root_entry(const json::Value& module_config) {
  if (has_repeated_key(module_config)) return Error(RootsErrc::RepeatedKey, "repeated key in moduleConfig");
  VESK_ASSIGN_OR_RETURN(FileSyncModuleConfig config, json::read_value<FileSyncModuleConfig>(module_config));
  return std::move(config.roots);
}

// Grants need the exact word: permissions of only "deliver" do not allow mkdir, nor the reverse.
// The path must also start with '/', so a relative one is never handed out.
bool check_root_grant(const RootEntry& entry, Grant grant) {
  if (entry.enabled == false) return false;
  const std::string_view word = grant == Grant::Deliver ? "deliver" : "mkdir";
  bool listed = false;
  for (const std::string& p : entry.permissions) listed = listed || p == word;
  if (!listed) return false;
  return !entry.path.empty() && entry.path.front() == '/';
}

std::optional<std::string> find_authorized_root(std::span<const records::DesiredModule> modules,
                                                std::string_view project_id, std::string_view root_id, Grant grant) {
  const records::DesiredModule* assignment = nullptr;
  for (const records::DesiredModule& m : modules) {
    if (m.module_id != kFileDeliverModuleId || m.project_id != project_id) continue;
    // Two assignments of the module for one project refuse the request, whatever their configs
    // say, so the order of the modules never decides which one counts.
    if (assignment != nullptr) return std::nullopt;  // ambiguous
    assignment = &m;
  }
  if (assignment == nullptr) return std::nullopt;

  Result<std::vector<RootEntry>> roots = read_root_entry(assignment->module_config);
  if (!roots.ok()) return std::nullopt;
  const RootEntry* found = nullptr;
  for (const RootEntry& entry : *roots) {
    if (entry.root_id != root_id) continue;
    // Decided before any grant is looked at, so even a disabled second entry with the same id
    // makes the root unavailable.
    if (found != nullptr) return std::nullopt;  // listed twice
    found = &entry;
  }
  if (found == nullptr || !check_root_grant(*found, grant)) return std::nullopt;
  // Copied out, because `roots` ends with this call.
  return found->path;
}

// The ids are taken by value so that the coroutine owns them while suspended. `live` is a
// reference and must outlive the await.
boost::asio::awaitable<std::optional<std::string>> authorized_roots(const session::SharedDevicePolicyState& live,
                                                                    std::string project_id, std::string root_id,
                                                                    Grant grant) {
  // Captures this coroutine's own parameters by reference, which holds because the read is awaited
  // before they go. The result is an owned string, so nothing points into the policy state
  // afterwards.
  auto scan = [&](const session::DevicePolicyState& state) {
    return find_authorized_root(state.admitted_modules, project_id, root_id, grant);
  };
  co_return co_await live.read(scan);
}

// The same lookup with the grant fixed to Deliver, so it does not serve for mkdir.
boost::asio::awaitable<std::optional<std::string>> authorized_roots_poll(const session::SharedDevicePolicyState& live,
                                                                         std::string project_id, std::string root_id) {
  co_return co_await authorized_roots(live, std::move(project_id), std::move(root_id), Grant::Deliver);
}

}  // namespace vesk::file_ops

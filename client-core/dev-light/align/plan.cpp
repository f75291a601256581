#include "client-core/dev-light/align/plan.h"

#include <set>
#include <string_view>

#include "base/text/unicode_case.h"
#include "client-core/dev-light/snapshot/snapshot.h"

namespace vesk::dev_light::align {
namespace {

using Hash = std::optional<std::string>;

Hash lookup(const PathHashes& map, const std::string& path) {
  const auto it = map.find(path);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// The decision for a path the walk never measures: only a target that adds
// or changes it does anything.
std::optional<PlanAction> decide_unmeasured(const Hash& b, const Hash& g) {
  if (g && (!b || *g != *b)) return PlanAction::Update;
  return std::nullopt;
}

// The decision for one path; nullopt means already aligned.
std::optional<PlanAction> decide(const Hash& b, const Hash& l, const Hash& g) {
  if (!l && !g) return std::nullopt;
  if (l && g && *l == *g) return std::nullopt;
  if (!b) {
    if (!g) return PlanAction::Preserve;  // unreachable from the path set; keeps the table total
    if (!l) return PlanAction::Update;
    return PlanAction::Conflict;  // added on both sides with different content
  }
  const bool local_unchanged = l && *l == *b;
  if (local_unchanged) return g ? PlanAction::Update : PlanAction::Delete;
  // Local edit or deletion from here on.
  if (g) return *g == *b ? PlanAction::Preserve : PlanAction::Conflict;
  return PlanAction::Conflict;  // local edit against a target deletion
}

}  // namespace

AlignPlan plan_alignment(const PathHashes& base, const PathHashes& observed, const PathHashes& target) {
  // std::string's ordering is byte order (char_traits<char>::compare acts as
  // memcmp on unsigned bytes), shorter first on a common prefix.
  std::set<std::string_view> paths;
  for (const auto& [path, _] : base) paths.insert(path);
  for (const auto& [path, _] : target) paths.insert(path);

  AlignPlan plan;
  for (const std::string_view view : paths) {
    const std::string path(view);
    Hash b = lookup(base, path);
    Hash g = lookup(target, path);
    const bool measured = snapshot::is_measured_path(path);
    Hash l = measured ? lookup(observed, path) : std::nullopt;
    const std::optional<PlanAction> action = measured ? decide(b, l, g) : decide_unmeasured(b, g);
    if (action && !measured && snapshot::is_secret_file(path)) {
      plan.secrets_not_written.push_back(path);
      continue;
    }
    if (!action) {
      ++plan.already_aligned;
      continue;
    }
    PlannedPath entry;
    entry.path = path;
    entry.action = *action;
    switch (*action) {
      case PlanAction::Update:
        entry.write_sha256 = g;
        entry.base_sha256 = std::move(b);
        entry.local_sha256 = std::move(l);
        entry.target_sha256 = std::move(g);
        plan.updates.push_back(std::move(entry));
        break;
      case PlanAction::Delete:
        entry.base_sha256 = std::move(b);
        entry.local_sha256 = std::move(l);
        plan.deletes.push_back(std::move(entry));
        break;
      case PlanAction::Preserve:
        entry.base_sha256 = std::move(b);
        entry.local_sha256 = std::move(l);
        entry.target_sha256 = std::move(g);
        plan.preserved.push_back(std::move(entry));
        break;
      case PlanAction::Conflict:
        entry.base_sha256 = std::move(b);
        entry.local_sha256 = std::move(l);
        entry.target_sha256 = std::move(g);
        plan.conflicts.push_back(std::move(entry));
        break;
    }
  }

  std::map<std::string, std::string_view> first_by_lower;
  for (const std::string_view path : paths) {
    auto [it, fresh] = first_by_lower.try_emplace(text::to_lower_full(path), path);
    if (!fresh && it->second != path) plan.case_clashes.emplace_back(std::string(it->second), std::string(path));
  }

  plan.pin_may_advance = plan.conflicts.empty();
  return plan;
}

}  // namespace vesk::dev_light::align

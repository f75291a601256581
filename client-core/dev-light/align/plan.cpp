#include "client-core/dev-light/align/plan.h"

#include <algorithm>
#include <cstdint>
#include <ostream>

#include "base/text/ascii.h"
#include "base/text/unicode_case.h"
#include "client-core/dev-light/snapshot/snapshot.h"

namespace vesk::dev_light::align {

PlanText::PlanText(std::string_view text) {
  auto owned = std::make_shared<const std::string>(text);
  const char* at = owned->data();
  size_ = owned->size();
  data_ = std::shared_ptr<const char>(std::move(owned), at);
}

PlanText::PlanText(std::shared_ptr<const void> owner, std::string_view text)
    : data_(std::move(owner), text.data()), size_(text.size()) {}

std::ostream& operator<<(std::ostream& out, const PlanText& text) { return out << text.view(); }

namespace {

// One side of a path: its position in its list's path order, if listed.
using Side = std::optional<std::size_t>;

// A list in path order (byte order, shorter first on a common prefix, as
// std::string_view compares), each path once, with its later entry: the
// positions of its files, sorted, not the files.
class Sorted {
 public:
  explicit Sorted(const PlanInput& input) : input_(input) {
    order_.resize(input.size);
    for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = i;
    std::sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) {
      const std::string_view pa = input.file(a).path, pb = input.file(b).path;
      return pa != pb ? pa < pb : a < b;
    });
    // Of a run of one path, the last entry stands.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < order_.size(); ++i) {
      if (i + 1 < order_.size() && path(i + 1) == path(i)) continue;
      order_[kept++] = order_[i];
    }
    order_.resize(kept);
  }

  std::size_t size() const { return order_.size(); }
  std::string_view path(std::size_t at) const { return input_.file(order_[at]).path; }
  std::optional<std::string_view> sha256(Side side) const {
    if (!side) return std::nullopt;
    return input_.file(order_[*side]).sha256;
  }
  // The digest as the plan keeps it: viewed, with the list kept alive.
  std::optional<PlanText> kept_sha256(Side side) const {
    if (!side) return std::nullopt;
    return PlanText(input_.owner, input_.file(order_[*side]).sha256);
  }
  PlanText kept_path(std::string_view path) const { return PlanText(input_.owner, path); }

 private:
  const PlanInput& input_;
  std::vector<std::size_t> order_;
};

struct Lists {
  Sorted base, observed, target;
};

// Every path of the base or the target, in byte order, each once, with its
// position on each side. The live tree contributes no paths.
template <typename Visit>
void walk_paths(const Lists& lists, Visit&& visit) {
  const Sorted& b = lists.base;
  const Sorted& l = lists.observed;
  const Sorted& g = lists.target;
  std::size_t bi = 0, li = 0, gi = 0;
  while (bi < b.size() || gi < g.size()) {
    std::string_view path;
    if (gi == g.size() || (bi < b.size() && b.path(bi) <= g.path(gi))) {
      path = b.path(bi);
    } else {
      path = g.path(gi);
    }
    const Side in_base = bi < b.size() && b.path(bi) == path ? Side(bi++) : std::nullopt;
    const Side in_target = gi < g.size() && g.path(gi) == path ? Side(gi++) : std::nullopt;
    while (li < l.size() && l.path(li) < path) ++li;
    const Side in_tree = li < l.size() && l.path(li) == path ? Side(li) : std::nullopt;
    visit(path, in_base, in_tree, in_target);
  }
}

using Hash = std::optional<std::string_view>;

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

// What the plan does with one path: a secret left unwritten, already
// aligned (nullopt), or an action.
struct Decision {
  bool measured = true;  // false: the path has no local side
  bool secret = false;
  std::optional<PlanAction> action;
};

Decision decide_path(std::string_view path, const Hash& b, const Hash& l, const Hash& g) {
  const bool measured = snapshot::is_measured_path(path);
  const std::optional<PlanAction> action = measured ? decide(b, l, g) : decide_unmeasured(b, g);
  if (action && !measured && snapshot::is_secret_file(path)) {
    return {.measured = false, .secret = true, .action = std::nullopt};
  }
  return {.measured = measured, .secret = false, .action = action};
}

// A byte of a path compared without regard to ASCII letter case.
unsigned char folded(char c) { return static_cast<unsigned char>(text::ascii_lower(c)); }

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Pairs of paths (in byte order) whose Unicode lower-case forms are equal:
// (the group's first path, this path), in the order of the later path.
// Sorted indices instead of a map of lower-case copies: only a path beyond
// ASCII has its lower-case form made, as for an ASCII path it is the path
// with A-Z folded, which the comparison does as it goes (a lower-case form
// holds no A-Z, so folding it again changes nothing).
std::vector<std::pair<std::string, std::string>> case_clashes(const std::vector<std::string_view>& paths) {
  std::vector<std::string> lowered;
  lowered.reserve(static_cast<std::size_t>(
      std::count_if(paths.begin(), paths.end(), [](std::string_view p) { return !is_ascii(p); })));
  std::vector<std::string_view> form(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Reserved: no lower-case form moves once viewed.
    form[i] = is_ascii(paths[i]) ? paths[i] : std::string_view(lowered.emplace_back(text::to_lower_full(paths[i])));
  }
  const auto compare = [](std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned char x = folded(a[i]), y = folded(b[i]);
      if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
  };
  std::vector<std::uint32_t> order(paths.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const int c = compare(form[a], form[b]);
    return c != 0 ? c < 0 : a < b;
  });
  // (later, first) for every path after the first of its group.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> later_first;
  for (std::size_t i = 1, first = 0; i < order.size(); ++i) {
    if (compare(form[order[i]], form[order[first]]) != 0) {
      first = i;
      continue;
    }
    later_first.emplace_back(order[i], order[first]);
  }
  std::sort(later_first.begin(), later_first.end());
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(later_first.size());
  for (const auto& [later, first] : later_first) out.emplace_back(paths[first], paths[later]);
  return out;
}

}  // namespace

AlignPlan plan_from_lists(PlanInput base, PlanInput observed, PlanInput target) {
  const Lists lists{Sorted(base), Sorted(observed), Sorted(target)};
  const auto decide_at = [&](std::string_view path, Side b, Side l, Side g) {
    return decide_path(path, lists.base.sha256(b), lists.observed.sha256(l), lists.target.sha256(g));
  };

  // First the decisions, counted, so each list is made at its size at once.
  AlignPlan plan;
  std::vector<std::string_view> paths;
  std::size_t counts[4] = {};
  walk_paths(lists, [&](std::string_view path, Side b, Side l, Side g) {
    paths.push_back(path);
    const Decision d = decide_at(path, b, l, g);
    if (d.action) ++counts[static_cast<int>(*d.action)];
  });
  plan.updates.reserve(counts[static_cast<int>(PlanAction::Update)]);
  plan.deletes.reserve(counts[static_cast<int>(PlanAction::Delete)]);
  plan.preserved.reserve(counts[static_cast<int>(PlanAction::Preserve)]);
  plan.conflicts.reserve(counts[static_cast<int>(PlanAction::Conflict)]);

  walk_paths(lists, [&](std::string_view path, Side b, Side l, Side g) {
    const Decision d = decide_at(path, b, l, g);
    if (d.secret) {
      plan.secrets_not_written.emplace_back(path);
      return;
    }
    if (!d.action) {
      ++plan.already_aligned;
      return;
    }
    PlannedPath entry;
    entry.path = (b ? lists.base : lists.target).kept_path(path);
    entry.action = *d.action;
    if (!d.measured) l = std::nullopt;
    switch (*d.action) {
      case PlanAction::Update:
        entry.write_sha256 = lists.target.kept_sha256(g);
        entry.base_sha256 = lists.base.kept_sha256(b);
        entry.local_sha256 = lists.observed.kept_sha256(l);
        entry.target_sha256 = lists.target.kept_sha256(g);
        plan.updates.push_back(std::move(entry));
        break;
      case PlanAction::Delete:
        entry.base_sha256 = lists.base.kept_sha256(b);
        entry.local_sha256 = lists.observed.kept_sha256(l);
        plan.deletes.push_back(std::move(entry));
        break;
      case PlanAction::Preserve:
        entry.base_sha256 = lists.base.kept_sha256(b);
        entry.local_sha256 = lists.observed.kept_sha256(l);
        entry.target_sha256 = lists.target.kept_sha256(g);
        plan.preserved.push_back(std::move(entry));
        break;
      case PlanAction::Conflict:
        entry.base_sha256 = lists.base.kept_sha256(b);
        entry.local_sha256 = lists.observed.kept_sha256(l);
        entry.target_sha256 = lists.target.kept_sha256(g);
        plan.conflicts.push_back(std::move(entry));
        break;
    }
  });

  plan.case_clashes = case_clashes(paths);
  plan.pin_may_advance = plan.conflicts.empty();
  return plan;
}

namespace {

PlanInput input_of(const PathHashes& map) {
  auto texts = std::make_shared<const PathHashes>(map);
  std::vector<FileView> files;
  files.reserve(texts->size());
  for (const auto& [path, sha256] : *texts) files.push_back({path, sha256});
  const std::size_t size = files.size();
  return {.owner = std::move(texts), .size = size, .file = [files = std::move(files)](std::size_t i) { return files[i]; }};
}

}  // namespace

AlignPlan plan_alignment(const PathHashes& base, const PathHashes& observed, const PathHashes& target) {
  return plan_from_lists(input_of(base), input_of(observed), input_of(target));
}

}  // namespace vesk::dev_light::align

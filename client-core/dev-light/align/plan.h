#pragma once
// What an alignment does with every file the old or the new base names,
// decided from the three manifests before anything on disk is touched.
// Pure: no file, network or clock access, and no failure of its own.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::dev_light::align {

// Relative path -> SHA-256 text. Both are compared byte for byte: no case
// folding, no separator or hex-case normalisation.
using PathHashes = std::map<std::string, std::string>;

// A path or a digest the plan names. One the plan makes views the text of
// the list it was made from and keeps that list alive, so a plan of half a
// million files costs its entries, not a second copy of every text, and no
// copy of an entry can outlive what it names. One set by hand owns its text.
class PlanText {
 public:
  PlanText() = default;
  explicit PlanText(std::string_view text);
  // `text` lies inside what `owner` keeps alive.
  PlanText(std::shared_ptr<const void> owner, std::string_view text);

  PlanText& operator=(std::string_view text) { return *this = PlanText(text); }

  std::string_view view() const { return {data_.get(), size_}; }
  operator std::string_view() const { return view(); }
  operator std::string() const { return std::string(view()); }

  friend bool operator==(const PlanText& a, const PlanText& b) { return a.view() == b.view(); }
  friend bool operator==(const PlanText& a, std::string_view b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& out, const PlanText& text);

 private:
  std::shared_ptr<const char> data_;
  std::size_t size_ = 0;
};

enum class PlanAction { Update, Delete, Preserve, Conflict };

struct PlannedPath {
  PlanText path;
  std::optional<PlanText> write_sha256;  // only on updates: the target's content
  std::optional<PlanText> base_sha256;
  std::optional<PlanText> local_sha256;
  std::optional<PlanText> target_sha256;
  PlanAction action = PlanAction::Update;

  bool operator==(const PlannedPath&) const = default;
};

struct AlignPlan {
  // Every list in ascending byte order of path; a path is in at most one.
  std::vector<PlannedPath> updates;
  std::vector<PlannedPath> deletes;
  std::vector<PlannedPath> preserved;  // local changes the target left alone
  std::vector<PlannedPath> conflicts;  // changed locally and by the target; left as they are locally
  // (earlier path, later path) whose Unicode lower-case forms are equal;
  // each group's pairs all begin with its first path in byte order.
  std::vector<std::pair<std::string, std::string>> case_clashes;
  std::uint64_t already_aligned = 0;
  bool pin_may_advance = true;  // exactly when `conflicts` is empty
  // Paths the target base adds or changes that the walk's secret rule
  // refuses: never written, in no other list and no count; named in the
  // alignment's log.
  std::vector<std::string> secrets_not_written;
};

// One file of a list the plan is made from, viewed where the list keeps it.
struct FileView {
  std::string_view path;
  std::string_view sha256;
};

// A file list and what keeps its texts alive: the plan's entries view
// them, so the plan holds `owner` as long as an entry does. `file(i)` views
// the i-th of `size` files where `owner` keeps it, so the plan sorts
// positions, never copies of the list. In any order; a path listed twice
// counts with its later entry, as a map filled in list order would.
struct PlanInput {
  std::shared_ptr<const void> owner;
  std::size_t size = 0;
  std::function<FileView(std::size_t)> file;
};

// `observed` is the live tree; it contributes no paths of its own, so a new
// local file that neither base names is in no list and no count.
//
// A path the walk never measures (snapshot::is_measured_path) has no local
// side to compare: it is never deleted, never preserved and never a
// conflict. When the target adds or changes it, it is an update with no
// local value (the apply step writes it only where nothing stands), unless
// it is a secret; otherwise it counts as already aligned.
//
// The lists are merged in path order, never gathered into maps.
AlignPlan plan_from_lists(PlanInput base, PlanInput observed, PlanInput target);
// The same from maps, whose texts the plan copies once.
AlignPlan plan_alignment(const PathHashes& base, const PathHashes& observed, const PathHashes& target);

}  // namespace vesk::dev_light::align

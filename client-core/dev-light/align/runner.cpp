#include "client-core/dev-light/align/runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <system_error>
#include <tuple>

#include "base/text/utf8.h"
#include "client-core/dev-light/align/journal.h"
#include "client-core/dev-light/base/shown_path.h"
#include "client-core/dev-light/rules/held_root.h"
#include "client-core/dev-light/snapshot/snapshot.h"
#include "platform/fd/unique_fd.h"
#include "platform/fs/beneath.h"
#include "platform/fs/fs.h"
#include "platform/fs/held_folder.h"
#include "platform/fs/walk.h"

namespace vesk::dev_light::align {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

using platform::fd::UniqueFd;

using platform::fs::PlacesRoot;

std::span<const std::string> one(const std::string& name) { return {&name, 1}; }

// Whether the entry `name` of the root's folder is there, examined as
// itself (a link counts as there); an error examining it, a refusal
// included, counts as nothing there.
bool present_here(const PlacesRoot& folder, const std::string& name) { return folder.look_below(one(name)).ok(); }

// Removes a leftover beside the root, a link as itself, as the folder's
// owner: an own place or another's folder put under its name stays.
void remove_quietly(const PlacesRoot& folder, const std::string& name) {
  (void)folder.remove_tree_below(one(name));
}

// The kernel's path of the open folder `fd`, read from the descriptor.
std::optional<fs::path> held_path(int fd) {
  if (fd < 0) return std::nullopt;
  Result<fs::path> p = platform::fs::kernel_path_of(fd);
  if (!p || !p->is_absolute()) return std::nullopt;
  return *p;
}

// Whether the open folders `a` and `b` are one.
bool same_folder(int a, int b) {
  struct stat sa {}, sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

AlignRunOutcome from_apply(ApplyOutcome applied) {
  return std::visit([](auto&& o) -> AlignRunOutcome { return std::move(o); }, std::move(applied));
}

}  // namespace

std::uint64_t space_needed(std::uint64_t tree) {
  return saturating_add(saturating_add(tree, tree / 10), kSpaceMarginBytes);
}

namespace {
constexpr std::string_view kAsideMark = ".align-backup-";
}  // namespace

fs::path AlignPaths::aside(std::string_view alignment_id) const {
  // The id's part cut to what the name leaves room for: a long root's
  // aside name would otherwise be refused by the file system, and its old
  // backup, never set aside, refuse every later alignment.
  std::string suffix = backup_suffix(alignment_id);
  const std::size_t used = name.size() + kAsideMark.size();
  suffix.resize(std::min(suffix.size(), used < kNameMaxBytes ? kNameMaxBytes - used : 0));
  return canonical / (name + std::string(kAsideMark) + suffix);
}

Result<AlignPaths> align_paths(const fs::path& root, int parent_fd) {
  // A trailing separator names the same folder.
  fs::path r = root;
  if (!r.has_filename() && r.has_relative_path()) r = r.parent_path();
  if (!r.has_relative_path()) return Error(AlignErrc::Root, "la root non ha un genitore");
  const fs::path name = r.filename();
  if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name.native())) {
    return Error(AlignErrc::Root, "nome della root non rappresentabile");
  }
  if (const std::size_t most = kNameMaxBytes - kAsideMark.size() - kMinAsideSuffix; name.native().size() > most) {
    return Error(AlignErrc::Root, "nome della root troppo lungo per le cartelle dell'allineamento: " +
                                      std::to_string(name.native().size()) + " byte, al massimo " +
                                      std::to_string(most));
  }
  AlignPaths out;
  out.parent = r.parent_path();
  out.canonical = held_path(parent_fd).value_or(out.parent);
  out.name = name.native();
  out.staging = out.canonical / (out.name + ".align-staging");
  out.backup = out.canonical / (out.name + ".align-backup");
  return out;
}

Result<bool> restore_interrupted_swap(const AlignPaths& paths, int parent_fd, const fs::path& root,
                                      const RenameFn& rename) {
  // The staging copy's journal, read below the held folder: a staging name
  // that is a link is no interrupted swap.
  std::optional<AlignJournal> staged;
  const std::vector<std::string> journal_at{name_of(paths.staging), std::string(kJournalFileName)};
  if (Result<PlacesRoot> parent = held_parent(parent_fd, paths.canonical)) {
    if (Result<std::string> bytes = parent->read_below(journal_at, kMaxAlignJournalBytes))
      staged = parse_align_journal(*bytes);
  }
  if (!staged || fs::path(staged->backup) != paths.backup) {
    return Error(AlignErrc::Root,
                 "la root " + shown(root) + " manca e accanto c'e' il backup " + shown(paths.backup) +
                     ", ma nessuno scambio interrotto lo spiega (in " + shown(paths.staging) +
                     " non c'e' un diario che lo nomini): e' l'albero di un allineamento gia' concluso e non lo "
                     "rimetto al suo posto da solo. Se la workspace va ripristinata, rinominalo a mano in " +
                     shown(root));
  }
  if (std::optional<std::string> error = rename(parent_fd, name_of(paths.backup), paths.name)) {
    return Error(AlignErrc::Root, "recupero da un allineamento interrotto fallito (" + *error + "): l'albero e' in " +
                                      shown(paths.backup) + " e va rimesso a mano in " + shown(root));
  }
  return true;
}

std::string backup_suffix(std::string_view alignment_id) {
  std::string out;
  for (const char c : alignment_id) {
    if (out.size() == kMaxBackupSuffix) break;
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_';
    if (keep) out.push_back(c);
  }
  return out;
}

namespace {

using platform::fs::EntryKind;
using platform::fs::WalkEntry;
using platform::fs::WalkStep;

// Sums what each file below takes on disk: its allocated blocks, so that a
// sparse file counts what it holds, not the size it claims.
class Sizer final : public platform::fs::WalkVisitor {
 public:
  std::uint64_t total = 0;

  WalkStep visit(const WalkEntry& entry) override {
    if (entry.kind == EntryKind::Folder || entry.kind == EntryKind::Link) return WalkStep::Continue;
    Result<struct stat> st = entry.look();
    if (!st || S_ISLNK(st->st_mode)) return WalkStep::Continue;
    total = saturating_add(total, static_cast<std::uint64_t>(std::max<blkcnt_t>(st->st_blocks, 0)) * 512);
    return WalkStep::Continue;
  }
};

// The aside folders among the entries of the held parent: real folders
// only, each opened without following a link, none entered by the listing.
class AsideLister final : public platform::fs::WalkVisitor {
 public:
  AsideLister(std::string prefix, const PlacesRoot& parent, const fs::path& shown_parent)
      : prefix_(std::move(prefix)), parent_(parent), shown_parent_(shown_parent) {}
  std::vector<StaleBackup> found;

  WalkStep visit(const WalkEntry& entry) override {
    if (entry.kind != EntryKind::Folder || !text::to_utf8_lossy(entry.name).starts_with(prefix_))
      return WalkStep::Skip;
    const std::string name(entry.name);
    const Result<UniqueFd> folder = parent_.open_below(one(name), O_RDONLY | O_DIRECTORY);
    if (folder) found.push_back({shown(shown_parent_ / name), tree_bytes(folder->get())});
    return WalkStep::Skip;
  }

 private:
  std::string prefix_;
  const PlacesRoot& parent_;
  const fs::path& shown_parent_;
};

}  // namespace

std::uint64_t tree_bytes(int folder_fd) {
  // A walk that stops early (a folder moved or unreadable) counts what it saw.
  Sizer sizer;
  (void)platform::fs::walk_tree(folder_fd, sizer, snapshot::walk_limits(base::PathLimits{}));
  return sizer.total;
}

std::vector<StaleBackup> stale_backups(int parent_fd, std::string_view name, const fs::path& shown_parent) {
  Result<PlacesRoot> parent = held_parent(parent_fd, shown_parent);
  if (!parent) return {};
  AsideLister lister(std::string(name) + ".align-backup-", *parent, shown_parent);
  (void)platform::fs::walk_tree(parent_fd, lister);
  std::vector<StaleBackup> out = std::move(lister.found);
  std::sort(out.begin(), out.end(),
            [](const StaleBackup &a, const StaleBackup &b) {
              return std::tie(a.path, a.size) < std::tie(b.path, b.size);
            });
  return out;
}

AlignRunOutcome run_alignment(const AlignRunRequest& request) {
  const fs::path& root = request.root;
  const AlignPlan& plan = *request.plan;

  // Case clashes cannot be swapped onto any disk; nothing is looked at.
  if (!plan.case_clashes.empty()) return CaseClashes{plan.case_clashes};

  // The folders beside the root.
  Result<AlignPaths> derived = align_paths(root, request.parent_fd);
  if (!derived) return outcome::Failed{derived.error().message()};
  const AlignPaths& paths = *derived;

  // The root's journal: this very alignment already swapped in.
  std::optional<AlignJournal> journal;
  // Read as the root's owner, as everything below the root is.
  if (request.root_fd >= 0) {
    Result<std::optional<AlignJournal>> read = rules::as_owner_of(request.root_fd, read_align_journal_at);
    if (read) journal = std::move(*read);
  }
  if (journal && journal->alignment_id == request.alignment_id) return AlreadyApplied{journal->backup};

  // Everything beside the root is reached by name below its folder, held
  // by the caller: no name there is followed where it could be re-pointed,
  // and each is judged where it lands.
  const int parent_fd = request.parent_fd;
  Result<PlacesRoot> held = held_parent(parent_fd, paths.canonical);
  if (!held) return outcome::Failed{shown(paths.canonical) + ": " + held.error().message()};
  const PlacesRoot& parent = *held;
  const std::string backup_name = name_of(paths.backup);
  const std::string staging_name = name_of(paths.staging);

  // A backup the root's journal names is the old tree of a completed
  // alignment: it goes aside under that alignment's id.
  const bool root_present = present_here(parent, paths.name);
  if (present_here(parent, backup_name) && journal && fs::path(journal->backup) == paths.backup && root_present) {
    const fs::path aside = paths.aside(journal->alignment_id);
    if (!present_here(parent, name_of(aside))) {
      if (std::optional<std::string> error = request.rename(parent_fd, backup_name, name_of(aside))) {
        return outcome::Failed{"non ho potuto mettere da parte il backup precedente (" + shown(paths.backup) +
                               " -> " + shown(aside) + "): " + *error};
      }
    }
  }

  // A backup nothing explains.
  if (present_here(parent, backup_name)) {
    if (root_present) {
      return outcome::Failed{"un allineamento precedente ha lasciato un backup in " + shown(paths.backup) +
                             " mentre " + shown(root) +
                             " esiste: non posso dire quale sia l'albero buono. Confrontali e rimuovi quello di "
                             "troppo a mano."};
    }
    Result<bool> restored = restore_interrupted_swap(paths, parent_fd, root, request.rename);
    if (!restored) return outcome::Failed{restored.error().message()};
  }

  // The root itself, not followed: a link would be moved by the swap
  // and leave two live trees.
  Result<struct stat> looked = parent.look_below(one(paths.name));
  if (!looked) return outcome::Failed{"radice " + shown(root) + " illeggibile: " + looked.error().message()};
  const struct stat& st = *looked;
  if (S_ISLNK(st.st_mode)) {
    return outcome::Failed{"la radice " + shown(root) +
                           " e' un link, non una cartella: lo scambio sposterebbe il link e lascerebbe due alberi "
                           "vivi"};
  }
  if (!S_ISDIR(st.st_mode)) return outcome::Failed{"la radice " + shown(root) + " non e' una cartella"};

  // The root from here on: the folder the caller judged, which its name
  // must still hold; a root the caller found missing is the one an
  // interrupted swap just put back.
  Result<UniqueFd> opened = parent.open_below(one(paths.name), O_RDONLY | O_DIRECTORY);
  if (!opened) return outcome::Failed{"radice " + shown(root) + " illeggibile: " + opened.error().message()};
  const UniqueFd live = std::move(opened).value();
  if (request.root_fd >= 0 && !same_folder(live.get(), request.root_fd)) {
    return outcome::Race{"albero cambiato durante la preparazione (" + shown(root) +
                         " non e' piu' la cartella misurata)"};
  }

  // A leftover staging folder of an earlier run, or anything planted under
  // its name (a link is removed as itself); the apply step makes its own.
  remove_quietly(parent, staging_name);

  // Room for the staging copy.
  const std::uint64_t size = tree_bytes(live.get());
  if (size > 0) {
    Result<std::uint64_t> free = request.bridge->free_disk_space(parent_fd);
    if (free && *free < space_needed(size)) {
      return InsufficientSpace{size, *free, stale_backups(parent_fd, paths.name, paths.canonical)};
    }
  }

  // The apply step; its staging folder never outlives it.
  ApplyRequest apply;
  apply.parent_fd = parent_fd;
  apply.root_fd = live.get();
  apply.root = paths.parent / paths.name;
  apply.staging = paths.staging;
  apply.plan = &plan;
  apply.bridge = request.bridge;
  apply.observed_tree_hash = request.observed_tree_hash;
  apply.new_pin = request.new_pin;
  apply.alignment_id = request.alignment_id;
  apply.target_base_manifest_hash = request.target_base_manifest_hash;
  apply.observed_base_manifest_hash = request.observed_base_manifest_hash;
  apply.checkpoint_receipt_id = request.checkpoint_receipt_id;
  apply.backup = paths.backup;
  apply.rename = request.rename;
  UniqueFd made;
  apply.made_staging = &made;
  ApplyOutcome applied = apply_alignment(apply);
  // What the run made and did not swap in is emptied by the agent that made
  // it, through the folder as made: the folder's owner, who removes the
  // leftover by its name, may not reach into it.
  if (made && !std::holds_alternative<outcome::Applied>(applied)) (void)platform::fs::empty_folder_beneath(made.get());
  remove_quietly(parent, staging_name);
  return from_apply(std::move(applied));
}

}  // namespace vesk::dev_light::align

#include "client-core/dev-light/align/runner.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <system_error>
#include <tuple>

#include "base/text/utf8.h"
#include "client-core/dev-light/align/journal.h"

namespace vesk::dev_light::align {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

std::string shown(const fs::path& p) { return text::to_utf8_lossy(p.native()); }

// Whether something is at `p`, the path itself examined (a link counts as
// there); an error examining it counts as nothing there.
bool present_here(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  return !ec && fs::exists(st);
}

// Whether `p` exists with links followed; an error counts as not existing.
bool present_followed(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

AlignRunOutcome from_apply(ApplyOutcome applied) {
  return std::visit([](auto&& o) -> AlignRunOutcome { return std::move(o); }, std::move(applied));
}

}  // namespace

std::uint64_t space_needed(std::uint64_t tree) {
  return saturating_add(saturating_add(tree, tree / 10), kSpaceMarginBytes);
}

fs::path AlignPaths::aside(std::string_view alignment_id) const {
  return canonical / (name + ".align-backup-" + backup_suffix(alignment_id));
}

Result<AlignPaths> align_paths(const fs::path& root) {
  // A trailing separator names the same folder.
  fs::path r = root;
  if (!r.has_filename() && r.has_relative_path()) r = r.parent_path();
  if (!r.has_relative_path()) return Error(AlignErrc::Root, "la root non ha un genitore");
  const fs::path name = r.filename();
  if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name.native())) {
    return Error(AlignErrc::Root, "nome della root non rappresentabile");
  }
  AlignPaths out;
  out.parent = r.parent_path();
  std::error_code ec;
  out.canonical = fs::canonical(out.parent, ec);
  if (ec) out.canonical = out.parent;
  out.name = name.native();
  out.staging = out.canonical / (out.name + ".align-staging");
  out.backup = out.canonical / (out.name + ".align-backup");
  return out;
}

Result<bool> restore_interrupted_swap(const AlignPaths& paths, const fs::path& root, const RenameFn& rename) {
  const std::optional<AlignJournal> staged = read_align_journal(paths.staging);
  if (!staged || fs::path(staged->backup) != paths.backup) {
    return Error(AlignErrc::Root,
                 "la root " + shown(root) + " manca e accanto c'e' il backup " + shown(paths.backup) +
                     ", ma nessuno scambio interrotto lo spiega (in " + shown(paths.staging) +
                     " non c'e' un diario che lo nomini): e' l'albero di un allineamento gia' concluso e non lo "
                     "rimetto al suo posto da solo. Se la workspace va ripristinata, rinominalo a mano in " +
                     shown(root));
  }
  if (std::optional<std::string> error = rename(paths.backup, root)) {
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

std::uint64_t tree_bytes(const fs::path& path) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return 0;
  std::uint64_t total = 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) continue;
    const std::uint64_t size = S_ISDIR(st.st_mode) ? tree_bytes(it->path())
                                                    : static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
    total = saturating_add(total, size);
  }
  return total;
}

std::vector<StaleBackup> stale_backups(const fs::path& canonical_parent, std::string_view name) {
  std::vector<StaleBackup> out;
  const std::string prefix = std::string(name) + ".align-backup-";
  std::error_code ec;
  fs::directory_iterator it(canonical_parent, ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (!text::to_utf8_lossy(it->path().filename().native()).starts_with(prefix)) continue;
    out.push_back({shown(it->path()), tree_bytes(it->path())});
  }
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
  Result<AlignPaths> derived = align_paths(root);
  if (!derived) return outcome::Failed{derived.error().message()};
  const AlignPaths& paths = *derived;

  // The root's journal: this very alignment already swapped in.
  const std::optional<AlignJournal> journal = read_align_journal(root);
  if (journal && journal->alignment_id == request.alignment_id) return AlreadyApplied{journal->backup};

  // A backup the root's journal names is the old tree of a completed
  // alignment: it goes aside under that alignment's id.
  const bool root_present = present_here(root);
  if (present_followed(paths.backup) && journal && fs::path(journal->backup) == paths.backup && root_present) {
    const fs::path aside = paths.aside(journal->alignment_id);
    if (!present_here(aside)) {
      if (std::optional<std::string> error = request.rename(paths.backup, aside)) {
        return outcome::Failed{"non ho potuto mettere da parte il backup precedente (" + shown(paths.backup) +
                               " -> " + shown(aside) + "): " + *error};
      }
    }
  }

  // A backup nothing explains.
  if (present_followed(paths.backup)) {
    if (root_present) {
      return outcome::Failed{"un allineamento precedente ha lasciato un backup in " + shown(paths.backup) +
                             " mentre " + shown(root) +
                             " esiste: non posso dire quale sia l'albero buono. Confrontali e rimuovi quello di "
                             "troppo a mano."};
    }
    Result<bool> restored = restore_interrupted_swap(paths, root, request.rename);
    if (!restored) return outcome::Failed{restored.error().message()};
  }

  // The root itself, not followed: a link would be moved by the swap
  // and leave two live trees.
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    const int err = errno;
    return outcome::Failed{"radice " + shown(root) + " illeggibile: " + std::generic_category().message(err)};
  }
  if (S_ISLNK(st.st_mode)) {
    return outcome::Failed{"la radice " + shown(root) +
                           " e' un link, non una cartella: lo scambio sposterebbe il link e lascerebbe due alberi "
                           "vivi"};
  }
  if (!S_ISDIR(st.st_mode)) return outcome::Failed{"la radice " + shown(root) + " non e' una cartella"};

  // A leftover staging folder of an earlier run.
  remove_quietly(paths.staging);

  // Room for the staging copy.
  const std::uint64_t size = tree_bytes(root);
  if (size > 0) {
    Result<std::uint64_t> free = request.bridge->free_disk_space(paths.parent);
    if (free && *free < space_needed(size)) {
      return InsufficientSpace{size, *free, stale_backups(paths.canonical, paths.name)};
    }
  }

  // The apply step; its staging folder never outlives it.
  ApplyRequest apply;
  apply.root = root;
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
  ApplyOutcome applied = apply_alignment(apply);
  remove_quietly(paths.staging);
  return from_apply(std::move(applied));
}

}  // namespace vesk::dev_light::align

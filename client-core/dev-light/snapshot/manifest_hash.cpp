#include "client-core/dev-light/snapshot/manifest_hash.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/digest/digest.h"
#include "base/text/ascii.h"
#include "client-core/dev-light/snapshot/snapshot.h"

namespace vesk::dev_light::snapshot {
namespace {

std::string sorted_joined(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// Whether the line "{a.path}:{a.sha256}" sorts before b's, by bytes,
// without making either line.
bool line_less(const base::SnapshotFile& a, const base::SnapshotFile& b) {
  const std::size_t n = std::min(a.path.size(), b.path.size());
  if (const int c = a.path.compare(0, n, b.path, 0, n); c != 0) return c < 0;
  // One path begins the other: the lines differ after it.
  return a.path.substr(n) + ":" + a.sha256 < b.path.substr(n) + ":" + b.sha256;
}

// The lines "{path}:{sha256}" sorted by bytes and joined by "\n", handed
// to `put` piece by piece: a list of half a million files is never held
// again as lines.
template <typename Put>
void put_manifest_text(std::span<const base::SnapshotFile> files, Put&& put) {
  std::vector<const base::SnapshotFile*> order;
  order.reserve(files.size());
  for (const base::SnapshotFile& f : files) order.push_back(&f);
  std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return line_less(*a, *b); });
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i != 0) put("\n");
    put(order[i]->path);
    put(":");
    put(order[i]->sha256);
  }
}

std::string manifest_text(std::span<const base::SnapshotFile> files) {
  std::string out;
  put_manifest_text(files, [&](std::string_view piece) { out += piece; });
  return out;
}

}  // namespace

std::string manifest_hash(std::span<const base::SnapshotFile> files) {
  Sha256 hash;
  put_manifest_text(files, [&](std::string_view piece) { hash.update(piece); });
  return hash.finish_hex();
}

std::optional<BaseManifestMismatch>
check_base_manifest(const base::SnapshotManifest &manifest,
                    std::string_view named) {
  std::string computed = manifest_hash(manifest.files);
  if (!text::ascii_iequals(computed, manifest.manifest_hash)) {
    return BaseManifestMismatch{BaseManifestMismatch::Kind::Declared, std::move(computed)};
  }
  if (!text::ascii_iequals(computed, named)) {
    return BaseManifestMismatch{BaseManifestMismatch::Kind::Named, std::move(computed)};
  }
  return std::nullopt;
}

ComposedOverlay composed_manifest_hash(std::span<const base::SnapshotFile> live, const base::SnapshotManifest& base,
                                       const base::PathLimits& limits, std::span<const std::string> unread) {
  std::unordered_map<std::string_view, std::string_view> base_hashes;
  for (const base::SnapshotFile& f : base.files) base_hashes[f.path] = f.sha256;
  std::unordered_set<std::string_view> live_paths;
  for (const base::SnapshotFile& f : live) live_paths.insert(f.path);
  // A file too large to read, or one its owner may not read, is there all
  // the same, and so is whatever lies below a folder they may not open.
  std::vector<std::string_view> unread_folders;
  for (const std::string& path : unread) {
    if (path.ends_with('/')) {
      unread_folders.push_back(path);
    } else {
      live_paths.insert(path);
    }
  }
  const auto below_unread_folder = [&](std::string_view path) {
    return std::any_of(unread_folders.begin(), unread_folders.end(),
                       [&](std::string_view folder) { return path.starts_with(folder); });
  };

  ComposedOverlay out;
  for (const base::SnapshotFile& f : live) {
    const auto it = base_hashes.find(f.path);
    if (it == base_hashes.end() || it->second != f.sha256) out.overlay_files.push_back(f);
  }
  // A base file the walk cannot see (a secret, a log, build output) is
  // absent from every live list whether or not it is on disk: it is never
  // announced as deleted.
  for (const base::SnapshotFile& f : base.files) {
    if (!live_paths.contains(f.path) && !below_unread_folder(f.path) && is_measured_path(f.path, limits))
      out.tombstones.push_back(f.path);
  }
  const std::string overlay_text = manifest_text(out.overlay_files);
  out.overlay_manifest_hash = sha256_hex(overlay_text);
  const std::string composed = "base:" + base.manifest_hash + "\noverlay:\n" + overlay_text + "\ntombstones:\n" +
                               sorted_joined(out.tombstones);
  out.composed_manifest_hash = sha256_hex(composed);
  return out;
}

}  // namespace vesk::dev_light::snapshot

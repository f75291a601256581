#include "client-core/dev-light/snapshot/manifest_hash.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "base/digest/digest.h"
#include "base/text/ascii.h"
#include "client-core/dev-light/snapshot/snapshot.h"

namespace vesk::dev_light::snapshot {
namespace {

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

// Entries of a compact list by position; a list past 4,294,967,295 files is
// far past every answer's bound.
using Positions = std::vector<std::uint32_t>;

Positions positions_of(const base::BaseFiles& files) {
  Positions out(files.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint32_t>(i);
  return out;
}

// line_less for two entries of a compact list.
class CompactLineLess {
 public:
  explicit CompactLineLess(const base::BaseFiles& files) : files_(files) {}
  bool operator()(std::uint32_t a, std::uint32_t b) {
    const std::string_view pa = files_.path(a);
    const std::string_view pb = files_.path(b);
    const std::size_t n = std::min(pa.size(), pb.size());
    if (const int c = pa.substr(0, n).compare(pb.substr(0, n)); c != 0) return c < 0;
    return std::string(pa.substr(n)) + ":" + std::string(files_.sha256(a, room_a_)) <
           std::string(pb.substr(n)) + ":" + std::string(files_.sha256(b, room_b_));
  }

 private:
  const base::BaseFiles& files_;
  std::string room_a_;
  std::string room_b_;
};

// The compact list's positions in path order; of a path listed twice, the
// later entry comes later.
Positions path_order(const base::BaseFiles& files) {
  Positions order = positions_of(files);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return files.path(a) < files.path(b); });
  return order;
}

// The position of the last entry of `path` in a list `order`ed by path.
std::optional<std::uint32_t> last_of(const base::BaseFiles& files, const Positions& order, std::string_view path) {
  const auto after = std::upper_bound(order.begin(), order.end(), path,
                                      [&](std::string_view p, std::uint32_t at) { return p < files.path(at); });
  if (after == order.begin() || files.path(*(after - 1)) != path) return std::nullopt;
  return *(after - 1);
}

}  // namespace

std::string manifest_hash(std::span<const base::SnapshotFile> files) {
  Sha256 hash;
  put_manifest_text(files, [&](std::string_view piece) { hash.update(piece); });
  return hash.finish_hex();
}

std::string packed_manifest_hash(const base::BaseFiles& files) {
  Positions order = positions_of(files);
  std::sort(order.begin(), order.end(), CompactLineLess(files));
  Sha256 hash;
  std::string room;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i != 0) hash.update("\n");
    hash.update(files.path(order[i]));
    hash.update(":");
    hash.update(files.sha256(order[i], room));
  }
  return hash.finish_hex();
}

namespace {

std::optional<BaseManifestMismatch> judge_base_manifest(std::string computed, std::string_view declared,
                                                        std::string_view named) {
  if (!text::ascii_iequals(computed, declared)) {
    return BaseManifestMismatch{BaseManifestMismatch::Kind::Declared, std::move(computed)};
  }
  if (!text::ascii_iequals(computed, named)) {
    return BaseManifestMismatch{BaseManifestMismatch::Kind::Named, std::move(computed)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<BaseManifestMismatch> check_base_manifest(const base::SnapshotManifest& manifest,
                                                        std::string_view named) {
  return judge_base_manifest(manifest_hash(manifest.files), manifest.manifest_hash, named);
}

std::optional<BaseManifestMismatch> check_base_manifest(const base::BaseManifest& manifest, std::string_view named) {
  return judge_base_manifest(packed_manifest_hash(manifest.files), manifest.manifest_hash, named);
}

ComposedOverlay composed_manifest_hash(std::span<const base::SnapshotFile> live, const base::BaseManifest& base,
                                       const base::PathLimits& limits, std::span<const std::string> unread) {
  const base::BaseFiles& files = base.files;
  // Looked up by path in the list's own bytes: the base's files are never
  // held a second time as a table.
  const Positions by_path = path_order(files);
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
    const std::optional<std::uint32_t> in_base = last_of(files, by_path, f.path);
    if (!in_base || !files.sha256_equals(*in_base, f.sha256)) out.overlay_files.push_back(f);
  }
  // A base file the walk cannot see (a secret, a log, build output) is
  // absent from every live list whether or not it is on disk: it is never
  // announced as deleted.
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string_view path = files.path(i);
    if (!live_paths.contains(path) && !below_unread_folder(path) && is_measured_path(path, limits))
      out.tombstones.emplace_back(path);
  }
  const std::string overlay_text = manifest_text(out.overlay_files);
  out.overlay_manifest_hash = sha256_hex(overlay_text);
  // The composed text is hashed as it is made, its tombstones in byte order.
  std::vector<std::string_view> tombstones(out.tombstones.begin(), out.tombstones.end());
  std::sort(tombstones.begin(), tombstones.end());
  Sha256 composed;
  composed.update("base:");
  composed.update(base.manifest_hash);
  composed.update("\noverlay:\n");
  composed.update(overlay_text);
  composed.update("\ntombstones:\n");
  for (std::size_t i = 0; i < tombstones.size(); ++i) {
    if (i != 0) composed.update("\n");
    composed.update(tombstones[i]);
  }
  out.composed_manifest_hash = composed.finish_hex();
  return out;
}

}  // namespace vesk::dev_light::snapshot

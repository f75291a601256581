#pragma once
// The two hash texts a workspace is described by: the manifest hash of a
// file list, and the composed hash of a live list against a base. Both sort
// their input, so the order of a list never changes them.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client-core/dev-light/base/base_files.h"
#include "client-core/dev-light/base/base_records.h"

namespace vesk::dev_light::snapshot {

// A live file list against a base manifest.
struct ComposedOverlay {
  // Live files the base lacks or holds with other content, in live order.
  std::vector<base::SnapshotFile> overlay_files;
  // Base paths the live list lacks, in the base's order; only paths the
  // walk would measure.
  std::vector<std::string> tombstones;
  std::string overlay_manifest_hash;
  std::string composed_manifest_hash;
};

// SHA-256 (hex) of the lines "{path}:{sha256}" sorted by bytes and joined by
// "\n"; an empty list hashes the empty text. Duplicate paths each count.
std::string manifest_hash(std::span<const base::SnapshotFile> files);
// The same for a packed list.
std::string packed_manifest_hash(const base::BaseFiles& files);

// Why a manifest fetched as the base `named` is not that base.
struct BaseManifestMismatch {
  enum class Kind {
    Declared,  // its files do not hash to the hash it declares
    Named,     // its files hash to what it declares, but that is not `named`
  };
  Kind kind;
  std::string computed;  // what its files hash to
};

// Nothing when the manifest's files, its declared hash and `named` all give
// one hash (letters A-Z compared without case): only then may the manifest
// stand for the base `named`.
std::optional<BaseManifestMismatch> check_base_manifest(const base::SnapshotManifest& manifest, std::string_view named);
std::optional<BaseManifestMismatch> check_base_manifest(const base::BaseManifest& manifest, std::string_view named);

// Composes `live` against `base`. The composed text is "base:" + the base's
// stated manifest hash + "\noverlay:\n" + the overlay's sorted lines +
// "\ntombstones:\n" + the sorted tombstone paths, and is hashed as UTF-8.
// A path given twice in the base takes its later entry; contents are
// compared as texts, so hex digits of another case count as a change.
// Tombstones are only paths the walk would measure under `limits`, and
// none of `unread`: files that stand on disk but that the walk did not read
// (larger than the file-size limit, or unreadable by the workspace's owner),
// and everything below an entry of it that ends in "/" (a folder the owner
// may not open).
ComposedOverlay composed_manifest_hash(std::span<const base::SnapshotFile> live, const base::BaseManifest& base,
                                       const base::PathLimits& limits = {},
                                       std::span<const std::string> unread = {});

}  // namespace vesk::dev_light::snapshot

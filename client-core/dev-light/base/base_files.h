#pragma once
// A canonical base's file list as a lane's push keeps it between its fetch
// and the end of the push: half a million files held as records of their
// own (a vector of SnapshotFile, each digest a block of the allocator) cost
// three times their texts, so each file here is one fixed slot beside its
// path's bytes and its digest, packed into large blocks; a digest of 64
// lower-case hex digits (every digest a server should send) is kept as its
// 32 bytes. Nothing is ever copied as the list grows.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "base/runtime/peer_memory.h"
#include "client-core/dev-light/base/base_records.h"
#include "json/core/bounded.h"
#include "json/core/record.h"

namespace vesk::dev_light::base {

class BaseFiles {
 public:
  // What a list reader hands over, entry by entry (see add).
  using value_type = SnapshotFile;

  BaseFiles() = default;
  explicit BaseFiles(std::span<const SnapshotFile> files);
  BaseFiles(BaseFiles&&) noexcept = default;
  BaseFiles& operator=(BaseFiles&&) noexcept = default;
  // A copy is whole lists of memory: made only on purpose.
  BaseFiles copy() const;

  void add(std::string_view path, std::string_view sha256, std::uint64_t size);
  void add(const SnapshotFile& file) { add(file.path, file.sha256, file.size); }

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  std::string_view path(std::size_t i) const;
  // The digest text as it came; `room` holds it when it is kept as bytes.
  std::string_view sha256(std::size_t i, std::string& room) const;
  bool sha256_equals(std::size_t i, std::string_view text) const;
  std::uint64_t file_size(std::size_t i) const;
  SnapshotFile at(std::size_t i) const;

  bool operator==(const BaseFiles& other) const;

 private:
  struct Slot {
    const char* at = nullptr;  // the path's bytes, then the digest's
    std::uint32_t path_bytes = 0;
    std::uint32_t sha_bytes = 0;  // kRawDigest: the 32 bytes of a lower-case hex digest
    std::uint64_t size = 0;
  };
  static constexpr std::uint32_t kRawDigest = 0xFFFFFFFFu;
  static constexpr std::size_t kSlotsPerBlock = 4096;
  static constexpr std::size_t kBytesPerBlock = std::size_t{1} << 20;

  const Slot& slot(std::size_t i) const { return slots_[i / kSlotsPerBlock][i % kSlotsPerBlock]; }
  char* room_for(std::size_t bytes);

  std::vector<std::unique_ptr<Slot[]>> slots_;
  std::vector<std::unique_ptr<char[]>> bytes_;
  std::size_t count_ = 0;
  std::size_t free_bytes_ = 0;  // left in the last block of bytes_
  char* next_ = nullptr;
};

// A list is read from the array of its files (SnapshotFile each), every file
// added as it is read; a peer's answer builds each file to its record's
// shape (with its texts' bounds).
Result<void> json_read(const json::Input& in, BaseFiles& out);
inline json::Shape json_shape(json::Of<BaseFiles>) { return json::members_of<std::vector<SnapshotFile>>(); }

// A manifest's files kept as records for as long as their reader holds
// them (an alignment's two manifests, for its whole run), each file's
// bytes taken from the process's peer memory before it is kept and given
// back when the list is dropped: what a peer sizes and the agent keeps is
// charged as the answer it came in was.
class KeptFiles {
 public:
  using value_type = SnapshotFile;

  // Keeps `file` once its bytes are taken; the peer memory's Busy refusal
  // when they are not free (a list is read beside what it was read from:
  // it does not wait while holding).
  Result<void> add(SnapshotFile file);

  const std::vector<SnapshotFile>& files() const { return files_; }
  // The files, for a reader that keeps them beside this list's charge.
  std::vector<SnapshotFile> take_files() { return std::move(files_); }
  // The peer memory the files take.
  std::uint64_t charged_bytes() const { return charge_.bytes(); }
  runtime::PeerBytes take_charge() { return std::move(charge_); }

 private:
  std::vector<SnapshotFile> files_;
  runtime::PeerBytes charge_;
};

// A list is read from the array of its files, each added as it is read;
// a peer's answer builds each file to its record's shape.
Result<void> json_read(const json::Input& in, KeptFiles& out);
inline json::Shape json_shape(json::Of<KeptFiles>) { return json::members_of<std::vector<SnapshotFile>>(); }

// The manifest of a canonical base as the push keeps it.
struct BaseManifest {
  std::string manifest_hash;  // as the sender states it, not recomputed
  BaseFiles files;

  BaseManifest() = default;
  BaseManifest(std::string hash, BaseFiles list) : manifest_hash(std::move(hash)), files(std::move(list)) {}
  // The compact form of a manifest held as records.
  BaseManifest(const SnapshotManifest& manifest)  // NOLINT(google-explicit-constructor): the same manifest
      : manifest_hash(manifest.manifest_hash), files(manifest.files) {}

  bool operator==(const BaseManifest&) const = default;
};

inline auto json_describe(json::Of<BaseManifest>) {
  return json::record<BaseManifest>("SnapshotManifest",
                                    json::required("manifestHash", &BaseManifest::manifest_hash).at_most(json::kDigestBytes),
                                    json::required("files", &BaseManifest::files));
}

// A canonical-base/:hash answer as the push keeps it.
struct BaseManifestAnswer {
  std::optional<BaseRef> ref;
  BaseManifest manifest;
};

inline auto json_describe(json::Of<BaseManifestAnswer>) {
  return json::record<BaseManifestAnswer>("BaseManifestResponse",
                                          json::optional("ref", &BaseManifestAnswer::ref),
                                          json::required("manifest", &BaseManifestAnswer::manifest));
}

}  // namespace vesk::dev_light::base

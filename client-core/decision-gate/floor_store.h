#pragma once
// The persisted part of the admission state (highest keyset version, highest
// trusted time, consumed command nonces) and the seam through which it is
// read at start and replaced after every change that must survive a restart.
// The file behind it ("admission-floor.json", beside the policy cache file)
// is one implementation; tests use an in-memory one.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/error/result.h"

namespace vesk::decision_gate {

enum class AdmissionErrc {
  NoFloorFolder = 1,   // the policy cache path names no folder to hold the floor
  Denied,              // the signed-decision gate refused a command
  FloorPersistFailed,  // the floor could not be stored after a gate pass
  Rollback,            // a connect offered an older keyset or an older clock
};
constexpr std::string_view error_domain(AdmissionErrc) { return "admission"; }

// The floor as stored. Nonces map to the Unix millisecond until which each
// stays consumed; the map is ordered only so that writes are reproducible.
struct AdmissionFloorSnapshot {
  AdmissionFloorSnapshot() = default;
  AdmissionFloorSnapshot(std::int64_t keyset_version, std::int64_t trusted_ms,
                         std::map<std::string, std::int64_t> nonces = {},
                         std::optional<std::string> lost_reason = std::nullopt,
                         std::optional<std::int64_t> lost_since_ms = std::nullopt)
      : max_keyset_version(keyset_version),
        max_trusted_ms(trusted_ms),
        seen_nonces(std::move(nonces)),
        floor_lost_reason(std::move(lost_reason)),
        floor_lost_since_ms(lost_since_ms) {}

  std::int64_t max_keyset_version = 0;
  std::int64_t max_trusted_ms = 0;
  std::map<std::string, std::int64_t> seen_nonces;
  // A lost-floor suspension that had not run its course when the floor was
  // written: its reason and, once a gated command met it, the trusted time it
  // started at. Both absent when no suspension is pending (always so in
  // floors written before these members existed). Stored so that a restart,
  // which finds a fresh floor written by the connects after the loss, still
  // refuses what the lost floor would have refused.
  std::optional<std::string> floor_lost_reason;
  std::optional<std::int64_t> floor_lost_since_ms;

  // Both floors 0 and no nonces: what a wiped file looks like (a pending
  // suspension is looked at separately).
  bool entirely_empty() const {
    return max_keyset_version == 0 && max_trusted_ms == 0 && seen_nonces.empty();
  }
  bool operator==(const AdmissionFloorSnapshot&) const = default;
};

inline constexpr const char* kFloorFileName = "admission-floor.json";

// Where the floor lives for a given policy cache path: the cache file's
// folder joined with "admission-floor.json". A bare file name means the
// current folder ("admission-floor.json", relative). A path with no folder at
// all (empty, or only a root) is an error (AdmissionErrc::NoFloorFolder):
// the floor must then never be reported as stored, or consumed nonces would
// silently be forgotten at the next restart.
Result<std::filesystem::path> floor_path_for(const std::filesystem::path& policy_cache_path);

// What one read of the stored floor found.
struct FloorRead {
  enum class Status {
    Loaded,      // `snapshot` holds the content
    Missing,     // nothing stored yet (a missing file)
    Unreadable,  // the read itself failed; `error` has the I/O error text
    Corrupt,     // read, but the content does not load; `error` has the
                 // loader's text ("non e' UTF-8", "JSON non valido")
  };
  Status status = Status::Missing;
  AdmissionFloorSnapshot snapshot;
  std::string error;
};

// Blocking: run on the blocking pool, never while the admission state is
// locked (copy the snapshot first with snapshot_floor()).
class AdmissionFloorStore {
 public:
  virtual ~AdmissionFloorStore() = default;

  // Where the floor lives, in display form, for log lines.
  virtual std::string location() const = 0;

  // Reads the stored floor once. Never throws; every outcome is a status.
  virtual FloorRead read() const = 0;

  // Replaces the stored floor with `snapshot` as a whole: readers see the old
  // complete floor or the new one, never a mixture. An error means the new
  // floor may not survive a restart; callers on the command path then refuse
  // the command. A store whose location could not be resolved
  // (floor_path_for failed) fails every write with that error.
  virtual Result<void> write(const AdmissionFloorSnapshot& snapshot) = 0;
};

}  // namespace vesk::decision_gate

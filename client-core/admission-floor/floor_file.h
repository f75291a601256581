#pragma once
// The admission floor file, "admission-floor.json" beside the policy cache
// file: the on-disk copy of the memory against rollback and replay of signed
// policy decisions, so that a restart neither lets an older keyset or clock
// back in nor reopens a decision already consumed.
//
// File form: one compact JSON object, no whitespace, no line end:
//   {"max_keyset_version":N,"max_trusted_ms":N,"seen_nonces":{"nonce":N,...}}
// While a lost-floor suspension is pending, two members follow:
//   ...,"floor_lost_reason":"...","floor_lost_since_ms":N}
// (the start only once a gated command met the suspension).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "client-core/decision-gate/admission_state.h"
#include "client-core/decision-gate/gate.h"
#include "client-core/decision-gate/floor_store.h"

namespace vesk::admission_floor {

// What the floor file may hold, for its writer and its reader alike: a
// floor that would pass it is not written (the file on disk stays), so the
// next start never meets a floor it cannot read. The nonces are kept at
// most 71 bytes each (decision_gate::kMaxKeptNonceBytes) for five minutes,
// so an ordinary floor is a few KiB.
inline constexpr std::uint64_t kMaxFloorBytes = 16 * 1024 * 1024;

enum class FloorErrc {
  Load,  // the content does not load ("non e' UTF-8", "JSON non valido")
  Io,    // the file could not be replaced, or the floor would pass kMaxFloorBytes
};
constexpr std::string_view error_domain(FloorErrc) { return "admission_floor"; }

// Reads the file's bytes: the whole buffer must be UTF-8 ("non e' UTF-8"), a
// leading byte order mark is skipped, and the rest must be one JSON object
// (or the three values as an array) whose known keys appear once and hold
// signed 64-bit integers, nonce expiries included ("JSON non valido"
// otherwise; the JSON detail is dropped). Unknown keys are ignored, absent
// ones default to 0 / empty, and a nonce given twice keeps its later value.
Result<decision_gate::AdmissionFloorSnapshot> load(std::string_view bytes);

// The file's text for `snapshot`.
std::string render(const decision_gate::AdmissionFloorSnapshot& snapshot);

// The floor as a file. Blocking: run reads and writes on the blocking pool.
class FileFloorStore final : public decision_gate::AdmissionFloorStore {
 public:
  // The store for the floor beside `policy_cache_path`. When that path names
  // no folder, every write fails with the reason and reads find nothing.
  static FileFloorStore beside_policy_cache(const std::filesystem::path& policy_cache_path);

  std::string location() const override;
  decision_gate::FloorRead read() const override;
  // Replaces the file through "admission-floor.json.tmp": created afresh with
  // owner-only permissions and without following links (a link planted at
  // that name is removed, never written through), flushed to disk, renamed
  // over the file; the folder is then flushed, best effort. A floor whose
  // text would pass kMaxFloorBytes, what its reader takes, is not written:
  // Io "N bytes is larger than the M its reader takes — not written".
  Result<void> write(const decision_gate::AdmissionFloorSnapshot& snapshot) override;

 private:
  explicit FileFloorStore(Result<std::filesystem::path> path) : path_(std::move(path)) {}
  Result<std::filesystem::path> path_;
};

// The session's start-up step, before the first connect: a device that
// connected before (its policy cache file exists) but whose floor file is
// missing, unreadable or entirely empty could be shown a consumed decision
// again, so the state is marked with the loss reason (protected admissions
// are then suspended for 300000 ms of trusted time). A floor that carries a
// suspension not yet run out marks the state the same way, with the stored
// reason and start. Then whatever loads is merged in. Every problem is a
// warning; nothing here stops the agent.
void load_admission_floor(decision_gate::SharedAdmission& admission,
                          const decision_gate::AdmissionFloorStore& store, bool connected_before);

// The same for the file beside `policy_cache_path`; "connected before" is
// whether the policy cache file's metadata can be read. Skipped when the
// path names no folder (nothing can have been stored).
void load_admission_floor(decision_gate::SharedAdmission& admission,
                          const std::filesystem::path& policy_cache_path);

// The loss reasons.
inline constexpr std::string_view kLossUnreadable = "il file del floor non e' leggibile o non c'e' piu'";
inline constexpr std::string_view kLossEmpty =
    "il floor e' interamente vuoto su un device che si e' gia' connesso";

}  // namespace vesk::admission_floor

/*
 * Turns the admission floor into JSON text and back, keeps it in a file, and at start-up brings it
 * into the shared admission state. Bytes pass a UTF-8 check, then a private wire record, and end
 * as a snapshot; the store reports how far a read got as a status. The start-up load reads the
 * store twice, first to mark a loss, then to merge values.
 */
#include "client-core/admission-floor/floor_file.h"

#include <sys/stat.h>

#include "base/log/log.h"
#include "base/text/utf8.h"
#include "json/core/record.h"
#include "platform/fs/fs.h"
#include "client-core/later-release/later_release.h"

namespace vesk::admission_floor {
namespace {

constexpr std::string_view kTarget = "client_core::admission_floor";

// The file's members, read and written through the record engine: reading
// from text refuses a repeated key, keeps the later of repeated nonces and
// enforces the signed 64-bit range; writing keeps this order.
// The two suspension members follow the three of every floor and are written
// only while a suspension is pending, so a floor without one keeps the form
// older agents wrote and read.
struct FloorWire {
  std::int64_t max_keyset_version = 0;
  std::int64_t max_trusted_ms = 0;
  std::map<std::string, std::int64_t> seen_nonces;
  // Optional, so that null reads as no reason; a null max_trusted_ms is refused instead.
  std::optional<std::string> floor_lost_reason;
  std::optional<std::int64_t> floor_lost_since_ms;
};

// The order also gives the positions of the array form: [3, -5, {"n": 9}] sets version 3, trusted
// time -5 and one nonce.
inline auto json_describe(json::Of<FloorWire>) {
  return json::record<FloorWire>("AdmissionFloorSnapshot",
                                 json::optional("max_keyset_version", &FloorWire::max_keyset_version),
                                 json::optional("max_trusted_ms", &FloorWire::max_trusted_ms),
                                 json::optional("seen_nonces", &FloorWire::seen_nonces),
                                 json::optional("floor_lost_reason", &FloorWire::floor_lost_reason),
                                 json::optional("floor_lost_since_ms", &FloorWire::floor_lost_since_ms));
}

}  // namespace

Result<decision_gate::AdmissionFloorSnapshot> load(std::string_view bytes) {
  if (!text::is_valid_utf8(bytes)) return Error(FloorErrc::Load, "non e' UTF-8");
  // A buffer holding only the byte order mark is empty once stripped, and so fails as JSON.
  Result<FloorWire> wire = later_release::read_store(
      decision_gate::kFloorFileName, [&] { return json::read_text<FloorWire>(text::strip_utf8_bom(bytes)); });
  if (!wire.ok()) return Error(FloorErrc::Load, "JSON non valido");
  decision_gate::AdmissionFloorSnapshot snapshot;
  snapshot.max_keyset_version = wire->max_keyset_version;
  snapshot.max_trusted_ms = wire->max_trusted_ms;
  snapshot.seen_nonces = std::move(wire->seen_nonces);
  snapshot.floor_lost_reason = std::move(wire->floor_lost_reason);
  // A start without a reason means nothing.
  if (snapshot.floor_lost_reason) snapshot.floor_lost_since_ms = wire->floor_lost_since_ms;
  return snapshot;
}

// Drops a start that has no reason, as load does. The wire record is filled by position, and its
// first two members are both integers, so swapping them would still compile.
std::string render(const decision_gate::AdmissionFloorSnapshot& snapshot) {
  FloorWire wire{snapshot.max_keyset_version, snapshot.max_trusted_ms, snapshot.seen_nonces,
                 snapshot.floor_lost_reason,
                 snapshot.floor_lost_reason ? snapshot.floor_lost_since_ms : std::nullopt};
  return json::to_text(wire);
}

// A path that cannot be formed is kept in the store, not reported here; each method checks for it.
FileFloorStore FileFloorStore::beside_policy_cache(const std::filesystem::path& policy_cache_path) {
  return FileFloorStore(decision_gate::floor_path_for(policy_cache_path));
}

std::string FileFloorStore::location() const {
  return path_.ok() ? path_->string() : path_.error().message();
}

decision_gate::FloorRead FileFloorStore::read() const {
  using Status = decision_gate::FloorRead::Status;
  decision_gate::FloorRead out;
  if (!path_.ok()) return out;  // nothing can have been stored
  Result<std::string> file = platform::fs::read_file(*path_, kMaxFloorBytes);
  if (!file.ok()) {
    // Only NotFound counts as Missing; a folder standing at the file's name, for one, is
    // Unreadable.
    out.status = file.error().is(platform::fs::FsErrc::NotFound) ? Status::Missing : Status::Unreadable;
    out.error = file.error().message();
    return out;
  }
  Result<decision_gate::AdmissionFloorSnapshot> loaded = load(*file);
  if (!loaded.ok()) {
    out.status = Status::Corrupt;
    out.error = loaded.error().message();
    return out;
  }
  out.status = Status::Loaded;
  out.snapshot = std::move(loaded).value();
  return out;
}

// Without a path the path's own error comes back. Later failures all carry Io, so only the message
// tells a floor that is too large from a failed replacement.
Result<void> FileFloorStore::write(const decision_gate::AdmissionFloorSnapshot& snapshot) {
  if (!path_.ok()) return path_.error();
  const std::string text = render(snapshot);
  Result<void> written =
      platform::fs::write_private_state_file(*path_, text, platform::fs::ReaderBound(kMaxFloorBytes));
  if (!written.ok()) return Error(FloorErrc::Io, written.error().message());
  return ok();
}

// A corrupt file on a device that connected before is warned about twice, once for the loss and
// once for the content.
void load_admission_floor(decision_gate::SharedAdmission& admission,
                          const decision_gate::AdmissionFloorStore& store, bool connected_before) {
  using Status = decision_gate::FloorRead::Status;
  const std::string where = store.location();

  // Pass 1: has a device that connected before lost its memory, or is the
  // suspension after an earlier loss still running? The floors written since
  // that loss look whole, so only the pending suspension they carry tells.
  {
    const decision_gate::FloorRead first = store.read();
    std::optional<std::string> reason;
    std::optional<std::int64_t> since;
    // Tested before connected_before is looked at, so a pending suspension holds even when the
    // policy cache file is gone.
    if (first.status == Status::Loaded && first.snapshot.floor_lost_reason) {
      reason = first.snapshot.floor_lost_reason;
      since = first.snapshot.floor_lost_since_ms;
    } else if (connected_before && first.status != Status::Loaded) {
      // The start stays empty here and in the next branch: a loss found now has none yet, while
      // the branch above carries over the stored one.
      reason = std::string(kLossUnreadable);
    } else if (connected_before && first.snapshot.entirely_empty()) {
      // Reached only with a loaded floor, since the branch above took the other statuses; "{}"
      // ends here.
      reason = std::string(kLossEmpty);
    }
    if (reason) {
      admission.exclusive([&](decision_gate::AdmissionState& s) {
        s.floor_lost_reason = *reason;
        s.floor_lost_since_ms = since;
      });
      log::warn(kTarget, "memoria anti-replay PERDUTA (" + *reason + ") in " + where +
                             ": le ammissioni protette sono SOSPESE finche' un connect riuscito non "
                             "persiste un floor nuovo. Questo NON e' un primo avvio — il device si "
                             "e' gia' connesso.");
    }
  }

  // Pass 2: merge whatever loads.
  decision_gate::FloorRead second = store.read();
  switch (second.status) {
    case Status::Missing:
      // Silent, because this is normal on a first start, and otherwise pass 1 has already warned.
      return;
    case Status::Unreadable:
      log::warn(kTarget, "admission-floor non leggibile (" + second.error + ") in " + where +
                             ": stesso effetto di un file corrotto, la memoria contro i replay "
                             "riparte VUOTA.");
      return;
    case Status::Corrupt:
      log::warn(kTarget, "admission-floor ILLEGGIBILE (" + second.error + ") in " + where +
                             ": la memoria contro i replay riparte VUOTA. Questo NON e' un primo "
                             "avvio — il file c'era. Finche' non viene recuperato, una decisione "
                             "firmata gia' consumata e non ancora scaduta puo' essere ripresentata.");
      return;
    case Status::Loaded:
      // Values already in the state are not lowered: with keyset version 7 there and 1 in the
      // file, 7 stays.
      admission.exclusive([&](decision_gate::AdmissionState& s) {
        decision_gate::apply_loaded_floor(s, std::move(second.snapshot));
      });
      return;
  }
}

void load_admission_floor(decision_gate::SharedAdmission& admission,
                          const std::filesystem::path& policy_cache_path) {
  const FileFloorStore store = FileFloorStore::beside_policy_cache(policy_cache_path);
  // Without this return the store would read as Missing, and that could pass for a loss: for "/"
  // the stat below succeeds, so the device would seem to have connected before.
  if (!decision_gate::floor_path_for(policy_cache_path).ok()) return;
  struct stat st {};
  // stat does not open the file, so a policy cache without read permission still counts. If stat
  // fails for whatever cause, the device is taken as never connected.
  const bool connected_before = ::stat(policy_cache_path.c_str(), &st) == 0;
  load_admission_floor(admission, store, connected_before);
}

}  // namespace vesk::admission_floor

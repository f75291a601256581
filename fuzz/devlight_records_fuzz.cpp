// What the dev-light servers send: the canonical base's records (the latest
// ref, the base manifest), the upload service's announce and completion
// answers, the sandbox service's resolve reply and the governed validation
// profile. The first byte picks the reader, the rest is the body. Besides
// not crashing: a record that reads is written back and reads again to the
// same record (the pin's own writer for a ref); an accepted server path
// cannot leave the workspace; a resolve reply that passes its checks leads
// the lifecycle gate only to well-formed bases; and a profile is either
// refused with a reason and no limits or keeps its limits consistent.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "client-core/dev-light/base/base_pin.h"
#include "client-core/dev-light/base/base_records.h"
#include "client-core/dev-light/sandbox/completion.h"
#include "client-core/dev-light/sandbox/sandbox_resolve.h"
#include "client-core/dev-light/snapshot/manifest_hash.h"
#include "client-core/dev-light/lane/checkpoint_ride.h"
#include "client-core/dev-light/lane/validation_profile.h"
#include "fuzz/fuzz_support.h"
#include "json/core/reader.h"
#include "json/core/record.h"

namespace {

using namespace vesk;
using namespace vesk::dev_light::base;
using namespace vesk::dev_light::snapshot;
using namespace vesk::dev_light::sandbox;
using namespace vesk::dev_light::lane;
using fuzz::check;

// The first input byte modulo Count picks the reader, so a first byte of 10 gives 10 % 8 = 2,
// BaseManifest. Count must stay last. Inserting or reordering entries changes which reader a saved
// input reaches.
enum class Reader : std::uint8_t {
  BaseRef,
  LatestBase,
  BaseManifest,
  Announce,
  Complete,
  CheckpointEcho,
  Resolve,
  ValidationProfile,
  Count
};

// The text of a record that read, after checking that it reads back to the
// same text.
template <typename T>
void writes_back(const T& value, const char* what) {
  // The comparison is between two written texts, not with the body received, so differences in
  // spacing don't matter and T needs no equality operator. The reread goes through json::read_text
  // even when a dedicated reader accepted the body.
  const std::string text = json::to_text(value);
  auto again = json::read_text<T>(text);
  // This has to come before the next line, which dereferences the result.
  check(again.ok(), what);
  check(json::to_text(*again) == text, what);
}

// True when the path stays inside the root. It is stricter than resolving the path: "a/../b" is
// refused for its ".." segment though it would end up inside, while "a..b" passes because only a
// whole segment counts.
bool leaves_no_root(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    // The second argument of substr is a length, hence slash - start. The last segment has no
    // slash after it and is tested here before the loop returns, so "src/.." is refused.
    if (path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start) == "..") {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    // After a trailing slash start equals the path's size, which find and substr both accept: "a/"
    // ends on an empty segment and returns true.
    start = slash + 1;
  }
}

// A ref has two writers, the pin's text and the JSON text, and each must lead back to what was
// read.
void base_ref(std::string_view body) {
  auto ref = read_base_ref(body);
  if (!ref.ok()) return;
  auto from_pin = read_base_ref(base_pin_text(*ref));
  check(from_pin.ok() && *from_pin == *ref, "a ref written as a pin reads back unchanged");
  writes_back(*ref, "a ref reads back from its text");
}

void base_manifest(std::string_view body) {
  auto reply = json::read_text<BaseManifestResponse>(body);
  if (!reply.ok()) return;
  auto again = json::read_text<BaseManifestResponse>(json::to_text(*reply));
  check(again.ok() && again->ref == reply->ref && again->manifest == reply->manifest,
        "a base manifest reads back unchanged");
  for (const SnapshotFile& file : reply->manifest.files) {
    // The implication runs one way: a path that check_server_path refuses is no failure here,
    // whatever its form.
    if (check_server_path(file.path)) check(leaves_no_root(file.path), "an accepted server path stays in the root");
  }
}

void resolve(std::string_view body) {
  auto reply = read_resolve_response(body);
  if (!reply.ok()) return;
  writes_back(*reply, "a resolve reply reads back from its text");
  // The pin is built from the reply's own current base, so the two hashes and commits agree by
  // construction and fuzzed replies can get past a comparison with the pin.
  const BaseRef pin{reply->current_base.canonical_manifest_hash, reply->current_base.canonical_commit_sha,
                    std::nullopt};
  if (!validate_resolve_response(*reply, pin).ok()) return;
  check(reply->api_version == kSandboxApiVersion && is_uuid(reply->sandbox_id) &&
            is_canonical_decimal(reply->version),
        "a reply that passed its checks is of this version, with an id and a version");
  // Sixty-four 'a' characters form a well-formed lower-case hex hash. The gate runs once without a
  // latest hash and once with this one.
  const std::string latest(64, 'a');
  for (const std::optional<std::string>& latest_hash : {std::optional<std::string>{}, std::optional{latest}}) {
    const LifecycleVerdict verdict = sandbox_lifecycle_gate(*reply, latest_hash);
    if (const auto* rebase = std::get_if<LifecycleRebaseNeeded>(&verdict)) {
      check(is_lower_hex(rebase->target_base_hash, 64) && is_lower_hex(rebase->current_base_hash, 64),
            "a rebase names two well-formed bases");
      check(rebase->sandbox_version == reply->version && reply->pin_matches_current_base,
            "a rebase is for the sandbox the pin matches");
    } else if (std::holds_alternative<LifecycleProceed>(verdict)) {
      // Verdicts other than a rebase or a proceed are not checked.
      check(reply->state == "active" && reply->pin_matches_current_base, "only an active matching sandbox proceeds");
    }
  }
}

void validation_profile(std::string_view body) {
  auto value = json::parse(body);
  if (!value.ok()) return;
  const ValidationProfile profile = parse_validation_profile(*value);
  if (profile.invalid_reason) {
    check(!profile.max_overlay_bytes && !profile.max_file_count && !profile.max_file_bytes &&
              profile.disallowed_globs.empty(),
          "a refused profile keeps no limits");
    // An overlay with nothing in it gives no other ground for refusal, so the refusal must come
    // from the profile itself.
    check(!check_overlay_limits(profile, ComposedOverlay{}).ok(), "a refused profile refuses every overlay");
    return;
  }
  // 2^53 - 1 is 9007199254740991, the top of the range in which a double holds every integer
  // exactly.
  constexpr std::uint64_t kMaxSafe = (std::uint64_t{1} << 53) - 1;
  for (const auto& count : {profile.max_overlay_bytes, profile.max_file_count, profile.max_file_bytes}) {
    check(!count || (*count >= 1 && *count <= kMaxSafe), "an accepted count is positive and safe");
  }
  // The caps are compared only when both are present, and equal caps pass: a file cap of 10 under
  // an overlay cap of 10 is fine, 11 is not.
  check(!profile.max_file_bytes || !profile.max_overlay_bytes || *profile.max_file_bytes <= *profile.max_overlay_bytes,
        "an accepted file cap is not above the overlay cap");
  check(profile.disallowed_globs.size() <= kMaxDisallowedGlobs, "an accepted profile has few patterns");
  for (const std::string& glob : profile.disallowed_globs) {
    check(!glob.empty() && glob.size() <= kMaxGlobBytes, "an accepted pattern is short");
  }
  check(check_overlay_limits(profile, ComposedOverlay{}).ok(), "an accepted profile lets an empty overlay through");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without this, data[0] would read past the input and size - 1 would wrap around. An input of
  // one byte is valid and gives an empty body.
  if (size == 0) return 0;
  const auto reader = static_cast<Reader>(data[0] % static_cast<std::uint8_t>(Reader::Count));
  const std::string_view body = fuzz::as_text(data + 1, size - 1);
  switch (reader) {
    case Reader::BaseRef:
      base_ref(body);
      break;
    case Reader::LatestBase:
      if (auto latest = json::read_text<LatestBaseResponse>(body); latest.ok()) {
        writes_back(*latest, "a latest-base answer reads back from its text");
      }
      break;
    case Reader::BaseManifest:
      base_manifest(body);
      break;
    case Reader::Announce:
      if (auto announce = read_announce_response(body); announce.ok()) {
        writes_back(*announce, "an announce answer reads back from its text");
      }
      break;
    case Reader::Complete:
      if (auto complete = read_complete_response(body); complete.ok()) {
        writes_back(*complete, "a completion answer reads back from its text");
      }
      break;
    case Reader::CheckpointEcho:
      // A successful read may still hold no receipt, so both layers are tested before the double
      // dereference. The comparison below is between the inner optionals, so a receipt lost on the
      // second read fails too.
      if (auto echo = read_checkpoint_echo(body); echo.ok() && *echo) {
        auto again = read_checkpoint_echo(json::to_text(**echo));
        check(again.ok() && *again == *echo, "a checkpoint receipt reads back unchanged");
      }
      break;
    case Reader::Resolve:
      resolve(body);
      break;
    case Reader::ValidationProfile:
      validation_profile(body);
      break;
    // Not reachable, since the remainder is below Count; the case keeps the switch covering the
    // whole enum.
    case Reader::Count:
      break;
  }
  return 0;
}

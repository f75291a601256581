/*
 * Reads authority leases from JSON and decides whether they still hold. parse admits a lease only
 * when its shape, numbers, time window and materialization id agree with each other.
 * check_against_current then compares it with the expected identity, epoch and generation at a
 * served time, without repeating parse's checks, so a lease should go through parse first. For a
 * running window, remaining_ms and now_ms measure the budget on the steady clock, and now_ms uses
 * the wall clock as a cross-check.
 */
#include "client-core/leases/authority_lease.h"

#include <array>
#include <limits>

#include "base/text/ascii.h"
#include "json/core/record.h"

namespace vesk::leases {

// The reader of a lease kind, used by the record engine below.
Result<void> json_read(const json::Input& in, LeaseKind& out);

// Refusing unknown keys means that a sender cannot add a member to the lease before this reader
// knows it: the whole lease would fail as malformed.
inline auto json_describe(json::Of<AuthorityLease>) {
  return json::record<AuthorityLease>(
             "AuthorityLease", json::required("leaseKind", &AuthorityLease::lease_kind),
             json::required("projectId", &AuthorityLease::project_id),
             json::required("drovaneRef", &AuthorityLease::drovane_ref),
             json::required("deviceId", &AuthorityLease::device_id),
             json::required("generation", &AuthorityLease::generation),
             json::required("authorityEpoch", &AuthorityLease::authority_epoch),
             json::required("materializationId", &AuthorityLease::materialization_id),
             json::required("issuedAtMs", &AuthorityLease::issued_at_ms),
             json::required("notAfterMs", &AuthorityLease::not_after_ms))
      .refuse_unknown();
}

inline auto json_describe(json::Of<CurrentAuthority>) {
  return json::record<CurrentAuthority>("CurrentAuthority",
                                        json::required("currentEpoch", &CurrentAuthority::current_epoch),
                                        json::required("currentGeneration", &CurrentAuthority::current_generation),
                                        json::required("servedAtMs", &CurrentAuthority::served_at_ms))
      .refuse_unknown();
}

namespace {

// Beyond this a reader that keeps numbers as doubles may round them: 2^53 + 1 becomes 2^53.
constexpr std::int64_t kJsMaxSafe = 9007199254740991;  // 2^53 - 1

// The position of a text is the numeric value of its LeaseKind: kind_from_text casts the index and
// lease_kind_text indexes back with it. Reordering the texts or the enum alone would silently swap
// kinds.
constexpr std::array<std::string_view, 4> kKindTexts = {"deliver-command", "watch-root", "download-token",
                                                        "action-generic"};

Error lease_error(LeaseErrc code) {
  switch (code) {
    case LeaseErrc::MaterializationIdMissing:
      return Error(code, "materializationId key required (nullable, not omittable)");
    case LeaseErrc::WindowInverted: return Error(code, "notAfterMs must be after issuedAtMs");
    case LeaseErrc::OverBudget: return Error(code, "lease exceeds its per-kind budget");
    case LeaseErrc::EpochCoupling:
      return Error(code, "authorityEpoch 0 \xE2\x87\x94 materializationId null coupling violated");
    case LeaseErrc::Negative: return Error(code, "negative generation/epoch/timestamp");
    case LeaseErrc::NotUuid: return Error(code, "materializationId is not a UUID");
    case LeaseErrc::EmptyIdentity: return Error(code, "projectId/drovaneRef/deviceId must be non-empty");
    case LeaseErrc::JsUnsafe: return Error(code, "a lease number exceeds 2^53-1 (JS-unsafe)");
    case LeaseErrc::Malformed: break;
  }
  return Error(LeaseErrc::Malformed, "malformed authority lease");
}

bool kind_from_text(std::string_view text, LeaseKind& out) {
  for (std::size_t i = 0; i < kKindTexts.size(); ++i) {
    if (kKindTexts[i] == text) {
      out = static_cast<LeaseKind>(i);
      return true;
    }
  }
  return false;
}

// Milliseconds in `d`, rounded toward the earlier time; 0 for a negative span.
std::int64_t elapsed_ms(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return 0;
  // A started millisecond is not counted: 1999999 ns gives 1, so a 2 ms budget is spent only at
  // 2000000 ns.
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

Result<void> json_read(const json::Input& in, LeaseKind& out) {
  const json::Value& v = in.value();
  if (const std::string* text = v.if_string()) {
    if (kind_from_text(*text, out)) return ok();
    return in.unknown_variant(*text, kKindTexts);
  }
  // A kind may also come as an object with a single null member, {"watch-root": null}, which means
  // the same as the string "watch-root". Objects of any other shape fall through to the type
  // error.
  if (v.is_object()) {
    const auto members = in.members();
    if (members.size() == 1 && members[0]->value.is_null()) {
      if (kind_from_text(members[0]->name, out)) return ok();
      return in.unknown_variant(members[0]->name, kKindTexts);
    }
  }
  return in.invalid_type("enum LeaseKind");
}

std::string_view lease_kind_text(LeaseKind kind) { return kKindTexts[static_cast<std::size_t>(kind)]; }

// The longest span allowed between issuedAtMs and notAfterMs: 15 minutes, an hour, 5 minutes and
// an hour. A value outside the enum gets 0, which makes parse refuse the lease, since its window
// is at least 1 ms long by then.
std::int64_t lease_kind_budget_ms(LeaseKind kind) {
  switch (kind) {
    case LeaseKind::DeliverCommand: return 900000;
    case LeaseKind::WatchRoot: return 3600000;
    case LeaseKind::DownloadToken: return 300000;
    case LeaseKind::ActionGeneric: return 3600000;
  }
  return 0;
}

Result<LeaseKind> read_lease_kind(const json::Value& value) {
  LeaseKind kind{};
  VESK_TRY(json_read(json::Input(value), kind));
  return kind;
}

Result<AuthorityLease> parse(const json::Value& value) {
  // Looked up before the typed read so that an omitted key gets its own error code instead of
  // Malformed. A key that is present with null passes here and is judged by the epoch rule below.
  if (value.find("materializationId") == nullptr) return lease_error(LeaseErrc::MaterializationIdMissing);
  auto read = json::read_value<AuthorityLease>(value);
  if (!read.ok()) return Error(LeaseErrc::Malformed, "malformed authority lease: " + read.error().message());
  const AuthorityLease& lease = *read;

  if (lease.project_id.empty() || lease.drovane_ref.empty() || lease.device_id.empty()) {
    return lease_error(LeaseErrc::EmptyIdentity);
  }
  const std::int64_t numbers[] = {lease.generation, lease.authority_epoch, lease.issued_at_ms, lease.not_after_ms};
  for (std::int64_t n : numbers) {
    if (n < 0) return lease_error(LeaseErrc::Negative);
  }
  // A separate loop, so a lease with both a negative and an oversized number is reported as
  // Negative whatever their order. With all four held to 0 through 2^53 - 1, the subtraction below
  // cannot overflow.
  for (std::int64_t n : numbers) {
    if (n > kJsMaxSafe) return lease_error(LeaseErrc::JsUnsafe);
  }
  if (lease.not_after_ms <= lease.issued_at_ms) return lease_error(LeaseErrc::WindowInverted);
  // A window of exactly the budget passes: a download-token lease may last 300000 ms, but not
  // 300001.
  if (lease.not_after_ms - lease.issued_at_ms > lease_kind_budget_ms(lease.lease_kind)) {
    return lease_error(LeaseErrc::OverBudget);
  }
  // Refuses when only one of the two holds, epoch 0 or no id: epoch 0 with an id fails, and so
  // does epoch 5 without one.
  if ((lease.authority_epoch == 0) != !lease.materialization_id.has_value()) {
    return lease_error(LeaseErrc::EpochCoupling);
  }
  if (lease.materialization_id && !text::is_uuid(*lease.materialization_id)) return lease_error(LeaseErrc::NotUuid);
  return read;
}

Result<CurrentAuthority> read_current_authority(const json::Value& value) {
  return json::read_value<CurrentAuthority>(value);
}

std::string_view lease_check_text(LeaseCheck check) {
  switch (check) {
    case LeaseCheck::Live: return "";
    case LeaseCheck::IdentityMismatch: return "identity-mismatch";
    case LeaseCheck::NotYetValid: return "not-yet-valid";
    case LeaseCheck::Expired: return "expired";
    case LeaseCheck::EpochForged: return "epoch-forged";
    case LeaseCheck::EpochSuperseded: return "epoch-superseded";
    case LeaseCheck::GenerationSuperseded: return "generation-superseded";
  }
  return "";
}

// The first test that fails names the reason, so the order matters: generations are compared only
// once the epochs are equal. The window includes its start and excludes its end: issued at 1000
// and ending at 2000, a lease is live from 1000 to 1999. A generation that differs in either
// direction counts as superseded.
LeaseCheck check_against_current(const AuthorityLease& lease, const LeaseExpectation& expected) {
  if (lease.project_id != expected.project_id || lease.drovane_ref != expected.drovane_ref ||
      lease.device_id != expected.device_id) {
    return LeaseCheck::IdentityMismatch;
  }
  if (expected.served_at_ms < lease.issued_at_ms) return LeaseCheck::NotYetValid;
  if (expected.served_at_ms >= lease.not_after_ms) return LeaseCheck::Expired;
  if (lease.authority_epoch > expected.current_epoch) return LeaseCheck::EpochForged;
  if (lease.authority_epoch < expected.current_epoch) return LeaseCheck::EpochSuperseded;
  if (lease.generation != expected.current_generation) return LeaseCheck::GenerationSuperseded;
  return LeaseCheck::Live;
}

std::int64_t remaining_ms(const AuthorityWindow& window, const Clock& clock) {
  const std::int64_t mono = elapsed_ms(clock.steady_now() - window.started_mono);
  // budget - mono, held within the signed 64-bit range.
  std::int64_t left = 0;
  // `mono` is never negative, so only a hugely negative budget can overflow here; the floor value
  // then comes out as 0 below.
  if (__builtin_sub_overflow(window.budget_ms, mono, &left)) left = std::numeric_limits<std::int64_t>::min();
  return left > 0 ? left : 0;
}

WindowReading now_ms(const AuthorityWindow& window, const Clock& clock) {
  const std::int64_t mono = elapsed_ms(clock.steady_now() - window.started_mono);
  const auto wall_now = clock.now();
  // A wall clock behind its starting point has been set back, so there is no elapsed wall time to
  // report and the window counts as over.
  if (wall_now < window.started_wall) return {true, std::nullopt};
  const std::int64_t wall = elapsed_ms(wall_now - window.started_wall);
  // Both are non-negative, so the difference cannot overflow.
  const std::int64_t drift = mono > wall ? mono - wall : wall - mono;
  // Ends the window when the clocks disagree by more than two seconds, whichever is ahead: 5000 ms
  // steady against 7001 ms wall is a drift of 2001 and ends it, while 2000 is still accepted.
  if (drift > 2000) return {true, wall};
  // The steady clock alone decides whether the budget is spent, in step with remaining_ms: at
  // 60000 ms of a 60000 ms budget this says over and remaining_ms gives 0.
  return {mono >= window.budget_ms, wall};
}

}  // namespace vesk::leases

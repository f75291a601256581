#pragma once
// Authority leases: the bounded authority a file-changing command carries
// (who may act, in which epoch and generation of the server's authority, and
// until when), checked against the server's authority snapshot served with
// the command, plus a time budget measured on two clocks so that moving the
// wall clock cannot stretch it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "base/time/clock.h"
#include "json/core/value.h"

namespace vesk::leases {

enum class LeaseKind { DeliverCommand = 0, WatchRoot = 1, DownloadToken = 2, ActionGeneric = 3 };

// "deliver-command", "watch-root", "download-token", "action-generic".
std::string_view lease_kind_text(LeaseKind kind);
// The longest span from issuedAtMs to notAfterMs the kind allows.
std::int64_t lease_kind_budget_ms(LeaseKind kind);

struct AuthorityLease {
  LeaseKind lease_kind = LeaseKind::DeliverCommand;
  std::string project_id;
  std::string drovane_ref;
  std::string device_id;
  std::int64_t generation = 0;
  std::int64_t authority_epoch = 0;
  // Null on the wire exactly when authority_epoch is 0; the key itself is
  // always present.
  std::optional<std::string> materialization_id;
  std::int64_t issued_at_ms = 0;
  std::int64_t not_after_ms = 0;
};

// The error's message is the display text ("malformed authority lease: ...",
// "materializationId key required (nullable, not omittable)", ...).
enum class LeaseErrc {
  Malformed = 0,
  MaterializationIdMissing = 1,
  WindowInverted = 2,
  OverBudget = 3,
  EpochCoupling = 4,
  Negative = 5,
  NotUuid = 6,
  EmptyIdentity = 7,
  JsUnsafe = 8,
};
constexpr std::string_view error_domain(LeaseErrc) { return "authority_lease"; }

// Reads and validates the command's authority_lease value; the first failure
// is returned.
Result<AuthorityLease> parse(const json::Value& value);

// A lease kind: its text, or an object whose one member is that text with a
// null value.
Result<LeaseKind> read_lease_kind(const json::Value& value);

// The command's current_authority snapshot: exactly these three integer keys,
// or an array of the three values in this order.
struct CurrentAuthority {
  std::int64_t current_epoch = 0;
  std::int64_t current_generation = 0;
  std::int64_t served_at_ms = 0;
};
Result<CurrentAuthority> read_current_authority(const json::Value& value);

struct LeaseExpectation {
  std::string project_id;
  std::string drovane_ref;
  std::string device_id;
  std::int64_t current_epoch = 0;
  std::int64_t current_generation = 0;
  std::int64_t served_at_ms = 0;
};

enum class LeaseCheck {
  Live = 0,
  IdentityMismatch = 1,
  NotYetValid = 2,
  Expired = 3,
  EpochForged = 4,
  EpochSuperseded = 5,
  GenerationSuperseded = 6,
};
// The text a refused command reports ("identity-mismatch", "expired", ...);
// empty for Live.
std::string_view lease_check_text(LeaseCheck check);

// Live on [issuedAtMs, notAfterMs) of the server's serving time, for the
// expected identity, epoch and generation.
LeaseCheck check_against_current(const AuthorityLease& lease, const LeaseExpectation& expected);

// A time budget counted from readings of both clocks taken at one start.
struct AuthorityWindow {
  std::int64_t budget_ms = 0;
  std::chrono::system_clock::time_point started_wall;
  std::chrono::steady_clock::time_point started_mono;
};

// Milliseconds left on the monotonic clock, never below 0.
std::int64_t remaining_ms(const AuthorityWindow& window, const Clock& clock);

struct WindowReading {
  bool spent = true;
  // Wall-clock milliseconds since the start; absent when the wall clock is
  // before the start.
  std::optional<std::int64_t> wall_elapsed_ms;
};

// Spent when the wall clock went back before the start, when the two clocks
// disagree on the elapsed time by more than 2000 ms, or when the budget has
// passed on the monotonic clock.
WindowReading now_ms(const AuthorityWindow& window, const Clock& clock);

}  // namespace vesk::leases

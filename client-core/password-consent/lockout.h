#pragma once
// In-memory bookkeeping of wrong consent passwords: a device and capability
// is locked for 300 s after 5 wrong passwords within 300 s and for 24 h after
// 20 within 24 h; a source address waits once 10 of its wrong passwords fall
// within 60 s. Nothing is saved: a restart forgets every count and lock. The
// caller passes the time to every operation; the lockout never reads a clock.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time/clock.h"

namespace vesk::password_consent {

enum class DecisionKind { Allowed = 0, LockedOutShort = 1, LockedOutDay = 2, RateLimitedIp = 3 };

// "allowed", "locked_out_short", "locked_out_day", "rate_limited_ip".
std::string_view decision_name(DecisionKind kind);

struct LockoutDecision {
  DecisionKind kind = DecisionKind::Allowed;
  // Whole seconds (truncated) until the lock ends or the address may try
  // again; 0 for Allowed.
  std::uint64_t seconds = 0;

  std::string_view name() const { return decision_name(kind); }
  bool allowed() const { return kind == DecisionKind::Allowed; }
};

struct LockoutRecord {
  std::vector<WallTime> failures;  // in the order recorded
  std::optional<WallTime> short_lock_until;
  std::optional<WallTime> day_lock_until;
  // Set with the day lock: a right password does not lift it, only time does.
  bool day_lock_sticky = false;
};

class Lockout {
 public:
  void record_failure(std::string_view device_id, std::string_view capability,
                      std::optional<std::string_view> source, WallTime now);
  void reset(std::string_view device_id, std::string_view capability);
  LockoutDecision check(std::string_view device_id, std::string_view capability,
                        std::optional<std::string_view> source, WallTime now);

  struct Sizes {
    std::size_t keys = 0;
    std::size_t sources = 0;
  };
  Sizes table_sizes_for_test() const;

 private:
  using Key = std::pair<std::string, std::string>;

  // Drops entries that no longer hold anything that counts at `now`, so the
  // tables hold only live keys and addresses and cannot grow without bound.
  // A key's record with a lock field set, ended or not, stays: only that
  // key's own check clears its locks.
  void sweep_locked(WallTime now);

  mutable std::mutex mu_;
  std::map<Key, LockoutRecord, std::less<>> by_key_;
  std::map<std::string, std::vector<WallTime>, std::less<>> by_source_;
};

}  // namespace vesk::password_consent

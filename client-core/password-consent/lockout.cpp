#include "client-core/password-consent/lockout.h"

#include <algorithm>
#include <iterator>

namespace vesk::password_consent {
namespace {

using std::chrono::seconds;

constexpr auto kShortWindow = seconds(300);
constexpr std::size_t kShortFailures = 5;
constexpr auto kShortLock = seconds(300);
constexpr auto kDayWindow = seconds(86400);
constexpr std::size_t kDayFailures = 20;
constexpr auto kDayLock = seconds(86400);
constexpr auto kSourceWindow = seconds(60);
constexpr std::size_t kSourceFailures = 10;

std::uint64_t whole_seconds(WallTime::duration remaining) {
  if (remaining <= WallTime::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<seconds>(remaining).count());
}

// Removes the times whose age at `now` is `window` or more; times after now
// stay.
void prune(std::vector<WallTime>& times, WallTime now, WallTime::duration window) {
  std::erase_if(times, [&](WallTime t) { return now - t >= window; });
}

std::size_t count_younger(const std::vector<WallTime>& times, WallTime now, WallTime::duration window) {
  return static_cast<std::size_t>(std::count_if(times.begin(), times.end(), [&](WallTime t) { return now - t < window; }));
}

}  // namespace

std::string_view decision_name(DecisionKind kind) {
  switch (kind) {
    case DecisionKind::Allowed: return "allowed";
    case DecisionKind::LockedOutShort: return "locked_out_short";
    case DecisionKind::LockedOutDay: return "locked_out_day";
    case DecisionKind::RateLimitedIp: return "rate_limited_ip";
  }
  return "allowed";
}

void Lockout::record_failure(std::string_view device_id, std::string_view capability,
                             std::optional<std::string_view> source, WallTime now) {
  std::lock_guard lock(mu_);
  auto& rec = by_key_[Key(device_id, capability)];
  prune(rec.failures, now, kDayWindow);
  rec.failures.push_back(now);
  if (count_younger(rec.failures, now, kDayWindow) >= kDayFailures) {
    rec.day_lock_until = now + kDayLock;
    rec.day_lock_sticky = true;
  }
  if (count_younger(rec.failures, now, kShortWindow) >= kShortFailures && !rec.day_lock_until) {
    rec.short_lock_until = now + kShortLock;
  }
  if (source) {
    auto it = by_source_.find(*source);
    if (it == by_source_.end()) it = by_source_.emplace(std::string(*source), std::vector<WallTime>{}).first;
    prune(it->second, now, kSourceWindow);
    it->second.push_back(now);
  }
  sweep_locked(now);
}

void Lockout::reset(std::string_view device_id, std::string_view capability) {
  std::lock_guard lock(mu_);
  auto it = by_key_.find(Key(device_id, capability));
  if (it == by_key_.end()) return;  // a fresh record would be left as it is
  auto& rec = it->second;
  rec.failures.clear();
  rec.short_lock_until.reset();
  if (!rec.day_lock_sticky) rec.day_lock_until.reset();
  if (!rec.day_lock_until) by_key_.erase(it);
}

LockoutDecision Lockout::check(std::string_view device_id, std::string_view capability,
                               std::optional<std::string_view> source, WallTime now) {
  std::lock_guard lock(mu_);
  if (auto it = by_key_.find(Key(device_id, capability)); it != by_key_.end()) {
    auto& rec = it->second;
    if (rec.day_lock_until) {
      if (*rec.day_lock_until > now) return {DecisionKind::LockedOutDay, whole_seconds(*rec.day_lock_until - now)};
      rec.day_lock_until.reset();
      rec.day_lock_sticky = false;
    }
    if (rec.short_lock_until) {
      if (*rec.short_lock_until > now) {
        return {DecisionKind::LockedOutShort, whole_seconds(*rec.short_lock_until - now)};
      }
      rec.short_lock_until.reset();
    }
    if (rec.failures.empty()) by_key_.erase(it);
  }
  if (source) {
    if (auto it = by_source_.find(*source); it != by_source_.end()) {
      auto& times = it->second;
      prune(times, now, kSourceWindow);
      if (times.size() >= kSourceFailures) {
        const WallTime earliest = *std::min_element(times.begin(), times.end());
        return {DecisionKind::RateLimitedIp, whole_seconds(earliest + kSourceWindow - now)};
      }
      if (times.empty()) by_source_.erase(it);
    }
  }
  return {DecisionKind::Allowed, 0};
}

void Lockout::sweep_locked(WallTime now) {
  // Another key's record is dropped only when it holds no lock at all and no
  // failure that still counts; it is never changed in place. Its locks are
  // ended only by its own check, so a time from another key (a clock stepped
  // forward, say) cannot lift them.
  for (auto it = by_key_.begin(); it != by_key_.end();) {
    const auto& rec = it->second;
    const bool spent = !rec.short_lock_until && !rec.day_lock_until &&
                       count_younger(rec.failures, now, kDayWindow) == 0;
    it = spent ? by_key_.erase(it) : std::next(it);
  }
  // The same for addresses: another address's window is never pruned in
  // place, and one that is waiting (its limit reached) stays until its own
  // check or failure, so a stepped time cannot cut its wait short.
  for (auto it = by_source_.begin(); it != by_source_.end();) {
    const auto& times = it->second;
    const bool spent = times.size() < kSourceFailures && count_younger(times, now, kSourceWindow) == 0;
    it = spent ? by_source_.erase(it) : std::next(it);
  }
}

Lockout::Sizes Lockout::table_sizes_for_test() const {
  std::lock_guard lock(mu_);
  return {by_key_.size(), by_source_.size()};
}

}  // namespace vesk::password_consent

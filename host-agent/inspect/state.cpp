/*
 * Gates inspection commands behind a policy check and a sliding rate window.
 * InspectHandlerState::preamble copies the policy, refuses if it is disabled, then takes
 * rate_mutex_ for admit_locked, which trims and counts; inspect_preamble turns the result into a
 * policy copy or a Denied output. admissions_ and limit_ are read and written under that mutex.
 */
#include "host-agent/inspect/state.h"

#include <utility>

#include "host-agent/inspect/codes.h"

namespace vesk::inspect {

using inspection_policy::InspectionPolicy;

bool InspectHandlerState::admit_locked(std::uint32_t limit, std::chrono::steady_clock::time_point now) {
  limit_ = limit;
  // Instants are appended in order, but a clock that stepped back could put
  // a later one first; every old instant goes, wherever it stands. One from
  // the future counts as age 0 and stays.
  std::erase_if(admissions_, [now](std::chrono::steady_clock::time_point at) {
    // An admission exactly 60 s old has left the window.
    return at <= now && now - at >= kRateWindow;
  });
  // If the policy's limit drops below the current count, commands are refused until enough
  // admissions age out.
  if (admissions_.size() >= limit) return false;
  admissions_.push_back(now);
  return true;
}

boost::asio::awaitable<Result<InspectionPolicy>> InspectHandlerState::preamble() {
  auto copying = policy_->snapshot();
  InspectionPolicy policy = co_await std::move(copying);
  // Returning before the lock leaves both the window and limit_ as they were.
  if (!policy.enabled) co_return Error(PreambleErrc::Disabled, std::string(kInspectionDisabled));

  // Zero counts as one, so an enabled policy can't shut out every command.
  const std::uint32_t limit = policy.max_per_minute == 0 ? 1 : policy.max_per_minute;
  auto locking = rate_mutex_.lock();
  runtime::LockGuard guard = co_await std::move(locking);
  // The clock is read while the lock is held, so waiting tasks record instants in the order they
  // get it.
  const bool admitted = admit_locked(limit, clock_->steady_now());
  guard.unlock();
  if (!admitted) co_return Error(PreambleErrc::RateExceeded, std::string(kRateExceeded));
  co_return policy;
}

boost::asio::awaitable<InspectHandlerState::WindowView> InspectHandlerState::window_for_test() {
  auto locking = rate_mutex_.lock();
  runtime::LockGuard guard = co_await std::move(locking);
  co_return WindowView{admissions_.size(), limit_};
}

SharedInspectState build_inspect_state(inspection_policy::SharedInspectionPolicy policy, const Clock& clock) {
  return std::make_shared<InspectHandlerState>(std::move(policy), clock);
}

boost::asio::awaitable<PreambleOutcome> inspect_preamble(InspectHandlerState& state) {
  auto admitting = state.preamble();
  Result<InspectionPolicy> admitted = co_await std::move(admitting);
  PreambleOutcome out;
  if (admitted.ok()) {
    out.policy = std::move(admitted).value();
  } else {
    // preamble has two refusals, so whatever isn't Disabled is the rate limit.
    const bool disabled = admitted.error().is(PreambleErrc::Disabled);
    out.refusal = handlers::HandlerOutput{coded<handlers::Denied>(disabled ? kInspectionDisabled : kRateExceeded)};
  }
  co_return out;
}

}  // namespace vesk::inspect

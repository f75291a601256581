#pragma once
// What the inspection commands share for the life of the agent: the policy
// handle they copy from, and the one rate window that all of them, whatever
// their kind, count against. Every inspection handler runs the preamble
// first; nothing else of a command is kept between commands.
//
// Include only from async code.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error/result.h"
#include "base/runtime/sync.h"
#include "base/time/clock.h"
#include "client-core/handlers/handler.h"
#include "client-core/inspection-policy/policy_handle.h"

namespace vesk::inspect {

// The preamble's refusals; the message is the text the gateway gets.
enum class PreambleErrc { Disabled, RateExceeded };
constexpr std::string_view error_domain(PreambleErrc) { return "inspect::preamble"; }

inline constexpr std::string_view kInspectionDisabled = "inspection-disabled";
inline constexpr std::string_view kRateExceeded = "rate-exceeded";

// The span over which max_per_minute counts admissions.
inline constexpr std::chrono::seconds kRateWindow{60};

class InspectHandlerState {
 public:
  // `clock` must outlive the state; only its monotonic reading is used.
  InspectHandlerState(inspection_policy::SharedInspectionPolicy policy, const Clock& clock)
      : policy_(std::move(policy)), clock_(&clock) {}
  InspectHandlerState(const InspectHandlerState&) = delete;
  InspectHandlerState& operator=(const InspectHandlerState&) = delete;

  const inspection_policy::SharedInspectionPolicy& policy() const { return policy_; }

  // A copy of the policy for one command, or a refusal:
  //   PreambleErrc::Disabled      "inspection-disabled" (no rate slot is used)
  //   PreambleErrc::RateExceeded  "rate-exceeded" (the refused attempt is not counted)
  // An admitted command counts even when its own checks refuse it later.
  boost::asio::awaitable<Result<inspection_policy::InspectionPolicy>> preamble();

  // The window as the last admission check left it (tests and the doctor).
  struct WindowView {
    std::size_t admissions = 0;
    std::uint32_t limit = 0;
  };
  boost::asio::awaitable<WindowView> window_for_test();

 private:
  // Trims the window to `now` and records an admission when the limit allows.
  bool admit_locked(std::uint32_t limit, std::chrono::steady_clock::time_point now);

  inspection_policy::SharedInspectionPolicy policy_;
  const Clock* clock_;
  runtime::AsyncMutex rate_mutex_;
  // Guarded by rate_mutex_: admission instants, oldest first.
  std::deque<std::chrono::steady_clock::time_point> admissions_;
  std::uint32_t limit_ = 30;
};

using SharedInspectState = std::shared_ptr<InspectHandlerState>;

// The one state of the process, with an empty window and the limit 30.
SharedInspectState build_inspect_state(inspection_policy::SharedInspectionPolicy policy, const Clock& clock);

// Runs the preamble: the policy copy, or the handler output that ends the
// command (a terminal failure whose message is the refusal text alone, also
// its public code).
struct PreambleOutcome {
  std::optional<inspection_policy::InspectionPolicy> policy;
  std::optional<handlers::HandlerOutput> refusal;
};
boost::asio::awaitable<PreambleOutcome> inspect_preamble(InspectHandlerState& state);

}  // namespace vesk::inspect

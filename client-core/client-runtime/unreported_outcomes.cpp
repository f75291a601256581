#include "client-core/client-runtime/unreported_outcomes.h"

#include <algorithm>

#include "base/log/log.h"

namespace vesk::client_runtime {
namespace {

constexpr std::string_view kTarget = "client_core::session";

}  // namespace

void UnreportedOutcomes::keep(const std::string& command_id, OutcomeReport report) {
  std::optional<std::string> given_up;
  {
    std::lock_guard lock(mu_);
    auto same = std::find_if(kept_.begin(), kept_.end(), [&](const auto& e) { return e.first == command_id; });
    if (same != kept_.end()) kept_.erase(same);
    if (kept_.size() >= kMaxKept) {
      given_up = std::move(kept_.front().first);
      kept_.pop_front();
    }
    kept_.emplace_back(command_id, std::move(report));
  }
  if (given_up) {
    log::error(kTarget, "unreported outcome given up: too many kept", {{"command_id", *given_up}});
  }
}

std::optional<OutcomeReport> UnreportedOutcomes::find(const std::string& command_id) const {
  std::lock_guard lock(mu_);
  for (const auto& [id, report] : kept_) {
    if (id == command_id) return report;
  }
  return std::nullopt;
}

std::vector<std::string> UnreportedOutcomes::ids() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(kept_.size());
  for (const auto& entry : kept_) out.push_back(entry.first);
  return out;
}

void UnreportedOutcomes::drop(const std::string& command_id) {
  std::lock_guard lock(mu_);
  auto same = std::find_if(kept_.begin(), kept_.end(), [&](const auto& e) { return e.first == command_id; });
  if (same != kept_.end()) kept_.erase(same);
}

bool UnreportedOutcomes::empty() const {
  std::lock_guard lock(mu_);
  return kept_.empty();
}

}  // namespace vesk::client_runtime

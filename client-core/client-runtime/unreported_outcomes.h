#pragma once
// Outcomes of commands that ran but whose report the gateway never took (a
// 401, a 5xx, a dropped connection on complete or fail). The gateway offers
// such a command again; running it a second time would repeat its effect (a
// second receipt), so the outcome is kept here, posted again once the
// gateway answers, and handed to a redelivery of the same command instead
// of a second run. Nothing on the wire differs from a first report.

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/core/value.h"

namespace vesk::client_runtime {

// One report as the gateway receives it.
struct OutcomeReport {
  bool completed = false;
  json::Value result;                  // completed: the response payload
  std::string error_text;              // failed
  bool terminal = false;               // failed
  std::optional<json::Value> payload;  // failed: only a rejection carries one
};

class UnreportedOutcomes {
 public:
  // Bounds the memory a gateway that refuses every report can make us hold;
  // past it the oldest outcome is given up (and logged).
  static constexpr std::size_t kMaxKept = 64;

  // Keeps the outcome of `command_id`, replacing an older one of the same id.
  void keep(const std::string& command_id, OutcomeReport report);
  // The kept outcome of `command_id`, if any.
  std::optional<OutcomeReport> find(const std::string& command_id) const;
  // The ids kept, oldest first.
  std::vector<std::string> ids() const;
  // Forgets the outcome of `command_id` (the gateway took it).
  void drop(const std::string& command_id);
  bool empty() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::pair<std::string, OutcomeReport>> kept_;
};

}  // namespace vesk::client_runtime

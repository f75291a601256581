/*
 * Matches each posted outcome with the sender armed under its command id.
 */
#include "client-core/handlers/outcome_posted.h"

#include <utility>

namespace vesk::handlers {

runtime::OneshotReceiver<bool> OutcomePostedSignals::arm(const std::string& command_id) {
  auto [tx, rx] = runtime::make_oneshot<bool>();
  std::lock_guard lock(mu_);
  pending_.insert_or_assign(command_id, std::move(tx));
  return std::move(rx);
}

void OutcomePostedSignals::posted(const std::string& command_id) {
  // Outlives the locked block, so the send runs after the mutex is released.
  runtime::OneshotSender<bool> tx;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(command_id);
    if (it == pending_.end()) return;
    tx = std::move(it->second);
    // A repeated post then finds nothing.
    pending_.erase(it);
  }
  (void)tx.send(true);
}

}  // namespace vesk::handlers

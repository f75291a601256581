#pragma once

#include <deque>
#include <string>
#include <vector>

#include "client-core/outbox/event_outbox.h"

namespace vesk::outbox {

// The idempotency keys of these events, in their order.
inline std::vector<std::string> keys(const std::deque<OutboxEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.idempotency_key);
  return out;
}

}  // namespace vesk::outbox

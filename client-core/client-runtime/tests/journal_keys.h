#pragma once

#include <string>
#include <vector>

#include "client-core/run-journal/run_journal.h"

namespace vesk::client_runtime::testing {

// The run journal's keys of these command ids, in the same order.
inline std::vector<std::string> keys_of(const std::vector<std::string>& ids) {
  std::vector<std::string> keys;
  for (const auto& id : ids) keys.push_back(run_journal::id_key(id));
  return keys;
}

}  // namespace vesk::client_runtime::testing

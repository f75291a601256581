#pragma once
// What the device state report asks the local-model hosts. The daemon builds
// the concrete runtime (one over every local model server it knows) and hands
// it to the client runtime once, right after construction; the model servers'
// folder implements it without linking the client runtime.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <vector>

#include "json/core/value.h"

namespace vesk::session {

// What the local hosts listed: a bounded number of models, each in a JSON
// form of its own, and how many there were in all.
struct ModelInventory {
  std::vector<json::Value> entries;
  std::uint64_t total = 0;
};

class LocalModelRuntime {
 public:
  virtual ~LocalModelRuntime() = default;
  // The models the local hosts can serve, or nothing when no host answered.
  // Never an error.
  virtual boost::asio::awaitable<std::optional<ModelInventory>> inventory() = 0;
  // A JSON description of the model host, or nothing. Never an error.
  virtual boost::asio::awaitable<std::optional<json::Value>> runtime_status() = 0;
};

}  // namespace vesk::session

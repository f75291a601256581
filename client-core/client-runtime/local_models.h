#pragma once
// The client runtime's view of the local-model hosts: what the device state
// report asks them. The daemon builds the concrete runtime (one over every
// local model server it knows) and hands it to the client runtime once,
// right after construction.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <vector>

#include "client-core/client-runtime/session_vocabulary.h"
#include "json/core/value.h"

namespace vesk::client_runtime {

class LocalModelRuntime {
 public:
  virtual ~LocalModelRuntime() = default;
  // The models the local hosts can serve, each in a JSON form of its own; or
  // nothing when no host answered. Never an error.
  virtual boost::asio::awaitable<std::optional<std::vector<json::Value>>> inventory() = 0;
  // A JSON description of the model host, or nothing. Never an error.
  virtual boost::asio::awaitable<std::optional<json::Value>> runtime_status() = 0;
};

}  // namespace vesk::client_runtime

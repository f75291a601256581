#pragma once
// What the device state report carries about the local model hosts: the
// models they offer and the host's facts. Asking a model server can take
// seconds (three requests with their own time limits, then nvidia-smi), and
// a server busy with an inference answers late; the session loop, which
// posts the report between two pulls, must not wait for that. So the facts
// are gathered by a task of their own, on the report's schedule, and each
// report carries the latest gathered: only the first report after start
// waits for the first gathering.

#include <boost/asio/awaitable.hpp>

#include <mutex>
#include <optional>
#include <vector>

#include "base/runtime/sync.h"
#include "base/runtime/wake.h"
#include "client-core/client-runtime/session_vocabulary.h"
#include "json/core/value.h"

namespace vesk::client_runtime {

// One gathering's answers; a member is absent when the hosts gave none.
struct LocalModelFacts {
  std::optional<session::ModelInventory> models;  // the report's localModels and localModelsTotal
  std::optional<json::Value> hardware;             // the report's hardware
};

// Asks `runtime` for its inventory, then for its status.
boost::asio::awaitable<LocalModelFacts> gather_local_model_facts(LocalModelRuntime& runtime);

// The latest facts, shared by the gathering task (run) and the loop that
// reports them.
class LatestLocalModelFacts {
 public:
  // The facts of the last gathering that ended; none before the first.
  std::optional<LocalModelFacts> latest() const;
  // The latest facts, once the first gathering has ended.
  boost::asio::awaitable<LocalModelFacts> first();
  // Asks for one more gathering after the one running, if any (asks that
  // come before it starts make one gathering together).
  void want_fresh() { wanted_.notify(); }

  // The gathering task: gathers at once, then after every want_fresh; runs
  // until it is cancelled.
  boost::asio::awaitable<void> run(LocalModelRuntime& runtime);

 private:
  mutable std::mutex mu_;
  std::optional<LocalModelFacts> latest_;  // guarded by mu_
  runtime::AsyncEvent gathered_;           // set once the first gathering ended
  runtime::WakeSignal wanted_;
};

}  // namespace vesk::client_runtime

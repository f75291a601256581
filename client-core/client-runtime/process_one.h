#pragma once
// Command admission: the one step of the session loop that takes a pulled
// command from "the gateway asked" to "reported". process_one runs the gates
// in a fixed order, the first refusal ending it:
//
//   0. record the command in the health snapshot;
//   1. the two kinds the session serves itself (operator.session.set,
//      module.reconcile) leave here, past every other gate, once in the run
//      journal (as in step 7);
//   2. the device policy of the command's project for the kind's capability;
//   3. operator roles and consent (evaluation, password flow, live prompt
//      over the tray link, auto-deny without a tray);
//   4. inspect kinds must be declared in the agent's manifest;
//   5. the signed policy decision, where enforced, and the admission floor
//      write after a pass;
//   6. a handler registered for the kind;
//   7. the command put in the run journal, flushed (a journal that cannot
//      take it refuses the command, not terminal: it did not run);
//   8. dispatch, handing the handler the poll start.
//
// Refusals are not errors: a refused command is reported failed to the
// gateway and the call succeeds. The call fails only when a report cannot
// be posted or, after a handler ran, the health file cannot be written; the
// loop decides what follows.
//
// Locks: the device-policy state is read-locked only to copy the policy; the
// admission state is held exclusively from the anchor check to the nonce
// record and released before the floor file is written; the time anchor is
// write-locked only for the store. Nothing is locked while the tray link,
// the password flow or the handler run.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "base/error/result.h"
#include "client-core/client-runtime/session_vocabulary.h"
#include "client-core/command/command.h"
#include "client-core/health/health_snapshot.h"
#include "client-core/client-runtime/client_runtime.h"
#include "client-core/session/state.h"

namespace vesk::client_runtime {

// The wall-clock time (Unix milliseconds) and the monotonic instant the loop
// read just before the pull that delivered the command; dispatch hands it to
// the handler as the pull's start.
using PollStart = TimeAnchor;

// What a test may change about admission; the daemon uses the defaults.
struct AdmissionOptions {
  // How long a live consent prompt waits for the tray's decision.
  std::chrono::nanoseconds consent_reply_timeout = std::chrono::seconds(35);
};

// Admits, runs and reports one command. `health` is the loop's snapshot,
// which this call updates (last command fields, counters) and, after a
// handler ran, writes to the health file. `capability_token` is the bearer
// of the reports (that of the last successful connect).
[[nodiscard]] boost::asio::awaitable<Result<void>> process_one(ClientRuntime& rt, command::DeviceCommand command,
                                                               health::HealthSnapshot& health,
                                                               PollStart poll_started,
                                                               std::string capability_token);
[[nodiscard]] boost::asio::awaitable<Result<void>> process_one(ClientRuntime& rt, command::DeviceCommand command,
                                                               health::HealthSnapshot& health,
                                                               PollStart poll_started,
                                                               std::string capability_token,
                                                               AdmissionOptions options);

}  // namespace vesk::client_runtime

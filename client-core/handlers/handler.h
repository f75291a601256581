#pragma once
// The handler side of command dispatch: what a handler yields and the
// interface every command kind's handler implements.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/error/error.h"
#include "base/log/peer_log.h"
#include "client-core/command/command.h"
#include "json/core/value.h"

namespace vesk::handlers {

// Carried out; `result` is the response payload for the gateway.
struct Completed {
  json::Value result;
};
// The failures below may carry a public code beside their message: the short
// lower-case word an inspection command's audit line keeps instead of the
// message, which may hold a command line or a path ("path-not-allowed").
// Empty: none, audited as "handler-error". Only inspection handlers set it.

// Failed in a way that may succeed when the command is offered again.
struct Failed {
  std::string message;
  std::string code = {};
};
// Cannot be carried out as sent (e.g. the payload does not validate); terminal.
struct Invalid {
  std::string message;
  std::string code = {};
};
// A local rule of the handler refused it (e.g. a path outside what the agent
// allows); terminal.
struct Denied {
  std::string message;
  std::string code = {};
};
// Terminal failure that also carries a result (as a rule an outcome record
// with outcome "rejected").
struct Rejected {
  std::string message;
  json::Value result;
  std::string code = {};
};
// An error of the client core (a CoreError) raised while carrying the
// command out; not terminal.
struct CoreFailure {
  Error error;
};

using HandlerOutput = std::variant<Completed, Failed, Invalid, Denied, Rejected, CoreFailure>;

// A start stamp: the wall-clock time (Unix milliseconds) and the monotonic
// instant taken together.
struct TimeAnchor {
  std::int64_t wall_ms = 0;
  std::chrono::steady_clock::time_point taken_at{};
};

// What the dispatcher knows about one command beyond the command itself.
struct Dispatch {
  // Taken just before the pull that delivered the command. Absent when the
  // command did not come through a pull (a direct call).
  std::optional<TimeAnchor> pull_started;
  // The log as the command's sender (the gateway, for a pulled one) pays
  // for it, chosen once by the dispatcher: every line the command causes in
  // its handler (its payload refused, its data unreadable, what was done
  // for it) is written through it and so charged to the sender's share,
  // with the command's id as command::logged_id shows it. Without a share:
  // a direct call, whose lines are the agent's own.
  log::PeerLog log;
};

// One object per supported kind, created at start-up and shared by every
// command of its kind; it must be safe to call from any runtime thread.
class CommandHandler {
 public:
  virtual ~CommandHandler() = default;

  // The operation that carries `command` out. Calling this does no work: the
  // work happens while the caller awaits the result. The operation may refer
  // to `command` until it completes, so the caller keeps it alive that long;
  // `dispatch` is taken by value, so the operation owns its copy.
  virtual boost::asio::awaitable<HandlerOutput> handle(const command::DeviceCommand& command, Dispatch dispatch) = 0;
};

}  // namespace vesk::handlers

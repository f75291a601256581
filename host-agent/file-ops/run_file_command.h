#pragma once
// The one shape of the file commands: gate → root → apply on the blocking
// pool.
//   1. the authority gate (gate.h), the payload read into the caller's own
//      variable on the way;
//   2. the root: the payload's rootId looked up for the command's project
//      with the command's grant (roots.h); a root that is not authorised
//      ends the command with the command's own refusal (the root is
//      held, and judged against the agent's own places, by the apply:
//      held_root.h);
//   3. the apply: everything the command does to the journal and the disk,
//      one call on the blocking pool with the root's configured path; an
//      exception it ends with becomes "<cmd>.io: <text>", retryable, like
//      any other I/O failure of the command.
// file.mkdir and file.remove are exactly this. file.deliver passes the same
// gate steps (worded as its rejected results, its time window between
// them), looks its root up the same way, and has its download between the
// root and the write.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "client-core/command/command.h"
#include "client-core/handlers/handler.h"
#include "client-core/session/gateway_session.h"
#include "client-core/session/state.h"
#include "host-agent/file-ops/errors.h"
#include "host-agent/file-ops/gate.h"
#include "host-agent/file-ops/roots.h"

namespace vesk::runtime {
class BlockingPool;
}

namespace vesk::file_ops {

// What one command brings to the run.
struct FileCommandSteps {
  FileCommand command = FileCommand::Mkdir;
  // Gate step 2: reads and checks the payload into the caller's variable.
  PayloadCheck read_payload;
  // The payload's rootId; asked only once the payload was read.
  std::function<std::string()> root_id;
  Grant grant = Grant::Deliver;
  // The output when the root is not authorised.
  handlers::HandlerOutput root_refused;
  // Step 3; runs on the blocking pool.
  std::function<handlers::HandlerOutput(const GatePass& pass, const std::filesystem::path& root)> apply;
};

// What the run needs of the agent; all must outlive it.
struct FileCommandServices {
  const session::SharedGatewaySession& session;
  const session::SharedDevicePolicyState& policy_state;
  runtime::BlockingPool& blocking;
};

// The whole command; never fails otherwise than through its output.
boost::asio::awaitable<handlers::HandlerOutput> run_file_command(const FileCommandSteps& steps,
                                                                 const FileCommandServices& services,
                                                                 const command::DeviceCommand& cmd);

// Step 3 by itself.
boost::asio::awaitable<handlers::HandlerOutput> apply_blocking(runtime::BlockingPool& blocking, FileCommand command,
                                                               std::function<handlers::HandlerOutput()> apply);

}  // namespace vesk::file_ops

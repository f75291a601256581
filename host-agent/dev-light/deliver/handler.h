#pragma once
// devlight.workspace.deliver: writes one file into, or deletes one file
// from, the dev-light workspace of the command's project. The workspace
// folder comes from the live assignment of the dev-light watch module to the
// project, never from the command. In order (the first refusal ends the
// command):
//
//   the kind, the payload and its field rules        plain terminal refusals
//   the secret deny list on the path                 coded, "after_fix"
//   the project id, the workspace root, the
//   protected folders                                plain terminal refusals
//   delete: the removal of one regular file
//   write: the capability token of the live session  coded, "after_fix"
//   the redemption at the kernel (15 s, answer at most 1 MiB, bound to this
//   delivery), the download address (http or https), the download (its
//   stated length must be sizeBytes; silence is bounded by the stall limit
//   only), streamed into the delivery write, which verifies size and digest
//   and publishes without replacing anything
//
// Coded refusals are terminal failures carrying the rejected result JSON.
// Nothing on disk changes before the removal or the write. The capability
// token, the download session token and the download address never reach a
// log line or an error text.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "base/time/clock.h"
#include "client-core/command/command.h"
#include "client-core/dev-light/rules/protected_roots.h"
#include "client-core/handlers/handler.h"
#include "client-core/session/gateway_session.h"
#include "client-core/session/state.h"
#include "host-agent/dev-light/workspace/workspace_rules.h"
#include "json/core/value.h"

namespace vesk::runtime {
class BlockingPool;
class Sleeper;
}

namespace vesk::dev_light::deliver_command {

// What the daemon gives the handler. Every member must be set.
struct DeliverContext {
  // The kernel base URL as derived at start; only its origin is used.
  std::string kernel_base_url;
  std::shared_ptr<session::SharedDevicePolicyState> policy_state;  // the live module set
  session::GatewaySessionHandle session;
  // Where the redemption's answer is counted: the session's own
  // (session::SharedClientState::answer_costs).
  std::shared_ptr<session::AnswerCosts> answer_costs;
  runtime::BlockingPool* blocking = nullptr;
  // Chunk waits of the download; its clock dates the results.
  runtime::Sleeper* sleeper = nullptr;
  // The longest the download may stay silent: before its head and between
  // two pieces of its body. The download has no other time limit.
  std::chrono::milliseconds download_stall_limit = std::chrono::seconds(60);
  // Read afresh for every command: the user's home folder (absent when
  // unknown) and what the protected list is built from.
  std::function<std::optional<std::string>()> home;
  std::function<rules::ProtectedSources()> protected_sources;
};

// The payload; the texts are used as received.
struct DevLightWorkspaceDeliverPayload {
  std::string delivery_id;
  std::string root_id;
  std::string relative_path;
  std::string op = "write";
  std::optional<std::string> download_session_token;  // a secret: never logged
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size_bytes;
};

// Reads the payload strictly (unknown or repeated members refused; an
// array of three to seven values in member order read alike); the error is
// the reader's text.
Result<DevLightWorkspaceDeliverPayload> read_payload(const json::Value& payload);
// The first field rule the payload breaks, as its reason text.
std::optional<std::string> field_rule_violation(const DevLightWorkspaceDeliverPayload& payload);

enum class DeliverDisposition { Written, AlreadyPresent, Deleted, AlreadyAbsent };

// The result of a completed delivery, keys in ascending order at every
// level; `sha256` (written lower-cased) and `size_bytes` only for a write.
json::Value verified_result(std::string_view delivery_id, std::string_view root_id, std::string_view relative_path,
                            std::string_view op, const std::optional<std::string>& sha256,
                            std::optional<std::uint64_t> size_bytes, DeliverDisposition disposition,
                            const Clock& clock);

// The coded refusal for a failure of the delivery write or the removal
// (a FileOpError; anything else counts as an I/O failure).
handlers::HandlerOutput rejected_result(const Error& error, const Clock& clock);

class DevLightWorkspaceDeliverHandler final : public handlers::CommandHandler {
 public:
  // Checks the kernel base URL and builds the handler's HTTP client (10 s to
  // connect, no overall limit).
  static Result<std::unique_ptr<DevLightWorkspaceDeliverHandler>> create(DeliverContext context);
  ~DevLightWorkspaceDeliverHandler() override;

  boost::asio::awaitable<handlers::HandlerOutput> handle(const command::DeviceCommand& command,
                                                         handlers::Dispatch) override;

  struct State;

 private:
  explicit DevLightWorkspaceDeliverHandler(std::shared_ptr<const State> state);
  std::shared_ptr<const State> state_;
};

}  // namespace vesk::dev_light::deliver_command

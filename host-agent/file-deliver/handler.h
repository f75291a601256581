#pragma once
// file.deliver: places one file, prepared on the server side, into an
// authorised root. The command carries a download session token, not the
// file. In order (the first refusal ends the command):
//
//   the kind, the payload, the project id             plain terminal refusals
//   the pull-start timing, the authority lease, the
//   server's snapshot, the lease's liveness           coded, "after_fix"
//   the window: notAfterMs - servedAtMs must exceed the 10 s margin; what
//   is left after the margin, counted from the pull-start timing, bounds
//   every later step (checked again before the redemption, before the
//   download and while writing)
//   the root (deliver grant)                          plain terminal refusal
//   the capability token of the live session          coded, "after_fix"
//   the redemption: POST <kernel>/api/p/<project>/project-drive/delivery/
//   redeem with the token, 15 s; its answer (at most 1 MiB) must be bound to
//   exactly this delivery and name an http(s) download address
//   the download: GET of that address, bounded as a whole by the window;
//   the head and then each piece of the body must come within the stall
//   limit (60 s); streamed into the delivery write, which verifies size and
//   digest and publishes without replacing anything
//   a written file is recorded in the provenance journal; a failure there
//   is only logged (the file stays delivered, but file.remove cannot take it
//   back)
//
// Coded results are terminal failures whose message is the detail and whose
// result is the rejected result JSON (results.h); the retry word tells the
// gateway what a new command could achieve. One redemption and one GET per
// command; nothing is retried inside it.
//
// The capability token, the download session token and the download address
// (whose query is its credential) never reach a log line or an error text.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/error/result.h"
#include "client-core/command/command.h"
#include "client-core/handlers/handler.h"
#include "client-core/session/gateway_session.h"
#include "client-core/session/state.h"
#include "platform/fs/held_folder.h"

namespace vesk::runtime {
class BlockingPool;
class Sleeper;
}

namespace vesk::file_deliver {

enum class DeliverSetupErrc { KernelUrl = 0, HttpClient = 1 };
constexpr std::string_view error_domain(DeliverSetupErrc) { return "file_deliver::setup"; }

// What the daemon gives the handler. Every pointer must be set.
struct DeliverContext {
  // The kernel base URL as derived at start (trailing "/" allowed); only its
  // scheme, host and port are used.
  std::string kernel_base_url;
  // The journals' folder beside the health file, reached through the held
  // health file's folder; made by the journal store.
  platform::fs::HeldFolder provenance_dir;
  // The admitted desired modules, where the roots are looked up.
  std::shared_ptr<session::SharedDevicePolicyState> policy_state;
  session::GatewaySessionHandle session;
  // Where the redemption's answer is counted: the session's own
  // (session::SharedClientState::answer_costs).
  std::shared_ptr<session::AnswerCosts> answer_costs;
  runtime::BlockingPool* blocking = nullptr;  // the runtime's blocking pool
  // Chunk waits of the download; its clock evaluates the window and dates
  // the results.
  runtime::Sleeper* sleeper = nullptr;
  // The longest the download may stay silent: before its head, and between
  // two pieces of its body.
  std::chrono::milliseconds download_stall_limit = std::chrono::seconds(60);
};

class FileDeliverHandler final : public handlers::CommandHandler {
 public:
  // Checks the kernel base URL ("KERNEL_BASE_URL must use http or https",
  // "KERNEL_BASE_URL must not contain credentials", or that it does not
  // parse) and builds the handler's own HTTP client (10 s to connect, no
  // overall default; failure "file.deliver http client: <text>").
  static Result<std::unique_ptr<FileDeliverHandler>> create(DeliverContext context);
  ~FileDeliverHandler() override;

  // The window is counted from `dispatch.pull_started`; without it the
  // command is refused ("file.deliver.no_pull_timing").
  boost::asio::awaitable<handlers::HandlerOutput> handle(const command::DeviceCommand& command,
                                                         handlers::Dispatch dispatch) override;

  struct State;

 private:
  explicit FileDeliverHandler(std::shared_ptr<const State> state);
  std::shared_ptr<const State> state_;
};

}  // namespace vesk::file_deliver

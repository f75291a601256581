#pragma once
// How a command's end becomes its one report to the gateway: a handler's
// output, a refusal of the admission gates or a built-in's result is posted
// as completed or failed (with the terminal flag that tells the gateway
// whether offering the command again can help), inspect kinds get their
// audit line first, and the health snapshot counts what was posted.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "client-core/client-runtime/session_vocabulary.h"
#include "client-core/command/command.h"
#include "client-core/handlers/handler.h"
#include "client-core/health/health_snapshot.h"
#include "client-core/client-runtime/client_runtime.h"
#include "json/core/value.h"

namespace vesk::client_runtime {

// A refusal of the admission gates: posted failed with its message and
// terminal flag, without payload.
struct Refusal {
  std::string message;
  bool terminal = true;
  // Inspect kinds refused by consent, the manifest or the signed decision
  // get an audit line (policy refused, duration 0, the message itself as error).
  bool audited = false;
};

// What one command's report needs besides the runtime.
struct ReportContext {
  const command::DeviceCommand& command;
  health::HealthSnapshot& health;
  const std::string& capability_token;
};

// Every post below that the gateway does not take keeps its outcome in
// rt.unreported (see report_again). One the gateway takes is forgotten
// there at once, and in its file with the next write of either store (the
// next command's record in the run journal, the next outcome kept, or the
// loop's write when it idles or ends): a report costs one trip to the
// blocking pool, not two. Lost to a kill meanwhile, the forget only posts
// the outcome once more after the next start, which the gateway answers as
// already held.

// Posts a refusal (the audit line first when it has one; a lost audit line
// is dropped silently) and counts it. Errors: the post's.
[[nodiscard]] boost::asio::awaitable<Result<void>> report_refusal(ClientRuntime& rt, const ReportContext& ctx,
                                                                  Refusal refusal);

// Posts a built-in's output and counts it. No audit line, no health file.
// The built-in was on record in the run journal: its finish is noted there
// in the same write that keeps its outcome before the post.
[[nodiscard]] boost::asio::awaitable<Result<void>> report_builtin(ClientRuntime& rt, const ReportContext& ctx,
                                                                  handlers::HandlerOutput output);

// Posts a handler's output (inspect kinds: the audit line first, with the
// time the handler took), counts it and writes the health file. Its finish
// is noted in the run journal as a built-in's is; its forget, once taken,
// is written before the post counts as made: a handler may end the process
// then (restart, update). Errors: the post's, then the health file's.
[[nodiscard]] boost::asio::awaitable<Result<void>> report_handler_output(ClientRuntime& rt, const ReportContext& ctx,
                                                                         handlers::HandlerOutput output,
                                                                         std::chrono::milliseconds handler_time);

// Writes to their file what the kept outcomes changed since their last
// save, if anything (the forgets of outcomes the gateway took), without
// waiting for the disk; a failure is logged and left to the next save.
// Blocking.
void write_kept_changes(UnreportedOutcomes& kept);
// The same on the blocking pool, when anything waits to be written.
[[nodiscard]] boost::asio::awaitable<void> save_kept_changes(ClientRuntime& rt);

// How a kept outcome's failed re-post is taken.
enum class RepostFailure {
  // A network error or 401: no report goes through now; posting the other
  // kept outcomes waits for the next try.
  Session,
  // Any other 4xx but 408 and 429, or a request the client refuses to send
  // (an id too long for any URL): the gateway will never take this outcome;
  // it is given up with one warning, and the others are posted.
  Refused,
  // Anything else (5xx, 408, 429, ...): this outcome may go through later;
  // it stays kept, and the others wait for the next try too.
  Transient,
};
RepostFailure classify_repost_failure(const Error& error);

// A completion answered 409 counts as taken, as a failure answered 409 does:
// the gateway holds an outcome for the command already.

// Posts the answer an offer of `command_id` gets (see answer_for_offer):
// its kept or given-up outcome again, forgotten once the gateway took it, or
// the failure that says its outcome was lost or the run journal is damaged
// (nothing when the command may run). A kept outcome refused for good is
// given up (a warning; see UnreportedOutcomes::give_up) and the refusal is
// the error. Errors: the post's; a given-up outcome stays given up, a kept
// one stays kept after a Session or Transient failure.
//
// A retryable failure the gateway takes (on any post) releases its command
// in the run journal: the gateway may offer it again to have it run.
[[nodiscard]] boost::asio::awaitable<Result<void>> report_again(ClientRuntime& rt, const std::string& command_id,
                                                                health::HealthSnapshot& health,
                                                                const std::string& capability_token);
// The same for every kept outcome (given-up ones aside), oldest first. An
// outcome refused for good is given up and the next is posted; the first
// Session or Transient failure ends the round and is the result.
// `except` (when given) is left for another time: the command whose own
// post has just failed.
[[nodiscard]] boost::asio::awaitable<Result<void>> report_all_again(ClientRuntime& rt,
                                                                    health::HealthSnapshot& health,
                                                                    const std::string& capability_token,
                                                                    const std::string* except = nullptr);

}  // namespace vesk::client_runtime

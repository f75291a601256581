/*
 * Commits an announced overlay with one POST, sorts the outcome into a parsed response or a
 * classed failure, and can afterwards check that the workspace still matches. complete_overlay
 * turns the sequence number and any rebase into the request body, then reads a success body or
 * quotes a refusal. post_commit_rescan is a separate step that takes the base pin and manifest
 * hash to compare with; the two share no state and hand failures back as values.
 */
#include "client-core/dev-light/sandbox/completion.h"

#include "json/core/bounded.h"

#include <fcntl.h>

#include <exception>

#include "base/runtime/blocking.h"
#include "base/text/utf8.h"
#include "client-core/dev-light/base/base_pin.h"
#include "client-core/dev-light/snapshot/snapshot.h"
#include "client-core/http/bearer.h"
#include "client-core/http/status.h"
#include "client-core/transport/request.h"
#include "platform/fd/unique_fd.h"
#include "platform/fs/fs.h"
#include "platform/held-root/held_root.h"

namespace vesk::dev_light::sandbox {
namespace {

constexpr std::size_t kQuotedBodyChars = 200;

struct CompleteCheckpointBody {
  std::string api_version{kSandboxApiVersion};
  std::string expected_current_base_hash;
  std::string expected_version;
  std::string sandbox_id;
  std::string target_base_hash;
};
struct CompleteRequestBody {
  std::optional<CompleteCheckpointBody> checkpoint;  // omitted when absent
  std::uint64_t snapshot_seq = 0;
};

// Declared in ascending key order: the body is an ordered map.
auto json_describe(json::Of<CompleteCheckpointBody>) {
  using B = CompleteCheckpointBody;
  return json::record<B>("CompleteCheckpointBody", json::required("apiVersion", &B::api_version),
                         json::required("expectedCurrentBaseHash", &B::expected_current_base_hash),
                         json::required("expectedVersion", &B::expected_version),
                         json::required("sandboxId", &B::sandbox_id),
                         json::required("targetBaseHash", &B::target_base_hash));
}
auto json_describe(json::Of<CompleteRequestBody>) {
  using B = CompleteRequestBody;
  return json::record<B>("CompleteRequestBody", json::optional("checkpoint", &B::checkpoint),
                         json::required("snapshotSeq", &B::snapshot_seq));
}

// The code is kept as a raw JSON value so that a body whose code is a number or an object still
// reads; is_reassess_required looks at its type afterwards.
struct CodeOnly {
  json::Value code;
};
auto json_describe(json::Of<CodeOnly>) {
  return json::record<CodeOnly>("CodeOnly", json::optional("code", &CodeOnly::code));
}

// What the sandbox's answer to a complete may hold: its checkpoint echo
// and states.
constexpr http::AnswerBounds kCompleteAnswer{1024 * 1024, 16384};

CompleteFailure ambiguous(std::string text) { return {CompleteFailure::Kind::Ambiguous, std::move(text)}; }

}  // namespace

Result<std::optional<CheckpointEcho>> read_checkpoint_echo(std::string_view text) {
  return json::read_text<std::optional<CheckpointEcho>>(text);
}

Result<CompleteResponse> read_complete_response(std::string_view body) {
  return json::read_bounded<CompleteResponse>(body, kCompleteAnswer.values);
}

bool is_reassess_required(std::string_view body) {
  json::ParseOptions options;
  options.shape = json::Shape::names({"code"});
  options.max_values = kCompleteAnswer.values;
  auto value = json::parse(body, options);
  // Records can also be read from an array of their values, so without the object test a bare
  // array holding the code text could pass. Each failed step here gives false, which
  // complete_overlay reports as Declined.
  if (!value.ok() || !value->is_object()) return false;
  auto code = json::read_value<CodeOnly>(*value);
  if (!code.ok()) return false;
  const std::string* s = code->code.if_string();
  return s != nullptr && *s == "sandbox_checkpoint_reassess_required";
}

std::string complete_request_body(std::uint64_t snapshot_seq, const std::optional<LifecycleRebaseNeeded>& rebase) {
  CompleteRequestBody body;
  body.snapshot_seq = snapshot_seq;
  // Without a rebase, sequence 7 gives {"snapshotSeq":7}. With one, the expected hash and version
  // are those the sandbox had when it was resolved, so the request names the state it means to
  // move from.
  if (rebase) {
    CompleteCheckpointBody cp;
    cp.expected_current_base_hash = rebase->current_base_hash;
    cp.expected_version = rebase->sandbox_version;
    cp.sandbox_id = rebase->sandbox_id;
    cp.target_base_hash = rebase->target_base_hash;
    body.checkpoint = std::move(cp);
  }
  return json::to_text(body);
}

boost::asio::awaitable<CompleteResult> complete_overlay(transport::GatewayTransport road, std::string upload_base,
                                                        std::string token, std::uint64_t snapshot_seq,
                                                        std::optional<LifecycleRebaseNeeded> rebase) {
  http::Request request = http::bearer_request({.method = "POST",
                                                     .url = upload_base + "/overlays/complete",
                                                     .token = token,
                                                     .json_body = complete_request_body(snapshot_seq, rebase),
                                                     .answer = kCompleteAnswer});
  auto sending = transport::exchange(road, "dev-light overlays/complete", std::move(request), kCompleteAnswer);
  auto answer = co_await std::move(sending);
  // A failed exchange does not show whether the server received the request and committed, so it
  // is Ambiguous and not Declined.
  if (!answer.ok()) {
    // A 2xx body past the size limit was an answer that cannot be read.
    if (answer.error().is(http::HttpErrc::TooLarge)) {
      co_return ambiguous("unreadable complete response body: " + answer.error().message());
    }
    co_return ambiguous("complete request failed: " + answer.error().message());
  }
  const int status = answer->status;
  if (http::is_success(status)) {
    // The server reported success, so an unreadable receipt does not mean that nothing was
    // committed; Declined would say the wrong thing here.
    auto read = transport::read_answer<CompleteResponse>(road, answer->body, kCompleteAnswer);
    if (!read.ok()) co_return ambiguous("unreadable complete response body: " + read.error().message());
    co_return std::move(*read);
  }
  // The body may hold any bytes, so it is made valid UTF-8 before the excerpt is cut from it.
  const std::string body = text::to_utf8_lossy(answer->body);
  std::string excerpt(text::utf8_prefix(body, kQuotedBodyChars));
  // Both the status and the code are needed: a 409 with another code falls through to Declined.
  // The test reads the whole raw body, since the excerpt may end before the code.
  if (status == 409 && is_reassess_required(answer->body)) {
    co_return CompleteFailure{CompleteFailure::Kind::ReassessRequired, std::move(excerpt)};
  }
  co_return CompleteFailure{CompleteFailure::Kind::Declined,
                            "complete " + http::status_line(status) + ": " + excerpt};
}

// The pin is read from disk anew on each call. Comparing the commits as optionals makes two absent
// ones equal, while an absent and a present one differ.
bool pin_still_binds(const rules::OwnedFolder& root, const base::BaseRef& pin) {
  const std::optional<base::BaseRef> on_disk = base::read_base_pin_below(root);
  return on_disk && on_disk->canonical_manifest_hash == pin.canonical_manifest_hash &&
         on_disk->canonical_commit_sha == pin.canonical_commit_sha;
}

boost::asio::awaitable<RescanVerdict> post_commit_rescan(runtime::BlockingPool& blocking_pool,
                                                         std::shared_ptr<const rules::OwnedFolder> workspace_root,
                                                         base::BaseRef b_old, std::string expected_manifest_hash,
                                                         base::PathLimits limits) {
  if (!workspace_root) co_return RescanUnsettled{"the workspace root is gone on the post-commit rescan"};
  // Walked as the workspace's owner, through the folder held.
  auto walk = [root = workspace_root, limits = std::move(limits)]() -> Result<snapshot::WorkspaceSnapshot> {
    // The root opened through the one way below it, and walked by that
    // descriptor (the walk passes the agent's places by).
    VESK_ASSIGN_OR_RETURN(platform::fd::UniqueFd held, root->open_root(O_PATH | O_DIRECTORY));
    // The task owns its share of the root and its copy of the limits, so a pool thread can walk
    // without relying on the coroutine's locals.
    return platform::fs::as_root_owner(*root, [&] { return snapshot::snapshot_workspace(held.get(), limits); });
  };
  auto walking = runtime::run_blocking_caught(blocking_pool, std::move(walk));
  runtime::Caught<Result<snapshot::WorkspaceSnapshot>> walked = co_await std::move(walking);
  // Two layers can fail: the outer when the task did not run to its end, the inner when opening or
  // walking the root returned an error. Neither shows that the tree changed, so both are
  // RescanWalkFailed.
  if (!walked.ok()) co_return RescanWalkFailed{"post-commit manifest walk join error: " + walked.failure};
  if (!walked->ok()) co_return RescanWalkFailed{"post-commit manifest walk: " + walked->error().message()};
  const snapshot::WorkspaceSnapshot& tree = **walked;
  // The walk returned but flagged an error in the tree, so its manifest hash is not worth
  // comparing.
  if (tree.error) co_return RescanUnsettled{"the working tree is mid-write on the post-commit rescan"};
  // Checked after the walk, so a pin replaced while the files were being walked is noticed too.
  if (!pin_still_binds(*workspace_root, b_old)) {
    co_return RescanUnsettled{"the on-disk base pin no longer binds B_old (missing/torn/changed) on the rescan"};
  }
  if (tree.manifest_hash != expected_manifest_hash) {
    co_return RescanUnsettled{"the working tree changed after the checkpoint committed"};
  }
  co_return RescanSettled{};
}

}  // namespace vesk::dev_light::sandbox

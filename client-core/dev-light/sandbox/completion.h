#pragma once
// The last server step of a checkpoint: committing the announced overlay,
// with its failures sorted into the three classes the ride acts on, and the
// rescan that confirms, after a checkpoint on a drifted base, that the pin
// and the working tree are still what was checkpointed.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error/result.h"
#include "base/runtime/blocking_pool.h"
#include "client-core/dev-light/base/base_records.h"
#include "client-core/dev-light/rules/held_root.h"
#include "client-core/dev-light/sandbox/sandbox_resolve.h"
#include "client-core/transport/transport.h"
#include "json/core/record.h"

namespace vesk::dev_light::sandbox {

// The checkpoint receipt of a completion. Nothing here checks it: every
// comparison with the ride belongs to the ride.
struct CheckpointEcho {
  std::string api_version;
  std::string sandbox_id;
  std::string version;
  std::string builder_job_id;
  std::string composed_hash;
  std::string current_base_hash;
  std::string target_base_hash;
  std::string state;
  bool already_complete = false;

  bool operator==(const CheckpointEcho&) const = default;
};

struct CompleteResponse {
  std::optional<std::string> composed_manifest_hash;
  std::optional<std::string> builder_job_id;
  std::optional<CheckpointEcho> checkpoint;
};

inline auto json_describe(json::Of<CheckpointEcho>) {
  using E = CheckpointEcho;
  return json::record<E>("CheckpointEcho", json::required("apiVersion", &E::api_version),
                         json::required("sandboxId", &E::sandbox_id), json::required("version", &E::version),
                         json::required("builderJobId", &E::builder_job_id),
                         json::required("composedHash", &E::composed_hash),
                         json::required("currentBaseHash", &E::current_base_hash),
                         json::required("targetBaseHash", &E::target_base_hash), json::required("state", &E::state),
                         json::required("alreadyComplete", &E::already_complete))
      .refuse_unknown();
}
inline auto json_describe(json::Of<CompleteResponse>) {
  using C = CompleteResponse;
  return json::record<C>("CompleteResponse", json::optional("composedManifestHash", &C::composed_manifest_hash),
                         json::optional("builderJobId", &C::builder_job_id),
                         json::optional("checkpoint", &C::checkpoint));
}

// The `checkpoint` member of a completion answer: null is no receipt, an
// object must be a whole CheckpointEcho (no unknown member).
Result<std::optional<CheckpointEcho>> read_checkpoint_echo(std::string_view text);
// A 2xx completion body; members it does not know are ignored.
Result<CompleteResponse> read_complete_response(std::string_view body);

// True only for a JSON object whose "code" is the string
// "sandbox_checkpoint_reassess_required", exactly.
bool is_reassess_required(std::string_view body);

struct CompleteFailure {
  enum class Kind {
    ReassessRequired,  // 409 with the reassessment code; text: the body's first 200 characters
    Ambiguous,         // the server may or may not have committed
    Declined,          // any other refusal: "complete <status>: <body's first 200 characters>"
  };
  Kind kind;
  std::string text;
};
using CompleteResult = std::variant<CompleteResponse, CompleteFailure>;

// The request body: {"snapshotSeq":N}, with a "checkpoint" object when the
// sandbox must be rebased.
std::string complete_request_body(std::uint64_t snapshot_seq, const std::optional<LifecycleRebaseNeeded>& rebase);

// POST {upload base}/overlays/complete with the preview session's token,
// on the lane's road (its answers counted with the session's). Safe to
// repeat with the same arguments.
boost::asio::awaitable<CompleteResult> complete_overlay(transport::GatewayTransport road, std::string upload_base,
                                                        std::string token, std::uint64_t snapshot_seq,
                                                        std::optional<LifecycleRebaseNeeded> rebase);

// Whether the pin file in the held workspace root `root`, read as its
// owner, still names `pin`: same hash and same commit (both absent counts as
// same), byte for byte. A missing or unreadable pin does not.
bool pin_still_binds(const rules::OwnedFolder& root, const base::BaseRef& pin);

struct RescanSettled {};
struct RescanUnsettled {
  std::string reason;
};
struct RescanWalkFailed {
  std::string reason;
};
using RescanVerdict = std::variant<RescanSettled, RescanUnsettled, RescanWalkFailed>;

// Walks the held workspace root again on the blocking pool, as its owner,
// and checks, in this order, that the walk finished, that the pin still
// names `b_old` and that the tree's manifest hash is
// `expected_manifest_hash`. Writes nothing. `limits` are the ones the push
// walked with, so that the two walks see the same files. A null root (the
// root is missing) is unsettled.
boost::asio::awaitable<RescanVerdict> post_commit_rescan(runtime::BlockingPool& blocking_pool,
                                                         std::shared_ptr<const rules::OwnedFolder> workspace_root,
                                                         base::BaseRef b_old, std::string expected_manifest_hash,
                                                         base::PathLimits limits = {});

}  // namespace vesk::dev_light::sandbox

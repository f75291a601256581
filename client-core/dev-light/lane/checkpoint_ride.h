#pragma once
// One checkpoint ride: the lane's workspace measured, its overlay against
// the pinned base composed and refused locally when it must not leave the
// machine, announced to the upload service, the blobs the service lacks
// uploaded, and the checkpoint completed. With the lane's sandbox switch on
// (tests only) the ride first asks which sandbox takes the checkpoint and may
// secure a checkpoint on a drifted base instead.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error/result.h"
#include "client-core/dev-light/base/base_files.h"
#include "client-core/dev-light/base/base_records.h"
#include "client-core/dev-light/lane/overlay_pusher.h"
#include "client-core/dev-light/lane/push_env.h"
#include "json/core/record.h"

namespace vesk::dev_light::lane {

struct RideOutcome {
  // The four results a push reports as they are carry the same data as
  // the push outcome's.
  // An ordinary checkpoint was completed.
  using Pushed = PushOutcome::Pushed;
  // Nothing needs pushing.
  struct Unchanged {
    bool operator==(const Unchanged&) const = default;
  };
  // The tree or the server did not hold still; nothing durable happened.
  struct Unstable {
    std::string text;
    bool operator==(const Unstable&) const = default;
  };
  // Refused locally; nothing was sent.
  using Rejected = PushOutcome::Rejected;
  // A checkpoint is secured on a sandbox whose base must be rebased by hand.
  using BaseDrifted = PushOutcome::BaseDrifted;
  // Stopped before uploading; recovery is needed.
  using Blocked = PushOutcome::Blocked;
  // A base-drift checkpoint may be half-made on the server.
  struct NeedsRecovery {
    std::string text;
    bool operator==(const NeedsRecovery&) const = default;
  };
  struct Failed {
    std::string text;
    bool operator==(const Failed&) const = default;
  };
  std::variant<Pushed, Unchanged, Unstable, Rejected, BaseDrifted, Blocked, NeedsRecovery, Failed> value;
  bool operator==(const RideOutcome&) const = default;
};

// What the push cycle hands one ride.
struct RideInputs {
  PreviewSession session;  // its upload base and token serve every request
  base::BaseRef pin;             // the workspace's pinned base ("B_old")
  // Shared by the cycle's rides: a base may list half a million files.
  std::shared_ptr<const base::BaseManifest> base_manifest;
  std::uint64_t snapshot_seq = 0;
  bool skip_resolve = false;     // resolve no sandbox in this ride
  bool always_announce = false;  // announce even what the last checkpoint already holds
  bool recovery_pass = false;    // only confirm a checkpoint the sandbox holds; never upload
  // The push's own bytes in the process's peer memory: the sandbox's
  // answers are read within them, taking nothing more.
  std::uint64_t push_bytes = 0;
};

// Runs one ride. `resolved_this_cycle` belongs to the push cycle: the ride
// sets it once a sandbox reply of the cycle passed its checks. Besides its
// requests the ride writes only the lane's observed tree and last checkpoint
// hashes, that flag, and the build receipt of a completed checkpoint.
boost::asio::awaitable<RideOutcome> checkpoint_ride(OverlayPusher& lane, const PushEnv& env,
                                                    RideInputs inputs, bool& resolved_this_cycle);

// The announce request's body: compact JSON, members in ascending key order
// ("base", "deletedPaths", "overlayFiles", "snapshotSeq").
std::string announce_body(const base::BaseRef& pin, const std::vector<std::string>& tombstones,
                          const std::vector<base::SnapshotFile>& overlay_files, std::uint64_t snapshot_seq);

struct MissingBlob {
  std::string sha256;
};
// The announce answer: the blobs the service lacks, in the order to send
// them. Absent means none; unknown members are ignored.
struct AnnounceResponse {
  std::vector<MissingBlob> missing_blobs;
};
inline auto json_describe(json::Of<MissingBlob>) {
  return json::record<MissingBlob>("MissingBlob",
                                   json::required("sha256", &MissingBlob::sha256).at_most(json::kDigestBytes));
}
inline auto json_describe(json::Of<AnnounceResponse>) {
  return json::record<AnnounceResponse>("AnnounceResponse",
                                        json::optional("missingBlobs", &AnnounceResponse::missing_blobs));
}
Result<AnnounceResponse> read_announce_response(std::string_view body);

// The refusal of an announce whose pin names no commit.
std::string pin_without_commit_text(std::string_view manifest_hash);

}  // namespace vesk::dev_light::lane

#pragma once
// OverlayPusher: the dev-light lane of one project. One thing, three
// names: the type is `OverlayPusher`, the folder that holds it and its
// pushes is lane/ (namespace dev_light::lane), and the lines that folder
// logs go to the target `vesk_drovane_client_core::overlay_pusher` (all but
// the lane builder's refusal, which stays with the runtime's lines, see
// lane_factory.h). The names built on "lane" (DevLightLaneRegistry,
// lane_factory, pending_lane, built_lanes) are about these objects.
//
// A lane is shared by the lanes of a supervisor run (which build it once per
// module assignment and run), the lane registry (where the align handler
// finds it) and the push tasks that its doorbell starts. It holds what a
// push needs (project, workspace root, governed validation profile, what it
// reaches the gateway through) and the little state the pushes of one lane
// share: the cached preview session, the hash of the last secured checkpoint
// and of the last measured tree, the lock that lets one push run at a time
// and the doorbell generation.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/runtime/sync.h"

#include "base/error/result.h"
#include "client-core/dev-light/lane/validation_profile.h"
#include "client-core/dev-light/rules/held_root.h"
#include "client-core/dev-light/rules/protected_roots.h"
#include "platform/fd/unique_fd.h"

// Held by shared handle only, so named here without their definitions (the
// runtime that builds lanes depends on this folder, not the other way).
namespace vesk::runtime {
template <typename T>
class Shared;
}
namespace vesk::session {
struct GatewaySession;
}  // namespace vesk::session
namespace vesk::transport {
struct GatewayTransport;
}

namespace vesk::dev_light::lane {

class DevLightPushStatusTable;

// The workspace root a push holds, with the user it belongs to, whom every
// read and write of the push below it is done as; shared by the push's
// steps and the pool jobs they hand work to.
using PushFolder = std::shared_ptr<const rules::OwnedFolder>;

// What a lane reaches the gateway through, fixed when it is built. The
// handles are the runtime's own, shared by every lane.
struct GatewayLinks {
  // The gateway base address without any trailing "/".
  std::string gateway_base;
  std::shared_ptr<const transport::GatewayTransport> transport;
  std::shared_ptr<runtime::Shared<session::GatewaySession>> session;
  std::shared_ptr<DevLightPushStatusTable> push_status;
};

// A preview session as the lane caches it: the mint answer's texts, the
// upload base without any trailing "/".
struct PreviewSession {
  std::string preview_session_id;
  std::string token;
  std::string upload_base;
  std::string expires_at;
  bool operator==(const PreviewSession&) const = default;
};

// The lane's cached preview session and the snapshot sequence number its
// next hand-out returns (1 after a mint).
struct CachedPreviewSession {
  PreviewSession session;
  std::uint64_t next_snapshot_seq = 1;
};

// A value read and written only while `lock` is held. The lock is a
// first-come-first-served asynchronous one, so a holder may wait on the
// network (the preview-session slot is held through the mint).
template <typename T>
struct LockedSlot {
  runtime::AsyncMutex lock;
  T value{};
};

// The result of one push, and the text the push status records for it.
struct PushOutcome {
  struct Pushed {
    std::string composed_hash;
    std::optional<std::string> builder_job_id;
    std::uint64_t snapshot_seq = 0;
    bool operator==(const Pushed&) const = default;
  };
  struct NoChange {
    bool operator==(const NoChange&) const = default;
  };
  struct Deferred {
    std::string text;
    bool operator==(const Deferred&) const = default;
  };
  struct Rejected {
    std::string text;
    bool operator==(const Rejected&) const = default;
  };
  struct BaseDrifted {
    std::string sandbox_version;
    std::string target_base_hash;
    bool operator==(const BaseDrifted&) const = default;
  };
  struct Blocked {
    std::string text;
    bool operator==(const Blocked&) const = default;
  };
  struct Failed {
    std::string text;
    bool operator==(const Failed&) const = default;
  };
  std::variant<Pushed, NoChange, Deferred, Rejected, BaseDrifted, Blocked, Failed> value;
  bool operator==(const PushOutcome&) const = default;

  // "pushed (non-promotable draft)", "no change", "deferred (unstable tree):
  // …", "REJECTED: …", "base drifted — checkpoint secured (sandbox v…);
  // manual rebase required", "checkpoint blocked (recover): …", "push
  // failed: …".
  std::string display() const;
};

// `outcome` as it is kept once its push is done (a status, a retry's wait,
// an error): each text in it cut as the health file shows a status
// (health::shown_status), since a server's answer it quotes may be as long
// as the server made it.
PushOutcome kept_outcome(PushOutcome outcome);

// The longest prefix of `text` of at most 12 bytes that ends on a character
// boundary: how hashes and ids appear in the lane's log lines.
std::string short_prefix(std::string_view text);

class OverlayPusher {
 public:
  // The quiet time of a push task after the last doorbell.
  static constexpr std::chrono::milliseconds kDebounce{2000};

  // `profile` absent: the assignment named none.
  OverlayPusher(std::string project_id, std::string workspace_root, std::optional<ValidationProfile> profile);
  // A lane that can reach the gateway through `links`, whose root every
  // push judges against `protected_roots` again (empty: only the key
  // folders).
  OverlayPusher(std::string project_id, std::string workspace_root, std::optional<ValidationProfile> profile,
                GatewayLinks links, rules::ProtectedSources protected_roots = {});
  OverlayPusher(const OverlayPusher&) = delete;
  OverlayPusher& operator=(const OverlayPusher&) = delete;

  const std::string& project_id() const { return project_id_; }
  const std::string& project() const { return project_id_; }
  const std::string& workspace_root() const { return workspace_root_; }
  const std::optional<ValidationProfile>& validation_profile() const { return profile_; }
  // Empty handles for a lane built without them (tests).
  const GatewayLinks& links() const { return links_; }
  const rules::ProtectedSources& protected_roots() const { return protected_roots_; }

  // The folder the push under way works in: the workspace root as the push
  // cycle held and judged it, whose one way below it every walk, read and
  // write of the push goes through, whatever becomes of the configured
  // path meanwhile; null when none is set (a ride driven without the cycle
  // holds the configured root itself: push_folder_or_hold). Read and set
  // only while push_lock is held.
  const PushFolder& push_folder() const { return push_folder_; }
  // Null: none.
  void set_push_root_locked(PushFolder held);

  // The files the last walk held back unjudged by a bound of the credential
  // rules, as the rule says each (snapshot.h); each is warned of once while
  // it stays held, and the push status counts them. Read and set only
  // while push_lock is held.
  const std::vector<std::string>& held_unjudged() const { return held_unjudged_; }
  // The files newly held among `held`, which become the lane's.
  std::vector<std::string> hold_unjudged_locked(std::vector<std::string> held);
  // The same for the files the last walk held back for a credential they
  // hold (snapshot.h): each is warned of once while it stays held, and the
  // push status names them.
  const std::vector<std::string>& held_credentials() const { return held_credentials_; }
  std::vector<std::string> hold_credentials_locked(std::vector<std::string> held);

  // One admitted doorbell: adds exactly 1 to the generation in one atomic
  // step and returns the value after the addition, which the push task it
  // starts compares later to see whether a newer ring has superseded it.
  std::uint64_t ring_doorbell() { return generation_.fetch_add(1, std::memory_order_acq_rel) + 1; }
  std::uint64_t doorbell_generation() const { return generation_.load(std::memory_order_acquire); }

  std::chrono::milliseconds debounce() const { return kDebounce; }
  // Whether a checkpoint resolves a server sandbox. False for every lane the
  // agent builds; only tests turn it on.
  bool sandbox_enabled() const { return sandbox_enabled_; }
  void enable_sandbox_for_tests() { sandbox_enabled_ = true; }

  // The shared state of the lane's pushes; each slot has its own lock, and
  // push_lock is held for the whole of every push.
  LockedSlot<std::optional<CachedPreviewSession>> preview_session_slot;
  LockedSlot<std::optional<std::string>> last_checkpoint_hash;
  LockedSlot<std::optional<std::string>> observed_tree_hash;
  runtime::AsyncMutex push_lock;

 private:
  std::string project_id_;
  std::string workspace_root_;
  std::optional<ValidationProfile> profile_;
  GatewayLinks links_;
  rules::ProtectedSources protected_roots_;
  PushFolder push_folder_;  // guarded by push_lock
  std::vector<std::string> held_unjudged_;     // guarded by push_lock
  std::vector<std::string> held_credentials_;  // guarded by push_lock
  std::atomic<std::uint64_t> generation_{0};
  bool sandbox_enabled_ = false;
};

// The folder of the push under way (push_folder), or, for a ride driven
// without the push cycle, the configured root reached by the trusted way
// and held now (rules::hold_workspace_root with the lane's protected
// folders, making nothing); null when that root is missing.
Result<PushFolder> push_folder_or_hold(const OverlayPusher& lane);

// Builds the lane of one dev-light assignment. The real one is
// overlay_pusher_factory (lane_factory.h), which the client runtime makes
// with its gateway handles (it checks the gateway address and that the root
// is absolute and unprotected, and logs why when it refuses); tests supply
// their own. Returns null when no lane can be built.
class LaneFactory {
 public:
  virtual ~LaneFactory() = default;
  virtual std::shared_ptr<OverlayPusher> build(std::string_view workspace_root, std::string_view project_id,
                                               std::optional<ValidationProfile> profile) = 0;
};

}  // namespace vesk::dev_light::lane

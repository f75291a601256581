#pragma once
// The pre-align checkpoint: before an alignment replaces a workspace, the
// project's armed overlay lane pushes once, so whatever the developer has
// there now is secured on the server. The lane must watch the very folder
// the alignment replaces (the same folder, not the same name) and that folder
// must carry its base pin; the push
// always announces its overlay (even one equal to the last checkpoint) and
// resolves no sandbox. A push that completed is never undone.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error/result.h"
#include "client-core/dev-light/lane/lane_registry.h"
#include "client-core/dev-light/lane/overlay_pusher.h"
#include "client-core/dev-light/lane/push_env.h"
#include "client-core/session/state.h"

namespace vesk::dev_light::align_command {

struct CheckpointReceipt {
  // "overlay:{composed hash}" for a pushed checkpoint, "no-local-delta" when
  // there was nothing to secure.
  std::string receipt_id;
  // The lane's observed tree hash right after the push.
  std::string secured_tree_hash;
  bool operator==(const CheckpointReceipt&) const = default;
};

// The work could not be secured; the display text says why, for the operator.
enum class CheckpointErrc { NotSecured };
constexpr std::string_view error_domain(CheckpointErrc) { return "dev_light_workspace_align::checkpoint"; }

using CheckpointResult = Result<CheckpointReceipt>;

// What the align handler holds: one operation.
class PreAlignCheckpointer {
 public:
  virtual ~PreAlignCheckpointer() = default;
  // The inputs are borrowed until the returned body completes. `root_fd` is
  // the workspace as the alignment holds and judged it; `root` its
  // configured name, for messages.
  virtual boost::asio::awaitable<CheckpointResult> checkpoint_before_align(const std::string& project_id,
                                                                          const std::filesystem::path& root,
                                                                          int root_fd) = 0;
};

using Lane = std::shared_ptr<lane::OverlayPusher>;

// The armed lane of a project (exact key), or null; the registry's read lock
// is held for the lookup only.
using LaneLookup = std::function<boost::asio::awaitable<Lane>(std::string project_id)>;
// What one push hands the checkpoint: its outcome (a failed push cycle is
// PushOutcome::Failed with its text) and the lane's observed tree hash as
// that push left it (none when it made no walk).
struct CheckpointPush {
  lane::PushOutcome outcome;
  std::optional<std::string> observed_tree_hash;
};
// One push of the lane, serialised with every other push of it, with the
// checkpoint ride's skip_resolve and always_announce switches.
using PushNow = std::function<boost::asio::awaitable<CheckpointPush>(
    Lane lane, bool skip_resolve, bool always_announce)>;

// The lane's own push entry, on the runtime's blocking pool and sleeper.
PushNow lane_push_now(lane::PushEnv env);

// The lookup over the process's lane registry.
LaneLookup registry_lookup(std::shared_ptr<lane::SharedLaneRegistry> registry);

class LaneCheckpointer final : public PreAlignCheckpointer {
 public:
  LaneCheckpointer(LaneLookup lookup, PushNow push_now);
  boost::asio::awaitable<CheckpointResult> checkpoint_before_align(const std::string& project_id,
                                                                  const std::filesystem::path& root,
                                                                  int root_fd) override;

 private:
  LaneLookup lookup_;
  PushNow push_now_;
};

}  // namespace vesk::dev_light::align_command

#include "host-agent/dev-light/align/checkpoint.h"

#include <sys/stat.h>

#include <optional>
#include <system_error>
#include <utility>

#include "client-core/dev-light/base/base_pin.h"
#include "client-core/dev-light/lane/lane_registry.h"
#include "client-core/dev-light/lane/push_task.h"
#include "client-core/dev-light/rules/held_root.h"

namespace vesk::dev_light::align_command {
namespace {

namespace fs = std::filesystem;
using lane::PushOutcome;

// The registry handle stays alive while the look-up runs.
boost::asio::awaitable<Lane> lookup_lane(std::shared_ptr<lane::SharedLaneRegistry> registry,
                                         std::string project_id) {
  auto finding = lane::lookup_lane(*registry, std::move(project_id));
  Lane lane = co_await std::move(finding);
  co_return lane;
}

// Whether the lane's configured root leads to the open folder `root_fd` now:
// the same folder, however either was reached, the lane's root reached by
// the trusted way (making nothing), never by following its name. A root
// that cannot be reached so, or is missing, is another folder.
bool lane_watches(const fs::path& lane_root, int root_fd) {
  const Result<platform::fs::HeldRoot> way = rules::hold_workspace_way(lane_root);
  struct stat named {}, held {};
  return way.ok() && way->missing.empty() && ::fstat(way->deepest(), &named) == 0 &&
         ::fstat(root_fd, &held) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

boost::asio::awaitable<CheckpointPush> push_lane(Lane lane, lane::PushEnv env, bool skip_resolve,
                                                bool always_announce) {
  // The lane is held by this frame for the whole push.
  auto pushing = lane::push_now(*lane, env, skip_resolve, always_announce);
  Result<lane::PushReport> report = co_await std::move(pushing);
  if (!report.ok()) co_return CheckpointPush{{PushOutcome::Failed{report.error().message()}}, std::nullopt};
  co_return CheckpointPush{std::move(report->outcome), std::move(report->observed_tree_hash)};
}

// Whether the open root `root_fd` holds a pin, read as the root's owner, as
// the push reads it.
bool holds_pin(int root_fd) {
  Result<std::optional<base::BaseRef>> pin = rules::as_owner_of(root_fd, base::read_base_pin_at);
  return pin && pin->has_value();
}

// The checkpoint's refusals differ only in their text; nothing branches on them.
Error not_secured(std::string text) { return Error(CheckpointErrc::NotSecured, std::move(text)); }

}  // namespace

LaneLookup registry_lookup(std::shared_ptr<lane::SharedLaneRegistry> registry) {
  return [registry = std::move(registry)](std::string project_id) {
    return lookup_lane(registry, std::move(project_id));
  };
}

PushNow lane_push_now(lane::PushEnv env) {
  return [env](Lane lane, bool skip_resolve, bool always_announce) {
    return push_lane(std::move(lane), env, skip_resolve, always_announce);
  };
}

LaneCheckpointer::LaneCheckpointer(LaneLookup lookup, PushNow push_now)
    : lookup_(std::move(lookup)), push_now_(std::move(push_now)) {}

boost::asio::awaitable<CheckpointResult> LaneCheckpointer::checkpoint_before_align(const std::string& project_id,
                                                                                  const fs::path& root,
                                                                                  int root_fd) {
  auto looking = lookup_(project_id);
  const Lane lane = co_await std::move(looking);
  if (!lane) {
    co_return not_secured("nessuna corsia dev-light armata per " + project_id +
                          ": il push non e' vivo, quindi non c'e' dove mettere al sicuro il lavoro");
  }

  // The lane must watch the folder the alignment is about to replace.
  const fs::path lane_root(lane->workspace_root());
  if (!lane_watches(lane_root, root_fd)) {
    co_return not_secured("la corsia armata punta a " + lane->workspace_root() + " ma l'assegnazione viva dice " +
                          root.string() + " — non allineo");
  }
  if (!holds_pin(root_fd)) {
    co_return not_secured("nessun pin di base sul disco: non posso distinguere il lavoro locale dalla base");
  }

  auto pushing = push_now_(lane, /*skip_resolve=*/true, /*always_announce=*/true);
  CheckpointPush push = co_await std::move(pushing);
  const PushOutcome& pushed = push.outcome;
  if (const auto* failed = std::get_if<PushOutcome::Failed>(&pushed.value)) co_return not_secured(failed->text);

  std::optional<std::string>& secured = push.observed_tree_hash;
  if (!secured) co_return not_secured("il ciclo non ha misurato l'albero: niente da confrontare");

  if (const auto* p = std::get_if<PushOutcome::Pushed>(&pushed.value)) {
    co_return CheckpointReceipt{"overlay:" + p->composed_hash, std::move(*secured)};
  }
  if (std::holds_alternative<PushOutcome::NoChange>(pushed.value)) {
    if (!holds_pin(root_fd)) {
      co_return not_secured("il pin di base e' sparito durante il checkpoint");
    }
    co_return CheckpointReceipt{"no-local-delta", std::move(*secured)};
  }
  if (const auto* d = std::get_if<PushOutcome::Deferred>(&pushed.value)) {
    co_return not_secured("albero o sandbox in movimento: " + d->text);
  }
  if (const auto* r = std::get_if<PushOutcome::Rejected>(&pushed.value)) {
    co_return not_secured("overlay RIFIUTATO prima del push (" + r->text + ") — nulla e' stato caricato");
  }
  if (const auto* b = std::get_if<PushOutcome::BaseDrifted>(&pushed.value)) {
    co_return not_secured("la base e' avanzata sotto la corsia di push (sandbox v" + b->sandbox_version +
                          "): serve un rebase prima di allineare");
  }
  const auto& blocked = std::get<PushOutcome::Blocked>(pushed.value);
  co_return not_secured("checkpoint bloccato: " + blocked.text);
}

}  // namespace vesk::dev_light::align_command

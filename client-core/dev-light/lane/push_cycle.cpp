#include "client-core/dev-light/lane/push_cycle.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/log/log.h"
#include "base/runtime/blocking.h"
#include "base/runtime/peer_memory.h"
#include "base/runtime/sleep.h"
#include "client-core/dev-light/base/base_client.h"
#include "client-core/dev-light/base/base_pin.h"
#include "client-core/dev-light/base/shared_manifests.h"
#include "client-core/dev-light/lane/log_target.h"
#include "client-core/dev-light/snapshot/manifest_hash.h"
#include "client-core/dev-light/snapshot/snapshot.h"
#include "client-core/dev-light/lane/checkpoint_ride.h"
#include "client-core/dev-light/lane/materialize.h"
#include "client-core/dev-light/lane/preview_session.h"
#include "client-core/transport/transport.h"
#include "platform/fd/unique_fd.h"
#include "platform/fs/fs.h"
#include "platform/fs/own_places.h"
#include "platform/held-root/held_root.h"
#include "platform/identity/identity.h"

namespace vesk::dev_light::lane {
namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;

constexpr std::string_view kCouldNotStabilize =
    "checkpoint could not stabilize after 3 attempts (the sandbox or working tree kept moving); any committed "
    "checkpoint is durable but may lag the tree \xE2\x80\x94 rebase not attempted; re-triggered on the next edit";

PushOutcome failed(std::string text) { return {PushOutcome::Failed{std::move(text)}}; }

// The push result of a ride that needs no new attempt.
PushOutcome to_push_outcome(RideOutcome ride) {
  return std::visit(
      [](auto&& r) -> PushOutcome {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, RideOutcome::Pushed> || std::is_same_v<R, RideOutcome::Rejected> ||
                      std::is_same_v<R, RideOutcome::BaseDrifted> || std::is_same_v<R, RideOutcome::Blocked>) {
          return {std::move(r)};  // the same record on both sides
        } else if constexpr (std::is_same_v<R, RideOutcome::Unchanged>) {
          return {PushOutcome::NoChange{}};
        } else if constexpr (std::is_same_v<R, RideOutcome::Unstable>) {
          return {PushOutcome::Deferred{std::move(r.text)}};
        } else {
          // NeedsRecovery is handled by the ride loop before it gets here.
          return {PushOutcome::Failed{std::move(r.text)}};
        }
      },
      std::move(ride.value));
}

// The base a push diffs against.
struct PinnedBase {
  base::BaseRef pin;
  std::shared_ptr<const base::BaseManifest> manifest;
};

struct Origin {
  // The lane's road: its client, and the count its answers go into.
  const transport::GatewayTransport& road;
  std::string url;  // the upload origin
  std::string token;
};

// What a push may build beside a base's files, each: a path announced
// deleted and its place in the lists the diff makes.
constexpr std::uint64_t kPushBytesPerBaseFile = 192;

// A push's working bytes against `base`, within the whole budget.
std::uint64_t working_bytes_for(const base::BaseManifest& base) {
  return std::min<std::uint64_t>(runtime::PeerMemory::process().capacity(),
                                 static_cast<std::uint64_t>(base.files.size()) * kPushBytesPerBaseFile);
}

std::shared_ptr<const base::BaseManifest> shared(base::BaseManifest manifest) {
  return std::make_shared<const base::BaseManifest>(std::move(manifest));
}

// The manifest of the base `hash`, used only when it is that base: the
// fetch itself checks nothing, and a manifest that is not the base would
// be materialised, pinned and diffed against under the base's name.
awaitable<Result<base::BaseManifestAnswer>> fetch_checked_manifest(const OverlayPusher& lane, const Origin& origin,
                                                               const std::string& hash) {
  auto fetching = base::fetch_base_manifest(lane.project(), origin.road, origin.url, origin.token, hash);
  Result<base::BaseManifestAnswer> reply = co_await std::move(fetching);
  if (!reply.ok()) co_return std::move(reply);
  const auto mismatch = snapshot::check_base_manifest(reply->manifest, hash);
  if (!mismatch) co_return std::move(reply);
  if (mismatch->kind == snapshot::BaseManifestMismatch::Kind::Declared) {
    co_return Error(PushCycleErrc::BaseManifest, "canonical-base/" + hash + " does not match its own files (declares " +
                                                     reply->manifest.manifest_hash + ", its files give " +
                                                     mismatch->computed + ")");
  }
  co_return Error(PushCycleErrc::BaseManifest,
                  "canonical-base/" + hash + " holds another base (its files give " + mismatch->computed + ")");
}

// The pin as the workspace's owner reads it; the error when the identity
// cannot be taken.
Result<std::optional<base::BaseRef>> pin_of(const rules::OwnedFolder& root) { return base::read_base_pin_below(root); }

// The checked manifest of the base `hash`, the one copy every lane pinned
// to it shares.
awaitable<Result<std::shared_ptr<const base::BaseManifest>>> shared_manifest(const OverlayPusher& lane,
                                                                             const Origin& origin,
                                                                             const std::string& hash) {
  base::SharedBaseManifests::Fetch fetch = [&lane, &origin, &hash]() -> awaitable<Result<base::BaseManifest>> {
    auto fetching = fetch_checked_manifest(lane, origin, hash);
    Result<base::BaseManifestAnswer> reply = co_await std::move(fetching);
    if (!reply.ok()) co_return std::move(reply).error();
    co_return std::move(reply->manifest);
  };
  auto getting = base::SharedBaseManifests::process().get(hash, std::move(fetch));
  co_return co_await std::move(getting);
}

// With a pin: its manifest, and the pin repaired from the server's
// ref when it lacks its commit (written back as the workspace's owner; the
// pin as read when that cannot be done, which the announce then refuses).
// A pin with its commit needs no ref: its manifest is the shared copy.
awaitable<Result<PinnedBase>> base_of_pin(const OverlayPusher& lane, const Origin& origin, base::BaseRef pin) {
  if (pin.canonical_commit_sha) {
    auto sharing = shared_manifest(lane, origin, pin.canonical_manifest_hash);
    Result<std::shared_ptr<const base::BaseManifest>> manifest = co_await std::move(sharing);
    if (!manifest.ok()) co_return std::move(manifest).error();
    co_return PinnedBase{std::move(pin), std::move(*manifest)};
  }
  auto fetching = fetch_checked_manifest(lane, origin, pin.canonical_manifest_hash);
  Result<base::BaseManifestAnswer> reply = co_await std::move(fetching);
  if (!reply.ok()) co_return std::move(reply).error();
  base::BaseRef repaired = base::repair_base_pin(*lane.push_folder(), pin, reply->ref, lane.project());
  co_return PinnedBase{std::move(repaired), shared(std::move(reply->manifest))};
}

// Marks the materialisation of `base` in the held root, on the blocking
// pool.
awaitable<Result<void>> begin_on_pool(runtime::BlockingPool& pool, PushFolder root, base::BaseRef base) {
  auto begin = [root = std::move(root), base = std::move(base)] { return begin_materialization(*root, base); };
  try {
    auto beginning = runtime::run_blocking(pool, std::move(begin));
    co_return co_await std::move(beginning);
  } catch (const std::exception& e) {
    co_return Error(MaterializeErrc::Mark, std::string("write materialisation mark: ") + e.what());
  }
}

// Without a pin: the latest base, materialised into an empty
// workspace or pinned over the files already there. A materialisation left
// unfinished is resumed first, with the base it began: its files are that
// base's, not the developer's work, and pinning another base over them would
// announce every file not yet fetched as deleted. A mark that names no base,
// or a base the server no longer has, still says a materialisation was
// under way: the latest base is materialised around what stands (nothing is
// replaced) and the mark rewritten, so its content never fails a push.
awaitable<Result<PinnedBase>> tie_to_latest(const OverlayPusher& lane, const PushEnv& env, const Origin& origin) {
  const PushFolder root = lane.push_folder();
  Result<std::optional<base::BaseRef>> unfinished = read_materializing_mark(*root);
  bool unknown_base = false;
  if (!unfinished.ok()) {
    log::warn(kLogTarget, unfinished.error().message() + "; materialising the latest canonical base",
              {{"project", lane.project()}});
    unknown_base = true;
    unfinished = std::optional<base::BaseRef>();
  }
  std::optional<Result<std::shared_ptr<const base::BaseManifest>>> reply;
  if (*unfinished) {
    log::info(kLogTarget, "resuming an unfinished materialisation of the canonical base",
              {{"project", lane.project()}, {"base", short_prefix((*unfinished)->canonical_manifest_hash)}});
    auto fetching_marked = shared_manifest(lane, origin, (*unfinished)->canonical_manifest_hash);
    reply = co_await std::move(fetching_marked);
    if (!reply->ok() && reply->error().is(base::BaseFetchErrc::NoBase)) {
      log::warn(kLogTarget,
                "materialisation mark names a canonical base the server no longer has (" + reply->error().message() +
                    "); materialising the latest canonical base",
                {{"project", lane.project()}, {"base", short_prefix((*unfinished)->canonical_manifest_hash)}});
      unknown_base = true;
      unfinished = std::optional<base::BaseRef>();
      reply.reset();
    }
  }
  base::BaseRef base;
  if (*unfinished) {
    base = std::move(**unfinished);
  } else {
    auto fetching_latest = base::fetch_latest_base(lane.project(), origin.road, origin.url, origin.token);
    Result<base::BaseRef> latest = co_await std::move(fetching_latest);
    if (!latest.ok()) co_return std::move(latest).error();
    base = std::move(*latest);
    auto fetching_manifest = shared_manifest(lane, origin, base.canonical_manifest_hash);
    reply = co_await std::move(fetching_manifest);
  }
  if (!reply->ok()) co_return std::move(*reply).error();

  // Empty as the walk sees it: a root holding only what the walk never
  // measures (a crash's temporary file, .env, node_modules) would otherwise
  // be pinned over and every base file announced as deleted.
  bool materialize = unfinished->has_value() || unknown_base;
  if (!materialize) {
    // As the owner, through the folder held: what they could not read is
    // not there for them.
    auto probe = [root, limits = env.path_limits]() -> Result<bool> {
      // The root opened through the one way below it, and walked by that
      // descriptor (the walk passes the agent's places by).
      Result<platform::fd::UniqueFd> held = root->open_root(O_PATH | O_DIRECTORY);
      if (!held.ok()) return Error(PushCycleErrc::Owner, "workspace owner: " + held.error().message());
      const int fd = held->get();
      Result<Result<bool>> any =
          platform::fs::as_root_owner(*root, [&] { return snapshot::measures_any_file(fd, limits); });
      if (!any.ok()) return Error(PushCycleErrc::Owner, "workspace owner: " + any.error().message());
      return std::move(*any);
    };
    auto probing = runtime::run_blocking(env.blocking, std::move(probe));
    Result<bool> any = co_await std::move(probing);
    if (!any.ok()) co_return std::move(any).error();
    materialize = !*any;
  }
  if (materialize) {
    if (!*unfinished) {
      auto beginning = begin_on_pool(env.blocking, root, base);
      Result<void> begun = co_await std::move(beginning);
      if (!begun.ok()) co_return std::move(begun).error();
    }
    auto materializing = materialize_base(BlobSource{origin.road.client, origin.url, lane.project(), origin.token},
                                          env.blocking, root, lane.workspace_root(), ***reply,
                                          env.max_base_blob_bytes,
                                          env.path_limits);
    Result<void> materialized = co_await std::move(materializing);
    if (!materialized.ok()) co_return std::move(materialized).error();
  }
  // The pin comes last: a workspace is tied to a base only once all of
  // the base is on disk.
  Result<void> pinned = base::write_base_pin_below(*root, base);
  if (!pinned.ok()) co_return std::move(pinned).error();
  if (materialize) end_materialization(*root, lane.project());
  log::info(kLogTarget,
            materialize ? "materialized canonical base into empty workspace (git-free checkout)"
                        : "pinned latest canonical base (diffing existing workspace against it)",
            {{"project", lane.project()}, {"base", short_prefix(base.canonical_manifest_hash)}});
  co_return PinnedBase{std::move(base), std::move(**reply)};
}

awaitable<Result<PinnedBase>> tie_to_base(const OverlayPusher& lane, const PushEnv& env, const Origin& origin,
                                          std::optional<base::BaseRef> pin) {
  if (pin) {
    auto fetching = base_of_pin(lane, origin, std::move(*pin));
    co_return co_await std::move(fetching);
  }
  auto tying = tie_to_latest(lane, env, origin);
  co_return co_await std::move(tying);
}

awaitable<RideOutcome> ride(OverlayPusher& lane, const PushEnv& env,
                            const PreviewSessionGrant& grant, const PinnedBase& base, std::uint64_t push_bytes,
                            bool skip_resolve, bool always_announce, bool recovery_pass, bool& resolved_this_cycle) {
  RideInputs in;
  in.push_bytes = push_bytes;
  in.session = grant.session;
  in.pin = base.pin;
  in.base_manifest = base.manifest;
  in.snapshot_seq = grant.snapshot_seq;
  in.skip_resolve = skip_resolve;
  in.always_announce = always_announce;
  in.recovery_pass = recovery_pass;
  auto riding = checkpoint_ride(lane, env, std::move(in), resolved_this_cycle);
  co_return co_await std::move(riding);
}

}  // namespace

namespace {

// The cycle in the root the push holds (lane.push_folder()).
awaitable<PushOutcome> cycle_in(OverlayPusher& lane, const PushEnv& env, bool skip_resolve, bool always_announce) {
  const rules::OwnedFolder& root = *lane.push_folder();

  // The start-up reconcile and the pre-align checkpoint never tie a
  // new workspace to a base.
  std::optional<base::BaseRef> pin;
  if (skip_resolve) {
    Result<std::optional<base::BaseRef>> read = pin_of(root);
    if (!read.ok()) co_return failed("workspace owner: " + read.error().message());
    pin = std::move(*read);
    if (!pin) co_return PushOutcome{PushOutcome::NoChange{}};
  }

  auto minting = ensure_preview_session(lane, env.sleeper.clock());
  Result<PreviewSessionGrant> grant = co_await std::move(minting);
  if (!grant.ok()) co_return failed(grant.error().message());
  Result<std::string> origin_url = validate_upload_base(grant->session.upload_base);
  if (!origin_url.ok()) co_return failed(origin_url.error().message());
  if (!lane.links().transport) co_return failed("the lane has no connection to reach the upload service");
  const Origin origin{*lane.links().transport, *origin_url, grant->session.token};

  if (!pin) {
    Result<std::optional<base::BaseRef>> read = pin_of(root);
    if (!read.ok()) co_return failed("workspace owner: " + read.error().message());
    pin = std::move(*read);
  }
  // A mark beside a pin was left by a crash between the pin's rename and the
  // mark's removal: once the pin went, it would resume that old base.
  if (pin) end_materialization(root, lane.project());
  auto tying = tie_to_base(lane, env, origin, std::move(pin));
  Result<PinnedBase> base = co_await std::move(tying);
  if (!base.ok()) co_return failed(base.error().message());
  // What the push builds beside its base (the files it diffs against, the
  // paths it announces deleted) grows with the base: its bytes are taken
  // from the process's one budget, so pushes on large bases take turns
  // rather than all run at once. Held until the push ends; the sandbox's
  // answers are read within them (or refused, never waited for, past them).
  auto reserving = runtime::PeerMemory::process().reserve(working_bytes_for(*base->manifest));
  Result<runtime::PeerBytes> working = co_await std::move(reserving);
  if (!working.ok()) co_return failed(working.error().message());

  bool resolved_this_cycle = false;
  for (int attempt = 1; attempt <= kRideAttempts; ++attempt) {
    if (attempt > 1) {
      auto again = ensure_preview_session(lane, env.sleeper.clock());
      grant = co_await std::move(again);
      if (!grant.ok()) co_return failed(grant.error().message());
    }
    auto riding = ride(lane, env, *grant, *base, working->bytes(), skip_resolve, always_announce, false, resolved_this_cycle);
    RideOutcome outcome = co_await std::move(riding);
    if (auto* recovery = std::get_if<RideOutcome::NeedsRecovery>(&outcome.value)) {
      log::warn(kLogTarget, "dev-light checkpoint unstable \xE2\x80\x94 re-resolving with a new seq: " + recovery->text,
                {{"project", lane.project()}, {"attempt", attempt}});
      continue;
    }
    co_return to_push_outcome(std::move(outcome));
  }

  // A checkpoint may be half-made on a resolved sandbox; one pass
  // that only confirms what the sandbox holds.
  if (resolved_this_cycle) {
    auto again = ensure_preview_session(lane, env.sleeper.clock());
    Result<PreviewSessionGrant> last = co_await std::move(again);
    if (last.ok()) {
      auto riding = ride(lane, env, *last, *base, working->bytes(), skip_resolve, always_announce, true, resolved_this_cycle);
      RideOutcome outcome = co_await std::move(riding);
      if (auto* drifted = std::get_if<RideOutcome::BaseDrifted>(&outcome.value)) {
        co_return PushOutcome{
            PushOutcome::BaseDrifted{std::move(drifted->sandbox_version), std::move(drifted->target_base_hash)}};
      }
    }
  }
  co_return PushOutcome{PushOutcome::Deferred{std::string(kCouldNotStabilize)}};
}

// Reaches the lane's root by the trusted way and holds it, judged against
// the protected folders as held (the lane's own check when it was built is
// stale by now): a name the developer or anyone else re-pointed since is
// refused before anything is read or written, and the root held belongs to
// the user the way belongs to, whom every read and write of the push is
// done as. `make_missing`: a missing root is made below the folder held
// above it, as the push materialising a base into it needs; otherwise a
// missing root is held as nothing. A few short system calls, made on the
// push's own thread like the pin's read.
Result<PushFolder> hold_root(const OverlayPusher& lane, bool make_missing) {
  Result<platform::fs::HeldRoot> held =
      rules::hold_workspace_root(lane.workspace_root(), lane.protected_roots(),
                                 make_missing ? platform::fs::AbsentRoot::MakeAll : platform::fs::AbsentRoot::Report);
  if (!held) {
    if (held.error().is(rules::HeldRootErrc::Missing) && !make_missing) return PushFolder();
    return std::move(held).error();
  }
  if (!held->folder) return PushFolder();
  Result<rules::OwnedFolder> owned = rules::owned_folder(std::move(*held));
  if (!owned) return Error(PushCycleErrc::Owner, "workspace owner: " + owned.error().message());
  return std::make_shared<const rules::OwnedFolder>(std::move(*owned));
}

// The push's folder, set on the lane for the cycle and cleared however the
// cycle ends.
class PushRootScope {
 public:
  PushRootScope(OverlayPusher& lane, PushFolder held) : lane_(lane) { lane_.set_push_root_locked(std::move(held)); }
  ~PushRootScope() { lane_.set_push_root_locked(nullptr); }
  PushRootScope(const PushRootScope&) = delete;
  PushRootScope& operator=(const PushRootScope&) = delete;

 private:
  OverlayPusher& lane_;
};

}  // namespace

awaitable<PushOutcome> push_cycle(OverlayPusher& lane, const PushEnv& env, bool skip_resolve,
                                  bool always_announce) {
  // A root refused as protected or untrusted is a local refusal, like the
  // overlay's own; a missing root that a push without a pin may not make
  // has nothing to push.
  Result<PushFolder> held = hold_root(lane, !skip_resolve);
  if (!held.ok()) {
    if (held.error().is(rules::RulesErrc::ProtectedOverlap) || held.error().is(rules::HeldRootErrc::Untrusted)) {
      co_return PushOutcome{PushOutcome::Rejected{held.error().message()}};
    }
    co_return failed(held.error().message());
  }
  if (!*held) co_return PushOutcome{PushOutcome::NoChange{}};
  // The folder every walk of the push acts below (OverlayPusher::push_folder),
  // judged through the root's one way below it before the push begins.
  Result<platform::fd::UniqueFd> walked = (*held)->open_root(O_PATH | O_DIRECTORY);
  if (!walked.ok()) {
    if (walked.error().is(platform::fs::OwnPlacesErrc::ProtectedOverlap)) {
      co_return PushOutcome{PushOutcome::Rejected{walked.error().message()}};
    }
    co_return failed("workspace root: " + walked.error().message());
  }
  const PushRootScope scope(lane, std::move(*held));
  auto cycling = cycle_in(lane, env, skip_resolve, always_announce);
  PushOutcome outcome = co_await std::move(cycling);
  co_return outcome;
}

}  // namespace vesk::dev_light::lane

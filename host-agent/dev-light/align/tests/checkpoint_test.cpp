/*
 * Checks how a lane checkpoint turns one push of the overlay into either a receipt or a refusal
 * text. Each test arms a lane in a real registry, sets how the fake push ends, and runs the
 * checkpointer on a temporary workspace holding a base pin. The registry, the fake and the folder
 * on disk are the only state that lasts between two checkpoints of a test, so cases build on what
 * earlier ones left.
 */
#include "host-agent/dev-light/align/checkpoint.h"

#include <gtest/gtest.h>
#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "client-core/dev-light/lane/lane_registry.h"
#include "platform/fd/unique_fd.h"
#include "tests/support/run_async.h"
#include "tests/support/temp_dir.h"

namespace vesk::dev_light::align_command {
namespace {

namespace fs = std::filesystem;
using lane::PushOutcome;

// What the fake push does: how it ends and what it leaves as the lane's
// observed tree hash; it counts its calls and their switches.
struct FakePush {
  PushOutcome outcome{PushOutcome::Pushed{"c0ffee", std::nullopt, 1}};
  std::optional<std::string> observed = "tree-hash";
  // Runs inside the push, after the call is counted and before the outcome is read, so a test can
  // change the disk between the checkpointer's look before the push and the one after it.
  std::function<void()> during;
  int calls = 0;
  bool skip_resolve = false;
  bool always_announce = false;
};

// Takes the fake by pointer: the fixture owns it and must outlive the coroutine, which run_async
// drives to its end.
boost::asio::awaitable<CheckpointPush> fake_push(FakePush* fake, Lane, bool skip_resolve, bool always_announce) {
  ++fake->calls;
  fake->skip_resolve = skip_resolve;
  fake->always_announce = always_announce;
  if (fake->during) fake->during();
  co_return CheckpointPush{fake->outcome, fake->observed};
}

class Checkpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root);
    pin(root);
  }
  static void pin(const fs::path& where) {
    std::ofstream(where / ".vesk-base-pin.json") << R"({"canonicalManifestHash":"old"})";
  }
  // Arming again under "p1" takes the place of the earlier lane, which lets one test go through
  // several roots.
  void arm(const std::string& lane_root) {
    auto lane = std::make_shared<lane::OverlayPusher>("p1", lane_root, std::nullopt);
    vesk::testing::run_async(lane::register_lane(*registry, "p1", lane));
  }
  CheckpointResult checkpoint(const fs::path& given) {
    LaneCheckpointer checkpointer(registry_lookup(registry), [this](Lane lane, bool skip, bool announce) {
      return fake_push(&push, std::move(lane), skip, announce);
    });
    // The folder as the alignment holds it.
    const platform::fd::UniqueFd held(::open(given.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The descriptor is only lent: `held` closes it after run_async has returned.
    return vesk::testing::run_async(checkpointer.checkpoint_before_align("p1", given, held.get()));
  }
  // Folds both ends into one string, so a checkpoint that passes where a refusal is expected fails
  // with its receipt shown.
  static std::string failure(const CheckpointResult& r) {
    return r ? "receipt " + r->receipt_id : r.error().message();
  }

  vesk::testing::TempDir dir;
  // Canonical, since refusals quote these paths and are compared whole. `dir`, `base` and `root`
  // must stay in this order, each being initialised from the one before.
  fs::path base = fs::canonical(dir.path());
  fs::path root = base / "ws";
  std::shared_ptr<lane::SharedLaneRegistry> registry = std::make_shared<lane::SharedLaneRegistry>();
  FakePush push;
};

TEST_F(Checkpoint, APushedCheckpointIsTheReceiptWithTheTreeThePushMeasured) {
  arm(root.string());
  const CheckpointResult r = checkpoint(root);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, (CheckpointReceipt{"overlay:c0ffee", "tree-hash"}));
  EXPECT_EQ(push.calls, 1);
  EXPECT_TRUE(push.skip_resolve);
  EXPECT_TRUE(push.always_announce);
}

TEST_F(Checkpoint, TheLaneMustBeArmedAndWatchTheSameFolderWithItsPin) {
  EXPECT_EQ(failure(checkpoint(root)),
            "nessuna corsia dev-light armata per p1: il push non e' vivo, quindi non c'e' dove mettere al sicuro il "
            "lavoro");

  // The same folder through a link passes; another folder does not.
  fs::create_directory_symlink(root, base / "via-link");
  // The lane's path and the given one differ as text here, so a receipt shows that folders are
  // compared, not strings.
  arm((base / "via-link").string());
  EXPECT_EQ(failure(checkpoint(root)), "receipt overlay:c0ffee");
  arm((base / "other").string());
  EXPECT_EQ(failure(checkpoint(root)), "la corsia armata punta a " + (base / "other").string() +
                                           " ma l'assegnazione viva dice " + root.string() + " — non allineo");

  // No pin: refused before any push.
  arm(root.string());
  fs::remove(root / ".vesk-base-pin.json");
  // The link case has already pushed once; without the reset the zero below could not show that
  // this refusal came first.
  push.calls = 0;
  EXPECT_EQ(failure(checkpoint(root)),
            "nessun pin di base sul disco: non posso distinguere il lavoro locale dalla base");
  EXPECT_EQ(push.calls, 0);
}

TEST_F(Checkpoint, EveryPushOutcomeMapsToItsReceiptOrText) {
  arm(root.string());
  // Finding no change still yields a receipt, while a failed push's text passes through without a
  // prefix.
  const struct {
    PushOutcome outcome;
    std::string expected;
  } cases[] = {
      {{PushOutcome::NoChange{}}, "receipt no-local-delta"},
      {{PushOutcome::Deferred{"walk busy"}}, "albero o sandbox in movimento: walk busy"},
      {{PushOutcome::Rejected{"too big"}}, "overlay RIFIUTATO prima del push (too big) — nulla e' stato caricato"},
      {{PushOutcome::BaseDrifted{"7", "abc"}},
       "la base e' avanzata sotto la corsia di push (sandbox v7): serve un rebase prima di allineare"},
      {{PushOutcome::Blocked{"recover"}}, "checkpoint bloccato: recover"},
      {{PushOutcome::Failed{"preview session: HTTP 503"}}, "preview session: HTTP 503"},
  };
  for (const auto& c : cases) {
    push.outcome = c.outcome;
    EXPECT_EQ(failure(checkpoint(root)), c.expected);
  }

  // Nothing measured, whatever the outcome; the pin gone during a push that
  // found nothing to secure.
  push.outcome = {PushOutcome::Pushed{"c0ffee", std::nullopt, 1}};
  push.observed.reset();
  EXPECT_EQ(failure(checkpoint(root)), "il ciclo non ha misurato l'albero: niente da confrontare");
  push.observed = "tree-hash";
  push.outcome = {PushOutcome::NoChange{}};
  // The pin is still there when the push starts, so this reaches the check after it, whose text
  // differs from that of a pin missing at the outset.
  push.during = [this] { fs::remove(root / ".vesk-base-pin.json"); };
  EXPECT_EQ(failure(checkpoint(root)), "il pin di base e' sparito durante il checkpoint");
}

}  // namespace
}  // namespace vesk::dev_light::align_command

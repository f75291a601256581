#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <set>

#include "client-core/dev-light/snapshot/snapshot.h"
#include "client-core/dev-light/lane/push_task.h"
#include "client-core/dev-light/lane/tests/push_fixture.h"
#include "tests/support/as_user.h"
#include "tests/support/log_capture.h"
#include "tests/support/own_uid.h"
#include "tests/support/run_async.h"

namespace vesk::dev_light::lane::test {
namespace {

using namespace std::chrono_literals;

const std::string kPreConnect =
    "[demo] push failed: no capability session yet (pre-connect) \xE2\x80\x94 overlay push deferred";

class PushTask : public PushFixture {
 protected:
  // A lane whose pushes fail at once, before any request: the device has not
  // connected yet. Each push shows as one warning line and one status.
  void before_first_connect() {
    gateway_session_ = session::make_gateway_session("dev-1");
    lane_ = make_lane();
  }
  void ring() {
    ring_and_push(lane_, env_, tasks_.get_executor());
    settle();
  }
  void advance(std::chrono::milliseconds d) {
    sleeper_.advance(d);
    settle();
  }
  void settle() {
    tasks_.restart();
    tasks_.poll();
  }
  std::optional<std::string> status() const {
    const auto all = push_status_->copy();
    const auto found = all.find("demo");
    if (found == all.end()) return std::nullopt;
    return found->second;
  }

  boost::asio::io_context tasks_;
  testing::LogCapture logs_;
};

TEST_F(PushTask, ABurstOfRingsPushesOnceTheQuietTimeAfterTheLast) {
  before_first_connect();
  ring();
  advance(500ms);
  ring();
  advance(500ms);
  ring();
  advance(1999ms);
  EXPECT_EQ(status(), std::nullopt);
  EXPECT_EQ(sleeper_.sleeping(), 1u);  // the first two tasks ended without a word
  advance(1ms);
  EXPECT_EQ(logs_.count("dev-light overlay push failed: no capability session yet"), 1) << logs_.text();
  EXPECT_EQ(status(), kPreConnect);
  EXPECT_EQ(sleeper_.sleeping(), 0u);
}

TEST_F(PushTask, ARingDuringAPushPushesOnceMoreAfterIt) {
  before_first_connect();
  runtime::LockGuard running = lane_->push_lock.try_lock();  // a long push under way
  ASSERT_TRUE(running.owns_lock());
  ring();
  advance(2s);  // its task now waits for the running push
  ring();
  advance(2s);  // and so does the second one
  EXPECT_EQ(status(), std::nullopt);
  running.unlock();
  settle();
  EXPECT_EQ(logs_.count("dev-light overlay push failed: no capability session yet"), 2) << logs_.text();
  EXPECT_EQ(status(), kPreConnect);
}

TEST_F(PushTask, EachPushRecordsItsStatusAndHandsBackTheMeasuredTree) {
  serve_mint();
  serve_latest_base({});
  serve_plain_push();
  ASSERT_TRUE(base::write_base_pin(root_, pin()).ok());
  put("a.txt", "A");

  auto pushed = testing::run_async(push_now(*lane_, env_, false, false));
  ASSERT_TRUE(pushed.ok()) << pushed.error().message();
  EXPECT_TRUE(std::holds_alternative<PushOutcome::Pushed>(pushed->outcome.value));
  EXPECT_EQ(pushed->observed_tree_hash, snapshot::snapshot_workspace(root_).manifest_hash);
  EXPECT_EQ(status(), "[demo] pushed (non-promotable draft)");

  fs::remove(root_ / ".vesk-base-pin.json");
  auto resumed = testing::run_async(push_now(*lane_, env_, true, false));
  ASSERT_TRUE(resumed.ok());
  EXPECT_EQ(resumed->outcome, PushOutcome{PushOutcome::NoChange{}});
  EXPECT_EQ(resumed->observed_tree_hash, std::nullopt);  // emptied by the push, no walk ran
  EXPECT_EQ(status(), "[demo] no change");

  before_first_connect();
  auto failed = testing::run_async(push_now(*lane_, env_, false, false));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "no capability session yet (pre-connect) \xE2\x80\x94 overlay push deferred");
  EXPECT_EQ(status(), kPreConnect);

  // Another project's lane keeps its own entry.
  auto other = make_lane(std::nullopt, "zeta");
  record_push_status(*other, PushOutcome{PushOutcome::Failed{"x"}});
  EXPECT_EQ(push_status_->copy(),
            (std::map<std::string, std::string>{{"demo", kPreConnect}, {"zeta", "[zeta] push failed: x"}}));
}

TEST_F(PushTask, TheStartupReconcilesEntryResumesOnlyAPinnedWorkspace) {
  before_first_connect();
  const ReconcilePush push = reconcile_push_entry(env_);
  EXPECT_EQ(testing::run_async(push(*lane_)), PushOutcome{PushOutcome::NoChange{}});
  ASSERT_TRUE(base::write_base_pin(root_, pin()).ok());
  EXPECT_EQ(testing::run_async(push(*lane_)),
            (PushOutcome{PushOutcome::Failed{
                "no capability session yet (pre-connect) \xE2\x80\x94 overlay push deferred"}}));
  EXPECT_TRUE(gw_.requests().empty());
}

// The developer owns the folder their workspace lies in, so they can put a
// link to anywhere in the root's place, or in its folder's place. The agent
// takes whose identity it works as from the way to the root, never from
// what the name reaches: a root re-pointed at another user's project or at
// a root-only folder, and a folder above the root re-pointed at root's
// folders, are refused before anything is read, sent or written.
TEST_F(PushTask, ARootOrItsFolderTheDeveloperRePointsIsRefusedBeforeAnythingIsReadOrWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a developer and another user";
  const uid_t kDev = testing::own_test_uid(0);
  const uid_t kOther = testing::own_test_uid(1);
  const auto owned = [](const fs::path& p, uid_t uid, mode_t mode) {
    ASSERT_EQ(::chown(p.c_str(), uid, uid), 0) << p;
    ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
  };
  owned(tmp_.path(), 0, 0755);
  const fs::path home = tmp_.path() / "devhome";
  fs::create_directories(home / "ws" / "shop");
  for (const fs::path& p : {home, home / "ws", home / "ws" / "shop"}) owned(p, kDev, 0755);
  const fs::path theirs = tmp_.path() / "other" / "project";  // another user's, in a private folder
  tmp_.write("other/project/diary.txt", "dear diary");
  owned(theirs.parent_path(), kOther, 0700);
  owned(theirs, kOther, 0755);
  owned(theirs / "diary.txt", kOther, 0600);
  const fs::path root_only = tmp_.path() / "rootonly";
  tmp_.write("rootonly/shadow", "root:x:0");
  owned(root_only, 0, 0700);
  const fs::path system = tmp_.path() / "system";  // root's folders, an empty one of the root's name in it
  fs::create_directories(system / "shop");
  owned(system, 0, 0755);
  root_ = home / "ws" / "shop";
  lane_ = make_lane();
  serve_mint();
  serve_latest_base({{"base.txt", "from the base"}});
  serve_plain_push();

  // The developer's own workspace is pushed, as the developer.
  put("mine.txt", "mine");
  owned(root_ / "mine.txt", kDev, 0644);
  auto own_push = testing::run_async(push_now(*lane_, env_, false, false));
  ASSERT_TRUE(own_push.ok()) << own_push.error().message();
  EXPECT_TRUE(std::holds_alternative<PushOutcome::Pushed>(own_push->outcome.value)) << own_push->outcome.display();
  struct stat pin_st {};
  ASSERT_EQ(::stat((root_ / ".vesk-base-pin.json").c_str(), &pin_st), 0);
  EXPECT_EQ(pin_st.st_uid, kDev);

  const auto listing = [](const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
  };
  struct Case {
    std::string what;
    fs::path replaced;  // the name the developer re-points
    fs::path target;
    fs::path untouched;  // the folder nothing may be read from or written to
  } cases[] = {
      {"root at another user's project", root_, theirs, theirs},
      {"root at a root-only folder", root_, root_only, root_only},
      {"the root's folder at root's folders", home / "ws", system, system / "shop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::set<std::string> before = listing(c.untouched);
    // As the developer: move the real folder aside, put a link in its place.
    ASSERT_TRUE(testing::run_as_user(kDev, kDev, [&] {
      const fs::path aside = c.replaced.string() + ".mine";
      struct stat st {};
      if (::lstat(c.replaced.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::lstat(aside.c_str(), &st) != 0) {
        if (::rename(c.replaced.c_str(), aside.c_str()) != 0) return false;
      } else if (::unlink(c.replaced.c_str()) != 0) {
        return false;
      }
      return ::symlink(c.target.c_str(), c.replaced.c_str()) == 0;
    }));
    gw_.clear_requests();
    for (const bool skip_resolve : {false, true}) {
      auto pushed = testing::run_async(push_now(*lane_, env_, skip_resolve, false));
      ASSERT_TRUE(pushed.ok()) << pushed.error().message();
      EXPECT_EQ(pushed->outcome, (PushOutcome{PushOutcome::Rejected{"workspace root " + root_.string() +
                                                                      " refused: link " + c.replaced.string() +
                                                                      " is not owned by root"}}))
          << pushed->outcome.display();
    }
    EXPECT_TRUE(gw_.requests().empty()) << "nothing may reach the server";
    EXPECT_EQ(listing(c.untouched), before) << "nothing written there";
    // Put back for the next case.
    ASSERT_TRUE(testing::run_as_user(kDev, kDev, [&] {
      const fs::path aside = c.replaced.string() + ".mine";
      return ::unlink(c.replaced.c_str()) == 0 && ::rename(aside.c_str(), c.replaced.c_str()) == 0;
    }));
  }
}

// A lane's root is judged when the lane is built, and may be swapped for a
// link afterwards. Every push judges the folder it opens and works only in
// that one, so a pinned lane whose root now leads into a protected folder or
// a key folder neither uploads that folder's files nor pins a base there,
// whichever caller pushes; a link to an ordinary folder is still followed.
TEST_F(PushTask, ARootSwappedForALinkIntoAProtectedFolderPushesAndPinsNothing) {
  serve_mint();
  serve_latest_base({});
  serve_plain_push();
  const fs::path secure = tmp_.path() / "secure";
  const fs::path keys = fs::canonical(tmp_.path()) / "home" / ".ssh";
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  for (const char* file : {"secure/keys.txt", "secure/inner/keys.txt", "home/.ssh/keys.txt", "elsewhere/keys.txt"}) {
    tmp_.write(file, "sk-live-0123456789");
  }
  lane_ = make_lane(std::nullopt, "demo", rules::ProtectedSources{secure.string(), std::nullopt});
  ASSERT_TRUE(base::write_base_pin(root_, pin()).ok());
  put("a.txt", "A");
  auto first = testing::run_async(push_now(*lane_, env_, false, false));
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(std::holds_alternative<PushOutcome::Pushed>(first->outcome.value));

  const struct {
    fs::path target;
    std::optional<std::string> entry;  // absent: not protected
  } cases[] = {
      {secure, secure.string()},
      {secure / "inner", secure.string()},
      {keys, keys.string()},
      {elsewhere, std::nullopt},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_);
    fs::create_directory_symlink(c.target, root_);
    for (const bool skip_resolve : {false, true}) {  // a change signal; the start-up reconcile or pre-align push
      const std::size_t requests = gw_.requests().size();
      auto pushed = testing::run_async(push_now(*lane_, env_, skip_resolve, true));
      ASSERT_TRUE(pushed.ok()) << c.target << ": " << pushed.error().message();
      if (!c.entry) {
        EXPECT_TRUE(std::holds_alternative<PushOutcome::Pushed>(pushed->outcome.value)) << pushed->outcome.display();
        EXPECT_TRUE(fs::exists(c.target / ".vesk-base-pin.json"));
        continue;
      }
      const std::string refusal = "protected-overlap: " + root_.string() + " vs " + *c.entry;
      EXPECT_EQ(pushed->outcome, PushOutcome{PushOutcome::Rejected{refusal}}) << pushed->outcome.display();
      EXPECT_EQ(status(), "[demo] REJECTED: " + refusal);
      EXPECT_EQ(gw_.requests().size(), requests) << c.target << ": nothing may reach the server";
      EXPECT_FALSE(fs::exists(c.target / ".vesk-base-pin.json")) << c.target;
      EXPECT_EQ(std::distance(fs::directory_iterator(c.target), fs::directory_iterator()),
                c.target == secure ? 2 : 1)
          << c.target << ": nothing written there";
    }
  }
}

// The push entry makes a missing root as materialisation does: the folders
// that are missing are made one below the other, and a link someone other
// than root owns standing where one is missing is not followed.
TEST_F(PushTask, AMissingRootIsMadeWithoutFollowingALinkWhereAFolderIsMissing) {
  serve_mint();
  serve_latest_base({{"a.txt", "A"}});
  serve_plain_push();
  lane_ = make_lane();
  fs::remove_all(root_.parent_path());
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere / "demo", root_.parent_path());
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link away";
  ASSERT_EQ(::lchown(root_.parent_path().c_str(), testing::own_test_uid(0), testing::own_test_uid(0)), 0);

  auto pushed = testing::run_async(push_now(*lane_, env_, false, false));
  ASSERT_TRUE(pushed.ok()) << pushed.error().message();
  EXPECT_EQ(pushed->outcome, (PushOutcome{PushOutcome::Rejected{"workspace root " + root_.string() + " refused: link " +
                                                                  root_.parent_path().string() +
                                                                  " is not owned by root"}}))
      << pushed->outcome.display();
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_TRUE(gw_.requests().empty());

  fs::remove(root_.parent_path());
  pushed = testing::run_async(push_now(*lane_, env_, false, false));
  ASSERT_TRUE(pushed.ok()) << pushed.error().message();
  EXPECT_EQ(pushed->outcome, PushOutcome{PushOutcome::NoChange{}}) << pushed->outcome.display();
  EXPECT_EQ(read("a.txt"), "A");
}

// In a shared sticky folder anyone may make a name first: a root another
// user made there (with a file of theirs planted in it) says nothing about
// whose it is, and a root that is itself such a folder holds anyone's files.
// Either is refused before anything is pinned, read or announced.
TEST_F(PushTask, ARootBelowOrAtASharedStickyFolderIsRefusedBeforeAnythingIsRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  const uid_t kOther = testing::own_test_uid(1);
  const fs::path base = fs::canonical(tmp_.path());
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
  const fs::path shared = base / "shared";
  fs::create_directories(shared / "shop/ws");
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  for (const fs::path& p : {shared / "shop", shared / "shop/ws"}) ASSERT_EQ(::chown(p.c_str(), kOther, kOther), 0);
  tmp_.write("shared/shop/ws/planted.js", "theirs");
  tmp_.write("shared/private.txt", "theirs alone");
  for (const fs::path& p : {shared / "shop/ws/planted.js", shared / "private.txt"}) {
    ASSERT_EQ(::chown(p.c_str(), kOther, kOther), 0);
    ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
  }
  serve_mint();
  serve_latest_base({});
  serve_plain_push();
  struct Case {
    fs::path root;
    std::string why;
  } cases[] = {
      {shared / "shop/ws",
       "folder " + (shared / "shop").string() + " lies in a folder others may write: anyone could have made it"},
      {shared, "folder " + shared.string() + " is writable by group or others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    root_ = c.root;
    lane_ = make_lane();
    auto pushed = testing::run_async(push_now(*lane_, env_, false, false));
    ASSERT_TRUE(pushed.ok()) << pushed.error().message();
    EXPECT_EQ(pushed->outcome,
              (PushOutcome{PushOutcome::Rejected{"workspace root " + c.root.string() + " refused: " + c.why}}))
        << pushed->outcome.display();
    EXPECT_FALSE(fs::exists(c.root / ".vesk-base-pin.json"));
  }
  EXPECT_TRUE(gw_.requests().empty());
}

// Below the root, the push reads as the user the root belongs to: a pin
// there that only root may read (a tool run as root left it) is no pin for
// the developer, so it names no base the push would diff against; the push
// ties the workspace to the latest base itself, and the pin it writes is
// the developer's.
TEST_F(PushTask, ThePinIsReadAsTheWorkspacesOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the workspace to a developer";
  const uid_t kDev = testing::own_test_uid(0);
  put("mine.txt", "mine");
  for (const fs::path& p : {root_, root_ / "mine.txt"}) ASSERT_EQ(::chown(p.c_str(), kDev, kDev), 0);
  const std::string elsewhere(64, 'b');
  ASSERT_TRUE(base::write_base_pin(root_, base::BaseRef{elsewhere, kCommit, std::nullopt}).ok());
  ASSERT_EQ(::chown((root_ / ".vesk-base-pin.json").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod((root_ / ".vesk-base-pin.json").c_str(), 0600), 0);
  serve_mint();
  const std::string latest = serve_latest_base({});
  serve_plain_push();

  auto pushed = testing::run_async(push_now(*lane_, env_, false, false));
  ASSERT_TRUE(pushed.ok()) << pushed.error().message();
  EXPECT_TRUE(std::holds_alternative<PushOutcome::Pushed>(pushed->outcome.value)) << pushed->outcome.display();
  EXPECT_TRUE(gw_.requests_to("GET", "/api/dev-light/demo/canonical-base/" + elsewhere).empty());
  EXPECT_EQ(base::read_base_pin(root_)->canonical_manifest_hash, latest);
  struct stat st {};
  ASSERT_EQ(::stat((root_ / ".vesk-base-pin.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kDev);
}

// The push reaches its root by the descriptor it holds; its status names the
// root as configured, never that descriptor's name.
TEST_F(PushTask, AStatusNamesTheConfiguredRootNotTheHeldDescriptor) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the workspace to another user";
  serve_mint();
  serve_latest_base({{"a.txt", "A"}, {"src/b.txt", "B"}});
  serve_plain_push();
  // A folder of root's where the base has one: its owner cannot write in it.
  ASSERT_EQ(::chown(root_.c_str(), testing::own_test_uid(0), testing::own_test_uid(0)), 0);
  fs::create_directory(root_ / "src");
  ASSERT_EQ(::chmod((root_ / "src").c_str(), 0755), 0);

  auto pushed = testing::run_async(push_now(*lane_, env_, false, false));

  ASSERT_FALSE(pushed.ok());
  EXPECT_EQ(pushed.error().message(), "write " + (root_ / "src/b.txt").string() + ": Permission denied");
  EXPECT_EQ(status(), "[demo] push failed: write " + (root_ / "src/b.txt").string() + ": Permission denied");
  EXPECT_TRUE(fs::is_empty(root_ / "src"));
}

}  // namespace
}  // namespace vesk::dev_light::lane::test

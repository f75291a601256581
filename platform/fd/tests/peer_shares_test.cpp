#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/fd/peer_uid.h"
#include "tests/support/temp_dir.h"

namespace vesk::platform::fd {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kOthers = PeerShares::kOthers;

// A user database of the test's own: its accounts by uid and name, how
// often it was asked, and whether it answers at all (a directory service
// that cannot be reached).
struct Directory {
  std::map<uid_t, std::string> accounts;
  int asked = 0;
  bool reachable = true;

  PeerShares::UserDatabase users() {
    PeerShares::UserDatabase users;
    users.has_account = [this](uid_t uid) -> std::optional<bool> {
      ++asked;
      if (!reachable) return std::nullopt;
      return accounts.contains(uid);
    };
    users.uid_named = [this](const std::string& name) -> std::optional<uid_t> {
      for (const auto& [uid, named] : accounts) {
        if (named == name) return uid;
      }
      return std::nullopt;
    };
    return users;
  }
};

// Root, every account the database knows (service accounts and accounts
// without a login shell too: the shell is no one's business here) and the
// user at the console, account or not, are charged to themselves;
// subordinate uids to their owner (named, or by number); uids of no account
// and uids past every range to the one share of the others. Only root's and
// the console user's shares are the operator's.
TEST(PeerShares, ChargesEachUidToItsAccountAndTheConsoleUserToItself) {
  testing::TempDir dir;
  Directory directory;
  directory.accounts = {{0, "root"}, {1, "daemon"}, {33, "www"}, {999, "svc"}, {1000, "ann"}, {1001, "bob"}};
  const auto subordinates = dir.write("subuid",
                                      "ann:100000:65536\n"
                                      "1001:165536:65536\n"
                                      "svc:231072:65536\n"
                                      "nobody-known:300000:10\n"
                                      "ann:bad:1\n"
                                      "broken line\n");
  PeerShares shares(subordinates.string(), directory.users());
  const auto now = std::chrono::steady_clock::time_point{} + 1h;
  const std::optional<uid_t> console = 70000;  // in no table at all
  const struct {
    uid_t uid;
    uid_t share;
  } cases[] = {
      {0, 0},           {1000, 1000},     {1001, 1001},     {1, 1},           {33, 33},
      {999, 999},       {70000, 70000},   {60000, kOthers}, {100000, 1000},   {165535, 1000},
      {165536, 1001},   {231071, 1001},   {231072, 999},    {300005, kOthers}, {4000000, kOthers},
  };
  for (const auto& c : cases) EXPECT_EQ(shares.share_of(c.uid, console, now), c.share) << c.uid;
  EXPECT_TRUE(PeerShares::operators(0, console));
  EXPECT_TRUE(PeerShares::operators(70000, console));
  EXPECT_FALSE(PeerShares::operators(1000, console));
  EXPECT_FALSE(PeerShares::operators(kOthers, std::nullopt));
  // Without a console session the same uid is one of the others.
  EXPECT_EQ(shares.share_of(70000, std::nullopt, now), kOthers);
}

// What is known without the database: root, the console user and what was
// judged within the judgement's life; the database is asked once per uid in
// that life, an unreachable one again each time (its uid charged to the
// others meanwhile), and a subordinate table that changes is read again.
TEST(PeerShares, AsksTheDatabaseOncePerLifeAndFollowsTheRangesAsTheyChange) {
  testing::TempDir dir;
  Directory directory;
  PeerShares shares((dir.path() / "subuid").string(), directory.users());
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  EXPECT_EQ(shares.known_share_of(0, std::nullopt, now), 0u);
  EXPECT_EQ(shares.known_share_of(1000, 1000u, now), 1000u);
  EXPECT_EQ(shares.known_share_of(1000, std::nullopt, now), std::nullopt);
  EXPECT_EQ(directory.asked, 0);

  EXPECT_EQ(shares.share_of(1000, std::nullopt, now), kOthers);
  directory.accounts[1000] = "ann";
  EXPECT_EQ(shares.known_share_of(1000, std::nullopt, now + 30s), kOthers);
  EXPECT_EQ(shares.share_of(1000, std::nullopt, now + 30s), kOthers);
  EXPECT_EQ(directory.asked, 1);
  now += PeerShares::kJudgementLife;
  EXPECT_EQ(shares.known_share_of(1000, std::nullopt, now), std::nullopt);
  EXPECT_EQ(shares.share_of(1000, std::nullopt, now), 1000u);
  EXPECT_EQ(directory.asked, 2);

  directory.reachable = false;
  EXPECT_EQ(shares.share_of(2000, std::nullopt, now), kOthers);
  EXPECT_EQ(shares.share_of(2000, std::nullopt, now), kOthers);
  EXPECT_EQ(directory.asked, 4);
  EXPECT_EQ(shares.known_share_of(2000, std::nullopt, now), std::nullopt);

  directory.reachable = true;
  dir.write("subuid", "ann:100000:65536\n");
  EXPECT_EQ(shares.share_of(100001, std::nullopt, now), 1000u);
  EXPECT_EQ(directory.asked, 4) << "a subordinate uid is its owner's without asking";
  std::filesystem::remove(dir.path() / "subuid");
  EXPECT_EQ(shares.share_of(100002, std::nullopt, now), kOthers);
  EXPECT_EQ(shares.share_of(100001, std::nullopt, now + PeerShares::kJudgementLife), kOthers);
}

}  // namespace
}  // namespace vesk::platform::fd

#include <gtest/gtest.h>

#include <string>

#include "platform/fd/peer_uid.h"
#include "tests/support/temp_dir.h"

namespace vesk::platform::fd {
namespace {

constexpr uid_t kOthers = PeerShares::kOthers;

// Root and login accounts are charged to themselves; subordinate uids to
// their owner (named, or by number); service accounts, uids of no account
// and uids past every range to the one share of the others.
TEST(PeerShares, ChargesEachUidToItsLoginAccount) {
  testing::TempDir dir;
  const auto accounts = dir.write("passwd",
                                  "root:x:0:0:root:/root:/bin/bash\n"
                                  "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
                                  "www:x:33:33:www:/var/www:/bin/false\n"
                                  "ann:x:1000:1000:Ann:/home/ann:/bin/bash\n"
                                  "bob:x:1001:1001:Bob:/home/bob:\n"
                                  "svc:x:999:999::/:/usr/sbin/nologin\n"
                                  "broken line\n"
                                  "neg:x:-5:0::/:/bin/sh\n");
  const auto subordinates = dir.write("subuid",
                                      "ann:100000:65536\n"
                                      "1001:165536:65536\n"
                                      "svc:231072:65536\n"
                                      "nobody-known:300000:10\n"
                                      "ann:bad:1\n");
  PeerShares shares(accounts.string(), subordinates.string());
  const struct {
    uid_t uid;
    uid_t share;
  } cases[] = {
      {0, 0},          {1000, 1000},    {1001, 1001},       {1, kOthers},      {33, kOthers},
      {999, kOthers},  {60000, kOthers}, {100000, 1000},    {165535, 1000},    {165536, 1001},
      {231071, 1001},  {231072, kOthers}, {300005, kOthers}, {4000000, kOthers},
  };
  for (const auto& c : cases) EXPECT_EQ(shares.share_of(c.uid), c.share) << c.uid;
}

// A table that changes is read again; one that cannot be read counts as
// empty.
TEST(PeerShares, FollowsTheTablesAsTheyChange) {
  testing::TempDir dir;
  const auto accounts = dir.write("passwd", "root:x:0:0:root:/root:/bin/bash\n");
  PeerShares shares(accounts.string(), (dir.path() / "missing").string());
  EXPECT_EQ(shares.share_of(1000), kOthers);
  dir.write("passwd", "root:x:0:0:root:/root:/bin/bash\nann:x:1000:1000:Ann:/home/ann:/bin/zsh\n");
  EXPECT_EQ(shares.share_of(1000), 1000u);
  dir.write("subuid", "ann:100000:65536\n");
  PeerShares with_ranges(accounts.string(), (dir.path() / "subuid").string());
  EXPECT_EQ(with_ranges.share_of(100001), 1000u);
  std::filesystem::remove(accounts);
  EXPECT_EQ(shares.share_of(1000), kOthers);
  EXPECT_EQ(shares.share_of(0), 0u);
}

}  // namespace
}  // namespace vesk::platform::fd

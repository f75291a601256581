#include "platform/fs/file_locks.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vesk::platform::fs {
namespace {

// The holders of whole-file write locks as the table lists them: other kinds
// of lock, a waiter, a shared lock and a holder that is no process id of at
// most nine digits name nobody; 0 (a holder outside this view) stays.
TEST(ExclusiveFlocks, OnlyWriteFlocksWithADecimalHolder) {
  vesk::testing::TempDir dir;
  const auto table = dir.write("locks",
                               "1: FLOCK  ADVISORY  WRITE 1234 fd:01:100 0 EOF\n"
                               "1: -> FLOCK  ADVISORY  WRITE 55 fd:01:100 0 EOF\n"
                               "2: POSIX  ADVISORY  WRITE 99 fd:01:101 0 EOF\n"
                               "3: FLOCK  ADVISORY  READ  77 fd:01:102 0 EOF\n"
                               "4: OFDLCK ADVISORY  WRITE -1 fd:01:103 0 EOF\n"
                               "5: FLOCK  ADVISORY  WRITE 0 fd:01:104 0 EOF\n"
                               "6: FLOCK  ADVISORY  WRITE 999999999 fd:01:105 0 EOF\n"
                               "7: FLOCK  ADVISORY  WRITE 1000000000 fd:01:106 0 EOF\n"
                               "8: FLOCK  ADVISORY  WRITE -1 fd:01:107 0 EOF\n"
                               "9: FLOCK  ADVISORY  WRITE +5 fd:01:108 0 EOF\n"
                               "10: FLOCK  ADVISORY  WRITE 12x fd:01:109 0 EOF\n"
                               "11: FLOCK  ADVISORY  WRITE 0x10 fd:01:110 0 EOF\n"
                               "12: FLOCK  ADVISORY  WRITE 0000000042 fd:01:111 0 EOF\n"
                               "13: FLOCK  ADVISORY  WRITE\n");
  std::vector<std::pair<std::string, long>> held;
  for (const HeldFlock& h : exclusive_flocks(table)) held.emplace_back(h.id, h.pid);
  EXPECT_EQ(held, (std::vector<std::pair<std::string, long>>{
                      {"fd:01:100", 1234}, {"fd:01:104", 0}, {"fd:01:105", 999999999}}));
  EXPECT_EQ(exclusive_flock_holder("fd:01:100", table), 1234);
  EXPECT_EQ(exclusive_flock_holder("fd:01:101", table), std::nullopt);
  EXPECT_TRUE(exclusive_flocks(dir.path() / "absent").empty());
}

}  // namespace
}  // namespace vesk::platform::fs

#pragma once
// Counts the exceptions the program raises or raises again: every one
// passes the unwinder's entry (the C++ library calls it through its
// import, which the test program's own definition comes before), so a test
// can count what a step unwound.
//
//   const int before = vesk::testing::unwinds_raised();
//   ... run the step ...
//   EXPECT_EQ(vesk::testing::unwinds_raised() - before, 0);

namespace vesk::testing {

int unwinds_raised();

}  // namespace vesk::testing

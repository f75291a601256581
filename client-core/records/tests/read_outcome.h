#pragma once
// The shared check of the records' read tables: a null expected error means
// the text must read; otherwise the read must fail with a text starting with
// the expected one and, where the reader works on text, saying where.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "base/error/result.h"

namespace vesk::records::testing {

enum class Position { Required, NotChecked };

// One row of a read table: the text to read and the expected error (null:
// it must read; otherwise the start of the message).
struct ReadCase {
  const char* name;
  std::string text;
  const char* error;
};
inline void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

template <typename T>
void expect_read_outcome(const Result<T>& r, const char* error, Position position = Position::Required) {
  if (error == nullptr) {
    EXPECT_TRUE(r.ok()) << r.error().message();
    return;
  }
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), ::testing::StartsWith(error));
  if (position == Position::Required) {
    EXPECT_THAT(r.error().message(), ::testing::HasSubstr(" at line "));
  }
}

}  // namespace vesk::records::testing

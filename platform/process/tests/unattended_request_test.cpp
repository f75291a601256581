/*
 * Checks the byte form of an unattended start request from both sides. Requests built in memory
 * are encoded and decoded again, and must come back with the same fields. Hand-written byte
 * strings that each break one rule must be refused with a single fixed message.
 */
#include "platform/process/unattended_request.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk::platform::process::detail {
namespace {

using namespace std::string_literals;

TEST(UnattendedRequest, RoundTripsEveryField) {
  UnattendedRequest r;
  r.program = "/opt/x/prog";
  // The empty argument and the one with a space show that arguments are neither dropped nor split
  // on the way.
  r.args = {"-c", "", "two words"};
  r.env = {"A=1", "B="};
  r.cwd = "/srv";
  r.new_session = true;
  // Uid and gid differ so that swapping them would fail the checks below.
  r.run_as = RunAs{1001, 1002, {5, 7}};
  Result<UnattendedRequest> back = decode_unattended_request(encode_unattended_request(r));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->program, r.program);
  EXPECT_EQ(back->args, r.args);
  EXPECT_EQ(back->env, r.env);
  EXPECT_EQ(back->cwd, r.cwd);
  EXPECT_TRUE(back->new_session);
  EXPECT_FALSE(back->new_process_group);
  ASSERT_TRUE(back->run_as);
  EXPECT_EQ(back->run_as->uid, 1001u);
  EXPECT_EQ(back->run_as->gid, 1002u);
  EXPECT_EQ(back->run_as->groups, (std::vector<gid_t>{5, 7}));

  // With only the program set, the optional fields must come back absent, not as empty values.
  UnattendedRequest plain;
  plain.program = "p";
  Result<UnattendedRequest> none = decode_unattended_request(encode_unattended_request(plain));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->cwd);
  EXPECT_FALSE(none->run_as);
  EXPECT_FALSE(none->new_session || none->new_process_group);
}

// The asker chooses every count and size: none is taken past what the
// bytes hold, and nothing but the whole request is read.
TEST(UnattendedRequest, RefusesWhatIsNotAWholeRequest) {
  // Each field ends in a NUL, so the s suffix is needed to keep the bytes past the first one. The
  // literal is split before digits because "\01" would be read as one octal escape.
  const std::string good = "vesk-unattended-1\0p\0" "1\0a\0" "0\0\0none\0\0"s;
  // Proves the base is accepted, since several cases below are made by altering it.
  ASSERT_TRUE(decode_unattended_request(good).ok());
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"other version", "vesk-unattended-2\0p\0" "0\0" "0\0\0none\0\0"s},
      {"no program", "vesk-unattended-1\0\0" "0\0" "0\0\0none\0\0"s},
      {"count past the bytes", "vesk-unattended-1\0p\0" "99999\0a\0" "0\0\0none\0\0"s},
      {"count not a number", "vesk-unattended-1\0p\0" "-1\0" "0\0\0none\0\0"s},
      {"cut short", good.substr(0, good.size() - 1)},
      {"bytes after the end", good + "x"s + '\0'},
      {"unknown grouping", "vesk-unattended-1\0p\0" "0\0" "0\0\0both\0\0"s},
      {"identity without a group", "vesk-unattended-1\0p\0" "0\0" "0\0\0none\0" "1000\0"s},
      {"identity past 32 bits", "vesk-unattended-1\0p\0" "0\0" "0\0\0none\0" "4294967296 1\0"s},
      {"past the bound", good + std::string(kMaxUnattendedRequestBytes, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<UnattendedRequest> r = decode_unattended_request(c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "malformed unattended start request");
  }
}

}  // namespace
}  // namespace vesk::platform::process::detail

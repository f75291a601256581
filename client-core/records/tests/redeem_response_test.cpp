/*
 * Checks the reading of a redeem reply from JSON text and the test of whether such a reply answers
 * a given request. reply_with builds a valid reply and reply_replacing changes one piece of it, so
 * that a table row can fail for a single reason. The binding test needs no JSON: it starts from a
 * reply and a request that match, then changes one member of the reply at a time and compares the
 * verdict.
 */
#include "client-core/records/redeem_response.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "client-core/records/tests/read_outcome.h"

namespace vesk::records {
using vesk::records::testing::expect_read_outcome;
using vesk::records::testing::Position;

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// 64 lower-case hexadecimal digits ending in 8. The rows further down rely on both: one turns the
// letters to upper case, another sets the last digit to 9.
constexpr const char* kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// As the last piece before the closing brace, more must begin with a comma.
std::string reply_with(const std::string& more = "") {
  return std::string(R"({"presignedGetUrl":"https://files.example/obj?sig=abc","deliveryId":"d1","rootId":"r1",)"
                     R"("relativePath":"docs/a.txt","sha256":")") +
         kDigest + R"(","sizeBytes":4,"expiresAt":"2030-01-01T00:00:00Z")" + more + "}";
}

// The full reply with one piece of its text replaced.
std::string reply_replacing(const std::string& from, const std::string& to) {
  // The piece to replace must occur in the reply byte for byte. If it does not, find gives npos
  // and replace throws std::out_of_range, so a changed reply_with shows up as a failing test and
  // not as an unchanged text.
  std::string text = reply_with();
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(RedeemResponseRead, AllMembers) {
  auto r = read_redeem_response(reply_with(R"(,"extra":{"ignored":[1,2]})"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The aggregate lists the seven members in declaration order. There is none for "extra", which
  // is read past and leaves no trace.
  EXPECT_EQ(*r, (RedeemResponse{"https://files.example/obj?sig=abc", "d1", "r1", "docs/a.txt", kDigest, 4,
                                "2030-01-01T00:00:00Z"}));
}

using ReadCase = vesk::records::testing::ReadCase;

class RedeemReadCases : public ::testing::TestWithParam<ReadCase> {};

TEST_P(RedeemReadCases, ReadsOrFails) {
  const ReadCase& c = GetParam();
  auto r = read_redeem_response(c.text);
  // Only the start of the message is compared here; whether it names a line is left open.
  expect_read_outcome(r, c.error, Position::NotChecked);
}

// Numbers are judged by how they are written: 4.0 and 4e0 equal 4 and are still refused as
// floating point. 18446744073709551615 is 2^64 - 1, the largest u64, and must read. White space
// may follow the reply, another value may not. No member has a default, so an array needs exactly
// seven elements: six are too short, and an eighth counts as trailing characters.
INSTANTIATE_TEST_SUITE_P(
    Table, RedeemReadCases,
    ::testing::Values(
        ReadCase{"MissingUrlAndDeliveryId",
                 R"({"rootId":"r","relativePath":"p","sha256":"x","sizeBytes":1,"expiresAt":"t"})",
                 "missing field `presignedGetUrl`"},
        ReadCase{"MissingExpiresAt",
                 R"({"presignedGetUrl":"u","deliveryId":"d","rootId":"r","relativePath":"p","sha256":"x","sizeBytes":1})",
                 "missing field `expiresAt`"},
        ReadCase{"SizeFraction", reply_replacing("\"sizeBytes\":4", "\"sizeBytes\":4.0"),
                 "invalid type: floating point `4.0`, expected u64"},
        ReadCase{"SizeNegative", reply_replacing("\"sizeBytes\":4", "\"sizeBytes\":-4"),
                 "invalid value: integer `-4`, expected u64"},
        ReadCase{"SizeExponent", reply_replacing("\"sizeBytes\":4", "\"sizeBytes\":4e0"),
                 "invalid type: floating point"},
        ReadCase{"SizeMax",
                 reply_replacing("\"sizeBytes\":4", "\"sizeBytes\":18446744073709551615"),
                 nullptr},
        ReadCase{"NullMember", reply_replacing("\"rootId\":\"r1\"", "\"rootId\":null"),
                 "invalid type: null, expected a string"},
        ReadCase{"MemberTwice", reply_with(R"(,"deliveryId":"d1")"), "duplicate field `deliveryId`"},
        ReadCase{"TrailingValue", reply_with() + " 1", "trailing characters"},
        ReadCase{"TrailingWhiteSpace", reply_with() + " \r\n\t", nullptr},
        ReadCase{"NotAnObject", "true", "invalid type: boolean `true`, expected struct RedeemResponse"},
        ReadCase{"PositionalSeven", R"(["u","d","r","p","x",1,"t"])", nullptr},
        ReadCase{"PositionalSix", R"(["u","d","r","p","x",1])",
                 "invalid length 6, expected struct RedeemResponse with 7 elements"},
        ReadCase{"PositionalEight", R"(["u","d","r","p","x",1,"t",null])", "trailing characters"}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(RedeemResponseBinding, EachMemberMustAnswerTheCommand) {
  const RedeemResponse reply{"https://h/x", "d1", "r1", "docs/a.txt", kDigest, 4, "2030-01-01T00:00:00Z"};
  // The five members both sides share. The URL and the expiry have no counterpart in a request, so
  // the expiry can only be judged by its form.
  const RedeemRequest request{"d1", "r1", "docs/a.txt", kDigest, 4};
  // Without this, the rows expecting false would prove nothing, as they could fail for a reason
  // other than their change.
  ASSERT_TRUE(redeem_response_binds(reply, request));

  struct Row {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*change)(RedeemResponse&);
    bool binds;
  };
  // The digest is compared without regard to case, ids and paths exactly: D1 is not d1. An expiry
  // must be a time with a zone, but it may lie in the past, since binding does not consult the
  // clock.
  const Row rows[] = {
      {"upper-case digest", [](RedeemResponse& r) { for (char& c : r.sha256) c = static_cast<char>(std::toupper(c)); },
       true},
      {"expiry in the past", [](RedeemResponse& r) { r.expires_at = "2001-01-01T00:00:00Z"; }, true},
      {"expiry with offset and fraction", [](RedeemResponse& r) { r.expires_at = "2030-01-01T01:00:00.5+01:00"; },
       true},
      {"expiry without zone", [](RedeemResponse& r) { r.expires_at = "2030-01-01T00:00:00"; }, false},
      {"expiry not a time", [](RedeemResponse& r) { r.expires_at = "tomorrow"; }, false},
      {"expiry empty", [](RedeemResponse& r) { r.expires_at = ""; }, false},
      {"other delivery", [](RedeemResponse& r) { r.delivery_id = "d2"; }, false},
      {"delivery id case", [](RedeemResponse& r) { r.delivery_id = "D1"; }, false},
      {"other root", [](RedeemResponse& r) { r.root_id = "r2"; }, false},
      {"other path", [](RedeemResponse& r) { r.relative_path = "docs/A.txt"; }, false},
      {"digest one digit off", [](RedeemResponse& r) { r.sha256.back() = '9'; }, false},
      {"digest longer", [](RedeemResponse& r) { r.sha256 += "0"; }, false},
      {"digest prefix", [](RedeemResponse& r) { r.sha256.pop_back(); }, false},
      {"other size", [](RedeemResponse& r) { r.size_bytes = 5; }, false},
  };
  for (const Row& row : rows) {
    // A fresh copy for each row, so changes do not add up and a false verdict comes from that row
    // alone.
    RedeemResponse changed = reply;
    row.change(changed);
    EXPECT_EQ(redeem_response_binds(changed, request), row.binds) << row.name;
  }
}

}  // namespace
}  // namespace vesk::records

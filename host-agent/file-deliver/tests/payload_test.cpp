/*
 * Checks the rules for a deliver payload and the shape of a rejected result, without a handler or
 * a network. Payloads are written as JSON text, parsed and passed to read_payload, so the JSON
 * reader's own refusals are covered along with the field rules. The result test fixes the clock
 * and compares the whole JSON text.
 */
#include "host-agent/file-deliver/payload.h"

#include <gtest/gtest.h>

#include <string>

#include "host-agent/file-deliver/results.h"
#include "json/core/reader.h"
#include "json/core/writer.h"

namespace vesk::file_deliver {
namespace {

// Returns "ok" or the message of the rule that failed. The size is passed as text and written
// without quotes, so it becomes a JSON number; the other values are quoted but not escaped.
std::string check(const std::string& delivery_id, const std::string& token, const std::string& root_id,
                  const std::string& relative_path, const std::string& sha, const std::string& size) {
  const std::string text = R"({"deliveryId":")" + delivery_id + R"(","downloadSessionToken":")" + token +
                           R"(","rootId":")" + root_id + R"(","relativePath":")" + relative_path +
                           R"(","sha256":")" + sha + R"(","sizeBytes":)" + size + "}";
  Result<json::Value> value = json::parse(text);
  // A separate word, so that broken test text cannot pass for a refusal by a payload rule.
  if (!value.ok()) return "unparsable";
  Result<FileDeliverPayload> p = read_payload(*value);
  return p.ok() ? "ok" : p.error().message();
}

TEST(FileDeliverPayload, RulesInTableOrder) {
  const std::string id = "delivery-0001";
  const std::string token(32, 't');
  // Upper case on purpose: hex digits of either case are accepted.
  const std::string sha(64, 'A');
  // The rows sit on the edges of the rules: a deliveryId of 7 characters fails, 128 pass and 129
  // fail; a token of 31 fails, 32 pass; a path of 1025 fails; a digest of 63 fails. In the last
  // row several values are wrong, and the deliveryId is the one reported.
  struct Case {
    std::string delivery_id, token, root_id, relative_path, sha, size, expected;
  } cases[] = {
      {id, token, "docs", "a/b.txt", sha, "5368709120", "ok"},
      {"1234567", token, "docs", "a/b.txt", sha, "1", "deliveryId invalid"},
      {std::string(64, 'a') + std::string(64, ':'), token, "docs", "a", sha, "1", "ok"},
      {std::string(129, 'a'), token, "docs", "a", sha, "1", "deliveryId invalid"},
      {"delivery/0001", token, "docs", "a", sha, "1", "deliveryId invalid"},
      {id, std::string(31, 't'), "docs", "a", sha, "1", "downloadSessionToken invalid"},
      {id, std::string(256, 't'), "docs", "a", sha, "1", "ok"},
      {id, token, "-docs", "a", sha, "1", "rootId invalid"},
      {id, token, "Docs", "a", sha, "1", "rootId invalid"},
      {id, token, "0.d-o_cs", "a", sha, "1", "ok"},
      {id, token, "docs", "a/../b", sha, "1", "relativePath invalid"},
      {id, token, "docs", std::string(1025, 'a'), sha, "1", "relativePath invalid"},
      {id, token, "docs", "a", std::string(63, 'a'), "1", "sha256 invalid"},
      {id, token, "docs", "a", std::string(63, 'a') + "g", "1", "sha256 invalid"},
      {id, token, "docs", "a", sha, "5368709121", "sizeBytes exceeds 5 GiB"},
      // The first failing rule in table order decides.
      {"short", "", "Docs", "/abs", "x", "5368709121", "deliveryId invalid"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check(c.delivery_id, c.token, c.root_id, c.relative_path, c.sha, c.size), c.expected)
        << c.delivery_id << " " << c.root_id << " " << c.relative_path;
  }
}

TEST(FileDeliverPayload, ArrayFormRepeatedKeysAndReaderMessages) {
  const std::string sha(64, 'a');
  // In array form the values are taken by position, in the same order as the members of the object
  // form.
  Result<FileDeliverPayload> array = read_payload(*json::parse(
      R"(["delivery-0001",")" + std::string(32, 't') + R"(","docs","a.txt",")" + sha + R"(",7])"));
  ASSERT_TRUE(array.ok()) << array.error().message();
  EXPECT_EQ(array->size_bytes, 7u);

  // Both values would pass the deliveryId rule, so the refusal comes from the repetition itself
  // and neither value silently wins.
  Result<FileDeliverPayload> repeated = read_payload(*json::parse(
      R"({"deliveryId":"delivery-0001","deliveryId":"delivery-0002","downloadSessionToken":")" +
      std::string(32, 't') + R"(","rootId":"docs","relativePath":"a","sha256":")" + sha + R"(","sizeBytes":1})"));
  ASSERT_FALSE(repeated.ok());
  EXPECT_NE(repeated.error().message().find("duplicate field `deliveryId`"), std::string::npos);

  // Of the five members left out, the message names the first in order.
  Result<FileDeliverPayload> missing = read_payload(*json::parse(R"({"deliveryId":"delivery-0001"})"));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("downloadSessionToken"), std::string::npos);
  Result<FileDeliverPayload> fraction = read_payload(*json::parse(
      R"({"deliveryId":"delivery-0001","downloadSessionToken":")" + std::string(32, 't') +
      R"(","rootId":"docs","relativePath":"a","sha256":")" + sha + R"(","sizeBytes":1.5})"));
  // Only the refusal is pinned down here, not the wording of the reader's message.
  EXPECT_FALSE(fraction.ok());
}

TEST(FileDeliverResults, RejectedResultKeysInByteOrderWithTheDetailBeside) {
  // 1781238124120 ms is 2026-06-12T04:22:04.120Z, the verifiedAt expected below.
  FakeClock clock(std::chrono::system_clock::time_point(std::chrono::milliseconds(1781238124120)));
  const handlers::HandlerOutput out =
      rejected_result("file.deliver.redeem_failed", Retry::Safe, "redeem request failed", clock);
  const auto* rejected = std::get_if<handlers::Rejected>(&out);
  ASSERT_NE(rejected, nullptr);
  // The message travels beside the result and does not appear in its JSON.
  EXPECT_EQ(rejected->message, "redeem request failed");
  // Byte order also decides inside evidence: verifiedAt comes before verifier because "d" sorts
  // before "r".
  EXPECT_EQ(json::write_compact(rejected->result),
            R"({"code":"file.deliver.redeem_failed","evidence":{"checks":[],"verifiedAt":"2026-06-12T04:22:04.120Z",)"
            R"("verifier":"drovane-nq"},"outcome":"rejected","retry":"safe"})");
  EXPECT_EQ(retry_word(Retry::AfterFix), "after_fix");
}

}  // namespace
}  // namespace vesk::file_deliver

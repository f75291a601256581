/*
 * Tests the tray codec in both directions, then the wiping of password text. Encoding is pinned to
 * exact strings, and every message kind must survive encoding and decoding unchanged. Decoding is
 * checked against several accepted spellings of one message and against a table of malformed lines
 * whose error texts, columns included, must match exactly. The final test looks at the raw buffers
 * behind WipedText to see that no byte of the old text stays behind.
 */
#include "client-core/tray/codec.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vesk::tray {
namespace {

// The order must follow the alternatives of IpcMessage, because the round trip test compares each
// position with the variant's index. The values are picked to strain the codec: quotes and a line
// feed that need escaping, a two-byte UTF-8 letter, and 4294967295, the largest uint32_t.
std::vector<IpcMessage> one_of_each_kind() {
  // WipedText has an explicit constructor, so it has to be named here; a bare string would not
  // convert.
  ConsentPasswordResponseWire response{"pw-1", WipedText("s3cret \"pw\""), true, "2025-03-03T10:00:00+00:00"};
  PasswordSetWire set{"dev-1", "print_agent", WipedText("new"), false};
  return {
      ConsentRequestWire{"wr-1", "dev-1", "print_agent", {"op-1", "Mario \"Rossi\"", "cashier"},
                         "2025-03-03T10:00:00+00:00", "kind=print.escpos reason=LivePromptRequired\nline two",
                         "2025-03-03T10:00:30+00:00"},
      ConsentDecisionWire{"wr-1", "allow", 4294967295u, "t", "op-1"},
      PolicySyncWire{"dev-1", "etag-\xc3\xa8"},
      KillSwitchWire{"dev-1"},
      ConsentPasswordRequestWire{"pw-1", "dev-1", "print_agent", "op-1", "t", true, 90u},
      std::move(response),
      std::move(set),
      PasswordUnlockAdminWire{"dev-1", "print_agent", "admin-1", "forgot"},
      AccessibilityPermissionRequestWire{"acc-1", "windows", "screen reader"},
  };
}

TEST(Codec, EveryKindRoundTripsOnOneLine) {
  auto messages = one_of_each_kind();
  for (size_t i = 0; i < messages.size(); ++i) {
    const IpcMessage& m = messages[i];
    // Guards the list above: without it, a misplaced or repeated kind could go unnoticed or be
    // compared with the wrong tag.
    ASSERT_EQ(m.index(), i);
    std::string text = encode_message(m);
    SCOPED_TRACE(text);
    // One line is one message, so a raw line feed would cut it in two. The consent request's
    // reason contains one, which must come out escaped.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_TRUE(text.starts_with("{\"kind\":\"" + std::string(kKindTags[i]) + "\",\"payload\":{"));
    auto back = decode_message(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, m);
  }
}

TEST(Codec, WritesMembersInOrderAndLeavesAbsentOptionalsOut) {
  // cache_seconds sits between "decision" and "decided_at" in the struct; when absent it leaves
  // neither a null nor a stray comma.
  EXPECT_EQ(encode_message(ConsentDecisionWire{"r", "deny", std::nullopt, "t", "b"}),
            R"({"kind":"consent.decision","payload":{"request_id":"r","decision":"deny","decided_at":"t","decided_by":"b"}})");
  EXPECT_EQ(encode_message(PasswordUnlockAdminWire{"d", "c", "a", std::nullopt}),
            R"({"kind":"password.unlock_admin","payload":{"device_id":"d","capability":"c","admin_operator_id":"a"}})");
  EXPECT_EQ(encode_message(KillSwitchWire{"a\"b\\c\n\x01/\xc3\xa8"}),
            "{\"kind\":\"kill_switch\",\"payload\":{\"device_id\":\"a\\\"b\\\\c\\n\\u0001/\xc3\xa8\"}}");
}

TEST(Codec, ReadsEitherMemberOrderSkipsOtherMembersAndTakesArrays) {
  // Every line in the loop below is another spelling of this one message. The third hides a nested
  // "kind", "payload" and a "deny" inside members to be skipped, which must not leak into the
  // result; its unknown member "z" appears twice without counting as a duplicate. In the array
  // form, null holds the place of the absent cache_seconds, since two required members follow it.
  const IpcMessage expected = ConsentDecisionWire{"r", "allow", std::nullopt, "t", "b"};
  for (const char* line : {
           R"({"kind":"consent.decision","payload":{"request_id":"r","decision":"allow","decided_at":"t","decided_by":"b"}})",
           R"({"payload":{"request_id":"r","decision":"allow","decided_at":"t","decided_by":"b"},"kind":"consent.decision"})",
           R"({"x":{"kind":[1,{"payload":2}]},"kind":"consent.decision","y":[[]],"payload":{"request_id":"r","z":{"decision":"deny"},"decision":"allow","decided_at":"t","decided_by":"b","z":[]},"w":null})",
           R"({"kind":"consent.decision","payload":["r","allow",null,"t","b"]})",
           R"({"kind":"consent.decision","payload":{"request_id":"r","decision":"allow","cache_seconds":null,"decided_at":"t","decided_by":"b"}})",
           R"(["consent.decision",{"request_id":"r","decision":"allow","decided_at":"t","decided_by":"b"}])",
           "  \t{\"kind\":\"consent.decision\",\"payload\":[\"r\",\"allow\",null,\"t\",\"b\"]}",
       }) {
    auto r = decode_message(line);
    ASSERT_TRUE(r.ok()) << line << "\n" << r.error().message();
    EXPECT_EQ(*r, expected) << line;
  }
  // Trailing optional members may be left off the array form.
  auto pw = decode_message(R"({"kind":"consent.password_request","payload":["r","d","c","o","t"]})");
  ASSERT_TRUE(pw.ok()) << pw.error().message();
  // The struct has seven members and the array gives five; the two missing ones are the optional
  // rotation members at the end.
  EXPECT_EQ(*pw, IpcMessage(ConsentPasswordRequestWire{"r", "d", "c", "o", "t", std::nullopt, std::nullopt}));
  auto cache = decode_message(
      R"({"kind":"consent.decision","payload":{"request_id":"r","decision":"allow","cache_seconds":4294967295,"decided_at":"t","decided_by":"b"}})");
  ASSERT_TRUE(cache.ok());
  // The largest value that fits; 4294967296 is among the refusals in the next test.
  EXPECT_EQ(std::get<ConsentDecisionWire>(*cache).cache_seconds, 4294967295u);
}

TEST(Codec, RefusesMalformedLinesWithTheReadersTexts) {
  // Must list the tags in the order of kKindTags, because the refusal of an unknown kind names
  // them in that order.
  const std::string tags =
      "one of `consent.request`, `consent.decision`, `policy.sync`, `kill_switch`, `consent.password_request`, "
      "`consent.password_response`, `password.set`, `password.unlock_admin`, `accessibility.permission_required`";
  // This head is 74 characters long and "cache_seconds": adds 16, so a value after it starts in
  // column 91: -1 ends in column 92, 4294967296 in column 100.
  const std::string decision_head = R"({"kind":"consent.decision","payload":{"request_id":"r","decision":"allow",)";
  struct Case {
    std::string line;
    std::string message;
  };
  // Columns count from 1 and point to where reading stopped. A missing member is noticed at the
  // closing brace, so {} gives column 2. A duplicate is noticed at the end of the second name,
  // before its value: the second "kind" fills columns 23 to 28. A surplus array element is refused
  // at the comma before it. For the payload ["r","allow"] the length reported is 3, because the
  // optional cache_seconds counts as read and decided_at is the first member found missing.
  const Case cases[] = {
      {"{}", "missing field `kind` at line 1 column 2"},
      {R"({"payload":{},"other":1})", "missing field `kind` at line 1 column 24"},
      {R"({"kind":"kill_switch"})", "missing field `payload` at line 1 column 22"},
      {R"({"kind":"kill_switch","kind":"kill_switch","payload":{"device_id":"d"}})",
       "duplicate field `kind` at line 1 column 28"},
      {R"({"kind":"kill_switch","payload":{"device_id":"d"},"payload":{}})",
       "duplicate field `payload` at line 1 column 59"},
      {R"({"kind":"bogus","payload":{}})", "unknown variant `bogus`, expected " + tags + " at line 1 column 15"},
      {R"({"kind":"KILL_SWITCH","payload":{}})", "unknown variant `KILL_SWITCH`, expected " + tags + " at line 1 column 21"},
      {R"({"kind":"kill_switch ","payload":{}})", "unknown variant `kill_switch `, expected " + tags + " at line 1 column 22"},
      {R"({"kind":5,"payload":{}})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {"null", "invalid type: null, expected adjacently tagged enum IpcMessage at line 1 column 4"},
      {"[]", "invalid length 0, expected adjacently tagged enum IpcMessage at line 1 column 2"},
      {R"(["kill_switch"])", "invalid length 1, expected adjacently tagged enum IpcMessage at line 1 column 15"},
      {R"(["kill_switch",{"device_id":"d"},1])", "trailing characters at line 1 column 33"},
      {R"({"kind":"policy.sync","payload":["x"]})",
       "invalid length 1, expected struct PolicySyncWire with 2 elements at line 1 column 37"},
      {R"({"kind":"kill_switch","payload":[]})",
       "invalid length 0, expected struct KillSwitchWire with 1 element at line 1 column 34"},
      {R"({"kind":"consent.decision","payload":["r","allow"]})",
       "invalid length 3, expected struct ConsentDecisionWire with 5 elements at line 1 column 50"},
      {R"({"kind":"policy.sync","payload":["x","y","z"]})", "trailing characters at line 1 column 41"},
      {R"({"kind":"kill_switch","payload":"x"})",
       "invalid type: string \"x\", expected struct KillSwitchWire at line 1 column 35"},
      {R"({"kind":"kill_switch","payload":{"device_id":"d","device_id":"e"}})",
       "duplicate field `device_id` at line 1 column 60"},
      {R"({"kind":"kill_switch","payload":{"device_id":5}})",
       "invalid type: integer `5`, expected a string at line 1 column 46"},
      {decision_head + R"("cache_seconds":-1,"decided_at":"t","decided_by":"b"}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 92"},
      {decision_head + R"("cache_seconds":4294967296,"decided_at":"t","decided_by":"b"}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 100"},
      {decision_head + R"("cache_seconds":1.0,"decided_at":"t","decided_by":"b"}})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 93"},
      {decision_head + R"("cache_seconds":1,"cache_seconds":null,"decided_at":"t","decided_by":"b"}})",
       "duplicate field `cache_seconds` at line 1 column 107"},
      {decision_head + R"("decided_at":"t"}})", "missing field `decided_by` at line 1 column 91"},
      {R"({"kind":"consent.password_response","payload":{"request_id":"r","password_plain":"p","cancelled":1,"decided_at":"t"}})",
       "invalid type: integer `1`, expected a boolean at line 1 column 98"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"ok", "expected value at line 1 column 1"},
      {R"({"kind":"kill_switch","payload":{"device_id":"d"}} x)", "trailing characters at line 1 column 52"},
      {std::string(128, '[') + std::string(128, ']'), "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) {
    auto r = decode_message(c.line);
    ASSERT_FALSE(r.ok()) << c.line;
    // Compared whole, so any change in wording or position shows up here.
    EXPECT_EQ(r.error().message(), c.message) << c.line;
  }
}

TEST(WipedText, ZeroesItsWholeBufferAndItsMovedFromSource) {
  // 40 characters exceed the small buffer that common standard libraries keep inside the string
  // object, so the text lies in an allocation of its own.
  WipedText text(std::string(40, 'x'));
  // Shrinking keeps the allocation and leaves most of the old letters behind the new end, where a
  // wipe of only three characters would miss them.
  text.storage().resize(3);  // a shorter text over a longer one's bytes
  const char* buffer = text.storage().data();
  const size_t capacity = text.storage().capacity();
  text.wipe();
  EXPECT_TRUE(text.empty());
  // Checked before the bytes are read: had the string released its buffer, the saved pointer would
  // dangle.
  ASSERT_EQ(text.storage().data(), buffer);  // same allocation, still owned
  EXPECT_TRUE(std::all_of(buffer, buffer + capacity, [](char c) { return c == '\0'; }));

  WipedText source(std::string(40, 'y'));
  const char* old = source.storage().data();
  WipedText moved(std::move(source));
  EXPECT_EQ(moved.view(), std::string(40, 'y'));
  // The move constructor copies the text and then wipes the source, instead of taking over its
  // buffer. The source therefore still owns the old allocation, and its 40 bytes can be inspected.
  ASSERT_EQ(source.storage().data(), old);  // NOLINT(bugprone-use-after-move): checking the wipe
  EXPECT_TRUE(std::all_of(old, old + 40, [](char c) { return c == '\0'; }));
}

}  // namespace
}  // namespace vesk::tray

/*
 * Exercises the secret store end to end against a temporary folder, with a fake clock in place of
 * real time. Calls go through the store's own interface; where a test needs the sealed record
 * itself, fixture helpers go beneath it, using the same key file and values folder. The tests pin
 * down exact error texts, timestamps and JSON, so a change of wording or record layout in the
 * store shows up here. They also check what must stay true after a failure: unreadable or
 * unreachable data is reported as an error and is not overwritten.
 */
#include "client-core/secrets/secret_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "tests/support/freed_memory.h"
#include "tests/support/temp_dir.h"

namespace ss = vesk::secrets;
namespace dp = vesk::platform::data_protection;
using vesk::testing::TempDir;
using namespace std::chrono_literals;

namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

class SecretStoreTest : public ::testing::Test {
 protected:
  // The clock starts at noon on 28 February 2024, which is where the expected
  // "2024-02-28T12:00:00Z" comes from; it moves only when a test advances it.
  SecretStoreTest()
      : clock_(std::chrono::sys_days(std::chrono::year(2024) / 2 / 28) + 12h),
        location_{tmp_ / "credentials", tmp_ / "user.key"},
        store_(location_, clock_) {}

  // Seals `json` under the value name of (a, b) exactly as the store would,
  // to plant records the store itself never writes.
  void plant(std::string_view json, std::string_view a = "dev1", std::string_view b = "print_agent") {
    // The value name serves twice: as the entry's name in the folder and as an argument to
    // protect. clear_text passes the same name to unprotect, so the two helpers must derive it
    // alike.
    const auto name = ss::value_name(a, b);
    auto sealed = dp::DataProtector(location_.key_file).protect(bytes(json), name);
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(sealed.ok());
    ASSERT_TRUE(dp::ValueFolder(location_.values_dir).write(name, *sealed).ok());
  }

  // The clear JSON text the store sealed for (a, b).
  std::string clear_text(std::string_view a = "dev1", std::string_view b = "print_agent") {
    const auto name = ss::value_name(a, b);
    auto sealed = dp::ValueFolder(location_.values_dir).read(name);
    EXPECT_TRUE(sealed.ok() && sealed->has_value());
    auto clear = dp::DataProtector(location_.key_file).unprotect(**sealed, name);
    EXPECT_TRUE(clear.ok());
    return std::string(clear->begin(), clear->end());
  }

  // Folds success and failure into one string, so a single EXPECT_EQ checks either and prints the
  // actual message on a mismatch.
  std::string error_of(const vesk::Result<void>& r) { return r.ok() ? "ok" : r.error().message(); }

  // Members are constructed in this order: location_ builds its paths from tmp_, and store_ is
  // given location_ and clock_. Moving one above something it uses would hand it an object not yet
  // constructed.
  TempDir tmp_;
  vesk::FakeClock clock_;
  dp::StoreLocation location_;
  ss::DpapiSecretStore store_;
};

}  // namespace

TEST_F(SecretStoreTest, WriteRotateKeepCreationAndAdvanceRotation) {
  // The two ends of the byte range; the record holds them as decimal numbers in a JSON array.
  const std::vector<std::uint8_t> value = {0, 255};
  ASSERT_TRUE(store_.write("dev1", "print_agent", value, {}).ok());
  // The empty policy argument is written out in full, as local-use-only with an empty reader list,
  // rather than left out of the record.
  EXPECT_EQ(clear_text(),
            "{\"value\":[0,255],\"created_at\":\"2024-02-28T12:00:00Z\",\"rotated_at\":\"2024-02-28T12:00:00Z\","
            "\"policy\":{\"access_mode\":\"local-use-only\",\"reader_allowlist\":[]}}");

  auto first = store_.read("dev1", "print_agent");
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_EQ(std::vector<std::uint8_t>((*first)->value.begin(), (*first)->value.end()), value);

  clock_.advance(90s);
  ASSERT_TRUE(store_.rotate("dev1", "print_agent", bytes("next")).ok());
  auto meta = store_.read_metadata("dev1", "print_agent");
  ASSERT_TRUE(meta.ok() && meta->has_value());
  EXPECT_EQ((*meta)->created_at, "2024-02-28T12:00:00Z");
  // Noon plus 90 seconds. Only rotated_at moves; created_at stays at the first write.
  EXPECT_EQ((*meta)->rotated_at, "2024-02-28T12:01:30Z");

  // A write replaces value and policy and keeps created_at too.
  clock_.advance(1500ms);
  // The quote inside the second reader name makes the policy survive only if JSON escaping works
  // in both directions.
  ss::SecretAccessPolicy policy{ss::SecretAccessMode::JitRelease, {"grid-identity", "x\"y"}};
  ASSERT_TRUE(store_.write("dev1", "print_agent", bytes("third"), policy).ok());
  auto third = store_.read("dev1", "print_agent");
  ASSERT_TRUE(third.ok() && third->has_value());
  EXPECT_EQ(std::string((*third)->value.begin(), (*third)->value.end()), "third");
  EXPECT_EQ((*third)->created_at, "2024-02-28T12:00:00Z");
  // 12:01:30 plus 1500 ms. The fraction appears without trailing zeros, and whole seconds above
  // have no fraction at all.
  EXPECT_EQ((*third)->rotated_at, "2024-02-28T12:01:31.5Z");
  EXPECT_EQ((*third)->policy, policy);

  // rotate keeps the stored policy.
  ASSERT_TRUE(store_.rotate("dev1", "print_agent", bytes("fourth")).ok());
  EXPECT_EQ((*store_.read_metadata("dev1", "print_agent"))->policy, policy);
}

TEST_F(SecretStoreTest, EveryByteValueRoundTrips) {
  std::vector<std::uint8_t> all(256);
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never end.
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  ASSERT_TRUE(store_.write("grid-identity", "dev1", all, {}).ok());
  auto back = store_.read("grid-identity", "dev1");
  ASSERT_TRUE(back.ok() && back->has_value());
  EXPECT_EQ(std::vector<std::uint8_t>((*back)->value.begin(), (*back)->value.end()), all);
}

TEST_F(SecretStoreTest, NothingStoredAndNotFound) {
  // Nothing has been written yet, so the values folder does not exist. A read treats that as
  // success with no value, while rotate needs an existing secret and fails.
  auto before = store_.read("dev1", "pos_payment");
  ASSERT_TRUE(before.ok());
  EXPECT_FALSE(before->has_value());
  EXPECT_EQ(error_of(store_.rotate("dev1", "pos_payment", bytes("x"))), "secret not found: dev1::pos_payment");

  // Now the folder exists but this entry does not; the answers must be the same as before.
  ASSERT_TRUE(store_.write("dev1", "print_agent", bytes("x"), {}).ok());
  EXPECT_FALSE(store_.read("dev1", "pos_payment")->has_value());
  EXPECT_FALSE(store_.read_metadata("dev1", "pos_payment")->has_value());
  EXPECT_EQ(error_of(store_.rotate("dev1", "pos_payment", bytes("x"))), "secret not found: dev1::pos_payment");
}

TEST_F(SecretStoreTest, NoClearBytesOnDisk) {
  const std::string secret = "S3cr3t-Marker-Value-0042";
  ASSERT_TRUE(store_.write("dev1", "print_agent", bytes(secret), {}).ok());
  // The record's own form of the bytes ("83,51,99,...") must not be there either.
  std::string as_array;
  for (unsigned char c : secret) as_array += std::to_string(c) + ",";
  // The last number in the record is followed by a bracket, not a comma, so a trailing comma would
  // keep the search from ever matching.
  as_array.pop_back();

  std::size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(tmp_.path())) {
    if (!e.is_regular_file()) continue;
    ++files;
    const std::string content = *TempDir::read(e.path());
    EXPECT_EQ(content.find(secret), std::string::npos) << e.path();
    EXPECT_EQ(content.find(as_array), std::string::npos) << e.path();
    // Field names must be hidden too: the whole record is sealed, not just the value.
    EXPECT_EQ(content.find("created_at"), std::string::npos) << e.path();
  }
  // Also proves that the loop examined something; with no files found, the checks above would pass
  // without testing anything.
  EXPECT_EQ(files, 2u);  // the value and the key
}

TEST_F(SecretStoreTest, HostileAddressStaysInsideTheFolder) {
  ASSERT_TRUE(store_.write("../../escape", "..", bytes("x"), {}).ok());
  ASSERT_TRUE(store_.write("/etc", "passwd", bytes("y"), {}).ok());
  for (const auto& e : std::filesystem::recursive_directory_iterator(tmp_.path())) {
    if (!e.is_regular_file()) continue;
    // Comparing the direct parent also rules out subfolders, so a slash in an address may not
    // create one.
    EXPECT_TRUE(e.path().parent_path() == location_.values_dir || e.path() == location_.key_file) << e.path();
  }
  auto back = store_.read("../../escape", "..");
  ASSERT_TRUE(back.ok() && back->has_value());
  EXPECT_EQ(std::string((*back)->value.begin(), (*back)->value.end()), "x");
}

TEST_F(SecretStoreTest, AddressCheckComesFirst) {
  // The explicit length 3 keeps the NUL inside the string; without it the literal would end there
  // and give the valid address "a". The last entry is U+0085 in UTF-8, a control character outside
  // ASCII.
  const std::string bad_parts[] = {"", "a:b", "a\tb", "a\nb", std::string("a\0b", 3), "a\x7f", "a\xC2\x85"};
  for (const auto& bad : bad_parts) {
    // Puts each bad part in either position beside a valid one, so neither check can hide behind
    // the other.
    for (const auto& [a, b] : {std::pair<std::string, std::string>{bad, "cap"}, {"dev", bad}}) {
      SCOPED_TRACE(a + "/" + b);
      const std::string want = "device_id and capability must be non-empty";
      EXPECT_EQ(error_of(store_.write(a, b, bytes("x"), {})), want);
      EXPECT_EQ(store_.read(a, b).error().message(), want);
      EXPECT_EQ(store_.read_metadata(a, b).error().message(), want);
      EXPECT_EQ(error_of(store_.remove(a, b)), want);
      EXPECT_EQ(error_of(store_.rotate(a, b, bytes("x"))), want);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(location_.values_dir)) << "nothing may be touched before the check";
  // Non-ASCII that is not a control character is a valid address.
  EXPECT_TRUE(store_.write("caf\xC3\xA9", "cap", bytes("x"), {}).ok());
}

TEST_F(SecretStoreTest, StoredRecordReading) {
  // A record without a policy is accepted and reads as the default policy.
  plant("{\"value\":[7],\"created_at\":\"c\",\"rotated_at\":\"r\"}");
  auto defaulted = store_.read("dev1", "print_agent");
  ASSERT_TRUE(defaulted.ok()) << defaulted.error().message();
  EXPECT_EQ((*defaulted)->policy, ss::SecretAccessPolicy{});

  // Unknown members are skipped, and a policy may leave out access_mode.
  plant("{\"value\":[7],\"created_at\":\"c\",\"rotated_at\":\"r\",\"extra\":{\"x\":[1]},"
        "\"policy\":{\"reader_allowlist\":[\"a\"]}}");
  auto extra = store_.read("dev1", "print_agent");
  ASSERT_TRUE(extra.ok()) << extra.error().message();
  EXPECT_EQ((*extra)->policy.reader_allowlist, std::vector<std::string>{"a"});

  const std::string prefix = "stored credential payload malformed: DPAPI secret not JSON: ";
  // In turn: a number too large for a byte, a missing rotated_at, a duplicate key, an unknown
  // access mode, and text that is not JSON.
  for (const char* bad : {"{\"value\":[256],\"created_at\":\"c\",\"rotated_at\":\"r\"}",
                          "{\"value\":[1],\"created_at\":\"c\"}",
                          "{\"value\":[1],\"value\":[2],\"created_at\":\"c\",\"rotated_at\":\"r\"}",
                          "{\"value\":[1],\"created_at\":\"c\",\"rotated_at\":\"r\",\"policy\":{\"access_mode\":\"open\"}}",
                          "not json"}) {
    plant(bad);
    auto r = store_.read("dev1", "print_agent");
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(r.error().is(ss::SecretStoreErrc::PayloadMalformed));
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.error().message().rfind(prefix, 0), 0u) << r.error().message();
    // A write must not replace what it cannot read.
    EXPECT_FALSE(store_.write("dev1", "print_agent", bytes("x"), {}).ok());
  }
  plant("{\"value\":[256],\"created_at\":\"c\",\"rotated_at\":\"r\"}");
  // Column 13 is the last digit of 256: the brace is column 1, "value" takes 2 to 8, the colon 9,
  // the bracket 10 and the digits 11 to 13.
  EXPECT_EQ(store_.read("dev1", "print_agent").error().message(),
            prefix + "invalid value: integer `256`, expected u8 at line 1 column 13");
}

TEST_F(SecretStoreTest, DeleteAndForeignData) {
  EXPECT_EQ(error_of(store_.remove("dev1", "print_agent")), "ok") << "no folder: nothing to delete";
  ASSERT_TRUE(store_.write("dev1", "other", bytes("x"), {}).ok());
  // Once the folder exists, removing an absent entry is an error, unlike the case above where
  // there is no folder.
  EXPECT_EQ(error_of(store_.remove("dev1", "print_agent")),
            "OS credential store error: RegDeleteValue: No such file or directory (0x80070002)");
  EXPECT_EQ(error_of(store_.remove("dev1", "other")), "ok");
  EXPECT_FALSE(store_.read("dev1", "other")->has_value());

  // Data sealed under another user's key.
  ASSERT_TRUE(store_.write("dev1", "print_agent", bytes("x"), {}).ok());
  std::filesystem::remove(location_.key_file);
  ss::DpapiSecretStore other({location_.values_dir, tmp_ / "other.key"}, clock_);
  // This write seals under the second key, so the read below meets a usable key that does not fit
  // the dev1 record, rather than a missing key file.
  ASSERT_TRUE(other.write("dev2", "print_agent", bytes("y"), {}).ok());
  EXPECT_EQ(other.read("dev1", "print_agent").error().message(),
            "OS credential store error: CryptUnprotectData: Bad message (0x8007004A)");
}

TEST_F(SecretStoreTest, AFolderThatCannotBeOpenedIsAnErrorNotNothingStored) {
  ASSERT_TRUE(store_.write("dev1", "print_agent", bytes("kept"), {}).ok());
  for (int error_number : {EMFILE, EACCES, EIO}) {
    SCOPED_TRACE(error_number);
    // Fails only the opening of the values folder; other paths get 0. The lambda refers to the
    // loop variable, so it must not outlive this round.
    dp::set_open_failure_for_test([&](const std::filesystem::path& p) {
      return p == location_.values_dir ? error_number : 0;
    });
    const std::string want = "OS credential store error: RegOpenKey: " + dp::os_error_text(error_number);
    auto read = store_.read("dev1", "print_agent");
    auto metadata = store_.read_metadata("dev1", "print_agent");
    auto removed = store_.remove("dev1", "print_agent");
    auto rotated = store_.rotate("dev1", "print_agent", bytes("new"));
    auto written = store_.write("dev1", "print_agent", bytes("new"), {});
    // Cleared before the first ASSERT, since an early return would leave the hook set for later
    // tests, with references to variables that are gone.
    dp::set_open_failure_for_test({});

    ASSERT_FALSE(read.ok());
    EXPECT_TRUE(read.error().is(ss::SecretStoreErrc::Os));
    EXPECT_EQ(read.error().message(), want);
    ASSERT_FALSE(metadata.ok());
    EXPECT_EQ(metadata.error().message(), want);
    EXPECT_EQ(error_of(removed), want);
    EXPECT_EQ(error_of(rotated), want);
    EXPECT_EQ(error_of(written), want);
    // The failed remove, rotate and write must have left the stored value as it was.
    auto still = store_.read("dev1", "print_agent");
    ASSERT_TRUE(still.ok() && still->has_value());
    EXPECT_EQ(std::string((*still)->value.begin(), (*still)->value.end()), "kept");
  }
}

TEST_F(SecretStoreTest, AKeyFileOpenToOthersIsRefused) {
  ASSERT_TRUE(store_.write("dev1", "print_agent", bytes("x"), {}).ok());
  ASSERT_EQ(::chmod(location_.key_file.c_str(), 0666), 0);
  // The uid appears twice, as the file's owner and as the required owner. They are equal here, so
  // the mode alone causes the refusal.
  const std::string refusal = "refusing credential key file '" + location_.key_file.string() +
                              "' with mode 0666 owned by uid " + std::to_string(::geteuid()) +
                              ": it must belong to uid " + std::to_string(::geteuid()) +
                              " and be closed to group and others (0x8007000D)";
  EXPECT_EQ(store_.read("dev1", "print_agent").error().message(),
            "OS credential store error: CryptUnprotectData: " + refusal);
  EXPECT_EQ(error_of(store_.write("dev2", "print_agent", bytes("y"), {})),
            "OS credential store error: CryptProtectData: " + refusal);
  // The refused write left no record. This read succeeds with nothing although the key file is
  // still open to others, because there is nothing to unseal.
  EXPECT_FALSE(store_.read("dev2", "print_agent")->has_value());
}

TEST_F(SecretStoreTest, ReadingLeavesNoCopyOfTheValueInFreedMemory) {
  std::vector<std::uint8_t> value(32);
  // Gives 32 distinct bytes, from 37 up to 37 + 7 * 31 = 254, so nothing wraps.
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(37 + 7 * i);
  ASSERT_TRUE(store_.write("grid-identity", "dev1", value, {}).ok());
  std::string as_text;  // the record's own form of the bytes
  for (auto b : value) as_text += std::to_string(b) + ",";
  as_text.pop_back();

  vesk::testing::FreedMemoryWatch watch;
  watch.look_for_bytes(std::string(value.begin(), value.end()));
  // The first 40 characters cover the twelve numbers 37 to 114 and the first digit of 121, so a
  // copy cut short after that is still found.
  watch.look_for_bytes(as_text.substr(0, 40));
  watch.look_for_words(value, 8);  // as parsed JSON numbers lie in an array
  watch.start();
  {
    // The inner scope destroys both results before the watch stops, so the memory they free is
    // checked too. The test's own copies, value and as_text, live past the stop and do not count.
    auto read = store_.read("grid-identity", "dev1");
    ASSERT_TRUE(read.ok() && read->has_value());
    EXPECT_TRUE(std::equal((*read)->value.begin(), (*read)->value.end(), value.begin(), value.end()));
    // The metadata lies in the same sealed record as the value, so reading it alone can also bring
    // the value into memory.
    auto metadata = store_.read_metadata("grid-identity", "dev1");
    ASSERT_TRUE(metadata.ok());
  }
  watch.stop();
  EXPECT_EQ(watch.hits(), 0u) << ::testing::PrintToString(watch.hit_sizes());
}

/*
 * Runs the consent flow against an in-memory password store, a fake tray on a socket in a
 * temporary directory, a real Lockout and a pool of two workers. A test changes the store, policy
 * or tray, calls run() at the fixed time kNow, and then looks at the verdict, the lockout tables
 * and the last audit line. The rotation and verification functions are also tested directly,
 * without a tray. The last test watches freed memory for the typed password while the flow runs,
 * once with a tray that sends its reply byte by byte.
 */
#include "client-core/password-consent/password_consent.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cstring>
#include <fstream>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/runtime/blocking_pool.h"
#include "client-core/password-consent/password_verify.h"
#include "client-core/secrets/secret_store.h"
#include "json/core/reader.h"
#include "tests/fake-tray/fake_tray.h"
#include "tests/support/run_async.h"
#include "tests/support/freed_memory.h"
#include "tests/support/temp_dir.h"

namespace pc = vesk::password_consent;
namespace json = vesk::json;
using vesk::consent::ConsentOutcome;
using vesk::testing::FakeTray;
using vesk::testing::TempDir;
using namespace std::chrono_literals;

namespace {

// From tests/data/pbkdf2_vectors.txt (Python's PBKDF2).
constexpr const char* kPassword = "correct horse battery staple";
// The canonical form of kPassword's hash: 600000 iterations, a salt of 22 characters (16 bytes)
// and a key of 43 characters (32 bytes).
constexpr const char* kHash = "pbkdf2-sha256$600000$GWz1l0cN+q2UjRdBfG8ZIg$K0xD4YcGUGIos1A/UPEeEfcIV6E3vFQB9MK8tZsEVMI";

// 2024-03-01T10:00:00Z. The expected prompt expiry and the rotation times in the tests below are
// worked out from this instant, so they change with it.
const vesk::WallTime kNow = vesk::WallTime(std::chrono::sys_days(std::chrono::year(2024) / 3 / 1)) + 10h;

// The request id of the fixture's prompt: the command's id and `now` in
// milliseconds.
std::string prompt_id() {
  // kNow is 1709287200 s after the epoch, so the id is "pw-cmd-1-1709287200000". A reply with any
  // other id ends as ipc_error.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(kNow.time_since_epoch()).count();
  return "pw-cmd-1-" + std::to_string(ms);
}

// The tray's answer with `password` (the double's reply, which no copy of
// the password outlives unwiped), decided a few seconds after the prompt.
FakeTray::Action password_reply(std::string_view request_id, std::string_view password, std::string_view tail = "",
                                std::size_t padding = 0) {
  return FakeTray::password_reply(request_id, password, tail, padding, "2024-03-01T10:00:05Z");
}

// Answers every prompt of the fixture with `password`.
FakeTray::Responder answer_password(std::string_view password, std::string_view tail = "") {
  // One fixed reply serves repeated runs because the command id and kNow, and with them the
  // request id, stay the same.
  return FakeTray::fixed(password_reply(prompt_id(), password, tail));
}

// A store whose answers the test sets through its public fields. The flow reads it on pool
// workers, hence the mutex; the tests change the fields between runs. Hash and metadata are
// independent, and the device and capability asked for do not affect the answers.
class FakePasswordStore final : public pc::PasswordStore {
 public:
  vesk::Result<std::optional<std::string>> read_hash(std::string_view, std::string_view) override {
    std::lock_guard lock(mu);
    if (hash_error) return *hash_error;
    return hash;
  }
  vesk::Result<std::optional<pc::PasswordMetadata>> read_metadata(std::string_view device_id,
                                                                  std::string_view capability) override {
    std::lock_guard lock(mu);
    // Noted before the throw and the error return, so reads that fail are recorded as well.
    metadata_calls.emplace_back(std::string(device_id) + "/" + std::string(capability));
    // Comes before the error return, so a test can switch this on while metadata_error is still
    // set.
    if (throw_on_metadata) throw std::runtime_error("worker blew up");
    if (metadata_error) return *metadata_error;
    // Imitates a password removed between the flow's two reads: this call still returns metadata,
    // and the next read_hash finds nothing.
    if (drop_hash_after_metadata) hash.reset();
    return metadata;
  }

  // Restores the answers and switches, but keeps the calls recorded in metadata_calls.
  void reset() {
    std::lock_guard lock(mu);
    hash = std::string(kHash);
    metadata = pc::PasswordMetadata{"2024-03-01T09:00:00Z"};
    hash_error.reset();
    metadata_error.reset();
    throw_on_metadata = drop_hash_after_metadata = false;
  }

  std::mutex mu;
  std::optional<std::string> hash = std::string(kHash);
  std::optional<pc::PasswordMetadata> metadata = pc::PasswordMetadata{"2024-03-01T09:00:00Z"};
  std::optional<vesk::Error> hash_error, metadata_error;
  bool throw_on_metadata = false;
  bool drop_hash_after_metadata = false;
  std::vector<std::string> metadata_calls;
};

class PasswordConsentTest : public ::testing::Test {
 protected:
  PasswordConsentTest() {
    cmd_.id = "cmd-1";
    cmd_.kind = vesk::command::DeviceCommandKind::PrintEscpos;
    cmd_.correlation_id = "corr-1";
    // The flow takes the address for the lockout from _meta.source_ip in the payload.
    cmd_.payload = *json::parse(R"({"_meta":{"source_ip":"10.1.2.3"},"actions":[]})");
    op_.id = "op-17";
    policy_.capabilities["print_agent"].consent_mode = "unattended_with_password";

    runtime_.device_id = "dev1";
    runtime_.tray = vesk::tray::TrayLink{(tmp_ / "tray.sock").string(), {}};
    // The subsystem shares the store and lockout with the fixture, so the tests can alter the one
    // and inspect the other between runs.
    runtime_.password = std::make_shared<pc::PasswordSubsystem>(pc::PasswordSubsystem{store_, lockout_});
    runtime_.audit_log_path = tmp_ / "audit" / "inspection-audit.jsonl";
    runtime_.blocking = &pool_;
    runtime_.clock = &vesk::system_clock();
  }

  // Each run passes the same kNow, so a lock set up by a test does not run out between two runs.
  pc::PasswordVerdict run() {
    return vesk::testing::run_async(pc::consent_with_password(
        runtime_, policy_, cmd_, op_, vesk::command::CapabilityKind::PrintAgent, kNow));
  }

  void tray_answers(FakeTray::Responder responder) {
    tray_.emplace(tmp_ / "tray.sock", std::move(responder));
  }

  // The last audit line, parsed.
  json::Value last_audit() {
    // The log grows by the lines of each run in a test, so the last line belongs to the latest
    // run.
    std::ifstream in(runtime_.audit_log_path);
    std::string line, last;
    while (std::getline(in, line)) last = line;
    auto v = json::parse(last);
    EXPECT_TRUE(v.ok()) << last;
    return v.ok() ? *v : json::Value();
  }
  std::string last_audit_error() {
    auto v = last_audit();
    const auto* e = v.find("error");
    return e != nullptr && e->is_string() ? e->as_string() : "<none>";
  }

  // Members are destroyed in reverse order: the tray and the runtime, which points at the pool, go
  // before the pool, and the directory that holds the socket and the log goes last.
  TempDir tmp_;
  vesk::runtime::BlockingPool pool_{2};
  std::shared_ptr<FakePasswordStore> store_ = std::make_shared<FakePasswordStore>();
  std::shared_ptr<pc::Lockout> lockout_ = std::make_shared<pc::Lockout>();
  vesk::command::DeviceCommand cmd_;
  vesk::command::OperatorRef op_;
  vesk::records::DevicePolicy policy_;
  pc::PasswordConsentRuntime runtime_;
  std::optional<FakeTray> tray_;
};

}  // namespace

// With both parts missing, the missing password subsystem is the reason given, so it is tested
// before the tray. Once it is attached, the missing tray refuses the command, and the empty call
// list shows that the store was not asked.
TEST_F(PasswordConsentTest, StructuralRefusalsComeFirst) {
  runtime_.password.reset();
  runtime_.tray.reset();
  auto v = run();
  EXPECT_FALSE(v.allowed);
  EXPECT_EQ(v.outcome, ConsentOutcome::NoPasswordSubsystem);
  EXPECT_EQ(v.reason, "no_password_subsystem");

  auto line = last_audit();
  EXPECT_EQ(line.find("command_id")->as_string(), "cmd-1");
  EXPECT_EQ(line.find("kind")->as_string(), "consent.denied::print.escpos");
  EXPECT_EQ(line.find("correlation_id")->as_string(), "corr-1");
  EXPECT_FALSE(line.find("policy_allowed")->as_bool());
  EXPECT_EQ(line.find("args_sha256")->as_string(), "<n/a-consent-deny>");
  EXPECT_EQ(last_audit_error(), "consent.denied capability=print_agent operator=op-17 reason=no_password_subsystem");

  runtime_.password = std::make_shared<pc::PasswordSubsystem>(pc::PasswordSubsystem{store_, lockout_});
  v = run();
  EXPECT_EQ(v.outcome, ConsentOutcome::HeadlessPasswordUnsupported);
  EXPECT_EQ(v.reason, "headless_mode");
  EXPECT_TRUE(store_->metadata_calls.empty());
}

// Walks through the checks that precede the prompt in their order: the metadata read, then the
// lockout. The key is locked from the start, yet the lock is reported only in the last run, when
// the metadata read succeeds.
TEST_F(PasswordConsentTest, StoreOutcomesBeforeAnyPrompt) {
  // This tray would give the right password, so a denial here cannot be put down to the answer.
  tray_answers(answer_password(kPassword));
  // Nothing stored: reported as such even while the key is locked out.
  for (int i = 0; i < 5; ++i) lockout_->record_failure("dev1", "print_agent", std::nullopt, kNow - 10s);
  // The five failures lie 10 s before kNow, which leaves 290 s of the short lock in each of the
  // four runs.
  store_->metadata.reset();
  auto v = run();
  EXPECT_EQ(v.reason, "password_not_configured");
  EXPECT_EQ(v.outcome, ConsentOutcome::DisabledMode);
  EXPECT_EQ(store_->metadata_calls, std::vector<std::string>{"dev1/print_agent"});

  // The metadata is still absent, but the fake returns the error first, so the reason changes from
  // "not configured" to a read error.
  store_->metadata_error = vesk::secrets::not_found_error("dev1", "print_agent");
  v = run();
  EXPECT_EQ(v.reason, "credential_store_read_error");
  EXPECT_EQ(v.outcome, ConsentOutcome::KillSwitchActive);

  store_->throw_on_metadata = true;
  v = run();
  EXPECT_EQ(v.reason, "credential_store_thread_panic");
  EXPECT_EQ(v.outcome, ConsentOutcome::KillSwitchActive);

  store_->throw_on_metadata = false;
  store_->metadata_error.reset();
  // Metadata without a rotation time still means that a password is stored, so the flow goes on to
  // the lockout.
  store_->metadata = pc::PasswordMetadata{};
  v = run();
  EXPECT_EQ(v.reason, "locked_out_short");
  EXPECT_EQ(v.outcome, ConsentOutcome::ExpiredConsent);
  EXPECT_EQ(tray_->connections(), 0) << "no prompt is sent before these checks pass";
}

TEST_F(PasswordConsentTest, TrayOutcomesNeverCountAsFailures) {
  // A cancelled reply is a cancellation even with the right password in it, and an empty password
  // counts as one even with "cancelled" false. A reply with a foreign request id or of the wrong
  // kind is a link error, however good the password.
  const struct {
    const char* name;
    FakeTray::Responder responder;
    std::string reason;
    ConsentOutcome outcome;
  } cases[] = {
      {"cancelled with a password", answer_password(kPassword, R"(,"cancelled":true)"), "operator_cancelled",
       ConsentOutcome::DisabledMode},
      {"not cancelled, empty password", answer_password("", R"(,"cancelled":false)"), "operator_cancelled",
       ConsentOutcome::DisabledMode},
      {"an answer to another request",
       FakeTray::fixed(password_reply("pw-other-1", kPassword)),
       "ipc_error", ConsentOutcome::KillSwitchActive},
      {"a consent decision instead", FakeTray::answer_decision("allow"), "ipc_error", ConsentOutcome::KillSwitchActive},
      {"no answer in time", FakeTray::fixed(FakeTray::Action::stay_silent()), "prompt_timeout",
       ConsentOutcome::ExpiredConsent},
  };
  // Bounds the silent case, which has to wait out the whole timeout.
  runtime_.password_reply_timeout = 300ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old tray has to go before a new one takes the same socket path. A new object also makes
    // the count of connections below that of this case.
    tray_.reset();
    tray_answers(c.responder);
    auto v = run();
    EXPECT_FALSE(v.allowed);
    EXPECT_EQ(v.reason, c.reason);
    EXPECT_EQ(v.outcome, c.outcome);
    EXPECT_EQ(tray_->connections(), 1);
  }
  // With no tray at the path, the link itself fails, which is reported differently from a bad
  // reply.
  tray_.reset();
  auto v = run();
  EXPECT_EQ(v.reason, "tray_unavailable");
  EXPECT_EQ(v.outcome, ConsentOutcome::KillSwitchActive);
  // The lockout is shared by all the runs above, so one wrongly counted failure in any of them
  // would show here.
  EXPECT_EQ(lockout_->table_sizes_for_test().keys, 0u);
  EXPECT_EQ(lockout_->table_sizes_for_test().sources, 0u);
}

TEST_F(PasswordConsentTest, WrongThenRightPassword) {
  // One day is the shortest interval the policy accepts. The stored password was rotated at 09:00
  // and kNow is 10:00 on the same day, so rotation is not yet due.
  policy_.capabilities["print_agent"].extra.set("passwordRotationDays", 1);
  tray_answers(answer_password("not the password"));
  auto v = run();
  EXPECT_FALSE(v.allowed);
  EXPECT_EQ(v.reason, "password_mismatch");
  EXPECT_EQ(v.outcome, ConsentOutcome::DisabledMode);
  EXPECT_EQ(last_audit_error(), "consent.denied capability=print_agent operator=op-17 reason=password_mismatch");
  // A single mismatch is booked twice, under the device and capability and under the address from
  // the payload.
  EXPECT_EQ(lockout_->table_sizes_for_test().keys, 1u);
  EXPECT_EQ(lockout_->table_sizes_for_test().sources, 1u) << "the payload's source_ip is counted";

  // The prompt: request id from the command and `now`, rotation from the policy.
  auto request = json::parse(tray_->requests().at(0));
  ASSERT_TRUE(request.ok());
  const auto& payload = *request->find("payload");
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kNow.time_since_epoch()).count();
  EXPECT_EQ(request->find("kind")->as_string(), "consent.password_request");
  EXPECT_EQ(payload.find("request_id")->as_string(), "pw-cmd-1-" + std::to_string(now_ms));
  EXPECT_EQ(payload.find("operator_display_name")->as_string(), "op-17");
  // kNow plus 60 s, written with a numeric offset instead of "Z".
  EXPECT_EQ(payload.find("expires_at")->as_string(), "2024-03-01T10:01:00+00:00");
  EXPECT_FALSE(payload.find("rotation_due")->as_bool());  // rotated an hour ago, interval one day
  EXPECT_EQ(payload.find("rotation_interval_days")->as_uint(), 1u);
  // The prompt asks for a password and must not carry one itself.
  EXPECT_EQ(request->find("payload")->find("password_plain"), nullptr);

  // The second run keeps the lockout of the first. One earlier failure is far from the limit of
  // five, so the right password is still let in.
  tray_.reset();
  tray_answers(answer_password(kPassword));
  v = run();
  EXPECT_TRUE(v.allowed);
  EXPECT_EQ(v.outcome, ConsentOutcome::CachedConsentValid);
  auto line = last_audit();
  EXPECT_EQ(line.find("kind")->as_string(), "consent.granted::print.escpos");
  EXPECT_TRUE(line.find("policy_allowed")->as_bool());
  EXPECT_EQ(line.find("args_sha256")->as_string(), "<n/a-consent-grant>");
  EXPECT_EQ(last_audit_error(),
            "consent.granted capability=print_agent operator=op-17 via=unattended_with_password rotation_due=false");
  EXPECT_EQ(lockout_->table_sizes_for_test().keys, 0u) << "a right password clears the failures";
}

TEST_F(PasswordConsentTest, StoredHashFaults) {
  // The tray types the right password each time, so the denials below come from the store and the
  // stored text.
  tray_answers(answer_password(kPassword));
  // The first hash differs from the good one only in its 600001 iterations: it parses and lies
  // above the floor, but is not canonical. An error from read_hash has its own reason,
  // "credential_store_error", distinct from the one for a failed metadata read.
  const struct {
    std::function<void(FakePasswordStore&)> edit;
    std::string reason;
    ConsentOutcome outcome;
  } cases[] = {
      {[](FakePasswordStore& s) { s.hash = "pbkdf2-sha256$600001$GWz1l0cN+q2UjRdBfG8ZIg$K0xD4YcGUGIos1A/UPEeEfcIV6E3vFQB9MK8tZsEVMI"; },
       "stored_hash_corrupt", ConsentOutcome::KillSwitchActive},
      {[](FakePasswordStore& s) { s.hash = "not a hash"; }, "stored_hash_corrupt", ConsentOutcome::KillSwitchActive},
      {[](FakePasswordStore& s) { s.hash_error = vesk::secrets::not_found_error("a", "b"); },
       "credential_store_error", ConsentOutcome::KillSwitchActive},
      {[](FakePasswordStore& s) { s.drop_hash_after_metadata = true; }, "password_not_configured_race",
       ConsentOutcome::DisabledMode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // Undoes the edit of the case before; a hash_error left set, for one, would hide the case that
    // follows it.
    store_->reset();
    c.edit(*store_);
    auto v = run();
    EXPECT_EQ(v.reason, c.reason);
    EXPECT_EQ(v.outcome, c.outcome);
  }
  // Someone who typed the right password must not be locked out by a fault in the stored data.
  EXPECT_EQ(lockout_->table_sizes_for_test().keys, 0u);
}

TEST(PasswordRotation, IntervalFromPolicyExtra) {
  // The ends of the range, 1 and 365 days, give 86400 and 31536000 s. Values just outside,
  // negative, fractional or of another type fall back to 90 days, and so does 1.0, because the
  // number has to be written as an integer.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {R"({"passwordRotationDays":1})", 86400},     {R"({"passwordRotationDays":365})", 31536000},
      {R"({"passwordRotationDays":0})", 7776000},   {R"({"passwordRotationDays":366})", 7776000},
      {R"({"passwordRotationDays":-5})", 7776000},  {R"({"passwordRotationDays":30.5})", 7776000},
      {R"({"passwordRotationDays":"30"})", 7776000}, {R"({"passwordRotationDays":1.0})", 7776000},
      {R"({})", 7776000},
  };
  for (const auto& [extra, seconds] : cases) {
    EXPECT_EQ(pc::password_rotation_seconds(json::parse(extra)->as_object()), seconds) << extra;
  }
}

TEST(PasswordRotation, DueWhenUnknownOrOld) {
  const auto day = std::chrono::hours(24);
  // With kNow at 10:00Z on 1 March and an interval of one day, the limit is 10:00Z on 29 February.
  // Offsets are applied before comparing: 12:00+02:00 is exactly the limit and due, 11:00+02:00 is
  // 09:00Z and older, and one nanosecond past the limit is not due.
  const struct {
    std::optional<std::string> rotated_at;
    bool due;
  } cases[] = {
      {std::nullopt, true},
      {"yesterday", true},
      {"2024-02-29T10:00:00Z", true},                 // exactly one interval
      {"2024-02-29T10:00:00.000000001Z", false},      // one nanosecond short
      {"2024-02-29T12:00:00+02:00", true},            // the same instant as the first
      {"2024-02-29T11:00:00+02:00", true},
      {"2024-02-29T12:00:00.000000001+02:00", false},
      {"2024-03-02T10:00:00Z", false},                // in the future
      {"2024-02-29T10:00:00", true},                  // no zone: not a time
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pc::password_rotation_due(pc::PasswordMetadata{c.rotated_at}, kNow, day), c.due)
        << c.rotated_at.value_or("<absent>");
  }
}

TEST(PasswordRotation, TimesBeyondTheNanosecondClockStillCompare) {
  // rotated_at is stored text: a far past is due, a far future is not, and
  // neither may overflow a 64-bit nanosecond count on the way.
  const auto day = std::chrono::hours(24);
  // A signed 64-bit count of nanoseconds from 1970 spans roughly the years 1677 to 2262, and each
  // of these times lies outside it.
  const struct {
    const char* rotated_at;
    bool due;
  } cases[] = {
      {"0001-01-01T00:00:00Z", true},
      {"1600-06-01T00:00:00.5-12:00", true},
      {"2300-01-01T00:00:00Z", false},
      {"9999-12-31T23:59:59.999999999Z", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pc::password_rotation_due(pc::PasswordMetadata{c.rotated_at}, kNow, day), c.due) << c.rotated_at;
  }
  // The same holds for the interval. Adding about 292 years to a time in 2024 would overflow, yet
  // the answer must be "not due". With the negative extreme, a time 76 years ahead is due, since
  // -76 years is still more than -292.
  const auto max = std::chrono::nanoseconds::max();
  EXPECT_FALSE(pc::password_rotation_due(pc::PasswordMetadata{"2024-02-29T10:00:00Z"}, kNow, max));
  EXPECT_TRUE(pc::password_rotation_due(pc::PasswordMetadata{"2100-01-01T00:00:00Z"}, kNow, -max));
}

TEST(PasswordVerifyTask, OnlyCanonicalHashesAreDerived) {
  auto store = std::make_shared<FakePasswordStore>();
  // Runs the task directly on the test's thread, with the given text as the stored hash and no
  // tray or lockout involved.
  auto verify = [&](std::string hash, std::string password) {
    store->hash = std::move(hash);
    return pc::password_verify_task(store, "dev1", "print_agent", vesk::tray::WipedText(std::move(password)));
  };
  const std::string tail = "$GWz1l0cN+q2UjRdBfG8ZIg$K0xD4YcGUGIos1A/UPEeEfcIV6E3vFQB9MK8tZsEVMI";
  // The canonical test looks at parsed values, not at the text: "+600000" reads as 600000 and is
  // therefore accepted.
  EXPECT_EQ(*verify("pbkdf2-sha256$+600000" + tail, kPassword), pc::VerifyOutcome::Matches);
  // One count is above the floor and one below. Both give the same malformed-payload error, which
  // shows that the canonical test comes before verify_password, whose own message for 100000 would
  // name the floor.
  for (const char* iterations : {"600001", "100000"}) {
    auto r = verify(std::string("pbkdf2-sha256$") + iterations + tail, kPassword);
    ASSERT_FALSE(r.ok()) << iterations;
    EXPECT_TRUE(r.error().is(vesk::secrets::SecretStoreErrc::PayloadMalformed));
    EXPECT_EQ(r.error().message(),
              "stored credential payload malformed: stored hash is not in canonical pbkdf2-sha256$600000 format");
  }
  // An empty password never reaches the derivation.
  auto empty = verify(kHash, "");
  // The stored hash is canonical here, so the refusal is verify_password's own, wrapped as a
  // credential store error.
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "password hash error: password must be non-empty");
  store->hash.reset();
  // The hash was removed just above; this is a successful result, not an error.
  EXPECT_EQ(*pc::password_verify_task(store, "dev1", "print_agent", vesk::tray::WipedText(kPassword)),
            pc::VerifyOutcome::NothingStored);
}

namespace {

// A tray that answers the one connection it takes a byte at a time, with a
// send buffer too small for more than a few bytes in flight: the agent reads
// the line in many small pieces. Its copy of the reply is wiped when it goes.
class DribblingTray {
 public:
  DribblingTray(std::filesystem::path path, std::string reply) : path_(std::move(path)), reply_(std::move(reply)) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = path_.string();
    // The path needs room for its closing zero byte as well, so a length equal to the size of
    // sun_path is already too long.
    if (listen_fd_ < 0 || p.size() >= sizeof addr.sun_path) throw std::runtime_error("tray socket");
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 1) != 0) {
      ::close(listen_fd_);
      throw std::runtime_error("tray listen");
    }
    // Started last: the socket is listening by now, so a client can connect as soon as the
    // constructor returns, and a constructor that throws leaves no thread behind.
    thread_ = std::thread([this] { serve(); });
  }
  ~DribblingTray() {
    ::shutdown(listen_fd_, SHUT_RDWR);  // ends a wait for a connection that never came
    // Joined before the socket is closed and the reply wiped, because serve() uses both.
    thread_.join();
    ::close(listen_fd_);
    ::unlink(path_.c_str());
    // Growing the string to its capacity does not reallocate, and it lets the wipe cover the spare
    // bytes of the buffer too.
    reply_.resize(reply_.capacity());
    ::explicit_bzero(reply_.data(), reply_.size());
  }
  DribblingTray(const DribblingTray&) = delete;
  DribblingTray& operator=(const DribblingTray&) = delete;

 private:
  void serve() {
    const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    char c = 0;
    // Takes in the request up to its newline before answering; the content is ignored, as the
    // reply was fixed beforehand.
    while (::read(conn, &c, 1) == 1 && c != '\n') {
    }
    const int smallest = 1;  // raised by the kernel to its minimum
    ::setsockopt(conn, SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
    for (char byte : reply_) {
      // MSG_NOSIGNAL turns a connection closed by the reader into a failed send, which ends the
      // loop, instead of a SIGPIPE that would end the test program.
      if (::send(conn, &byte, 1, MSG_NOSIGNAL) != 1) break;
    }
    ::close(conn);
  }

  std::filesystem::path path_;
  std::string reply_;
  int listen_fd_ = -1;
  std::thread thread_;
};

}  // namespace

TEST_F(PasswordConsentTest, TheTypedPasswordIsLeftInNoFreedBlock) {
  // Through the whole flow: the tray's reply, the verification on a worker,
  // the lockout's books, the audit line. The tray writes from its own
  // thread, which the watch leaves aside; the flow's thread and both workers
  // are watched. A password of up to 15 bytes sits inside the objects that
  // carry it rather than in a block of its own.
  constexpr std::string_view kWrong = "typed wrong, but still secret";
  // Eight bytes, short enough to be stored inside a string object itself.
  constexpr std::string_view kShort = "Pw-0042!";
  const std::string id = prompt_id();
  struct Case {
    const char* name;
    std::string_view typed;
    FakeTray::Action reply;
    std::string reason;  // empty: granted
    bool in_pieces = false;
  };
  // The replies, which contain the passwords, are built here, before any watch has started. The
  // cases cover a grant, a mismatch, a cancellation and a foreign request id, because each leaves
  // the flow by a different path and has to wipe the password on its own way out.
  const Case cases[] = {
      {"right", kPassword, password_reply(id, kPassword), ""},
      {"wrong and short", kShort, password_reply(id, kShort), "password_mismatch"},
      {"cancelled", kWrong, password_reply(id, kWrong, R"(,"cancelled":true)"), "operator_cancelled"},
      {"for another prompt", kWrong, password_reply("pw-other-1", kWrong), "ipc_error"},
      {"short, for another prompt", kShort, password_reply("pw-other-1", kShort), "ipc_error"},
      // A few hundred bytes a few bytes a read: past the tray link's burst
      // of reads, so some are paced, and well within the prompt's time.
      {"wrong, in pieces", kWrong, password_reply(id, kWrong, "", 200), "password_mismatch", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<DribblingTray> dribbling;
    if (c.in_pieces) {
      dribbling.emplace(tmp_ / "tray.sock", c.reply.bytes);
    } else {
      tray_answers(FakeTray::fixed(c.reply));
    }
    lockout_ = std::make_shared<pc::Lockout>();  // no case is refused for the ones before it
    // The runtime holds its own pointer to the lockout, so replacing the fixture's alone would
    // change nothing for the flow.
    runtime_.password->lockout = lockout_;

    vesk::testing::FreedMemoryWatch watch;
    // The temporary string made for this call is freed before start(), so it is not taken for a
    // leak of the flow.
    watch.look_for_bytes(std::string(c.typed));
    watch.start();
    // Both workers join: each waits until the other has joined too. The
    // workers own the latch with the test: one may still be inside
    // arrive_and_wait when the test has seen the count reach zero.
    auto joined = std::make_shared<std::latch>(2);
    // Two jobs for two workers: a worker blocked in arrive_and_wait cannot take the second job, so
    // each thread runs one. Without the wait, a single worker could run both and leave the other
    // unwatched.
    for (int i = 0; i < 2; ++i) {
      boost::asio::post(pool_, [joined] {
        vesk::testing::FreedMemoryWatch::join_this_thread();
        joined->arrive_and_wait();
      });
    }
    joined->wait();
    const pc::PasswordVerdict v = run();
    // A latch cannot be used again once it has reached zero, so leaving needs a new one. It works
    // like joining: both workers have left before the watch stops.
    auto left = std::make_shared<std::latch>(2);
    for (int i = 0; i < 2; ++i) {
      boost::asio::post(pool_, [left] {
        vesk::testing::FreedMemoryWatch::leave_this_thread();
        left->arrive_and_wait();
      });
    }
    left->wait();
    watch.stop();
    // An empty reason stands for a grant. Checking the verdict as well shows that the case took
    // the intended path, since a flow refused before the prompt would pass the memory check
    // without having seen a password.
    EXPECT_EQ(v.allowed, c.reason.empty()) << v.reason;
    EXPECT_EQ(v.reason, c.reason);
    // On failure the sizes of the blocks found are printed, which helps to tell which kind of
    // object held the password.
    EXPECT_EQ(watch.hits(), 0u) << ::testing::PrintToString(watch.hit_sizes());
    // The case in pieces binds the same socket path with its own tray, so the previous one has to
    // be gone by then.
    tray_.reset();
  }
}

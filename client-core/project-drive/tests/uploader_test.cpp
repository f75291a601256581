/*
 * Drives the uploader over HTTP against the fixture's gateway and checks both what it sends and
 * how it reads the answers. A test sets the reply for a route, runs one asynchronous call to its
 * end with run_async, then inspects the returned Result and the requests the gateway recorded.
 * Child sessions are minted with the session's capability token and kept in a single slot that
 * ages on the fixture's clock, while mint_upload and finalize take their URL and token as
 * arguments. Error texts are matched literally, in full or as a prefix, so rewording a message
 * breaks these tests. The last tests call the Retry-After parser and the error helpers directly,
 * without a server.
 */
#include "client-core/project-drive/uploader.h"

#include <gtest/gtest.h>

#include <chrono>

#include "client-core/project-drive/tests/drive_fixture.h"

namespace vesk::project_drive {
namespace {

using namespace std::chrono_literals;
using testing_support::DriveFixture;
using testing_support::kChildMint;
using testing_support::kFinalize;
using testing_support::kMint;
using vesk::testing::FakeReply;
using vesk::testing::run_async;

class UploaderTest : public DriveFixture {};

TEST_F(UploaderTest, TheUploadersOwnClientHasAConnectTimeOutAndNoOverallOne) {
  // The trailing newline makes this version unusable as a header value. The client is still built,
  // and the header falls back to 0.0.0.
  auto client = new_uploader_http_client("7.1.0\n");
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(client->options().connect_timeout, std::chrono::milliseconds(10'000));
  // An overall limit would also count the time spent moving the body, so a large upload that is
  // slow but still progressing would be cut off.
  EXPECT_FALSE(client->options().timeout.has_value());
  ASSERT_EQ(client->options().default_headers.size(), 1u);
  EXPECT_EQ(client->options().default_headers[0].name, "x-client-version");
  EXPECT_EQ(client->options().default_headers[0].value, "0.0.0");  // a control character cannot be sent
}

TEST_F(UploaderTest, ChildMintGoesToOneSlashBeforeDevicesWithTheCapabilityToken) {
  // Three, one or no trailing slashes on the base must all give the same target, with exactly one
  // slash before "devices".
  for (const std::string suffix : {"///", "/", ""}) {
    // The gateway outlives each pass, so without this the size check below would also count the
    // earlier passes' requests.
    gateway_.clear_requests();
    // The .invalid domain never resolves, so a child mint sent to the configured kernel address
    // would fail here instead of reaching the gateway.
    auto up = uploader(session(), gateway_.base_url() + suffix, "http://kernel.invalid");
    const Result<std::string> token = run_async(up->mint_child_session("p1"));
    ASSERT_TRUE(token.ok()) << token.error().message();
    // The local variable hides the fixture's method of the same name already in its own
    // initializer, so the call needs this->.
    const auto sent = this->sent("POST", kChildMint);
    ASSERT_EQ(sent.size(), 1u) << suffix;
    EXPECT_EQ(sent[0].target, "/devices/dev-1/project-sessions") << suffix;
    EXPECT_EQ(sent[0].header("authorization"), "Bearer cap-token");
    EXPECT_EQ(sent[0].header("content-type"), "application/json");
    EXPECT_EQ(sent[0].header("x-client-version"), "7.1.0");
    EXPECT_EQ(sent[0].body, R"({"project_id":"p1"})");
    // The project is the one asked for, not the reply's.
    ASSERT_TRUE(up->cached_child_session().has_value());
    EXPECT_EQ(up->cached_child_session()->project_id, "p1");
    EXPECT_EQ(up->cached_child_session()->token, *token);
  }
}

TEST_F(UploaderTest, IdsFromOutsideGoOutAsPathSegments) {
  // A device id with slashes and dots would change the path if it were pasted in raw.
  auto up = uploader(session(), gateway_.base_url(), gateway_.base_url(), "d/../x");
  ASSERT_TRUE(run_async(up->mint_child_session("p")).ok());
  // The slashes become %2F while the dots stay, so "d/../x" remains one segment and cannot climb
  // out of /devices.
  EXPECT_EQ(sent("POST", "/devices/*/project-sessions").at(0).target, "/devices/d%2F..%2Fx/project-sessions");

  // An unescaped "?" would start the query and cut off the rest of the path; here it becomes %3F.
  EXPECT_EQ(mint_url("http://k", "a/b?c"), "http://k/api/p/a%2Fb%3Fc/project-drive/sessions/mint");
  EXPECT_EQ(finalize_url("http://k", "a/b?c"), "http://k/api/p/a%2Fb%3Fc/project-drive/finalize");
  // Letters, digits, "-", "_" and "." pass through unchanged, so ordinary project ids look the
  // same in the URL.
  EXPECT_EQ(mint_url("http://k", "proj-1_x.y"), "http://k/api/p/proj-1_x.y/project-drive/sessions/mint");
}

TEST_F(UploaderTest, ThePublishedKernelAddressWinsOverTheConfiguredOne) {
  struct Case {
    std::optional<std::string> published;
    std::string configured;
    std::string want;
  } cases[] = {
      {std::nullopt, "http://conf//", "http://conf"},
      {"", "http://conf", "http://conf"},
      {"http://published", "http://conf", "http://published"},
  };
  for (const auto& c : cases) {
    auto up = uploader(session("cap-token", c.published), gateway_.base_url(), c.configured);
    EXPECT_EQ(run_async(up->kernel_base()), c.want);
  }
}

TEST_F(UploaderTest, ACachedSessionServesItsProjectForUnderTenMinutes) {
  auto up = uploader();
  ASSERT_EQ(run_async(up->child_session_token("A")).value(), "child-1");
  // The age limit is exclusive: at 599 s the cached child-1 is still served, and one second later,
  // at exactly 600 s, a new mint gives child-2.
  clock_.advance(599s);
  EXPECT_EQ(run_async(up->child_session_token("A")).value(), "child-1");
  EXPECT_EQ(sent("POST", kChildMint).size(), 1u);
  clock_.advance(1s);  // 600 s old: never handed out again
  EXPECT_EQ(run_async(up->child_session_token("A")).value(), "child-2");
  // Another project always mints, and then holds the slot.
  EXPECT_EQ(run_async(up->child_session_token("B")).value(), "child-3");
  EXPECT_EQ(up->cached_child_session()->project_id, "B");
  // There is one slot, not one per project. Minting for B pushed out A's child-2, so A mints again
  // although no time has passed on the clock since.
  EXPECT_EQ(run_async(up->child_session_token("A")).value(), "child-4");
  EXPECT_EQ(sent("POST", kChildMint).size(), 4u);
  up->drop_child_session();
  EXPECT_FALSE(up->cached_child_session().has_value());
}

TEST_F(UploaderTest, WithoutACapabilityTokenNothingIsSent) {
  auto up = uploader(session(std::nullopt), gateway_.base_url(), gateway_.base_url());
  const Result<std::string> token = run_async(up->child_session_token("A"));
  ASSERT_FALSE(token.ok());
  EXPECT_TRUE(token.error().is(UploadErrc::NoLiveParentSession));
  EXPECT_EQ(token.error().message(), "no live parent session \xE2\x80\x94 waiting for the runtime to publish one");
  // The missing token is noticed before any request goes out, so the gateway records nothing at
  // all.
  EXPECT_TRUE(gateway_.requests().empty());
}

TEST_F(UploaderTest, ChildMintAnswersMapOntoTheirErrors) {
  struct Case {
    FakeReply reply;
    UploadErrc code;
    std::string text;
  } cases[] = {
      {FakeReply::with_status(401, "who?"), UploadErrc::NoLiveParentSession,
       "no live parent session \xE2\x80\x94 waiting for the runtime to publish one"},
      {FakeReply::with_status(403, "not yours"), UploadErrc::ChildMintRejected,
       "child-session mint rejected: HTTP 403 \xE2\x80\x94 not yours"},
      {FakeReply::with_status(503, "down"), UploadErrc::Transient, "transient: child mint 503: down"},
      {FakeReply::with_status(429, "").header("Retry-After", "12"), UploadErrc::RateLimited,
       "rate limited: child mint 429 (retry_after=Some(12)s)"},
      {FakeReply::json(200, R"({"token":"t"})"), UploadErrc::Transient,
       "transient: child mint decode: missing field `session_id`"},
  };
  for (auto& c : cases) {
    // A fresh uploader first caches a session for A, so that the failing mint for B has something
    // it could wrongly overwrite or clear.
    auto up = uploader();
    ASSERT_TRUE(run_async(up->mint_child_session("A")).ok());
    gateway_.route("POST", kChildMint, c.reply);
    const Result<std::string> token = run_async(up->mint_child_session("B"));
    ASSERT_FALSE(token.ok()) << c.text;
    EXPECT_TRUE(token.error().is(c.code)) << token.error().message();
    // Only the start is compared, so a message may go on after the expected text, as a decode
    // error can with further detail.
    EXPECT_EQ(token.error().message().substr(0, c.text.size()), c.text);
    // A failed mint leaves the cache as it was.
    EXPECT_EQ(up->cached_child_session()->project_id, "A");
    // Puts a successful reply back on the route. The next case begins with a mint for A that must
    // succeed, and it would otherwise get this case's failure.
    gateway_.route("POST", kChildMint, FakeReply::json(200, testing_support::child_mint_reply("again")));
  }
}

TEST_F(UploaderTest, MintAndFinalizeSendTheirFieldsInTheirOwnOrder) {
  auto up = uploader();
  // Size comes before mtime here, 12 then -5. The negative time checks that the field stays signed
  // all the way into the JSON.
  const MintRequest mint{"w1", "a/b.png", std::string(64, 'a'), 12, -5};
  auto minted = run_async(up->mint_upload(mint_url(gateway_.base_url(), "p1"), "child-x", mint));
  ASSERT_TRUE(minted.ok()) << minted.error().message();
  // Only the three required fields: no content type, no headers, not deduped.
  EXPECT_EQ(minted->upload_session_token, "up-a/b.png");
  EXPECT_FALSE(minted->content_type.has_value());
  EXPECT_TRUE(minted->required_put_headers.empty());
  EXPECT_FALSE(minted->deduped);

  // The last two values are swapped compared with MintRequest: mtime -5 first, then size 12. Both
  // are plain numbers, so a mix-up would compile.
  const FinalizeRequest fin{"up-1", "w1", "a/b.png", std::string(64, 'a'), -5, 12};
  auto finalized = run_async(up->finalize(finalize_url(gateway_.base_url(), "p1"), "child-x", fin));
  ASSERT_TRUE(finalized.ok()) << finalized.error().message();
  EXPECT_EQ(finalized->version_no, 3u);

  const auto mints = sent("POST", kMint);
  ASSERT_EQ(mints.size(), 1u);
  EXPECT_EQ(mints[0].target, "/api/p/p1/project-drive/sessions/mint");
  EXPECT_EQ(mints[0].header("authorization"), "Bearer child-x");
  // The whole body is compared as text, so the order of the fields counts as well as their values.
  // The finalize body below leads with the session token and puts mtime_ms before size_bytes.
  EXPECT_EQ(mints[0].body, R"({"watch_id":"w1","relative_path":"a/b.png","sha256":")" + std::string(64, 'a') +
                               R"(","size_bytes":12,"mtime_ms":-5})");
  const auto fins = sent("POST", kFinalize);
  ASSERT_EQ(fins.size(), 1u);
  EXPECT_EQ(fins[0].body, R"({"upload_session_token":"up-1","watch_id":"w1","relative_path":"a/b.png","sha256":")" +
                              std::string(64, 'a') + R"(","mtime_ms":-5,"size_bytes":12})");
  EXPECT_EQ(fins[0].header("authorization"), "Bearer child-x");
}

TEST_F(UploaderTest, KernelAnswersMapOntoTheirErrors) {
  // The route also picks the call under test. Unlike the child mint, a 401 here is a plain
  // rejection carrying its status and body. A 429 without a usable delay prints None followed by
  // the unit, hence "Nones".
  struct Case {
    const char* route;
    FakeReply reply;
    UploadErrc code;
    std::string text;
  } cases[] = {
      {kMint, FakeReply::with_status(429, "slow").header("Retry-After", "30"), UploadErrc::RateLimited,
       "rate limited: mint 429 (retry_after=Some(30)s)"},
      {kMint, FakeReply::with_status(429, "slow").header("Retry-After", " +7 "), UploadErrc::RateLimited,
       "rate limited: mint 429 (retry_after=Some(7)s)"},
      {kMint, FakeReply::with_status(429, "slow").header("Retry-After", "30s"), UploadErrc::RateLimited,
       "rate limited: mint 429 (retry_after=Nones)"},
      {kFinalize, FakeReply::with_status(429, "").header("Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"),
       UploadErrc::RateLimited, "rate limited: finalize 429 (retry_after=Nones)"},
      {kFinalize, FakeReply::with_status(429, ""), UploadErrc::RateLimited,
       "rate limited: finalize 429 (retry_after=Nones)"},
      {kMint, FakeReply::with_status(401, "expired"), UploadErrc::MintRejected,
       "mint rejected: HTTP 401 \xE2\x80\x94 expired"},
      {kFinalize, FakeReply::with_status(401, "expired"), UploadErrc::FinalizeRejected,
       "finalize rejected: HTTP 401 \xE2\x80\x94 expired"},
      {kFinalize, FakeReply::with_status(409, "conflict"), UploadErrc::FinalizeRejected,
       "finalize rejected: HTTP 409 \xE2\x80\x94 conflict"},
      {kMint, FakeReply::with_status(502, "bad gateway"), UploadErrc::Transient, "transient: mint 502: bad gateway"},
      {kMint, FakeReply::json(200, R"({"upload_session_token":"u","presigned_put_url":"http://s/x"})"),
       UploadErrc::Transient, "transient: mint decode: missing field `expires_at`"},
      {kMint, FakeReply::json(200, R"("u")"), UploadErrc::Transient,
       "transient: mint decode: invalid type: string \"u\", expected struct MintResponse"},
      {kFinalize,
       FakeReply::json(200, R"({"drive_entry_id":"e","object_id":"o","version_no":-1,"idempotent":true,)"
                            R"("bumped_version":false,"path_linked":false})"),
       UploadErrc::Transient, "transient: finalize decode: invalid value: integer `-1`, expected u32"},
  };
  auto up = uploader();
  const MintRequest mint{"w1", "x.png", std::string(64, 'b'), 1, 1};
  const FinalizeRequest fin{"u", "w1", "x.png", std::string(64, 'b'), 1, 1};
  for (auto& c : cases) {
    gateway_.route("POST", c.route, c.reply);
    // The route is a bare char pointer; going through string_view compares the text, where == on
    // two pointers would compare addresses.
    const bool is_mint = std::string_view(c.route) == kMint;
    const Error error = is_mint ? run_async(up->mint_upload(mint_url(gateway_.base_url(), "p"), "t", mint)).error()
                                : run_async(up->finalize(finalize_url(gateway_.base_url(), "p"), "t", fin)).error();
    EXPECT_TRUE(error.is(c.code)) << error.message();
    EXPECT_EQ(error.message().substr(0, c.text.size()), c.text);
  }
}

TEST_F(UploaderTest, ArrayRepliesAreReadAsTheirFields) {
  // Values are taken by position, in the order the fields have in the object form. The null stands
  // for an absent content type, and the final true is the deduped flag.
  gateway_.route("POST", kMint, FakeReply::json(200, R"(["u","http://s/x","soon",null,{"x-a":"1"},true])"));
  // The 4 in third place is version_no. The flags after it are true, false, true, so reading
  // path_linked one place too early would give false and fail the test.
  gateway_.route("POST", kFinalize, FakeReply::json(200, R"(["e","o",4,true,false,true])"));
  auto up = uploader();
  auto minted = run_async(up->mint_upload(mint_url(gateway_.base_url(), "p"), "t", MintRequest{}));
  ASSERT_TRUE(minted.ok()) << minted.error().message();
  EXPECT_EQ(minted->required_put_headers.at("x-a"), "1");
  EXPECT_TRUE(minted->deduped);
  auto finalized = run_async(up->finalize(finalize_url(gateway_.base_url(), "p"), "t", FinalizeRequest{}));
  ASSERT_TRUE(finalized.ok()) << finalized.error().message();
  EXPECT_EQ(finalized->version_no, 4u);
  EXPECT_TRUE(finalized->path_linked);
}

TEST_F(UploaderTest, AnUnreachableServerIsTransient) {
  // Nothing is expected to listen on this loopback port, so the connection fails before there is
  // any HTTP status to map.
  auto up = uploader(session(), "http://127.0.0.1:1", "http://127.0.0.1:1");
  const Error child = run_async(up->mint_child_session("p")).error();
  EXPECT_TRUE(child.is(UploadErrc::Transient));
  // rfind with position 0 tests for a prefix. What follows it is the transport's own wording,
  // which is not pinned down here.
  EXPECT_EQ(child.message().rfind("transient: child mint: ", 0), 0u) << child.message();
  const Error mint = run_async(up->mint_upload("http://127.0.0.1:1/m", "t", MintRequest{})).error();
  EXPECT_EQ(mint.message().rfind("transient: mint: ", 0), 0u) << mint.message();
}

TEST(RetryAfter, OnlyPlainSecondsGiveADelay) {
  // Surrounding blanks and one leading plus are accepted; the rest must be digits only. The
  // largest 64-bit value still parses, and one more gives no delay instead of wrapping round to 0.
  // A "0" is a real delay of zero, distinct from no delay.
  const std::pair<std::optional<std::string>, std::optional<std::uint64_t>> cases[] = {
      {"30", 30},
      {"+7", 7},
      {" \t 5 ", 5},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"30s", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-5", std::nullopt},
      {"+-5", std::nullopt},
      {"3 0", std::nullopt},
      {"5\x7f", std::nullopt},
      {"\xC3\xA9", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [value, want] : cases) {
    // The parser takes a pointer, with null meaning that the header was absent; otherwise it
    // points at the string inside the optional.
    EXPECT_EQ(parse_retry_after(value ? &*value : nullptr), want) << value.value_or("<absent>");
  }
}

TEST(UploadErrors, CarryTheirStatusAndDelay) {
  const Error put = upload_error::rejected(UploadErrc::PutRejected, 403, "no");
  EXPECT_EQ(put.message(), "PUT rejected: HTTP 403 \xE2\x80\x94 no");
  EXPECT_EQ(upload_error::status(put), 403);
  EXPECT_TRUE(upload_error::is_rejection(put));
  EXPECT_EQ(upload_error::retry_after(put), std::nullopt);

  const Error limited = upload_error::rate_limited("mint", 30);
  EXPECT_EQ(upload_error::retry_after(limited), 30u);
  // A rate-limit error carries a delay but no status, so status gives 0, not 429. Callers have to
  // recognise it by its code.
  EXPECT_EQ(upload_error::status(limited), 0);
  EXPECT_FALSE(upload_error::is_rejection(limited));
  EXPECT_EQ(upload_error::io("disk gone").message(), "io: disk gone");
}

}  // namespace
}  // namespace vesk::project_drive

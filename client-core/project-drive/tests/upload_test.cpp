/*
 * Uploads single files to a fake gateway that also plays the object store, and checks the requests
 * sent and the result handed back. A full upload makes four requests in order: a child session, a
 * mint, a PUT to the address the mint gave, and a finalize. UploadTest calls upload_file with
 * bytes already in memory and looks at requests and errors. UploadUnitTest calls upload_unit,
 * which first reads the file below its root, may stop there, and otherwise turns the upload's
 * result into an outcome. The fixture's default answers let an upload succeed, so a test replaces
 * just the step it is about.
 */
#include "client-core/project-drive/upload.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "base/digest/digest.h"
#include "base/text/ascii.h"
#include "client-core/project-drive/tests/drive_fixture.h"
#include "tests/support/log_capture.h"

namespace vesk::project_drive {
namespace {

using testing_support::DriveFixture;
using testing_support::kChildMint;
using testing_support::kFinalize;
using testing_support::kMint;
using testing_support::kStore;
using vesk::testing::FakeReply;
using vesk::testing::run_async;

// The digest and size are taken before the bytes are moved out of the parameter; moved first, they
// would describe what was left behind. The fixed default time lets the finalize body be compared
// as literal text.
CapturedFile captured(std::string bytes, std::int64_t mtime_ms = 1700000000123) {
  CapturedFile f;
  f.sha256 = sha256_hex(bytes);
  f.size_bytes = bytes.size();
  f.mtime_ms = mtime_ms;
  f.bytes = std::move(bytes);
  return f;
}

// extra is raw JSON spliced in before the closing brace, so it must be empty or begin with a
// comma. URL is a marker the caller has to replace.
std::string mint_reply(const std::string& extra) {
  return R"({"upload_session_token":"up-9","presigned_put_url":"URL","expires_at":"later")" + extra + "}";
}

class UploadTest : public DriveFixture {
 protected:
  // A mint answer whose PUT address is this server's store.
  FakeReply mint_with(const std::string& extra) {
    std::string body = mint_reply(extra);
    // The search is case-sensitive and takes the first match, so it passes over presigned_put_url
    // and finds the marker ahead of anything in extra. The %2F in the query shows up any decoding
    // or re-encoding of the address.
    body.replace(body.find("URL"), 3, gateway_.base_url() + "/store/o1?X-Sig=abc%2F1");
    return FakeReply::json(200, body);
  }
  // Builds a new uploader each time, so no child session carries over from an earlier upload in
  // the same test.
  Result<FinalizeResponse> upload(std::string project = "p1", std::string bytes = "\x89PNG-bytes") {
    auto up = uploader();
    return run_async(upload_file(*up, project, "w1", "shots/a.png", captured(std::move(bytes))));
  }
};

TEST_F(UploadTest, MintStoreAndFinalize) {
  vesk::testing::LogCapture logs;
  gateway_.route("POST", kMint,
                 mint_with(R"(,"content_type":"image/png","required_put_headers":{"x-amz-meta-a":"1","x-b":"two"})"));
  const Result<FinalizeResponse> done = upload();
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_EQ(done->version_no, 3u);

  const auto all = gateway_.requests();
  // Exactly four: an extra request would mean a retry or a second session on the plain path.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].path(), "/devices/dev-1/project-sessions");
  EXPECT_EQ(all[1].target, "/api/p/p1/project-drive/sessions/mint");
  // The mint is authorized by the child session just obtained, not by the parent's token.
  EXPECT_EQ(all[1].header("authorization"), "Bearer child-1");

  const auto& put = all[2];
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.target, "/store/o1?X-Sig=abc%2F1");  // exactly as the mint gave it
  EXPECT_EQ(put.body, "\x89PNG-bytes");
  // The address already carries its own credential in the query, so the session token must not go
  // to the store with it.
  EXPECT_FALSE(put.header("authorization").has_value());
  EXPECT_EQ(put.header("x-client-version"), "7.1.0");
  EXPECT_EQ(put.header("content-type"), "image/png");
  EXPECT_EQ(put.header("x-amz-meta-a"), "1");
  EXPECT_EQ(put.header("x-b"), "two");

  EXPECT_EQ(all[3].target, "/api/p/p1/project-drive/finalize");
  // Compared as a whole, so names, order and number formats are all pinned. The size is 10 because
  // \x89 is one byte and PNG-bytes is nine.
  EXPECT_EQ(all[3].body, R"({"upload_session_token":"up-9","watch_id":"w1","relative_path":"shots/a.png","sha256":")" +
                             sha256_hex("\x89PNG-bytes") + R"(","mtime_ms":1700000000123,"size_bytes":10})");
  EXPECT_EQ(logs.count("project-drive: uploaded"), 1) << logs.text();
  EXPECT_EQ(logs.count("version_no=3"), 1) << logs.text();
}

TEST_F(UploadTest, AProjectIdIsOneEncodedSegment) {
  // Left as they are, the slash would add a path segment and the question mark would start a
  // query; encoded they become %2F and %3F.
  ASSERT_TRUE(upload("a/b?c").ok());
  ASSERT_EQ(sent("POST", "/api/p/*/project-drive/sessions/mint").size(), 1u);
  EXPECT_EQ(sent("POST", kMint)[0].target, "/api/p/a%2Fb%3Fc/project-drive/sessions/mint");
  EXPECT_EQ(sent("POST", kFinalize)[0].target, "/api/p/a%2Fb%3Fc/project-drive/finalize");
  // Encoding belongs to the path alone: in a JSON body the id goes out as it is.
  EXPECT_EQ(sent("POST", kChildMint)[0].body, R"({"project_id":"a/b?c"})");
}

TEST_F(UploadTest, ADedupedMintSkipsTheStore) {
  vesk::testing::LogCapture logs;
  // The answer still carries a PUT address, so it is the flag that stops the PUT and not a missing
  // target.
  gateway_.route("POST", kMint, mint_with(R"(,"deduped":true)"));
  const Result<FinalizeResponse> done = upload();
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_TRUE(sent("PUT", kStore).empty());
  EXPECT_EQ(sent("POST", kFinalize).size(), 1u);
  EXPECT_EQ(logs.count("project-drive: storage dedup hit, skipping PUT"), 1);
}

TEST_F(UploadTest, AKernel401RefreshesTheChildSessionOnce) {
  // Mint refused twice: one fresh session, one repeat, no third try.
  gateway_.route("POST", kMint, FakeReply::with_status(401, "stale session"));
  const Result<FinalizeResponse> twice = upload();
  ASSERT_FALSE(twice.ok());
  EXPECT_TRUE(twice.error().is(UploadErrc::MintRejected));
  // The three escaped bytes are the UTF-8 form of the dash used in the message.
  EXPECT_EQ(twice.error().message(), "mint rejected: HTTP 401 \xE2\x80\x94 stale session");
  // One session to begin with and one after the first 401; the second 401 is returned as the
  // error.
  EXPECT_EQ(sent("POST", kChildMint).size(), 2u);
  EXPECT_EQ(sent("POST", kMint).size(), 2u);
  // Repeating the mint with the old token would only be refused again, so the second try must
  // carry the new one.
  EXPECT_EQ(sent("POST", kMint)[1].header("authorization"), "Bearer child-2");
  EXPECT_TRUE(sent("PUT", kStore).empty());

  // Mint refused once: the repeat goes through and the upload finishes.
  gateway_.clear_requests();
  gateway_.script("POST", kMint, {FakeReply::with_status(401, "stale"), mint_with("")});
  ASSERT_TRUE(upload().ok());
  EXPECT_EQ(sent("POST", kChildMint).size(), 2u);
  // The first upload used children 1 and 2. This one has a new uploader, so it starts with
  // child-3, is refused, and finishes with child-4; clearing the requests does not restart the
  // numbering.
  EXPECT_EQ(sent("POST", kFinalize).at(0).header("authorization"), "Bearer child-4");

  // Finalize refused once after a stored body: the PUT is not repeated.
  gateway_.clear_requests();
  // The mint has to succeed here so that the single 401 comes from finalize.
  gateway_.route("POST", kMint, mint_with(""));
  gateway_.script("POST", kFinalize,
                  {FakeReply::with_status(401, "stale"), FakeReply::json(200, testing_support::finalize_reply(8))});
  const Result<FinalizeResponse> refreshed = upload();
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().message();
  EXPECT_EQ(refreshed->version_no, 8u);
  // The bytes are already stored under the same upload token, so just the finalize is repeated,
  // with a new session.
  EXPECT_EQ(sent("PUT", kStore).size(), 1u);
  EXPECT_EQ(sent("POST", kChildMint).size(), 2u);
  EXPECT_EQ(sent("POST", kFinalize).size(), 2u);
}

TEST_F(UploadTest, AGateway401OnTheFirstChildMintSendsNothingToTheKernel) {
  gateway_.route("POST", kChildMint, FakeReply::with_status(401, ""));
  const Result<FinalizeResponse> done = upload();
  ASSERT_FALSE(done.ok());
  EXPECT_TRUE(done.error().is(UploadErrc::NoLiveParentSession));
  // The one request is the child mint itself. A 401 there concerns the parent session, which a
  // fresh child cannot cure, unlike a 401 from the mint or finalize.
  EXPECT_EQ(gateway_.requests().size(), 1u);
}

TEST_F(UploadTest, StoreAnswersMapOntoTheirErrors) {
  // The split matters to the scan: a transient failure keeps the file's debounce record, while a
  // rejection drops it and the file must settle again. Of these answers 429 and 503 are transient;
  // 403 and the redirect are rejections.
  struct Case {
    FakeReply reply;
    UploadErrc code;
    std::string text;
  } cases[] = {
      {FakeReply::with_status(429, "slow down").header("Retry-After", "30"), UploadErrc::Transient,
       "transient: PUT 429: slow down"},
      {FakeReply::with_status(503, "busy"), UploadErrc::Transient, "transient: PUT 503: busy"},
      {FakeReply::with_status(403, "signature expired"), UploadErrc::PutRejected,
       "PUT rejected: HTTP 403 \xE2\x80\x94 signature expired"},
      {FakeReply::with_status(307, "").header("Location", "/elsewhere"), UploadErrc::PutRejected,
       "PUT rejected: HTTP 307 \xE2\x80\x94 "},
  };
  for (auto& c : cases) {
    gateway_.clear_requests();
    gateway_.route("PUT", kStore, c.reply);
    const Result<FinalizeResponse> done = upload();
    ASSERT_FALSE(done.ok()) << c.text;
    EXPECT_TRUE(done.error().is(c.code)) << done.error().message();
    EXPECT_EQ(done.error().message(), c.text);
    EXPECT_EQ(upload_error::retry_after(done.error()), std::nullopt);  // a store's 429 carries no delay
    EXPECT_TRUE(sent("POST", kFinalize).empty());
    // Child session, mint and one PUT. Trying again is left to a later scan and its back-off.
    EXPECT_EQ(gateway_.requests().size(), 3u);  // no redirect followed, no retry
  }
}

TEST_F(UploadTest, HeadersTheClientCannotSendFailBeforeAnythingIsStored) {
  // The \r\n here are JSON escapes inside raw strings, so they become a real line break when the
  // answer is parsed. Sent as given, the text after it would be read as a header of its own.
  const std::string cases[] = {
      R"(,"required_put_headers":{"bad name":"v"})",
      R"(,"required_put_headers":{"x-a":"v\r\nInjected: 1"})",
      R"(,"content_type":"image/png\r\nX: y")",
  };
  for (const auto& extra : cases) {
    gateway_.clear_requests();
    gateway_.route("POST", kMint, mint_with(extra));
    const Result<FinalizeResponse> done = upload();
    ASSERT_FALSE(done.ok()) << extra;
    EXPECT_TRUE(done.error().is(UploadErrc::Transient));
    // rfind with position 0 can match at the start alone, so this is a prefix test; the reason
    // that follows is left open.
    EXPECT_EQ(done.error().message().rfind("transient: PUT: ", 0), 0u) << done.error().message();
    EXPECT_TRUE(sent("PUT", kStore).empty());
  }
}

TEST_F(UploadTest, AFailedStoreNeverShowsThePresignedQuery) {
  // The query is the credential to the object; error texts go into logs
  // that leave the PC. Its signature also comes back inside a store's body.
  const std::string query = "X-Amz-Credential=AKIDEXAMPLE%2Fscope&X-Amz-Signature=5f1c0ffee5ecret7d3a&X-Amz-Expires=900";
  // Must stay the same text as in the query above, or the checks below would search for something
  // that could never appear.
  const std::string signature = "5f1c0ffee5ecret7d3a";
  const std::string store = gateway_.base_url() + "/store/o1?" + query;
  const std::string refused = "http://127.0.0.1:1/store/o1?" + query;  // nothing listens there
  // Three ways for the query to reach an error text: a store body that repeats the signature
  // alone, one that repeats the whole address, and a failed connection whose message names the
  // address. The first is masked with ***, the other two lose everything from the question mark
  // on.
  struct Case {
    std::string url;
    FakeReply reply;
    std::string shown;  // the start of the error text
  } cases[] = {
      {store, FakeReply::with_status(403, "<SignatureProvided>" + signature + "</SignatureProvided>"),
       "PUT rejected: HTTP 403 \xE2\x80\x94 <SignatureProvided>***</SignatureProvided>"},
      {store, FakeReply::with_status(503, "cannot store " + store), "transient: PUT 503: cannot store " +
                                                                        gateway_.base_url() + "/store/o1"},
      {refused, FakeReply::with_status(200, ""), "transient: PUT: PUT http://127.0.0.1:1/store/o1: "},
  };
  for (auto& c : cases) {
    vesk::testing::LogCapture logs;
    // Starts from the bare reply because the address differs per case, which mint_with does not
    // allow.
    std::string mint = mint_reply("");
    mint.replace(mint.find("URL"), 3, c.url);
    gateway_.route("POST", kMint, FakeReply::json(200, mint));
    gateway_.route("PUT", kStore, c.reply);
    const Result<FinalizeResponse> done = upload();
    ASSERT_FALSE(done.ok()) << c.shown;
    const std::string text = done.error().message();
    EXPECT_EQ(text.rfind(c.shown, 0), 0u) << text;
    // Looks for the parameter names, the signature and the key id, in the error and in the
    // captured log, since either could end up outside the process.
    for (const std::string& secret : {std::string("X-Amz"), signature, std::string("AKIDEXAMPLE")}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
      EXPECT_EQ(logs.count(secret), 0) << logs.text();
    }
  }
}

TEST_F(UploadTest, ContentTypeComesOnlyFromTheMint) {
  // With no type from the mint there is no header at all, even though the path ends in .png. A
  // type among the required headers is used, but content_type wins when both are given.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", std::nullopt},
      {R"(,"required_put_headers":{"Content-Type":"image/webp"})", "image/webp"},
      {R"(,"content_type":"image/png","required_put_headers":{"content-type":"image/webp"})", "image/png"},
  };
  for (const auto& [extra, want] : cases) {
    gateway_.clear_requests();
    gateway_.route("POST", kMint, mint_with(extra));
    ASSERT_TRUE(upload().ok()) << extra;
    const auto put = sent("PUT", kStore).at(0);
    EXPECT_EQ(put.header("content-type"), want) << extra;
    // header() yields one value and would hide a duplicate, so the raw list is counted, ignoring
    // case as HTTP does for names.
    int content_types = 0;
    for (const auto& h : put.headers) content_types += vesk::text::ascii_iequals(h.name, "content-type") ? 1 : 0;
    // At most one, not exactly one, because the first case sends none.
    EXPECT_LE(content_types, 1) << extra;
  }
}

class UploadUnitTest : public DriveFixture {
 protected:
  // Sets the path without making the folder. Tests that write below root/ get it that way; the
  // others have to create it.
  UploadUnitTest() { root_ = dir_.path() / "root"; }

  // Without a digest nothing counts as shipped, and without an admitted stamp whatever version is
  // on disk is taken; both defaults lead to a plain upload.
  UnitResult run_unit(const std::string& relative_path, std::optional<std::string> shipped_sha256 = std::nullopt,
                      std::optional<FileStamp> admitted = std::nullopt) {
    UploadUnit unit;
    unit.uploader = uploader();
    unit.watch_root = root_;
    unit.file_path = root_ / relative_path;
    unit.relative_path = relative_path;
    unit.project_id = "p1";
    unit.watch_id = "w1";
    unit.shipped_sha256 = std::move(shipped_sha256);
    unit.admitted = admitted;
    return run_async(upload_unit(std::move(unit), pool_));
  }

  vesk::testing::TempDir dir_;
  std::filesystem::path root_;
};

TEST_F(UploadUnitTest, TheSameDigestSendsNothingWhateverTheStamp) {
  dir_.write("root/a.png", "AAAA");
  const UnitResult same = run_unit("a.png", sha256_hex("AAAA"));
  EXPECT_EQ(same.relative_path, "a.png");
  const auto* unchanged = std::get_if<upload_outcome::Unchanged>(&same.outcome);
  // get_if gives null for any other outcome, so a wrong one stops the test here with a message
  // before the pointer is used.
  ASSERT_NE(unchanged, nullptr);
  // The digest and size come back though nothing was sent, so the caller can bring its shipped
  // record up to date.
  EXPECT_EQ(unchanged->sha256, sha256_hex("AAAA"));
  EXPECT_EQ(unchanged->size_bytes, 4u);
  EXPECT_TRUE(gateway_.requests().empty());

  // Another digest, or none for the path: uploaded.
  for (const std::optional<std::string>& digest : {std::optional<std::string>(sha256_hex("BBBB")),
                                                   std::optional<std::string>()}) {
    gateway_.clear_requests();
    const UnitResult sent = run_unit("a.png", digest);
    const auto* uploaded = std::get_if<upload_outcome::Uploaded>(&sent.outcome);
    ASSERT_NE(uploaded, nullptr);
    EXPECT_EQ(uploaded->sha256, sha256_hex("AAAA"));
    // The local result named sent hides the fixture's method of that name, hence this->.
    EXPECT_EQ(this->sent("PUT", kStore).size(), 1u);
  }
}

TEST_F(UploadUnitTest, OnlyTheAdmittedVersionOfAFileIsSent) {
  const std::filesystem::path file = dir_.write("root/a.png", "AAAA");
  // Access and modification time, both on a whole second, so the stamp is exactly 1700000000000 ms
  // with no rounding to consider.
  const struct timespec at[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), at, 0), 0);
  // Admitted at another size, or another time: it changed after it settled.
  for (const FileStamp admitted : {FileStamp{3, 1700000000000}, FileStamp{4, 1699999999000}}) {
    // The first stamp is wrong by one byte and the second by one second, so each part of the
    // comparison is tested alone.
    const UnitResult r = run_unit("a.png", std::nullopt, admitted);
    const auto* changed = std::get_if<upload_outcome::Changed>(&r.outcome);
    ASSERT_NE(changed, nullptr) << admitted.size_bytes;
    // The outcome reports what is on disk now, 4 bytes at the set time, not the stamp that was
    // admitted.
    EXPECT_EQ(changed->size_bytes, 4u);
    EXPECT_EQ(changed->mtime_ms, 1700000000000);
    EXPECT_TRUE(gateway_.requests().empty());
  }
  // The counterpart: with size and time both equal the file goes out, so an admitted stamp does
  // not block uploads as such.
  EXPECT_TRUE(std::holds_alternative<upload_outcome::Uploaded>(
      run_unit("a.png", std::nullopt, FileStamp{4, 1700000000000}).outcome));
}

TEST_F(UploadUnitTest, AFailedCaptureSendsNothing) {
  dir_.write("outside/a.png", "AAAA");
  std::filesystem::create_directories(root_);
  // The scan already treats a link as absent, but it looks before the capture opens the file, and
  // a link may be put there in between. The capture therefore has to refuse it as well.
  std::filesystem::create_symlink(dir_.path() / "outside" / "a.png", root_ / "a.png");
  const UnitResult r = run_unit("a.png");
  const auto* failed = std::get_if<upload_outcome::CaptureFailed>(&r.outcome);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->message, "refusing to open a reparse point inside a watch root");
  EXPECT_TRUE(gateway_.requests().empty());
}

TEST_F(UploadUnitTest, UploadErrorsMapOntoOutcomes) {
  dir_.write("root/a.png", "AAAA");
  {
    gateway_.route("POST", kMint, FakeReply::with_status(429, "").header("Retry-After", "30"));
    const UnitResult r = run_unit("a.png");
    const auto* o = std::get_if<upload_outcome::RateLimited>(&r.outcome);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->message, "rate limited: mint 429 (retry_after=Some(30)s)");
    // The delay travels as a number beside the message, so the scan can use it for its back-off
    // without parsing text.
    EXPECT_EQ(o->retry_after_s, 30u);
    EXPECT_EQ(o->size_bytes, 4u);
  }
  {
    gateway_.route("POST", kMint, FakeReply::with_status(429, ""));
    const UnitResult r = run_unit("a.png");
    const auto* o = std::get_if<upload_outcome::RateLimited>(&r.outcome);
    ASSERT_NE(o, nullptr);
    // No header, no delay: the outcome leaves it empty and does not make up a number.
    EXPECT_EQ(o->retry_after_s, std::nullopt);
  }
  {
    gateway_.route("POST", kMint, FakeReply::with_status(409, "taken"));
    const UnitResult r = run_unit("a.png");
    const auto* o = std::get_if<upload_outcome::Rejected>(&r.outcome);
    ASSERT_NE(o, nullptr);
    // Any refusal that is neither about the session nor the rate keeps the server's status and
    // text for the log.
    EXPECT_EQ(o->message, "mint rejected: HTTP 409 \xE2\x80\x94 taken");
  }
  {
    gateway_.route("POST", kMint, FakeReply::with_status(500, "oops"));
    const UnitResult r = run_unit("a.png");
    const auto* o = std::get_if<upload_outcome::Transient>(&r.outcome);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->message, "transient: mint 500: oops");
    EXPECT_EQ(o->size_bytes, 4u);  // for its back-off
  }
  {
    // The session comes first, so the mint route left from the block above is not reached. This
    // relies on run_unit making a new uploader, which has no child session yet.
    gateway_.route("POST", kChildMint, FakeReply::with_status(401, ""));
    EXPECT_TRUE(std::holds_alternative<upload_outcome::NoSession>(run_unit("a.png").outcome));
  }
}

}  // namespace
}  // namespace vesk::project_drive

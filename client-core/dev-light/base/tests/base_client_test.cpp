/*
 * Drives the two canonical-base calls against a fake gateway and checks what goes out (target,
 * token) and what comes back (record or failure text). Each test sets a route, runs the call to
 * its end through the fixture and compares the result. The fixture's shared counter of answer
 * costs shows which answers were counted as unreadable. One test also measures the heap, to hold
 * the manifest reader to a memory bound.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "client-core/dev-light/base/base_client.h"
#include "client-core/dev-light/base/tests/sample_base.h"
#include "client-core/session/gateway_session.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/support/heap_peak.h"
#include "tests/support/run_async.h"

namespace vesk::dev_light::base {
namespace {

using testing::FakeGateway;
using testing::FakeReply;
using testing::run_async;

// The gateway and the counter are made anew for each test, so a count begins at zero and adds up
// over the calls of one test only.
class BaseClient : public ::testing::Test {
 protected:
  Result<BaseRef> latest(std::string project = "proj") {
    return run_async(fetch_latest_base(std::move(project), road(), gw.base_url(), "tok"));
  }
  Result<BaseManifestAnswer> manifest(std::string hash = kHash, std::string project = "proj") {
    return run_async(fetch_base_manifest(std::move(project), road(), gw.base_url(), "tok", std::move(hash)));
  }
  // A road counting its answers in `costs`, as the lane's counts them with
  // the session's.
  transport::GatewayTransport road() const {
    // A function that returns a value cannot use ASSERT, so a client that could not be made is
    // reported here and the test goes on.
    auto c = http::Client::create();
    EXPECT_TRUE(c.ok());
    return transport::GatewayTransport{gw.base_url(), *c, costs};
  }
  // A success gives the empty text, so a call that wrongly succeeds fails the comparison with the
  // expected message instead of reading an error that is not there.
  static std::string failure(const auto& result) { return result.ok() ? std::string() : result.error().message(); }

  FakeGateway gw;
  std::shared_ptr<session::AnswerCosts> costs = std::make_shared<session::AnswerCosts>();
};

TEST_F(BaseClient, LatestSendsTheTokenAndReturnsTheRefAsItCame) {
  gw.route("GET", "/api/dev-light/proj/canonical-base/latest",
           FakeReply::json(200, R"({"ref":{"canonicalManifestHash":"not-a-hash"},"extra":1})"));
  auto ref = latest();
  ASSERT_TRUE(ref.ok()) << failure(ref);
  // The form of the hash is not judged by the call, and the unknown member "extra" is passed over.
  EXPECT_EQ(*ref, (BaseRef{"not-a-hash", std::nullopt, std::nullopt}));
  const auto sent = gw.requests_to("GET", "/api/dev-light/proj/canonical-base/latest");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok");
}

TEST_F(BaseClient, LatestFailuresCarryTheirTexts) {
  // The cut falls on the bad byte: 199 "x" and \xFF make 200 characters, the "y" run lies beyond
  // them, and \xFF is shown as the replacement character (EF BF BD).
  const std::string long_body = std::string(199, 'x') + "\xFF" + std::string(300, 'y');
  const struct {
    FakeReply reply;
    std::string failure;
  } cases[] = {
      {FakeReply::with_status(404, "none"),
       "no canonical base published for this project \xE2\x80\x94 publish a base first"},
      {FakeReply::with_status(503, long_body),
       "canonical-base/latest 503 Service Unavailable: " + std::string(199, 'x') + "\xEF\xBF\xBD"},
      {FakeReply::json(200, R"({"other":1})"), "invalid canonical-base/latest response: missing field `ref`"},
      {FakeReply::json(200, R"({"ref":{"canonicalManifestHash":"h"},"ref":{"canonicalManifestHash":"h"}})"),
       "invalid canonical-base/latest response: duplicate field `ref`"},
      {FakeReply::json(200, R"({"ref":{"canonicalManifestHash":"h"}} [])"),
       "invalid canonical-base/latest response: trailing characters"},
  };
  for (const auto& c : cases) {
    gw.route("GET", "/api/dev-light/*/canonical-base/latest", c.reply);
    const std::string got = failure(latest());
    // Only the start is compared, since the JSON reader may add a position after its message. The
    // exact length of a quoted body is tested at the end.
    EXPECT_TRUE(got.starts_with(c.failure)) << got;
  }
  // The three 2xx answers that are not the record count as unreadable with
  // the session's answers; a refusal does not.
  EXPECT_EQ(costs->unreadable.load(), 3u);
  // The quoted body is exactly its first 200 characters.
  gw.route("GET", "/api/dev-light/*/canonical-base/latest", FakeReply::with_status(500, std::string(500, 'z')));
  EXPECT_EQ(failure(latest()), "canonical-base/latest 500 Internal Server Error: " + std::string(200, 'z'));
}

// An unencoded "/" would split the slug into two segments, "?" or "#" would end the path early,
// and ".." could be resolved away before the request is sent.
TEST_F(BaseClient, ASlugOrHashIsSentAsOneEncodedSegment) {
  gw.route("GET", "/api/dev-light/a%2Fb/canonical-base/latest",
           FakeReply::json(200, R"({"ref":{"canonicalManifestHash":"h"}})"));
  EXPECT_TRUE(latest("a/b").ok());
  for (const auto& [hash, target] : {std::pair{"..", "/api/dev-light/p/canonical-base/%2E%2E"},
                                     std::pair{"x?y#z", "/api/dev-light/p/canonical-base/x%3Fy%23z"}}) {
    gw.route("GET", target, FakeReply::with_status(404));
    // The failure names the hash as the caller gave it, while the request carries the encoded
    // form.
    EXPECT_EQ(failure(manifest(hash, "p")), "canonical-base/" + std::string(hash) + " 404 Not Found");
    // The gateway keeps the requests of the whole test, so the one just made is the last.
    const auto all = gw.requests();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().target, target);
  }
}

// The call asks for `kHash` and is answered with another hash, a path that climbs out of the root
// and a digest that is none. All of it is returned as it came, so the caller has to check a
// manifest before relying on it.
TEST_F(BaseClient, ManifestIsReturnedUncheckedOrFailsWithItsTexts) {
  gw.route(
      "GET", "/api/dev-light/proj/canonical-base/" + kHash,
      FakeReply::json(
          200,
          R"({"manifest":{"manifestHash":"other","files":[{"path":"../x","sha256":"s","size":1}]}})"));
  auto got = manifest();
  ASSERT_TRUE(got.ok()) << failure(got);
  EXPECT_EQ(got->ref, std::nullopt);
  EXPECT_EQ(got->manifest.manifest_hash, "other");
  EXPECT_EQ(got->manifest.files, BaseFiles(std::vector<SnapshotFile>{{"../x", "s", 1}}));
  EXPECT_EQ(gw.requests_to("GET", "/api/dev-light/proj/canonical-base/" + kHash)[0].header("Authorization"),
            "Bearer tok");

  // Unlike the latest-base call, a refusal here gives the status alone, without the body. A text
  // ending in "*" is compared only up to the star, where the JSON reader's own wording follows.
  // The size of -1 fails because the field is unsigned.
  const struct {
    FakeReply reply;
    std::string failure;
  } cases[] = {
      {FakeReply::with_status(404, "gone"), "canonical-base/" + kHash + " 404 Not Found"},
      {FakeReply::with_status(500, "body is not quoted"), "canonical-base/" + kHash + " 500 Internal Server Error"},
      {FakeReply::json(200, R"({"ref":{"canonicalManifestHash":"h"}})"),
       "invalid canonical-base/:hash response: missing field `manifest`*"},
      {FakeReply::json(200, R"({"manifest":{"manifestHash":"m","files":[{"path":"a","sha256":"s","size":-1}]}})"),
       "invalid canonical-base/:hash response: *"},
  };
  for (const auto& c : cases) {
    gw.route("GET", "/api/dev-light/proj/canonical-base/*", c.reply);
    const std::string text = failure(manifest());
    if (c.failure.ends_with("*")) {
      EXPECT_TRUE(text.starts_with(c.failure.substr(0, c.failure.size() - 1))) << text;
    } else {
      EXPECT_EQ(text, c.failure);
    }
  }
  // The two 200 answers that could not be read are counted; the 404, the 500 and the good answer
  // before them are not.
  EXPECT_EQ(costs->unreadable.load(), 2u);
}

// A pinned base of many files is read file by file: the agent holds the
// answer and what it keeps of the files, never a tree of the answer beside
// them. One value past the manifest's bound is refused before a file is
// kept.
TEST_F(BaseClient, AManifestOfManyFilesIsReadFileByFileAndOnePastItsBoundIsRefusedFirst) {
  if (!testing::HeapPeak::available()) GTEST_SKIP() << "needs the address sanitizer's allocator count";
  const std::size_t kFiles = 100'000;
  std::string body = R"({"ref":{"canonicalManifestHash":")" + kHash + R"("},"manifest":{"manifestHash":")" + kHash +
                     R"(","files":[)";
  // What the files must cost at least: the bytes of each path, 64 for the digest and 8 for the
  // size. The bounds below are set against this sum.
  std::uint64_t kept = 0;
  for (std::size_t i = 0; i < kFiles; ++i) {
    const std::string path = "src/module-" + std::to_string(i % 97) + "/file-" + std::to_string(i) + ".ts";
    if (i > 0) body += ',';
    body += R"({"path":")" + path + R"(","sha256":")" + std::string(64, 'b') + R"(","size":)" + std::to_string(i) +
            "}";
    kept += path.size() + 64 + 8;
  }
  body += "]}}";
  gw.route("GET", "/api/dev-light/proj/canonical-base/*", FakeReply::json(200, body));
  std::size_t highest = 0;
  std::size_t held = 0;
  {
    // Both figures are taken while `got` is alive and before any check runs, so `held` is what the
    // result itself still keeps and the checks' own allocations stay out of it.
    testing::HeapPeak peak;
    auto got = manifest();
    highest = peak.highest();
    held = peak.now();
    ASSERT_TRUE(got.ok()) << failure(got);
    EXPECT_EQ(got->manifest.files.size(), kFiles);
    // One file is looked up by its place, to show that packing keeps order and content: for i = 7
    // the module number is 7 % 97 = 7.
    EXPECT_EQ(got->manifest.files.at(7), (SnapshotFile{"src/module-7/file-7.ts", std::string(64, 'b'), 7}));
    EXPECT_EQ(got->ref->canonical_manifest_hash, kHash);
  }
  // The answer as received, its copy on the way in, and the files kept:
  // as a tree the answer alone rose past six times what the files keep,
  // and as records of their own the files took near twice their texts.
  EXPECT_LT(highest, 2 * body.size() + 2 * kept) << "answer " << body.size() << " bytes, files keep " << kept;
  // What the push holds of them until it ends is less than their texts.
  EXPECT_LT(held, kept) << "files keep " << kept;

  // Values at the bound: the files, then the containers and names around
  // them; one more is refused, having kept none.
  std::string past = R"({"manifest":{"manifestHash":"h","files":[)";
  // The other 7 values are two objects, one array, three member names and the text "h", so the
  // first body holds exactly `kMaxBaseManifestValues`.
  const std::size_t zeros = kMaxBaseManifestValues - 7;
  // Each zero takes at most two bytes with its comma; the 8 leave room for the closing brackets.
  past.reserve(past.size() + 2 * zeros + 8);
  for (std::size_t i = 0; i < zeros; ++i) past += i == 0 ? "0" : ",0";
  past += "]}}";
  for (const int extra : {0, 1}) {
    // The last three characters, "]}}", are taken off and put back after one more zero.
    gw.route("GET", "/api/dev-light/proj/canonical-base/*",
             FakeReply::json(200, extra == 0 ? past : past.substr(0, past.size() - 3) + ",0]}}"));
    testing::HeapPeak peak;
    const std::string text = failure(manifest());
    // Both bodies fail, as a zero is not a file. The message tells them apart: at the bound the
    // reader gets as far as the wrong type, and one past it the count refuses first.
    if (extra == 0) {
      EXPECT_TRUE(text.starts_with("invalid canonical-base/:hash response: ")) << "a file is an object: " << text;
      EXPECT_EQ(text.find("more than"), std::string::npos) << text;
    } else {
      EXPECT_TRUE(text.starts_with("invalid canonical-base/:hash response: ")) << text;
      EXPECT_NE(text.find("more than " + std::to_string(kMaxBaseManifestValues) + " values"), std::string::npos)
          << text;
      EXPECT_LT(peak.highest(), 3 * past.size()) << "entries were kept before the count refused them";
    }
  }
}

// The road is built for the running gateway, but each call is given another address, one with no
// listener expected and one that is no URL. Both failures must name the call that made them.
TEST_F(BaseClient, ARequestThatCannotBeSentNamesItsCall) {
  const std::string closed = "http://127.0.0.1:1";
  auto l = run_async(fetch_latest_base("p", road(), closed, "t"));
  EXPECT_TRUE(failure(l).starts_with("canonical-base/latest request failed: ")) << failure(l);
  auto m = run_async(fetch_base_manifest("p", road(), "not a url", "t", kHash));
  EXPECT_TRUE(failure(m).starts_with("canonical-base/:hash request failed: ")) << failure(m);
}

}  // namespace
}  // namespace vesk::dev_light::base

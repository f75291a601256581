// Credential files in a lane's workspace never reach the server: neither
// their paths in the announce nor their bytes in a blob upload, even when
// the server would take every blob the announce names.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "client-core/dev-light/lane/push_cycle.h"
#include "client-core/dev-light/lane/push_task.h"
#include "client-core/dev-light/lane/tests/push_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_async.h"

namespace vesk::dev_light::lane::test {
namespace {

using testing::FakeReply;
using testing::RecordedRequest;

// An announce answer asking for every blob the announce names.
FakeReply every_blob_missing(const RecordedRequest& r) {
  std::string missing;
  const std::string key = R"("sha256":")";
  for (std::size_t at = r.body.find(key); at != std::string::npos; at = r.body.find(key, at + 1)) {
    missing += std::string(missing.empty() ? "" : ",") + R"({"sha256":")" + r.body.substr(at + key.size(), 64) + "\"}";
  }
  return FakeReply::json(200, R"({"missingBlobs":[)" + missing + "]}");
}

class SecretFiles : public PushFixture {};

TEST_F(SecretFiles, AreNeitherAnnouncedNorUploaded) {
  serve_mint();
  serve_latest_base({{"app.ts", "A"}});
  gw_.route("POST", "/up/overlays/announce", testing::Responder(every_blob_missing));
  gw_.route("PUT", "/up/blobs/*", FakeReply::with_status(201));
  gw_.route("POST", "/up/overlays/complete", FakeReply::json(200, "{}"));
  const std::vector<std::string> secrets = {
      "credentials",      ".aws/credentials",     ".vesk-mcp-secrets.json", "id_ed25519_sk",
      "sub/.git/config",  ".env",                 ".ssh/authorized_keys",   ".ssh/id_ed25519",
      "credentials.json", "client_secret_7.json", ".vault-token",           "config/secrets.yaml",
      ".cargo/credentials.toml", ".pypirc",       ".docker/config.json",    ".kube/config",
  };
  put("app.ts", "A");
  // A folder named like a credential file is an ordinary folder.
  put("src/credentials/x.ts", "mine");
  for (std::size_t i = 0; i < secrets.size(); ++i) put(secrets[i], "SECRET " + std::to_string(i));

  const PushOutcome out = testing::run_async(push_cycle(*lane_, env_, false, false));

  ASSERT_TRUE(std::holds_alternative<PushOutcome::Pushed>(out.value)) << out.display();
  const auto announced = gw_.requests_to("POST", "/up/overlays/announce");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_NE(announced[0].body.find(R"("overlayFiles":[{"path":"src/credentials/x.ts","sha256":")" + sha256_hex("mine") +
                                   R"(","size":4}])"),
            std::string::npos)
      << announced[0].body;
  const auto puts = gw_.requests_to("PUT", "/up/blobs/*");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body, "mine");
}

// Sources merely named after tokens, passwords or credentials are the
// developer's code: materialised from the base, never announced as deleted,
// and their edits pushed.
TEST_F(SecretFiles, SourcesNamedAfterSecretsAreMaterialisedAndPushed) {
  const std::map<std::string, std::string> files = {
      {"src/tokenizer.ts", "tokenize"}, {"src/auth/PasswordReset.tsx", "reset"}, {"lib/credentials-form.js", "form"}};
  serve_mint();
  serve_latest_base(files);
  serve_plain_push();

  EXPECT_EQ(testing::run_async(push_cycle(*lane_, env_, false, false)), PushOutcome{PushOutcome::NoChange{}});
  for (const auto& [path, content] : files) EXPECT_EQ(read(path), content) << path;
  EXPECT_TRUE(gw_.requests_to("POST", "/up/overlays/announce").empty());

  put("src/tokenizer.ts", "tokenize better");
  const PushOutcome out = testing::run_async(push_cycle(*lane_, env_, false, false));
  ASSERT_TRUE(std::holds_alternative<PushOutcome::Pushed>(out.value)) << out.display();
  const auto announced = gw_.requests_to("POST", "/up/overlays/announce");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_NE(announced[0].body.find(R"("deletedPaths":[])"), std::string::npos) << announced[0].body;
  EXPECT_NE(announced[0].body.find(R"("overlayFiles":[{"path":"src/tokenizer.ts","sha256":")" +
                                   sha256_hex("tokenize better")),
            std::string::npos)
      << announced[0].body;
}

// A file held back for a credential it holds, whatever its name, is named
// in the push status (never a bare "no change" while it stays home) and
// warned of once while it stays held.
TEST_F(SecretFiles, AFileHeldBackForWhatItHoldsIsNamedInTheStatus) {
  serve_mint();
  serve_latest_base({});
  serve_plain_push();
  put("app.ts", "A");
  put("notes/deploy.txt", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ\n");
  testing::LogCapture log;
  const auto status = [this] { return push_status_->copy().at("demo"); };
  const std::string named = " (1 file held back for a credential it holds: `notes/deploy.txt` holds a private key)";

  ASSERT_TRUE(testing::run_async(push_now(*lane_, env_, false, false)).ok());
  EXPECT_EQ(status(), "[demo] pushed (non-promotable draft)" + named);
  ASSERT_TRUE(testing::run_async(push_now(*lane_, env_, false, false)).ok());
  EXPECT_EQ(status(), "[demo] no change" + named);
  EXPECT_EQ(log.count("dev-light walk held back a file for a credential it holds"), 1) << log.text();

  put("ops/db.txt", "localhost:5432:shop:app:s3cr3t-Pa55\n");
  ASSERT_TRUE(testing::run_async(push_now(*lane_, env_, false, false)).ok());
  EXPECT_EQ(status(), "[demo] no change (2 files held back for credentials they hold: `notes/deploy.txt` holds a "
                      "private key, and 1 more: see the log)");
  EXPECT_EQ(log.count("dev-light walk held back a file for a credential it holds"), 2) << log.text();

  ASSERT_TRUE(std::filesystem::remove(root_ / "notes/deploy.txt"));
  ASSERT_TRUE(std::filesystem::remove(root_ / "ops/db.txt"));
  ASSERT_TRUE(testing::run_async(push_now(*lane_, env_, false, false)).ok());
  EXPECT_EQ(status(), "[demo] no change");
}

}  // namespace
}  // namespace vesk::dev_light::lane::test

#pragma once
// A lane whose workspace lives in a temporary folder and whose gateway and
// upload service are one gateway double on loopback, with a blocking pool
// and a fake sleeper for the push's timers.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/digest/digest.h"
#include "base/runtime/blocking_pool.h"
#include "base/runtime/sleep.h"
#include "base/time/clock.h"
#include "client-core/dev-light/base/base_pin.h"
#include "client-core/dev-light/snapshot/manifest_hash.h"
#include "client-core/http/http_client.h"
#include "client-core/dev-light/lane/overlay_pusher.h"
#include "client-core/dev-light/lane/push_env.h"
#include "client-core/dev-light/lane/push_status.h"
#include "client-core/dev-light/rules/held_root.h"
#include "client-core/session/gateway_session.h"
#include "client-core/session/state.h"
#include "client-core/transport/transport.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/support/temp_dir.h"

namespace vesk::dev_light::lane::test {

namespace fs = std::filesystem;

// The manifest hash of a base without files.
inline const std::string kBaseHash = sha256_hex("");
inline const std::string kCommit(40, 'c');
// Where the gateway hands out the blobs of the tests' project.
inline constexpr const char* kBlobs = "/api/dev-light/demo/blobs/*";

class PushFixture : public ::testing::Test {
 protected:
  PushFixture() {
    fs::create_directories(root_);
    lane_ = make_lane();
  }

  std::shared_ptr<OverlayPusher> make_lane(std::optional<ValidationProfile> profile = std::nullopt,
                                           std::string project = "demo",
                                           rules::ProtectedSources protected_roots = {}) {
    GatewayLinks links;
    links.gateway_base = gw_.base_url();
    links.transport = std::make_shared<const transport::GatewayTransport>(
        transport::GatewayTransport{gw_.base_url(), client_, costs_});
    links.session = gateway_session_;
    links.push_status = push_status_;
    return std::make_shared<OverlayPusher>(std::move(project), root_.string(), std::move(profile), std::move(links),
                                           std::move(protected_roots));
  }

  // Writes a workspace file (parents created).
  void put(const std::string& relative, std::string_view content) const {
    tmp_.write(fs::relative(root_, tmp_.path()).string() + "/" + relative, content);
  }
  std::optional<std::string> read(const std::string &relative) const {
    return testing::TempDir::read(root_ / relative);
  }

  // A base manifest holding `files` (path -> content).
  static base::SnapshotManifest base_of(const std::map<std::string, std::string>& files) {
    base::SnapshotManifest m;
    for (const auto& [path, content] : files) m.files.push_back({path, sha256_hex(content), content.size()});
    m.manifest_hash = kBaseHash;
    return m;
  }

  static base::BaseRef pin(bool with_commit = true) {
    base::BaseRef p;
    p.canonical_manifest_hash = kBaseHash;
    if (with_commit) p.canonical_commit_sha = kCommit;
    return p;
  }

  std::string upload_base() const { return gw_.base_url() + "/up"; }

  // The gateway mints preview sessions whose upload base is upload_base().
  void serve_mint() {
    gw_.route("POST", "/devices/*/preview-session",
              testing::FakeReply::json(200, R"({"previewSessionId":"ps-1","token":"ptok","uploadBasePath":")" +
                                                upload_base() + R"(/","expiresAt":"2099-01-01T00:00:00Z"})"));
  }
  // The upload service publishes `files` (path -> content) as its latest
  // base, made from kCommit, and serves their blobs. The base's hash is
  // returned (kBaseHash for no files).
  std::string serve_latest_base(const std::map<std::string, std::string>& files) {
    const std::string hash = snapshot::manifest_hash(base_of(files).files);
    const std::string ref =
        R"({"canonicalManifestHash":")" + hash + R"(","canonicalCommitSha":")" + kCommit + "\"}";
    gw_.route("GET", "/api/dev-light/demo/canonical-base/latest",
              testing::FakeReply::json(200, R"({"ref":)" + ref + "}"));
    std::string list;
    for (const auto& [path, content] : files) {
      list += std::string(list.empty() ? "" : ",") + R"({"path":")" + path + R"(","sha256":")" + sha256_hex(content) +
              R"(","size":)" + std::to_string(content.size()) + "}";
    }
    gw_.route("GET", "/api/dev-light/demo/canonical-base/" + hash,
              testing::FakeReply::json(200, R"({"ref":)" + ref + R"(,"manifest":{"manifestHash":")" + hash +
                                                R"(","files":[)" + list + "]}}"));
    std::map<std::string, std::string> by_hash;
    for (const auto& [path, content] : files) by_hash[sha256_hex(content)] = content;
    gw_.route("GET", kBlobs, [by_hash](const testing::RecordedRequest& r) {
      const std::string hash = r.path().substr(r.path().rfind('/') + 1);
      const auto found = by_hash.find(hash);
      return found == by_hash.end() ? testing::FakeReply::with_status(404)
                                    : testing::FakeReply::with_status(200, found->second);
    });
    return hash;
  }
  // Announces take every overlay without asking for blobs; completions
  // record it.
  void serve_plain_push() {
    gw_.route("POST", "/up/overlays/announce", testing::FakeReply::json(200, "{}"));
    gw_.route("POST", "/up/overlays/complete", testing::FakeReply::json(200, "{}"));
  }
  // For one case of a table: an empty root, no request recorded yet, and a
  // gateway serving mints, `files` as the latest base and plain pushes. The
  // base's hash is returned.
  std::string fresh_root_with_latest_base(const std::map<std::string, std::string>& files) {
    fs::remove_all(root_);
    fs::create_directories(root_);
    gw_.clear_requests();
    serve_mint();
    const std::string base = serve_latest_base(files);
    serve_plain_push();
    return base;
  }
  PreviewSession session() const { return {"ps-1", "tok", upload_base(), "2099-01-01T00:00:00Z"}; }

  // `root` reached by the trusted way and held with its owner (made where
  // missing), as a push cycle holds its root.
  static PushFolder held(const fs::path& root) {
    Result<platform::fs::HeldRoot> reached = rules::hold_workspace_root(root, {}, platform::fs::AbsentRoot::MakeAll);
    EXPECT_TRUE(reached.ok()) << reached.error().message();
    if (!reached.ok()) return nullptr;
    Result<rules::OwnedFolder> owned = rules::owned_folder(std::move(*reached));
    EXPECT_TRUE(owned.ok()) << owned.error().message();
    if (!owned.ok()) return nullptr;
    return std::make_shared<const rules::OwnedFolder>(std::move(*owned));
  }

  testing::TempDir tmp_;
  // Shaped like a real lane's workspace, so completed checkpoints find the
  // project folder for their build receipt.
  fs::path root_ = tmp_.path() / ".vesk" / "dev-light" / "demo" / "workspace";
  testing::FakeGateway gw_;
  http::Client client_ = http::Client::create().value();
  // What the lane's answers cost, as the session counts them.
  std::shared_ptr<session::AnswerCosts> costs_ = std::make_shared<session::AnswerCosts>();
  session::GatewaySessionHandle gateway_session_ =
      std::make_shared<session::SharedGatewaySession>(session::GatewaySession{"dev-1", "cap-tok", {}, {}});
  std::shared_ptr<DevLightPushStatusTable> push_status_ = std::make_shared<DevLightPushStatusTable>();
  runtime::BlockingPool pool_{2};
  FakeClock clock_;
  runtime::FakeSleeper sleeper_{clock_};
  PushEnv env_{pool_, sleeper_};
  std::shared_ptr<OverlayPusher> lane_;
};

}  // namespace vesk::dev_light::lane::test

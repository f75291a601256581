#pragma once
// The servers of the upload protocol on one fake gateway: the gateway's
// project sessions, the kernel's mint and finalize and the object store's
// presigned PUT, each answering success until a test routes something else
// (the most recently added route wins). Plus a gateway session, the
// uploader's client and a pool for the blocking work.

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/runtime/blocking_pool.h"
#include "base/time/clock.h"
#include "client-core/project-drive/recursive_pass.h"
#include "client-core/project-drive/uploader.h"
#include "client-core/session/gateway_session.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/support/run_async.h"
#include "tests/support/temp_dir.h"

namespace vesk::project_drive::testing_support {

using vesk::testing::FakeGateway;
using vesk::testing::FakeReply;
using vesk::testing::RecordedRequest;

// The dash the drive's log lines put between what happened and what follows.
inline const std::string kDash = "\xE2\x80\x94";

// Gives `path` the last-write time `seconds` after the epoch, content unchanged.
inline void set_mtime(const std::filesystem::path& path, long seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

inline constexpr const char* kChildMint = "/devices/*/project-sessions";
inline constexpr const char* kMint = "/api/p/*/project-drive/sessions/mint";
inline constexpr const char* kFinalize = "/api/p/*/project-drive/finalize";
inline constexpr const char* kStore = "/store/*";

inline std::string child_mint_reply(const std::string& token) {
  return R"({"session_id":"s-1","token":")" + token +
         R"(","project_id":"p-from-reply","audience":"kernel","expires_at":"2030-01-01T00:00:00Z"})";
}

inline std::string finalize_reply(unsigned version_no = 3) {
  return R"({"drive_entry_id":"e-1","object_id":"o-1","version_no":)" + std::to_string(version_no) +
         R"(,"idempotent":false,"bumped_version":true,"path_linked":true})";
}

// The relative path a mint or finalize request names; empty when its body
// does not read as one.
inline std::string file_of(const RecordedRequest& request) {
  auto mint = json::read_text<MintRequest>(request.body);
  if (mint.ok()) return mint->relative_path;
  auto fin = json::read_text<FinalizeRequest>(request.body);
  return fin.ok() ? fin->relative_path : std::string();
}

class DriveFixture : public ::testing::Test {
 protected:
  DriveFixture() {
    auto minted = std::make_shared<std::atomic<int>>(0);
    gateway_.route("POST", kChildMint, vesk::testing::Responder([minted](const RecordedRequest&) {
                     return FakeReply::json(200, child_mint_reply("child-" + std::to_string(++*minted)));
                   }));
    const std::string store = gateway_.base_url() + "/store/";
    gateway_.route("POST", kMint, vesk::testing::Responder([store](const RecordedRequest& r) {
                     return FakeReply::json(200, R"({"upload_session_token":"up-)" + file_of(r) +
                                                     R"(","presigned_put_url":")" + store + R"(obj?sig=s1",)" +
                                                     R"("expires_at":"2030-01-01T00:00:00Z"})");
                   }));
    gateway_.route("PUT", kStore, FakeReply::with_status(200, "stored"));
    gateway_.route("POST", kFinalize, FakeReply::json(200, finalize_reply()));
  }

  session::GatewaySessionHandle session(std::optional<std::string> token = "cap-token",
                                          std::optional<std::string> kernel = std::nullopt) {
    session::GatewaySession s;
    s.device_id = "dev-1";
    s.capability_token = std::move(token);
    s.kernel_base_url = std::move(kernel);
    return std::make_shared<session::SharedGatewaySession>(std::move(s));
  }

  std::shared_ptr<ProjectDriveUploader> uploader(session::GatewaySessionHandle s, std::string gateway_base,
                                                 std::string kernel_base, std::string device_id = "dev-1") {
    auto client = new_uploader_http_client("7.1.0");
    EXPECT_TRUE(client.ok());
    return new_uploader(std::move(device_id), gateway_base, kernel_base, std::move(client).value(), std::move(s),
                        clock_);
  }
  std::shared_ptr<ProjectDriveUploader> uploader() {
    return uploader(session(), gateway_.base_url(), gateway_.base_url());
  }

  std::vector<RecordedRequest> sent(const char* method, const char* pattern) const {
    return gateway_.requests_to(method, pattern);
  }
  // The files named by the mint requests so far, in order.
  std::vector<std::string> minted_files() const {
    std::vector<std::string> out;
    for (const auto& r : sent("POST", kMint)) out.push_back(file_of(r));
    return out;
  }

  vesk::testing::ScopedEnv no_http_proxy_{"http_proxy", std::nullopt};
  vesk::testing::ScopedEnv no_all_proxy_{"all_proxy", std::nullopt};
  vesk::testing::ScopedEnv no_all_proxy_upper_{"ALL_PROXY", std::nullopt};
  FakeClock clock_{std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 54))};
  FakeGateway gateway_;
  runtime::BlockingPool pool_{2};
};

}  // namespace vesk::project_drive::testing_support

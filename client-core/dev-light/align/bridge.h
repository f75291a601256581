#pragma once
// The align command's bridge between the synchronous alignment and the rest
// of the agent: blob downloads and the re-authorisation go out through the
// command's road (its answers counted with the session's), the free space is a statvfs query, the tree hash
// is the snapshot walk. The alignment runs on the blocking pool; a call that
// needs the network posts the request to the runtime and waits for it there,
// so it must never be made from a runtime worker (asserted).

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/runtime/stop_request.h"
#include "client-core/dev-light/align/apply.h"
#include "client-core/dev-light/snapshot/snapshot.h"
#include "client-core/http/answer_bounds.h"
#include "client-core/http/http_client.h"
#include "client-core/transport/transport.h"
#include "json/core/record.h"

namespace vesk::dev_light::align {


// What a request cut by the job's stop answers.
inline constexpr std::string_view kCutByStop = "cut short: the align command was stopped";

// Largest blob taken: the same cap as the push path's blob reads, so a
// broken or hostile server cannot make the agent hold more.
inline constexpr std::uint64_t kMaxAlignBlobBytes = 268'435'456;
// A blob's route: its bytes, no JSON.
inline constexpr http::AnswerBounds kAlignBlobAnswer{kMaxAlignBlobBytes, 0};

struct AlignSession {
  std::string blob_base_url;
  std::string manifest_url;
  std::string token;
};

inline auto json_describe(json::Of<AlignSession>) {
  return json::record<AlignSession>("AlignSession", json::required("blobBaseUrl", &AlignSession::blob_base_url),
                                    json::required("manifestUrl", &AlignSession::manifest_url),
                                    json::required("token", &AlignSession::token));
}

class HttpAlignSyncBridge final : public AlignSyncBridge {
 public:
  // `stall_timeout`: a request that moves no byte for this long ends, so a
  // silent server cannot hold the align command for ever.
  HttpAlignSyncBridge(boost::asio::io_context::executor_type runtime, transport::GatewayTransport road,
                      AlignSession session,
                      std::chrono::seconds stall_timeout = std::chrono::seconds(60));

  // The same bridge measuring trees with `walk` in place of the snapshot
  // walk; it is handed the held folder's descriptor.
  void set_walk_for_test(std::function<snapshot::WorkspaceSnapshot(int root_fd)> walk) {
    walk_ = std::move(walk);
  }

  // The stop of the blocking job the alignment runs in (it outlives the
  // bridge's calls): once it is requested, a request under way is cut and
  // answers kCutByStop, and so does one that ended as it came.
  void stop_on(runtime::StopRequest& stop) { stop_ = &stop; }

  // GET {blob base without trailing "/"}/{sha256 as one encoded segment},
  // its body handed on as it arrives.
  Result<void> fetch_blob_into(const std::string& sha256, const BlobWrite& write) override;
  // The same body gathered whole.
  Result<std::string> fetch_blob(const std::string& sha256) override;
  Result<std::uint64_t> free_disk_space(int folder_fd) override;
  // GET {manifest URL}; only the status counts.
  std::optional<std::string> reauthorize() override;
  Result<std::string> observe_tree(int root_fd) override;

 private:
  boost::asio::io_context::executor_type runtime_;
  transport::GatewayTransport road_;
  AlignSession session_;
  std::chrono::seconds stall_timeout_;
  runtime::StopRequest* stop_ = nullptr;  // null: never asked to stop
  std::function<snapshot::WorkspaceSnapshot(int root_fd)> walk_ = [](int root_fd) {
    return snapshot::snapshot_workspace(root_fd);
  };
};

// Free bytes for an unprivileged writer on the volume holding the open
// folder `folder_fd`, saturating rather than wrapping.
Result<std::uint64_t> free_disk_space(int folder_fd);

}  // namespace vesk::dev_light::align

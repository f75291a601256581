#include "client-core/dev-light/align/bridge.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "base/runtime/thread_cut.h"
#include "client-core/dev-light/rules/held_root.h"
#include "client-core/http/bearer.h"
#include "client-core/http/status.h"
#include "client-core/http/url.h"
#include "client-core/transport/request.h"
#include "platform/fs/fs.h"

namespace vesk::dev_light::align {
namespace {

// Hands a blob's body on as the transfer brings it, until the fetch that
// made it has returned: a transfer a stop cut short may still bring pieces
// after its caller (and what it writes to) has gone.
class BlobSink final : public http::BodySink {
 public:
  explicit BlobSink(const AlignSyncBridge::BlobWrite& write) : write_(&write) {}
  Result<void> write(std::string_view chunk) override {
    std::lock_guard lock(mu_);
    if (write_ == nullptr) return Error(AlignErrc::Blob, std::string(kCutByStop));
    return (*write_)(chunk);
  }
  // No piece is handed on from here; one being handed on ends first.
  void close() {
    std::lock_guard lock(mu_);
    write_ = nullptr;
  }

 private:
  std::mutex mu_;
  const AlignSyncBridge::BlobWrite* write_;
};

// `sink` lives as long as the request does.
boost::asio::awaitable<Result<void>> get_blob(transport::GatewayTransport road, http::Request request,
                                              std::string sha256, std::shared_ptr<BlobSink> sink) {
  request.sink = sink.get();
  auto sending = transport::exchange(road, "alignment blob", std::move(request), kAlignBlobAnswer);
  auto sent = co_await std::move(sending);
  if (!sent.ok()) co_return Error(AlignErrc::Blob, "blob " + sha256 + ": " + sent.error().message());
  if (!http::is_success(sent->status)) {
    co_return Error(AlignErrc::Blob, "blob " + sha256 + ": HTTP " + http::status_line(sent->status));
  }
  co_return ok();
}

boost::asio::awaitable<std::optional<std::string>> get_manifest(transport::GatewayTransport road,
                                                                http::BearerRequest request) {
  auto sending = transport::exchange(road, "alignment manifest", std::move(request));
  auto sent = co_await std::move(sending);
  if (!sent.ok()) co_return "ri-autorizzazione irraggiungibile: " + sent.error().message();
  if (!http::is_success(sent->status))
    co_return "la sessione non e' piu' valida (HTTP " + http::status_line(sent->status) + ")";
  co_return std::nullopt;
}

}  // namespace

HttpAlignSyncBridge::HttpAlignSyncBridge(boost::asio::io_context::executor_type runtime,
                                         transport::GatewayTransport road, AlignSession session,
                                         std::chrono::seconds stall_timeout)
    : runtime_(runtime), road_(std::move(road)), session_(std::move(session)), stall_timeout_(stall_timeout) {}

Result<void> HttpAlignSyncBridge::fetch_blob_into(const std::string& sha256, const BlobWrite& write) {
  std::string base = session_.blob_base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The hash is one encoded segment: whatever a plan names cannot reach
  // another resource of the session's server.
  http::Request request = http::bearer_request({.url = base + "/" + http::encode_path_segment(sha256),
                                                .token = session_.token,
                                                .stall_limit = stall_timeout_,
                                                .answer = kAlignBlobAnswer});
  auto sink = std::make_shared<BlobSink>(write);
  auto work = get_blob(road_, std::move(request), sha256, sink);
  std::optional<Result<void>> fetched = runtime::unless_stopped_from_thread(runtime_, stop_, std::move(work));
  sink->close();
  if (!fetched) return Error(AlignErrc::Blob, "blob " + sha256 + ": " + std::string(kCutByStop));
  return std::move(*fetched);
}

Result<std::string> HttpAlignSyncBridge::fetch_blob(const std::string& sha256) {
  std::string blob;
  VESK_TRY(fetch_blob_into(sha256, [&blob](std::string_view piece) -> Result<void> {
    blob.append(piece);
    return ok();
  }));
  return blob;
}

std::optional<std::string> HttpAlignSyncBridge::reauthorize() {
  http::BearerRequest request{.url = session_.manifest_url,
                              .token = session_.token,
                              .stall_limit = stall_timeout_,
                              .answer = http::kBodyUnread,
                              .body = http::BodyWanted::None};
  auto work = get_manifest(road_, std::move(request));
  std::optional<std::optional<std::string>> answered =
      runtime::unless_stopped_from_thread(runtime_, stop_, std::move(work));
  if (!answered) return std::string(kCutByStop);
  return std::move(*answered);
}

Result<std::uint64_t> HttpAlignSyncBridge::free_disk_space(int folder_fd) {
  // Qualified: unqualified, the name finds this very member.
  return align::free_disk_space(folder_fd);
}

Result<std::string> HttpAlignSyncBridge::observe_tree(int root_fd) {
  // The walk enters the held folder itself, never its name, as the root's
  // owner, as the measure before the alignment did.
  Result<snapshot::WorkspaceSnapshot> walked =
      rules::as_owner_of(root_fd, [this](int fd) { return walk_(fd); });
  if (!walked) return Error(AlignErrc::UnstableTree, "albero instabile: " + walked.error().message());
  snapshot::WorkspaceSnapshot& snapshot = *walked;
  if (snapshot.error) return Error(AlignErrc::UnstableTree, "albero instabile: " + *snapshot.error);
  return std::move(snapshot.manifest_hash);
}

Result<std::uint64_t> free_disk_space(int folder_fd) {
  struct statvfs st {};
  if (::fstatvfs(folder_fd, &st) != 0) return Error(AlignErrc::Io, std::strerror(errno));
  const std::uint64_t blocks = st.f_bavail;
  const std::uint64_t size = st.f_frsize;
  if (size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / size)
    return std::numeric_limits<std::uint64_t>::max();
  return blocks * size;
}

}  // namespace vesk::dev_light::align

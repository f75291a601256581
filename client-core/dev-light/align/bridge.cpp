#include "client-core/dev-light/align/bridge.h"

#include <sys/statvfs.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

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

// What a request run on the runtime hands back to the blocked thread. The
// request owns it with that thread: a thread told to stop leaves, and the
// request, cancelled on its strand, ends by itself.
template <typename T>
struct Handover {
  std::mutex mu;
  std::condition_variable changed;
  std::optional<T> out;  // set, under `mu`, when the request ended
  boost::asio::cancellation_signal cancel;
};

template <typename T>
boost::asio::awaitable<void> hand_over(boost::asio::awaitable<T> work, std::shared_ptr<Handover<T>> handover) {
  T value = co_await std::move(work);
  std::lock_guard lock(handover->mu);
  handover->out.emplace(std::move(value));
  handover->changed.notify_all();
}

// Runs `work` on the runtime and blocks this thread until it is done, or
// until `stop` is asked to stop (the align command's coroutine was cut):
// then the request is cancelled and `stopped` is the answer. On a runtime
// worker this would wait for work that may need that very thread.
template <typename T>
T wait_on(boost::asio::io_context::executor_type runtime, boost::asio::awaitable<T> work, const std::stop_token& stop,
          T stopped) {
  assert(!runtime.running_in_this_thread() && "the alignment must run on the blocking pool");
  auto handover = std::make_shared<Handover<T>>();
  // One strand for the request and its cancellation: Asio's cancellation
  // slots are not thread-safe.
  auto strand = boost::asio::make_strand(runtime);
  boost::asio::co_spawn(strand, hand_over(std::move(work), handover),
                        boost::asio::bind_cancellation_slot(handover->cancel.slot(), boost::asio::detached));
  {
    // Made before the lock is taken and ended after it is let go: a stop
    // asked already runs the callback here, and one running elsewhere holds
    // the callback's end until it is done.
    const std::stop_callback wake(stop, [&handover] {
      std::lock_guard woken(handover->mu);
      handover->changed.notify_all();
    });
    std::unique_lock lock(handover->mu);
    handover->changed.wait(lock, [&] { return handover->out.has_value() || stop.stop_requested(); });
    if (handover->out) return std::move(*handover->out);
  }
  boost::asio::post(strand, [handover] { handover->cancel.emit(boost::asio::cancellation_type::terminal); });
  return stopped;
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
  Result<void> fetched = wait_on(runtime_, std::move(work), stop_,
                                 Result<void>(Error(AlignErrc::Blob, "blob " + sha256 + ": " + std::string(kCutByStop))));
  sink->close();
  return fetched;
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
  return wait_on(runtime_, std::move(work), stop_, std::optional<std::string>(std::string(kCutByStop)));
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

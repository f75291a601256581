#include "client-core/dev-light/align/bridge.h"

#include <sys/statvfs.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <future>
#include <limits>

#include "client-core/http/bearer.h"
#include "client-core/http/status.h"
#include "client-core/http/url.h"

namespace vesk::dev_light::align {
namespace {

boost::asio::awaitable<TextResult<std::string>> get_blob(http::Client client, http::Request request,
                                                         std::string sha256) {
  auto sent = co_await client.send(std::move(request));
  if (!sent.ok()) co_return Failure{"blob " + sha256 + ": " + sent.error().message()};
  if (!http::is_success(sent->status)) {
    co_return Failure{"blob " + sha256 + ": HTTP " + http::status_line(sent->status)};
  }
  co_return std::move(sent->body);
}

boost::asio::awaitable<std::optional<std::string>> get_manifest(http::Client client, http::Request request) {
  auto sent = co_await client.send(std::move(request));
  if (!sent.ok()) co_return "ri-autorizzazione irraggiungibile: " + sent.error().message();
  if (!http::is_success(sent->status))
    co_return "la sessione non e' piu' valida (HTTP " + http::status_line(sent->status) + ")";
  co_return std::nullopt;
}

// Runs `work` on the runtime and blocks this thread until it is done. On a
// runtime worker this would wait for work that may need that very thread.
template <typename T>
T wait_on(boost::asio::io_context::executor_type runtime, boost::asio::awaitable<T> work) {
  assert(!runtime.running_in_this_thread() && "the alignment must run on the blocking pool");
  std::future<T> done = boost::asio::co_spawn(runtime, std::move(work), boost::asio::use_future);
  return done.get();
}

}  // namespace

HttpAlignSyncBridge::HttpAlignSyncBridge(boost::asio::io_context::executor_type runtime, http::Client client,
                                         AlignSession session, std::chrono::seconds stall_timeout)
    : runtime_(runtime), client_(std::move(client)), session_(std::move(session)), stall_timeout_(stall_timeout) {}

TextResult<std::string> HttpAlignSyncBridge::fetch_blob(const std::string& sha256) {
  std::string base = session_.blob_base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The hash is one encoded segment: whatever a plan names cannot reach
  // another resource of the session's server.
  http::Request request = http::bearer_request({.url = base + "/" + http::encode_path_segment(sha256),
                                                     .token = session_.token,
                                                     .stall_limit = stall_timeout_,
                                                     .max_body_bytes = kMaxAlignBlobBytes});
  auto work = get_blob(client_, std::move(request), sha256);
  return wait_on(runtime_, std::move(work));
}

std::optional<std::string> HttpAlignSyncBridge::reauthorize() {
  http::Request request = http::bearer_request({.url = session_.manifest_url,
                                                     .token = session_.token,
                                                     .stall_limit = stall_timeout_,
                                                     .body = http::BodyWanted::None});
  auto work = get_manifest(client_, std::move(request));
  return wait_on(runtime_, std::move(work));
}

TextResult<std::uint64_t> HttpAlignSyncBridge::free_disk_space(const std::filesystem::path& path) {
  return free_disk_space(path);
}

TextResult<std::string> HttpAlignSyncBridge::observe_tree(const std::filesystem::path& root) {
  snapshot::WorkspaceSnapshot snapshot = walk_(root);
  if (snapshot.error) return Failure{"albero instabile: " + *snapshot.error};
  return std::move(snapshot.manifest_hash);
}

TextResult<std::uint64_t> free_disk_space(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return Failure{std::strerror(errno)};
  const std::uint64_t blocks = st.f_bavail;
  const std::uint64_t size = st.f_frsize;
  if (size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / size)
    return std::numeric_limits<std::uint64_t>::max();
  return blocks * size;
}

}  // namespace vesk::dev_light::align

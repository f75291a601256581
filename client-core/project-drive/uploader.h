#pragma once
// The client half of the project-drive upload protocol. It talks to two
// servers: the gateway, which hands out short-lived child project sessions
// authorised by the device's capability token, and the kernel, which mints
// an upload session for one file and, once the bytes are stored, records the
// file in the project drive (finalize). The store itself and the order of
// the steps belong to upload.h.
//
// One uploader per agent, shared by the reconciler and its uploads. It is
// immutable after construction except for the one cached child session,
// whose lock (like the gateway session's) is held only to copy or replace a
// few texts, never across a request. Nothing here retries, sleeps or logs.
//
// Ids from outside (device id, project id) go into URLs as encoded path
// segments, so an id such as "a/b?c" cannot send the child token elsewhere;
// ordinary ids come out unchanged.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "base/time/clock.h"
#include "client-core/http/http_client.h"
#include "client-core/project-drive/upload_error.h"
#include "client-core/session/gateway_session.h"
#include "client-core/transport/transport.h"
#include "json/core/record.h"

namespace vesk::project_drive {

// A cached child session is handed out while its age plus this margin stays
// below CHILD_SESSION_LIFETIME, that is while it is younger than 600 s. The
// lifetime is the agent's own; the reply's expires_at plays no part.
inline constexpr std::chrono::seconds CHILD_SESSION_LIFETIME{900};
inline constexpr std::chrono::seconds CHILD_SESSION_MARGIN{300};
// Time-out of each of the three JSON calls.
inline constexpr std::chrono::seconds JSON_CALL_TIMEOUT{15};
// Connect time-out of the uploader's own client; it has no overall time-out,
// every request sets its own.
inline constexpr std::chrono::seconds UPLOADER_CONNECT_TIMEOUT{10};

// ---- request and reply records ---------------------------------------------

struct ChildMintRequest {
  std::string project_id;
};
inline auto json_describe(json::Of<ChildMintRequest>) {
  return json::record<ChildMintRequest>("ChildMintRequest",
                                        json::required("project_id", &ChildMintRequest::project_id));
}

struct MintRequest {
  std::string watch_id;
  std::string relative_path;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  std::int64_t mtime_ms = 0;
};
inline auto json_describe(json::Of<MintRequest>) {
  using R = MintRequest;
  return json::record<R>("MintRequest", json::required("watch_id", &R::watch_id),
                         json::required("relative_path", &R::relative_path), json::required("sha256", &R::sha256),
                         json::required("size_bytes", &R::size_bytes), json::required("mtime_ms", &R::mtime_ms));
}

// Note the order: mtime_ms before size_bytes, unlike the mint.
struct FinalizeRequest {
  std::string upload_session_token;
  std::string watch_id;
  std::string relative_path;
  std::string sha256;
  std::int64_t mtime_ms = 0;
  std::uint64_t size_bytes = 0;
};
inline auto json_describe(json::Of<FinalizeRequest>) {
  using R = FinalizeRequest;
  return json::record<R>("FinalizeRequest", json::required("upload_session_token", &R::upload_session_token),
                         json::required("watch_id", &R::watch_id), json::required("relative_path", &R::relative_path),
                         json::required("sha256", &R::sha256), json::required("mtime_ms", &R::mtime_ms),
                         json::required("size_bytes", &R::size_bytes));
}

// Only `token` is used; the rest is read and dropped.
struct ChildMintResponse {
  std::string session_id;
  std::string token;
  std::string project_id;
  std::string audience;
  std::string expires_at;
};
inline auto json_describe(json::Of<ChildMintResponse>) {
  using R = ChildMintResponse;
  return json::record<R>("ChildMintResponse", json::required("session_id", &R::session_id),
                         json::required("token", &R::token), json::required("project_id", &R::project_id),
                         json::required("audience", &R::audience), json::required("expires_at", &R::expires_at));
}

struct MintResponse {
  std::string upload_session_token;
  std::string presigned_put_url;
  std::string expires_at;  // read, not used
  // Sent as the PUT's Content-Type when present.
  std::optional<std::string> content_type;
  // Sent as PUT headers, whatever they are; the client refuses a name or
  // value that is no valid header before anything is sent.
  std::map<std::string, std::string> required_put_headers;
  // The store already holds these bytes: no PUT, straight to finalize.
  bool deduped = false;
};
inline auto json_describe(json::Of<MintResponse>) {
  using R = MintResponse;
  return json::record<R>("MintResponse", json::required("upload_session_token", &R::upload_session_token),
                         json::required("presigned_put_url", &R::presigned_put_url),
                         json::required("expires_at", &R::expires_at), json::optional("content_type", &R::content_type),
                         json::optional("required_put_headers", &R::required_put_headers),
                         json::optional("deduped", &R::deduped));
}

struct FinalizeResponse {
  std::string drive_entry_id;
  std::string object_id;
  std::uint32_t version_no = 0;
  bool idempotent = false;
  bool bumped_version = false;
  bool path_linked = false;
};
inline auto json_describe(json::Of<FinalizeResponse>) {
  using R = FinalizeResponse;
  return json::record<R>("FinalizeResponse", json::required("drive_entry_id", &R::drive_entry_id),
                         json::required("object_id", &R::object_id), json::required("version_no", &R::version_no),
                         json::required("idempotent", &R::idempotent),
                         json::required("bumped_version", &R::bumped_version),
                         json::required("path_linked", &R::path_linked));
}

// ---- the uploader -------------------------------------------------------------

// The one cached child session.
struct ChildSession {
  std::string token;
  // The project it was minted for: the value sent, not the one in the reply.
  std::string project_id;
  std::chrono::steady_clock::time_point minted_at;
};

class ProjectDriveUploader {
 public:
  // Prefer new_uploader. Trailing "/" of both bases are removed.
  // `costs`: where the answers of the mints and the finalize are counted
  // (the session's, in the agent); null: not counted.
  ProjectDriveUploader(std::string device_id, std::string_view gateway_base, std::string_view kernel_base,
                       http::Client client, session::GatewaySessionHandle session, const Clock& clock,
                       std::shared_ptr<session::AnswerCosts> costs = nullptr);
  ProjectDriveUploader(const ProjectDriveUploader&) = delete;
  ProjectDriveUploader& operator=(const ProjectDriveUploader&) = delete;

  const std::string& device_id() const { return device_id_; }
  const std::string& gateway_base() const { return gateway_base_; }
  // The configured kernel address, the fallback of kernel_base().
  const std::string& configured_kernel_base() const { return kernel_base_; }
  const http::Client& http_client() const { return road_.client; }
  const Clock& clock() const { return clock_; }

  // The kernel address to use now: the one the last connect published, when
  // it is there and not empty; else the configured one.
  boost::asio::awaitable<std::string> kernel_base() const;

  // A cached token for `project_id` while the cached session is for that
  // project and younger than 600 s; otherwise a freshly minted one.
  boost::asio::awaitable<Result<std::string>> child_session_token(std::string project_id);

  // Always asks the gateway: POST {gateway}/devices/{device}/project-sessions
  // with the capability token; on success the new session replaces the
  // cached one (also one for another project). Errors:
  //   no capability token (nothing sent), or 401   NoLiveParentSession
  //   429                                          RateLimited "child mint"
  //   other status below 500                       ChildMintRejected
  //   500 and above                                Transient "child mint <status>: <body>"
  //   not sent                                     Transient "child mint: <client text>"
  //   2xx reply that does not decode               Transient "child mint decode: <reader text>"
  // A failure leaves the cache as it was.
  boost::asio::awaitable<Result<std::string>> mint_child_session(std::string project_id);

  // Empties the cache.
  void drop_child_session();

  // The cached session, for tests and diagnostics.
  std::optional<ChildSession> cached_child_session() const;

  // POST `url` with the child token. 2xx: the decoded reply; 429: RateLimited
  // "mint"; other status below 500 (401 included): MintRejected; 500 and
  // above: Transient "mint <status>: <body>"; not sent: Transient "mint:
  // ..."; undecodable: Transient "mint decode: ...". No retry.
  boost::asio::awaitable<Result<MintResponse>> mint_upload(std::string url, std::string child_token,
                                                           MintRequest request) const;

  // The same for the finalize, with "finalize" in the texts and
  // FinalizeRejected.
  boost::asio::awaitable<Result<FinalizeResponse>> finalize(std::string url, std::string child_token,
                                                            FinalizeRequest request) const;

 private:
  std::string device_id_;
  std::string gateway_base_;
  std::string kernel_base_;
  // Its client and the answer costs its JSON calls are counted in; each
  // call names its own address.
  transport::GatewayTransport road_;
  session::GatewaySessionHandle session_;
  const Clock& clock_;

  mutable std::mutex child_mu_;
  std::optional<ChildSession> child_;
};

// The uploader of the agent, with an empty child-session cache. Never fails.
std::shared_ptr<ProjectDriveUploader> new_uploader(std::string device_id, std::string_view gateway_base,
                                                   std::string_view kernel_base, http::Client client,
                                                   session::GatewaySessionHandle session, const Clock& clock,
                                                   std::shared_ptr<session::AnswerCosts> costs = nullptr);

// The uploader's own HTTP client: x-client-version carrying `version` (or
// "0.0.0" when it holds a control character), connect time-out 10 s, no
// overall time-out. Fails with "project-drive http client: " + the client's
// error text.
Result<http::Client> new_uploader_http_client(std::string_view version);

// kernel_base + "/api/p/" + project (encoded) + "/project-drive/sessions/mint"
std::string mint_url(std::string_view kernel_base, std::string_view project_id);
// kernel_base + "/api/p/" + project (encoded) + "/project-drive/finalize"
std::string finalize_url(std::string_view kernel_base, std::string_view project_id);

}  // namespace vesk::project_drive

#include "client-core/project-drive/upload.h"

#include <algorithm>
#include <exception>

#include "base/log/log.h"
#include "base/runtime/blocking.h"
#include "base/runtime/blocking_pool.h"
#include "base/text/ascii.h"
#include "client-core/http/status.h"
#include "client-core/http/url.h"
#include "client-core/project-drive/watch_roots.h"
#include "client-core/transport/request.h"
#include "client-core/transport/transport.h"

namespace vesk::project_drive {
namespace {

bool is_kernel_401(const Result<MintResponse>& r) {
  return !r.ok() && r.error().is(UploadErrc::MintRejected) && upload_error::status(r.error()) == 401;
}
bool is_kernel_401(const Result<FinalizeResponse>& r) {
  return !r.ok() && r.error().is(UploadErrc::FinalizeRejected) && upload_error::status(r.error()) == 401;
}

// The presigned address as error texts show it: scheme, host, port and
// path. Its query is the credential that lets anyone store under that name
// until it expires, and error texts end up in logs that leave the PC.
std::string shown_address(std::string_view url) {
  if (const auto parsed = http::ParsedUrl::parse(url)) {
    std::string shown = parsed->part(http::UrlPart::Scheme).value_or("") + "://";
    shown += parsed->part(http::UrlPart::Host).value_or("");
    if (const auto port = parsed->part(http::UrlPart::Port)) shown += ":" + *port;
    shown += parsed->part(http::UrlPart::Path).value_or("/");
    return shown;
  }
  const std::string_view before_query = url.substr(0, url.find_first_of("?#"));
  return http::redact_url(before_query);
}

// `text` with the address and everything of its query taken out: the
// client's error texts name the address, and an object store may echo the
// query or its signature in an error body.
std::string without_query(std::string text, std::string_view url) {
  const std::string shown = shown_address(url);
  const auto replace_all = [&text](std::string_view needle, std::string_view with) {
    if (needle.empty()) return;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + with.size())) {
      text.replace(at, needle.size(), with);
    }
  };
  replace_all(http::redact_url(url), shown);
  replace_all(url, shown);
  const std::size_t question = url.find('?');
  if (question == std::string_view::npos) return text;
  std::string_view query = url.substr(question + 1);
  query = query.substr(0, query.find('#'));
  replace_all(query, "***");
  // Each value on its own too (a store lists them apart); short values such
  // as an algorithm name or an expiry in seconds hide nothing and would only
  // blot out ordinary words.
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    const std::size_t equals = pair.find('=');
    const std::string_view value = equals == std::string_view::npos ? pair : pair.substr(equals + 1);
    if (value.size() >= 8) replace_all(value, "***");
  }
  return text;
}

// The PUT to the presigned address: its headers as the mint asked, no
// Authorization, the bytes as the body. Its error texts never hold the
// address's query.
boost::asio::awaitable<Result<void>> store(const http::Client& client, const MintResponse& mint, std::string bytes) {
  http::Request request = http::Request::with("PUT", mint.presigned_put_url, std::move(bytes));
  for (const auto& [name, value] : mint.required_put_headers) request.headers.push_back({name, value});
  if (mint.content_type) {
    // One Content-Type: the mint's own field wins over a required header of that name.
    std::erase_if(request.headers, [](const http::Header& h) { return text::ascii_iequals(h.name, "Content-Type"); });
    request.headers.push_back({"Content-Type", *mint.content_type});
  }
  request.timeout = PUT_TIMEOUT;
  request.want_body = [](const http::ResponseHead& head) { return !http::is_success(head.status); };

  Result<http::Response> sent = co_await client.send(std::move(request));
  const std::string_view url = mint.presigned_put_url;
  if (!sent.ok()) co_return upload_error::transient(without_query("PUT: " + sent.error().message(), url));
  const int status = sent->status;
  if (http::is_success(status)) co_return ok();
  const std::string body = without_query(transport::error_body_text(*sent), url);
  // The store gives no retry delay: a 429 there is as transient as a 5xx.
  if (status == 429 || status >= 500) {
    co_return upload_error::transient("PUT " + std::to_string(status) + ": " + body);
  }
  co_return upload_error::rejected(UploadErrc::PutRejected, static_cast<std::uint16_t>(status), body);
}

}  // namespace

UploadOutcome outcome_of_error(const Error& error, std::uint64_t size_bytes, std::int64_t mtime_ms) {
  if (error.is(UploadErrc::NoLiveParentSession)) return upload_outcome::NoSession{};
  if (error.is(UploadErrc::RateLimited)) {
    return upload_outcome::RateLimited{error.message(), upload_error::retry_after(error), size_bytes, mtime_ms};
  }
  if (upload_error::is_rejection(error)) return upload_outcome::Rejected{error.message(), size_bytes, mtime_ms};
  return upload_outcome::Transient{error.message(), size_bytes, mtime_ms};
}

boost::asio::awaitable<Result<FinalizeResponse>> upload_file(ProjectDriveUploader& uploader, std::string project_id,
                                                             std::string watch_id, std::string relative_path,
                                                             CapturedFile file) {
  const std::string mint_address = mint_url(co_await uploader.kernel_base(), project_id);
  Result<std::string> token = co_await uploader.child_session_token(project_id);
  if (!token.ok()) co_return std::move(token).error();

  const MintRequest mint_request{watch_id, relative_path, file.sha256, file.size_bytes, file.mtime_ms};
  Result<MintResponse> minted = co_await uploader.mint_upload(mint_address, *token, mint_request);
  if (is_kernel_401(minted)) {
    // The kernel no longer takes the child session: one fresh one, one repeat.
    uploader.drop_child_session();
    token = co_await uploader.mint_child_session(project_id);
    if (!token.ok()) co_return std::move(token).error();
    minted = co_await uploader.mint_upload(mint_address, *token, mint_request);
  }
  if (!minted.ok()) co_return std::move(minted).error();

  if (minted->deduped) {
    log::debug(kReconcilerTarget, "project-drive: storage dedup hit, skipping PUT",
               {{"watch_id", watch_id}, {"file", relative_path}});
    file.bytes = std::string();
  } else {
    // Made before it is awaited: GCC 12 mishandles argument copies of a
    // coroutine called inside a co_await expression.
    auto storing = store(uploader.http_client(), *minted, std::move(file.bytes));
    Result<void> stored = co_await std::move(storing);
    if (!stored.ok()) co_return std::move(stored).error();
  }

  // The kernel address may have changed meanwhile; after a refresh above the
  // cache holds the new session.
  const std::string finalize_address = finalize_url(co_await uploader.kernel_base(), project_id);
  token = co_await uploader.child_session_token(project_id);
  if (!token.ok()) co_return std::move(token).error();
  const FinalizeRequest finalize_request{
      minted->upload_session_token, watch_id, relative_path, file.sha256, file.mtime_ms, file.size_bytes};
  Result<FinalizeResponse> finalized = co_await uploader.finalize(finalize_address, *token, finalize_request);
  if (is_kernel_401(finalized)) {
    uploader.drop_child_session();
    token = co_await uploader.mint_child_session(project_id);
    if (!token.ok()) co_return std::move(token).error();
    finalized = co_await uploader.finalize(finalize_address, *token, finalize_request);
  }
  if (!finalized.ok()) co_return std::move(finalized).error();

  log::info(kReconcilerTarget, "project-drive: uploaded",
            {{"watch_id", watch_id},
             {"file", relative_path},
             {"size_bytes", file.size_bytes},
             {"version_no", finalized->version_no},
             {"idempotent", finalized->idempotent}});
  co_return std::move(finalized).value();
}

boost::asio::awaitable<UnitResult> upload_unit(UploadUnit unit, runtime::BlockingPool& blocking) {
  auto capture = [root = unit.watch_root, path = unit.file_path] { return read_capture(root, path); };
  auto capturing = runtime::run_blocking_caught(blocking, std::move(capture));
  runtime::Caught<Result<CapturedFile>> captured = co_await std::move(capturing);
  if (!captured.ok()) {
    co_return UnitResult{std::move(unit.relative_path), upload_outcome::CaptureFailed{"task: " + captured.failure}};
  }
  if (!captured->ok()) {
    co_return UnitResult{std::move(unit.relative_path), upload_outcome::CaptureFailed{captured->error().message()}};
  }
  CapturedFile file = std::move(*captured).value();
  captured.value.reset();

  if (unit.admitted && (file.size_bytes != unit.admitted->size_bytes || file.mtime_ms != unit.admitted->mtime_ms)) {
    co_return UnitResult{std::move(unit.relative_path), upload_outcome::Changed{file.size_bytes, file.mtime_ms}};
  }
  if (unit.shipped_sha256 && *unit.shipped_sha256 == file.sha256) {
    co_return UnitResult{std::move(unit.relative_path),
                         upload_outcome::Unchanged{std::move(file.sha256), file.size_bytes, file.mtime_ms}};
  }

  const std::string sha256 = file.sha256;
  const std::uint64_t size_bytes = file.size_bytes;
  const std::int64_t mtime_ms = file.mtime_ms;
  auto uploading = upload_file(*unit.uploader, unit.project_id, unit.watch_id, unit.relative_path, std::move(file));
  Result<FinalizeResponse> uploaded = co_await std::move(uploading);
  if (uploaded.ok()) {
    co_return UnitResult{std::move(unit.relative_path), upload_outcome::Uploaded{sha256, size_bytes, mtime_ms}};
  }
  co_return UnitResult{std::move(unit.relative_path), outcome_of_error(uploaded.error(), size_bytes, mtime_ms)};
}

}  // namespace vesk::project_drive

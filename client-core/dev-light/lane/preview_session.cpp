/*
 * Supplies the credential a push sends with its requests, taking it from the lane's slot or from
 * the gateway. ensure_preview_session holds the slot's lock throughout: it judges the cached value
 * by its expiry, and if that fails calls mint, then refresh_handoff, and only then overwrites the
 * slot. mint copies the device credentials out of the gateway session, posts the request and
 * checks status, body and upload address in that order. Failures travel back as Result errors
 * whose PreviewSessionErrc tells the stage that refused.
 */
#include "client-core/dev-light/lane/preview_session.h"

#include "client-core/dev-light/lane/log_target.h"
#include "json/core/bounded.h"

#include <limits>
#include <optional>
#include <utility>

#include "base/log/log.h"
#include "base/rfc3339/rfc3339.h"
#include "base/text/decimal.h"
#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "client-core/dev-light/sandbox/attach_handoff.h"
#include "client-core/http/bearer.h"
#include "client-core/http/http_client.h"
#include "client-core/http/status.h"
#include "client-core/http/url.h"
#include "client-core/transport/request.h"
#include "client-core/session/gateway_session.h"
#include "client-core/transport/transport.h"
#include "json/core/record.h"
#include "json/core/writer.h"

namespace vesk::dev_light::lane {
namespace {

// Characters of a refused mint answer's body quoted in the failure text.
constexpr std::size_t kExcerptChars = 200;

// The body of a successful mint answer.
struct PreviewMintResponse {
  std::string preview_session_id;
  std::string token;
  std::string upload_base_path;
  // Kept as text; mint does not parse it, and fresh_enough reads it on each later call.
  std::string expires_at;
};

inline auto json_describe(json::Of<PreviewMintResponse>) {
  using M = PreviewMintResponse;
  // All four keys are required, so an answer lacking one fails in read_answer and mint reports
  // InvalidResponse.
  return json::record<M>("PreviewMintResponse", json::required("previewSessionId", &M::preview_session_id),
                         json::required("token", &M::token), json::required("uploadBasePath", &M::upload_base_path),
                         json::required("expiresAt", &M::expires_at));
}

// What the mint takes from the gateway session: copied under its read lock,
// which is released before any request.
struct DeviceCredentials {
  std::string device_id;
  std::optional<std::string> capability_token;
};

// Whether `cached` still has at least the reuse margin left at `clock`'s now.
bool fresh_enough(const PreviewSession& cached, const Clock& clock) {
  const std::optional<UtcInstant> expiry = parse_rfc3339(cached.expires_at);
  // An unreadable expiry counts as stale. Such a session is still cached and granted once after
  // its mint, and the next call mints again.
  if (!expiry) return false;
  const UtcInstant now = to_utc_instant(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.now()));
  // With now at 12:00:00, an expiry of 12:10:00 is still fresh, while 12:09:59 forces a new mint.
  return plus(now, kPreviewSessionReuseMargin.count()) <= *expiry;
}

boost::asio::awaitable<DeviceCredentials> device_credentials(const OverlayPusher& lane) {
  // Without a gateway session both fields stay empty, which mint turns into a Deferred error
  // rather than a request failure.
  if (!lane.links().session) co_return DeviceCredentials{};
  auto copy = [](const session::GatewaySession& s) { return DeviceCredentials{s.device_id, s.capability_token}; };
  auto reading = lane.links().session->read(copy);
  co_return co_await std::move(reading);
}

// What the preview-session mint may answer: a token, addresses, ids.
constexpr http::AnswerBounds kMintAnswer{256 * 1024, 4096};

std::string mint_body(std::string_view project) {
  json::Writer w;
  w.begin_object();
  w.key("projectSlug");
  w.string(project);
  w.end_object();
  return w.take();
}

std::string body_excerpt(std::string_view body) {
  // Invalid bytes are repaired before the cut, so the limit applies to valid UTF-8 and the excerpt
  // can go into an error text whatever the body held.
  const std::string text = text::to_utf8_lossy(body);
  return std::string(text::utf8_prefix(text, kExcerptChars));
}

// A mint's answer from the gateway, checked, as the session the
// lane will cache.
boost::asio::awaitable<Result<PreviewSession>> mint(const OverlayPusher& lane) {
  auto reading = device_credentials(lane);
  const DeviceCredentials credentials = co_await std::move(reading);
  // Tested before the device id: with no session both are missing, and the failure text should
  // then speak of the session.
  if (!credentials.capability_token) {
    co_return Error(PreviewSessionErrc::Deferred,
                    "no capability session yet (pre-connect) \u2014 overlay push deferred");
  }
  // An empty id would leave an empty path segment, "/devices//preview-session", which names no
  // device.
  if (credentials.device_id.empty()) {
    co_return Error(PreviewSessionErrc::Deferred, "device id empty \u2014 overlay push deferred (fail-closed)");
  }
  if (!lane.links().transport) {
    co_return Error(PreviewSessionErrc::MintRequest,
                    "preview-session mint request failed: the lane has no HTTP client");
  }

  // Through the lane's road: its answer is counted with the session's.
  const transport::GatewayTransport& road = *lane.links().transport;
  // The id is encoded as one segment, so a slash inside it cannot add a path level. The size bound
  // given here is used again when the body is parsed.
  auto sending = transport::exchange(road, "gateway preview-session",
                                     {.method = "POST",
                                      .url = lane.links().gateway_base + "/devices/" +
                                             http::encode_path_segment(credentials.device_id) + "/preview-session",
                                      .token = *credentials.capability_token,
                                      .json_body = mint_body(lane.project()),
                                      .answer = kMintAnswer});
  auto answer = co_await std::move(sending);
  if (!answer.ok()) {
    // A 2xx body too large to take is a body that could not be read.
    if (answer.error().is(http::HttpErrc::TooLarge)) {
      co_return Error(PreviewSessionErrc::InvalidResponse,
                      "invalid preview-session response: " + answer.error().message());
    }
    co_return Error(PreviewSessionErrc::MintRequest,
                    "preview-session mint request failed: " + answer.error().message());
  }
  // An answer with an error status also arrives as ok(), so the status is judged before the body
  // is read as a mint answer.
  if (!http::is_success(answer->status)) {
    co_return Error(PreviewSessionErrc::MintStatus,
                    "preview-session mint " + http::status_line(answer->status) + ": " + body_excerpt(answer->body));
  }
  auto minted = transport::read_answer<PreviewMintResponse>(road, answer->body, kMintAnswer);
  if (!minted.ok()) {
    co_return Error(PreviewSessionErrc::InvalidResponse,
                    "invalid preview-session response: " + minted.error().message());
  }
  // Only the verdict is used here. The session keeps the address with its path, less trailing
  // slashes: a path of "/up/" is stored as "/up", whereas the origin would drop it.
  if (auto checked = validate_upload_base(minted->upload_base_path); !checked.ok()) {
    co_return std::move(checked).error();
  }
  co_return PreviewSession{std::move(minted->preview_session_id), std::move(minted->token),
                           std::string(http::trim_trailing_slashes(minted->upload_base_path)),
                           std::move(minted->expires_at)};
}

// The attach handoff of a fresh session; advisory, so a
// failure is logged and the mint goes on.
boost::asio::awaitable<void> refresh_handoff(const OverlayPusher& lane, const PreviewSession& fresh) {
  // The handoff takes the origin alone, so it is derived again from the stored address. mint has
  // already accepted that address, hence the silent return.
  auto workspace_url = validate_upload_base(fresh.upload_base);
  if (!workspace_url.ok()) co_return;
  auto refreshing = sandbox::refresh_attach_handoff(lane.workspace_root(), lane.project(), *workspace_url,
                                                             fresh.preview_session_id, fresh.token, fresh.expires_at);
  const Result<void> refreshed = co_await std::move(refreshing);
  if (!refreshed.ok()) {
    log::warn(kLogTarget, "dev-light discovery attach.json handoff refresh failed (non-fatal)",
              {{"project", lane.project()}, {"error", refreshed.error().message()}});
  }
}

}  // namespace

// mint calls this as a check, while refresh_handoff and the push cycle use the origin it returns.
Result<std::string> validate_upload_base(std::string_view url) {
  // Any scheme is read, so that one other than http(s) gets its own text.
  const http::UrlReading any{.guess_scheme = false, .any_scheme = true};
  if (auto failure = http::url_parse_failure(url, any)) {
    return Error(PreviewSessionErrc::UploadBase, "uploadBasePath is not an absolute URL: " + *failure);
  }
  const std::optional<http::ParsedUrl> parsed = http::ParsedUrl::parse(url, any);
  const std::optional<std::string> scheme = parsed ? parsed->part(http::UrlPart::Scheme) : std::nullopt;
  // An empty optional is unequal to both strings, so a missing parse or scheme is refused here as
  // well. That is what makes dereferencing parsed and scheme below valid.
  if (scheme != "http" && scheme != "https") {
    return Error(PreviewSessionErrc::UploadBase, "uploadBasePath must use http or https");
  }
  std::optional<std::string> host = parsed->part(http::UrlPart::Host);
  if (!host || host->empty()) return Error(PreviewSessionErrc::UploadBase, "uploadBasePath has an opaque origin");
  // Origins compare host names without regard to case; the parser keeps it.
  *host = text::ascii_lower(*host);
  std::string origin = *scheme + "://" + *host;
  if (const std::optional<std::string> port = parsed->part(http::UrlPart::Port)) {
    const std::optional<std::uint64_t> number = text::whole_decimal(*port);
    const unsigned default_port = *scheme == "https" ? 443 : 80;
    // A port that does not read as a number, or exceeds unsigned, is kept as written instead of
    // failing. Otherwise it is compared by value: under https, 443 adds nothing and 80 adds ":80";
    // under http it is the reverse.
    if (!number || *number > std::numeric_limits<unsigned>::max()) {
      origin += ":" + *port;
    } else if (*number != default_port) {
      origin += ":" + std::to_string(*number);
    }
  }
  return origin;
}

boost::asio::awaitable<Result<PreviewSessionGrant>> ensure_preview_session(OverlayPusher& lane, const Clock& clock) {
  auto& slot = lane.preview_session_slot;
  auto locking = slot.lock.lock();
  // Held across every co_await below. A second push of the lane waits here and then finds the
  // session the first one minted.
  runtime::LockGuard held = co_await std::move(locking);

  if (!slot.value || !fresh_enough(slot.value->session, clock)) {
    auto minting = mint(lane);
    Result<PreviewSession> minted = co_await std::move(minting);
    if (!minted.ok()) co_return std::move(minted).error();
    log::info(kLogTarget, "minted device-bound dev-light preview session (preview-only, 12h)",
              {{"project", lane.project()}, {"session", short_prefix(minted->preview_session_id)}});
    // The refresh works on a reference to the minted session, so it must finish before the session
    // is moved into the slot.
    auto refreshing = refresh_handoff(lane, *minted);
    co_await std::move(refreshing);
    slot.value = CachedPreviewSession{std::move(*minted), 1};
  }

  // The number is read before the increment and is spent on hand-out, whether or not the push
  // succeeds. A retry in the push cycle calls again and gets the next one, so after 1 comes 2, or
  // 1 again if a new session was minted in between.
  PreviewSessionGrant grant{slot.value->session, slot.value->next_snapshot_seq};
  slot.value->next_snapshot_seq += 1;
  co_return grant;
}

}  // namespace vesk::dev_light::lane

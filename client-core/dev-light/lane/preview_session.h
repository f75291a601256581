#pragma once
// The preview session of a dev-light lane: the short-lived, device-bound
// credential that authorises every request of the lane to the sandbox
// upload service. The gateway mints it on the device's request; the lane
// caches it in its preview-session slot and hands it out, with the next
// snapshot sequence number, while it has at least ten minutes left. Each
// fresh mint refreshes the attach handoff of local tools
// (sandbox::refresh_attach_handoff).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "base/time/clock.h"
#include "client-core/dev-light/lane/overlay_pusher.h"

namespace vesk::dev_light::lane {

// A cached session is handed out again only while at least this much of
// its life is left (exactly this much still counts).
inline constexpr std::chrono::seconds kPreviewSessionReuseMargin{600};

enum class PreviewSessionErrc {
  Deferred,         // no capability token or no device id yet; nothing was sent
  MintRequest,      // the mint request could not be sent or got no answer
  MintStatus,       // the gateway answered outside 2xx
  InvalidResponse,  // a 2xx whose body is not a mint answer
  UploadBase,       // the answer's uploadBasePath is not usable
};
constexpr std::string_view error_domain(PreviewSessionErrc) { return "overlay_pusher::preview_session"; }

// A session handed to one push: a copy of the cached session and the
// snapshot sequence number of this hand-out within it (1 for the first
// hand-out after a mint, then 2, 3, ...).
struct PreviewSessionGrant {
  PreviewSession session;
  std::uint64_t snapshot_seq = 0;
  bool operator==(const PreviewSessionGrant&) const = default;
};

// The lane's preview session for one push. Holds the lane's
// preview-session slot until it returns, through the mint and the attach
// handoff, so the pushes of a lane never mint twice at once.
//
// Reuses the cached session when its expiresAt (RFC 3339) is at least
// kPreviewSessionReuseMargin after `clock`'s now; otherwise (less, past,
// unreadable) mints a new one: POST {gateway base}/devices/{device id,
// one encoded path segment}/preview-session with the capability token as
// "Bearer" and {"projectSlug": project}, through the lane's HTTP client.
// A fresh session replaces the cached one after the attach handoff was
// refreshed (a handoff failure is only logged). Failures leave the slot
// and its counter as they were; their texts:
//   "no capability session yet (pre-connect) — overlay push deferred"
//   "device id empty — overlay push deferred (fail-closed)"
//   "preview-session mint request failed: {error}"
//   "preview-session mint {status} {reason}: {first 200 characters of the body}"
//   "invalid preview-session response: {error}"
//   and those of validate_upload_base.
// The lane must outlive the call (a push holds its shared reference).
boost::asio::awaitable<Result<PreviewSessionGrant>> ensure_preview_session(OverlayPusher& lane, const Clock& clock);

// The origin of an upload base: scheme, "://", host (ASCII letters in lower
// case) and ":{port}" only when the port is not the scheme's default (80,
// 443). Failure texts: "uploadBasePath is not an absolute URL: {parser's
// message}", "uploadBasePath must use http or https", "uploadBasePath has
// an opaque origin" (no host).
Result<std::string> validate_upload_base(std::string_view url);

}  // namespace vesk::dev_light::lane

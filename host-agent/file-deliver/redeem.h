#pragma once
// The kernel side of a delivery, shared by file.deliver and the dev-light
// workspace delivery: the redemption of a download session token for a
// download address, and the opening of that download.
//
// The capability token, the download session token and the download address
// (whose query is its credential) never reach a log line or an error text.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error/result.h"
#include "client-core/http/http_client.h"
#include "client-core/transport/transport.h"
#include "client-core/records/redeem_response.h"
#include "host-agent/file-deliver/delivery.h"

namespace vesk::runtime {
class Sleeper;
}

namespace vesk::file_deliver {

// The scheme, host and port of the kernel base URL ("<scheme>://<host>[:<port>]");
// its path, query and fragment are replaced by each request's own. Errors:
// "KERNEL_BASE_URL is not a valid URL", "KERNEL_BASE_URL must use http or
// https", "KERNEL_BASE_URL must not contain credentials".
Result<std::string> kernel_origin(std::string_view configured);

// The redemption request's body: the members in this order, the texts as
// received.
std::string redeem_body(std::string_view download_session_token, const records::RedeemRequest& asked);

// Why a redemption gave no usable answer; each caller words it.
enum class RedeemFailure {
  RequestFailed,  // the request did not complete
  Rejected,       // a status outside 200..=299 (in `status`)
  Invalid,        // the body is not a redemption answer, or is over 1 MiB
  Unbound,        // the answer is not bound to what was asked
};
struct RedeemRefusal {
  RedeemFailure failure;
  int status = 0;
  // For the log: the client's error text of a failed request (the
  // redemption's address holds no credential), else empty.
  std::string cause = {};
};

// POST <kernel origin>/api/p/<project id as one segment>/project-drive/delivery/redeem
// with "Bearer <capability token>", 15 s for the whole exchange, the answer
// read up to 1 MiB and 1,024 values through the kernel's road (its base the
// origin), counted with the session's answers. The answer is checked to be
// bound to `asked`; its download address is not judged here.
boost::asio::awaitable<std::variant<records::RedeemResponse, RedeemRefusal>> redeem(
    const transport::GatewayTransport& kernel, std::string_view project_id, std::string_view capability_token,
    std::string_view download_session_token, records::RedeemRequest asked);

// A name for a failed request that carries no address (the client's error
// texts show it).
std::string_view http_failure_kind(const Error& e);

// GET of the download address without credentials of ours. The head must
// come within `head_limit` (else an HttpErrc::Timeout error); `overall`,
// when given, bounds the whole transfer. The body is read up to one byte
// beyond `size_bytes`, so that an over-long body reaches the write, which
// refuses it; a head announcing more fails with HttpErrc::TooLarge.
boost::asio::awaitable<Result<http::ResponseStream>> open_download(const http::Client& client, runtime::Sleeper& sleeper,
                                                                   std::string url, std::uint64_t size_bytes,
                                                                   std::chrono::milliseconds head_limit,
                                                                   std::optional<std::chrono::milliseconds> overall);

// Why a delivery's download did not open as the redemption announced it.
struct DownloadRefusal {
  enum class Kind {
    // The request failed (no answer within the head limit included).
    Failed,
    // An answer outside 2xx; `status` holds it.
    Rejected,
    // A stated length other than the size: announced beyond the body limit,
    // or a Content-Length that differs.
    SizeMismatch,
  };
  Kind kind = Kind::Failed;
  int status = 0;
  // For a request that failed, size mismatches announced that way included:
  // http_failure_kind of its error, for the log; empty otherwise.
  std::string_view failure;
};

// open_download, then the checks every delivery makes of the head before it
// writes: a 2xx status and, when the answer states a length, exactly
// `size_bytes`.
boost::asio::awaitable<std::variant<http::ResponseStream, DownloadRefusal>> open_checked_download(
    const http::Client& client, runtime::Sleeper& sleeper, std::string url, std::uint64_t size_bytes,
    std::chrono::milliseconds head_limit, std::optional<std::chrono::milliseconds> overall);

// The delivery write pulls the response body through this.
class ResponseBody final : public BodySource {
 public:
  explicit ResponseBody(http::ResponseStream& stream) : stream_(stream) {}
  boost::asio::awaitable<Result<std::optional<std::string>>> next() override { return stream_.next(); }
  void recycle(std::string chunk) override { stream_.recycle(std::move(chunk)); }

 private:
  http::ResponseStream& stream_;
};

}  // namespace vesk::file_deliver

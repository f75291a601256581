#pragma once
// The two read-only requests of the upload service that fetch canonical
// bases. Every failure is one text for the push that asked; nothing is
// retried here. Both are sent on the lane's road (`road`: its client, and
// the count its answers go into with the session's), at the upload
// service's own address.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "client-core/dev-light/base/base_files.h"
#include "client-core/dev-light/base/base_records.h"
#include "client-core/http/answer_bounds.h"
#include "client-core/http/http_client.h"
#include "client-core/transport/request.h"
#include "client-core/transport/transport.h"

namespace vesk::dev_light::base {

enum class BaseFetchErrc {
  Send,         // the request could not be sent or answered
  NoBase,       // the project has no published base
  Status,       // any other answer outside 2xx
  BadResponse,  // a 2xx whose body is not the record
};
constexpr std::string_view error_domain(BaseFetchErrc) { return "overlay_pusher::base"; }

// Largest manifest reply taken: a base of tens of thousands of files fits
// many times over, and a hostile or broken server cannot make the agent hold
// more.
inline constexpr std::uint64_t kMaxBaseManifestBytes = 64ull * 1024 * 1024;
// And its values: some eight a file, for a workspace of half a million
// files; past it the manifest is refused like one past its bytes.
inline constexpr std::size_t kMaxBaseManifestValues = std::size_t{1} << 22;
inline constexpr http::AnswerBounds kBaseManifestAnswer{kMaxBaseManifestBytes, kMaxBaseManifestValues};

// A manifest answer (a "manifest" member holding its "manifestHash" and
// its "files", beside whatever else T describes), its files, the list that
// grows with the workspace, read entry by entry
// (transport::read_answer_by_entries) into T's list (records, or BaseFiles).
template <typename T>
Result<T> read_manifest_answer(const transport::GatewayTransport& road, std::string_view body,
                               http::AnswerBounds bounds) {
  return transport::read_answer_by_entries<T>(road, body, bounds, {"manifest", "files"},
                                              [](T& out) -> auto& { return out.manifest.files; });
}

// GET {base_url}/api/dev-light/{project}/canonical-base/latest with
// "Bearer {token}". The project slug is sent as one encoded path segment, so
// no slug can reach another resource. Returns the `ref` member as it came.
boost::asio::awaitable<Result<BaseRef>> fetch_latest_base(std::string project, transport::GatewayTransport road,
                                                          std::string base_url, std::string token);

// GET {base_url}/api/dev-light/{project}/canonical-base/{hash}, the slug and
// the hash each one encoded path segment. The reply is returned unchecked:
// comparing its hashes with `manifest_hash` and testing its paths is the
// caller's work. The files are kept compact (BaseFiles): a base may hold
// half a million.
boost::asio::awaitable<Result<BaseManifestAnswer>> fetch_base_manifest(std::string project,
                                                                         transport::GatewayTransport road,
                                                                         std::string base_url, std::string token,
                                                                         std::string manifest_hash);

}  // namespace vesk::dev_light::base

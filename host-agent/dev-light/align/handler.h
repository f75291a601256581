#pragma once
// devlight.workspace.align: moves a project's dev-light workspace from the
// canonical base it stands on to a newer one named by the server, without
// losing local work. In order (the first refusal ends the command):
//
//   kind, payload, checkpointer, project           terminal
//   the workspace root from the live assignment,
//   the protected folders                          terminal
//   the root's folder opened once                  retryable
//   a tree an interrupted swap left in the backup  put back, or retryable
//   the root opened below it, not followed, and
//   judged as opened                               terminal / retryable
//   the same alignment already recorded            answered from the journal
//   the alignment session's mint, both manifests   terminal
//   pin and tree measured (blocking pool), both
//   manifests checked against their files and the
//   command, the plan                              terminal / retryable
//   the lane's pre-align checkpoint                retryable
//   the runner (blocking pool): backup folders,
//   space, staging, swap                           its outcome
//
// From the root's folder on, every step (journal, pin, measures, checkpoint,
// runner) works on the two descriptors opened here, never on the names
// again: whoever re-points a folder above the root meanwhile changes
// nothing the alignment reads or writes.
// The mint and the manifests share the bridge's stall limit; a manifest
// answer is taken up to 64 MiB, its files read one by one, a mint's up to
// 256 KiB. Every call goes through the gateway road with the session's
// answer costs. Nothing is kept between commands: what makes
// a repeated command harmless is the journal and the backup folder on disk.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error/result.h"
#include "base/runtime/peer_memory.h"
#include "client-core/command/command.h"
#include "client-core/dev-light/align/bridge.h"
#include "client-core/dev-light/align/runner.h"
#include "client-core/dev-light/base/base_files.h"
#include "client-core/dev-light/base/base_records.h"
#include "client-core/dev-light/rules/protected_roots.h"
#include "client-core/handlers/handler.h"
#include "client-core/http/answer_bounds.h"
#include "client-core/http/http_client.h"
#include "client-core/session/gateway_session.h"
#include "client-core/session/state.h"
#include "client-core/transport/request.h"
#include "client-core/transport/transport.h"
#include "host-agent/dev-light/align/checkpoint.h"
#include "host-agent/dev-light/workspace/workspace_rules.h"
#include "json/core/record.h"
#include "json/core/value.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio
namespace vesk::runtime {
class BlockingPool;
}  // namespace vesk::runtime

namespace vesk::dev_light::align_command {

inline constexpr std::uint64_t kMaxManifestBytes = 64ull << 20;
// And its values: some eight a file, for a workspace of half a million
// files; past it the answer is refused like one past its bytes.
inline constexpr std::size_t kMaxManifestValues = std::size_t{1} << 22;
inline constexpr http::AnswerBounds kManifestAnswer{kMaxManifestBytes, kMaxManifestValues};
// The mint's answer: three texts, with the room a mint of the kernel's
// routes has.
inline constexpr http::AnswerBounds kMintAnswer{256 * 1024, 4096};

// Nothing branches on the mint's or a manifest's code: their display text is
// the refusal's text, shown after the kind's prefix.
enum class AlignErrc { GatewayUrl, Mint, Manifest };
constexpr std::string_view error_domain(AlignErrc) { return "dev_light_workspace_align"; }

// What the daemon gives the handler. Every member but the checkpointer and
// the test seam must be set.
struct AlignContext {
  // DROVANE_GATEWAY_URL; must be http or https.
  std::string gateway_base_url;
  std::shared_ptr<session::SharedDevicePolicyState> policy_state;  // the live module set
  session::GatewaySessionHandle session;
  // Where the command's answers are counted: the session's own
  // (session::SharedClientState::answer_costs), so they are paced and backed
  // off as the pulls that brought the command are.
  std::shared_ptr<session::AnswerCosts> answer_costs;
  // The runtime the bridge posts its requests to, and the pool the measure
  // and the runner block on.
  boost::asio::io_context* io = nullptr;
  runtime::BlockingPool* blocking = nullptr;
  // Absent: every alignment is refused (nothing could secure the work).
  std::shared_ptr<PreAlignCheckpointer> checkpointer;
  // Read afresh for every command, as the deliver handler does.
  std::function<std::optional<std::string>()> home;
  std::function<rules::ProtectedSources()> protected_sources;
  // A request that moves no byte for this long ends.
  std::chrono::seconds stall_limit = std::chrono::seconds(60);
  // Tests: the volume's free space in place of the system's answer.
  std::function<Result<std::uint64_t>(const std::filesystem::path&)> free_disk_space_for_test;
};

struct AlignPayload {
  std::string alignment_id;
  std::string expected_base_manifest_hash;
  std::string target_base_manifest_hash;
};

inline auto json_describe(json::Of<AlignPayload>) {
  return json::record<AlignPayload>(
             "AlignPayload", json::required("alignmentId", &AlignPayload::alignment_id),
             json::required("expectedBaseManifestHash", &AlignPayload::expected_base_manifest_hash),
             json::required("targetBaseManifestHash", &AlignPayload::target_base_manifest_hash))
      .refuse_unknown();
}

struct RefWrap {
  std::optional<std::string> canonical_commit_sha;
};
// A manifest as an alignment reads it: its files charged to the process's
// peer memory as each is kept.
struct KeptManifest {
  std::string manifest_hash;
  base::KeptFiles files;
};
struct Wrap {
  std::optional<RefWrap> ref;
  KeptManifest manifest;
};

inline auto json_describe(json::Of<KeptManifest>) {
  return json::record<KeptManifest>(
      "SnapshotManifest", json::required("manifestHash", &KeptManifest::manifest_hash).at_most(json::kDigestBytes),
      json::required("files", &KeptManifest::files));
}

inline auto json_describe(json::Of<RefWrap>) {
  return json::record<RefWrap>("RefWrap", json::optional("canonicalCommitSha", &RefWrap::canonical_commit_sha).at_most(json::kDigestBytes));
}
inline auto json_describe(json::Of<Wrap>) {
  return json::record<Wrap>("Wrap", json::optional("ref", &Wrap::ref), json::required("manifest", &Wrap::manifest));
}

// Strict: an object with exactly the three texts (repeated or unknown
// members refused), or an array of the three in order; the reader's text.
Result<AlignPayload> read_payload(const json::Value& payload);

// "della base di partenza" / "della base di destinazione".
std::string_view fmt_base_side(bool target);
// The text, or the word shown when there is none.
std::string or_none_word(const std::optional<std::string>& text);

// The target fetch's commit, kept only as 40 lower-case hex digits.
bool is_commit_sha(std::string_view text);

// The manifest `hash` of the alignment session: GET {manifestUrl up to its
// last "/"}/{hash as one encoded segment}.
struct FetchedManifest {
  std::optional<std::string> canonical_commit_sha;
  base::SnapshotManifest manifest;
  // The peer memory its files take, given back when it is dropped (with
  // the alignment that keeps it).
  runtime::PeerBytes charge;
};
// A manifest answer's body as a FetchedManifest, its files read one by one
// (never the whole list as a tree), each taken from the process's peer
// memory before it is kept (refused with the memory's Busy text when its
// bytes are not free), its values counted on `gateway`'s answer costs and an
// unreadable one counted there; the reader's text.
Result<FetchedManifest> read_manifest(const transport::GatewayTransport& gateway, std::string_view body);

// Fetched through the session's road, counted there, read by read_manifest.
// An answer whose bytes are not free is waited for or refused as
// `when_busy` says; a refusal for memory (at the answer's head, or as its
// files are kept) carries what it needed with its body (runtime::busy_need).
boost::asio::awaitable<Result<FetchedManifest>> fetch_target_manifest(
    const transport::GatewayTransport& gateway, std::string manifest_url, std::string token, std::string hash,
    std::chrono::seconds stall_limit, transport::WhenMemoryBusy when_busy);

// "[" + the texts quoted and joined by ", " + "]".
std::string quoted_list(const std::vector<std::string>& texts);

class DevLightWorkspaceAlignHandler final : public handlers::CommandHandler {
 public:
  // "DROVANE_GATEWAY_URL must use http or https" for another scheme.
  static Result<std::unique_ptr<DevLightWorkspaceAlignHandler>> create(AlignContext context);
  ~DevLightWorkspaceAlignHandler() override;

  boost::asio::awaitable<handlers::HandlerOutput> handle(const command::DeviceCommand& command,
                                                         handlers::Dispatch) override;

  struct State;

 private:
  explicit DevLightWorkspaceAlignHandler(std::shared_ptr<const State> state);
  std::shared_ptr<const State> state_;
};

}  // namespace vesk::dev_light::align_command

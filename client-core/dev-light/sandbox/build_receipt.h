#pragma once
// The build receipt: "build-receipt.json" in a project's dev-light folder
// tells local tools which server-side build the latest checkpoint started
// and how far it has got. A waiter task follows that builder job and
// rewrites the receipt after each observation. Receipts are advisory: no
// failure here changes the outcome of the push that recorded them.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error/result.h"
#include "base/runtime/sleep.h"
#include "base/time/clock.h"
#include "client-core/transport/transport.h"
#include "json/core/record.h"

namespace vesk::dev_light::sandbox {

inline constexpr std::string_view kBuildReceiptApiVersion = "vesk.dev-light-build-receipt/v1";
inline constexpr std::string_view kBuildReceiptName = "build-receipt.json";
inline constexpr std::string_view kBuildReceiptTempName = "build-receipt.json.tmp";
inline constexpr std::uint32_t kBuildJobMaxPolls = 90;
inline constexpr std::chrono::seconds kBuildJobPollInterval{2};
inline constexpr std::string_view kBuildJobGaveUp = "ancora in costruzione quando ho smesso di aspettare";

// The largest receipt its reader takes (the ordering rule reads the one on
// disk), and so the largest one written.
inline constexpr std::uint64_t kMaxReceiptBytes = 64 * 1024;
// Each text the builder (or a failed poll) puts in a receipt keeps this many
// characters: the receipt stays within kMaxReceiptBytes whatever it sends.
inline constexpr std::size_t kBuildReceiptTextChars = 1000;

enum class BuildReceiptErrc { Mkdir, Serialize, Write, Rename };
constexpr std::string_view error_domain(BuildReceiptErrc) { return "overlay_pusher::build_receipt"; }

struct BuildReceipt {
  std::string api_version{kBuildReceiptApiVersion};
  std::string project;
  std::string builder_job_id;
  std::uint64_t snapshot_seq = 0;
  std::string composed_manifest_hash;
  std::string state;
  bool terminal = false;
  std::optional<std::string> reason_code;    // omitted from the file when absent
  std::optional<std::string> source_detail;  // omitted from the file when absent
  std::string observed_at;                   // RFC 3339, "+00:00"

  bool operator==(const BuildReceipt&) const = default;
};

inline auto json_describe(json::Of<BuildReceipt>) {
  using R = BuildReceipt;
  return json::record<R>("BuildReceipt", json::required("apiVersion", &R::api_version),
                         json::required("project", &R::project), json::required("builderJobId", &R::builder_job_id),
                         json::required("snapshotSeq", &R::snapshot_seq),
                         json::required("composedManifestHash", &R::composed_manifest_hash),
                         json::required("state", &R::state), json::required("terminal", &R::terminal),
                         json::optional("reasonCode", &R::reason_code),
                         json::optional("sourceDetail", &R::source_detail),
                         json::required("observedAt", &R::observed_at));
}

// The server's view of one builder job. Unknown members are ignored.
struct VerdettoBuild {
  std::string state;
  bool terminal = false;
  std::optional<std::string> reason_code;
  std::optional<std::string> source_detail;
};

inline auto json_describe(json::Of<VerdettoBuild>) {
  using V = VerdettoBuild;
  return json::record<V>("VerdettoBuild", json::required("state", &V::state), json::required("terminal", &V::terminal),
                         json::optional("reasonCode", &V::reason_code),
                         json::optional("sourceDetail", &V::source_detail));
}

// What one poll of the builder job showed.
struct BuildJobUnsupported {};
struct BuildJobFailure {
  std::string text;
};
using BuildJobOutcome = std::variant<VerdettoBuild, BuildJobUnsupported, BuildJobFailure>;

// The receipt that follows `current` after `outcome`, made at `observed_at`.
BuildReceipt next_build_receipt(const BuildReceipt& current, const BuildJobOutcome& outcome, std::string observed_at);

// The receipt's file text: two-space indented JSON, no final line end.
std::string build_receipt_text(const BuildReceipt& receipt);

enum class ReceiptWrite { Written, Skipped };

// Replaces the project's receipt with `receipt` unless the file holds a
// receipt with a higher snapshotSeq (then Skipped), both below the project
// folder reached by the trusted way (hold_project_folder: made where
// missing; one someone else could re-point is refused with "mkdir ricevuta:
// workspace root {folder} refused: {why}") and as the user it belongs to,
// whose file the receipt is (mode 0644). Writers of one folder
// take turns, from the read to the rename, and each write fills a temporary
// file of its own, so no reader ever sees a torn or mixed receipt and the
// ordering rule holds against what is really on disk. Failure texts:
// "mkdir ricevuta: ", "serializzazione: ", "scrittura ricevuta: ",
// "rename ricevuta: ", each followed by the system's text.
Result<ReceiptWrite> write_build_receipt(const std::filesystem::path& project_folder, const BuildReceipt& receipt);

// What the waiter needs besides the receipt: the lane's road (its client,
// and the count its answers go into with the session's) and the
// preview session's upload base and token as they were when the receipt was
// recorded (a later session does not change a running waiter).
struct BuildJobWatch {
  transport::GatewayTransport road;
  std::string upload_base;
  std::string token;
  std::filesystem::path project_folder;
};

// Polls GET {upload base}/builder-jobs/{job id} (the id percent-encoded as
// one path segment) at once and then every 2 s, rewriting the receipt
// after each answer, until a terminal verdict, an answer that shows the
// endpoint is missing, a write that fails or is overtaken by a newer
// receipt, or 90 polls (then the give-up text is written).
boost::asio::awaitable<void> await_build_job(BuildJobWatch watch, BuildReceipt first, runtime::Sleeper& sleeper);

// What recording takes from the lane.
struct BuildReceiptLane {
  std::string project;
  std::filesystem::path workspace_root;
  transport::GatewayTransport road;
  boost::asio::any_io_executor executor;  // where the detached waiter runs
  runtime::Sleeper* sleeper = nullptr;    // outlives every waiter
};

// Records the first ("queued") receipt of a completed checkpoint and, when
// it was written, starts the waiter detached on the lane's executor. Does
// nothing without a builder job id. Failures are logged, never returned.
void record_build_receipt(const BuildReceiptLane& lane, const std::optional<std::string>& builder_job_id,
                          std::uint64_t snapshot_seq, const std::string& composed_manifest_hash,
                          const std::string& upload_base, const std::string& token);

}  // namespace vesk::dev_light::sandbox

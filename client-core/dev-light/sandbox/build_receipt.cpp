#include "client-core/dev-light/sandbox/build_receipt.h"

#include "base/text/shown_text.h"
#include "json/core/bounded.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cerrno>
#include <cstring>
#include <span>
#include <map>
#include <memory>
#include <mutex>

#include "base/log/log.h"
#include "base/rfc3339/rfc3339.h"
#include "base/text/utf8.h"
#include "client-core/dev-light/sandbox/project_dir.h"
#include "client-core/http/bearer.h"
#include "client-core/http/status.h"
#include "client-core/http/url.h"
#include "client-core/transport/request.h"
#include "platform/fs/fs.h"
#include "client-core/later-release/later_release.h"

namespace vesk::dev_light::sandbox {
namespace {

constexpr std::string_view kLogTarget = "vesk_drovane_client_core::overlay_pusher";

// The builder's texts as a receipt keeps them: its cut, valid UTF-8.
std::string builder_text(std::string_view text) { return text::shown_text(text, kBuildReceiptTextChars); }
std::optional<std::string> builder_texts(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return builder_text(*text);
}

// One lock per project folder, shared by the recording push and every
// waiter of that project, held from the read of the ordering rule to the
// rename. Projects are few; the entries are kept for the process's life.
std::mutex& folder_lock(const std::filesystem::path& folder) {
  static std::mutex registry_lock;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  const std::scoped_lock guard(registry_lock);
  auto& slot = locks[folder.lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

std::optional<std::uint64_t> seq_on_disk(const rules::OwnedFolder& folder) {
  const std::string name(kBuildReceiptName);
  auto bytes = folder.read_below(std::span<const std::string>(&name, 1), kMaxReceiptBytes);
  if (!bytes.ok()) return std::nullopt;
  auto receipt = later_release::read_store(
      kBuildReceiptName, [&] { return json::read_text<BuildReceipt>(text::strip_utf8_bom(*bytes)); });
  if (!receipt.ok()) return std::nullopt;
  return receipt->snapshot_seq;
}

std::string observed_now(const Clock& clock) {
  return format_rfc3339_offset(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.now()));
}

// What one poll of a builder job may answer: its state and the builder's
// texts.
constexpr http::AnswerBounds kBuildJobAnswer{1024 * 1024, 16384};

std::optional<VerdettoBuild> read_verdict(const transport::GatewayTransport& road, std::string_view body) {
  auto v = transport::read_answer<VerdettoBuild>(road, body, kBuildJobAnswer);
  if (!v.ok()) return std::nullopt;
  return std::move(*v);
}

boost::asio::awaitable<BuildJobOutcome> poll_build_job(const BuildJobWatch& watch, const std::string& job_id,
                                                       bool first_poll) {
  http::Request request = http::bearer_request(
      {.url = watch.upload_base + "/builder-jobs/" + http::encode_path_segment(job_id), .token = watch.token, .answer = kBuildJobAnswer});
  auto sending = transport::exchange(watch.road, "dev-light builder-jobs", std::move(request), kBuildJobAnswer);
  auto answer = co_await std::move(sending);
  if (!answer.ok()) {
    // A 2xx body that could not be taken whole counts as an empty body.
    if (answer.error().is(http::HttpErrc::TooLarge)) co_return BuildJobFailure{"stato di build illeggibile"};
    co_return BuildJobFailure{"richiesta fallita: " + answer.error().message()};
  }
  const int status = answer->status;
  if (status == 404 && first_poll) co_return BuildJobUnsupported{};
  if (!http::is_success(status)) co_return BuildJobFailure{"HTTP " + std::to_string(status)};
  auto verdict = read_verdict(watch.road, answer->body);
  if (!verdict) co_return BuildJobFailure{"stato di build illeggibile"};
  co_return std::move(*verdict);
}

}  // namespace

BuildReceipt next_build_receipt(const BuildReceipt& current, const BuildJobOutcome& outcome, std::string observed_at) {
  BuildReceipt next = current;
  next.observed_at = std::move(observed_at);
  if (const auto* v = std::get_if<VerdettoBuild>(&outcome)) {
    next.state = builder_text(v->state);
    next.terminal = v->terminal;
    next.reason_code = builder_texts(v->reason_code);
    next.source_detail = builder_texts(v->source_detail);
  } else if (std::holds_alternative<BuildJobUnsupported>(outcome)) {
    next.state = "unsupported";
    next.terminal = false;
  } else {
    next.state = "indeterminate";
    next.terminal = false;
    next.reason_code = builder_text(std::get<BuildJobFailure>(outcome).text);
  }
  return next;
}

std::string build_receipt_text(const BuildReceipt& receipt) { return json::to_pretty(receipt); }

Result<ReceiptWrite> write_build_receipt(const std::filesystem::path& folder, const BuildReceipt& receipt) {
  const std::scoped_lock guard(folder_lock(folder));

  // The project's folder holds the workspace and may be the developer's:
  // reached by the trusted way (made where missing, as the owner of the
  // folder it is made in), read and written below the descriptor held, as
  // the user it belongs to: the receipt is theirs, and nothing they could
  // not read is read for them.
  Result<std::optional<rules::OwnedFolder>> held = hold_project_folder(folder, true);
  if (!held.ok()) return Error(BuildReceiptErrc::Mkdir, "mkdir ricevuta: " + held.error().message());
  if (!*held) return Error(BuildReceiptErrc::Mkdir, "mkdir ricevuta: " + std::string(std::strerror(ENOENT)));
  // Rendering our own record cannot fail; the text is kept for a writer
  // that could. A receipt its reader would not take back is never written
  // (the writer refuses it): an older receipt would then win over it.
  const std::string text = build_receipt_text(receipt);

  const rules::OwnedFolder& dir = **held;
  if (const auto on_disk = seq_on_disk(dir); on_disk && receipt.snapshot_seq < *on_disk) {
    return ReceiptWrite::Skipped;
  }
  platform::fs::ReplaceOptions options;
  options.temp_prefix = std::string(kBuildReceiptTempName);
  options.durable = false;  // advisory and rewritten every few seconds
  const std::string name(kBuildReceiptName);
  Result<std::optional<platform::fs::ReplaceFailure>> done = dir.replace_below(
      std::span<const std::string>(&name, 1), text, platform::fs::ReaderBound(kMaxReceiptBytes), options);
  if (!done.ok()) return Error(BuildReceiptErrc::Write, "scrittura ricevuta: " + done.error().message());
  const std::optional<platform::fs::ReplaceFailure>& failure = *done;
  if (!failure || failure->step == platform::fs::ReplaceStep::SyncFolder) return ReceiptWrite::Written;
  if (failure->step == platform::fs::ReplaceStep::PastReaderBound) {
    return Error(BuildReceiptErrc::Serialize, "serializzazione: " + failure->why());
  }
  const std::string why = std::strerror(failure->error_number);
  if (failure->step == platform::fs::ReplaceStep::Rename) {
    return Error(BuildReceiptErrc::Rename, "rename ricevuta: " + why);
  }
  return Error(BuildReceiptErrc::Write, "scrittura ricevuta: " + why);
}

boost::asio::awaitable<void> await_build_job(BuildJobWatch watch, BuildReceipt first, runtime::Sleeper& sleeper) {
  BuildReceipt current = std::move(first);
  for (std::uint32_t attempt = 0;; ++attempt) {
    auto polling = poll_build_job(watch, current.builder_job_id, attempt == 0);
    const BuildJobOutcome outcome = co_await std::move(polling);

    BuildReceipt next = next_build_receipt(current, outcome, observed_now(sleeper.clock()));
    auto written = write_build_receipt(watch.project_folder, next);
    if (!written.ok()) {
      log::warn(kLogTarget, "ricevuta di build non aggiornata: " + written.error().message());
      co_return;
    }
    if (*written == ReceiptWrite::Skipped) co_return;  // a newer receipt owns the file
    current = std::move(next);

    if (std::holds_alternative<BuildJobUnsupported>(outcome)) co_return;
    if (const auto* v = std::get_if<VerdettoBuild>(&outcome); v && v->terminal) co_return;

    co_await sleeper.sleep_for(kBuildJobPollInterval);
    if (attempt + 1 >= kBuildJobMaxPolls) {
      const BuildReceipt last =
          next_build_receipt(current, BuildJobFailure{std::string(kBuildJobGaveUp)}, observed_now(sleeper.clock()));
      (void)write_build_receipt(watch.project_folder, last);
      co_return;
    }
  }
}

void record_build_receipt(const BuildReceiptLane& lane, const std::optional<std::string>& builder_job_id,
                          std::uint64_t snapshot_seq, const std::string& composed_manifest_hash,
                          const std::string& upload_base, const std::string& token) {
  if (!builder_job_id) return;
  auto folder = project_dir(lane.workspace_root, lane.project);
  if (!folder.ok()) {
    log::warn(kLogTarget, "ricevuta di build: percorso non derivabile (" + folder.error().message() + ")",
              {{"project", lane.project}});
    return;
  }
  BuildReceipt receipt;
  receipt.project = lane.project;
  receipt.builder_job_id = *builder_job_id;
  receipt.snapshot_seq = snapshot_seq;
  receipt.composed_manifest_hash = composed_manifest_hash;
  receipt.state = "queued";
  receipt.terminal = false;
  receipt.observed_at = observed_now(lane.sleeper->clock());

  auto written = write_build_receipt(*folder, receipt);
  if (!written.ok()) {
    log::warn(kLogTarget, "ricevuta di build non scritta: " + written.error().message(), {{"project", lane.project}});
    return;
  }
  if (*written == ReceiptWrite::Skipped) return;

  BuildJobWatch watch{lane.road, upload_base, token, std::move(*folder)};
  boost::asio::co_spawn(lane.executor, await_build_job(std::move(watch), std::move(receipt), *lane.sleeper),
                        boost::asio::detached);
}

}  // namespace vesk::dev_light::sandbox

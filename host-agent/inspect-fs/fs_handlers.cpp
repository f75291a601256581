#include "host-agent/inspect-fs/fs_handlers.h"


#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <exception>
#include <span>
#include <system_error>
#include <utility>
#include <variant>

#include "base/log/log.h"
#include "base/runtime/blocking.h"
#include "base/runtime/oneshot.h"
#include "base/text/ascii.h"
#include "base/text/base64.h"
#include "base/text/utf8.h"
#include "client-core/command/command.h"
#include "client-core/command/logged_id.h"
#include "host-agent/inspect/codes.h"
#include "host-agent/inspect/path_rules.h"
#include "platform/fs/own_places.h"

namespace vesk::inspect_fs {
namespace {

namespace asio = boost::asio;
using handlers::HandlerOutput;
using inspection_policy::InspectionPolicy;

constexpr std::string_view kTarget = "vesk_drovane_host_agent_nq::handlers";

// Twenty-two blanks: the operator texts keep the line breaks of their source
// as runs of blanks, and the gateway matches them byte for byte.
#define VESK_GAP "                      "
constexpr std::string_view kReadTimedOutWarning =
    "fs-read scaduta: la lettura non e' tornata entro 20s — su macOS e' quasi" VESK_GAP
    "sempre un permesso di sistema in attesa (cartella protetta: Documenti," VESK_GAP
    "Scrivania, Scaricati). Concedere l'accesso al binario in Impostazioni di" VESK_GAP
    "Sistema → Privacy → File e cartelle.";
constexpr std::string_view kReadTimedOut =
    "fs-read-timed-out: 20s — probabile permesso di sistema mancante sulla" VESK_GAP "cartella (macOS TCC)";
#undef VESK_GAP

// The path checks both commands share: its shape, then an allowed root.
// A refusal's text is its public code alone.
std::variant<inspect::RootMatch, handlers::Denied> locate(const InspectionPolicy& policy, std::string_view path) {
  if (auto shape = inspect::path_shape(path)) return inspect::coded<handlers::Denied>(inspect::path_class_code(*shape));
  auto match = inspect::best_allowed_root(policy.allowed_paths, path);
  if (!match) return inspect::coded<handlers::Denied>("path-not-allowed");
  return std::move(*match);
}

// What the blocking read hands back; `task_error` when the job itself failed.
struct ReadAnswer {
  std::optional<Result<secure_fs::SecureReadOutcome>> read;
  std::string task_error;
};

// The read below the held root: the root's way below it walks as its
// owner and judges where it lands.
Result<secure_fs::SecureReadOutcome> read_below(const SecureRead& read, const std::string& root,
                                                std::span<const std::string> rest, std::uint64_t limit) {
  VESK_ASSIGN_OR_RETURN(const platform::fs::PlacesRoot held, hold_allowed_root(root));
  return read(held, rest, limit);
}

// Starts the read on the pool and returns where its answer arrives. The job
// owns its inputs: it may outlive the command that gave up waiting.
runtime::OneshotReceiver<ReadAnswer> start_read(runtime::BlockingPool& pool, SecureRead read, std::string root,
                                                std::vector<std::string> rest, std::uint64_t limit) {
  auto [tx, rx] = runtime::make_oneshot<ReadAnswer>();
  asio::post(pool, [read = std::move(read), root = std::move(root), rest = std::move(rest), limit,
                    tx = std::move(tx)]() mutable {
    ReadAnswer answer;
    try {
      answer.read = read_below(read, root, rest, limit);
    } catch (const std::exception& e) {
      answer.task_error = e.what();
    } catch (...) {
      answer.task_error = "unknown exception";
    }
    tx.send(std::move(answer));
  });
  return std::move(rx);
}

json::Value read_result(const std::string& path, const secure_fs::SecureReadOutcome& outcome) {
  json::Object result;
  result.push_back("path", path);
  result.push_back("size", outcome.size_bytes);
  result.push_back("returned_bytes", static_cast<std::uint64_t>(outcome.bytes.size()));
  result.push_back("truncated", outcome.truncated);
  result.push_back("content_base64", text::encode_base64(outcome.bytes));
  return json::Value(std::move(result));
}

// Whether a folder of git's own takes part: what git finds there (its
// configuration, hooks, objects, refs) decides which programs it starts.
bool names_a_repository_folder(const std::filesystem::path& path) {
  return std::any_of(path.begin(), path.end(),
                     [](const std::filesystem::path& name) { return text::ascii_iequals(name.string(), ".git"); });
}

}  // namespace

Result<platform::fs::PlacesRoot> hold_allowed_root(const std::filesystem::path& root) {
  Result<platform::fs::PlacesRoot> held = platform::fs::hold_places_root(root);
  if (held || held.error().is(platform::fs::OwnPlacesErrc::ProtectedOverlap)) return held;
  if (held.error().is(platform::fs::HeldRootErrc::Owner)) {
    return Error(secure_fs::SecurePathErrc::FsIo, "fs-io-error: " + held.error().message());
  }
  return Error(secure_fs::SecurePathErrc::RootUnusable, "root-unusable: " + held.error().message());
}

bool writes_into_git(const platform::fs::PlacesRoot& root, std::span<const std::string> rest) {
  return names_a_repository_folder(root.path()) ||
         std::any_of(rest.begin(), rest.end(), [](const std::string& name) { return text::ascii_iequals(name, ".git"); });
}

asio::awaitable<HandlerOutput> inspect_fs_read_run(const FsContext& context, const command::DeviceCommand& command,
                                                   log::PeerLog log) {
  auto admitting = inspect::inspect_preamble(*context.state);
  inspect::PreambleOutcome gate = co_await std::move(admitting);
  if (gate.refusal) co_return std::move(*gate.refusal);
  const InspectionPolicy policy = std::move(*gate.policy);

  Result<InspectFsReadPayload> payload = json::read_value<InspectFsReadPayload>(command.payload);
  if (!payload.ok()) {
    co_return handlers::Invalid{"agent.inspect.fs-read payload invalid: " + payload.error().message()};
  }
  auto located = locate(policy, payload->path);
  if (auto* refused = std::get_if<handlers::Denied>(&located)) co_return std::move(*refused);
  const inspect::RootMatch& place = std::get<inspect::RootMatch>(located);
  const std::uint64_t limit = std::min(payload->max_bytes.value_or(policy.max_read_bytes), policy.max_read_bytes);

  runtime::OneshotReceiver<ReadAnswer> answer =
      start_read(*context.blocking, context.read, place.root, place.rest, limit);
  auto receiving = answer.receive();
  auto expiry = runtime::until_passed(*context.sleeper, kReadWait);
  auto first = co_await runtime::first_of(std::move(receiving), std::move(expiry));
  if (first.index() == 1) {
    // The read goes on on its thread; its answer is dropped when it comes.
    log.warn(kTarget, kReadTimedOutWarning,
             {{"command_id", vesk::command::logged_id(command.id)}, {"path", payload->path}});
    co_return handlers::Failed{std::string(kReadTimedOut)};
  }
  std::optional<ReadAnswer>& got = std::get<0>(first);
  if (!got) co_return inspect::coded<handlers::Failed>("fs-io-error", "the read was dropped before it ran");
  if (!got->read) co_return inspect::coded<handlers::Failed>("fs-io-error", got->task_error);
  if (!got->read->ok()) {
    const Error& refused = got->read->error();
    if (refused.is(platform::fs::OwnPlacesErrc::ProtectedOverlap)) co_return handlers::Denied{refused.message()};
    co_return inspect::secure_fs_refusal_code(refused, log);
  }

  const secure_fs::SecureReadOutcome& outcome = got->read->value();
  log.info(kTarget, "agent.inspect.fs-read done",
           {{"command_id", vesk::command::logged_id(command.id)},
            {"path", payload->path},
            {"size", outcome.size_bytes},
            {"returned_bytes", outcome.bytes.size()},
            {"truncated", outcome.truncated}});
  co_return handlers::Completed{read_result(payload->path, outcome)};
}

asio::awaitable<HandlerOutput> inspect_fs_write_run(const FsContext& context, const command::DeviceCommand& command,
                                                    log::PeerLog log) {
  auto admitting = inspect::inspect_preamble(*context.state);
  inspect::PreambleOutcome gate = co_await std::move(admitting);
  if (gate.refusal) co_return std::move(*gate.refusal);
  const InspectionPolicy policy = std::move(*gate.policy);

  Result<InspectFsWritePayload> payload = json::read_value<InspectFsWritePayload>(command.payload);
  if (!payload.ok()) {
    co_return handlers::Invalid{"agent.inspect.fs-write payload invalid: " + payload.error().message()};
  }
  auto decoded = text::decode_base64_strict(payload->content_base64, text::Base64Padding::Required);
  if (auto* fault = std::get_if<text::Base64Fault>(&decoded)) {
    co_return handlers::Denied{"agent.inspect.fs-write content_base64 invalid: " + fault->text};
  }
  std::vector<std::uint8_t>* content = &std::get<std::vector<std::uint8_t>>(decoded);
  const std::uint64_t cap = std::min<std::uint64_t>(payload->max_bytes.value_or(kMaxWriteBytes), kMaxWriteBytes);
  if (content->size() > cap) {
    co_return handlers::Failed{"payload-too-large: " + std::to_string(content->size()) + " > " + std::to_string(cap)};
  }
  auto located = locate(policy, payload->path);
  if (auto* refused = std::get_if<handlers::Denied>(&located)) co_return std::move(*refused);
  const inspect::RootMatch& place = std::get<inspect::RootMatch>(located);

  // The protected places are judged on the blocking pool too: finding a
  // root's final form reads the file system.
  const std::size_t length = content->size();
  // The root is held once; the protected places are judged on the very
  // descriptor the write then goes through, as the root's owner.
  auto write = [root = place.root, rest = place.rest, bytes = std::move(*content)]() -> std::optional<Result<void>> {
    Result<platform::fs::PlacesRoot> held = hold_allowed_root(root);
    if (!held) return Result<void>(std::move(held).error());
    if (writes_into_git(*held, rest)) return std::nullopt;
    // The file the write makes may not be one of the agent's own places or
    // lie in one; a root that merely holds one elsewhere (beside a
    // protected file) stays writable. The root's way below it judges that.
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return secure_fs::atomic_write_below(*held, rest, view);
  };
  auto writing = runtime::run_blocking_caught(*context.blocking, std::move(write));
  runtime::Caught<std::optional<Result<void>>> written = co_await std::move(writing);
  if (!written.ok()) co_return inspect::coded<handlers::Failed>("fs-io-error", written.failure);
  if (!*written) co_return inspect::coded<handlers::Denied>("path-not-allowed");
  if (!(*written)->ok()) {
    const Error& refused = (*written)->error();
    if (refused.is(platform::fs::OwnPlacesErrc::ProtectedOverlap)) {
      co_return handlers::Denied{refused.message()};
    }
    co_return inspect::secure_fs_refusal_code(refused, log);
  }

  log.info(kTarget, "agent.inspect.fs-write done",
           {{"command_id", vesk::command::logged_id(command.id)}, {"path", payload->path}, {"bytes", length}});
  json::Object result;
  result.push_back("path", payload->path);
  result.push_back("bytes_written", static_cast<std::uint64_t>(length));
  co_return handlers::Completed{json::Value(std::move(result))};
}

}  // namespace vesk::inspect_fs

#include "host-agent/dev-light/align/handler.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <map>
#include <system_error>

#include "base/log/log.h"
#include "base/runtime/blocking.h"
#include "base/runtime/memory.h"
#include "base/text/ascii.h"
#include "base/text/quote.h"
#include "base/text/utf8.h"
#include "client-core/command/command.h"
#include "client-core/command/logged_id.h"
#include "client-core/dev-light/align/apply.h"
#include "client-core/dev-light/align/bridge.h"
#include "client-core/dev-light/align/journal.h"
#include "client-core/dev-light/base/base_client.h"
#include "client-core/dev-light/base/base_pin.h"
#include "client-core/dev-light/base/shown_path.h"
#include "client-core/dev-light/rules/held_root.h"
#include "client-core/dev-light/snapshot/manifest_hash.h"
#include "client-core/dev-light/snapshot/snapshot.h"
#include "client-core/http/bearer.h"
#include "client-core/http/status.h"
#include "client-core/http/url.h"
#include "client-core/transport/request.h"
#include "client-core/transport/transport.h"
#include "host-agent/file-ops/payload.h"
#include "json/core/bounded.h"
#include "json/core/writer.h"
#include "platform/fd/unique_fd.h"
#include "platform/fs/beneath.h"
#include "platform/fs/fs.h"
#include "platform/fs/own_places.h"
#include "platform/held-root/held_root.h"

namespace vesk::dev_light::align_command {

struct DevLightWorkspaceAlignHandler::State {
  AlignContext context;
  // The address without trailing "/"; the road of every call of the command.
  transport::GatewayTransport gateway;
};

namespace {

namespace fs = std::filesystem;
using handlers::HandlerOutput;
using base::SnapshotManifest;

constexpr std::string_view kLogTarget = "vesk_drovane_host_agent_nq::dev_light_workspace_align";
constexpr std::string_view kKind = "devlight.workspace.align";
constexpr std::size_t kQuotedBodyChars = 200;
// Times both manifests are read when the second's bytes were not free
// beside the first's.
constexpr int kManifestRounds = 3;

// An answer's bytes as text: itself when it is valid UTF-8, else with each
// invalid sequence replaced (a copy only then).
class AsText {
 public:
  explicit AsText(std::string_view bytes) : bytes_(bytes) {
    if (!text::is_valid_utf8(bytes)) {
      fixed_ = text::to_utf8_lossy(bytes);
      bytes_ = fixed_;
    }
  }
  operator std::string_view() const { return bytes_; }

 private:
  std::string_view bytes_;
  std::string fixed_;
};

std::span<const std::string> one(const std::string& name) { return {&name, 1}; }

// Whether the entry `name` of the root's folder is there, examined without
// following a link.
bool present_at(const platform::fs::PlacesRoot& folder, const std::string& name) {
  return folder.look_below(one(name)).ok();
}

// Hex digests compare without regard to letter case.
bool same_hash(std::string_view a, std::string_view b) { return text::ascii_iequals(a, b); }

// Objects this handler builds go out with their members in ascending byte
// order of the key, at every level.
json::Value ordered(json::Object object) {
  std::stable_sort(object.members().begin(), object.members().end(),
                   [](const json::Member& a, const json::Member& b) { return a.name < b.name; });
  return json::Value(std::move(object));
}

json::Value counts_json(std::uint64_t updated, std::uint64_t deleted, std::uint64_t preserved,
                        std::uint64_t already_aligned, std::uint64_t conflicts) {
  return ordered(json::Object{{"updated", json::Value(updated)},
                              {"deleted", json::Value(deleted)},
                              {"preserved", json::Value(preserved)},
                              {"alreadyAligned", json::Value(already_aligned)},
                              {"conflicts", json::Value(conflicts)}});
}

json::Value texts_json(const std::vector<std::string>& texts) {
  json::Array out;
  for (const std::string& t : texts) out.emplace_back(t);
  return json::Value(std::move(out));
}

std::string_view outcome_word(bool pin_advanced) { return pin_advanced ? "aligned" : "aligned_with_conflicts"; }

json::Value replay_result(const AlignPayload& payload, const align::AlignJournal& j) {
  json::Object r{{"alignmentId", json::Value(payload.alignment_id)},
                 {"outcome", json::Value(outcome_word(j.pin_advanced))},
                 {"observedBaseManifestHash", json::Value(j.observed_base_manifest_hash)},
                 {"observedTreeHash", json::Value(j.observed_tree_hash)},
                 {"counts", counts_json(j.counts.updated, j.counts.deleted, j.counts.preserved,
                                        j.counts.already_aligned, j.counts.conflicts)},
                 {"conflictPaths", texts_json(j.conflict_paths)},
                 {"backupLocation", json::Value(j.backup)},
                 {"checkpointReceiptId", json::Value(j.checkpoint_receipt_id)}};
  if (j.pin_advanced) r.push_back("finalBaseManifestHash", json::Value(j.target_base_manifest_hash));
  return ordered(std::move(r));
}

json::Value fresh_result(const AlignPayload& payload, const align::AlignPlan& plan, bool pin_advanced,
                         const std::string& observed_base, const std::string& observed_tree, const fs::path& backup,
                         const std::string& receipt_id) {
  std::vector<std::string> conflict_paths;
  for (const auto& c : plan.conflicts) conflict_paths.push_back(c.path);
  return ordered(json::Object{
      {"alignmentId", json::Value(payload.alignment_id)},
      {"outcome", json::Value(outcome_word(pin_advanced))},
      {"observedBaseManifestHash", json::Value(observed_base)},
      {"observedTreeHash", json::Value(observed_tree)},
      {"finalBaseManifestHash", pin_advanced ? json::Value(payload.target_base_manifest_hash) : json::Value(nullptr)},
      {"counts", counts_json(plan.updates.size(), plan.deletes.size(), plan.preserved.size(), plan.already_aligned,
                             plan.conflicts.size())},
      {"conflictPaths", texts_json(conflict_paths)},
      {"backupLocation", json::Value(text::to_utf8_lossy(backup.native()))},
      {"checkpointReceiptId", json::Value(receipt_id)}});
}

json::Value already_applied_result(const AlignPayload& payload, const std::string& backup,
                                   const std::string& receipt_id) {
  return ordered(json::Object{{"alignmentId", json::Value(payload.alignment_id)},
                              {"outcome", json::Value("already_applied")},
                              {"backupLocation", json::Value(backup)},
                              {"checkpointReceiptId", json::Value(receipt_id)}});
}

std::string quoted_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out = "[";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out += ", ";
    out += "(" + text::debug_quote(pairs[i].first) + ", " + text::debug_quote(pairs[i].second) + ")";
  }
  return out + "]";
}

// The runner's outcome as the command's answer.
HandlerOutput answer(align::AlignRunOutcome run, const AlignPayload& payload, const align::AlignPlan& plan,
                     const std::string& observed_base, const std::string& observed_tree,
                     const std::string& receipt_id) {
  if (const auto* a = std::get_if<align::outcome::Applied>(&run)) {
    return handlers::Completed{
        fresh_result(payload, plan, a->pin_advanced, observed_base, observed_tree, a->backup, receipt_id)};
  }
  if (const auto* c = std::get_if<align::CaseClashes>(&run)) {
    return handlers::Denied{"path che differiscono solo per maiuscole: " + quoted_pairs(c->pairs) +
                            " — vanno risolti a monte"};
  }
  if (const auto* r = std::get_if<align::outcome::Race>(&run)) return handlers::Failed{"corsa rilevata: " + r->message};
  if (const auto* s = std::get_if<align::InsufficientSpace>(&run)) {
    std::string text = "spazio insufficiente: servono ~" + std::to_string(s->tree_bytes) + " byte, liberi " +
                       std::to_string(s->free_bytes);
    if (!s->stale_backups.empty()) {
      std::uint64_t sum = 0;
      std::vector<std::string> paths;
      for (const align::StaleBackup& b : s->stale_backups) {
        sum = sum > UINT64_MAX - b.size ? UINT64_MAX : sum + b.size;
        paths.push_back(b.path);
      }
      text += ". Allineamenti precedenti hanno lasciato " + std::to_string(s->stale_backups.size()) +
              " archivi per ~" + std::to_string(sum) + " byte: " + quoted_list(paths);
    }
    return handlers::Failed{std::move(text)};
  }
  if (const auto* a = std::get_if<align::AlreadyApplied>(&run)) {
    return handlers::Completed{already_applied_result(payload, a->backup, receipt_id)};
  }
  if (const auto* n = std::get_if<align::outcome::SpecialNodes>(&run)) {
    return handlers::Failed{"l'albero contiene nodi non ordinari (fifo/socket/device): " + quoted_list(n->paths) +
                            " — sono artefatti di processi vivi, chiudi cio' che li tiene aperti e ritenta"};
  }
  if (const auto* r = std::get_if<align::outcome::RolledBack>(&run)) {
    return handlers::Failed{"scambio non riuscito (" + r->message +
                            ") — l'albero originale e' al suo posto. Chiudi editor, terminali e dev server nella "
                            "workspace e ritenta"};
  }
  return handlers::Failed{"allineamento fallito: " + std::get<align::outcome::Failed>(run).message};
}

// A bridge answering the volume's free space from the test's function.
class FreeSpaceOverride final : public align::AlignSyncBridge {
 public:
  FreeSpaceOverride(align::AlignSyncBridge& inner,
                    const std::function<Result<std::uint64_t>(const fs::path&)>& free)
      : inner_(inner), free_(free) {}
  Result<std::string> fetch_blob(const std::string& sha256) override { return inner_.fetch_blob(sha256); }
  Result<void> fetch_blob_into(const std::string& sha256, const BlobWrite& write) override {
    return inner_.fetch_blob_into(sha256, write);
  }
  Result<std::uint64_t> free_disk_space(int folder_fd) override {
    return free_(platform::fs::descriptor_path(folder_fd));
  }
  std::optional<std::string> reauthorize() override { return inner_.reauthorize(); }
  Result<std::string> observe_tree(int root_fd) override { return inner_.observe_tree(root_fd); }

 private:
  align::AlignSyncBridge& inner_;
  const std::function<Result<std::uint64_t>(const fs::path&)>& free_;
};

// The alignment session, or the mint's refusal text (without the kind's prefix).
boost::asio::awaitable<Result<align::AlignSession>> mint_session(const transport::GatewayTransport& gateway,
                                                                  std::string url, std::string token, std::string body,
                                                                  std::chrono::seconds stall) {
  auto sending = transport::exchange(gateway, "alignment mint",
                                     {.method = "POST",
                                      .url = std::move(url),
                                      .token = token,
                                      .json_body = std::move(body),
                                      .stall_limit = stall,
                                      .answer = kMintAnswer});
  Result<http::Response> sent = co_await std::move(sending);
  if (!sent.ok()) co_return Error(AlignErrc::Mint, "mint della sessione irraggiungibile: " + sent.error().message());
  if (!http::is_success(sent->status)) {
    const std::string body_text = text::to_utf8_lossy(sent->body);
    co_return Error(AlignErrc::Mint, "mint rifiutato (HTTP " + http::status_line(sent->status) +
                                         "): " + std::string(text::first_chars(body_text, kQuotedBodyChars)));
  }
  Result<align::AlignSession> session =
      transport::read_answer<align::AlignSession>(gateway, AsText(sent->body), kMintAnswer);
  if (!session.ok()) co_return Error(AlignErrc::Mint, "mint: risposta malformata: " + session.error().message());
  co_return std::move(session).value();
}

struct Measured {
  std::optional<base::BaseRef> pin;
  snapshot::WorkspaceSnapshot snapshot;
  std::optional<std::string> failure;  // the root's owner could not be taken
};

// A file list handed over to the plan, which views its texts where they
// are and keeps them alive as long as an entry names them: no copy of them.
align::PlanInput plan_input(std::vector<base::SnapshotFile>&& files) {
  auto kept = std::make_shared<const std::vector<base::SnapshotFile>>(std::move(files));
  const std::vector<base::SnapshotFile>& listed = *kept;
  return {.owner = kept,
          .size = listed.size(),
          .file = [&listed](std::size_t i) -> align::FileView { return {listed[i].path, listed[i].sha256}; }};
}

// The manifest's files must hash to what it declares, and that to what the
// command named. nullopt when both hold.
std::optional<std::string> check_manifest(const SnapshotManifest& m, const std::string& named, bool target) {
  const auto mismatch = snapshot::check_base_manifest(m, named);
  if (!mismatch) return std::nullopt;
  const std::string& computed = mismatch->computed;
  if (mismatch->kind == snapshot::BaseManifestMismatch::Kind::Declared) {
    return "il manifest " + std::string(fmt_base_side(target)) + " non e' coerente col proprio contenuto (dichiara " +
           m.manifest_hash + ", i suoi file danno " + computed + ") — non allineo";
  }
  if (target) {
    return "il manifest della base di DESTINAZIONE non e' quello nominato dal comando (atteso " + named +
           ", ricevuto " + computed + ")";
  }
  return "il manifest della base non e' quello atteso (atteso " + named + ", ricevuto " + computed + ")";
}

// One command, step by step. Each step either leaves what the next one
// needs in the members or ends the command with its output.
class AlignRun {
 public:
  AlignRun(std::shared_ptr<const DevLightWorkspaceAlignHandler::State> state, command::DeviceCommand cmd,
           log::PeerLog log)
      : state_(std::move(state)), ctx_(state_->context), cmd_(std::move(cmd)), log_(std::move(log)) {}

  boost::asio::awaitable<HandlerOutput> run() {
    if (Ending end = read_command()) co_return std::move(*end);
    auto reading_device = read_device_id();
    co_await std::move(reading_device);
    auto finding = find_root();
    if (Ending end = co_await std::move(finding)) co_return std::move(*end);
    auto holding_parent = hold_parent();
    if (Ending end = co_await std::move(holding_parent)) co_return std::move(*end);
    auto recovering = recover_interrupted_swap();
    if (Ending end = co_await std::move(recovering)) co_return std::move(*end);
    auto holding_root = hold_root();
    if (Ending end = co_await std::move(holding_root)) co_return std::move(*end);
    auto replaying = replay_recorded_alignment();
    if (Ending end = co_await std::move(replaying)) co_return std::move(*end);
    auto minting = open_alignment_session();
    if (Ending end = co_await std::move(minting)) co_return std::move(*end);
    auto fetching = fetch_manifests();
    if (Ending end = co_await std::move(fetching)) co_return std::move(*end);
    auto measuring = measure_pin_and_tree();
    co_await std::move(measuring);
    if (Ending end = check_measures()) co_return std::move(*end);
    make_plan();
    auto checkpointing = secure_current_tree();
    if (Ending end = co_await std::move(checkpointing)) co_return std::move(*end);
    auto aligning = run_alignment_and_answer();
    co_return co_await std::move(aligning);
  }

 private:
  // Set: the command ends with this output.
  using Ending = std::optional<HandlerOutput>;

  const SnapshotManifest& old_manifest() const { return one_manifest_ ? target_.manifest : old_base_.manifest; }
  const SnapshotManifest& target_manifest() const { return target_.manifest; }

  // Kind, payload, checkpointer, project.
  Ending read_command() {
    if (cmd_.kind != command::DeviceCommandKind::DevlightWorkspaceAlign) {
      return handlers::Invalid{"DevLightWorkspaceAlignHandler received the wrong command kind"};
    }
    Result<AlignPayload> read = read_payload(cmd_.payload);
    if (!read.ok()) return handlers::Invalid{std::string(kKind) + " payload invalid: " + read.error().message()};
    payload_ = std::move(read).value();
    if (!ctx_.checkpointer) {
      return handlers::Denied{std::string(kKind) +
                              ": nessun checkpoint dell'overlay disponibile — non allineo senza aver messo al "
                              "sicuro cio' che c'e' adesso"};
    }
    if (!cmd_.project_id || cmd_.project_id->empty()) {
      return handlers::Invalid{std::string(kKind) + " requires command.project_id"};
    }
    project_id_ = *cmd_.project_id;
    return std::nullopt;
  }

  // The device id, copied under the read lock.
  boost::asio::awaitable<void> read_device_id() {
    auto reading_device = session::device_id_of(*ctx_.session);
    device_id_ = co_await std::move(reading_device);
  }

  // The root from the live assignment, never from the command.
  boost::asio::awaitable<Ending> find_root() {
    auto rooting = workspace::resolve_unprotected_root(
        *ctx_.policy_state, project_id_, ctx_.home(), ctx_.protected_sources(), *ctx_.blocking,
        workspace::RootForm::AsResolved);
    std::variant<fs::path, workspace::RootRefusal> rooted = co_await std::move(rooting);
    if (const auto* refusal = std::get_if<workspace::RootRefusal>(&rooted)) {
      if (!refusal->protected_overlap) {
        log_.warn(
            kLogTarget, "devlight.workspace.align: no workspace root",
            {{"command_id", vesk::command::logged_id(cmd_.id)}, {"project", project_id_}, {"reason", refusal->reason}});
      }
      co_return handlers::Denied{refusal->denial(kKind)};
    }
    root_ = std::get<fs::path>(std::move(rooted));
    co_return std::nullopt;
  }

  // The root's folder, reached once by the trusted way (from "/", only
  // through folders root or one user owns and root's links) and held: every
  // later step reaches the root and its siblings below this descriptor, so
  // a folder above the root re-pointed afterwards changes nothing, and one
  // re-pointed before is refused here, before anything is read or written.
  boost::asio::awaitable<Ending> hold_parent() {
    auto open_job = [&]() -> Result<platform::fs::HeldRoot> {
      VESK_TRY(align::align_paths(root_, -1));
      return rules::hold_workspace_parent(root_);
    };
    auto opening = runtime::run_blocking(*ctx_.blocking, open_job);
    Result<platform::fs::HeldRoot> opened = co_await std::move(opening);
    if (!opened) {
      // One of the agent's own places, judged where the root stands.
      if (opened.error().is(rules::RulesErrc::ProtectedOverlap)) {
        co_return handlers::Denied{workspace::RootRefusal{true, opened.error().message()}.denial(kKind)};
      }
      if (opened.error().is(rules::HeldRootErrc::Untrusted)) {
        log_.warn(kLogTarget, "devlight.workspace.align: workspace root refused",
                  {{"command_id", vesk::command::logged_id(cmd_.id)},
                   {"project", project_id_},
                   {"reason", opened.error().message()}});
        co_return handlers::Denied{refusal_prefix() + opened.error().message()};
      }
      if (opened.error().is(rules::HeldRootErrc::Missing)) {
        co_return handlers::Failed{"radice " + base::shown_path_text(root_.native()) +
                                   " illeggibile: " + std::strerror(ENOENT)};
      }
      co_return handlers::Failed{opened.error().message()};
    }
    // The root as the way resolved it: its backup and staging folders are
    // named after it, beside it.
    root_ = opened->path;
    root_name_ = opened->path.filename().string();
    root_user_ = opened->user;
    parent_fd_ = std::move(opened->parent);
    Result<platform::fs::PlacesRoot> parent = align::held_parent(parent_fd_.get(), root_.parent_path());
    if (!parent) co_return handlers::Failed{parent.error().message()};
    parent_ = std::move(parent).value();
    co_return std::nullopt;
  }

  // The root below its held folder, not followed, judged as opened as the
  // last step of the trusted way: closed to others, and its owner the user
  // the way belongs to (a root put back from the backup is judged here
  // too); and it overlaps no protected folder. A root
  // missing still is held as nothing (no pin, refused at the pin).
  boost::asio::awaitable<Ending> hold_root() {
    auto open_job = [&]() -> Result<platform::fd::UniqueFd> {
      Result<platform::fd::UniqueFd> opened = parent_.open_below(one(root_name_), O_RDONLY | O_DIRECTORY);
      if (!opened && opened.error().is(platform::fs::OwnPlacesErrc::ProtectedOverlap)) {
        return Error(rules::RulesErrc::ProtectedOverlap, opened.error().message());
      }
      if (!opened) {
        const int err = platform::fs::beneath_errno(opened.error());
        if (err == ENOENT) return platform::fd::UniqueFd();
        const std::string shown = base::shown_path_text(root_.native());
        Result<struct stat> st = parent_.look_below(one(root_name_));
        const bool link = st && S_ISLNK(st->st_mode);
        if (link) {
          return Error(align::AlignErrc::Root,
                       "la radice " + shown +
                           " e' un link, non una cartella: lo scambio sposterebbe il link e lascerebbe due alberi "
                           "vivi");
        }
        if (err == ENOTDIR) return Error(align::AlignErrc::Root, "la radice " + shown + " non e' una cartella");
        return Error(align::AlignErrc::Root, "radice " + shown + " illeggibile: " + std::strerror(err));
      }
      platform::fd::UniqueFd fd = std::move(opened).value();
      VESK_ASSIGN_OR_RETURN(root_user_, rules::judge_root_below(parent_fd_.get(), fd.get(), root_user_, root_));
      VESK_TRY(rules::check_protected_root_fd(fd.get(), root_, ctx_.protected_sources()));
      VESK_TRY(holds_no_own_place(fd.get()));
      return fd;
    };
    auto opening = runtime::run_blocking(*ctx_.blocking, open_job);
    Result<platform::fd::UniqueFd> opened = co_await std::move(opening);
    if (!opened) {
      if (opened.error().is(rules::RulesErrc::ProtectedOverlap)) {
        co_return handlers::Denied{workspace::RootRefusal{true, opened.error().message()}.denial(kKind)};
      }
      if (opened.error().is(rules::HeldRootErrc::Untrusted)) {
        co_return handlers::Denied{refusal_prefix() + opened.error().message()};
      }
      co_return handlers::Failed{opened.error().message()};
    }
    root_fd_ = std::move(opened).value();
    co_return std::nullopt;
  }

  // The alignment replaces the whole root and carries none of the agent's
  // own places: a root that holds one (a home, with the credential store
  // and the coding tool's login) is refused here, before anything is read,
  // pushed or copied, rather than failing at the copy.
  Result<void> holds_no_own_place(int fd) const {
    const platform::fs::SharedOwnPlaces own = platform::fs::installed_own_places();
    if (!own) return ok();
    Result<void> checked = own->check(fd, root_);
    if (checked.ok()) return checked;
    return Error(rules::RulesErrc::ProtectedOverlap,
                 checked.error().message() + ": the root holds one of the agent's own places, which an alignment "
                                             "never carries");
  }

  // A tree an interrupted swap left in the backup folder comes back first.
  boost::asio::awaitable<Ending> recover_interrupted_swap() {
    auto recover_job = [&]() -> Result<bool> {
      if (present_at(parent_, root_name_)) return false;
      Result<align::AlignPaths> paths = align::align_paths(root_, parent_fd_.get());
      if (!paths) return std::move(paths).error();
      if (!present_at(parent_, paths->backup.filename().string())) return false;
      return align::restore_interrupted_swap(*paths, parent_fd_.get(), root_, align::rename_no_replace);
    };
    auto recovering = runtime::run_blocking(*ctx_.blocking, recover_job);
    Result<bool> recovered = co_await std::move(recovering);
    if (!recovered) co_return handlers::Failed{recovered.error().message()};
    if (*recovered) {
      log_.warn(kLogTarget, "allineamento interrotto: albero ripristinato dal backup prima di procedere",
                {{"root", text::to_utf8_lossy(root_.native())}});
    }
    co_return std::nullopt;
  }

  // The same alignment already recorded: answered from the journal.
  boost::asio::awaitable<Ending> replay_recorded_alignment() {
    auto journal_job = [&]() -> std::optional<align::AlignJournal> {
      if (!root_fd_) return std::nullopt;
      // Read as the root's owner, as everything below the root is; a journal
      // that cannot be read so is none.
      Result<std::optional<align::AlignJournal>> found = rules::as_owner_of(root_fd_.get(), [&](int fd) {
        return align::find_journal_by_alignment_id_at(fd, payload_.alignment_id);
      });
      return found ? std::move(*found) : std::nullopt;
    };
    auto looking_up = runtime::run_blocking(*ctx_.blocking, journal_job);
    std::optional<align::AlignJournal> journal = co_await std::move(looking_up);
    if (journal) co_return handlers::Completed{replay_result(payload_, *journal)};
    co_return std::nullopt;
  }

  std::string refusal_prefix() const { return std::string(kKind) + ": "; }

  boost::asio::awaitable<Ending> open_alignment_session() {
    auto reading_token = session::capability_token_of(*ctx_.session);
    const std::optional<std::string> token = co_await std::move(reading_token);
    if (!token) co_return handlers::Denied{refusal_prefix() + "nessuna sessione di capability"};
    std::string mint_url = transport::device_url(state_->gateway, device_id_, "/alignment-session");
    std::string mint_body = json::write_compact(json::Value(json::Object{
        {"alignmentId", json::Value(payload_.alignment_id)}, {"projectSlug", json::Value(project_id_)}}));
    auto minting = mint_session(state_->gateway, std::move(mint_url), *token, std::move(mint_body), ctx_.stall_limit);
    Result<align::AlignSession> minted = co_await std::move(minting);
    if (!minted) co_return handlers::Denied{refusal_prefix() + minted.error().message()};
    align_session_ = std::move(minted).value();
    co_return std::nullopt;
  }

  // Both manifests, both always asked for; the old base's failure first.
  // The old base's is never waited for while the target's is held: the
  // target's files are bytes of the process's budget, which a reader ahead
  // of the old base's may be waiting for. When its bytes are not free the
  // target's are given back, the bytes of both waited for holding nothing,
  // and both read again; after kManifestRounds, the budget's refusal. One
  // manifest named as both is read once.
  boost::asio::awaitable<Ending> fetch_manifests() {
    one_manifest_ = payload_.expected_base_manifest_hash == payload_.target_base_manifest_hash;
    runtime::PeerMemory& memory = runtime::PeerMemory::process();
    for (int round = 1;; ++round) {
      auto fetching_target = fetch_target_manifest(state_->gateway, align_session_.manifest_url, align_session_.token,
                                                   payload_.target_base_manifest_hash, ctx_.stall_limit,
                                                   transport::WhenMemoryBusy::WaitAndAskAgain);
      Result<FetchedManifest> target = co_await std::move(fetching_target);
      if (one_manifest_) {
        if (!target) co_return handlers::Denied{refusal_prefix() + target.error().message()};
        target_ = std::move(target).value();
        co_return std::nullopt;
      }
      const auto beside_target =
          target.ok() ? transport::WhenMemoryBusy::Refuse : transport::WhenMemoryBusy::WaitAndAskAgain;
      auto fetching_old = fetch_target_manifest(state_->gateway, align_session_.manifest_url, align_session_.token,
                                                payload_.expected_base_manifest_hash, ctx_.stall_limit, beside_target);
      Result<FetchedManifest> old_base = co_await std::move(fetching_old);
      const std::optional<std::uint64_t> old_needs =
          old_base.ok() ? std::nullopt : runtime::busy_need(old_base.error());
      if (target.ok() && old_needs && round < kManifestRounds) {
        const std::uint64_t both = std::min(memory.capacity(), target->charge.bytes() + *old_needs);
        *target = FetchedManifest();  // its files and their bytes given back
        auto waiting = memory.reserve(both);
        const Result<runtime::PeerBytes> room = co_await std::move(waiting);
        if (!room) co_return handlers::Denied{refusal_prefix() + room.error().message()};
        continue;
      }
      if (!old_base) co_return handlers::Denied{refusal_prefix() + old_base.error().message()};
      if (!target) co_return handlers::Denied{refusal_prefix() + target.error().message()};
      old_base_ = std::move(old_base).value();
      target_ = std::move(target).value();
      co_return std::nullopt;
    }
  }

  // The pin and the live tree, measured on the blocking pool as the root's
  // owner, as the lane's checkpoint measures them: nothing the developer
  // may not read is read for them, and both measures see the same tree.
  boost::asio::awaitable<void> measure_pin_and_tree() {
    auto measure_job = [&] {
      Measured m;
      if (!root_fd_) return m;
      Result<Measured> measured = rules::as_owner_of(root_fd_.get(), [](int fd) {
        Measured as_owner;
        as_owner.pin = base::read_base_pin_at(fd);
        as_owner.snapshot = snapshot::snapshot_workspace(fd);
        return as_owner;
      });
      if (!measured) {
        m.failure = "radice " + base::shown_path_text(root_.native()) + ": " + measured.error().message();
        return m;
      }
      return std::move(*measured);
    };
    auto measuring = runtime::run_blocking(*ctx_.blocking, measure_job);
    measured_ = co_await std::move(measuring);
  }

  // Manifests, pin, tree.
  Ending check_measures() {
    if (auto refusal = check_manifest(old_manifest(), payload_.expected_base_manifest_hash, false)) {
      return handlers::Denied{*refusal};
    }
    // One manifest named as both passed as the old base's.
    if (auto refusal = one_manifest_ ? std::nullopt
                                     : check_manifest(target_manifest(), payload_.target_base_manifest_hash, true)) {
      return handlers::Denied{*refusal};
    }
    if (measured_.failure) return handlers::Failed{*measured_.failure};
    std::optional<std::string> pin_hash;
    if (measured_.pin) pin_hash = measured_.pin->canonical_manifest_hash;
    if (!pin_hash || !same_hash(*pin_hash, payload_.expected_base_manifest_hash)) {
      return handlers::Denied{"il pin sul disco non e' quello atteso (atteso " + payload_.expected_base_manifest_hash +
                              ", trovato " + or_none_word(pin_hash) + ")"};
    }
    if (measured_.snapshot.error) {
      return handlers::Failed{"albero in movimento durante la misura: " + *measured_.snapshot.error};
    }
    observed_base_ = *pin_hash;
    observed_tree_ = measured_.snapshot.manifest_hash;
    return std::nullopt;
  }

  // The lists go to the plan: what its entries name stays alive with them,
  // the rest goes with the plan's own lists.
  void make_plan() {
    align::PlanInput target = plan_input(std::move(target_.manifest.files));
    align::PlanInput old_base = one_manifest_ ? target : plan_input(std::move(old_base_.manifest.files));
    plan_ = align::plan_from_lists(std::move(old_base), plan_input(std::move(measured_.snapshot.files)),
                                   std::move(target));
  }

  // The lane secures what is there now.
  boost::asio::awaitable<Ending> secure_current_tree() {
    auto checkpointing = ctx_.checkpointer->checkpoint_before_align(project_id_, root_, root_fd_.get());
    CheckpointResult checkpoint = co_await std::move(checkpointing);
    if (!checkpoint) {
      co_return handlers::Failed{"checkpoint dell'overlay non durabile: " + checkpoint.error().message() +
                                 " — non allineo"};
    }
    receipt_ = std::move(checkpoint).value();
    if (!same_hash(receipt_.secured_tree_hash, observed_tree_)) {
      co_return handlers::Failed{"l'albero si e' mosso fra la misura e il checkpoint (misurato " + observed_tree_ +
                                 ", messo al sicuro " + receipt_.secured_tree_hash + ") — non allineo"};
    }
    co_return std::nullopt;
  }

  // The pin the alignment leaves behind.
  std::string new_pin_text() const {
    const std::optional<std::string>& target_commit = target_.canonical_commit_sha;
    json::Object pin{{"canonicalManifestHash", json::Value(payload_.target_base_manifest_hash)}};
    if (target_commit && is_commit_sha(*target_commit)) {
      pin.push_back("canonicalCommitSha", json::Value(*target_commit));
    } else {
      log_.warn(kLogTarget,
                "devlight.workspace.align: il ref della base target non porta un canonicalCommitSha 40-hex — scrivo "
                "il pin senza, la riparazione tocca al pusher",
                {{"project", project_id_}});
    }
    return json::write_compact(ordered(std::move(pin)));
  }

  // The runner, blocking a pool thread; the bridge posts its requests back
  // to the runtime.
  boost::asio::awaitable<HandlerOutput> run_alignment_and_answer() {
    const std::string new_pin = new_pin_text();

    align::HttpAlignSyncBridge http_bridge(ctx_.io->get_executor(), state_->gateway, align_session_, ctx_.stall_limit);
    FreeSpaceOverride overridden(http_bridge, ctx_.free_disk_space_for_test);
    align::AlignSyncBridge& bridge =
        ctx_.free_disk_space_for_test ? static_cast<align::AlignSyncBridge&>(overridden) : http_bridge;

    align::AlignRunRequest request;
    request.parent_fd = parent_fd_.get();
    request.root_fd = root_fd_.get();
    request.root = root_;
    request.plan = &plan_;
    request.alignment_id = payload_.alignment_id;
    request.target_base_manifest_hash = payload_.target_base_manifest_hash;
    request.observed_base_manifest_hash = observed_base_;
    request.checkpoint_receipt_id = receipt_.receipt_id;
    request.observed_tree_hash = observed_tree_;
    request.new_pin = new_pin;
    request.bridge = &bridge;
    // Cut (the stop's deadline), the job stops waiting on the gateway.
    auto run_job = [&request, &http_bridge](runtime::StopRequest& stop) {
      http_bridge.stop_on(stop);
      return align::run_alignment(request);
    };
    auto running = runtime::run_blocking_stoppable(*ctx_.blocking, run_job);
    align::AlignRunOutcome ran = co_await std::move(running);
    HandlerOutput out = answer(std::move(ran), payload_, plan_, observed_base_, observed_tree_, receipt_.receipt_id);
    if (std::holds_alternative<handlers::Completed>(out)) {
      log_.info(kLogTarget, "devlight.workspace.align: done",
                {{"command_id", vesk::command::logged_id(cmd_.id)},
                 {"project", project_id_},
                 {"alignment_id", payload_.alignment_id}});
    }
    co_return out;
  }

  const std::shared_ptr<const DevLightWorkspaceAlignHandler::State> state_;
  const AlignContext& ctx_;
  const command::DeviceCommand cmd_;
  // The sender's log: what this run does and meets is its doing.
  const log::PeerLog log_;
  AlignPayload payload_;
  std::string project_id_;
  std::string device_id_;
  fs::path root_;
  std::string root_name_;              // the root's name in its folder
  uid_t root_user_ = 0;                // whom the way to the root belongs to
  platform::fd::UniqueFd parent_fd_;   // the root's folder, held from the start
  // The same folder, where its entries are reached and judged.
  platform::fs::PlacesRoot parent_ = platform::fs::PlacesRoot::none();
  platform::fd::UniqueFd root_fd_;     // the root as judged; empty while it is missing
  align::AlignSession align_session_;
  // The expected base is the target: its one manifest is target_'s.
  bool one_manifest_ = false;
  FetchedManifest old_base_;
  FetchedManifest target_;
  Measured measured_;
  std::string observed_base_;  // the pin's hash, checked against the command's
  std::string observed_tree_;  // the live tree's hash at the measure
  align::AlignPlan plan_;
  CheckpointReceipt receipt_;
};

boost::asio::awaitable<HandlerOutput> run(std::shared_ptr<const DevLightWorkspaceAlignHandler::State> state,
                                          command::DeviceCommand cmd, log::PeerLog log) {
  runtime::BlockingPool& blocking = *state->context.blocking;
  std::optional<HandlerOutput> out;
  {
    AlignRun align(std::move(state), std::move(cmd), std::move(log));
    auto running = align.run();
    out = co_await std::move(running);
  }
  // The manifests, the live tree and the plan were freed in hundreds of
  // thousands of small blocks the allocator would otherwise keep for the
  // process's life; given back off the runtime's threads.
  auto trimming = runtime::run_blocking(blocking, [] { runtime::hand_back_memory(); });
  co_await std::move(trimming);
  co_return std::move(*out);
}

}  // namespace

Result<AlignPayload> read_payload(const json::Value& value) {
  VESK_TRY(file_ops::refuse_repeated_keys(
      value,
      {"alignmentId", "expectedBaseManifestHash", "targetBaseManifestHash"}));
  return json::read_value<AlignPayload>(value);
}

std::string_view fmt_base_side(bool target) { return target ? "della base di destinazione" : "della base di partenza"; }

std::string or_none_word(const std::optional<std::string>& text) { return text ? *text : "nessuno"; }

bool is_commit_sha(std::string_view text) {
  return text.size() == 40 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string quoted_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += text::debug_quote(texts[i]);
  }
  return out + "]";
}

Result<FetchedManifest> read_manifest(const transport::GatewayTransport& gateway, std::string_view body) {
  VESK_ASSIGN_OR_RETURN(Wrap wrap, base::read_manifest_answer<Wrap>(gateway, body, kManifestAnswer));
  FetchedManifest out;
  if (wrap.ref) out.canonical_commit_sha = std::move(wrap.ref->canonical_commit_sha);
  out.manifest.manifest_hash = std::move(wrap.manifest.manifest_hash);
  out.manifest.files = wrap.manifest.files.take_files();
  out.charge = wrap.manifest.files.take_charge();
  return out;
}

boost::asio::awaitable<Result<FetchedManifest>> fetch_target_manifest(const transport::GatewayTransport& gateway,
                                                                      std::string manifest_url, std::string token,
                                                                      std::string hash,
                                                                      std::chrono::seconds stall_limit,
                                                                      transport::WhenMemoryBusy when_busy) {
  const std::size_t slash = manifest_url.rfind('/');
  if (slash == std::string::npos) co_return Error(AlignErrc::Manifest, "manifestUrl inatteso");
  // The hash is one encoded segment: whatever the command names stays a
  // manifest of this session.
  auto sending = transport::exchange_held(
      gateway, "alignment manifest",
      http::bearer_request({.url = manifest_url.substr(0, slash) + "/" + http::encode_path_segment(hash),
                            .token = token,
                            .stall_limit = stall_limit,
                            .answer = kManifestAnswer}),
      kManifestAnswer, when_busy);
  Result<transport::HeldResponse> sent = co_await std::move(sending);
  if (!sent.ok()) {
    if (sent.error().is(http::HttpErrc::TooLarge))
      co_return Error(AlignErrc::Manifest, "manifest " + hash + ": " + sent.error().message());
    Error unreached(AlignErrc::Manifest, "manifest " + hash + " irraggiungibile: " + sent.error().message());
    if (const std::optional<std::uint64_t> needed = runtime::busy_need(sent.error())) {
      co_return std::move(unreached).with_detail(runtime::PeerMemoryNeed{*needed});
    }
    co_return unreached;
  }
  if (!http::is_success(sent->response.status)) {
    co_return Error(AlignErrc::Manifest, "manifest " + hash + ": HTTP " + http::status_line(sent->response.status));
  }
  // Dropped as soon as it is read, and its bytes in the peer memory with
  // it: the manifest's files are what is kept.
  const runtime::PeerBytes held = std::move(sent->held);
  const std::string body = std::move(sent->response.body);
  const AsText text(body);
  Result<FetchedManifest> read = read_manifest(gateway, text);
  if (!read.ok() && read.error().is(runtime::PeerMemoryErrc::Busy)) {
    // What it needed beside the body it was read from.
    const std::uint64_t needed = held.bytes() + runtime::busy_need(read.error()).value_or(0);
    co_return Error(AlignErrc::Manifest, "manifest " + hash + ": " + read.error().message())
        .with_detail(runtime::PeerMemoryNeed{needed});
  }
  if (!read.ok()) co_return Error(AlignErrc::Manifest, "manifest " + hash + " malformato: " + read.error().message());
  co_return std::move(read).value();
}

Result<std::unique_ptr<DevLightWorkspaceAlignHandler>> DevLightWorkspaceAlignHandler::create(AlignContext context) {
  const std::string_view trimmed = http::trim_trailing_slashes(context.gateway_base_url);
  http::UrlReading how;
  how.any_scheme = true;
  const std::optional<http::ParsedUrl> url = http::ParsedUrl::parse(trimmed, how);
  const std::string scheme = url ? url->part(http::UrlPart::Scheme).value_or("") : "";
  if (scheme != "http" && scheme != "https") {
    return Error(AlignErrc::GatewayUrl, "DROVANE_GATEWAY_URL must use http or https");
  }
  Result<http::Client> client = http::Client::create();
  if (!client.ok()) return client.error().context("devlight.workspace.align http client");
  // Every call of the command (mint, manifests, blobs, re-authorisation)
  // counts with the session's: an alignment at every pull is held to the
  // answer pace and its unreadable answers to the back-off.
  transport::GatewayTransport gateway{std::string(trimmed), std::move(client).value(), context.answer_costs};
  auto state = std::make_shared<State>(State{std::move(context), std::move(gateway)});
  return std::unique_ptr<DevLightWorkspaceAlignHandler>(new DevLightWorkspaceAlignHandler(std::move(state)));
}

DevLightWorkspaceAlignHandler::DevLightWorkspaceAlignHandler(std::shared_ptr<const State> state)
    : state_(std::move(state)) {}
DevLightWorkspaceAlignHandler::~DevLightWorkspaceAlignHandler() = default;

boost::asio::awaitable<HandlerOutput> DevLightWorkspaceAlignHandler::handle(const command::DeviceCommand& command,
                                                                            handlers::Dispatch dispatch) {
  return run(state_, command, std::move(dispatch.log));
}

}  // namespace vesk::dev_light::align_command

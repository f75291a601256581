#include "host-agent/dev-light/align/handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fcntl.h>
#include <stdio.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/runtime/peer_memory.h"
#include "base/digest/digest.h"
#include "base/runtime/blocking_pool.h"
#include "base/runtime/sleep.h"
#include "base/runtime/sync.h"
#include "client-core/dev-light/align/journal.h"
#include "client-core/handlers/tests/describe.h"
#include "client-core/dev-light/snapshot/manifest_hash.h"
#include "client-core/dev-light/snapshot/snapshot.h"
#include "client-core/session/gateway_session.h"
#include "json/core/reader.h"
#include "json/core/writer.h"
#include "platform/fd/unique_fd.h"
#include "platform/identity/identity.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/support/as_user.h"
#include "tests/support/deep_chain.h"
#include "tests/support/heap_peak.h"
#include "tests/support/log_capture.h"
#include "tests/support/own_uid.h"
#include "tests/support/run_async.h"
#include "tests/support/temp_dir.h"

namespace vesk::dev_light::align_command {
namespace {

namespace fs = std::filesystem;
using lane::PushOutcome;
using testing::FakeReply;
using testing::RecordedRequest;
using handlers::testing::describe;
using Files = std::map<std::string, std::string>;  // path -> content

constexpr std::string_view kCommit = "0123456789abcdef0123456789abcdef01234567";

std::vector<base::SnapshotFile> files_of(const Files& files) {
  std::vector<base::SnapshotFile> out;
  for (const auto& [path, content] : files) out.push_back({path, sha256_hex(content), content.size()});
  return out;
}

std::string manifest_hash_of(const Files& files) { return snapshot::manifest_hash(files_of(files)); }

// A manifest answer; `declared` overrides the stated hash.
std::string wrap_json(const Files& files, std::optional<std::string> commit, std::optional<std::string> declared = {}) {
  json::Array list;
  for (const auto& f : files_of(files)) {
    list.emplace_back(json::Object{{"path", json::Value(f.path)},
                                   {"sha256", json::Value(f.sha256)},
                                   {"size", json::Value(f.size)}});
  }
  json::Object manifest{{"manifestHash", json::Value(declared.value_or(manifest_hash_of(files)))},
                        {"files", json::Value(std::move(list))}};
  json::Object wrap{{"manifest", json::Value(std::move(manifest))}};
  if (commit) wrap.push_back("ref", json::Value(json::Object{{"canonicalCommitSha", json::Value(*commit)}}));
  return json::write_compact(json::Value(std::move(wrap)));
}

void write_file(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

std::optional<std::string> read_file(const fs::path& file) { return testing::TempDir::read(file); }

// The checkpoint as the lane gives it: the push measures the live tree.
// `as_owner`: measured as the root's owner, as the lane's push measures it.
struct TreeHashingPush {
  PushOutcome outcome{PushOutcome::Pushed{"c0ffee", std::nullopt, 1}};
  std::function<void()> during;
  int calls = 0;
  bool as_owner = false;
};

std::string tree_hash_as_owner(const std::string& root) {
  const platform::fd::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Result<platform::identity::FileIdentity> owner = platform::identity::owner_identity(fd.get());
  if (!owner) return "no owner: " + owner.error().message();
  Result<std::string> hash = platform::identity::run_as_owner(
      *owner, [&] { return snapshot::snapshot_workspace(root).manifest_hash; });
  return hash ? *hash : "not measured: " + hash.error().message();
}

boost::asio::awaitable<CheckpointPush> tree_hashing_push(TreeHashingPush* fake, Lane lane, bool, bool) {
  ++fake->calls;
  if (fake->during) fake->during();
  const std::string& root = lane->workspace_root();
  co_return CheckpointPush{fake->outcome,
                           fake->as_owner ? tree_hash_as_owner(root) : snapshot::snapshot_workspace(root).manifest_hash};
}

class DevLightAlign : public ::testing::Test {
 protected:
  DevLightAlign() {
    // The old base on disk with its pin; the target changes b.txt and adds c.txt.
    old_files = {{"a.txt", "alpha"}, {"b.txt", "beta"}};
    target_files = {{"a.txt", "alpha"}, {"b.txt", "beta 2"}, {"c.txt", "gamma"}};
    for (const auto& [p, c] : old_files) write_file(root / p, c);
    write_pin(manifest_hash_of(old_files));

    admit_root(root.string());
    testing::run_async(session->update([](session::GatewaySession& s) { s.capability_token = "cap"; }));

    lane = std::make_shared<lane::OverlayPusher>("p1", root.string(), std::nullopt);
    io_thread = std::thread([this] { io.run(); });
    serve();
  }
  ~DevLightAlign() override {
    work.reset();
    io_thread.join();
  }

  // The watch module admitted with the workspace root written as `written`.
  void admit_root(const std::string& written) {
    records::DesiredModule m;
    m.module_id = "vesk.dev_light_watch";
    m.project_id = "p1";
    m.module_config = *json::parse(R"({"workspaceRoot":")" + written + R"("})");
    testing::run_async(live->update([m](session::DevicePolicyState& s) { s.admitted_modules = {m}; }));
  }

  // The workspace moved to `to` (the folders above it made) and configured
  // there.
  void move_root(const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::rename(root, to);
    root = to;
    admit_root(root.string());
    lane = std::make_shared<lane::OverlayPusher>("p1", root.string(), std::nullopt);
  }

  void write_pin(const std::string& hash) {
    write_file(root / ".vesk-base-pin.json", R"({"canonicalManifestHash":")" + hash + R"("})");
  }

  // The gateway's mint and the session's manifests and blobs.
  void serve() {
    const std::string session_body = R"({"blobBaseUrl":")" + gw.base_url() + R"(/blobs","manifestUrl":")" +
                                     gw.base_url() + R"(/s/manifests/current","token":"sess","extra":1})";
    gw.route("POST", "/devices/*/alignment-session", FakeReply::json(200, session_body));
    gw.route("GET", "/s/manifests/*", testing::Responder([this](const RecordedRequest& r) {
               const std::string hash = r.path().substr(r.path().rfind('/') + 1);
               std::lock_guard lock(mu);
               if (hash == "current") return FakeReply::with_status(200, "{}");
               if (on_manifest) on_manifest(hash);
               const auto it = manifests.find(hash);
               return it == manifests.end() ? FakeReply::with_status(404, "") : FakeReply::json(200, it->second);
             }));
    gw.route("GET", "/blobs/*", testing::Responder([this](const RecordedRequest& r) {
               const std::string hash = r.path().substr(r.path().rfind('/') + 1);
               std::lock_guard lock(mu);
               if (on_blob) std::exchange(on_blob, nullptr)();
               const auto it = blobs.find(hash);
               return it == blobs.end() ? FakeReply::with_status(404, "") : FakeReply::with_status(200, it->second);
             }));
    publish(old_files, std::nullopt);
    publish(target_files, std::string(kCommit));
  }
  void publish(const Files& files, std::optional<std::string> commit, std::optional<std::string> as = {}) {
    std::lock_guard lock(mu);
    manifests[as.value_or(manifest_hash_of(files))] = wrap_json(files, std::move(commit));
    for (const auto& [p, c] : files) blobs[sha256_hex(c)] = c;
  }

  std::unique_ptr<DevLightWorkspaceAlignHandler> make(std::string gateway) {
    AlignContext context;
    context.gateway_base_url = std::move(gateway);
    context.policy_state = live;
    context.session = session;
    context.answer_costs = costs;
    context.io = &io;
    context.blocking = &pool;
    if (armed) {
      context.checkpointer = std::make_shared<LaneCheckpointer>(
          [this](std::string project) { return lookup(this, std::move(project)); },
          [this](Lane l, bool skip, bool announce) { return tree_hashing_push(&push, std::move(l), skip, announce); });
    }
    context.home = [] { return std::optional<std::string>("/home/dev"); };
    context.protected_sources = [] { return rules::ProtectedSources{}; };
    context.free_disk_space_for_test = [this](const fs::path&) -> Result<std::uint64_t> {
      if (on_free) std::exchange(on_free, nullptr)();
      return free;
    };
    auto h = DevLightWorkspaceAlignHandler::create(std::move(context));
    EXPECT_TRUE(h.ok()) << h.error().message();
    return std::move(h).value();
  }
  static boost::asio::awaitable<Lane> lookup(DevLightAlign* t, std::string project) {
    co_return project == "p1" ? t->lane : nullptr;
  }

  std::string payload(const std::string& id = "align-1") const {
    return R"({"alignmentId":")" + id + R"(","expectedBaseManifestHash":")" + manifest_hash_of(old_files) +
           R"(","targetBaseManifestHash":")" + manifest_hash_of(target_files) + R"("})";
  }

  std::string align(const std::string& body, std::optional<std::string> project = "p1",
                    std::optional<std::string> gateway = {}) {
    auto handler = make(gateway.value_or(gw.base_url()));
    command::DeviceCommand c;
    c.id = "cmd-1";
    c.kind = command::DeviceCommandKind::DevlightWorkspaceAlign;
    c.payload = *json::parse(body);
    c.project_id = std::move(project);
    return describe(testing::run_async(handler->handle(c, {})));
  }

  std::vector<RecordedRequest> mints() const { return gw.requests_to("POST", "/devices/*/alignment-session"); }

  testing::TempDir dir;
  fs::path base = fs::canonical(dir.path());
  fs::path root = base / "ws";
  Files old_files, target_files;
  std::mutex mu;
  std::map<std::string, std::string> manifests, blobs;
  testing::FakeGateway gw;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread io_thread;
  runtime::BlockingPool pool{2};
  std::shared_ptr<session::SharedDevicePolicyState> live = std::make_shared<session::SharedDevicePolicyState>();
  session::GatewaySessionHandle session = session::make_gateway_session("dev 1");
  std::shared_ptr<session::AnswerCosts> costs = std::make_shared<session::AnswerCosts>();
  Lane lane;
  TreeHashingPush push;
  bool armed = true;
  std::uint64_t free = std::uint64_t{1} << 40;
  // Run once: when the runner asks for the free space (after the size
  // measure), and at the first blob request.
  std::function<void()> on_free, on_blob;
  // Called on the gateway's thread with the hash of each manifest asked
  // for, before it is answered; set before the command runs.
  std::function<void(const std::string&)> on_manifest;
};

TEST_F(DevLightAlign, AlignsThenAnswersTheSameIdFromTheJournal) {
  write_file(root / "local.txt", "mine");
  const std::string observed_tree = snapshot::snapshot_workspace(root).manifest_hash;
  const std::string old_hash = manifest_hash_of(old_files), target_hash = manifest_hash_of(target_files);
  const std::string backup = (base / "ws.align-backup").string();

  const std::string fresh = R"({"alignmentId":"align-1","backupLocation":")" + backup +
                            R"(","checkpointReceiptId":"overlay:c0ffee","conflictPaths":[],)"
                            R"("counts":{"alreadyAligned":1,"conflicts":0,"deleted":0,"preserved":0,"updated":2},)"
                            R"("finalBaseManifestHash":")" + target_hash + R"(","observedBaseManifestHash":")" +
                            old_hash + R"(","observedTreeHash":")" + observed_tree + R"(","outcome":"aligned"})";
  EXPECT_EQ(align(payload()), "completed: " + fresh);

  // The new tree, its pin (with the commit) and journal; the old tree beside it.
  EXPECT_EQ(read_file(root / "b.txt"), "beta 2");
  EXPECT_EQ(read_file(root / "c.txt"), "gamma");
  EXPECT_EQ(read_file(root / "local.txt"), "mine");
  EXPECT_EQ(read_file(root / ".vesk-base-pin.json"),
            R"({"canonicalCommitSha":")" + std::string(kCommit) + R"(","canonicalManifestHash":")" + target_hash +
                R"("})");
  EXPECT_EQ(read_file(base / "ws.align-backup/b.txt"), "beta");
  EXPECT_TRUE(align::find_journal_by_alignment_id(root, "align-1"));
  EXPECT_EQ(push.calls, 1);

  // The mint: one "/" before devices, the device id one encoded segment.
  ASSERT_EQ(mints().size(), 1u);
  EXPECT_EQ(mints()[0].target, "/devices/dev%201/alignment-session");
  EXPECT_EQ(mints()[0].header("Authorization"), "Bearer cap");
  EXPECT_EQ(mints()[0].body, R"({"alignmentId":"align-1","projectSlug":"p1"})");
  const auto fetched = gw.requests_to("GET", "/s/manifests/*");
  ASSERT_GE(fetched.size(), 2u);
  EXPECT_EQ(fetched[0].target, "/s/manifests/" + target_hash);
  EXPECT_EQ(fetched[1].target, "/s/manifests/" + old_hash);
  EXPECT_EQ(fetched[0].header("Authorization"), "Bearer sess");

  // Again: from the journal, with no request and no push.
  gw.clear_requests();
  EXPECT_EQ(align(payload()), "completed: " + fresh);
  EXPECT_TRUE(gw.requests_to("POST", "/devices/*/alignment-session").empty());
  EXPECT_EQ(push.calls, 1);
}

TEST_F(DevLightAlign, AJournalOfAnotherVersionIsCaughtByTheRunnerAsAlreadyApplied) {
  ASSERT_TRUE(align(payload()).starts_with("completed: "));
  // The handler's lookup insists on version 1; the runner compares the id
  // alone and answers without a second swap.
  align::AlignJournal j = *align::read_align_journal(root);
  j.version = 2;
  write_file(root / ".vesk-align-journal.json", *align::write_align_journal(j));
  write_pin(manifest_hash_of(old_files));
  for (const auto& [p, c] : old_files) write_file(root / p, c);
  fs::remove(root / "c.txt");
  EXPECT_EQ(align(payload()), R"(completed: {"alignmentId":"align-1","backupLocation":")" +
                                  (base / "ws.align-backup").string() +
                                  R"(","checkpointReceiptId":"overlay:c0ffee","outcome":"already_applied"})");
  EXPECT_EQ(read_file(root / "b.txt"), "beta");
  EXPECT_EQ(push.calls, 2);
}

TEST_F(DevLightAlign, AConflictKeepsThePinAndTheReplayLeavesTheFinalHashOut) {
  write_file(root / "b.txt", "beta, changed here");
  const std::string out = align(payload());
  ASSERT_TRUE(out.starts_with("completed: ")) << out;
  const json::Value fresh = *json::parse(out.substr(11));
  EXPECT_EQ(fresh.find("outcome")->as_string(), "aligned_with_conflicts");
  ASSERT_NE(fresh.find("finalBaseManifestHash"), nullptr);
  EXPECT_TRUE(fresh.find("finalBaseManifestHash")->is_null());
  EXPECT_EQ(json::write_compact(*fresh.find("conflictPaths")), R"(["b.txt"])");
  EXPECT_EQ(read_file(root / "b.txt"), "beta, changed here");
  EXPECT_EQ(read_file(root / ".vesk-base-pin.json"),
            R"({"canonicalManifestHash":")" + manifest_hash_of(old_files) + R"("})");

  const std::string again = align(payload());
  ASSERT_TRUE(again.starts_with("completed: ")) << again;
  const json::Value replay = *json::parse(again.substr(11));
  EXPECT_EQ(replay.find("outcome")->as_string(), "aligned_with_conflicts");
  EXPECT_EQ(replay.find("finalBaseManifestHash"), nullptr);
}

// A target base naming a local file the walk leaves out (a secret, a log)
// finds no local side in the plan: the developer's file stays, a secret is
// never written, and the rest of the alignment goes through.
TEST_F(DevLightAlign, ATargetNamingAnUnmeasuredLocalFileLeavesItAsItWas) {
  int run = 0;
  for (const std::string path : {".env", ".env.local", "debug.log", ".env.example", "certs/site.pem"}) {
    fs::remove_all(base / "ws.align-backup");
    fs::remove(root / ".vesk-align-journal.json");
    fs::remove(root / "c.txt");
    write_file(root / "b.txt", "beta");
    write_pin(manifest_hash_of(old_files));
    target_files = {{"a.txt", "alpha"}, {"b.txt", "beta 2"}, {path, "the server's"}};
    publish(target_files, std::string(kCommit));
    write_file(root / path, "the developer's");

    const std::string out = align(payload("align-" + std::to_string(++run)));

    ASSERT_TRUE(out.starts_with("completed: ")) << path << ": " << out;
    EXPECT_EQ(json::parse(out.substr(11))->find("outcome")->as_string(), "aligned") << path;
    EXPECT_EQ(read_file(root / path), "the developer's") << path;
    EXPECT_EQ(read_file(root / "b.txt"), "beta 2") << path;
    EXPECT_NE(read_file(root / ".vesk-base-pin.json")->find(manifest_hash_of(target_files)), std::string::npos)
        << path;
  }
}

// A base file the walk never measures (a secret the materialisation left
// out, or one on disk) is no local deletion: a target that changes it is no
// conflict, and it is not written.
TEST_F(DevLightAlign, ABaseHoldingASecretFileIsAligned) {
  old_files = {{"a.txt", "alpha"}, {"b.txt", "beta"}, {".env.local", "X=1"}};
  target_files = {{"a.txt", "alpha"}, {"b.txt", "beta 2"}, {".env.local", "X=2"}};
  publish(old_files, std::nullopt);
  publish(target_files, std::string(kCommit));
  write_pin(manifest_hash_of(old_files));

  const std::string out = align(payload());

  ASSERT_TRUE(out.starts_with("completed: ")) << out;
  const json::Value result = *json::parse(out.substr(11));
  EXPECT_EQ(result.find("outcome")->as_string(), "aligned") << out;
  EXPECT_EQ(json::write_compact(*result.find("conflictPaths")), "[]");
  EXPECT_FALSE(fs::exists(root / ".env.local"));
  EXPECT_EQ(read_file(root / "b.txt"), "beta 2");
}

// A file the walk leaves out by its name, whatever it holds (an environment
// template, a certificate in a ".pem"), is never replaced by an alignment,
// even where it equals what the old base held and the new base changes it.
TEST_F(DevLightAlign, AFileLeftOutByNameIsNeverReplacedEvenWhereItMatchesTheOldBase) {
  const std::string certificate = "-----BEGIN CERTIFICATE-----\nMIIDdzCCAl+gAwIBAgIE\n-----END CERTIFICATE-----\n";
  old_files = {
      {"a.txt", "alpha"}, {"b.txt", "beta"}, {".env.example", "DB_PASSWORD=\n"}, {"certs/site.pem", certificate}};
  target_files = {{"a.txt", "alpha"},
                  {"b.txt", "beta 2"},
                  {".env.example", "DB_PASSWORD=changeme\n"},
                  {"certs/site.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"}};
  for (const auto& [path, content] : old_files) write_file(root / path, content);
  publish(old_files, std::nullopt);
  publish(target_files, std::string(kCommit));
  write_pin(manifest_hash_of(old_files));

  const std::string out = align(payload());

  ASSERT_TRUE(out.starts_with("completed: ")) << out;
  EXPECT_EQ(json::parse(out.substr(11))->find("outcome")->as_string(), "aligned") << out;
  EXPECT_EQ(read_file(root / ".env.example"), "DB_PASSWORD=\n");
  EXPECT_EQ(read_file(root / "certs/site.pem"), certificate);
  EXPECT_EQ(read_file(root / "b.txt"), "beta 2");
}

TEST_F(DevLightAlign, PayloadAndProjectRefusals) {
  const std::string prefix = "invalid: devlight.workspace.align payload invalid: ";
  const struct {
    std::string payload;
    std::string expected;
  } cases[] = {
      {R"({"alignmentId":"a","expectedBaseManifestHash":"b","targetBaseManifestHash":"c","extra":"d"})",
       prefix + "unknown field `extra`, expected one of `alignmentId`, `expectedBaseManifestHash`, "
                "`targetBaseManifestHash`"},
      {R"({"alignmentId":5,"expectedBaseManifestHash":"b","targetBaseManifestHash":"c"})",
       prefix + "invalid type: integer `5`, expected a string"},
      {R"(["a","b"])", prefix + "invalid length 2, expected struct AlignPayload with 3 elements"},
      {R"(["a","b","c","d"])", prefix + "invalid length 4, expected fewer elements in array"},
      {R"({"alignmentId":"a","alignmentId":"a","expectedBaseManifestHash":"b","targetBaseManifestHash":"c"})",
       prefix + "duplicate field `alignmentId`"},
      {"null", prefix + "invalid type: null, expected struct AlignPayload"},
  };
  for (const auto& c : cases) EXPECT_EQ(align(c.payload), c.expected) << c.payload;

  EXPECT_EQ(align(payload(), ""), "invalid: devlight.workspace.align requires command.project_id");
  EXPECT_EQ(align(payload(), std::nullopt), "invalid: devlight.workspace.align requires command.project_id");
  EXPECT_EQ(align(payload(), "p2"), "refused: devlight.workspace.align root is not authorized by the live module set");
  armed = false;
  EXPECT_EQ(align(payload()),
            "refused: devlight.workspace.align: nessun checkpoint dell'overlay disponibile — non allineo senza aver "
            "messo al sicuro cio' che c'e' adesso");
  EXPECT_TRUE(mints().empty());
}

TEST_F(DevLightAlign, TheMintAndTheManifestFetches) {
  // Trailing slashes of the gateway address.
  (void)align(payload(), "p1", gw.base_url() + "//");
  ASSERT_EQ(mints().size(), 1u);
  EXPECT_EQ(mints()[0].target, "/devices/dev%201/alignment-session");
  fs::remove(root / ".vesk-align-journal.json");

  // A long refusal body is quoted up to its first 200 characters.
  const std::string long_body = std::string(100, 'x') + std::string(4900, 'y');
  gw.route("POST", "/devices/*/alignment-session", FakeReply::with_status(403, long_body));
  EXPECT_EQ(align(payload("align-2")), "refused: devlight.workspace.align: mint rifiutato (HTTP 403 Forbidden): " +
                                           long_body.substr(0, 200));
  gw.route("POST", "/devices/*/alignment-session", FakeReply::json(200, R"({"token":"t"})"));
  EXPECT_EQ(align(payload("align-2")),
            "refused: devlight.workspace.align: mint: risposta malformata: "
            "missing field `blobBaseUrl` at line 1 column 13");

  // Both fetches failing: the old base's text.
  serve();
  {
    std::lock_guard lock(mu);
    manifests.clear();
  }
  EXPECT_EQ(align(payload("align-2")), "refused: devlight.workspace.align: manifest " + manifest_hash_of(old_files) +
                                           ": HTTP 404 Not Found");
  publish(old_files, std::nullopt);
  EXPECT_EQ(align(payload("align-2")), "refused: devlight.workspace.align: manifest " +
                                           manifest_hash_of(target_files) + ": HTTP 404 Not Found");

  testing::run_async(session->update([](session::GatewaySession& s) { s.capability_token.reset(); }));
  EXPECT_EQ(align(payload("align-2")), "refused: devlight.workspace.align: nessuna sessione di capability");
}

// The command's calls are counted with the session's answers: what they
// cost holds the next pull to the answer pace, and one that cannot be read
// backs the loop off. The mint has a mint's bound, far below a manifest's.
TEST_F(DevLightAlign, TheCommandsAnswersAreCountedWithTheSessionsAndTheMintHasItsOwnBound) {
  const std::string sound_mint = R"({"blobBaseUrl":")" + gw.base_url() + R"(/blobs","manifestUrl":")" +
                                 gw.base_url() + R"(/s/manifests/current","token":"sess"})";
  const std::string old_hash = manifest_hash_of(old_files);
  struct Case {
    const char* name;
    std::string mint;
    std::string old_manifest;  // set: the old base's answer
    std::string answer_starts;
    std::uint64_t unreadable;
    std::uint64_t least_values;
  };
  const Case cases[] = {
      {"sound", sound_mint, "", "completed: ", 0, 10},
      {"a mint past 256 KiB", R"({"blobBaseUrl":"b","manifestUrl":"m/x","token":")" + std::string(300'000, 't') + "\"}",
       "", "refused: devlight.workspace.align: mint della sessione irraggiungibile: ", 1, kMintAnswer.values},
      {"a manifest that is no manifest", sound_mint, R"({"manifest":{"files":{}}})",
       "refused: devlight.workspace.align: manifest " + old_hash + " malformato: ", 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root / ".vesk-align-journal.json");
    serve();
    gw.route("POST", "/devices/*/alignment-session", FakeReply::json(200, c.mint));
    if (!c.old_manifest.empty()) {
      std::lock_guard lock(mu);
      manifests[old_hash] = c.old_manifest;
    }
    costs->values = 0;
    costs->unreadable = 0;
    const std::string out = align(payload("align-" + std::string(c.name)));
    EXPECT_TRUE(out.starts_with(c.answer_starts)) << out.substr(0, 400);
    EXPECT_EQ(costs->unreadable.load(), c.unreadable);
    EXPECT_GE(costs->values.load(), c.least_values);
  }
}

// A manifest is read file by file: the most the read holds at once, the
// answer's text included, stays within a small multiple of what it keeps,
// where building the whole answer as a tree held several times that.
TEST_F(DevLightAlign, AManifestIsReadFileByFileWithinASmallMultipleOfWhatItKeeps) {
  if (!testing::HeapPeak::available()) GTEST_SKIP() << "needs the address sanitizer's allocator count";
  const transport::GatewayTransport road{gw.base_url(), http::Client::create().value(), costs};
  std::optional<FetchedManifest> kept;
  {
    testing::HeapPeak peak;
    {
      std::string body = R"({"ref":{"canonicalCommitSha":")" + std::string(kCommit) +
                         R"("},"manifest":{"manifestHash":"h","files":[)";
      for (int i = 0; i < 30'000; ++i) {
        if (i > 0) body += ',';
        body += R"({"path":"src/module-)" + std::to_string(i % 97) + "/file-" + std::to_string(i) +
                R"(.txt","sha256":")" + std::string(64, 'a') + R"(","size":)" + std::to_string(i) + "}";
      }
      body += "]}}";
      Result<FetchedManifest> read = read_manifest(road, body);
      ASSERT_TRUE(read.ok()) << read.error().message();
      kept = std::move(read).value();
    }
    ASSERT_EQ(kept->manifest.files.size(), 30'000u);
    EXPECT_EQ(kept->manifest.files[7].path, "src/module-7/file-7.txt");
    EXPECT_EQ(kept->canonical_commit_sha, std::string(kCommit));
    EXPECT_LT(peak.highest(), 3 * peak.now()) << "held at most " << peak.highest() << " bytes to keep " << peak.now();
  }
  EXPECT_GE(costs->values.load(), 30'000u * 7);
}

// A fetched manifest's files are charged to the process's peer memory as
// they are kept, held while the manifest is, and given back with it; files
// whose bytes are not free refuse the manifest with the memory's text.
TEST_F(DevLightAlign, AManifestsKeptFilesAreChargedToThePeerMemoryWhileKept) {
  const transport::GatewayTransport road{gw.base_url(), http::Client::create().value(), costs};
  std::string body = R"({"manifest":{"manifestHash":"h","files":[)";
  for (int i = 0; i < 20'000; ++i) {
    if (i > 0) body += ',';
    body += R"({"path":"src/module-)" + std::to_string(i % 97) + "/file-" + std::to_string(i) +
            R"(.txt","sha256":")" + std::string(64, 'a') + R"(","size":)" + std::to_string(i) + "}";
  }
  body += "]}}";
  runtime::PeerMemory& memory = runtime::PeerMemory::process();
  const std::uint64_t before = memory.in_use();
  {
    Result<FetchedManifest> kept = read_manifest(road, body);
    ASSERT_TRUE(kept.ok()) << kept.error().message();
    ASSERT_EQ(kept->manifest.files.size(), 20'000u);
    // Each file's slot and its texts' blocks.
    EXPECT_GE(memory.in_use(), before + 20'000u * (sizeof(base::SnapshotFile) + 2 * 24));
  }
  EXPECT_EQ(memory.in_use(), before);

  runtime::PeerBytes others = memory.try_reserve(memory.capacity() - before - (64u << 10));
  ASSERT_GT(others.bytes(), 0u);
  Result<FetchedManifest> refused = read_manifest(road, body);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(runtime::PeerMemoryErrc::Busy)) << refused.error().message();
  EXPECT_EQ(memory.in_use(), before + others.bytes());
}

// Readers of the process's budget asking for all of it, each queued on
// the budget (from whichever thread calls queue()) before queue() returns,
// and giving its bytes back as soon as it is served. Given up together when
// the test ends, or earlier by give_up().
class WholeBudgetWaiters {
 public:
  ~WholeBudgetWaiters() {
    give_up();
    for (auto& waiter : waiters_) waiter.thread.join();
  }

  void queue() {
    std::lock_guard lock(mu_);
    Waiter& waiter = waiters_.emplace_back();
    runtime::PeerMemory& memory = runtime::PeerMemory::process();
    boost::asio::co_spawn(
        waiter.io,
        [this, &memory]() -> boost::asio::awaitable<void> {
          auto waited = co_await runtime::first_of(memory.reserve(memory.capacity()), given_up_.wait());
          if (waited.index() == 0 && std::get<0>(waited).ok()) ++served_;
        },
        boost::asio::detached);
    // On the budget's queue (or served) once its ready work is run.
    waiter.io.poll();
    waiter.thread = std::thread([&io = waiter.io] { io.run(); });
  }
  void give_up() { given_up_.set(); }
  int queued() {
    std::lock_guard lock(mu_);
    return static_cast<int>(waiters_.size());
  }
  int served() const { return served_.load(); }

 private:
  struct Waiter {
    boost::asio::io_context io;
    std::thread thread;
  };
  std::mutex mu_;
  std::list<Waiter> waiters_;
  runtime::AsyncEvent given_up_;
  std::atomic<int> served_{0};
};

// The alignment's second manifest is asked for while it holds the first's
// files; a reader waiting at the head of the budget for all of it can be
// served only once those are given back, and the second read waits behind
// it. The alignment never waits for the second while it holds the first:
// it gives the first back, waits for the bytes of both holding nothing, and
// reads both again, a few rounds at most, then ends with the budget's text.
// Either way the waiter is served and the budget is given back whole.
TEST_F(DevLightAlign, TheSecondManifestIsNeverWaitedForWhileTheFirstIsHeld) {
  const std::string old_hash = manifest_hash_of(old_files), target_hash = manifest_hash_of(target_files);
  runtime::PeerMemory& memory = runtime::PeerMemory::process();
  const std::uint64_t before = memory.in_use();
  struct Case {
    std::string name;
    int rounds_with_a_waiter;  // the old base's reads a waiter is queued at
    bool completes;
  };
  for (const Case& c : {Case{"one waiter", 1, true}, Case{"a waiter at every round", 1000, false}}) {
    SCOPED_TRACE(c.name);
    WholeBudgetWaiters waiters;
    std::atomic<int> old_reads{0};
    on_manifest = [&](const std::string& hash) {
      if (hash == old_hash && old_reads++ < c.rounds_with_a_waiter) waiters.queue();
    };
    gw.clear_requests();
    std::future<std::string> aligning = std::async(std::launch::async, [&] { return align(payload()); });
    if (aligning.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the alignment waited for the second manifest holding the first: the waiter ahead of it was "
                       "never served";
      waiters.give_up();
    }
    const std::string out = aligning.get();
    on_manifest = nullptr;
    if (c.completes) {
      EXPECT_TRUE(out.starts_with("completed: ")) << out;
    } else {
      EXPECT_TRUE(out.starts_with("refused: devlight.workspace.align: manifest " + old_hash + " irraggiungibile: an "
                                  "answer of "))
          << out;
      EXPECT_NE(out.find(" bytes waits for the agent's peer memory ("), std::string::npos) << out;
    }
    EXPECT_GE(waiters.queued(), 1);
    EXPECT_EQ(waiters.served(), waiters.queued());
    // Both read again at each round; the target always first.
    std::vector<RecordedRequest> fetched = gw.requests_to("GET", "/s/manifests/*");
    std::erase_if(fetched, [](const RecordedRequest& r) { return r.target == "/s/manifests/current"; });
    ASSERT_EQ(fetched.size(), 2u * static_cast<std::size_t>(old_reads.load()));
    for (std::size_t i = 0; i < fetched.size(); ++i) {
      EXPECT_EQ(fetched[i].target, "/s/manifests/" + (i % 2 == 0 ? target_hash : old_hash)) << i;
    }
    EXPECT_EQ(memory.in_use(), before);
    // The next case starts on the old base again.
    if (out.starts_with("completed: ")) {
      fs::remove_all(root);
      fs::remove_all(base / "ws.align-backup");
      for (const auto& [p, content] : old_files) write_file(root / p, content);
      write_pin(old_hash);
    }
  }
}

// An alignment whose expected and target bases are one reads that manifest
// once and uses it for both.
TEST_F(DevLightAlign, OneManifestNamedTwiceIsReadOnce) {
  const std::string old_hash = manifest_hash_of(old_files);
  const std::string body = R"({"alignmentId":"align-1","expectedBaseManifestHash":")" + old_hash +
                           R"(","targetBaseManifestHash":")" + old_hash + R"("})";
  const std::string out = align(body);
  ASSERT_TRUE(out.starts_with("completed: ")) << out;
  const json::Value result = *json::parse(out.substr(11));
  EXPECT_EQ(result.find("outcome")->as_string(), "aligned");
  EXPECT_EQ(json::write_compact(*result.find("counts")),
            R"({"alreadyAligned":2,"conflicts":0,"deleted":0,"preserved":0,"updated":0})");
  std::vector<RecordedRequest> fetched = gw.requests_to("GET", "/s/manifests/*");
  std::erase_if(fetched, [](const RecordedRequest& r) { return r.target == "/s/manifests/current"; });
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].target, "/s/manifests/" + old_hash);
  EXPECT_EQ(read_file(root / "b.txt"), "beta");
  EXPECT_EQ(runtime::PeerMemory::process().in_use(), 0u);
}

TEST_F(DevLightAlign, ManifestAndPinChecks) {
  const std::string old_hash = manifest_hash_of(old_files), target_hash = manifest_hash_of(target_files);

  // The old base's manifest declares a hash its files do not give.
  {
    std::lock_guard lock(mu);
    manifests[old_hash] = wrap_json(old_files, std::nullopt, std::string(64, 'f'));
  }
  EXPECT_EQ(align(payload()), "refused: il manifest della base di partenza non e' coerente col proprio contenuto "
                              "(dichiara " + std::string(64, 'f') + ", i suoi file danno " + old_hash +
                                  ") — non allineo");

  // A consistent target manifest that is not the one named.
  publish(old_files, std::nullopt);
  const Files other = {{"z.txt", "zeta"}};
  publish(other, std::nullopt, target_hash);
  EXPECT_EQ(align(payload()), "refused: il manifest della base di DESTINAZIONE non e' quello nominato dal comando "
                              "(atteso " + target_hash + ", ricevuto " + manifest_hash_of(other) + ")");

  // An upper-case pin passes; an upper-case commit is left out of the new pin.
  std::string upper = old_hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  write_pin(upper);
  std::string upper_commit(kCommit);
  for (char& c : upper_commit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  publish(target_files, upper_commit);
  const std::string out = align(payload());
  ASSERT_TRUE(out.starts_with("completed: ")) << out;
  EXPECT_NE(out.find(R"("observedBaseManifestHash":")" + upper + "\""), std::string::npos);
  EXPECT_EQ(read_file(root / ".vesk-base-pin.json"), R"({"canonicalManifestHash":")" + target_hash + R"("})");
}

TEST_F(DevLightAlign, AMissingRootComesBackOnlyFromAnInterruptedSwap) {
  const fs::path backup = base / "ws.align-backup", staging = base / "ws.align-staging";

  // Neither root nor backup: refused at the pin.
  fs::rename(root, base / "elsewhere");
  EXPECT_EQ(align(payload()), "refused: il pin sul disco non e' quello atteso (atteso " +
                                  manifest_hash_of(old_files) + ", trovato nessuno)");

  // A backup beside a removed root, no swap to explain it: nothing moves.
  fs::rename(base / "elsewhere", backup);
  gw.clear_requests();
  testing::LogCapture quiet;
  const std::string refused = align(payload());
  EXPECT_EQ(quiet.count("allineamento interrotto"), 0);
  EXPECT_TRUE(refused.starts_with("retryable: la root " + root.string() + " manca e accanto c'e' il backup " +
                                  backup.string()))
      << refused;
  EXPECT_FALSE(fs::exists(root));
  EXPECT_TRUE(fs::exists(backup / "a.txt"));
  EXPECT_TRUE(mints().empty());

  // Stopped between the two renames: the staging journal names the backup.
  align::AlignJournal j;
  j.alignment_id = "align-0";
  j.target_base_manifest_hash = "t";
  j.backup = backup.string();
  write_file(staging / ".vesk-align-journal.json", *align::write_align_journal(j));
  testing::LogCapture logs;
  const std::string out = align(payload());
  EXPECT_TRUE(out.starts_with("completed: ")) << out;
  EXPECT_EQ(logs.count("allineamento interrotto: albero ripristinato dal backup prima di procedere root=" +
                       root.string()),
            1);
  EXPECT_EQ(read_file(root / "c.txt"), "gamma");
  EXPECT_FALSE(fs::exists(staging));
}

// A root configured with a trailing separator, or with "//" and "/./" on the
// way, names the same folder: it is aligned, beside itself.
TEST_F(DevLightAlign, ARootWrittenWithATrailingSeparatorIsAligned) {
  for (const std::string& written : {root.string() + "/", base.string() + "//./ws//"}) {
    admit_root(written);
    const std::string id = "align-" + std::to_string(written.size());
    const std::string out = align(payload(id));
    EXPECT_TRUE(out.starts_with("completed: ")) << written << ": " << out;
    EXPECT_EQ(read_file(root / "c.txt"), "gamma") << written;
    // The next alignment starts from the old base again.
    fs::remove_all(root);
    fs::rename(base / ("ws.align-backup"), root);
    write_pin(manifest_hash_of(old_files));
    fs::remove_all(root / ".vesk-align-journal.json");
  }
}

// The root is opened once, below its folder, without following a link: a
// root that is a link or no folder is refused before anything else.
TEST_F(DevLightAlign, ARootThatIsALinkOrAFileIsRefusedAsOpened) {
  fs::rename(root, base / "real");
  fs::create_directory_symlink(base / "real", root);
  EXPECT_EQ(align(payload()), "retryable: la radice " + root.string() +
                                  " e' un link, non una cartella: lo scambio sposterebbe il link e lascerebbe due "
                                  "alberi vivi");
  fs::remove(root);
  write_file(root, "a file");
  EXPECT_EQ(align(payload()), "retryable: la radice " + root.string() + " non e' una cartella");
  EXPECT_TRUE(mints().empty());
}

TEST_F(DevLightAlign, CheckpointRefusalsAndAMovedTree) {
  armed = true;
  lane = nullptr;
  EXPECT_EQ(align(payload()),
            "retryable: checkpoint dell'overlay non durabile: nessuna corsia dev-light armata per p1: il push non e' "
            "vivo, quindi non c'e' dove mettere al sicuro il lavoro — non allineo");

  // The lane watches the root through a link: same folder.
  fs::create_directory_symlink(root, base / "link");
  lane = std::make_shared<lane::OverlayPusher>("p1", (base / "link").string(), std::nullopt);
  push.outcome = {PushOutcome::NoChange{}};
  const std::string out = align(payload("align-nc"));
  EXPECT_NE(out.find(R"("checkpointReceiptId":"no-local-delta")"), std::string::npos) << out;

  // A file arriving between the measure and the checkpoint.
  fs::remove(root / ".vesk-align-journal.json");
  fs::remove_all(base / "ws.align-backup");
  write_pin(manifest_hash_of(old_files));
  for (const auto& [p, c] : old_files) write_file(root / p, c);
  fs::remove(root / "c.txt");
  const std::string before = snapshot::snapshot_workspace(root).manifest_hash;
  push.during = [this] { write_file(root / "new.txt", "late"); };
  const std::string moved = align(payload("align-mv"));
  const std::string after = snapshot::snapshot_workspace(root).manifest_hash;
  EXPECT_EQ(moved, "retryable: l'albero si e' mosso fra la misura e il checkpoint (misurato " + before +
                       ", messo al sicuro " + after + ") — non allineo");
}

TEST_F(DevLightAlign, CaseClashesAreTerminalAndSpaceRefusalsListStaleBackups) {
  target_files["Docs/A.md"] = "upper";
  target_files["docs/a.md"] = "lower";
  publish(target_files, std::string(kCommit));
  EXPECT_EQ(align(payload()), "refused: path che differiscono solo per maiuscole: [(\"Docs/A.md\", \"docs/a.md\")] "
                              "— vanno risolti a monte");
  EXPECT_FALSE(fs::exists(base / "ws.align-staging"));

  target_files.erase("Docs/A.md");
  publish(target_files, std::string(kCommit));
  write_file(base / "ws.align-backup-x1/f", std::string(10, 'f'));
  write_file(base / "ws.align-backup-x2/g", std::string(5, 'g'));
  free = 1;
  const auto measure = [](const fs::path& folder) {
    const platform::fd::UniqueFd measured(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return align::tree_bytes(measured.get());
  };
  const std::uint64_t tree = measure(root);
  // Sizes are the blocks the files take on disk.
  const std::uint64_t stale = measure(base / "ws.align-backup-x1") + measure(base / "ws.align-backup-x2");
  EXPECT_EQ(align(payload()), "retryable: spazio insufficiente: servono ~" + std::to_string(tree) +
                                  " byte, liberi 1. Allineamenti precedenti hanno lasciato 2 archivi per ~" +
                                  std::to_string(stale) + " byte: "
                                  "[\"" + (base / "ws.align-backup-x1").string() + "\", \"" +
                                  (base / "ws.align-backup-x2").string() + "\"]");
}

// An image that claims 16 TiB and holds nothing is read by no walk: the
// alignment answers, and the copy swapped in keeps it as holes. The
// workspace lies on a file system of its own with room for little, so that
// a copy filling holes fails at once.
TEST_F(DevLightAlign, ASixteenTebibyteSparseFileLeavesTheAlignmentAnswered) {
  const testing::ScopedTmpfs small(base, "64m");
  if (!small.mounted()) GTEST_SKIP() << "this process may not mount a file system";
  for (const auto& [p, c] : old_files) write_file(root / p, c);
  write_pin(manifest_hash_of(old_files));
  const off_t size = off_t{16} << 40;
  {
    const platform::fd::UniqueFd image(::open((root / "huge.img").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(image);
    ASSERT_EQ(::ftruncate(image.get(), size), 0);
  }
  const std::string answer = align(payload());
  EXPECT_NE(answer.find(R"("outcome":"aligned")"), std::string::npos) << answer;
  EXPECT_EQ(read_file(root / "c.txt"), "gamma");
  struct stat st {};
  ASSERT_EQ(::lstat((root / "huge.img").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, size);
  EXPECT_LT(st.st_blocks, 64);
}

// Every file below `folder` with its content, links and folders by kind.
Files tree_of(const fs::path& folder) {
  Files out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), folder).string();
    if (it->is_symlink()) {
      out[rel] = "link";
    } else if (it->is_directory()) {
      out[rel] = "folder";
    } else {
      out[rel] = *read_file(it->path());
    }
  }
  return out;
}

// The developer owns the folder above the workspace and exchanges it with a
// link to a folder the agent must not write (atomically, renameat2) while
// the size is measured, and back at the first blob request: the names lead
// there only while the run would open them. The run keeps to the folders it
// opened and judged at the start: the other folder receives nothing.
TEST_F(DevLightAlign, AParentExchangedForALinkMidAlignmentLeadsNothingOutside) {
  const fs::path dev = base / "dev", projects = dev / "projects", shop = projects / "shop";
  move_root(shop);

  // The protected folder holds a tree the walk measures the same.
  const fs::path protected_folder = base / "protected";
  for (const auto& [p, c] : old_files) write_file(protected_folder / "shop" / p, c);
  write_file(protected_folder / "shop" / ".vesk-base-pin.json", *read_file(shop / ".vesk-base-pin.json"));
  const Files protected_before = tree_of(protected_folder);
  fs::create_directory_symlink(protected_folder, dev / "elsewhere");
  const auto exchange = [&] {
    ASSERT_EQ(::renameat2(AT_FDCWD, projects.c_str(), AT_FDCWD, (dev / "elsewhere").c_str(), RENAME_EXCHANGE), 0);
  };
  on_free = exchange;
  on_blob = exchange;

  const std::string out = align(payload());

  EXPECT_FALSE(on_free || on_blob) << "both exchanges made";
  EXPECT_EQ(tree_of(protected_folder), protected_before);
  EXPECT_TRUE(fs::is_symlink(dev / "elsewhere"));
  // The workspace the run judged is the one aligned.
  ASSERT_TRUE(out.starts_with("completed: ")) << out;
  EXPECT_EQ(read_file(shop / "b.txt"), "beta 2");
  EXPECT_EQ(read_file(shop / "c.txt"), "gamma");
  EXPECT_EQ(read_file(projects / "shop.align-backup" / "b.txt"), "beta");
}

// The developer, as themselves, replaces the folder above their workspace
// with a link to root's folders holding a workspace of the root's name,
// before the command: the alignment is refused before any session is
// minted, and nothing is written there.
TEST_F(DevLightAlign, AFolderAboveTheRootRePointedByItsDeveloperIsRefusedAndNothingWrittenThere) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a developer";
  const uid_t kDev = testing::own_test_uid(0);
  const fs::path dev = base / "dev", projects = dev / "projects", shop = projects / "shop";
  move_root(shop);
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
  for (const auto& e : fs::recursive_directory_iterator(dev)) ASSERT_EQ(::lchown(e.path().c_str(), kDev, kDev), 0);
  ASSERT_EQ(::chown(dev.c_str(), kDev, kDev), 0);

  // Root's folders, holding a workspace of the root's name that would align.
  const fs::path system = base / "system";
  for (const auto& [p, c] : old_files) write_file(system / "shop" / p, c);
  write_file(system / "shop" / ".vesk-base-pin.json", *read_file(shop / ".vesk-base-pin.json"));
  const Files system_before = tree_of(system);
  ASSERT_TRUE(testing::run_as_user(kDev, kDev, [&] {
    return ::rename(projects.c_str(), (dev / "projects.mine").c_str()) == 0 &&
           ::symlink(system.c_str(), projects.c_str()) == 0;
  }));

  EXPECT_EQ(align(payload()), "refused: devlight.workspace.align: workspace root " + shop.string() +
                                  " refused: link " + projects.string() + " is not owned by root");
  EXPECT_EQ(tree_of(system), system_before);
  EXPECT_TRUE(mints().empty());
}

// A file only root may read stands in the developer's workspace (a tool
// run as root left it). The alignment measures the tree, its journal and
// its pin as the developer, as the lane's checkpoint does: the file is
// neither read for them nor part of the tree either measure sees, so the
// two agree, the workspace is aligned, and the file stays as it was.
TEST_F(DevLightAlign, AFileOnlyRootMayReadIsMeasuredAsTheDeveloperDoesAndStays) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a developer";
  const uid_t kDev = vesk::testing::own_test_uid(0);
  const fs::path dev = base / "dev", shop = dev / "shop";
  move_root(shop);
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
  write_file(shop / "build.lock", "root's own");
  for (const auto& e : fs::recursive_directory_iterator(dev)) ASSERT_EQ(::lchown(e.path().c_str(), kDev, kDev), 0);
  ASSERT_EQ(::chown(dev.c_str(), kDev, kDev), 0);
  ASSERT_EQ(::chown((shop / "build.lock").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod((shop / "build.lock").c_str(), 0600), 0);
  push.as_owner = true;

  const std::string out = align(payload());

  ASSERT_TRUE(out.starts_with("completed: ")) << out;
  EXPECT_EQ(read_file(shop / "b.txt"), "beta 2");
  EXPECT_EQ(read_file(shop / "c.txt"), "gamma");
  EXPECT_EQ(read_file(shop / "build.lock"), "root's own");
  struct stat st {};
  ASSERT_EQ(::stat((shop / "build.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace vesk::dev_light::align_command

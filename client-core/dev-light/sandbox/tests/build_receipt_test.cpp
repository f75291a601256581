/*
 * Exercises the build receipt, a JSON file kept in the project folder above the workspace that
 * tells how a build job stands. The tests follow it from the derivation of its folder, through
 * writes ordered by snapshot_seq, to the step that turns a job's outcome into the next receipt,
 * and last to the waiter that polls a fake gateway and rewrites the file. The waiter tests draw
 * their time from a fake clock moved by InstantSleeper, so minutes of polling pass at once and the
 * disk can be sampled between polls. Tests about file ownership skip unless run as root.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <thread>
#include <vector>

#include "client-core/dev-light/sandbox/build_receipt.h"
#include "client-core/dev-light/sandbox/project_dir.h"
#include "client-core/dev-light/sandbox/tests/repointed_folder.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/support/as_user.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_async.h"
#include "tests/support/temp_dir.h"

namespace vesk::dev_light::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::FakeGateway;
using testing::FakeReply;
using testing::LogCapture;
using testing::TempDir;

// The star takes the place of the job id, so one route serves whichever job a test polls.
constexpr char kJobPath[] = "/up/builder-jobs/*";

// Sleeps end at once; the clock moves by the asked time and each wait runs
// a hook, so a test sees the receipt as it stood before every sleep.
class InstantSleeper final : public runtime::Sleeper {
 public:
  explicit InstantSleeper(FakeClock& clock) : clock_(clock) {}
  const Clock& clock() const override { return clock_; }
  // The wait is recorded and the hook run before the clock moves, so the hook acts at the time of
  // the poll that just ended. Nothing is awaited, so a long run of polls takes no real time.
  boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) override {
    waits.push_back(d);
    if (on_sleep) on_sleep();
    clock_.advance(d);
    co_return;
  }
  std::vector<std::chrono::steady_clock::duration> waits;
  std::function<void()> on_sleep;

 private:
  // A reference, so the clock must outlive the sleeper; the users below declare the clock first.
  FakeClock& clock_;
};

// Two calls with the same seq give equal receipts, which lets a test compare a whole file with
// receipt(2). The optional reason_code and source_detail stay unset.
BuildReceipt receipt(std::uint64_t seq) {
  BuildReceipt r;
  r.project = "p1";
  r.builder_job_id = "job-1";
  r.snapshot_seq = seq;
  r.composed_manifest_hash = std::string(64, 'e');
  r.state = "queued";
  r.observed_at = "2026-01-01T00:00:00+00:00";
  return r;
}

// A missing file and one that does not parse both give nothing. Callers that dereference the
// result at once rely on a whole receipt being there.
std::optional<BuildReceipt> on_disk(const fs::path& folder) {
  auto text = TempDir::read(folder / "build-receipt.json");
  if (!text) return std::nullopt;
  auto r = json::read_text<BuildReceipt>(*text);
  if (!r.ok()) return std::nullopt;
  return std::move(*r);
}

// The refusals come in a fixed order, seen where a path breaks more than one rule: "/workspace"
// lacks both the slug and dev-light, and the slug is reported. "/p1/workspace" gets past the slug
// and fails on what lies above it. The slug matches without regard to case and keeps the path's
// spelling (P1 for p1), while the leaf must be exactly "workspace".
TEST(ProjectDir, DerivesTheFolderAboveTheWorkspace) {
  const struct {
    const char* root;
    const char* project;
    const char* result;  // the folder, or the refusal text
  } cases[] = {
      {"/h/.vesk/dev-light/p1/workspace", "p1", "/h/.vesk/dev-light/p1"},
      {"/h/.vesk/dev-light/P1/workspace/", "p1", "/h/.vesk/dev-light/P1"},
      {"rel/dev-light/p1/workspace", "p1", "workspace_root is not absolute"},
      {"/h/.vesk/dev-light/p1/Workspace", "p1", "workspace_root leaf is not 'workspace'"},
      {"/h/.vesk/dev-light/p2/workspace", "p1", "workspace_root parent does not match the project slug"},
      {"/workspace", "p1", "workspace_root parent does not match the project slug"},
      {"/h/.vesk/devlight/p1/workspace", "p1", "expected \xE2\x80\xA6/.vesk/dev-light/<project>/workspace"},
      {"/p1/workspace", "p1", "expected \xE2\x80\xA6/.vesk/dev-light/<project>/workspace"},
  };
  for (const auto& c : cases) {
    auto dir = project_dir(c.root, c.project);
    EXPECT_EQ(dir.ok() ? dir->string() : dir.error().message(), c.result) << c.root;
  }
}

TEST(BuildReceiptFile, FirstReceiptTextHasNoAbsentMembers) {
  TempDir dir;
  // Neither "a" nor "p1" exists yet, so the write has to create the whole chain of folders.
  const fs::path folder = dir / "a" / "p1";
  ASSERT_EQ(write_build_receipt(folder, receipt(3)).value(), ReceiptWrite::Written);
  // The text is pinned byte for byte: two-space indent, member order, no newline at the end. The
  // unset reason_code and source_detail leave no member behind, not even a null.
  EXPECT_EQ(TempDir::read(folder / "build-receipt.json"),
            "{\n  \"apiVersion\": \"vesk.dev-light-build-receipt/v1\",\n  \"project\": \"p1\",\n"
            "  \"builderJobId\": \"job-1\",\n  \"snapshotSeq\": 3,\n  \"composedManifestHash\": \"" +
                std::string(64, 'e') +
                "\",\n  \"state\": \"queued\",\n  \"terminal\": false,\n"
                "  \"observedAt\": \"2026-01-01T00:00:00+00:00\"\n}");
  // One entry in the folder means the write left no helper file beside the receipt.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator{}), 1);
}

TEST(BuildReceiptFile, LowerSequenceThanOnDiskIsSkipped) {
  TempDir dir;
  ASSERT_EQ(write_build_receipt(dir.path(), receipt(5)).value(), ReceiptWrite::Written);
  EXPECT_EQ(write_build_receipt(dir.path(), receipt(4)).value(), ReceiptWrite::Skipped);
  EXPECT_EQ(on_disk(dir.path())->snapshot_seq, 5u);
  // An equal sequence must go through, because the waiter rewrites the receipt of its own snapshot
  // with each new state. A rule of "strictly greater" would freeze it at "queued".
  EXPECT_EQ(write_build_receipt(dir.path(), receipt(5)).value(), ReceiptWrite::Written);
  EXPECT_EQ(write_build_receipt(dir.path(), receipt(6)).value(), ReceiptWrite::Written);

  // A mark in front still orders; a file that does not parse counts as none.
  dir.write("build-receipt.json", "\xEF\xBB\xBF" + build_receipt_text(receipt(9)));
  EXPECT_EQ(write_build_receipt(dir.path(), receipt(8)).value(), ReceiptWrite::Skipped);
  // Valid JSON, but without the other members it does not read as a receipt. Its 99 therefore
  // holds nothing back, and even sequence 1 is written over it.
  dir.write("build-receipt.json", R"({"snapshotSeq":99})");
  EXPECT_EQ(write_build_receipt(dir.path(), receipt(1)).value(), ReceiptWrite::Written);
}

// The builder sizes its texts; the receipt is written no larger than its
// reader takes, so a newer receipt is never lost to an older one.
TEST(BuildReceiptFile, TheBuildersTextsAreCutSoTheReaderTakesTheReceipt) {
  // Uncut, the three texts alone would come to 900,000 bytes.
  TempDir dir;
  VerdettoBuild verdict;
  verdict.state = std::string(300'000, 's');
  verdict.reason_code = std::string(300'000, 'r');
  verdict.source_detail = std::string(300'000, 'd');
  const BuildReceipt next = next_build_receipt(receipt(5), verdict, "2026-01-01T00:00:02+00:00");
  EXPECT_LE(build_receipt_text(next).size(), kMaxReceiptBytes);
  ASSERT_EQ(write_build_receipt(dir.path(), next).value(), ReceiptWrite::Written);
  // This skip is the real proof: the writer had to read sequence 5 back to refuse 4. A receipt too
  // large for its reader would count as none, and the older one would be written.
  EXPECT_EQ(write_build_receipt(dir.path(), receipt(4)).value(), ReceiptWrite::Skipped);
  ASSERT_TRUE(on_disk(dir.path()).has_value());
  EXPECT_EQ(on_disk(dir.path())->snapshot_seq, 5u);

  // A receipt past what the reader takes (an id the gateway sized) is
  // refused, and the one on disk stays.
  BuildReceipt huge = receipt(6);
  // This receipt does not pass through next_build_receipt, and the writer does not shorten the id
  // to make it fit. It fails while being turned into text, before the file on disk is touched.
  huge.builder_job_id = std::string(70'000, 'j');
  auto written = write_build_receipt(dir.path(), huge);
  ASSERT_FALSE(written.ok());
  EXPECT_TRUE(written.error().message().starts_with("serializzazione: ")) << written.error().message();
  EXPECT_EQ(on_disk(dir.path())->snapshot_seq, 5u);
}

TEST(BuildReceiptFile, FailuresCarryTheirStep) {
  TempDir dir;
  // A plain file in the place of a parent folder makes mkdir fail for root too, which a permission
  // bit would not.
  dir.write("file", "x");
  auto blocked = write_build_receipt(dir / "file" / "p1", receipt(1));
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message().rfind("mkdir ricevuta: ", 0), 0u) << blocked.error().message();

  // This also creates p2, so the write gets past its mkdir step and fails at the rename.
  fs::create_directories(dir / "p2" / "build-receipt.json" / "x");  // a folder cannot be renamed over
  auto rename = write_build_receipt(dir / "p2", receipt(1));
  ASSERT_FALSE(rename.ok());
  EXPECT_EQ(rename.error().message().rfind("rename ricevuta: ", 0), 0u) << rename.error().message();
}

// The project's folder is reached by the trusted way: a link its developer
// put in its place is neither read through nor written through.
TEST(BuildReceiptFile, AProjectFolderItsDeveloperRePointedIsRefusedAndNothingWrittenThere) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link away";
  TempDir dir;
  // Resolving the temporary path first keeps a link of the system's own out of the way, so the
  // link that is met is the planted one and the message can be compared whole.
  const fs::path base = fs::canonical(dir.path());
  ASSERT_TRUE(repoint_project_folder(base));
  auto refused = write_build_receipt(base / "dev/p1", receipt(1));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "mkdir ricevuta: workspace root " + (base / "dev/p1").string() +
                                           " refused: link " + (base / "dev/p1").string() + " is not owned by root");
  // The error alone would not show that nothing was created before the refusal, so the folder is
  // looked at as well.
  EXPECT_TRUE(fs::is_empty(base / "system"));
}

// The receipt is for the developer's own tools: read and written as the
// user the project folder belongs to, it is theirs and readable by them,
// and a file there they could not read tells the agent nothing either.
TEST(BuildReceiptFile, TheReceiptIsTheDevelopersAndReadAsThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a developer";
  TempDir dir;
  TwoHomes homes;
  ASSERT_TRUE(two_homes(fs::canonical(dir.path()), homes));
  const fs::path file = homes.mine / "build-receipt.json";

  ASSERT_EQ(write_build_receipt(homes.mine, receipt(1)).value(), ReceiptWrite::Written);
  // lstat looks at the entry itself, so a link standing in for the receipt could not pass with its
  // target's owner and mode.
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kDeveloper);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Mode 0644 does not help if a folder above bars the way, so the access is also tried as the
  // developer.
  EXPECT_TRUE(testing::run_as_user(kDeveloper, kDeveloper, [&] { return ::access(file.c_str(), R_OK) == 0; }));

  // A receipt only root may read, claiming a later sequence: not the
  // developer's to read, so it holds nothing back.
  fs::remove(file);
  // The old file is removed first so that this one is created anew and belongs to root; writing
  // into the old one would keep the developer as its owner.
  dir.write(fs::relative(file, dir.path()).string(), build_receipt_text(receipt(99)));
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  // Had the 99 been read, 2 would be skipped. Written shows that the look at the old receipt was
  // made as the developer, not as root.
  EXPECT_EQ(write_build_receipt(homes.mine, receipt(2)).value(), ReceiptWrite::Written);
  EXPECT_EQ(on_disk(homes.mine)->snapshot_seq, 2u);
}

TEST(BuildReceiptFile, RacingWritersLeaveAWholeReceiptOfTheHighestSequence) {
  TempDir dir;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  // A file that is not there yet is no tear, so the reader counts just the texts that are present
  // and do not parse.
  std::thread reader([&] {
    while (!done) {
      auto text = TempDir::read(dir / "build-receipt.json");
      if (text && !json::read_text<BuildReceipt>(*text).ok()) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (std::uint64_t seq = 1; seq <= 50; ++seq) {
        // Gives every write its own sequence and interleaves the writers: writer 0 goes 4, 8, up
        // to 200, and writer 3 goes 7, 11, up to 203. Some writes lose the race and are skipped,
        // which still counts as ok.
        BuildReceipt r = receipt(seq * 4 + w);
        r.source_detail = std::string(2000, static_cast<char>('a' + w));  // long enough to tear
        EXPECT_TRUE(write_build_receipt(dir.path(), r).ok());
      }
    });
  }
  // The order matters: the reader must run while there are writers, and it loops until done is
  // set, so joining it earlier would hang.
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  // 50 * 4 + 3 = 203, the last write of writer 3, whichever thread happens to finish last.
  EXPECT_EQ(on_disk(dir.path())->snapshot_seq, 50u * 4 + 3);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

// The three outcomes differ in what they keep. A verdict replaces both texts, even with nothing;
// an unsupported job keeps both; a failure replaces the reason and keeps the source detail. The
// base has both set, so that keeping and clearing can be told apart.
TEST(BuildReceiptUpdate, OutcomesReplaceStateAndKeepWhatTheyShould) {
  BuildReceipt base = receipt(1);
  base.reason_code = "old";
  base.source_detail = "src";
  const auto next = [&](BuildJobOutcome o) { return next_build_receipt(base, o, "T"); };

  const BuildReceipt v = next(VerdettoBuild{"running", false, std::nullopt, std::nullopt});
  EXPECT_EQ(v.state, "running");
  EXPECT_FALSE(v.reason_code);
  EXPECT_FALSE(v.source_detail);
  EXPECT_EQ(v.observed_at, "T");

  // The receipt stays non-terminal here, although the waiter stops polling on this outcome.
  const BuildReceipt u = next(BuildJobUnsupported{});
  EXPECT_EQ(std::tie(u.state, u.terminal, u.reason_code, u.source_detail),
            std::make_tuple(std::string("unsupported"), false, std::optional<std::string>("old"),
                            std::optional<std::string>("src")));
  const BuildReceipt f = next(BuildJobFailure{"HTTP 503"});
  EXPECT_EQ(std::tie(f.state, f.reason_code, f.source_detail),
            std::make_tuple(std::string("indeterminate"), std::optional<std::string>("HTTP 503"),
                            std::optional<std::string>("src")));
  // The identity of the receipt must survive every step, since later writes are ordered by its
  // sequence.
  EXPECT_EQ(std::tie(f.project, f.builder_job_id, f.snapshot_seq),
            std::tie(base.project, base.builder_job_id, base.snapshot_seq));
}

// Drives await_build_job against the fake gateway with a sleeper that does not wait, while the
// receipt lives in a temporary folder.
class BuildJobWaiter : public ::testing::Test {
 protected:
  BuildJobWatch watch() {
    return BuildJobWatch{{gw_.base_url(), http::Client::create().value(), costs_},
                         gw_.base_url() + "/up",
                         "tok-1",
                         dir_.path()};
  }
  // Runs the waiter on the first receipt and keeps each version of the
  // receipt that was on disk when the waiter went to sleep.
  void run(BuildReceipt first = receipt(1)) {
    // The receipt has to be on disk before the waiter starts, as the hook below dereferences what
    // it reads there.
    ASSERT_EQ(write_build_receipt(dir_.path(), first).value(), ReceiptWrite::Written);
    sleeper_.on_sleep = [&] { seen_.push_back(*on_disk(dir_.path())); };
    testing::run_async(await_build_job(watch(), first, sleeper_));
  }

  FakeGateway gw_;
  // What the polls' answers cost, counted with the session's.
  std::shared_ptr<session::AnswerCosts> costs_ = std::make_shared<session::AnswerCosts>();
  TempDir dir_;
  // This is 2026-01-01T00:00:00 UTC, the observed_at of receipt(), so the times the waiter writes
  // can be worked out from the waits.
  FakeClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(1'767'225'600))};
  // Declared after clock_, because members are built in order and this one binds to the clock.
  InstantSleeper sleeper_{clock_};
  std::vector<BuildReceipt> seen_;
};

TEST_F(BuildJobWaiter, FollowsTheJobUntilTerminal) {
  // One answer for each poll, in order. The four that do not end the job are each followed by a
  // sleep; the fifth is terminal and is not.
  gw_.script("GET", kJobPath,
             {FakeReply::with_status(503, "busy"), FakeReply::with_status(404), FakeReply::json(200, ""),
              FakeReply::json(200, R"({"state":"building","terminal":false,"reasonCode":"r","sourceDetail":"s"})"),
              FakeReply::json(200, R"({"state":"failed","terminal":true,"sourceDetail":"why","x":1})")});
  run();

  ASSERT_EQ(seen_.size(), 4u);
  EXPECT_EQ(seen_[0].reason_code, "HTTP 503");
  EXPECT_EQ(seen_[1].reason_code, "HTTP 404");  // a 404 after the first poll is a failure
  EXPECT_EQ(seen_[2].reason_code, "stato di build illeggibile");
  EXPECT_EQ(seen_[2].state, "indeterminate");
  EXPECT_EQ(seen_[3].state, "building");
  EXPECT_EQ(seen_[3].reason_code, "r");
  const BuildReceipt last = *on_disk(dir_.path());
  EXPECT_EQ(last.state, "failed");
  EXPECT_TRUE(last.terminal);
  // The "r" of the verdict before is gone, because the last one carries no reasonCode. Its unknown
  // member x does not make it unreadable.
  EXPECT_FALSE(last.reason_code);
  EXPECT_EQ(last.source_detail, "why");
  // Four waits of two seconds after 00:00:00 give 00:00:08.
  EXPECT_EQ(last.observed_at, "2026-01-01T00:00:08+00:00");
  EXPECT_EQ(sleeper_.waits, std::vector<std::chrono::steady_clock::duration>(4, std::chrono::seconds(2)));

  const auto sent = gw_.requests_to("GET", kJobPath);
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-1");
  // The empty 2xx is unreadable, and the verdicts' values are counted.
  EXPECT_EQ(costs_->unreadable.load(), 1u);
  // The two readable verdicts have four members each, eight in all.
  EXPECT_GE(costs_->values.load(), 8u);
}

// A 404 is taken as "no such service" just on the first poll: the waiter writes "unsupported" and
// ends without a sleep. Later in a run the same status is a failure, and polling goes on.
TEST_F(BuildJobWaiter, FirstAnswer404MeansUnsupportedAndEnds) {
  gw_.route("GET", kJobPath, FakeReply::with_status(404));
  run();
  EXPECT_EQ(on_disk(dir_.path())->state, "unsupported");
  EXPECT_TRUE(sleeper_.waits.empty());
  EXPECT_EQ(gw_.requests_to("GET", kJobPath).size(), 1u);
}

TEST_F(BuildJobWaiter, GivesUpAfterNinetyPolls) {
  gw_.route("GET", kJobPath, FakeReply::json(200, R"({"state":"building","terminal":false})"));
  run();
  EXPECT_EQ(gw_.requests_to("GET", kJobPath).size(), 90u);
  // The waiter sleeps after the last poll too, hence as many waits as requests. Giving up then
  // replaces the "building" state with "indeterminate" and a reason of its own.
  EXPECT_EQ(sleeper_.waits.size(), 90u);
  const BuildReceipt last = *on_disk(dir_.path());
  EXPECT_EQ(last.state, "indeterminate");
  EXPECT_EQ(last.reason_code, "ancora in costruzione quando ho smesso di aspettare");
}

TEST_F(BuildJobWaiter, StopsWithoutWritingOnceANewerReceiptOwnsTheFile) {
  gw_.route("GET", kJobPath, FakeReply::json(200, R"({"state":"building","terminal":false})"));
  BuildReceipt first = receipt(1);
  ASSERT_EQ(write_build_receipt(dir_.path(), first).value(), ReceiptWrite::Written);
  // Does not use run(), which would install its own hook. Poll 1 writes "building" at sequence 1,
  // the hook then puts sequence 2 on disk, and the write after poll 2 is skipped, which ends the
  // waiter: two requests.
  sleeper_.on_sleep = [&] { (void)write_build_receipt(dir_.path(), receipt(2)); };
  testing::run_async(await_build_job(watch(), first, sleeper_));
  EXPECT_EQ(gw_.requests_to("GET", kJobPath).size(), 2u);
  EXPECT_EQ(on_disk(dir_.path()), receipt(2));
}

TEST_F(BuildJobWaiter, JobIdIsOneEncodedPathSegment) {
  gw_.route("GET", "/up/builder-jobs/*", FakeReply::with_status(404));
  BuildReceipt first = receipt(1);
  // Unencoded, the slash would split the id into path segments and the question mark would start a
  // query. The dots stay as they are, harmless once the slash after them is %2F.
  first.builder_job_id = "../a b?x";
  run(first);
  const auto sent = gw_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/up/builder-jobs/..%2Fa%20b%3Fx");
}

TEST(RecordBuildReceipt, WritesQueuedAndStartsTheWaiterOnlyWithAJob) {
  FakeGateway gw;
  gw.route("GET", kJobPath, FakeReply::json(200, R"({"state":"done","terminal":true})"));
  TempDir dir;
  const fs::path folder = dir / ".vesk" / "dev-light" / "p1";
  FakeClock clock;
  InstantSleeper sleeper(clock);
  boost::asio::io_context io;
  LogCapture logs;

  // The sleeper is passed as a pointer and the waiter runs on io, so both must live until io.run()
  // returns.
  BuildReceiptLane lane{"p1", folder / "workspace", {gw.base_url(), http::Client::create().value()}, io.get_executor(),
                        &sleeper};
  // Without a job id there is nothing to follow, so not even the folder is created.
  record_build_receipt(lane, std::nullopt, 1, std::string(64, 'e'), gw.base_url() + "/up", "t");
  EXPECT_FALSE(fs::exists(folder));

  record_build_receipt(lane, "job-1", 1, std::string(64, 'e'), gw.base_url() + "/up", "t");
  // The queued receipt is written before the call returns. The waiter is merely started, and its
  // poll happens once io runs below.
  EXPECT_EQ(on_disk(folder)->state, "queued");
  io.run();
  EXPECT_EQ(on_disk(folder)->state, "done");

  // The parent "elsewhere" is not the slug p1, so no folder can be derived. The caller gets no
  // error from this; the log line is the trace it leaves.
  lane.workspace_root = dir / "elsewhere" / "workspace";
  record_build_receipt(lane, "job-1", 1, std::string(64, 'e'), gw.base_url() + "/up", "t");
  EXPECT_EQ(logs.count("ricevuta di build: percorso non derivabile (workspace_root parent does not match the "
                       "project slug)"),
            1);
}

}  // namespace
}  // namespace vesk::dev_light::sandbox

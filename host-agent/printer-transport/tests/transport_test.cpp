#include "host-agent/printer-transport/transport.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "base/digest/digest.h"
#include "base/runtime/blocking_pool.h"
#include "base/runtime/runtime.h"
#include "base/runtime/stop_request.h"
#include "base/runtime/unless_stopped.h"
#include "base/runtime/sleep.h"
#include "base/time/clock.h"
#include "host-agent/printer-transport/printer_state.h"
#include "platform/fs/own_places.h"
#include "tests/support/byte_span.h"
#include "tests/support/own_uid.h"
#include "tests/support/run_async.h"
#include "tests/support/temp_dir.h"

namespace vesk::printer_transport {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

using vesk::testing::bytes_of;

Result<SendOutcome> send_text(PrinterTransport& t, std::string_view text, std::string_view id = "cmd-1") {
  return testing::run_async(send(t, bytes_of(text), id));
}

TEST(ArtifactFileName, KeepsLettersDigitsAndHyphensAndReplacesEachOtherCharacter) {
  struct Case {
    std::string id;
    std::string name;
  };
  const Case cases[] = {
      {"a/b..c", "a_b__c.print"},
      {"cmd-42_X", "cmd-42_X.print"},
      {"caf\xC3\xA9", "caf_.print"},         // one non-ASCII letter, one "_"
      {"\xF0\x9F\x96\xA8!", "__.print"},      // a four-byte character and "!"
      {"..", "__.print"},
      {" ", "_.print"},
      {"a\xFF", "a_.print"},                  // a stray byte counts as one character
      {"", "unknown-command.print"},
  };
  for (const auto& c : cases) EXPECT_EQ(artifact_file_name(c.id), c.name) << c.id;
}

TEST(MisconfiguredTransport, FailsEveryJobWithItsStoredErrorAndShowsItsLabel) {
  auto t = make_misconfigured_transport(
      "tcp:<missing-host>", Error(PrinterErrorKind::PrinterOffline, "PRINTER_MODE=tcp requires PRINTER_TCP_HOST"));
  EXPECT_EQ(describe(*t), "tcp:<missing-host>");
  for (int i = 0; i < 2; ++i) {
    auto r = send_text(*t, "job");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(error_kind(r.error()), PrinterErrorKind::PrinterOffline);
    EXPECT_EQ(r.error().message(), "PRINTER_MODE=tcp requires PRINTER_TCP_HOST");
  }
  auto queue = make_misconfigured_transport("winspool:X", Error(PrinterErrorKind::QueueMissing, "gone"));
  EXPECT_EQ(error_kind(send_text(*queue, "").error()), PrinterErrorKind::QueueMissing);
}

class FileTransports : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = runtime::Runtime::create({.workers = 1});
    ASSERT_TRUE(made.ok());
    rt = std::move(*made);
  }
  std::unique_ptr<PrinterTransport> file_transport(const std::filesystem::path& target) {
    return make_file_transport(target, pool, rt->io().get_executor(), sleeper);
  }

  // Where a job waits for its device; it outlives the pool, whose thread
  // may wait on it.
  std::unique_ptr<runtime::Runtime> rt;
  TempDir tmp;
  runtime::BlockingPool pool{1};
  FakeClock clock;
  runtime::FakeSleeper sleeper{clock};
};

// A FIFO whose reader never reads: once its buffer is full, writes stall,
// as on a printer device that stopped taking bytes.
struct StalledDevice {
  explicit StalledDevice(const std::filesystem::path& p) : path(p) {
    if (::mkfifo(path.c_str(), 0600) == 0) reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~StalledDevice() { release(); }
  // The reader goes: a write still waiting fails at once.
  void release() {
    if (reader >= 0) ::close(reader);
    reader = -1;
  }
  std::filesystem::path path;
  int reader = -1;
};

// More than a FIFO holds.
const std::string kLargeJob(1 << 20, 'x');

TEST_F(FileTransports, FileModeReplacesThePreviousJobInPlace) {
  const auto target = tmp / "lp0";
  auto t = file_transport(target);
  EXPECT_EQ(describe(*t), "file:" + target.string());

  auto first = send_text(*t, "first job, longer");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->bytes_written, 17u);
  EXPECT_FALSE(first->artifact.has_value());
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);

  auto second = send_text(*t, "second");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(TempDir::read(target), "second");
  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // written in place, as a device node must be
}

TEST_F(FileTransports, FileModeReportsTheSystemError) {
  const auto target = tmp / "missing" / "lp0";
  auto t = file_transport(target);
  auto r = send_text(*t, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(error_kind(r.error()), PrinterErrorKind::PrinterOffline);
  EXPECT_EQ(r.error().message(), "file transport write failed for " + target.string() + ": folder " +
                                     target.parent_path().string() + " cannot be examined: No such file or directory");
  // Still usable once the path works.
  std::filesystem::create_directory(tmp / "missing");
  EXPECT_TRUE(send_text(*t, "x").ok());
}

TEST_F(FileTransports, FileModeFailsAtOnceOnAFifoWithoutAReader) {
  const auto fifo = tmp / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto t = file_transport(fifo);
  auto r = send_text(*t, "job");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(error_kind(r.error()), PrinterErrorKind::PrinterOffline);
  EXPECT_EQ(r.error().message(), "file transport write failed for " + fifo.string() + ": No such device or address");
}

TEST_F(FileTransports, FileModeGivesUpOnAStalledDeviceAtTheWriteLimitAndFreesItsThread) {
  // A reader that never reads: the FIFO's buffer fills and the write stalls,
  // as on a printer device that stopped taking bytes.
  const auto fifo = tmp / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto t = file_transport(fifo);
  const std::string job(1 << 20, 'x');  // more than the FIFO holds
  auto result = std::async(std::launch::async, [&] { return send_text(*t, job); });

  while (sleeper.sleeping() == 0) {
    ASSERT_EQ(result.wait_for(1ms), std::future_status::timeout) << "ended before its limit";
  }
  sleeper.advance(29999ms);
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout) << "still writing";
  sleeper.advance(1ms);
  auto r = result.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(error_kind(r.error()), PrinterErrorKind::PrinterOffline);
  EXPECT_EQ(r.error().message(), "file transport write failed for " + fifo.string() + ": timed out");

  // The pool's one thread is free again for the next job.
  auto other = file_transport(tmp / "lp0");
  EXPECT_TRUE(send_text(*other, "next").ok());
  ::close(reader);
}

// A device that stalls and then takes bytes again gets the whole job: the
// task waits for room as often as it needs.
TEST_F(FileTransports, FileModeWaitsForAStalledDeviceToTakeBytesAgain) {
  StalledDevice device(tmp / "fifo");
  ASSERT_GE(device.reader, 0);
  auto t = file_transport(device.path);
  auto result = std::async(std::launch::async, [&] { return send_text(*t, kLargeJob); });
  // Reads only once the job has filled the FIFO, then to its end (the
  // writer's close).
  std::this_thread::sleep_for(50ms);
  std::string taken;
  char buffer[16384];
  for (;;) {
    pollfd readable{device.reader, POLLIN, 0};
    if (::poll(&readable, 1, 10000) != 1) {
      ADD_FAILURE() << "the job stopped writing after " << taken.size() << " bytes";
      device.release();
      break;
    }
    const ssize_t n = ::read(device.reader, buffer, sizeof buffer);
    if (n <= 0) break;
    taken.append(buffer, static_cast<std::size_t>(n));
  }
  auto r = result.get();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->bytes_written, kLargeJob.size());
  EXPECT_EQ(taken, kLargeJob);
}

// The limit passes at any moment of the job: before its task waits for the
// device, as the wait begins, during it. The job fails "timed out" at once
// and the pool's one thread is free for the next job while the device
// still takes nothing.
TEST_F(FileTransports, FileModeGivesUpAtAnyMomentOfTheDevicesWaitAndFreesItsThread) {
  int n = 0;
  for (const auto after : {0us, 50us, 200us, 1000us, 5000us, 50000us}) {
    SCOPED_TRACE(::testing::Message() << "limit " << after.count() << " us after the job began");
    StalledDevice device(tmp / ("fifo" + std::to_string(n++)));
    ASSERT_GE(device.reader, 0);
    auto t = file_transport(device.path);
    auto result = std::async(std::launch::async, [&] { return send_text(*t, kLargeJob); });
    while (sleeper.sleeping() == 0) std::this_thread::sleep_for(10us);
    std::this_thread::sleep_for(after);
    sleeper.advance(30s);
    if (result.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the job did not end at its limit";
      device.release();
    }
    auto r = result.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "file transport write failed for " + device.path.string() + ": timed out");

    auto next = std::async(std::launch::async, [&] { return send_text(*file_transport(tmp / "lp0"), "next"); });
    if (next.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the pool's thread still waits on the device";
      device.release();
    }
    EXPECT_TRUE(next.get().ok());
  }
}

// The agent's stop cuts a print waiting on its device: the print stays cut
// (its caller sees no outcome, never "timed out"), and the device's wait
// ends with it, though the limit never passed.
TEST_F(FileTransports, FileModeCutByItsCallerEndsTheDevicesWaitAndFreesItsThread) {
  StalledDevice device(tmp / "fifo");
  ASSERT_GE(device.reader, 0);
  auto t = file_transport(device.path);
  runtime::StopRequest stop;
  auto result = std::async(std::launch::async, [&] {
    return testing::run_async(runtime::unless_stopped(&stop, send(*t, bytes_of(kLargeJob), "c1")));
  });
  while (sleeper.sleeping() == 0) std::this_thread::sleep_for(1ms);
  // The task has filled the FIFO and waits for it.
  std::this_thread::sleep_for(20ms);
  stop.request();
  if (result.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the cut did not end the job";
    device.release();
  }
  EXPECT_FALSE(result.get().has_value());

  auto next = std::async(std::launch::async, [&] { return send_text(*file_transport(tmp / "lp0"), "next"); });
  if (next.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the pool's thread still waits on the device";
    device.release();
  }
  EXPECT_TRUE(next.get().ok());
}

// A character device that always takes bytes: the job is written whole
// without a wait.
TEST_F(FileTransports, FileModeWritesAWholeJobToACharacterDevice) {
  auto r = send_text(*file_transport("/dev/null"), kLargeJob);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->bytes_written, kLargeJob.size());
}

TEST_F(FileTransports, FileModeWritesNothingOnceTheJobHasFailedAtItsLimit) {
  // The pool's one thread is busy past the limit: the job fails without
  // having started, and must not print later when the thread comes free.
  std::promise<void> release;
  boost::asio::post(pool, [gate = release.get_future().share()] { gate.wait(); });
  const auto target = tmp / "lp0";
  auto t = file_transport(target);
  auto result = std::async(std::launch::async, [&] { return send_text(*t, "late job"); });
  while (sleeper.sleeping() == 0) std::this_thread::sleep_for(1ms);
  sleeper.advance(30s);
  auto r = result.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "file transport write failed for " + target.string() + ": timed out");

  release.set_value();
  pool.join();
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(FileTransports, ArtifactModeCreatesTheFolderAndOneFilePerCommand) {
  const auto dir = tmp / "out" / "artifacts";
  auto t = make_artifact_transport(dir, pool);
  EXPECT_EQ(describe(*t), "artifact:" + dir.string());

  auto first = send_text(*t, "first", "a/b..c");
  ASSERT_TRUE(first.ok()) << first.error().message();
  const auto file = dir / "a_b__c.print";
  ASSERT_TRUE(first->artifact.has_value());
  EXPECT_EQ(first->artifact->path, file.string());
  EXPECT_EQ(first->artifact->sha256, sha256_hex(std::string_view("first")));
  EXPECT_EQ(first->bytes_written, 5u);

  auto second = send_text(*t, "second", "a/b..c");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->artifact->sha256, sha256_hex(std::string_view("second")));
  EXPECT_EQ(TempDir::read(file), "second");

  ASSERT_TRUE(send_text(*t, "", "").ok());
  EXPECT_EQ(TempDir::read(dir / "unknown-command.print"), "");

  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a_b__c.print", "unknown-command.print"}));  // no temporary left
}

TEST_F(FileTransports, ArtifactModeReplacesALinkPlantedAtTheArtifactName) {
  const auto victim = tmp.write("victim.txt", "keep me");
  std::filesystem::create_directory(tmp / "out");
  std::filesystem::create_symlink(victim, tmp / "out" / "c1.print");
  auto t = make_artifact_transport(tmp / "out", pool);
  ASSERT_TRUE(send_text(*t, "job", "c1").ok());
  EXPECT_EQ(TempDir::read(victim), "keep me");
  EXPECT_FALSE(std::filesystem::is_symlink(tmp / "out" / "c1.print"));
  EXPECT_EQ(TempDir::read(tmp / "out" / "c1.print"), "job");
}

TEST_F(FileTransports, ArtifactModeNamesTheFolderOrFileThatFailed) {
  const auto blocker = tmp.write("blocker", "a file, not a folder");
  auto under_file = make_artifact_transport(blocker / "sub", pool);
  auto r = send_text(*under_file, "x", "c1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(error_kind(r.error()), PrinterErrorKind::PrinterOffline);
  EXPECT_EQ(r.error().message().rfind("artifact dir not usable " + (blocker / "sub").string() + ": ", 0), 0u)
      << r.error().message();

  std::filesystem::create_directories(tmp / "out" / "c2.print");  // a folder where the artifact goes
  auto t = make_artifact_transport(tmp / "out", pool);
  auto w = send_text(*t, "x", "c2");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message().rfind("artifact write failed for " + (tmp / "out" / "c2.print").string() + ": ", 0),
            0u)
      << w.error().message();
}

// Another user re-points a name on the way, or owns what stands at the
// name: the job fails as an unreachable printer and nothing of theirs is
// written. Root's own link at the name (a device's link) is followed.
TEST_F(FileTransports, FileModeReachesItsTargetOnlyByAWayNoOtherUserMayChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link or a file away";
  const uid_t kOther = vesk::testing::own_test_uid(0);
  const auto victim = tmp.write("private/victim", "keep me");
  const auto base = tmp / "printer";
  std::filesystem::create_directories(base / "real");

  struct Case {
    const char* what;
    std::filesystem::path target;
    std::function<void()> plant;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"another user's link at the name", base / "real" / "lp-link",
       [&] {
         std::filesystem::create_symlink(victim, base / "real" / "lp-link");
         ASSERT_EQ(::lchown((base / "real" / "lp-link").c_str(), kOther, kOther), 0);
       },
       "link " + (base / "real" / "lp-link").string() + " is not owned by root"},
      {"another user's link on the way", base / "way" / "victim",
       [&] {
         std::filesystem::create_directory_symlink(victim.parent_path(), base / "way");
         ASSERT_EQ(::lchown((base / "way").c_str(), kOther, kOther), 0);
       },
       "link " + (base / "way").string() + " is not owned by root"},
      {"another user's file at the name", base / "real" / "theirs",
       [&] {
         tmp.write("printer/real/theirs", "keep me");
         ASSERT_EQ(::chown((base / "real" / "theirs").c_str(), kOther, kOther), 0);
       },
       "file " + (base / "real" / "theirs").string() + " is owned by user " + std::to_string(kOther) +
           ", not by root, the agent's user or the user the way to it belongs to"},
      {"a new file in a folder others may write", base / "shared" / "lp0",
       [&] {
         std::filesystem::create_directory(base / "shared");
         ASSERT_EQ(::chmod((base / "shared").c_str(), 01777), 0);
       },
       "folder " + (base / "shared").string() + " is writable by group or others: no file is made there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    auto t = file_transport(c.target);
    auto r = send_text(*t, "job");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(error_kind(r.error()), PrinterErrorKind::PrinterOffline);
    EXPECT_EQ(r.error().message(), "file transport write failed for " + c.target.string() + ": " + c.reason);
  }
  EXPECT_EQ(TempDir::read(victim), "keep me");
  EXPECT_EQ(TempDir::read(base / "real" / "theirs"), "keep me");
  EXPECT_FALSE(std::filesystem::exists(base / "shared" / "lp0"));

  // Root's link at the name, as the system's device links are, is followed
  // to the device.
  std::filesystem::create_symlink("/dev/null", base / "real" / "by-id");
  auto device = file_transport(base / "real" / "by-id");
  auto r = send_text(*device, "job");
  EXPECT_TRUE(r.ok()) << r.error().message();
}

TEST_F(FileTransports, ArtifactModeMakesNothingThroughAWayAnotherUserMayChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link away";
  const uid_t kOther = vesk::testing::own_test_uid(0);
  const auto elsewhere = tmp / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  std::filesystem::create_directory_symlink(elsewhere, tmp / "spool");
  ASSERT_EQ(::lchown((tmp / "spool").c_str(), kOther, kOther), 0);
  auto t = make_artifact_transport(tmp / "spool" / "out", pool);
  auto r = send_text(*t, "job", "c1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "artifact dir not usable " + (tmp / "spool" / "out").string() + ": link " +
                                     (tmp / "spool").string() + " is not owned by root");
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));

  // A folder others may write is no artifact folder, sticky or not.
  std::filesystem::create_directory(tmp / "shared");
  ASSERT_EQ(::chmod((tmp / "shared").c_str(), 01777), 0);
  auto shared = make_artifact_transport(tmp / "shared", pool);
  auto s = send_text(*shared, "job", "c1");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "artifact dir not usable " + (tmp / "shared").string() + ": folder " +
                                     (tmp / "shared").string() + " is writable by group or others");
  EXPECT_TRUE(std::filesystem::is_empty(tmp / "shared"));
}

// The artifact folder is reached by the one way to a root a setting names:
// missing folders below a user's folder are made as that user, never as
// root in their tree, and a folder of the agent's own is no artifact
// folder: nothing is written there.
TEST_F(FileTransports, ArtifactModeMakesItsFolderAsItsOwnerAndNeverInAPlaceOfTheAgents) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder as another user";
  const uid_t kOther = vesk::testing::own_test_uid(0);
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const auto home = tmp / "home";
  std::filesystem::create_directory(home);
  ASSERT_EQ(::chown(home.c_str(), kOther, kOther), 0);
  auto t = make_artifact_transport(home / "print" / "out", pool);
  ASSERT_TRUE(send_text(*t, "job", "c1").ok());
  struct stat st {};
  for (const auto& made : {home / "print", home / "print" / "out"}) {
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOther) << made;
    EXPECT_EQ(st.st_mode & 07777, 0750u) << made;
  }

  const auto state = tmp / "state";
  std::filesystem::create_directory(state);
  auto places = std::make_shared<platform::fs::OwnPlaces>();
  places->add_folder(state);
  platform::fs::install_own_places(places);
  for (const auto& dir : {state, state / "artifacts"}) {
    auto own = make_artifact_transport(dir, pool);
    auto r = send_text(*own, "job", "c1");
    ASSERT_FALSE(r.ok()) << dir;
    EXPECT_EQ(r.error().message().rfind("artifact dir not usable " + dir.string() + ": protected-overlap: ", 0), 0u)
        << r.error().message();
  }
  platform::fs::install_own_places(nullptr);
  EXPECT_TRUE(std::filesystem::is_empty(state));
}

// A file target at one of the agent's own places, or in one of its
// folders, is refused before anything is opened there: a print job never
// truncates and overwrites the agent's settings or state.
TEST_F(FileTransports, FileModeNeverWritesAtOrInAPlaceOfTheAgents) {
  const auto state = tmp / "state";
  std::filesystem::create_directory(state);
  tmp.write("state/config.json", "{}");
  tmp.write("settings.env", "KEEP=1");
  auto places = std::make_shared<platform::fs::OwnPlaces>();
  places->add_folder(state);
  places->add_file(tmp / "settings.env");
  platform::fs::install_own_places(places);
  for (const auto& target : {state / "config.json", state / "lp0", tmp / "settings.env"}) {
    auto t = file_transport(target);
    auto r = send_text(*t, "job");
    ASSERT_FALSE(r.ok()) << target;
    EXPECT_NE(r.error().message().find("protected-overlap: "), std::string::npos) << r.error().message();
  }
  platform::fs::install_own_places(nullptr);
  EXPECT_EQ(TempDir::read(state / "config.json"), "{}");
  EXPECT_FALSE(std::filesystem::exists(state / "lp0"));
  EXPECT_EQ(TempDir::read(tmp / "settings.env"), "KEEP=1");
  // Beside them, the printer's own file is written as ever.
  EXPECT_TRUE(send_text(*file_transport(tmp / "lp0"), "job").ok());
}

// Records the order in which jobs hold the printer.
class RecordingTransport final : public PrinterTransport {
 public:
  explicit RecordingTransport(std::vector<std::string>& log) : log_(log) {}
  std::string describe() const override { return "test:"; }
  boost::asio::awaitable<Result<SendOutcome>> send(std::span<const std::uint8_t> bytes,
                                                   std::string_view id) override {
    log_.push_back("start " + std::string(id));
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    log_.push_back("end " + std::string(id));
    co_return SendOutcome{std::nullopt, bytes.size()};
  }

 private:
  std::vector<std::string>& log_;
};

TEST(PrinterState, JobsHoldThePrinterOneAtATimeInArrivalOrder) {
  std::vector<std::string> log;
  PrinterState printer(std::make_unique<RecordingTransport>(log));
  auto job = [&printer](std::string id) -> boost::asio::awaitable<void> {
    auto held = co_await printer.lock();
    auto r = co_await send(held.transport(), {}, id);
    EXPECT_TRUE(r.ok());
  };
  boost::asio::io_context io;
  for (const char* id : {"a", "b", "c"}) boost::asio::co_spawn(io, job(id), boost::asio::detached);
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"start a", "end a", "start b", "end b", "start c", "end c"}));
}

}  // namespace
}  // namespace vesk::printer_transport

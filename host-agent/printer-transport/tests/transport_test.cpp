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
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "base/digest/digest.h"
#include "base/runtime/blocking_pool.h"
#include "base/runtime/sleep.h"
#include "base/time/clock.h"
#include "host-agent/printer-transport/printer_state.h"
#include "tests/support/run_async.h"
#include "tests/support/temp_dir.h"

namespace vesk::printer_transport {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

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
  TempDir tmp;
  runtime::BlockingPool pool{1};
  FakeClock clock;
  runtime::FakeSleeper sleeper{clock};
};

TEST_F(FileTransports, FileModeReplacesThePreviousJobInPlace) {
  const auto target = tmp / "lp0";
  auto t = make_file_transport(target, pool, sleeper);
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
  auto t = make_file_transport(target, pool, sleeper);
  auto r = send_text(*t, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(error_kind(r.error()), PrinterErrorKind::PrinterOffline);
  EXPECT_EQ(r.error().message(), "file transport write failed for " + target.string() + ": No such file or directory");
  // Still usable once the path works.
  std::filesystem::create_directory(tmp / "missing");
  EXPECT_TRUE(send_text(*t, "x").ok());
}

TEST_F(FileTransports, FileModeFailsAtOnceOnAFifoWithoutAReader) {
  const auto fifo = tmp / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto t = make_file_transport(fifo, pool, sleeper);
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
  auto t = make_file_transport(fifo, pool, sleeper);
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
  auto other = make_file_transport(tmp / "lp0", pool, sleeper);
  EXPECT_TRUE(send_text(*other, "next").ok());
  ::close(reader);
}

TEST_F(FileTransports, FileModeWritesNothingOnceTheJobHasFailedAtItsLimit) {
  // The pool's one thread is busy past the limit: the job fails without
  // having started, and must not print later when the thread comes free.
  std::promise<void> release;
  boost::asio::post(pool, [gate = release.get_future().share()] { gate.wait(); });
  const auto target = tmp / "lp0";
  auto t = make_file_transport(target, pool, sleeper);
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

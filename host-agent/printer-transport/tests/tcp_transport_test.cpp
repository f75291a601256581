#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>

#include <chrono>
#include <atomic>
#include <future>
#include <thread>

#include "base/runtime/sleep.h"
#include "base/time/clock.h"
#include "host-agent/printer-transport/transport.h"
#include "tests/support/byte_span.h"
#include "tests/support/descriptors.h"
#include "tests/support/run_async.h"
#include "tests/fake-printer/fake_tcp_printer.h"

namespace vesk::printer_transport {
namespace {

using namespace std::chrono_literals;
using testing::FakeTcpPrinter;
using testing::UnansweringPort;

using vesk::testing::bytes_of;

std::unique_ptr<PrinterTransport> tcp_to(std::string host, std::uint16_t port, runtime::Sleeper& sleeper,
                                         std::chrono::milliseconds write_timeout = 30s) {
  TcpTarget target;
  target.host = std::move(host);
  target.port = port;
  target.write_timeout = write_timeout;
  return make_tcp_transport(std::move(target), sleeper);
}

// Counts the limits a job starts, so a test knows which one it is moving.
class CountingSleeper final : public runtime::Sleeper {
 public:
  explicit CountingSleeper(runtime::Sleeper& inner) : inner_(inner) {}
  const Clock& clock() const override { return inner_.clock(); }
  boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) override {
    ++calls;
    return inner_.sleep_for(duration);
  }
  std::atomic<int> calls{0};

 private:
  runtime::Sleeper& inner_;
};

// A loopback port with nothing listening on it.
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(TcpTransport, DeliversEveryByteAndClosesTheConnection) {
  FakeTcpPrinter printer;
  auto t = tcp_to("127.0.0.1", printer.port(), runtime::real_sleeper());
  EXPECT_EQ(describe(*t), "tcp:127.0.0.1:" + std::to_string(printer.port()));

  std::string job(200000, '\0');
  for (std::size_t i = 0; i < job.size(); ++i) job[i] = static_cast<char>(i * 7);
  auto r = testing::run_async(send(*t, bytes_of(job), "c1"), 2);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->bytes_written, job.size());
  EXPECT_FALSE(r->artifact.has_value());
  ASSERT_TRUE(printer.wait_for_jobs(1, 5s));
  EXPECT_EQ(printer.jobs()[0].size(), job.size());
  EXPECT_TRUE(printer.jobs()[0] == job);

  auto empty = testing::run_async(send(*t, {}, "c2"));
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_EQ(empty->bytes_written, 0u);
  ASSERT_TRUE(printer.wait_for_jobs(2, 5s));
  EXPECT_EQ(printer.jobs()[1], "");
}

TEST(TcpTransport, APrinterThatTalksBackStillGetsTheWholeJob) {
  // The printer's status byte sits unread when the job has been written; a
  // close at that point resets the connection and drops what is still on
  // its way through the printer's small window.
  FakeTcpPrinter printer(FakeTcpPrinter::Behaviour::Talkative);
  auto t = tcp_to("127.0.0.1", printer.port(), runtime::real_sleeper());
  std::string job(14450, '\0');
  for (std::size_t i = 0; i < job.size(); ++i) job[i] = static_cast<char>('a' + i % 26);
  for (int round = 0; round < 3; ++round) {
    auto r = testing::run_async(send(*t, bytes_of(job), "c1"), 2);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->bytes_written, job.size());
    ASSERT_TRUE(printer.wait_for_jobs(round + 1, 5s));
    EXPECT_EQ(printer.jobs()[round].size(), job.size());
    EXPECT_TRUE(printer.jobs()[round] == job);
  }
}

TEST(TcpTransport, APrinterThatResetsTheConnectionFailsTheJob) {
  FakeTcpPrinter printer(FakeTcpPrinter::Behaviour::ResetOnData);
  auto t = tcp_to("127.0.0.1", printer.port(), runtime::real_sleeper());
  auto r = testing::run_async(send(*t, bytes_of("a short receipt"), "c1"), 2);
  ASSERT_FALSE(r.ok()) << "a reset is not a delivered job";
  EXPECT_EQ(error_kind(r.error()), PrinterErrorKind::PrinterOffline);
  const std::string prefix = "tcp write failed for 127.0.0.1:" + std::to_string(printer.port()) + ": ";
  EXPECT_EQ(r.error().message().rfind(prefix, 0), 0u) << r.error().message();
}

// Waiting for the printer to end the connection is bounded by the write
// limit. A printer that never ends it has the job when it has acknowledged
// every byte by then (a failure would have the job printed again); one
// that still holds bytes unacknowledged does not.
TEST(TcpTransport, AtTheWriteLimitAJobIsWrittenOnlyWhenThePrinterAcknowledgedEveryByte) {
  struct Case {
    std::string name;
    FakeTcpPrinter::Behaviour behaviour;
    std::size_t size;
    bool written;
  };
  const Case cases[] = {
      {"reads the job and keeps its side open", FakeTcpPrinter::Behaviour::KeepOpen, 20000, true},
      // More than its small receive buffer takes: the rest waits with us.
      {"stops reading", FakeTcpPrinter::Behaviour::NeverRead, 256 * 1024, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTcpPrinter printer(c.behaviour);
    FakeClock clock;
    runtime::FakeSleeper fake(clock);
    CountingSleeper sleeper(fake);
    auto t = tcp_to("127.0.0.1", printer.port(), sleeper);
    const std::string job(c.size, 'j');
    auto result =
        std::async(std::launch::async, [&] { return testing::run_async(send(*t, bytes_of(job), "c1")); });

    // The second limit is the write's; the connect's has been dropped by then.
    while (sleeper.calls < 2 || fake.sleeping() == 0) {
      ASSERT_EQ(result.wait_for(1ms), std::future_status::timeout) << "ended before its limit";
    }
    if (c.written) {
      ASSERT_TRUE(printer.wait_for_jobs(1, 5s));  // the printer has it all, our end included
    }
    fake.advance(29999ms);
    EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout) << "still waiting for the printer";
    fake.advance(1ms);
    auto r = result.get();
    if (c.written) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->bytes_written, job.size());
      EXPECT_EQ(printer.jobs()[0], job);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(),
                "tcp write failed for 127.0.0.1:" + std::to_string(printer.port()) + ": timed out");
    }
  }
}

// A printer (or whatever answers at its address) that keeps sending while
// the job waits for its end is read up to a burst and then at a slow pace:
// its connection fills and it waits, instead of the agent reading all it
// sends as fast as it comes until the write limit. The job it acknowledged
// is written, at the limit as before.
TEST(TcpTransport, APrinterThatSendsWithoutEndIsReadAtASlowPace) {
  FakeTcpPrinter printer(FakeTcpPrinter::Behaviour::Floods);
  FakeClock clock;
  runtime::FakeSleeper sleeper(clock);
  auto t = tcp_to("127.0.0.1", printer.port(), sleeper);
  const std::string job(20000, 'j');
  auto result = std::async(std::launch::async, [&] { return testing::run_async(send(*t, bytes_of(job), "c1")); });
  ASSERT_TRUE(printer.wait_for_jobs(1, 5s));  // the printer has it all, our end included
  // The write limit sleeps; the drain sleeps beside it once its burst is
  // spent. Or far more than any connection holds unread is sent meanwhile.
  while (sleeper.sleeping() < 2 && printer.sent() < (std::uint64_t{256} << 20)) std::this_thread::sleep_for(1ms);
  const bool paused = sleeper.sleeping() == 2;
  EXPECT_TRUE(paused) << printer.sent() << " bytes were read without pause";
  if (paused) {
    // With the clock standing still nothing more is read: the connection
    // stays full.
    std::uint64_t before = printer.sent();
    for (int quiet = 0; quiet < 50; ++quiet) {
      std::this_thread::sleep_for(1ms);
      if (printer.sent() != before) quiet = 0;
      before = printer.sent();
    }
    EXPECT_LT(printer.sent(), std::uint64_t{64} << 20);
    EXPECT_EQ(result.wait_for(0ms), std::future_status::timeout);
  }
  while (result.wait_for(1ms) == std::future_status::timeout) sleeper.advance(30s);
  auto r = result.get();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->bytes_written, job.size());
  EXPECT_EQ(printer.jobs()[0], job);
}

// A printer that answers one byte per packet, without end, while the job
// waits for its end: the agent reads it at its pace and is not woken by each
// packet in between (the connection is watched only while the drain waits
// on it, empty). Judged by what the thread running the job spent over the
// write limit's three seconds: its wake-ups (voluntary switches) and its
// processor time, where each packet woke it.
TEST(TcpTransport, APrinterTricklingAByteAPacketCostsAFewWakeUps) {
  FakeTcpPrinter printer(FakeTcpPrinter::Behaviour::Trickles);
  auto t = tcp_to("127.0.0.1", printer.port(), runtime::real_sleeper(), 3s);
  struct Spent {
    long wake_ups;
    std::chrono::nanoseconds processor;
  };
  auto job = std::async(std::launch::async, [&] {
    const auto processor = [] {
      timespec now{};
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
      return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    };
    rusage before{};
    ::getrusage(RUSAGE_THREAD, &before);
    const auto started = processor();
    auto r = testing::run_async(send(*t, bytes_of("job"), "c1"));
    rusage after{};
    ::getrusage(RUSAGE_THREAD, &after);
    return std::pair{std::move(r), Spent{after.ru_nvcsw - before.ru_nvcsw, processor() - started}};
  });
  auto [r, spent] = job.get();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_GT(printer.sent(), 0u);
  // Some 25 wake-ups and 40 ms; each packet woke the thread before (over
  // 1,200 wake-ups and 100-130 ms here, under the sanitizers). The wake-ups
  // tell the two apart; the processor time, which a loaded machine
  // stretches, only guards against a loop that never waits.
  EXPECT_LT(spent.wake_ups, 300) << "over 3 s, " << printer.sent() << " bytes sent by the printer";
  EXPECT_LT(spent.processor, 600ms) << "over 3 s";
}

// A program the agent starts while a job is under way must not get the
// printer's connection (nor keep it open after the agent ends).
TEST(TcpTransport, TheConnectionIsClosedOnExec) {
  FakeTcpPrinter printer(FakeTcpPrinter::Behaviour::KeepOpen);
  FakeClock clock;
  runtime::FakeSleeper sleeper(clock);
  auto t = tcp_to("127.0.0.1", printer.port(), sleeper);
  auto result = std::async(std::launch::async, [&] { return testing::run_async(send(*t, bytes_of("job"), "c1")); });
  ASSERT_TRUE(printer.wait_for_jobs(1, 5s));  // written; waiting for the printer's end
  EXPECT_EQ(testing::connections_close_on_exec(printer.port()), std::vector<bool>{true});
  // The job's outcome at the write limit is another test's.
  while (result.wait_for(1ms) == std::future_status::timeout) sleeper.advance(30s);
}

TEST(TcpTransport, ResolvesNamesAndTriesEachAddressInTurn) {
  // "localhost" may resolve to ::1 first; the printer listens on 127.0.0.1 only.
  FakeTcpPrinter printer;
  auto t = tcp_to("localhost", printer.port(), runtime::real_sleeper());
  auto r = testing::run_async(send(*t, bytes_of("hello"), "c1"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(printer.wait_for_jobs(1, 5s));
  EXPECT_EQ(printer.jobs()[0], "hello");
}

TEST(TcpTransport, ReportsARefusedConnection) {
  const std::uint16_t port = closed_port();
  auto t = tcp_to("127.0.0.1", port, runtime::real_sleeper());
  auto r = testing::run_async(send(*t, bytes_of("x"), "c1"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(error_kind(r.error()), PrinterErrorKind::PrinterOffline);
  EXPECT_EQ(r.error().message(), "tcp connect failed for 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

TEST(TcpTransport, GivesUpOnAPrinterThatNeverAnswersAfterTheConnectLimit) {
  UnansweringPort port;
  FakeClock clock;
  runtime::FakeSleeper sleeper(clock);
  auto t = tcp_to("127.0.0.1", port.port(), sleeper);
  auto result = std::async(std::launch::async, [&] { return testing::run_async(send(*t, bytes_of("x"), "c1")); });

  while (sleeper.sleeping() == 0) std::this_thread::sleep_for(1ms);
  sleeper.advance(4999ms);
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);  // still connecting
  sleeper.advance(1ms);
  auto r = result.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(error_kind(r.error()), PrinterErrorKind::PrinterOffline);
  EXPECT_EQ(r.error().message(), "tcp connect timeout: 127.0.0.1:" + std::to_string(port.port()));
}

TEST(TcpTransport, GivesUpOnAPrinterThatStopsReadingAfterTheWriteLimit) {
  FakeTcpPrinter jammed(FakeTcpPrinter::Behaviour::NeverRead);
  auto t = tcp_to("127.0.0.1", jammed.port(), runtime::real_sleeper(), 200ms);
  const std::string job(8 << 20, 'x');  // more than the kernel buffers hold on both sides
  const auto start = std::chrono::steady_clock::now();
  auto r = testing::run_async(send(*t, bytes_of(job), "c1"), 2);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(error_kind(r.error()), PrinterErrorKind::PrinterOffline);
  EXPECT_EQ(r.error().message(), "tcp write failed for 127.0.0.1:" + std::to_string(jammed.port()) + ": timed out");
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(jammed.accepted(), 1u);
}

}  // namespace
}  // namespace vesk::printer_transport

#include "client-core/module-supervisor/line_protocol.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <thread>
#include <vector>

#include "base/log/subscriber.h"
#include "base/text/utf8.h"
#include "json/core/writer.h"
#include "platform/fd/write_all.h"
#include "tests/support/log_capture.h"

namespace vesk::module_supervisor {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using module_protocol::HostCommand;
using module_protocol::HostHealthCheck;
using module_protocol::HostStart;
using module_protocol::HostStop;
using platform::fd::UniqueFd;

struct PipeEnds {
  UniqueFd read;
  UniqueFd write;
};

PipeEnds make_pipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// What a module writes on a stream: fed from a thread with plain blocking
// writes (lines larger than a pipe's buffer included), then closed.
class Feed {
 public:
  explicit Feed(std::string data) {
    PipeEnds ends = make_pipe();
    read_ = std::move(ends.read);
    writer_ = std::thread([w = std::move(ends.write), data = std::move(data)] {
      (void)platform::fd::write_all(w.get(), data.data(), data.size());
    });
  }
  ~Feed() { writer_.join(); }
  UniqueFd take() { return std::move(read_); }

 private:
  UniqueFd read_;
  std::thread writer_;
};

std::string log_line(const std::string& message) {
  json::Writer w;
  w.begin_object();
  w.key("type");
  w.string("log");
  w.key("level");
  w.string("info");
  w.key("message");
  w.string(message);
  w.end_object();
  return w.take();
}

const std::string kHealthy = R"({"type":"health","healthy":true})";

// A short text for an outcome, to compare sequences of them.
std::string show(const LineOutcome& outcome) {
  if (std::holds_alternative<EndOfStream>(outcome)) return "end";
  if (const auto* e = std::get_if<LineError>(&outcome)) return "error: " + e->text;
  const auto& message = std::get<ModuleToHost>(outcome);
  if (const auto* h = std::get_if<module_protocol::ModuleHealth>(&message)) {
    return std::string("health ") + (h->healthy ? "true" : "false") + (h->detail ? " " + *h->detail : "");
  }
  if (const auto* l = std::get_if<module_protocol::ModuleLog>(&message)) {
    return "log of " + std::to_string(l->message.size()) + " bytes";
  }
  return "other message";
}

// Feeds `data` to one output reader and reads `count` outcomes from it.
std::vector<std::string> read_outcomes(std::string data, std::size_t count) {
  Feed feed(std::move(data));
  asio::io_context io;
  std::vector<std::string> out;
  OutputReader reader(AsyncPipe(io.get_executor(), feed.take()));
  asio::co_spawn(io, [&]() -> awaitable<void> {
    for (std::size_t i = 0; i < count; ++i) out.push_back(show(co_await read_module_line(reader)));
  }, asio::detached);
  io.run();
  return out;
}

using Outcomes = std::vector<std::string>;

class LineProtocolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
};

TEST_F(LineProtocolTest, OneMessagePerLineWithWhatFollowsKeptForTheNextRead) {
  // Everything arrives at once: the reader must stop at each LF and keep the rest.
  const std::string data = kHealthy + "\n" + " \t" + R"({"type":"health","healthy":false,"detail":"x"})" + "\t \r\n" +
                           log_line("hello") + "\n";
  EXPECT_EQ(read_outcomes(data, 4), (Outcomes{"health true", "health false x", "log of 5 bytes", "end"}));
  EXPECT_EQ(read_outcomes("", 2), (Outcomes{"end", "end"}));
}

TEST_F(LineProtocolTest, TheLineCapCountsTheLineFeed) {
  const std::size_t frame = log_line("").size();
  const std::string longest = log_line(std::string(kLineCapBytes - 1 - frame, 'm'));
  ASSERT_EQ(longest.size(), 262143u);
  EXPECT_EQ(read_outcomes(longest + "\n", 2), (Outcomes{"log of " + std::to_string(longest.size() - frame) + " bytes",
                                                        "end"}));

  // No LF within the first 262,144 bytes: an error, and the rest of the line
  // is read next, as a line of its own.
  EXPECT_EQ(read_outcomes(std::string(kLineCapBytes, 'x') + kHealthy + "\n", 3),
            (Outcomes{"error: line exceeds 262144 bytes", "health true", "end"}));
  // A last line without LF is over-long too; the end follows.
  EXPECT_EQ(read_outcomes(kHealthy + "\n" + kHealthy, 3),
            (Outcomes{"health true", "error: line exceeds 262144 bytes", "end"}));
}

TEST_F(LineProtocolTest, BlankLinesAreSkippedUpTo64BeforeEachMessage) {
  std::string blanks;
  const char* kinds[] = {"\n", "  \n", "\t\r\n", "\xC2\xA0\n"};  // the last: a no-break space
  for (int i = 0; i < 64; ++i) blanks += kinds[i % 4];
  EXPECT_EQ(read_outcomes(blanks + kHealthy + "\n" + blanks + kHealthy + "\n", 3),
            (Outcomes{"health true", "health true", "end"}));
  EXPECT_EQ(read_outcomes(blanks + "\n" + kHealthy + "\n", 2), (Outcomes{"error: blank-line flooding", "health true"}));
}

TEST_F(LineProtocolTest, LinesThatAreNoMessageAreErrorsAndReadingGoesOn) {
  const std::string data = kHealthy + " " + kHealthy + "\n" + R"({"type":"reboot"})" + "\n" + "{\"type\":\"log\xFF\"}\n" +
                           "[1,2]\n" + kHealthy + "\n";
  const auto got = read_outcomes(data, 6);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].rfind("error: bad message: trailing characters", 0), 0u) << got[0];
  EXPECT_EQ(got[1].rfind("error: bad message: unknown variant `reboot`", 0), 0u) << got[1];
  EXPECT_EQ(got[2], "error: non-utf8 line: invalid utf-8 sequence from index 12");
  EXPECT_EQ(got[3].rfind("error: bad message: invalid type: sequence", 0), 0u) << got[3];
  EXPECT_EQ(got[4], "health true");
  EXPECT_EQ(got[5], "end");
}

// A health report with `zeros` zeros in a member the protocol does not
// know: zeros + 7 values (the object, three names, two values, the array).
std::string dense_health(std::size_t zeros) {
  std::string line = R"({"type":"health","healthy":true,"zeros":[)";
  for (std::size_t i = 0; i < zeros; ++i) line += i == 0 ? "0" : ",0";
  return line + "]}";
}

// What a line cost the parser is told beside the message: every value,
// skipped members' included (0 for a line never parsed). A line of more
// than kMaxLineValues is no message, even within the line cap, and the next
// line reads as usual.
TEST_F(LineProtocolTest, ALinesValuesAreCountedAndBounded) {
  const std::string at_bound = dense_health(kMaxLineValues - 7);
  const std::string past_bound = dense_health(kMaxLineValues - 6);
  ASSERT_LT(past_bound.size() + 1, kLineCapBytes);
  Feed feed("\n" + at_bound + "\n" + past_bound + "\n" + "not json\n" + kHealthy + "\n");
  asio::io_context io;
  OutputReader reader(AsyncPipe(io.get_executor(), feed.take()));
  std::vector<std::pair<std::string, std::size_t>> got;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    for (int i = 0; i < 5; ++i) {
      std::size_t values = 99;
      auto reading = read_module_line(reader, &values);
      const std::string shown = show(co_await std::move(reading));
      got.emplace_back(shown, values);
    }
  }, asio::detached);
  io.run();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], (std::pair<std::string, std::size_t>{"health true", kMaxLineValues}));
  EXPECT_EQ(got[1].first.rfind("error: bad message: more than 100000 values at line 1 column ", 0), 0u) << got[1].first;
  EXPECT_EQ(got[1].second, kMaxLineValues + 1);
  EXPECT_EQ(got[2].first, "error: bad message: expected value at line 1 column 1");
  EXPECT_EQ(got[2].second, 0u);
  EXPECT_EQ(got[3], (std::pair<std::string, std::size_t>{"health true", 5}));
  EXPECT_EQ(got[4], (std::pair<std::string, std::size_t>{"end", 0}));
}

TEST_F(LineProtocolTest, AReadErrorIsReportedWithTheSystemText) {
  PipeEnds ends = make_pipe();
  asio::io_context io;
  std::string got;
  OutputReader reader(AsyncPipe(io.get_executor(), std::move(ends.write)));  // not readable
  asio::co_spawn(io, [&]() -> awaitable<void> { got = show(co_await read_module_line(reader)); }, asio::detached);
  io.run();
  EXPECT_EQ(got, "error: read error: Bad file descriptor");
}

TEST_F(LineProtocolTest, MessagesToTheModuleAreOneCompactLineEach) {
  PipeEnds ends = make_pipe();
  asio::io_context io;
  AsyncPipe input(io.get_executor(), std::move(ends.write));
  asio::co_spawn(io, [&]() -> awaitable<void> {
    const HostToModule stop = HostStop{"no_longer_desired"};
    const HostToModule health_check = HostHealthCheck{};
    EXPECT_TRUE((co_await write_host_to_module(input, stop)).ok());
    EXPECT_TRUE((co_await write_host_to_module(input, health_check)).ok());
  }, asio::detached);
  io.run();
  input.close();
  char buf[256];
  const ssize_t n = ::read(ends.read.get(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)),
            "{\"type\":\"stop\",\"reason\":\"no_longer_desired\"}\n{\"type\":\"health_check\"}\n");
}

// Reads what the module gets on its input, line by line.
awaitable<std::vector<std::string>> read_lines(OutputReader& reader, std::size_t count) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < count; ++i) {
    std::string line;
    auto r = co_await reader.read_line(line, 1024);
    if (!r.ok() || line.empty()) break;
    lines.push_back(line);
  }
  co_return lines;
}

TEST_F(LineProtocolTest, TheWriterSendsQueuedMessagesInOrderAndClosesTheInputWhenTheQueueEnds) {
  PipeEnds ends = make_pipe();
  asio::io_context io;
  bool writer_ended = false;
  std::vector<std::string> lines;
  auto queue = make_input_queue();  // not a structured binding: clang 14 cannot capture one
  auto& tx = queue.first;
  auto& rx = queue.second;
  asio::co_spawn(io, stdin_writer_task(AsyncPipe(io.get_executor(), std::move(ends.write)), std::move(rx)),
                 [&](std::exception_ptr) { writer_ended = true; });
  OutputReader module_input(AsyncPipe(io.get_executor(), std::move(ends.read)));
  asio::co_spawn(io, [&, tx = std::move(tx)]() mutable -> awaitable<void> {
    const HostToModule start = HostStart{nullptr};
    const HostToModule command = HostCommand{"c1", "data.query", std::nullopt, std::nullopt, nullptr, 5};
    const HostToModule stop = HostStop{"version_change"};
    EXPECT_TRUE(co_await tx.send(start));
    EXPECT_TRUE(co_await tx.send(command));
    EXPECT_TRUE(co_await tx.send(stop));
    tx = InputQueueSender();  // the last sender goes: the queue ends
    lines = co_await read_lines(module_input, 4);  // three lines, then end of stream
  }, asio::detached);
  io.run();
  EXPECT_TRUE(writer_ended);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "{\"type\":\"start\",\"config\":null}\n",
                       "{\"type\":\"command\",\"id\":\"c1\",\"kind\":\"data.query\",\"payload\":null,\"deadline_unix_ms\":5}\n",
                       "{\"type\":\"stop\",\"reason\":\"version_change\"}\n"}));
}

TEST_F(LineProtocolTest, AfterTheModuleClosedItsInputTheWriterEndsAndSendsFail) {
  PipeEnds ends = make_pipe();
  asio::io_context io;
  bool writer_ended = false;
  auto queue = make_input_queue();
  auto& tx = queue.first;
  auto& rx = queue.second;
  asio::co_spawn(io, stdin_writer_task(AsyncPipe(io.get_executor(), std::move(ends.write)), std::move(rx)),
                 [&](std::exception_ptr) { writer_ended = true; });
  ends.read.reset();  // the module closed its standard input
  asio::co_spawn(io, [&]() -> awaitable<void> {
    const HostToModule health_check = HostHealthCheck{};
    const HostToModule stop = HostStop{"no_longer_desired"};
    EXPECT_TRUE(co_await tx.send(health_check));  // queued; its write fails
    for (int i = 0; i < 100 && !writer_ended; ++i) co_await asio::post(io.get_executor(), asio::use_awaitable);
    EXPECT_TRUE(writer_ended);
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(co_await tx.send(stop));
  }, asio::detached);
  io.run();
  EXPECT_TRUE(writer_ended);
}

TEST_F(LineProtocolTest, TheErrorStreamGoesToTheLogInBoundedTrimmedPieces) {
  vesk::testing::LogCapture log;
  Feed feed("  two blanks kept, trailing ones not \t \r\n"
            "   \r\n" +
            std::string(3000, 'a') + "\n" + std::string(20000, 'y') + "\n" + "bad \xFF byte");
  asio::io_context io;
  bool ended = false;
  asio::co_spawn(io,
                 stderr_relay_task("acme.scale", AsyncPipe(io.get_executor(), feed.take()), runtime::real_sleeper()),
                 [&](std::exception_ptr) { ended = true; });
  io.run();
  EXPECT_TRUE(ended);
  const std::string text = log.text();
  EXPECT_EQ(log.count("[module stderr] "), 6) << text;
  EXPECT_EQ(log.count("[module stderr]   two blanks kept, trailing ones not module=acme.scale"), 1) << text;
  EXPECT_EQ(log.count("WARN"), 6);
  EXPECT_EQ(log.count("[module stderr] " + std::string(2000, 'a') + " module=acme.scale"), 1);
  EXPECT_EQ(log.count(std::string(2001, 'a')), 0);
  // 20,000 bytes without a line feed between: read as pieces of 8192, 8192
  // and 3616 bytes, each logged on its own with its first 2000 characters.
  EXPECT_EQ(log.count("[module stderr] " + std::string(2000, 'y') + " module=acme.scale"), 3);
  EXPECT_EQ(log.count("[module stderr] bad \xEF\xBF\xBD byte module=acme.scale"), 1);
}

// A flood on the error stream, relayed on a fake clock: the relay is run
// until it pauses for the window to end, then window after window until the
// flood's end.
struct FloodRun {
  StderrRelayWork at_first_pause;   // what the relay had consumed when the first window's budget was spent
  bool ended_in_first_window = false;
  std::uint64_t stream_bytes = 0;   // consumed in all (decoded or dropped)
  std::uint64_t suppressed = 0;     // the sum of the reported counts
  int suppression_reports = 0;
  int relayed = 0;                  // "[module stderr]" lines logged
  int pauses = 0;                   // windows the relay waited out
};

FloodRun relay_flood(const std::string& flood) {
  vesk::testing::LogCapture log;
  FloodRun run;
  // Declared before the io_context: the relay's end of the pipe closes with
  // it, which lets a writer still blocked on a full pipe finish.
  Feed feed(flood);
  FakeClock clock;
  runtime::FakeSleeper sleeper(clock);
  auto budget = std::make_shared<LogBudget>("acme.scale", clock);
  auto work = std::make_shared<StderrRelayWork>();
  asio::io_context io;
  bool ended = false;
  asio::co_spawn(io, stderr_relay_task("acme.scale", AsyncPipe(io.get_executor(), feed.take()), sleeper, budget, work),
                 [&](std::exception_ptr) { ended = true; });
  const auto run_until_paused = [&] {
    while (!ended && sleeper.sleeping() == 0) io.run_one();
  };
  run_until_paused();
  run.at_first_pause = *work;
  run.ended_in_first_window = ended;
  for (; !ended && run.pauses < 10000; ++run.pauses) {
    sleeper.advance(kLogBudgetWindow);
    run_until_paused();
  }
  EXPECT_TRUE(ended);
  run.stream_bytes = work->bytes_decoded + work->bytes_dropped;
  const std::string text = log.text();
  const std::string marker = "module log budget exceeded \u2014 ";
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    run.suppressed += std::stoull(text.substr(at + marker.size()));
    ++run.suppression_reports;
  }
  run.relayed = log.count("[module stderr] ");
  return run;
}

// What a relayed error-stream piece costs the module's log budget.
std::size_t relayed_line_bytes(std::string_view piece) {
  const std::string shown(text::trim_end_unicode_white_space(piece));
  return log::written_length(kLogTarget, "[module stderr] " + shown, {{"module", "acme.scale"}});
}

// Past the budget the relay stops reading: it consumes the window's bytes
// of log, the one line that did not fit and at most one reader buffer, and
// the rest of the flood waits in the pipe (the writer, like a flooding
// module, is held up by it) until the next window. Lines are relayed or
// counted as suppressed.
TEST_F(LineProtocolTest, AnErrorStreamFloodIsHeldToTheBudgetAndLeftUnreadUntilTheWindowEnds) {
  std::string flood;
  std::size_t relayed_bytes = 0;  // of the stream, in the lines the first window writes
  std::size_t charged = 0;
  std::size_t first_refused = 0;  // the size of the line that did not fit
  constexpr int kLines = 40000;   // far more than a pipe, a reader buffer and a window hold
  for (int i = 0; i < kLines; ++i) {
    const std::string line = "flood line " + std::to_string(i) + "\n";
    if (first_refused == 0) {
      charged += relayed_line_bytes(line);
      if (charged <= kLogBudgetBytes) {
        relayed_bytes += line.size();
      } else {
        first_refused = line.size();
      }
    }
    flood += line;
  }
  ASSERT_GT(first_refused, 0u) << "the flood fits one window";
  const FloodRun run = relay_flood(flood);
  EXPECT_FALSE(run.ended_in_first_window) << "the flood was read to its end within one window";
  EXPECT_EQ(run.at_first_pause.bytes_decoded, relayed_bytes + first_refused);
  EXPECT_LE(run.at_first_pause.bytes_decoded + run.at_first_pause.bytes_dropped,
            relayed_bytes + first_refused + kReaderBufferBytes);
  EXPECT_EQ(run.stream_bytes, flood.size());
  // Every line is relayed or counted as suppressed, but for the line that a
  // pause cut where only its line feed was left to read (a blank line then).
  EXPECT_LE(run.relayed + run.suppressed, static_cast<std::uint64_t>(kLines));
  EXPECT_GE(run.relayed + run.suppressed + run.pauses, static_cast<std::uint64_t>(kLines));
  EXPECT_GT(run.suppression_reports, 1);
}

// Blank and white-space lines write nothing but are charged their bytes,
// so such a flood too is read at the budget's pace; the rest of it is
// suppressed and reported.
TEST_F(LineProtocolTest, ABlankLineFloodSpendsTheBudgetAndIsReportedSuppressed) {
  const std::string blank = " \t\r\n";
  const std::size_t fitting = kLogBudgetBytes / blank.size();
  const int lines = static_cast<int>(fitting) + 20000;
  std::string flood;
  for (int i = 0; i < lines; ++i) flood += blank;
  const FloodRun run = relay_flood(flood);
  EXPECT_EQ(run.relayed, 0);
  EXPECT_FALSE(run.ended_in_first_window);
  // The window's bytes and the one blank that did not fit.
  EXPECT_EQ(run.at_first_pause.bytes_decoded, (fitting + 1) * blank.size());
  EXPECT_EQ(run.stream_bytes, flood.size());
  EXPECT_GE(run.suppression_reports, 1);
  EXPECT_GT(run.suppressed, 0u);
  EXPECT_LE(run.suppressed, static_cast<std::uint64_t>(lines) - fitting);
}

}  // namespace
}  // namespace vesk::module_supervisor

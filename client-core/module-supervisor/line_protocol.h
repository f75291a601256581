#pragma once
// The framing between the agent and a running module's three streams: one
// host-to-module message per line on its standard input, one module-to-host
// message per line on its standard output, and its standard error copied
// into the agent's log. A module is outside code: every limit here bounds
// what it can make the agent hold or do.
//
// Who uses what, in a module's life: the start reads the first message with
// read_module_line (under its own time limit) and writes "start" with
// write_host_to_module; then stdin_writer_task becomes the only writer of
// the module's input (fed by the input queue), stderr_relay_task the only
// reader of its error stream, and the session the only user of the output
// reader, which carries over whatever the start's read left buffered.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error/result.h"
#include "base/runtime/byte_pace.h"
#include "base/runtime/queue.h"
#include "base/runtime/sleep.h"
#include "base/time/clock.h"
#include "client-core/module-protocol/host_to_module.h"
#include "client-core/module-protocol/module_to_host.h"
#include "client-core/module-supervisor/log_budget.h"
#include "platform/process/async_child.h"

namespace vesk::module_supervisor {

using module_protocol::HostToModule;
using module_protocol::ModuleToHost;
using platform::process::AsyncPipe;

inline constexpr std::string_view kLogTarget = "client_core::module_supervisor";

inline constexpr std::size_t kReaderBufferBytes = 8192;  // output and error readers
inline constexpr std::size_t kLineCapBytes = 262144;     // one output line, LF included
// JSON values (scalars, arrays, objects and member names) one output line may
// hold. Real messages stay well below it even at the line cap: a data answer
// of many rows spends member names, or numbers of a few digits, and a
// separator on each value (262,144 bytes at 3 bytes a value is 87,000
// values). Only filler gets past it: some 200 KB of one-digit numbers
// ("0,0,...") or empty containers.
inline constexpr std::size_t kMaxLineValues = 100000;
inline constexpr std::size_t kMaxBlankLines = 64;        // in a row before one message; the 65th fails
inline constexpr std::size_t kStderrPieceBytes = 8192;   // one error-stream read, LF included
inline constexpr std::size_t kStderrKeptChars = 2000;    // characters kept per error-stream log line
inline constexpr std::size_t kInputQueueCapacity = 8;    // messages waiting for the module's input
// The pace the error stream is read at, whatever the log budget still
// allows: a burst, then 64 KiB a second, each read charged at least
// kStderrReadFloorBytes. A module writing its errors a byte at a time is
// read some 64 times a second past the burst, not once per byte.
inline constexpr std::int64_t kStderrReadBurstBytes = std::int64_t{256} << 10;
inline constexpr std::int64_t kStderrReadBytesPerInterval = std::int64_t{64} << 10;
inline constexpr std::chrono::milliseconds kStderrReadInterval{1000};
inline constexpr std::int64_t kStderrReadBytesPerResume = 16 * 1024;
inline constexpr std::int64_t kStderrReadFloorBytes = 1024;

// A buffered reader over one stream of a module. The buffer persists between
// reads: a read takes bytes up to the line feed it stops at and leaves the
// rest for the next one, so one reader must serve every read of its stream.
class LineReader {
 public:
  explicit LineReader(AsyncPipe pipe, std::size_t buffer_bytes = kReaderBufferBytes);

  // Every later read of the pipe goes through `pace` (none: unpaced, as
  // during the start's handshake), inside a line as between lines, so a
  // module that writes a byte at a time spends it by its reads, not by its
  // few bytes; it must outlive those reads.
  void set_pace(runtime::BytePace* pace) { pace_ = pace; }

  // Appends to `line` the bytes up to and including the next LF, but no more
  // than `max_bytes` in all. Success with no LF at the end means the cap was
  // reached or the stream ended (nothing appended: it ended before the line
  // began). An I/O error is the pipe's (ProcessErrc::Io, the system's text);
  // the bytes of the line read so far are then lost.
  boost::asio::awaitable<Result<void>> read_line(std::string& line, std::size_t max_bytes);

  // Drops every buffered byte without copying it anywhere.
  struct Discarded {
    std::size_t bytes = 0;
    std::size_t line_feeds = 0;
  };
  Discarded discard_buffered();

  // Bytes handed out by read_line so far, over the reader's whole life: what
  // a budget over the bytes read spends.
  std::uint64_t consumed() const { return consumed_; }

 private:
  AsyncPipe pipe_;
  runtime::BytePace* pace_ = nullptr;
  std::uint64_t consumed_ = 0;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The module's output reader: created by the start over its standard
// output, handed to the session with the process.
using OutputReader = LineReader;

// The module closed its standard output before a new line began.
struct EndOfStream {
  bool operator==(const EndOfStream&) const = default;
};

// A line that is no message. `text` is one of "read error: " + the system's
// text; "line exceeds 262144 bytes"; "non-utf8 line: " + where;
// "blank-line flooding"; "bad message: " + the JSON reader's text (among
// them "more than 100000 values" for a line past kMaxLineValues).
struct LineError {
  std::string text;
  bool operator==(const LineError&) const = default;
};

// Mind that Asio's awaitable operators flatten a variant result: waiting
// with `read_module_line(r) || other` gives a variant of ModuleToHost,
// EndOfStream, LineError and then other's result.
using LineOutcome = std::variant<ModuleToHost, EndOfStream, LineError>;

// Reads the module's next message. Blank (white-space only) lines before it
// are skipped, up to 64 in a row per call. An over-long line ends at the cap
// (the rest of it is read by the next call as a line of its own); a last line
// without LF counts as over-long, and the call after it sees the end. A call
// abandoned half-way (cancelled) loses the bytes of the line it was reading.
// The message is parsed building only the members it reads, at most
// kMaxLineValues values; `values`, when given, is set to the values the
// parse went through (0 for a line that was never parsed): what the line
// cost beside its bytes.
boost::asio::awaitable<LineOutcome> read_module_line(OutputReader& reader, std::size_t* values = nullptr);

// Writes one message as one line (compact JSON, then LF) to the module's
// standard input. The error is the pipe's, as it came ("Broken pipe" once the
// module has closed its input). Nothing is retried.
//
// GCC 12 destroys an aggregate temporary written inside a co_await
// expression twice: build the message in a variable first, never
// `co_await write_host_to_module(in, HostStop{...})` (the same holds for
// sending into the input queue).
boost::asio::awaitable<Result<void>> write_host_to_module(AsyncPipe& input, HostToModule message);

using InputQueueSender = runtime::QueueSender<HostToModule>;
using InputQueueReceiver = runtime::QueueReceiver<HostToModule>;

// The module's input queue (room for kInputQueueCapacity messages).
inline std::pair<InputQueueSender, InputQueueReceiver> make_input_queue() {
  return runtime::make_bounded_queue<HostToModule>(kInputQueueCapacity);
}

// The only writer of the module's input once "start" was written: writes the
// queued messages in their order until the queue is closed and drained or a
// write fails; reports nothing. Its end closes the module's input (the module
// sees end of stream) and the queue (every later send fails); a message whose
// write failed and those still queued are dropped.
boost::asio::awaitable<void> stdin_writer_task(AsyncPipe input, InputQueueReceiver queue);

// What the error relay spent its work on: bytes that went through the
// UTF-8 decoder, and bytes dropped unread (only their line feeds counted).
struct StderrRelayWork {
  std::uint64_t bytes_decoded = 0;
  std::uint64_t bytes_dropped = 0;
};

// The only reader of the module's standard error: each piece (up to LF, at
// most 8192 bytes) is decoded as UTF-8 with U+FFFD for what is not, trailing
// white space dropped, cut to 2000 characters and logged at warning level as
// "[module stderr] " + text with the field `module`, the line charged to
// `budget` (a budget of its own on the sleeper's clock when none is given);
// a piece that leaves nothing to log (white space only) is charged its own
// bytes, so blank lines are read at the budget's pace too. The stream itself
// is read at the pace of kStderrReadBurstBytes and kStderrReadBytesPerInterval
// (each read at least kStderrReadFloorBytes) on `sleeper`. Once the budget
// is spent, what is already read is dropped (only its line feeds counted as
// dropped lines) and the stream is not read again until the window ends: the
// full pipe then holds the module up, and a flood costs the agent at most
// one window's bytes and one buffer per window. Ends at end of stream or on
// a read error, after reporting what the budget dropped. `work_for_test`,
// when given, counts the work done.
boost::asio::awaitable<void> stderr_relay_task(std::string module_id, AsyncPipe error_stream,
                                               runtime::Sleeper& sleeper, std::shared_ptr<LogBudget> budget = nullptr,
                                               std::shared_ptr<StderrRelayWork> work_for_test = nullptr);

}  // namespace vesk::module_supervisor

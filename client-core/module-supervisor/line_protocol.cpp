/*
 * Turns a module's byte streams into bounded lines and messages, and queued messages back into
 * lines. LineReader keeps one buffer whose unread part is [begin_, end_), and both the message
 * reader and the error relay take their bytes through it. The message reader checks each line for
 * length, encoding and blankness before it parses. The relay has two brakes: the pace limits reads
 * of the pipe, the log budget limits what is written and stops reading once spent.
 */
#include "client-core/module-supervisor/line_protocol.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/log/log.h"
#include "base/text/utf8.h"

namespace vesk::module_supervisor {

namespace {

// Where `line` stops being well-formed UTF-8, as the line error tells it.
std::optional<std::string> utf8_fault(std::string_view line) {
  // The walk steps by whole sequences, so the index is where the bad one starts: for 'a', 'b',
  // 0xFF it is 2.
  for (std::size_t at = 0; at < line.size();) {
    const std::size_t n = text::utf8_sequence_length(line.substr(at));
    if (n == 0) return "invalid utf-8 sequence from index " + std::to_string(at);
    at += n;
  }
  return std::nullopt;
}

}  // namespace

// The buffer has at least one byte: a read into an empty one could bring nothing, and read_line
// takes a count of 0 for the end of the stream.
LineReader::LineReader(AsyncPipe pipe, std::size_t buffer_bytes)
    : pipe_(std::move(pipe)), buffer_(std::max<std::size_t>(buffer_bytes, 1)) {}

boost::asio::awaitable<Result<void>> LineReader::read_line(std::string& line, std::size_t max_bytes) {
  std::size_t taken = 0;
  while (taken < max_bytes) {
    // Refilled only once every buffered byte is handed out, since a refill overwrites the buffer
    // from its start. The pace is waited for before the read and charged after it, when the count
    // is known.
    if (begin_ == end_) {
      if (pace_ != nullptr) {
        auto pacing = pace_->before_read();
        co_await std::move(pacing);
      }
      auto n = co_await pipe_.read_some(buffer_.data(), buffer_.size());
      if (!n.ok()) co_return std::move(n).error();
      if (*n == 0) co_return ok();
      if (pace_ != nullptr) pace_->charge(*n);
      begin_ = 0;
      end_ = *n;
    }
    const char* start = buffer_.data() + begin_;
    // A line feed beyond the cap must not be found: with 262000 bytes taken of 262144, only the
    // next 144 are searched and the rest stays buffered.
    const std::size_t available = std::min(end_ - begin_, max_bytes - taken);
    const void* lf = std::memchr(start, '\n', available);
    // With "ab\ncd" buffered the line feed is at offset 2, so 3 bytes are taken and "cd" waits for
    // the next call.
    const std::size_t take = lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1
                                           : available;
    line.append(start, take);
    begin_ += take;
    taken += take;
    consumed_ += take;
    if (lf != nullptr) break;
  }
  co_return ok();
}

// Dropped bytes are not added to consumed_, which counts only what read_line handed out.
LineReader::Discarded LineReader::discard_buffered() {
  const char* start = buffer_.data() + begin_;
  const char* end = buffer_.data() + end_;
  Discarded out;
  out.bytes = end_ - begin_;
  out.line_feeds = static_cast<std::size_t>(std::count(start, end, '\n'));
  begin_ = end_ = 0;
  return out;
}

boost::asio::awaitable<LineOutcome> read_module_line(OutputReader& reader, std::size_t* values) {
  // Set before any return, so a line refused ahead of the parse reports 0.
  if (values != nullptr) *values = 0;
  std::size_t blank_lines = 0;
  std::string line;
  while (true) {
    line.clear();
    auto read = co_await reader.read_line(line, kLineCapBytes);
    if (!read.ok()) co_return LineError{"read error: " + read.error().message()};
    // Must come before back(), which is undefined on an empty string. A blank line still holds its
    // line feed and so is not empty here.
    if (line.empty()) co_return EndOfStream{};
    if (line.back() != '\n') co_return LineError{"line exceeds " + std::to_string(kLineCapBytes) + " bytes"};
    if (auto fault = utf8_fault(line)) co_return LineError{"non-utf8 line: " + *fault};
    // A view into `line`, valid only until the next clear().
    const std::string_view trimmed = text::trim_unicode_white_space(line);
    if (trimmed.empty()) {
      if (++blank_lines > kMaxBlankLines) co_return LineError{"blank-line flooding"};
      continue;
    }
    auto message = module_protocol::read_module_to_host(trimmed, kMaxLineValues, values);
    if (!message.ok()) co_return LineError{"bad message: " + message.error().message()};
    co_return std::move(*message);
  }
}

boost::asio::awaitable<Result<void>> write_host_to_module(AsyncPipe& input, HostToModule message) {
  // The text lives in this coroutine's frame, so it outlasts the suspended write.
  std::string line = module_protocol::write_host_to_module_text(message);
  line += '\n';
  co_return co_await input.write_all(line);
}

boost::asio::awaitable<void> stdin_writer_task(AsyncPipe input, InputQueueReceiver queue) {
  while (auto message = co_await queue.receive()) {
    auto written = co_await write_host_to_module(input, std::move(*message));
    if (!written.ok()) break;
  }
  // Reached after a failed write too: nothing would drain the queue any more, so it is closed and
  // later sends fail.
  queue.close();
  input.close();
}

boost::asio::awaitable<void> stderr_relay_task(std::string module_id, AsyncPipe error_stream,
                                               runtime::Sleeper& sleeper, std::shared_ptr<LogBudget> budget,
                                               std::shared_ptr<StderrRelayWork> work_for_test) {
  // The module id is copied here, not moved, because each log line below still needs it.
  if (!budget) budget = std::make_shared<LogBudget>(module_id, sleeper.clock());
  StderrRelayWork unused;
  StderrRelayWork& work = work_for_test ? *work_for_test : unused;
  LineReader reader(std::move(error_stream), kReaderBufferBytes);
  runtime::BytePace pace(sleeper, {kStderrReadBurstBytes, kStderrReadBytesPerInterval, kStderrReadInterval,
                                   kStderrReadBytesPerResume, kStderrReadFloorBytes});
  reader.set_pace(&pace);
  std::string piece;
  piece.reserve(kStderrPieceBytes);
  while (true) {
    // With the budget spent, reading on would only turn the module's flood
    // into the agent's work: what is read already is dropped, and the
    // stream waits for the next window. Meanwhile the pipe fills up and the
    // module's own writes wait.
    if (budget->until_room() > std::chrono::steady_clock::duration::zero()) {
      // The drop can cut a line in two: its unfinished start has no line feed and is not counted,
      // and its remainder is read as a piece of its own after the wait.
      const LineReader::Discarded dropped = reader.discard_buffered();
      budget->drop(dropped.line_feeds);
      work.bytes_dropped += dropped.bytes;
      auto waiting = runtime::until_room(sleeper, *budget);
      co_await std::move(waiting);
    }
    piece.clear();
    // A longer line comes out in several pieces, each logged separately: 20000 bytes give 8192,
    // 8192 and 3616.
    auto read = co_await reader.read_line(piece, kStderrPieceBytes);
    if (!read.ok() || piece.empty()) break;
    work.bytes_decoded += piece.size();
    const std::string decoded = text::to_utf8_lossy(piece);
    const std::string_view kept = text::trim_end_unicode_white_space(decoded);
    // A blank piece writes nothing but cost the agent a read like any
    // other: it is charged its bytes.
    if (kept.empty()) {
      (void)budget->take(piece.size());
      continue;
    }
    // The budget goes along with the line and is charged its written length there, so there is no
    // take() here as there is for blank pieces.
    log::warn(kLogTarget, "[module stderr] " + std::string(text::utf8_prefix(kept, kStderrKeptChars)),
              {{"module", module_id}}, *budget);
  }
  // Both ways out of the loop pass here, so drops still owed are reported without waiting for
  // another line.
  budget->flush();
}

}  // namespace vesk::module_supervisor

/*
 * Splits a byte stream into lines and hands each whole one to a callback, under limits on line
 * length and total size. Both read overloads run the same path: begin resets the state, feed takes
 * one piece at a time, and end gives the result. An unfinished line waits in partial_ between
 * pieces, and now_ holds the limits in force, which the callback may change through bound_rest
 * while a read runs. The static start and first_line touch none of that state.
 */
#include "platform/fs/lines.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/error/errno_text.h"

namespace vesk::platform::fs {
namespace {

// The file is read in pieces of this size; a line that spans two is the
// only one copied.
constexpr std::size_t kLinesPiece = 256 * 1024;

Error file_past_bound(std::uint64_t bound) {
  return Error(LinesErrc::TooLarge, "larger than " + std::to_string(bound) + " bytes");
}

Error line_past_bound(std::size_t number, std::size_t bound) {
  return Error(LinesErrc::LineTooLong,
               "line " + std::to_string(number) + " longer than " + std::to_string(bound) + " bytes")
      .with_detail(LongLine{number, bound});
}

Error lines_read_fault(int err) { return Error(LinesErrc::Read, errno_text(err)); }

}  // namespace

void LinesReader::bound_rest(LineBounds bounds) {
  // feed looks at now_ afresh for each line, so this applies from the next line even within the
  // same piece.
  now_.line_bytes = bounds.line_bytes;
  now_.file_bytes = std::min(now_.file_bytes, bounds.file_bytes);
}

void LinesReader::begin() {
  now_ = bounds_;
  total_ = 0;
  partial_.clear();
  out_ = LinesRead{};
}

Result<void> LinesReader::feed(std::string_view bytes, const TakeLine& take, std::size_t max_lines,
                               bool& stopped) {
  while (!bytes.empty()) {
    // Checked before looking for the next line, so bytes after the last wanted line are neither
    // measured nor kept.
    if (out_.lines >= max_lines) {
      stopped = true;
      return ok();
    }
    const std::size_t end = bytes.find('\n');
    const std::size_t taken = end == std::string_view::npos ? bytes.size() : end;
    // Checked before anything is appended, so partial_ never outgrows the bound: with a bound of
    // 4, "abc" held and "de" next make 5 and fail. The line is not counted yet, hence the + 1.
    if (partial_.size() + taken > now_.line_bytes) return line_past_bound(out_.lines + 1, now_.line_bytes);
    if (end == std::string_view::npos) {
      partial_.append(bytes);
      return ok();
    }
    std::string_view line = bytes.substr(0, end);  // in place: no copy of a line within one piece
    if (!partial_.empty()) {
      partial_.append(line);
      line = partial_;
    }
    ++out_.lines;
    VESK_TRY(take(line, out_.lines));
    // line may be a view of partial_, so partial_ is cleared only after the callback and this sum
    // are done with it.
    out_.whole_bytes += line.size() + 1;
    partial_.clear();
    bytes.remove_prefix(end + 1);
  }
  // The last wanted line may end exactly with the piece; without this the caller would fetch
  // another piece for nothing.
  if (out_.lines >= max_lines) stopped = true;
  return ok();
}

Result<LinesRead> LinesReader::end(bool stopped) {
  // After a stop, what follows is merely unread, not torn. For "ab\ncd" read whole, whole_bytes is
  // 3 and torn is "cd".
  if (!stopped) out_.torn = std::move(partial_);
  partial_.clear();
  return std::move(out_);
}

Result<LinesRead> LinesReader::read(int fd, const TakeLine& take, std::size_t max_lines) {
  begin();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return lines_read_fault(errno);
  if (S_ISDIR(st.st_mode)) return lines_read_fault(EISDIR);
  if (!S_ISREG(st.st_mode)) return Error(LinesErrc::Read, "not a regular file");
  // Refuses an oversized file before any line is handed on; the checks in the loop catch one that
  // grows afterwards.
  if (static_cast<std::uint64_t>(st.st_size) > now_.file_bytes) return file_past_bound(now_.file_bytes);
  std::string piece(kLinesPiece, '\0');
  bool stopped = false;
  while (!stopped) {
    // One byte past the bound tells a file of exactly the bound from a
    // longer one.
    const std::uint64_t left = now_.file_bytes - total_;
    // With 10 bytes left, 11 are asked for: an 11th means too large.
    const std::size_t want = left >= piece.size() ? piece.size() : static_cast<std::size_t>(left) + 1;
    const ssize_t n = ::pread(fd, piece.data(), want, static_cast<off_t>(total_));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lines_read_fault(errno);
    if (n == 0) break;
    if (static_cast<std::uint64_t>(n) > left) return file_past_bound(now_.file_bytes);
    total_ += static_cast<std::uint64_t>(n);
    VESK_TRY(feed(std::string_view(piece.data(), static_cast<std::size_t>(n)), take, max_lines, stopped));
    // A head read in this piece may have narrowed the bound.
    if (total_ > now_.file_bytes) return file_past_bound(now_.file_bytes);
  }
  return end(stopped);
}

Result<LinesRead> LinesReader::read(std::span<const std::string_view> pieces, const TakeLine& take) {
  begin();
  bool stopped = false;
  for (const std::string_view piece : pieces) {
    if (total_ + piece.size() > now_.file_bytes) return file_past_bound(now_.file_bytes);
    total_ += piece.size();
    VESK_TRY(feed(piece, take, kAllLines, stopped));
    if (total_ > now_.file_bytes) return file_past_bound(now_.file_bytes);
  }
  return end(stopped);
}

Result<std::string> LinesReader::start(int fd, std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::pread(fd, bytes.data() + got, count - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lines_read_fault(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

Result<std::optional<std::string>> LinesReader::first_line(int fd, std::size_t max_bytes) {
  // One byte past the bound tells a line of exactly the bound (its end
  // there) from a longer one.
  VESK_ASSIGN_OR_RETURN(std::string bytes, start(fd, max_bytes + 1));
  const std::size_t end = bytes.find('\n');
  if (end == std::string::npos && bytes.size() > max_bytes) return std::optional<std::string>();
  // Without a line end, end is npos and the minimum keeps all bytes. With max_bytes 4, "abcd\n"
  // gives "abcd", "abcde" gives none, and an empty file gives an empty string.
  bytes.resize(std::min(end, bytes.size()));
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace vesk::platform::fs

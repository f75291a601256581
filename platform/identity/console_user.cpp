/*
 * Reads one small text record into memory, then walks it line by line for the key that carries the
 * active uid; a record that cannot be opened and one without the key both end as an empty
 * optional.
 */
#include "platform/identity/console_user.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text/decimal.h"

namespace vesk::platform::identity {
namespace {

// A seat's record is a few lines; one larger than this is no record of the
// login manager's and is read no further.
constexpr std::size_t kMostRecordBytes = 64 * 1024;

std::string read_record(const std::filesystem::path& path) {
  std::string text;
  // Without O_NONBLOCK, a FIFO under this name with no writer would hold the open forever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return text;
  char piece[4096];
  while (text.size() < kMostRecordBytes) {
    const ssize_t got = ::read(fd, piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(piece, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

}  // namespace

std::optional<uid_t> console_user(const std::filesystem::path& seats) {
  const std::string text = read_record(seats / "seat0");
  std::string_view rest(text);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // A last line without a newline gives npos, and npos + 1 would wrap to 0: nothing would be
    // removed and the loop would not end.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    constexpr std::string_view kKey = "ACTIVE_UID=";
    if (!line.starts_with(kKey)) continue;
    const std::optional<std::uint64_t> uid = text::whole_decimal(line.substr(kKey.size()));
    // Compared while still 64 bits wide, before the cast could cut it. The first line with the key
    // decides: a bad value there ends the search.
    if (!uid || *uid >= static_cast<uid_t>(-1)) return std::nullopt;
    return static_cast<uid_t>(*uid);
  }
  return std::nullopt;
}

}  // namespace vesk::platform::identity

/*
 * Tries the kind's lock files in order and hands out the first one it can lock; no state is kept
 * between calls, so the kernel's locks alone tell which slots are held.
 */
#include "platform/process/start_slots.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "base/error/errno_text.h"
#include "platform/process/errors.h"

namespace vesk::platform::process {

StartSlots::StartSlots(fs::HeldFolder folder, std::string kind, unsigned count)
    : folder_(std::move(folder)), kind_(std::move(kind)), count_(count) {}

Result<std::optional<fd::UniqueFd>> StartSlots::take() const {
  for (unsigned n = 0; n < count_; ++n) {
    const std::string name = kind_ + "-" + std::to_string(n) + ".slot";
    // O_NONBLOCK keeps the open from hanging if the name is a FIFO with no writer.
    Result<fd::UniqueFd> slot = folder_.open_entry(name, O_RDONLY | O_CREAT | O_NONBLOCK);
    if (!slot.ok()) {
      return Error(ProcessErrc::Io, "cannot open " + folder_.path_of(name).string() + ": " + slot.error().message());
    }
    struct stat st {};
    // Looks at the open descriptor, not the name, so the file checked is the one locked below.
    if (::fstat(slot->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return Error(ProcessErrc::Io, "cannot take " + folder_.path_of(name).string() + ": not a regular file");
    }
    if (::flock(slot->get(), LOCK_EX | LOCK_NB) == 0) return std::optional<fd::UniqueFd>(std::move(slot).value());
    // EWOULDBLOCK means another open of the file holds the lock: with slot 0 held, the loop goes
    // on to slot 1.
    if (errno != EWOULDBLOCK) {
      return Error(ProcessErrc::Io, "cannot lock " + folder_.path_of(name).string() + ": " + errno_text(errno));
    }
  }
  // Also reached at once when the count is 0.
  return std::optional<fd::UniqueFd>();
}

}  // namespace vesk::platform::process

#pragma once
// Who holds a whole-file lock (flock), as the system's lock table
// (/proc/locks) lists it. A process id written into a file outlives its
// process and may name another process since; the table names the process
// that holds the lock now. Files are named there by identity (device and
// inode), so a lock is found whatever name the file was reached by.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::platform::fs {

// A file's identity as the lock table writes it: the device's major and
// minor numbers in two-digit hex and the inode in decimal ("fd:01:1234").
std::string lock_table_id(const struct stat& st);

// The id of the process holding an exclusive flock on the file whose
// identity is `id`; absent when nobody holds one (a waiter holds nothing).
// The id may be 0 when the holder is outside this process's view of the
// process ids. Absent as well when the table cannot be read.
std::optional<long> exclusive_flock_holder(std::string_view id,
                                           const std::filesystem::path& table = "/proc/locks");

// Every exclusive flock the table lists: the file's identity and the
// holder's id (0 when outside this process's view). Empty when the table
// cannot be read.
struct HeldFlock {
  std::string id;
  long pid = 0;
};
std::vector<HeldFlock> exclusive_flocks(const std::filesystem::path& table = "/proc/locks");

}  // namespace vesk::platform::fs

#include "platform/fs/file_locks.h"

#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/text/decimal.h"

namespace vesk::platform::fs {

std::string lock_table_id(const struct stat& st) {
  char id[64];
  std::snprintf(id, sizeof id, "%02x:%02x:%llu", ::major(st.st_dev), ::minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  return id;
}

std::vector<HeldFlock> exclusive_flocks(const std::filesystem::path& table) {
  // One lock a line: "1: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF"; a
  // waiter's line carries "->" after the number and holds nothing.
  std::vector<HeldFlock> out;
  std::ifstream in(table);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, file;
    if (!(fields >> number >> kind >> mode >> access >> pid >> file)) continue;
    if (kind != "FLOCK" || access != "WRITE") continue;
    // At most nine digits, as the process table names its processes.
    const std::optional<std::uint64_t> holder = pid.size() > 9 ? std::nullopt : text::whole_decimal(pid);
    if (!holder) continue;
    out.push_back(HeldFlock{std::move(file), static_cast<long>(*holder)});
  }
  return out;
}

std::optional<long> exclusive_flock_holder(std::string_view id, const std::filesystem::path& table) {
  for (const HeldFlock& held : exclusive_flocks(table)) {
    if (held.id == id) return held.pid;
  }
  return std::nullopt;
}

}  // namespace vesk::platform::fs

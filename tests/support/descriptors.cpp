/*
 * Lists this process's open descriptors from /proc/self/fd and reads their flags from
 * /proc/self/fdinfo. Connections are tied to descriptors by inode: the kernel's TCP table gives
 * the inode of each connection, and a descriptor's link reads "socket:[inode]" with the same
 * number. The answer is a snapshot, so descriptors opened or closed by other threads meanwhile may
 * be missed.
 */
#include "tests/support/descriptors.h"

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace vesk::testing {
namespace {

// The open descriptors: number and what they name ("socket:[inode]", a path…).
std::vector<std::pair<std::string, std::string>> open_descriptors() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor closed since the listing has no link left to read; the error code skips it
    // instead of throwing.
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec) out.emplace_back(entry.path().filename().string(), target.string());
  }
  return out;
}

bool close_on_exec(const std::string& fd) {
  std::ifstream info("/proc/self/fdinfo/" + fd);
  std::string key;
  std::string value;
  while (info >> key >> value) {
    // The flags are printed in octal. A descriptor without such a line, as one closed meanwhile,
    // counts as not close-on-exec.
    if (key == "flags:") return (std::stoul(value, nullptr, 8) & O_CLOEXEC) != 0;
  }
  return false;
}

}  // namespace

std::vector<bool> connections_close_on_exec(std::uint16_t remote_port) {
  std::set<std::string> sockets;
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // The address and port are in hexadecimal: "0100007F:1F90" is port 8080 on 127.0.0.1.
    const auto colon = remote.find(':');
    // Any state but listening: a connection whose end was sent is no
    // longer "established" and still holds its descriptor.
    if (state != "0A" && colon != std::string::npos &&
        std::stoul(remote.substr(colon + 1), nullptr, 16) == remote_port) {
      sockets.insert("socket:[" + inode + "]");
    }
  }
  std::vector<bool> out;
  for (const auto& [fd, target] : open_descriptors()) {
    if (sockets.contains(target)) out.push_back(close_on_exec(fd));
  }
  return out;
}

std::vector<std::string> inheritable_sockets() {
  std::vector<std::string> out;
  for (const auto& [fd, target] : open_descriptors()) {
    if (target.starts_with("socket:") && !close_on_exec(fd)) out.push_back(fd);
  }
  return out;
}

}  // namespace vesk::testing

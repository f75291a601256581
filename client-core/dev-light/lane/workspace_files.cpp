#include "client-core/dev-light/lane/workspace_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fs/beneath.h"

namespace vesk::dev_light::lane {

std::vector<std::string> path_components(std::string_view relative) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= relative.size()) {
    const std::size_t slash = relative.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? relative.size() : slash;
    const std::string_view part = relative.substr(start, end - start);
    if (!part.empty() && part != ".") out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

Result<platform::fd::UniqueFd> open_workspace_root(const std::filesystem::path& root) {
  platform::fd::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Error(WorkspaceFileErrc::Open, std::strerror(errno));
  return fd;
}

Result<std::string> read_workspace_file(int root_fd, std::string_view relative) {
  const std::vector<std::string> parts = path_components(relative);
  if (parts.empty()) return Error(WorkspaceFileErrc::Open, std::strerror(EISDIR));
  auto opened = platform::fs::open_beneath(root_fd, parts, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened.ok()) return Error(WorkspaceFileErrc::Open, opened.error().message());
  const int fd = opened->get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error(WorkspaceFileErrc::Read, std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return Error(WorkspaceFileErrc::Read, std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) return Error(WorkspaceFileErrc::Read, "not a regular file");
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return bytes;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(WorkspaceFileErrc::Read, std::strerror(errno));
    }
    bytes.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace vesk::dev_light::lane

#include "host-agent/daemon/doctor_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log/log.h"
#include "platform/env/env.h"
#include "platform/fs/fs.h"

namespace vesk::daemon {
namespace {

constexpr const char* kTarget = "vesk_drovane_host_agent_nq";
constexpr const char* kDoctorTarget = "vesk_drovane_host_agent_nq::doctor_server";

struct Bound {
  platform::UniqueFd socket;
  std::uint16_t port = 0;
};

// A TCP socket bound to 127.0.0.1:port, or the system's error text. No
// SO_REUSEADDR: a port someone else holds must fail here.
std::optional<Bound> bind_loopback(std::uint16_t port, std::string& error) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  return Bound{std::move(fd), ntohs(addr.sin_port)};
}

}  // namespace

std::string endpoint_file_json(std::int64_t pid, std::uint16_t port) {
  const std::string p = std::to_string(port);
  return R"({"pid":)" + std::to_string(pid) + R"(,"port":)" + p +
         R"(,"schema":"vesk.drovane-doctor-endpoint/v1","url":"http://127.0.0.1:)" + p + R"("})";
}

std::filesystem::path endpoint_file_path(const std::filesystem::path& health_file) {
  return health_file.parent_path() / "doctor-endpoint.json";
}

std::optional<DoctorHandle> start_doctor_endpoint(const std::filesystem::path& health_file,
                                                  std::uint16_t preferred_port) {
  if (platform::env::get("VESK_DOCTOR_DISABLED") == std::optional<std::string>("1")) {
    log::info(kTarget, "doctor: disabled via VESK_DOCTOR_DISABLED=1");
    return std::nullopt;
  }
  std::string error;
  auto bound = bind_loopback(preferred_port, error);
  if (!bound) {
    log::warn(kDoctorTarget, "doctor: preferred port unavailable, falling back to an ephemeral port",
              {{"port", preferred_port}, {"error", error}});
    bound = bind_loopback(0, error);
  }
  if (!bound) {
    log::warn(kTarget, "doctor: could not bind — continuing without it", {{"error", error}});
    return std::nullopt;
  }

  DoctorHandle handle;
  handle.port = bound->port;
  handle.address = "127.0.0.1:" + std::to_string(bound->port);
  handle.socket = std::move(bound->socket);

  // Failures are not fatal: the agent works without the file, only the
  // `doctor` subcommand cannot find the page.
  (void)platform::fs::write_private_state_file(endpoint_file_path(health_file),
                                               endpoint_file_json(::getpid(), handle.port));
  // The page that would listen here is not built yet (see the header).
  log::info(kDoctorTarget, "doctor: endpoint port held, diagnosis page not available in this build",
            {{"addr", handle.address}});
  return handle;
}

}  // namespace vesk::daemon

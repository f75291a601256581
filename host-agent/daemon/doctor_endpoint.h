#pragma once
// The daemon's side of the local diagnosis endpoint: the loopback port it is
// reached on, the endpoint file that tells the `doctor` subcommand where it
// is, and the last-read time that the stop's grace period looks at.
//
// The diagnosis page itself (its accept loop, the one-shot nonce and its
// file, the nonce rotation) is not part of the agent yet: the socket is
// bound, so the port is held and named in the endpoint file, but not
// listening, so a browser pointed at it is refused at once instead of
// waiting on a connection nobody serves. The page takes the socket over
// from the handle when it comes.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/fd/unique_fd.h"

namespace vesk::daemon {

inline constexpr std::uint16_t kDoctorPreferredPort = 3011;

struct DoctorHandle {
  // "127.0.0.1:<port>".
  std::string address;
  std::uint16_t port = 0;
  // Unix milliseconds of the latest diagnosis request served; 0 until one.
  // Written by the page's request handling, read by the stop.
  std::shared_ptr<std::atomic<std::int64_t>> last_read = std::make_shared<std::atomic<std::int64_t>>(0);
  // The bound socket.
  platform::UniqueFd socket;
};

// The endpoint file's text: compact JSON, keys in sorted order.
std::string endpoint_file_json(std::int64_t pid, std::uint16_t port);

// "doctor-endpoint.json" beside the health file.
std::filesystem::path endpoint_file_path(const std::filesystem::path& health_file);

// Unless VESK_DOCTOR_DISABLED is exactly "1": binds 127.0.0.1 on
// `preferred_port`, else on a port the system picks (both failures are
// logged as warnings), then writes the endpoint file (owner-only; a failure
// is ignored). Nothing when disabled or when no port could be bound.
std::optional<DoctorHandle> start_doctor_endpoint(const std::filesystem::path& health_file,
                                                  std::uint16_t preferred_port = kDoctorPreferredPort);

}  // namespace vesk::daemon

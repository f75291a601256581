#pragma once
// What an unattended start hands to the service host's unit of its own
// (use_unattended_host, unattended_host.h): the program's name, its arguments and
// environment, its working folder, whether it leads a new session or process
// group, and the identity it takes. Its descriptors (the program, its three
// streams, the report pipe) travel beside it. The asking side chooses every
// size, so the taking side reads no more than kMaxUnattendedRequestBytes.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "platform/process/process.h"

namespace vesk::platform::process::detail {

inline constexpr std::size_t kMaxUnattendedRequestBytes = 64 * 1024;

struct UnattendedRequest {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::optional<std::string> cwd;
  bool new_session = false;
  bool new_process_group = false;
  std::optional<RunAs> run_as;
};

// Texts each ended by a NUL: a version mark, the program, the count of
// arguments and each, the count of variables and each, the working folder
// (empty: none), "session", "group" or "none", and the identity ("" or
// "<uid> <gid> <group>..."). Texts hold no NUL (spawn refuses them).
std::string encode_unattended_request(const UnattendedRequest& request);

// The request back; ProcessErrc::Spawn "malformed unattended start request"
// for anything else (a count past what the bytes hold included).
Result<UnattendedRequest> decode_unattended_request(std::string_view bytes);

// How many descriptors travel beside a request: the program, its three
// streams and the report pipe, in that order.
inline constexpr std::size_t kUnattendedRequestFds = 5;

// Sends the encoded request with its descriptors as one message on
// `connection`: what sendmsg() gives (-1 and errno on failure). System
// calls only, so a forked child may send one too.
ssize_t send_unattended_request(int connection, std::string_view bytes, const int (&fds)[kUnattendedRequestFds]);

}  // namespace vesk::platform::process::detail

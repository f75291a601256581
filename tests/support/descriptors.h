#pragma once
// What a program started by this process would inherit: the test side of
// "every descriptor close-on-exec", read from /proc.

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::testing {

// Whether each of this process's TCP connections to
// `remote_port` (on IPv4) is close-on-exec; one entry per connection.
std::vector<bool> connections_close_on_exec(std::uint16_t remote_port);

// The socket descriptors of this process without close-on-exec, by number.
std::vector<std::string> inheritable_sockets();

}  // namespace vesk::testing

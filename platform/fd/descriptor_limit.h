#pragma once
// The process's limit on open descriptors.

#include <cstdint>
#include <optional>

namespace vesk::platform::fd {

struct DescriptorLimit {
  std::uint64_t was = 0;  // the soft limit before
  std::uint64_t now = 0;  // the soft limit after: the hard limit
};

// Raises the soft limit on open descriptors to the hard one: a service is
// started with a soft limit kept low for programs that cannot use high
// descriptor numbers, which this process can. Nothing when the limits could
// not be read or set (the soft limit is then as it was).
std::optional<DescriptorLimit> raise_descriptor_limit();

// The soft limit a program this process starts gets back: the one the
// process was started with, once raise_descriptor_limit raised it (0 when
// it never did, and the program inherits the limit as it is).
std::uint64_t descriptor_limit_for_children();

}  // namespace vesk::platform::fd

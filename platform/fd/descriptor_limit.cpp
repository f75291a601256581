#include "platform/fd/descriptor_limit.h"

#include <sys/resource.h>

namespace vesk::platform::fd {

std::optional<DescriptorLimit> raise_descriptor_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return std::nullopt;
  const DescriptorLimit limit{static_cast<std::uint64_t>(files.rlim_cur), static_cast<std::uint64_t>(files.rlim_max)};
  if (files.rlim_cur == files.rlim_max) return limit;
  files.rlim_cur = files.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return std::nullopt;
  return limit;
}

}  // namespace vesk::platform::fd

/*
 * Raises the soft descriptor limit to the hard one and keeps the earlier value in an atomic for
 * child processes.
 */
#include "platform/fd/descriptor_limit.h"

#include <sys/resource.h>

#include <atomic>

namespace vesk::platform::fd {
namespace {

std::atomic<std::uint64_t> started_with{0};

}  // namespace

std::optional<DescriptorLimit> raise_descriptor_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return std::nullopt;
  const DescriptorLimit limit{static_cast<std::uint64_t>(files.rlim_cur), static_cast<std::uint64_t>(files.rlim_max)};
  if (files.rlim_cur == files.rlim_max) return limit;
  files.rlim_cur = files.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return std::nullopt;
  // Reached only once setrlimit succeeded: with limits 1024 and 4096 it keeps 1024, and a repeated
  // call returns earlier, leaving that value alone.
  started_with.store(limit.was);
  return limit;
}

std::uint64_t descriptor_limit_for_children() { return started_with.load(); }

}  // namespace vesk::platform::fd

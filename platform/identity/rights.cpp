#include "platform/identity/rights.h"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vesk::platform::identity {
namespace {

using CapData = __user_cap_data_struct[_LINUX_CAPABILITY_U32S_3];

bool read_sets(CapData& data) noexcept {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &header, data) == 0;
}

bool write_sets(const CapData& data) noexcept {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capset, &header, data) == 0;
}

std::uint64_t permitted_of(const CapData& data) {
  return std::uint64_t{data[0].permitted} | (std::uint64_t{data[1].permitted} << 32);
}

void set_effective(CapData& data, std::uint64_t rights) {
  data[0].effective = static_cast<std::uint32_t>(rights);
  data[1].effective = static_cast<std::uint32_t>(rights >> 32);
}

std::uint64_t effective_of(const CapData& data) {
  return std::uint64_t{data[0].effective} | (std::uint64_t{data[1].effective} << 32);
}

Error keep_error(const std::string& what, int err) {
  return Error(RightsErrc::Keep, "cannot " + what + ": " + std::strerror(err));
}

}  // namespace

Result<void> hold_rights_for_own_use() {
  // Needs no right, and the kernel would empty it anyway once the
  // inheritable or permitted set loses a right it names.
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    return keep_error("clear the ambient capabilities", errno);
  }
  CapData data{};
  if (!read_sets(data)) return keep_error("read the capabilities", errno);
  std::uint64_t permitted = permitted_of(data);
  const bool root = ::geteuid() == 0;
  if (!root) permitted &= kHeldRights;
  const std::uint64_t effective = root ? effective_of(data) & permitted & ~(kIdentityRights | kConfineRights) : 0;
  data[0].permitted = static_cast<std::uint32_t>(permitted);
  data[1].permitted = static_cast<std::uint32_t>(permitted >> 32);
  data[0].inheritable = data[1].inheritable = 0;
  set_effective(data, effective);
  if (!write_sets(data)) return keep_error("hold the capabilities for the agent's own use", errno);
  return ok();
}

bool may_raise(std::uint64_t rights) {
  CapData data{};
  return read_sets(data) && (permitted_of(data) & rights) == rights;
}

int raise_rights(std::uint64_t rights) noexcept {
  CapData data{};
  if (!read_sets(data)) return errno;
  const std::uint64_t wanted = effective_of(data) | (rights & permitted_of(data));
  if (wanted == effective_of(data)) return 0;
  set_effective(data, wanted);
  return write_sets(data) ? 0 : errno;
}

int clear_effective_rights() noexcept {
  CapData data{};
  if (!read_sets(data)) return errno;
  set_effective(data, 0);
  return write_sets(data) ? 0 : errno;
}

RaisedRights::RaisedRights(std::uint64_t rights) noexcept {
  if (rights == 0) return;
  CapData data{};
  if (!read_sets(data)) return;
  before_ = effective_of(data);
  thread_ = ::gettid();
  raised_ = true;
  (void)raise_rights(rights);
}

RaisedRights::~RaisedRights() {
  if (!raised_) return;
  // Another thread's set cannot be lowered from here: the right would stay
  // in effect wherever the scope began.
  if (::gettid() != thread_) std::abort();
  CapData data{};
  if (!read_sets(data)) return;
  set_effective(data, before_ & permitted_of(data));
  (void)write_sets(data);
}

}  // namespace vesk::platform::identity

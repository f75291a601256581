/*
 * Turns the kernel's per-thread capability sets into 64-bit masks, one bit for each capability
 * number, and back. A change reads the calling thread's sets, alters some words and writes the
 * whole structure, so the sets it leaves alone go back as they were read. The permitted set is
 * narrowed once at start; later raises only copy bits from it into the effective set, which is why
 * a right dropped there cannot be raised afterwards.
 */
#include "platform/identity/rights.h"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::platform::identity {
namespace {

using CapData = __user_cap_data_struct[_LINUX_CAPABILITY_U32S_3];

// The 0 in the header means the calling thread. Version 3 of the interface fills two 32-bit words
// per set, hence the array type. On failure errno is left for the caller to report.
bool read_sets(CapData& data) noexcept {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &header, data) == 0;
}

bool write_sets(const CapData& data) noexcept {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Word 0 holds capabilities 0 to 31 and word 1 the rest: capability 38 is bit 6 of word 1, and the
// shift puts it back at bit 38.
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

// The kernel's names, by number.
constexpr std::array<std::string_view, 41> kNames = {
    "CAP_CHOWN", "CAP_DAC_OVERRIDE", "CAP_DAC_READ_SEARCH", "CAP_FOWNER", "CAP_FSETID", "CAP_KILL", "CAP_SETGID",
    "CAP_SETUID", "CAP_SETPCAP", "CAP_LINUX_IMMUTABLE", "CAP_NET_BIND_SERVICE", "CAP_NET_BROADCAST", "CAP_NET_ADMIN",
    "CAP_NET_RAW", "CAP_IPC_LOCK", "CAP_IPC_OWNER", "CAP_SYS_MODULE", "CAP_SYS_RAWIO", "CAP_SYS_CHROOT",
    "CAP_SYS_PTRACE", "CAP_SYS_PACCT", "CAP_SYS_ADMIN", "CAP_SYS_BOOT", "CAP_SYS_NICE", "CAP_SYS_RESOURCE",
    "CAP_SYS_TIME", "CAP_SYS_TTY_CONFIG", "CAP_MKNOD", "CAP_LEASE", "CAP_AUDIT_WRITE", "CAP_AUDIT_CONTROL",
    "CAP_SETFCAP", "CAP_MAC_OVERRIDE", "CAP_MAC_ADMIN", "CAP_SYSLOG", "CAP_WAKE_ALARM", "CAP_BLOCK_SUSPEND",
    "CAP_AUDIT_READ", "CAP_PERFMON", "CAP_BPF", "CAP_CHECKPOINT_RESTORE",
};

// A number past the table still gets a readable text: 41 gives "capability 41".
std::string name_of(int capability) {
  if (capability >= 0 && static_cast<std::size_t>(capability) < kNames.size()) {
    return std::string(kNames[static_cast<std::size_t>(capability)]);
  }
  return "capability " + std::to_string(capability);
}

// "A", "A and B", "A, B and C".
std::string names_of(std::uint64_t rights) {
  std::vector<std::string> names;
  for (int capability = 0; capability < 64; ++capability) {
    if ((rights & right(capability)) != 0) names.push_back(name_of(capability));
  }
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

// The bounding set as far as `rights` go: each is asked of the kernel (a
// number it does not know is answered as not there).
std::uint64_t bounding_of(std::uint64_t rights) {
  std::uint64_t kept = 0;
  for (int capability = 0; capability < 64; ++capability) {
    if ((rights & right(capability)) != 0 && ::prctl(PR_CAPBSET_READ, capability, 0, 0, 0) == 1) {
      kept |= right(capability);
    }
  }
  return kept;
}

Error keep_error(const std::string& what, int err) {
  return Error(RightsErrc::Keep, "cannot " + what + ": " + std::strerror(err));
}

}  // namespace

// EINVAL from the ambient call is let through: a kernel that does not know ambient sets has none
// to clear.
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
  // The kernel refuses an effective set that goes beyond the permitted one, so root's is masked by
  // it. The identity and confine rights leave only the effective set here; they stay permitted for
  // raise_rights to bring back.
  const std::uint64_t effective = root ? effective_of(data) & permitted & ~(kIdentityRights | kConfineRights) : 0;
  data[0].permitted = static_cast<std::uint32_t>(permitted);
  data[1].permitted = static_cast<std::uint32_t>(permitted >> 32);
  data[0].inheritable = data[1].inheritable = 0;
  set_effective(data, effective);
  if (!write_sets(data)) return keep_error("hold the capabilities for the agent's own use", errno);
  return ok();
}

// Sets that cannot be read count as a no.
bool may_raise(std::uint64_t rights) {
  CapData data{};
  return read_sets(data) && (permitted_of(data) & rights) == rights;
}

std::string missing_rights(std::uint64_t rights) {
  CapData data{};
  const std::uint64_t missing = read_sets(data) ? rights & ~permitted_of(data) : rights;
  if (missing == 0) return "";
  // Each missing right falls in exactly one half. With bits 6 and 7 missing (0xC0) and only 7 in
  // the bounding set, removed is 0x40 and withheld 0x80.
  const std::uint64_t removed = missing & ~bounding_of(missing);
  const std::uint64_t withheld = missing & ~removed;
  std::string text;
  if (removed != 0) text = names_of(removed) + ", removed from its bounding set (the unit's `CapabilityBoundingSet=`)";
  if (withheld != 0) {
    if (!text.empty()) text += ", and ";
    // Root holds whatever the bounding set keeps, unless it gave a right up
    // itself; an ordinary user holds only what the unit grants it.
    text += names_of(withheld) + (::geteuid() == 0 ? ", not in its permitted set"
                                                    : ", not granted to it (the unit's `AmbientCapabilities=`)");
  }
  return text;
}

// Rights that are not permitted are left out without an error, so 0 does not prove that all of
// them are in effect; a caller that needs them all asks may_raise first.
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

// The old set is saved before the raise. With no rights asked or the sets unreadable, raised_
// stays false and the destructor has nothing to undo.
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
  // Masked by what is permitted now: had the thread given up a right meanwhile, naming it would
  // make the kernel refuse the whole write and leave the raised set in effect.
  set_effective(data, before_ & permitted_of(data));
  (void)write_sets(data);
}

}  // namespace vesk::platform::identity

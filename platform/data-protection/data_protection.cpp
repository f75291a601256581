#include "platform/data-protection/data_protection.h"

#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/fd/unique_fd.h"
#include "platform/env/env.h"
#include "platform/fd/write_all.h"
#include "platform/fs/fs.h"

namespace vesk::platform::data_protection {
namespace {

using platform::fd::UniqueFd;
using platform::fd::write_all;

constexpr std::size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;

// glibc's strerror_r is the GNU form under _GNU_SOURCE, the XSI form otherwise.
[[maybe_unused]] const char* pick_strerror(const char* gnu_result, const char*) { return gnu_result; }
[[maybe_unused]] const char* pick_strerror(int xsi_rc, const char* buf) { return xsi_rc == 0 ? buf : "Unknown error"; }

// " (0x8007XXXX)": the error number in the low 16 bits, as the system's
// own errors are shown.
std::string code_suffix(int error_number) {
  char code[24];
  std::snprintf(code, sizeof code, " (0x8007%04X)", static_cast<unsigned>(error_number) & 0xFFFFu);
  return code;
}

// The test seam of set_open_failure_for_test(); empty in the agent.
OpenFailureForTest& open_failure_hook() {
  static OpenFailureForTest hook;
  return hook;
}

// open(2) and openat(2) for the store's folders and files, through the test
// seam. `path` is the full path, for the seam only.
int open_path(const std::filesystem::path& path, int flags, mode_t mode = 0) {
  if (const auto& hook = open_failure_hook()) {
    if (int err = hook(path); err != 0) {
      errno = err;
      return -1;
    }
  }
  return ::open(path.c_str(), flags, mode);
}

int open_at(int dirfd, const std::filesystem::path& dir, const std::string& name, int flags, mode_t mode = 0) {
  if (const auto& hook = open_failure_hook()) {
    if (int err = hook(dir / name); err != 0) {
      errno = err;
      return -1;
    }
  }
  return ::openat(dirfd, name.c_str(), flags, mode);
}

// Only these say that a folder or file is not there; any other failure to
// open it (EACCES, EMFILE, EIO, ...) leaves unknown what it holds.
bool is_absent(int error_number) { return error_number == ENOENT || error_number == ENOTDIR; }

std::string octal_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Empty when the opened folder or file may hold credentials: it belongs to
// the running user and is closed to group and others. Otherwise the refusal,
// naming the path and what was found. A folder or key file that others can
// read, write or replace cannot keep a secret or vouch for one.
std::string unsafe_owner_or_mode(int fd, const std::filesystem::path& path, std::string_view what) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return "cannot inspect " + std::string(what) + " '" + path.string() + "': " +
                                    os_error_text(errno);
  const uid_t me = ::geteuid();
  if (st.st_uid == me && (st.st_mode & 077) == 0) return {};
  return "refusing " + std::string(what) + " '" + path.string() + "' with mode " + octal_mode(st.st_mode) +
         " owned by uid " + std::to_string(st.st_uid) + ": it must belong to uid " + std::to_string(me) +
         " and be closed to group and others" + code_suffix(EACCES);
}

bool ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

template <typename E>
Error os_error(E code, int error_number) {
  return Error(code, os_error_text(error_number));
}

std::string random_suffix() {
  unsigned char raw[8];
  randombytes_buf(raw, sizeof raw);
  char hex[sizeof raw * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  return hex;
}

// Creates the missing folders of `dir` with mode 0700; existing ones are left
// as they are. Returns 0 or the errno of the failing step.
int make_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (part == prefix.root_path() || part.empty()) continue;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

// Reads the whole file behind `fd` into `out`. Returns 0 or an errno.
template <typename Buffer>
int read_all(int fd, Buffer& out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  out.clear();
  out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      wipe_memory(chunk, sizeof chunk);
      return err;
    }
    if (n == 0) break;
    out.insert(out.end(), chunk, chunk + n);
  }
  wipe_memory(chunk, sizeof chunk);
  return 0;
}

// Why loading or making the key failed: an error number, or a refusal text
// for a folder or key file that others could read or replace.
struct KeyFailure {
  int error_number = 0;
  std::string refusal;
  bool failed() const { return error_number != 0 || !refusal.empty(); }
};

Error key_error(DataProtectionErrc code, const KeyFailure& f) {
  return f.refusal.empty() ? os_error(code, f.error_number) : Error(code, f.refusal);
}

// Checks the key's folder, when there is one and it exists.
KeyFailure check_key_folder(const std::filesystem::path& file) {
  const auto dir = file.parent_path();
  if (dir.empty()) return {};
  fd::UniqueFd dfd(open_path(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd.valid()) return {errno, {}};
  return {0, unsafe_owner_or_mode(dfd.get(), dir, "credential folder")};
}

// Loads the 32-byte key. ENOENT (or ENOTDIR) when there is none.
KeyFailure load_key(const std::filesystem::path& file, SecretBytes& key) {
  if (KeyFailure f = check_key_folder(file); f.failed()) return f;
  // Without waiting: a named pipe at the name would wait for a writer
  // (read_all refuses anything but a regular file).
  fd::UniqueFd fd(open_path(file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return {errno, {}};
  if (std::string refusal = unsafe_owner_or_mode(fd.get(), file, "credential key file"); !refusal.empty()) {
    return {0, std::move(refusal)};
  }
  if (int err = read_all(fd.get(), key); err != 0) return {err, {}};
  if (key.size() != kKeyBytes) {
    wipe_memory(key.data(), key.size());
    key.clear();
    return {EINVAL, {}};
  }
  return {};
}

// Makes a key unless one exists, publishing it with link(2) so that two
// processes racing here end up with the same key and nobody reads a half
// written file.
KeyFailure create_key(const std::filesystem::path& file, SecretBytes& key) {
  const auto dir = file.parent_path();
  if (!dir.empty()) {
    if (int err = make_private_dirs(dir); err != 0) return {err, {}};
    // The folder may have existed already: it must be ours and closed.
    if (KeyFailure f = check_key_folder(file); f.failed()) return f;
  }
  key.assign(kKeyBytes, 0);
  crypto_aead_xchacha20poly1305_ietf_keygen(key.data());

  const std::filesystem::path tmp = file.string() + ".tmp-" + random_suffix();
  fd::UniqueFd fd(open_path(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return {errno, {}};
  int err = write_all(fd.get(), key.data(), key.size());
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  if (int close_err = fd.close_checked(); err == 0) err = close_err;
  if (err == 0 && ::link(tmp.c_str(), file.c_str()) != 0) err = errno;
  ::unlink(tmp.c_str());
  if (err == EEXIST) return load_key(file, key);
  if (err != 0) return {err, {}};
  if (!dir.empty()) {
    fd::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.valid()) ::fsync(dfd.get());
  }
  return {};
}

// Opens the value folder. A folder that exists is usable only when it is the
// running user's and closed to group and others.
struct FolderOpen {
  fd::UniqueFd fd;
  int error_number = 0;  // open(2) failed with it
  std::string refusal;   // opened, but not usable
};

FolderOpen open_value_folder(const std::filesystem::path& dir) {
  FolderOpen out;
  out.fd = fd::UniqueFd(open_path(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!out.fd.valid()) {
    out.error_number = errno;
    return out;
  }
  out.refusal = unsafe_owner_or_mode(out.fd.get(), dir, "credential folder");
  return out;
}

Error folder_error(DataProtectionErrc code, const FolderOpen& f) {
  return f.refusal.empty() ? os_error(code, f.error_number) : Error(code, f.refusal);
}

}  // namespace

void set_open_failure_for_test(OpenFailureForTest hook) { open_failure_hook() = std::move(hook); }

std::string os_error_text(int error_number) {
  char buf[256];
  std::string text = pick_strerror(::strerror_r(error_number, buf, sizeof buf), buf);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.pop_back();
  }
  return text + code_suffix(error_number);
}

StoreLocation default_user_location() {
  std::filesystem::path base;
  if (const auto xdg = env::get("XDG_CONFIG_HOME"); xdg && xdg->starts_with('/')) {
    base = *xdg;
  } else {
    std::string home = env::get("HOME").value_or("");
    if (!home.starts_with('/')) {
      const passwd* pw = ::getpwuid(::geteuid());
      home = pw != nullptr ? pw->pw_dir : "/";
    }
    base = std::filesystem::path(home) / ".config";
  }
  return StoreLocation{base / "vesk" / "drovane" / "credentials", base / "vesk" / "data-protection.key"};
}

std::string encode_value_name(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

Result<std::optional<std::vector<std::uint8_t>>> ValueFolder::read(std::string_view name) const {
  if (name.empty()) return os_error(DataProtectionErrc::Probe, EINVAL);
  FolderOpen folder = open_value_folder(dir_);
  if (!folder.fd.valid() && is_absent(folder.error_number)) return std::optional<std::vector<std::uint8_t>>();
  if (!folder.fd.valid() || !folder.refusal.empty()) return folder_error(DataProtectionErrc::OpenFolder, folder);
  const std::string file = encode_value_name(name);
  fd::UniqueFd fd(open_at(folder.fd.get(), dir_, file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    if (is_absent(errno)) return std::optional<std::vector<std::uint8_t>>();
    return os_error(DataProtectionErrc::Probe, errno);
  }
  std::vector<std::uint8_t> data;
  if (int err = read_all(fd.get(), data); err != 0) return os_error(DataProtectionErrc::Read, err);
  return std::optional<std::vector<std::uint8_t>>(std::move(data));
}

Result<void> ValueFolder::write(std::string_view name, std::span<const std::uint8_t> data) const {
  if (name.empty()) return os_error(DataProtectionErrc::Write, EINVAL);
  if (int err = make_private_dirs(dir_); err != 0) return os_error(DataProtectionErrc::CreateFolder, err);
  FolderOpen folder = open_value_folder(dir_);
  if (!folder.fd.valid() || !folder.refusal.empty()) return folder_error(DataProtectionErrc::CreateFolder, folder);
  if (!ensure_sodium()) return os_error(DataProtectionErrc::Write, EIO);
  // The value names never start with a dot (encode_value_name), so the
  // temporary files can never take a value's name.
  platform::fs::ReplaceOptions replace;
  replace.temp_prefix = ".tmp";
  replace.durable = true;
  replace.mode = 0600;
  const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  // A failed flush of the folder after the rename leaves the new value in
  // place; only its durability is in doubt, as before any flush.
  // ValueFolder::read takes back a value whole, whatever its size.
  if (auto failed = platform::fs::replace_in_folder(folder.fd.get(), encode_value_name(name), bytes,
                                                    platform::fs::ReaderBound::none(), replace);
      failed && failed->step != platform::fs::ReplaceStep::SyncFolder) {
    return os_error(DataProtectionErrc::Write, failed->error_number);
  }
  return ok();
}

Result<void> ValueFolder::remove(std::string_view name) const {
  if (name.empty()) return os_error(DataProtectionErrc::Delete, EINVAL);
  FolderOpen folder = open_value_folder(dir_);
  if (!folder.fd.valid() && is_absent(folder.error_number)) return ok();  // nothing to delete
  if (!folder.fd.valid() || !folder.refusal.empty()) return folder_error(DataProtectionErrc::OpenFolder, folder);
  if (::unlinkat(folder.fd.get(), encode_value_name(name).c_str(), 0) != 0) {
    return os_error(DataProtectionErrc::Delete, errno);
  }
  ::fsync(folder.fd.get());
  return ok();
}

Result<std::vector<std::uint8_t>> DataProtector::protect(std::span<const std::uint8_t> clear,
                                                         std::string_view context) const {
  if (!ensure_sodium()) return os_error(DataProtectionErrc::Protect, EIO);
  SecretBytes key;
  KeyFailure failure = load_key(key_file_, key);
  if (failure.refusal.empty() && is_absent(failure.error_number)) failure = create_key(key_file_, key);
  if (failure.failed()) return key_error(DataProtectionErrc::Protect, failure);

  std::vector<std::uint8_t> sealed(kNonceBytes + clear.size() + kTagBytes);
  randombytes_buf(sealed.data(), kNonceBytes);
  unsigned long long sealed_len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      sealed.data() + kNonceBytes, &sealed_len, clear.data(), clear.size(),
      reinterpret_cast<const unsigned char*>(context.data()), context.size(), nullptr, sealed.data(), key.data());
  sealed.resize(kNonceBytes + static_cast<std::size_t>(sealed_len));
  return sealed;
}

Result<SecretBytes> DataProtector::unprotect(std::span<const std::uint8_t> sealed, std::string_view context) const {
  if (!ensure_sodium()) return os_error(DataProtectionErrc::Unprotect, EIO);
  SecretBytes key;
  if (KeyFailure f = load_key(key_file_, key); f.failed()) return key_error(DataProtectionErrc::Unprotect, f);
  if (sealed.size() < kNonceBytes + kTagBytes) return os_error(DataProtectionErrc::Unprotect, EBADMSG);

  SecretBytes clear(sealed.size() - kNonceBytes - kTagBytes);
  unsigned long long clear_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          clear.data(), &clear_len, nullptr, sealed.data() + kNonceBytes, sealed.size() - kNonceBytes,
          reinterpret_cast<const unsigned char*>(context.data()), context.size(), sealed.data(), key.data()) != 0) {
    return os_error(DataProtectionErrc::Unprotect, EBADMSG);
  }
  clear.resize(static_cast<std::size_t>(clear_len));
  return clear;
}

}  // namespace vesk::platform::data_protection

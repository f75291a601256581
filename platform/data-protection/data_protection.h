#pragma once
// Per-user sealed storage: a folder of named binary values (one file per value)
// and a sealing service whose key only the current user can read.
//
// Values: the folder is created 0700; a value's name is encoded into a file
// name made only of [A-Za-z0-9_-] and %XX escapes, so no name ("/", "..",
// anything) can reach outside the folder. Each value is written to a
// temporary sibling, flushed and renamed over the old one, so a reader sees
// either the old value or the new one, never a mix.
//
// Sealing: XChaCha20-Poly1305 under a 32-byte key kept in a 0600 file, with a
// caller-given context (the value's name) as associated data, so a sealed
// value moved to another name no longer opens. The key is made on the first
// seal; a missing or different key makes every sealed value unreadable.
//
// Folders and the key file that exist already are used only when they belong
// to the running user and are closed to group and others; otherwise the
// failure names the path and the mode found. Only "no such file or folder"
// (ENOENT, ENOTDIR) means absent: any other failure to open them is an error,
// never "nothing stored".
//
// Every failure carries the OS error as "<system text> (0x8007XXXX)", the
// error number in the low 16 bits, the code says which step failed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "platform/data-protection/secret_bytes.h"

namespace vesk::platform::data_protection {

enum class DataProtectionErrc {
  OpenFolder,    // the value folder exists but cannot be opened
  CreateFolder,  // the value folder cannot be created or opened for writing
  Probe,         // the value exists but cannot be opened
  Read,          // the value could be opened but not read
  Write,         // the value could not be written
  Delete,        // the value could not be removed (including: it is absent)
  Protect,       // sealing failed (key unavailable, no randomness)
  Unprotect,     // opening failed (key missing or different, data altered)
};
constexpr std::string_view error_domain(DataProtectionErrc) { return "data_protection"; }

// "<strerror text> (0x8007XXXX)".
std::string os_error_text(int error_number);

struct StoreLocation {
  std::filesystem::path values_dir;
  std::filesystem::path key_file;
};

// The current user's location: $XDG_CONFIG_HOME (when absolute) or
// $HOME/.config (else the account's home folder), then
// vesk/drovane/credentials for the values and vesk/data-protection.key for
// the key.
StoreLocation default_user_location();

// The file name a value name is stored under.
std::string encode_value_name(std::string_view name);

// Test seam: while set, opening a folder or file of the store whose full path
// the hook maps to a non-zero error number fails with that number, as the
// system would (EMFILE, EACCES as root, EIO cannot be had on demand). Set it
// only while no store operation runs; an empty hook turns it off.
using OpenFailureForTest = std::function<int(const std::filesystem::path&)>;
void set_open_failure_for_test(OpenFailureForTest hook);

class ValueFolder {
 public:
  explicit ValueFolder(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // Empty optional when the folder or the value does not exist. A folder
  // that cannot be opened otherwise, or is not the user's own and closed, is
  // an OpenFolder error; a value that cannot be opened a Probe error.
  Result<std::optional<std::vector<std::uint8_t>>> read(std::string_view name) const;

  // Creates the folder when needed and replaces the value atomically.
  Result<void> write(std::string_view name, std::span<const std::uint8_t> data) const;

  // Succeeds when the folder does not exist; a folder that cannot be opened
  // otherwise (or is unsafe) is an OpenFolder error, an absent value in an
  // existing folder a Delete error (ENOENT).
  Result<void> remove(std::string_view name) const;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

class DataProtector {
 public:
  explicit DataProtector(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}

  // Seals `clear`, binding it to `context`; creates the key on first use.
  Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> clear,
                                            std::string_view context) const;

  // Opens what protect() sealed under the same context; never creates a key.
  Result<SecretBytes> unprotect(std::span<const std::uint8_t> sealed, std::string_view context) const;

  const std::filesystem::path& key_file() const { return key_file_; }

 private:
  std::filesystem::path key_file_;
};

}  // namespace vesk::platform::data_protection

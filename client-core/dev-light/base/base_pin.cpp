#include "client-core/dev-light/base/base_pin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error/errno_text.h"
#include "base/log/log.h"
#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "platform/fd/unique_fd.h"
#include "platform/fd/write_all.h"
#include "platform/fs/beneath.h"
#include "platform/fs/fs.h"
#include "platform/identity/rights.h"
#include "client-core/later-release/later_release.h"

namespace vesk::dev_light::base {
namespace {

constexpr std::string_view kLogTarget = "vesk_drovane_client_core::overlay_pusher";
constexpr std::size_t kShortPrefixBytes = 12;

void append_member(std::string& out, std::string_view name, std::string_view value, bool first) {
  if (!first) out += ",\n";
  out += "  ";
  json::write_string(name, out);
  out += ": ";
  json::write_string(value, out);
}

}  // namespace

namespace {

std::optional<BaseRef> parse_pin(const Result<std::string>& bytes) {
  if (!bytes.ok()) return std::nullopt;
  // The reader allows JSON white space (space, tab, CR, LF) around the
  // value and nothing else after it.
  auto pin = later_release::read_store(kBasePinName, [&] { return read_base_ref(text::strip_utf8_bom(*bytes)); });
  if (!pin.ok()) return std::nullopt;
  return std::move(*pin);
}

}  // namespace

std::optional<BaseRef> read_base_pin_at(int root_fd) {
  return parse_pin(platform::fs::read_file_at(root_fd, std::string(kBasePinName), kMaxPinBytes));
}

std::string base_pin_text(const BaseRef& pin) {
  std::string out = "{\n";
  append_member(out, "canonicalManifestHash", pin.canonical_manifest_hash, true);
  if (pin.canonical_commit_sha) append_member(out, "canonicalCommitSha", *pin.canonical_commit_sha, false);
  if (pin.published_at) append_member(out, "publishedAt", *pin.published_at, false);
  out += "\n}";
  return out;
}

Result<void> write_base_pin_at(int root_fd, const BaseRef& pin) {
  const std::string bytes = base_pin_text(pin);
  // Its own writer (the pin is handed to the root's owner before the
  // rename), held to its reader's bound by the platform's rule all the same.
  if (auto refused = platform::fs::refused_write(bytes, platform::fs::ReaderBound(kMaxPinBytes))) {
    return Error(BasePinErrc::Serialize, "serialize pin: " + refused->why());
  }
  const std::string temp(kBasePinTempName);
  const int folder = root_fd;

  const auto create = [&] {
    return platform::fd::UniqueFd(
        ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  };
  platform::fd::UniqueFd file = create();
  if (!file && errno == EEXIST) {
    // A crash's leftover (or anything planted under the name): the unlink
    // removes a link itself, never what it points at.
    ::unlinkat(folder, temp.c_str(), 0);
    file = create();
  }
  if (!file) return Error(BasePinErrc::CreateTemp, "create pin temp: " + errno_text(errno));

  int err = platform::fd::write_all(file.get(), bytes.data(), bytes.size());
  // The pin is the developer's file as much as the workspace is: it gets the
  // root's owner and an ordinary mode, whatever the agent's own umask cut.
  if (err == 0) {
    auto owner = platform::fs::ownership_of(folder);
    if (!owner.ok()) {
      err = platform::fs::beneath_errno(owner.error());
    } else if (auto handed = platform::identity::with_rights(
                   platform::identity::kOwnerRights, [&] { return platform::fs::hand_over(file.get(), *owner, 0644); });
               !handed.ok()) {
      err = platform::fs::beneath_errno(handed.error());
    }
  }
  if (err == 0 && ::fsync(file.get()) != 0) err = errno;
  if (err == 0) err = file.close_checked();
  if (err != 0) {
    file.reset();
    ::unlinkat(folder, temp.c_str(), 0);
    return Error(BasePinErrc::WriteTemp, "write pin temp: " + errno_text(err));
  }
  if (::renameat(folder, temp.c_str(), folder, std::string(kBasePinName).c_str()) != 0) {
    err = errno;
    ::unlinkat(folder, temp.c_str(), 0);
    return Error(BasePinErrc::Rename, "rename pin: " + errno_text(err));
  }
  // The new pin is in place; the folder's flush only makes the rename
  // survive a power cut, so its failure is not the write's.
  ::fsync(folder);
  return ok();
}

BaseRef repair_base_pin(int root_fd, const BaseRef& pin,
                        const std::optional<BaseRef>& server_ref, std::string_view project) {
  if (pin.canonical_commit_sha || !server_ref) return pin;
  if (!text::ascii_iequals(server_ref->canonical_manifest_hash, pin.canonical_manifest_hash)) {
    log::warn(kLogTarget,
              "canonical-base/:hash ha risposto con una base diversa da quella richiesta \xE2\x80\x94 pin non riparato",
              {{"project", project}});
    return pin;
  }
  if (!server_ref->canonical_commit_sha) return pin;
  if (!text::is_lower_hex(*server_ref->canonical_commit_sha, 40)) {
    log::warn(kLogTarget, "il ref del server porta un commit non 40-hex \xE2\x80\x94 pin non riparato",
              {{"project", project}});
    return pin;
  }
  BaseRef repaired;
  repaired.canonical_manifest_hash = pin.canonical_manifest_hash;
  repaired.canonical_commit_sha = server_ref->canonical_commit_sha;
  repaired.published_at = server_ref->published_at ? server_ref->published_at : pin.published_at;

  auto written = write_base_pin_at(root_fd, repaired);
  if (written.ok()) {
    const std::string_view hash = repaired.canonical_manifest_hash;
    log::info(kLogTarget, "pin senza canonicalCommitSha riparato dal ref del server",
              {{"project", project}, {"base", hash.substr(0, std::min(hash.size(), kShortPrefixBytes))}});
  } else {
    log::warn(kLogTarget,
              "pin senza canonicalCommitSha: riparato in memoria, salvataggio fallito (" + written.error().message() +
                  ") \xE2\x80\x94 si ritenta al prossimo push",
              {{"project", project}});
  }
  return repaired;
}

}  // namespace vesk::dev_light::base

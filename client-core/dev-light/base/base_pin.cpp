/*
 * Reads, writes and repairs the small JSON record that ties a workspace to its canonical base.
 * Both readers pass their bytes through one parser that turns any failure into "no pin". Writing
 * renders the text, holds it to the size limit the readers use, replaces the file through a
 * temporary one and names the step that failed. Repair fills in a missing commit from the server's
 * ref and saves through that same write, but returns the completed pin whether or not the save
 * worked.
 */
#include "client-core/dev-light/base/base_pin.h"


#include <span>

#include "base/error/errno_text.h"
#include "base/log/log.h"
#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "platform/fs/fs.h"
#include "client-core/later-release/later_release.h"

namespace vesk::dev_light::base {
namespace {

constexpr std::string_view kLogTarget = "vesk_drovane_client_core::overlay_pusher";
// Enough of a hash to recognise a base in the log.
constexpr std::size_t kShortPrefixBytes = 12;

// The separator goes before a member rather than after it, so leaving out an optional member never
// leaves a stray comma. Values can come from server answers, hence the JSON string writer instead
// of plain appending.
void append_member(std::string& out, std::string_view name, std::string_view value, bool first) {
  if (!first) out += ",\n";
  out += "  ";
  json::write_string(name, out);
  out += ": ";
  json::write_string(value, out);
}

}  // namespace

namespace {

// A missing file, a failed read and a record that does not parse all look the same to the caller.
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

// The hash is written unconditionally, which is why it alone can be marked as first. A pin with
// nothing else comes out as three lines: the opening brace, one indented member and the closing
// brace.
std::string base_pin_text(const BaseRef& pin) {
  std::string out = "{\n";
  append_member(out, "canonicalManifestHash", pin.canonical_manifest_hash, true);
  if (pin.canonical_commit_sha) append_member(out, "canonicalCommitSha", *pin.canonical_commit_sha, false);
  if (pin.published_at) append_member(out, "publishedAt", *pin.published_at, false);
  out += "\n}";
  return out;
}

std::optional<BaseRef> read_base_pin_below(const platform::fs::PlacesRoot& root) {
  // The path below the root is a list of one name. The span only points at this string, so it has
  // to live until the read returns.
  const std::string name(kBasePinName);
  return parse_pin(root.read_below(std::span<const std::string>(&name, 1), kMaxPinBytes));
}

Result<void> write_base_pin_below(const platform::fs::PlacesRoot& root, const BaseRef& pin) {
  const std::string bytes = base_pin_text(pin);
  // The same limit the readers pass. Checking before the replace means a pin that could not be
  // read back never displaces one that can.
  const platform::fs::ReaderBound reader(kMaxPinBytes);
  if (auto refused = platform::fs::refused_write(bytes, reader)) {
    return Error(BasePinErrc::Serialize, "serialize pin: " + refused->why());
  }
  // The pin is the developer's file as much as the workspace is: written
  // as the root's owner, with an ordinary mode, whatever the agent's own
  // umask; the temporary's name is one the walk leaves out.
  platform::fs::ReplaceOptions options;
  options.temp_prefix = std::string(kBasePinTempName);
  // Every write uses the same temporary name, so two writers at once would collide on it; the
  // lane's push lock keeps them apart.
  options.fixed_temp = true;
  options.mode = 0644;
  const std::string name(kBasePinName);
  Result<std::optional<platform::fs::ReplaceFailure>> written =
      root.replace_below(std::span<const std::string>(&name, 1), bytes, reader, options);
  // There are two levels of failure: the outer result fails when the replace is refused as a
  // whole, while the inner optional names the step at which it stopped.
  if (!written) return Error(BasePinErrc::CreateTemp, "create pin temp: " + written.error().message());
  const std::optional<platform::fs::ReplaceFailure>& failed = *written;
  // The new pin is in place; the folder's flush only makes the rename
  // survive a power cut, so its failure is not the write's.
  if (!failed || failed->step == platform::fs::ReplaceStep::SyncFolder) return ok();
  switch (failed->step) {
    case platform::fs::ReplaceStep::PastReaderBound:
      return Error(BasePinErrc::Serialize, "serialize pin: " + failed->why());
    case platform::fs::ReplaceStep::CreateTemp:
      return Error(BasePinErrc::CreateTemp, "create pin temp: " + errno_text(failed->error_number));
    case platform::fs::ReplaceStep::Rename:
      return Error(BasePinErrc::Rename, "rename pin: " + errno_text(failed->error_number));
    // Every step not named above is reported as a write failure, and so would be a step added to
    // the enum later.
    default:
      return Error(BasePinErrc::WriteTemp, "write pin temp: " + errno_text(failed->error_number));
  }
}

BaseRef repair_base_pin(const platform::fs::PlacesRoot& root, const BaseRef& pin,
                        const std::optional<BaseRef>& server_ref, std::string_view project) {
  // Nothing to repair, or nothing to repair from: the pin goes back as it came and the disk is not
  // touched.
  if (pin.canonical_commit_sha || !server_ref) return pin;
  // The commit may be taken only from a ref for the same base; otherwise the pin would join one
  // base's hash to another's commit.
  if (!text::ascii_iequals(server_ref->canonical_manifest_hash, pin.canonical_manifest_hash)) {
    log::warn(kLogTarget,
              "canonical-base/:hash ha risposto con una base diversa da quella richiesta \xE2\x80\x94 pin non riparato",
              {{"project", project}});
    return pin;
  }
  // A ref without a commit is passed over without a log line, unlike a malformed one below.
  if (!server_ref->canonical_commit_sha) return pin;
  // Upper-case digits are refused here, although the hash comparison above ignores case.
  if (!text::is_lower_hex(*server_ref->canonical_commit_sha, 40)) {
    log::warn(kLogTarget, "il ref del server porta un commit non 40-hex \xE2\x80\x94 pin non riparato",
              {{"project", project}});
    return pin;
  }
  BaseRef repaired;
  // Keeps the pin's own spelling of the hash, which may differ from the server's in case.
  repaired.canonical_manifest_hash = pin.canonical_manifest_hash;
  repaired.canonical_commit_sha = server_ref->canonical_commit_sha;
  // The server's publication time wins; the pin's earlier one survives only when the server gives
  // none.
  repaired.published_at = server_ref->published_at ? server_ref->published_at : pin.published_at;

  auto written = write_base_pin_below(root, repaired);
  if (written.ok()) {
    const std::string_view hash = repaired.canonical_manifest_hash;
    log::info(kLogTarget, "pin senza canonicalCommitSha riparato dal ref del server",
              {{"project", project}, {"base", hash.substr(0, std::min(hash.size(), kShortPrefixBytes))}});
  } else {
    // The file on disk still lacks its commit after this, so a later call that reads it meets the
    // same case and tries again.
    log::warn(kLogTarget,
              "pin senza canonicalCommitSha: riparato in memoria, salvataggio fallito (" + written.error().message() +
                  ") \xE2\x80\x94 si ritenta al prossimo push",
              {{"project", project}});
  }
  return repaired;
}

}  // namespace vesk::dev_light::base

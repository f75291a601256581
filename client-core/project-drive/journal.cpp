#include "client-core/project-drive/journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/digest/digest.h"
#include "base/log/log.h"
#include "base/text/utf8.h"
#include "client-core/project-drive/errors.h"
#include "platform/fd/write_all.h"
#include "platform/fs/fs.h"
#include "client-core/later-release/later_release.h"

namespace vesk::project_drive {
namespace {

bool is_kept_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

std::string collision_free_id(const WatchKey& key) {
  std::string hashed_input = key.project_id;
  hashed_input.push_back('\0');
  hashed_input += key.root_id;
  return state_file_id(key.project_id, key.root_id) + "-" + sha256_hex(hashed_input).substr(0, 16);
}

}  // namespace

std::string sanitize_id_part(std::string_view part) {
  std::string out;
  out.reserve(part.size());
  while (!part.empty()) {
    if (is_kept_id_char(part.front())) {
      out.push_back(part.front());
      part.remove_prefix(1);
      continue;
    }
    out.push_back('_');
    // One '_' per character: skip a whole UTF-8 sequence (a stray byte counts alone).
    const std::size_t n = text::utf8_sequence_length(part);
    part.remove_prefix(n == 0 ? 1 : n);
  }
  return out;
}

std::string state_file_id(std::string_view project_id, std::string_view root_id) {
  return sanitize_id_part(project_id) + "-" + sanitize_id_part(root_id);
}

std::map<WatchKey, std::string> state_file_ids(std::span<const WatchRoot> roots) {
  std::map<WatchKey, std::string> ids;
  std::unordered_map<std::string, std::vector<WatchKey>> by_plain_id;
  std::vector<std::string> plain_order;
  for (const WatchRoot& root : roots) {
    if (!root.recursive) continue;
    WatchKey key = root.key();
    if (ids.contains(key)) continue;
    std::string plain = state_file_id(key.project_id, key.root_id);
    auto& holders = by_plain_id[plain];
    if (holders.empty()) plain_order.push_back(plain);
    holders.push_back(key);
    ids.emplace(std::move(key), std::move(plain));
  }
  for (const std::string& plain : plain_order) {
    const std::vector<WatchKey>& holders = by_plain_id[plain];
    if (holders.size() < 2) continue;
    for (const WatchKey& key : holders) {
      std::string id = collision_free_id(key);
      log::warn(kReconcilerTarget,
                "project-drive: watch roots share a state file name \xE2\x80\x94 using a longer id",
                {{"project_id", key.project_id}, {"root_id", key.root_id}, {"state_file", "state-" + id + ".json"}});
      ids[key] = std::move(id);
    }
  }
  return ids;
}

namespace {

std::string state_file_name(std::string_view id) { return "state-" + std::string(id) + ".json"; }

}  // namespace

std::filesystem::path state_file_path(const std::filesystem::path& journal_dir, std::string_view id) {
  return journal_dir / state_file_name(id);
}

Result<WatchState> read_watch_state(std::string_view bytes) {
  const std::string_view text = text::strip_utf8_bom(bytes);
  // A full state is hundreds of thousands of entries: each is read as soon
  // as it is parsed and its tree dropped, so the state is never held twice.
  return json::read_text_by_entries(text, &WatchState::shipped);
}

namespace {

// What the load holds of the file at once: a piece of it and the entry being
// read, whose path is at most a few KiB even with every byte escaped.
constexpr std::size_t kStateHeldBytes = 1024 * 1024;
// Values of one entry as written (its name, its record, five members and
// their values: 12), with room for the members a later release adds.
constexpr std::size_t kStateValuesPerEntry = 24;
constexpr std::size_t kStateMaxValues = WATCH_STATE_MAX_ENTRIES * kStateValuesPerEntry + 64;

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Bytes of the open state file `fd` from `offset` after its first `skip`,
// never past the reader's bound (should the file have grown since it was
// opened, the text ends there). A failed read is kept in `failure`.
Result<std::size_t> read_state_piece(int fd, std::uint64_t skip, std::uint64_t offset, std::span<char> into,
                                     std::optional<Error>& failure) {
  const std::uint64_t at = skip + offset;
  if (at >= WATCH_STATE_MAX_BYTES) return std::size_t{0};
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), WATCH_STATE_MAX_BYTES - at));
  ssize_t n = 0;
  do {
    n = ::pread(fd, into.data(), want, static_cast<off_t>(at));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    failure = os_error(errno);
    return *failure;
  }
  return static_cast<std::size_t>(n);
}

}  // namespace

namespace {

Error state_unreadable(const std::filesystem::path& path, Error error) {
  std::string message = "state file " + path.string() + " unreadable: " + error.message();
  return std::move(error).context(std::move(message));
}

}  // namespace

Result<OpenedWatchState> open_watch_state(const platform::fs::HeldFolder& journal_dir, std::string_view id) {
  OpenedWatchState opened;
  opened.name = state_file_name(id);
  opened.path = journal_dir.path_of(opened.name);
  Result<platform::fd::UniqueFd> fd = journal_dir.open_file(opened.name, WATCH_STATE_MAX_BYTES);
  if (!fd.ok()) {
    if (fd.error().is(platform::fs::FsErrc::NotFound)) return opened;
    return state_unreadable(opened.path, std::move(fd).error());
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return state_unreadable(opened.path, os_error(errno));
  opened.fd = std::move(fd).value();
  // The file is only ever replaced whole, never written in place: the size
  // of the file opened is the size read (and never past the reader's bound).
  opened.bytes = std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), WATCH_STATE_MAX_BYTES);
  return opened;
}

Result<WatchState> read_opened_watch_state(const OpenedWatchState& opened) {
  if (!opened.fd) return WatchState{};
  // The file is read in pieces and entry by entry, never held whole: a full
  // state is tens of MB of text, and what is kept of each entry is all the
  // drive holds of it.
  const int fd = opened.fd.get();
  std::optional<Error> failure;
  char head[kUtf8Bom.size()] = {};
  Result<std::size_t> got = read_state_piece(fd, 0, 0, head, failure);
  if (!got.ok()) return state_unreadable(opened.path, std::move(got).error());
  const std::uint64_t skip = std::string_view(head, *got) == kUtf8Bom ? kUtf8Bom.size() : 0;
  json::PieceText text(
      [fd, skip, &failure](std::uint64_t offset, std::span<char> into) {
        return read_state_piece(fd, skip, offset, into, failure);
      },
      kStateHeldBytes);
  Result<WatchState> state = later_release::read_store(opened.name, [&] {
    return json::read_pieces_by_entries(text, &WatchState::shipped, kStateMaxValues, WATCH_STATE_MAX_ENTRIES);
  });
  if (failure) return state_unreadable(opened.path, std::move(*failure));
  if (!state.ok()) {
    return state.error().caused(ProjectDriveErrc::Malformed,
                                "state file " + opened.path.string() + " malformed: " + state.error().message());
  }
  return state;
}

Result<WatchState> load_watch_state(const platform::fs::HeldFolder& journal_dir, std::string_view id) {
  VESK_ASSIGN_OR_RETURN(OpenedWatchState opened, open_watch_state(journal_dir, id));
  return read_opened_watch_state(opened);
}

WatchState load_watch_state_or_empty(const platform::fs::HeldFolder& journal_dir, std::string_view id,
                                     std::string_view root_id) {
  Result<WatchState> state = load_watch_state(journal_dir, id);
  if (state.ok()) return std::move(state).value();
  log::warn(kReconcilerTarget, "project-drive: journal unreadable \xE2\x80\x94 starting empty",
            {{"root_id", root_id}, {"error", state.error().message()}});
  return WatchState{};
}

void record_shipped(WatchState& state, std::string_view relative_path, std::string_view sha256,
                    std::uint64_t size_bytes, std::int64_t mtime_ms, const Clock& clock) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  ShippedEntry entry{std::string(relative_path), std::string(sha256), size_bytes, mtime_ms,
                     since_epoch > 0 ? static_cast<std::uint64_t>(since_epoch) : 0};
  state.shipped.insert_or_assign(std::string(relative_path), std::move(entry));
}

std::string serialize_watch_state(const WatchState& state) { return json::to_pretty(state); }

namespace {

// The state's text as serialize_watch_state makes it, handed to `put`
// entry by entry: the frame, then each entry's own pretty text one level
// deeper.
template <typename Put>
void put_watch_state(const WatchState& state, Put&& put) {
  if (state.shipped.empty()) {
    put("{\n  \"shipped\": {}\n}");
    return;
  }
  put("{\n  \"shipped\": {");
  bool first = true;
  std::string piece;
  for (const auto& [name, entry] : state.shipped) {
    piece = first ? "\n    " : ",\n    ";
    first = false;
    piece += json::to_text(name);
    piece += ": ";
    const std::string inner = json::to_pretty(entry);
    for (const char c : inner) {
      piece += c;
      if (c == '\n') piece += "    ";
    }
    put(piece);
  }
  put("\n  }\n}");
}


Result<void> store_result(Result<void> written) {
  // A failed flush of the folder comes after the rename: the state is there.
  if (!written.ok() && written.error().is(platform::fs::FsErrc::SyncFolder)) return ok();
  return written;
}

platform::fs::ReplaceOptions state_file_options(const std::string& name) {
  platform::fs::ReplaceOptions options;
  options.temp_prefix = platform::fs::json_tmp_sibling(name).string();
  options.durable = true;
  options.mode = 0600;
  return options;
}

}  // namespace

Result<void> store_watch_state(const platform::fs::HeldFolder& journal_dir, std::string_view id,
                               const WatchState& state, std::uint64_t* bytes) {
  if (state.shipped.size() > WATCH_STATE_MAX_ENTRIES) {
    if (bytes != nullptr) *bytes = 0;
    return Error(platform::fs::FsErrc::PastReaderBound, std::to_string(state.shipped.size()) +
                                                            " entries is more than the " +
                                                            std::to_string(WATCH_STATE_MAX_ENTRIES) +
                                                            " its reader takes \u2014 not written");
  }
  const std::string name = state_file_name(id);
  std::uint64_t length = 0;
  const platform::fs::ReplaceFill fill = [&](int out) -> int {
    platform::fd::PieceWriter writer(out);
    // Once past what its reader takes, nothing more is written: the file
    // already holds more than the bound and the replace refuses it.
    put_watch_state(state, [&](std::string_view piece) {
      if (writer.added() <= WATCH_STATE_MAX_BYTES) {
        writer.add(piece);
      } else {
        length += piece.size();
      }
    });
    length += writer.added();
    return writer.flush();
  };
  Result<void> written = journal_dir.replace(name, fill, platform::fs::ReaderBound(WATCH_STATE_MAX_BYTES),
                                             state_file_options(name), true);
  if (bytes != nullptr) *bytes = length;
  return store_result(std::move(written));
}

Result<void> store_watch_state(const platform::fs::HeldFolder& journal_dir, std::string_view id,
                               std::string_view bytes) {
  const std::string name = state_file_name(id);
  return store_result(journal_dir.replace(name, bytes, platform::fs::ReaderBound(WATCH_STATE_MAX_BYTES),
                                          state_file_options(name), true));
}

}  // namespace vesk::project_drive

/*
 * Packs a base's file list into two sets of blocks: slots of fixed size, and text blocks where
 * each path is followed directly by its digest. Adding an entry writes its bytes first and then
 * the slot pointing at them; reading goes from index to slot to bytes, and spells a packed digest
 * out as hex on demand. Full blocks stay where they are as the list grows, so slots can hold plain
 * pointers. The second list keeps ordinary records and charges each to the peer memory before
 * storing it. Both JSON readers fill a local list and hand it over only once every entry has been
 * read.
 */
#include "client-core/dev-light/base/base_files.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/text/ascii.h"

namespace vesk::dev_light::base {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Takes lower-case hex digits only: 'c' gives 12, while an upper-case 'C' would give a negative
// number. Callers test the text before they come here.
int hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

}  // namespace

BaseFiles::BaseFiles(std::span<const SnapshotFile> files) {
  for (const SnapshotFile& f : files) add(f);
}

BaseFiles BaseFiles::copy() const {
  BaseFiles out;
  std::string room;
  for (std::size_t i = 0; i < count_; ++i) out.add(path(i), sha256(i, room), file_size(i));
  return out;
}

// Hands out bytes from the end of the newest block. When the request does not fit, the remainder
// of that block is given up: with 100 bytes left, a request for 150 opens a new block and the 100
// stay unused.
char* BaseFiles::room_for(std::size_t bytes) {
  if (bytes > free_bytes_) {
    // A path longer than a block (no server should send one, but nothing
    // here bounds it) takes a block of its own.
    const std::size_t block = std::max(bytes, kBytesPerBlock);
    // The block starts uninitialised, so whoever asks for room must fill every byte of it.
    bytes_.push_back(std::make_unique_for_overwrite<char[]>(block));
    next_ = bytes_.back().get();
    free_bytes_ = block;
  }
  char* at = next_;
  next_ += bytes;
  free_bytes_ -= bytes;
  return at;
}

void BaseFiles::add(std::string_view path, std::string_view sha256, std::uint64_t size) {
  // A text past 4 GiB cannot be in an answer this agent reads whole.
  constexpr std::size_t kMost = std::numeric_limits<std::uint32_t>::max() - 1;
  // The cap is one below the largest 32-bit number, so a stored digest length can never be
  // mistaken for kRawDigest.
  path = path.substr(0, std::min(path.size(), kMost));
  sha256 = sha256.substr(0, std::min(sha256.size(), kMost));
  // Only 64 lower-case digits are packed. Upper-case or odd digests are stored as they came,
  // because unpacking always spells lower case and would change their text.
  const bool raw = text::is_lower_hex(sha256, 64);
  const std::size_t sha_bytes = raw ? 32 : sha256.size();
  char* at = room_for(path.size() + sha_bytes);
  std::memcpy(at, path.data(), path.size());
  if (raw) {
    for (std::size_t i = 0; i < 32; ++i) {
      // The first digit of a pair is the high half: "a3" becomes 10 << 4 | 3, which is 0xA3.
      at[path.size() + i] = static_cast<char>(hex_value(sha256[2 * i]) << 4 | hex_value(sha256[2 * i + 1]));
    }
  } else {
    std::memcpy(at + path.size(), sha256.data(), sha256.size());
  }
  // Entries 0, 4096, 8192 and so on open a slot block; entry 4097 then lands at position 1 of the
  // second block, where slot() looks for it.
  if (count_ % kSlotsPerBlock == 0) slots_.push_back(std::make_unique<Slot[]>(kSlotsPerBlock));
  slots_.back()[count_ % kSlotsPerBlock] = Slot{at, static_cast<std::uint32_t>(path.size()),
                                                raw ? kRawDigest : static_cast<std::uint32_t>(sha256.size()), size};
  ++count_;
}

std::string_view BaseFiles::path(std::size_t i) const {
  const Slot& s = slot(i);
  return {s.at, s.path_bytes};
}

// The view points either into the list or into `room`, so a later call with the same `room` may
// overwrite the text returned before.
std::string_view BaseFiles::sha256(std::size_t i, std::string& room) const {
  const Slot& s = slot(i);
  const char* digest = s.at + s.path_bytes;
  if (s.sha_bytes != kRawDigest) return {digest, s.sha_bytes};
  room.resize(64);
  for (std::size_t k = 0; k < 32; ++k) {
    // Without the unsigned type, a byte of 0x80 or more could shift to a negative index into the
    // digit table.
    const auto byte = static_cast<unsigned char>(digest[k]);
    room[2 * k] = kHexDigits[byte >> 4];
    room[2 * k + 1] = kHexDigits[byte & 0xF];
  }
  return room;
}

// Compares digit by digit without building the text. The match is exact: an upper-case spelling of
// a packed digest is unequal.
bool BaseFiles::sha256_equals(std::size_t i, std::string_view text) const {
  const Slot& s = slot(i);
  const char* digest = s.at + s.path_bytes;
  if (s.sha_bytes != kRawDigest) return std::string_view(digest, s.sha_bytes) == text;
  // Also keeps the loop's indexes, up to 63, inside `text`.
  if (text.size() != 64) return false;
  for (std::size_t k = 0; k < 32; ++k) {
    const auto byte = static_cast<unsigned char>(digest[k]);
    if (text[2 * k] != kHexDigits[byte >> 4] || text[2 * k + 1] != kHexDigits[byte & 0xF]) return false;
  }
  return true;
}

std::uint64_t BaseFiles::file_size(std::size_t i) const { return slot(i).size; }

SnapshotFile BaseFiles::at(std::size_t i) const {
  std::string room;
  const std::string_view digest = sha256(i, room);
  return SnapshotFile{std::string(path(i)), std::string(digest), file_size(i)};
}

// Compares entries in order, not how they lie in blocks. One `room` is enough, since the other
// list's digest is compared in place.
bool BaseFiles::operator==(const BaseFiles& other) const {
  if (count_ != other.count_) return false;
  std::string room;
  for (std::size_t i = 0; i < count_; ++i) {
    if (path(i) != other.path(i) || file_size(i) != other.file_size(i) ||
        !other.sha256_equals(i, sha256(i, room))) {
      return false;
    }
  }
  return true;
}

Result<void> json_read(const json::Input& in, BaseFiles& out) {
  const json::Array* files = in.value().if_array();
  if (files == nullptr) return in.invalid_type("a sequence");
  BaseFiles list;
  for (const json::Value& e : *files) {
    SnapshotFile file;
    VESK_TRY(json::read(in.child(e), file));
    list.add(file);
  }
  out = std::move(list);
  return ok();
}

namespace {

// The heap a kept file takes: its slot in the list (twice over, for the
// room a growing list leaves) and its texts' blocks.
std::uint64_t kept_bytes(const SnapshotFile& file) {
  const auto block = [](const std::string& text) -> std::uint64_t {
    // A capacity no larger than an empty string's means the text sits inside the string object and
    // takes no heap. Otherwise the terminator is counted too: capacity 64 costs 65.
    return text.capacity() > std::string().capacity() ? text.capacity() + 1 : 0;
  };
  return 2 * sizeof(SnapshotFile) + block(file.path) + block(file.sha256);
}

}  // namespace

Result<void> KeptFiles::add(SnapshotFile file) {
  runtime::PeerMemory& memory = runtime::PeerMemory::process();
  const std::uint64_t bytes = kept_bytes(file);
  // The charge is grown to a new total, not by a step: 1000 bytes held and a file of 300 ask for
  // 1300. On refusal the file is not stored.
  if (!memory.try_grow(charge_, charge_.bytes() + bytes)) return memory.busy(charge_.bytes() + bytes);
  files_.push_back(std::move(file));
  return ok();
}

Result<void> json_read(const json::Input& in, KeptFiles& out) {
  const json::Array* files = in.value().if_array();
  if (files == nullptr) return in.invalid_type("a sequence");
  KeptFiles list;
  for (const json::Value& e : *files) {
    SnapshotFile file;
    VESK_TRY(json::read(in.child(e), file));
    // A refusal here drops the partial list together with its charge, and `out` keeps what it had.
    VESK_TRY(list.add(std::move(file)));
  }
  out = std::move(list);
  return ok();
}

}  // namespace vesk::dev_light::base

#pragma once
// The provenance journal's count of which line is each key's last, apart
// from the journal so that a test can place keys where it likes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "base/digest/digest.h"

namespace vesk::fs_provenance::detail {

// Where a key's slot is looked for from: the first bytes of its digest.
struct DigestPlace {
  std::size_t operator()(const Sha256Digest& digest) const {
    std::size_t place = 0;
    std::memcpy(&place, digest.data(), sizeof place);
    return place;
  }
};

// Which line is each key's last, and what the last lines weigh. A key is
// known by its SHA-256, never by a 64-bit hash: the gateway chooses the
// keys, and two it chose with one such hash would be taken for one, the
// earlier one's record then dropped at the next rewrite. Each key costs its
// entry (digest, last line's number and size: 40 bytes) and a slot of the
// table (open addressing, 4 bytes, at most 70 % full), never its text, so a
// scope of hundreds of thousands of records is counted in some ten MB; the
// entries are kept in blocks, so growing never copies them all. `Place`
// gives the slot a digest is looked for from.
template <typename Place = DigestPlace>
class LastLines {
 public:
  void add(std::string_view key, std::size_t number, std::uint64_t bytes) {
    if ((count_ + 1) * 10 > slots_.size() * 7) grow();
    const Sha256Digest digest = sha256(key);
    std::uint32_t& slot = find(digest);
    if (slot == 0) {
      if (count_ % kBlock == 0) blocks_.push_back(std::make_unique<Entry[]>(kBlock));
      at(count_) = Entry{digest, 0, 0};
      slot = static_cast<std::uint32_t>(++count_);
    }
    Entry& entry = at(slot - 1);
    entry.number = static_cast<std::uint32_t>(number);
    entry.bytes = static_cast<std::uint32_t>(bytes);
  }
  // The bytes of every key's last line.
  std::uint64_t live() const {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < count_; ++i) sum += at(i).bytes;
    return sum;
  }
  // Which of lines 1 to `lines` is its key's last.
  std::vector<bool> last_of(std::size_t lines) const {
    std::vector<bool> last(lines + 1, false);
    for (std::size_t i = 0; i < count_; ++i) {
      if (at(i).number <= lines) last[at(i).number] = true;
    }
    return last;
  }

 private:
  struct Entry {
    Sha256Digest digest;
    std::uint32_t number;
    std::uint32_t bytes;
  };
  // Entries are kept in blocks of their own, reached by index in two plain
  // steps: growing never copies them, and a look costs no more than an
  // array's.
  static constexpr std::size_t kBlock = 4096;
  Entry& at(std::size_t index) { return blocks_[index / kBlock][index % kBlock]; }
  const Entry& at(std::size_t index) const { return blocks_[index / kBlock][index % kBlock]; }
  // The slot of `digest`: its entry's index plus one, or 0 where it would go.
  std::uint32_t& find(const Sha256Digest& digest) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t place = Place{}(digest) & mask;
    while (slots_[place] != 0 && at(slots_[place] - 1).digest != digest) place = (place + 1) & mask;
    return slots_[place];
  }
  void grow() {
    slots_.assign(slots_.empty() ? 1024 : slots_.size() * 2, 0);
    for (std::size_t i = 0; i < count_; ++i) find(at(i).digest) = static_cast<std::uint32_t>(i + 1);
  }
  std::vector<std::uint32_t> slots_;
  std::vector<std::unique_ptr<Entry[]>> blocks_;
  std::size_t count_ = 0;
};

}  // namespace vesk::fs_provenance::detail

#pragma once
// The provenance journal's count of which line is each key's last, apart
// from the journal so that a test can place keys where it likes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::fs_provenance::detail {

// Which line is each key's last, and what the last lines weigh: a table
// of the keys' digests (open addressing), each with its last line's number
// and size. A key costs 16 bytes, never its text, so a scope of hundreds of
// thousands of records is counted in a few MB, each line in a few steps.
// `Place` gives the slot a key is looked for from.
template <typename Place = std::hash<std::string_view>>
class LastLines {
 public:
  void add(std::string_view key, std::size_t number, std::uint64_t bytes) {
    if ((used_ + 1) * 10 > slots_.size() * 7) grow();
    const std::size_t digest = Place{}(key) | 1;
    Slot& slot = find(digest);
    if (slot.digest == 0) {
      slot.digest = digest;
      ++used_;
    }
    slot.number = static_cast<std::uint32_t>(number);
    slot.bytes = static_cast<std::uint32_t>(bytes);
  }
  // The bytes of every key's last line.
  std::uint64_t live() const {
    std::uint64_t sum = 0;
    for (const Slot& slot : slots_) sum += slot.digest != 0 ? slot.bytes : 0;
    return sum;
  }
  // Which of lines 1 to `lines` is its key's last.
  std::vector<bool> last_of(std::size_t lines) const {
    std::vector<bool> last(lines + 1, false);
    for (const Slot& slot : slots_) {
      if (slot.digest != 0 && slot.number <= lines) last[slot.number] = true;
    }
    return last;
  }

 private:
  struct Slot {
    std::size_t digest;  // 0: empty
    std::uint32_t number;
    std::uint32_t bytes;
  };
  Slot& find(std::size_t digest) {
    std::size_t at = digest & (slots_.size() - 1);
    while (slots_[at].digest != 0 && slots_[at].digest != digest) at = (at + 1) & (slots_.size() - 1);
    return slots_[at];
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{0, 0, 0});
    for (const Slot& slot : old) {
      if (slot.digest != 0) find(slot.digest) = slot;
    }
  }
  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

}  // namespace vesk::fs_provenance::detail

#include "host-agent/coding-agent/bounded_text.h"

#include "base/text/utf8.h"

namespace vesk::coding_agent {
namespace {

// How many bytes a sequence with this lead byte takes; 0 for no lead byte.
std::size_t sequence_bytes(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether `head`, shorter than a whole character, can still become a
// well-formed one: some continuation byte in its next place completes it
// (the places after that take any continuation byte).
bool starts_a_character(std::string_view head) {
  const std::size_t need = head.empty() ? 0 : sequence_bytes(static_cast<unsigned char>(head.front()));
  if (need == 0 || head.size() >= need) return false;
  for (int next = 0x80; next <= 0xBF; ++next) {
    std::string whole(head);
    whole += static_cast<char>(next);
    whole.resize(need, static_cast<char>(0x80));
    if (text::utf8_sequence_length(whole) == need) return true;
  }
  return false;
}

}  // namespace

void BoundedText::feed(std::string_view bytes) {
  if (bytes.empty() || !valid_) return;
  if (kept_.size() < keep_) kept_.append(bytes.substr(0, keep_ - kept_.size()));

  // A character cut by the previous piece is completed first.
  while (!pending_.empty() && !bytes.empty()) {
    pending_ += bytes.front();
    bytes.remove_prefix(1);
    if (text::utf8_sequence_length(pending_) == pending_.size()) {
      pending_.clear();
    } else if (!starts_a_character(pending_)) {
      valid_ = false;
      return;
    }
  }
  while (!bytes.empty()) {
    if (static_cast<unsigned char>(bytes.front()) < 0x80) {
      bytes.remove_prefix(1);
      continue;
    }
    const std::size_t length = text::utf8_sequence_length(bytes);
    if (length == 0) {
      if (bytes.size() < 4 && starts_a_character(bytes)) {
        pending_.assign(bytes);
        return;
      }
      valid_ = false;
      return;
    }
    bytes.remove_prefix(length);
  }
}

std::optional<std::string_view> BoundedText::text() const {
  if (!valid_ || !pending_.empty()) return std::nullopt;
  std::string_view kept = kept_;
  std::size_t whole = 0;
  while (whole < kept.size()) {
    const std::size_t length = text::utf8_sequence_length(kept.substr(whole));
    if (length == 0) break;  // only a character cut at the keep limit
    whole += length;
  }
  return kept.substr(0, whole);
}

}  // namespace vesk::coding_agent

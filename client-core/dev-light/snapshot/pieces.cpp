#include "client-core/dev-light/snapshot/pieces.h"

#include <algorithm>

namespace vesk::dev_light::snapshot {

void PieceHasher::update(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::uint64_t room = kUploadPieceBytes - size_ % kUploadPieceBytes;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(room, bytes.size()));
    hash_.update(bytes.substr(0, take));
    size_ += take;
    bytes.remove_prefix(take);
    if (size_ % kUploadPieceBytes == 0) prefixes_.push_back(hash_.so_far());
  }
}

std::string PieceHasher::finish_hex() {
  // A content ending at a piece's end: that piece's digest is the content
  // hash, kept as such.
  if (size_ > 0 && size_ % kUploadPieceBytes == 0) prefixes_.pop_back();
  return hash_.finish_hex();
}

std::optional<ContentPieces> PieceHasher::take_pieces() {
  if (prefixes_.empty()) return std::nullopt;
  return ContentPieces{size_, std::move(prefixes_)};
}

}  // namespace vesk::dev_light::snapshot

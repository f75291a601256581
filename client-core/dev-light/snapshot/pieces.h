#pragma once
// The pieces a workspace file is uploaded in, and what the walk keeps of
// them: an upload checks each piece against the bytes the walk read (and
// judged) before any byte of that piece is sent, so a file rewritten since
// the walk sends none of its new bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest/digest.h"

namespace vesk::dev_light::snapshot {

// Bytes of one upload piece: what an upload holds of a file at a time.
inline constexpr std::uint64_t kUploadPieceBytes = 256 * 1024;

// What the walk read of a content longer than one piece: its size, and the
// SHA-256 of the content up to the end of each piece but the last (the
// last one's is the content hash itself). 32 bytes a piece.
struct ContentPieces {
  std::uint64_t size = 0;
  std::vector<Sha256Digest> prefixes;
  bool operator==(const ContentPieces&) const = default;
};

// The content hash of bytes handed over in any cuts, with the digests of
// its pieces, in one pass: each piece's digest is the running hash's state
// at the piece's end.
class PieceHasher {
 public:
  void update(std::string_view bytes);
  // Ends the hash: its hex text. Call once, then take_pieces().
  std::string finish_hex();
  // The pieces of a content longer than one piece; nothing for a shorter
  // one, whose one piece is checked against the content hash.
  std::optional<ContentPieces> take_pieces();

 private:
  Sha256 hash_;
  std::uint64_t size_ = 0;
  std::vector<Sha256Digest> prefixes_;
};

}  // namespace vesk::dev_light::snapshot

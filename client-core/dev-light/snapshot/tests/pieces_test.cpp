// What the walk keeps of a file's upload pieces: the digest of the content
// up to each piece's end but the last, for every content longer than one
// piece, however the reads cut it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/digest/digest.h"
#include "client-core/dev-light/snapshot/pieces.h"
#include "client-core/dev-light/snapshot/snapshot.h"
#include "tests/support/temp_dir.h"

namespace vesk::dev_light::snapshot {
namespace {

constexpr std::uint64_t P = kUploadPieceBytes;

// `size` bytes that differ from piece to piece.
std::string content_of(std::uint64_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 12345;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

TEST(Pieces, EachPieceButTheLastHasTheDigestOfTheContentUpToItsEnd) {
  for (const std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1}, P, P + 1, 2 * P, 2 * P + 1}) {
    const std::string content = content_of(size);
    PieceHasher hasher;
    // Cut where the reads of a walk may cut it, across the pieces' ends.
    for (std::size_t at = 0; at < content.size(); at += 100'003) {
      hasher.update(std::string_view(content).substr(at, 100'003));
    }
    EXPECT_EQ(hasher.finish_hex(), sha256_hex(content)) << size;
    std::vector<Sha256Digest> expected;
    for (std::uint64_t end = P; end < size; end += P) expected.push_back(sha256(content.substr(0, end)));
    const std::optional<ContentPieces> pieces = hasher.take_pieces();
    if (expected.empty()) {
      EXPECT_EQ(pieces, std::nullopt) << size;
    } else {
      EXPECT_EQ(pieces, (ContentPieces{size, expected})) << size;
    }
  }
}

TEST(Pieces, TheWalkKeepsThemForEachContentLongerThanOnePiece) {
  vesk::testing::TempDir dir;
  const std::string big = content_of(2 * P + 1);
  dir.write("big.bin", big);
  dir.write("copy/big.bin", big);
  dir.write("small.txt", "small");
  const WorkspaceSnapshot s = snapshot_workspace(dir.path());
  ASSERT_EQ(s.error, std::nullopt) << *s.error;
  PieceHasher hasher;
  hasher.update(big);
  const std::string hash = hasher.finish_hex();
  ASSERT_EQ(s.blob_pieces.size(), 1u);
  EXPECT_EQ(s.blob_pieces.at(hash), *hasher.take_pieces());
}

}  // namespace
}  // namespace vesk::dev_light::snapshot

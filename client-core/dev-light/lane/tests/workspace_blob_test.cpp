// A workspace file uploaded as a blob streams from its descriptor into the
// request one checked piece at a time: its size costs no memory, and no
// byte of a piece changed since the walk reaches the server.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/digest/digest.h"
#include "client-core/dev-light/lane/workspace_files.h"
#include "client-core/dev-light/snapshot/pieces.h"
#include "client-core/dev-light/snapshot/snapshot.h"
#include "client-core/http/http_client.h"
#include "platform/fd/unique_fd.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/support/run_async.h"
#include "tests/support/temp_dir.h"

namespace vesk::dev_light::lane {
namespace {

namespace fs = std::filesystem;
using platform::fd::UniqueFd;

UniqueFd open_root(const fs::path& root) { return UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

// Everything the source hands over, piece by piece, until it ends or fails.
struct Drained {
  std::string bytes;
  std::optional<std::string> error;
};
Drained drain(http::BodySource& source, std::size_t piece) {
  Drained out;
  std::string buffer(piece, '\0');
  while (out.bytes.size() < source.size()) {
    auto n = source.read(buffer.data(), buffer.size());
    if (!n.ok()) {
      out.error = n.error().message();
      break;
    }
    out.bytes.append(buffer.data(), *n);
  }
  return out;
}

// The pieces the walk would note for `content`.
std::optional<snapshot::ContentPieces> pieces_of(std::string_view content) {
  snapshot::PieceHasher hasher;
  hasher.update(content);
  (void)hasher.finish_hex();
  return hasher.take_pieces();
}

TEST(WorkspaceBlob, HandsOverOnlyPiecesThatAreWhatTheWalkRead) {
  testing::TempDir dir;
  dir.write("src/a.txt", "hello world");
  const UniqueFd root = open_root(dir.path());

  auto same = WorkspaceBlobSource::open(root.get(), "src/a.txt", sha256_hex("hello world"), std::nullopt);
  ASSERT_TRUE(same.ok()) << same.error().message();
  EXPECT_FALSE((*same)->changed());
  EXPECT_EQ((*same)->size(), 11u);
  const Drained whole = drain(**same, 4);
  EXPECT_EQ(whole.error, std::nullopt);
  EXPECT_EQ(whole.bytes, "hello world");
  // A request sent again on a fresh connection starts over.
  ASSERT_TRUE((*same)->rewind());
  EXPECT_EQ(drain(**same, 64).bytes, "hello world");

  // Changed after the walk, at the same size: its one piece is checked
  // before the request, and nothing of it goes.
  auto changed = WorkspaceBlobSource::open(root.get(), "src/a.txt", sha256_hex("hello earth"), std::nullopt);
  ASSERT_TRUE(changed.ok());
  EXPECT_TRUE((*changed)->changed());
  const Drained nothing = drain(**changed, 4);
  EXPECT_EQ(nothing.bytes, "");
  EXPECT_EQ(nothing.error, "the file changed while it was sent");

  // A content of three pieces whose middle one changed after the walk: the
  // first goes, and the body is cut before any byte of the second.
  const std::string measured = vesk::testing::generated_bytes(0, snapshot::kUploadPieceBytes * 5 / 2);
  const std::optional<snapshot::ContentPieces> pieces = pieces_of(measured);
  ASSERT_TRUE(pieces.has_value());
  EXPECT_EQ(pieces->prefixes.size(), 2u);
  std::string edited = measured;
  edited[snapshot::kUploadPieceBytes + 7] ^= 1;
  dir.write("big.bin", edited);
  auto middle = WorkspaceBlobSource::open(root.get(), "big.bin", sha256_hex(measured), pieces);
  ASSERT_TRUE(middle.ok());
  EXPECT_FALSE((*middle)->changed());
  const Drained cut = drain(**middle, 64 * 1024);
  EXPECT_TRUE(cut.bytes == measured.substr(0, snapshot::kUploadPieceBytes)) << cut.bytes.size();
  EXPECT_EQ(cut.error, "the file changed while it was sent");
  EXPECT_TRUE((*middle)->changed());
  EXPECT_FALSE((*middle)->rewind());

  // Unchanged, it goes whole, in pieces of any size the client asks for.
  dir.write("big.bin", measured);
  auto intact = WorkspaceBlobSource::open(root.get(), "big.bin", sha256_hex(measured), pieces);
  ASSERT_TRUE(intact.ok());
  EXPECT_EQ((*intact)->size(), measured.size());
  EXPECT_TRUE(drain(**intact, 1000).bytes == measured);

  // Shorter than when it was opened: the body ends early, as a failure.
  auto shrinking = WorkspaceBlobSource::open(root.get(), "big.bin", sha256_hex(measured), pieces);
  ASSERT_TRUE(shrinking.ok());
  fs::resize_file(dir / "big.bin", snapshot::kUploadPieceBytes + 10);
  const Drained shorter = drain(**shrinking, 64 * 1024);
  EXPECT_EQ(shorter.bytes.size(), snapshot::kUploadPieceBytes);
  EXPECT_EQ(shorter.error, "the file became shorter while it was sent");

  // Of another size than the walk read: changed before anything is read.
  auto resized = WorkspaceBlobSource::open(root.get(), "big.bin", sha256_hex(measured), pieces);
  ASSERT_TRUE(resized.ok());
  EXPECT_TRUE((*resized)->changed());
  EXPECT_EQ((*resized)->size(), 0u);

  // An empty file sent for other content.
  dir.write("empty", "");
  auto empty = WorkspaceBlobSource::open(root.get(), "empty", sha256_hex("x"), std::nullopt);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE((*empty)->changed());

  // Grown past the size limit since the walk: nothing of it is read.
  auto grown = WorkspaceBlobSource::open(root.get(), "src/a.txt", sha256_hex("hello"), std::nullopt, 4);
  ASSERT_TRUE(grown.ok());
  EXPECT_TRUE((*grown)->changed());
  EXPECT_EQ((*grown)->size(), 0u);

  // A link is never followed.
  fs::create_symlink(dir / "src/a.txt", dir / "link");
  EXPECT_FALSE(WorkspaceBlobSource::open(root.get(), "link", sha256_hex("hello"), std::nullopt).ok());
}

// One PUT received on loopback: the body is hashed as it arrives and
// dropped, so the test holds none of it either.
class HashingSink {
 public:
  HashingSink() {
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_.get(), 1) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HashingSink() {
    ::shutdown(listener_.get(), SHUT_RDWR);  // an accept still waiting ends
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/blobs/x"; }
  std::string received_hash() const { return hash_; }
  std::uint64_t received_bytes() const { return received_; }

 private:
  void serve() {
    const UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) return;
    std::string head;
    std::vector<char> buffer(256 * 1024);
    std::string rest;
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(conn.get(), buffer.data(), buffer.size());
      if (n <= 0) return;
      head.append(buffer.data(), static_cast<std::size_t>(n));
    }
    const std::size_t end = head.find("\r\n\r\n") + 4;
    rest = head.substr(end);
    head.resize(end);
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::size_t at = lower.find("content-length:");
    if (at == std::string::npos) return;
    const std::uint64_t length = std::stoull(lower.substr(at + 15));
    Sha256 hash;
    hash.update(rest);
    std::uint64_t got = rest.size();
    while (got < length) {
      const ssize_t n = ::read(conn.get(), buffer.data(), std::min<std::uint64_t>(buffer.size(), length - got));
      if (n <= 0) return;
      hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      got += static_cast<std::uint64_t>(n);
    }
    received_ = got;
    hash_ = hash.finish_hex();
    const std::string reply = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)::write(conn.get(), reply.data(), reply.size());
  }

  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::string hash_;
  std::uint64_t received_ = 0;
};

long peak_rss_kib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A 512 MiB file (sparse, made at once) measured by the walk and sent
// through the HTTP client: the process's peak memory grows by far less
// than the file.
TEST(WorkspaceBlob, ALargeFileIsHashedAndUploadedInBoundedMemory) {
  constexpr std::uint64_t kSize = std::uint64_t{512} * 1024 * 1024;
  testing::TempDir dir;
  {
    const UniqueFd file(::open((dir / "big.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(file);
    ASSERT_EQ(::ftruncate(file.get(), static_cast<off_t>(kSize)), 0);
  }
  const UniqueFd root = open_root(dir.path());
  const long before = peak_rss_kib();

  const snapshot::WorkspaceSnapshot walked = snapshot::snapshot_workspace(dir.path());
  ASSERT_EQ(walked.error, std::nullopt) << *walked.error;
  ASSERT_EQ(walked.files.size(), 1u);
  const std::string* hash = &walked.files[0].sha256;
  auto source = WorkspaceBlobSource::open(root.get(), "big.bin", *hash, walked.blob_pieces.at(*hash));
  ASSERT_TRUE(source.ok());
  HashingSink sink;
  http::Request request = http::Request::with("PUT", sink.url());
  request.body = http::BodyStream{source->get()};
  const http::Client client = http::Client::create().value();
  auto sent = testing::run_async(client.send(std::move(request)));
  const long grown_kib = peak_rss_kib() - before;

  ASSERT_TRUE(sent.ok()) << sent.error().message();
  EXPECT_EQ(sent->status, 201);
  EXPECT_EQ(sink.received_bytes(), kSize);
  EXPECT_EQ(sink.received_hash(), *hash);
  EXPECT_FALSE((*source)->changed());
  EXPECT_LT(grown_kib, 64 * 1024) << "peak memory grew by " << grown_kib << " KiB";
  RecordProperty("peak_rss_growth_kib", std::to_string(grown_kib));
}

}  // namespace
}  // namespace vesk::dev_light::lane

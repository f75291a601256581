// What a push uploads is what its walk judged: a file rewritten between the
// walk and its upload sends none of its new bytes, counted by an upload
// service on loopback that keeps every body as far as it arrived, also one
// the agent broke off.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/digest/digest.h"
#include "client-core/dev-light/lane/checkpoint_ride.h"
#include "client-core/dev-light/lane/tests/push_fixture.h"
#include "platform/fd/unique_fd.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/support/as_user.h"
#include "tests/support/own_uid.h"
#include "tests/support/run_async.h"

namespace vesk::dev_light::lane::test {
namespace {

using platform::fd::UniqueFd;

// The upload service, one request per connection, answered by the test.
// Every request is kept with the body bytes that arrived, whole or not; a
// request cut off before its announced length is answered nothing.
class UploadDouble {
 public:
  struct Received {
    std::string method;
    std::string target;
    std::string body;
    bool whole = false;
  };
  struct Reply {
    int status = 200;
    std::string body;
  };
  using Answer = std::function<Reply(const Received&)>;

  explicit UploadDouble(Answer answer) : answer_(std::move(answer)) {
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_.get(), 8) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~UploadDouble() { (void)stop(); }

  std::string upload_base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/up"; }

  // Ends the service once the connection in hand is served, and hands over
  // everything received: the agent closed its connections before its ride
  // returned, so nothing it sent is still on the way.
  std::vector<Received> stop() {
    if (thread_.joinable()) {
      ::shutdown(listener_.get(), SHUT_RDWR);
      thread_.join();
    }
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void serve() {
    while (true) {
      const UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) return;
      const int one = 1;
      ::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const timeval limit{10, 0};  // a client that neither sends nor closes cannot hold the test
      ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      serve_one(conn.get());
    }
  }

  void serve_one(int conn) {
    std::string head;
    std::vector<char> buffer(64 * 1024);
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(conn, buffer.data(), buffer.size());
      if (n <= 0) return;
      head.append(buffer.data(), static_cast<std::size_t>(n));
    }
    const std::size_t end = head.find("\r\n\r\n") + 4;
    Received r;
    r.body = head.substr(end);
    head.resize(end);
    const std::size_t space = head.find(' ');
    r.method = head.substr(0, space);
    r.target = head.substr(space + 1, head.find(' ', space + 1) - space - 1);
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::size_t at = lower.find("content-length:");
    const std::uint64_t length = at == std::string::npos ? 0 : std::stoull(lower.substr(at + 15));
    while (r.body.size() < length) {
      const ssize_t n = ::read(conn, buffer.data(), std::min<std::uint64_t>(buffer.size(), length - r.body.size()));
      if (n <= 0) break;
      r.body.append(buffer.data(), static_cast<std::size_t>(n));
    }
    r.whole = r.body.size() == length;
    Reply reply;
    if (r.whole) reply = answer_(r);
    {
      std::lock_guard lock(mu_);
      received_.push_back(r);
    }
    if (!r.whole) return;
    const std::string text = "HTTP/1.1 " + std::to_string(reply.status) +
                             " X\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
    (void)::write(conn, text.data(), text.size());
  }

  Answer answer_;
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Received> received_;
};

std::string missing_blob(const std::string& sha256) { return R"({"missingBlobs":[{"sha256":")" + sha256 + "\"}]}"; }

class JudgedUpload : public PushFixture {
 protected:
  RideOutcome ride_to(const UploadDouble& service) {
    RideInputs in;
    in.session = session();
    in.session.upload_base = service.upload_base();
    in.pin = pin();
    in.base_manifest = std::make_shared<const base::BaseManifest>(base_of({}));
    in.snapshot_seq = 7;
    bool resolved = false;
    return testing::run_async(checkpoint_ride(*lane_, env_, std::move(in), resolved));
  }

  // With root's rights, the workspace and its file `relative` belong to an
  // unprivileged developer, who does the rewrites below as themselves, and
  // the push reads as them.
  void owned_by_developer(const std::string& relative) const {
    if (::geteuid() != 0) return;
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(root_.c_str(), kDeveloper, kDeveloper), 0);
    ASSERT_EQ(::chown((root_ / relative).c_str(), kDeveloper, kDeveloper), 0);
  }

  // Writes `bytes` over the file at `offset`, in place (same inode, same
  // size), as the developer where there is one.
  bool rewrite_in_place(const std::string& relative, std::uint64_t offset, std::string_view bytes) const {
    const auto rewrite = [&] {
      const UniqueFd fd(::open((root_ / relative).c_str(), O_WRONLY | O_CLOEXEC));
      return fd && ::pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
                       static_cast<ssize_t>(bytes.size());
    };
    return ::geteuid() == 0 ? testing::run_as_user(kDeveloper, kDeveloper, rewrite) : rewrite();
  }

  // A uid of the test's own.
  static inline const uid_t kDeveloper = testing::own_test_uid(0);
};

constexpr std::string_view kKeyBlock =
    "-----BEGIN OPENSSH PRIVATE KEY-----\n"
    "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
    "-----END OPENSSH PRIVATE KEY-----\n";

// A developer's 2 MiB file measured by the walk and then, while the service
// answers the announce, rewritten in place by the developer at its start,
// in its middle or in its last piece: no byte of what was written reaches the service (what arrives is
// the measured content's beginning, at most up to where the rewrite starts),
// the ride ends as unstable, and the next ride judges the new content whole:
// held back while it holds the key, uploaded whole once it does not.
TEST_F(JudgedUpload, AFileRewrittenAfterTheWalkSendsNoneOfItsNewBytes) {
  constexpr std::uint64_t kSize = 2 * 1024 * 1024;
  const std::string measured = vesk::testing::generated_bytes(0, kSize);
  const struct {
    std::string where;
    std::uint64_t offset;
  } cases[] = {
      {"its start", 0},
      {"its middle", kSize / 2 + 100},
      {"its last piece", kSize - kKeyBlock.size()},
  };
  for (const auto& c : cases) {
    put("big.bin", measured);
    owned_by_developer("big.bin");
    bool rewritten = false;
    UploadDouble service([&](const UploadDouble::Received& r) -> UploadDouble::Reply {
      if (r.target == "/up/overlays/announce") {
        rewritten = rewrite_in_place("big.bin", c.offset, kKeyBlock);
        return {200, missing_blob(sha256_hex(measured))};
      }
      if (r.method == "PUT") return {201, ""};
      return {200, "{}"};
    });

    const RideOutcome out = ride_to(service);

    ASSERT_TRUE(rewritten) << c.where;
    const auto* unstable = std::get_if<RideOutcome::Unstable>(&out.value);
    ASSERT_NE(unstable, nullptr) << c.where;
    EXPECT_EQ(unstable->text, "changed mid-upload: big.bin") << c.where;
    for (const UploadDouble::Received& r : service.stop()) {
      if (r.method != "PUT") continue;
      EXPECT_FALSE(r.whole) << c.where;
      EXPECT_LE(r.body.size(), c.offset) << c.where << ": bytes of the rewrite reached the service";
      EXPECT_TRUE(r.body == measured.substr(0, r.body.size())) << c.where << ": other bytes than the measured ones";
    }
  }

  // The file counts as changed: the next ride measures it again, and holds
  // it back for the key now in its last piece; once the developer writes
  // ordinary bytes over the key, the ride after sends the new content whole.
  {
    UploadDouble service([&](const UploadDouble::Received& r) -> UploadDouble::Reply {
      if (r.method == "PUT") return {201, ""};
      return {200, "{}"};
    });
    (void)ride_to(service);
    for (const UploadDouble::Received& r : service.stop()) {
      EXPECT_NE(r.method, "PUT") << "a file holding a key in its last piece was uploaded";
      EXPECT_EQ(r.body.find("big.bin"), std::string::npos) << r.target;
    }
  }
  const std::string ordinary(kKeyBlock.size(), 'x');
  ASSERT_TRUE(rewrite_in_place("big.bin", kSize - kKeyBlock.size(), ordinary));
  const std::string now = measured.substr(0, kSize - kKeyBlock.size()) + ordinary;
  UploadDouble service([&](const UploadDouble::Received& r) -> UploadDouble::Reply {
    if (r.target == "/up/overlays/announce") return {200, missing_blob(sha256_hex(now))};
    if (r.method == "PUT") return {201, ""};
    return {200, "{}"};
  });
  const RideOutcome out = ride_to(service);
  EXPECT_TRUE(std::holds_alternative<RideOutcome::Pushed>(out.value));
  std::vector<std::string> sent;
  for (const UploadDouble::Received& r : service.stop()) {
    if (r.method == "PUT" && r.whole) sent.push_back(sha256_hex(r.body));
  }
  EXPECT_EQ(sent, std::vector<std::string>{sha256_hex(now)});
}

}  // namespace
}  // namespace vesk::dev_light::lane::test

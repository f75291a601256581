#pragma once
// Local peers of the diagnosis page, as any local user's small program can
// be one: a request on a connection of its own, a flood of connects made
// as fast as one program can, and connections sending their heads a byte
// per packet. Shared by the end-to-end tests and the benchmarks that
// measure what these peers cost the agent.

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vesk::testing {

sockaddr_in loopback_address(std::uint16_t port);

// One GET of `target` on a connection of its own to 127.0.0.1:`port`: the
// status of its answer, 0 when none came within `limit`.
int one_page_request(std::uint16_t port, const std::string& target,
                     std::chrono::seconds limit = std::chrono::seconds(10));

// The diagnosis page's port, from the file the agent writes in `tree` (the
// health file's folder); nothing while it is missing or unreadable.
std::optional<std::uint16_t> page_port_in(const std::filesystem::path& tree);

// Another local user's small program connecting as fast as it can: each
// connection is closed as soon as it is made, and while the listener's
// queue is full the attempts wait in the kernel (a few hundred at once,
// the oldest given up), so that every place the queue frees is taken by the
// flood at once. Runs as `uid` until dropped.
class ConnectFlood {
 public:
  ConnectFlood(uid_t uid, std::uint16_t port);
  ~ConnectFlood();
  ConnectFlood(const ConnectFlood&) = delete;
  ConnectFlood& operator=(const ConnectFlood&) = delete;

 private:
  int stop_ = -1;
  std::thread thread_;
};

// Another local user's program holding `count` connections to the page
// open, sending nothing; a connection the agent closed is opened again at
// once. Runs as `uid` until dropped.
class HeldConnections {
 public:
  HeldConnections(uid_t uid, std::uint16_t port, std::size_t count);
  ~HeldConnections();
  HeldConnections(const HeldConnections&) = delete;
  HeldConnections& operator=(const HeldConnections&) = delete;

 private:
  int stop_ = -1;
  std::thread thread_;
};

// Another local user's programs holding `count` connects to the page
// waiting behind its full queue: sent and never answered (the kernel drops
// them while the listener's queue is full, and sends each again, later and
// later, for a couple of minutes), each of its processes holding at most
// kHeldConnectsPerProcess under its own descriptor limit, from a loopback
// address of its own (127.0.0.2 up), as one user's programs can. A connect
// that failed or that the agent closed is made again at once. Runs as
// `uid` until dropped; `held()` says how many connects were open at the
// last count.
class HeldConnects {
 public:
  static constexpr std::size_t kHeldConnectsPerProcess = 15000;
  HeldConnects(uid_t uid, std::uint16_t port, std::size_t count);
  ~HeldConnects();
  HeldConnects(const HeldConnects&) = delete;
  HeldConnects& operator=(const HeldConnects&) = delete;

  std::size_t held() const;

 private:
  int stop_ = -1;
  std::vector<std::thread> threads_;
  std::vector<int> counts_;  // read ends: each process writes its count
  mutable std::vector<std::uint64_t> last_;
};

// Another local user loading the page again and again, one connection per
// load, as fast as the page answers. Runs as `uid` until dropped.
class PageLoads {
 public:
  PageLoads(uid_t uid, std::uint16_t port);
  ~PageLoads();
  PageLoads(const PageLoads&) = delete;
  PageLoads& operator=(const PageLoads&) = delete;

 private:
  int stop_ = -1;
  std::thread thread_;
};

// The statuses of `count` GETs of `target`, one after the other, made as
// `uid`.
std::vector<int> page_requests_as(uid_t uid, std::uint16_t port, const std::string& target, int count);

// Sixty connections to the page sending `head` a byte per packet, one byte
// on each every 5 ms; a connection the agent cut, or whose head is all
// sent, is opened again. Runs until dropped.
class TrickledHeads {
 public:
  TrickledHeads(std::uint16_t port, std::string head);
  ~TrickledHeads();
  TrickledHeads(const TrickledHeads&) = delete;
  TrickledHeads& operator=(const TrickledHeads&) = delete;

  // The bytes sent so far.
  std::uint64_t sent() const { return sent_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
};

}  // namespace vesk::testing

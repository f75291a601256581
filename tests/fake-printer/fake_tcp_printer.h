#pragma once
// Loopback stand-ins for a network printer, for tests.
//
//   vesk::testing::FakeTcpPrinter printer;           // reads every job
//   ... send to 127.0.0.1:printer.port() ...
//   ASSERT_TRUE(printer.wait_for_jobs(1, 2s));
//   EXPECT_EQ(printer.jobs()[0], expected_bytes);
//
// A printer made with Behaviour::NeverRead accepts connections and never
// reads from them (a jammed printer): once the small receive buffer is full,
// a writer stalls. Behaviour::Talkative is a printer that reports its status:
// it sends one byte as it accepts, and starts reading only a moment later,
// through a small receive window, so most of a job is still on its way when
// the sender has written it all. Behaviour::ResetOnData reads the first
// bytes of a job and then aborts the connection with a reset.
// Behaviour::KeepOpen reads every job to its end and then never ends its own
// side of the connection (it stays open until the fake printer is
// destroyed). Behaviour::Floods reads every job like KeepOpen and, from the
// moment it accepts, sends bytes to the sender as fast as the connection
// takes them, without end (sent() counts them); Behaviour::Trickles, once
// the job has ended, sends one byte per packet, a packet a millisecond.
// Behaviour::Slow reads
// every job like Read, starting two seconds after it accepts it: a print
// stays in flight that long. UnansweringPort is a port whose connects neither succeed
// nor fail: its listener's accept queue is full, so the kernel drops every
// new connection request.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vesk::testing {

class FakeTcpPrinter {
 public:
  enum class Behaviour { Read, NeverRead, Talkative, ResetOnData, KeepOpen, Floods, Trickles, Slow };

  explicit FakeTcpPrinter(Behaviour behaviour = Behaviour::Read);
  ~FakeTcpPrinter();
  FakeTcpPrinter(const FakeTcpPrinter&) = delete;
  FakeTcpPrinter& operator=(const FakeTcpPrinter&) = delete;

  std::uint16_t port() const;
  // Connections accepted so far.
  std::size_t accepted() const;
  // The bytes of every connection the sender has closed (or that ended in
  // an error), in closing order.
  std::vector<std::string> jobs() const;
  // Waits until at least `count` jobs are complete; false when `timeout`
  // passes first.
  bool wait_for_jobs(std::size_t count, std::chrono::milliseconds timeout) const;
  // Bytes a Floods printer has sent so far (the connections took them).
  std::uint64_t sent() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class UnansweringPort {
 public:
  UnansweringPort();
  ~UnansweringPort();
  UnansweringPort(const UnansweringPort&) = delete;
  UnansweringPort& operator=(const UnansweringPort&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace vesk::testing

// The TCP printer: connect (name resolution included) within one time limit;
// within another, write the whole job, end our side and wait for the printer
// to end its own; then close. Many printers never end their side: when the
// limit passes while we wait for that, with no reset and every byte (our end
// included) acknowledged by the printer, the job has arrived.
//
// The socket work runs as a detached task on a strand of its own, and the
// job waits for that task's progress or for its time limit, whichever comes
// first. When a limit passes, the task is told on its strand to close
// everything and is left to end by itself: a name lookup cannot be
// interrupted, so waiting for it to notice would let a slow resolver exceed
// the limit.
//
// Once connected, the socket is taken out of Asio's reactor and used as an
// fd::AsyncStream: the reactor would be woken by every packet the printer
// sends, read or not, so a printer answering a byte a packet would cost a
// wake-up per byte however slowly the drain reads it. The stream is watched
// only while the job waits on it.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/runtime/byte_pace.h"
#include "base/runtime/sleep.h"
#include "base/runtime/sync.h"
#include "host-agent/printer-transport/transport.h"
#include "platform/fd/async_stream.h"
#include "platform/fd/socket.h"
#include "platform/fd/unique_fd.h"

namespace vesk::printer_transport {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;

// One job's connection. The members below the events are touched only on
// `strand`, except the two error texts, which the job reads after the event
// that follows their writing.
struct TcpJob {
  TcpJob(Strand s, std::string h, std::uint16_t p, std::vector<std::uint8_t> b)
      : strand(std::move(s)), host(std::move(h)), port(p), bytes(std::move(b)), socket(strand), resolver(strand) {}

  Strand strand;
  std::string host;
  std::uint16_t port;
  // A copy of the job: an abandoned write may still be in flight after the
  // caller has returned and dropped its buffer.
  std::vector<std::uint8_t> bytes;

  runtime::AsyncEvent connected;  // connect_error holds the outcome
  runtime::AsyncEvent written;    // write_error holds the outcome
  // Requested when the job gives up on the connection: the tasks end at
  // their next step, and a pause of the drain ends at once.
  runtime::StopRequest dropped;
  std::optional<std::string> connect_error;
  std::optional<std::string> write_error;

  // Until connected; then `stream` holds the connection.
  tcp::socket socket;
  platform::fd::AsyncStream stream;
  tcp::resolver resolver;
  // The whole job has been written; waiting for the printer's end.
  bool draining = false;
  // The write task has set its outcome (and `written`).
  bool finished = false;
};

asio::awaitable<void> connect_task(std::shared_ptr<TcpJob> job) {
  boost::system::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  const asio::ip::address literal = asio::ip::make_address(job->host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, job->port);
  } else {
    ec.clear();
    auto results = co_await job->resolver.async_resolve(job->host, std::to_string(job->port),
                                                        tcp::resolver::numeric_service,
                                                        asio::redirect_error(asio::use_awaitable, ec));
    if (job->dropped.requested()) co_return;
    if (ec) {
      job->connect_error = ec.message();
      job->connected.set();
      co_return;
    }
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    if (endpoints.empty()) {
      job->connect_error = "name resolved to no address";
      job->connected.set();
      co_return;
    }
  }
  // Tries each address in order; on failure the error is the last attempt's.
  // Each attempt opens its socket close-on-exec (Asio's own open is not): no
  // program the agent starts meanwhile may hold the printer's connection.
  for (const tcp::endpoint& endpoint : endpoints) {
    ec = platform::fd::open_cloexec(job->socket, endpoint.protocol());
    if (!ec) co_await job->socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (job->dropped.requested()) co_return;
    if (!ec) break;
  }
  if (!ec) {
    const int fd = job->socket.release(ec);
    if (!ec) job->stream = platform::fd::AsyncStream(job->strand, platform::fd::UniqueFd(fd));
  }
  if (ec) job->connect_error = ec.message();
  job->connected.set();
}

// What the printer sends while the job waits for its end is read at this
// pace: a burst, then 16 KiB a second, taken once a second, each read
// charged at least kDrainReadFloorBytes. A printer's status bytes are far
// fewer; a peer that sends without end fills the connection and waits, and
// one that sends a byte at a time is read a few dozen times a second,
// instead of having the agent read all it sends as fast as it comes until
// the write limit.
constexpr std::int64_t kDrainBurstBytes = 64 * 1024;
constexpr std::int64_t kDrainBytesPerInterval = 16 * 1024;
constexpr std::chrono::seconds kDrainInterval{1};
constexpr std::int64_t kDrainReadFloorBytes = 4 * 1024;

// Ends the job's side and reads whatever the printer still sends until it
// closes its side. Closing with unread bytes (a status byte is enough) would
// reset the connection, and a reset drops what the kernel still holds for
// the printer; so the connection is closed only once the printer has taken
// everything. A reset or any other error here means the job may not have
// arrived whole.
asio::awaitable<boost::system::error_code> drain(std::shared_ptr<TcpJob> job, runtime::Sleeper& sleeper) {
  boost::system::error_code shutdown_error;
  if (::shutdown(job->stream.native(), SHUT_WR) != 0) shutdown_error.assign(errno, boost::system::system_category());
  runtime::BytePace pace(sleeper,
                         {kDrainBurstBytes, kDrainBytesPerInterval, kDrainInterval, kDrainBytesPerInterval,
                          kDrainReadFloorBytes},
                         &job->dropped);
  std::array<char, kDrainReadFloorBytes> discarded;
  boost::system::error_code ec;
  while (!ec) {
    auto pacing = pace.before_read();
    co_await std::move(pacing);
    if (job->dropped.requested()) co_return asio::error::operation_aborted;
    auto reading = job->stream.read_some(discarded.data(), discarded.size());
    std::size_t got = 0;
    std::tie(ec, got) = co_await std::move(reading);
    if (job->dropped.requested()) co_return asio::error::operation_aborted;
    if (!ec && got == 0) ec = asio::error::eof;
    if (!ec) pace.charge(got);
  }
  if (ec != asio::error::eof) co_return ec;
  // The printer's end came without ours having been sent.
  co_return shutdown_error;
}

asio::awaitable<void> write_task(std::shared_ptr<TcpJob> job, runtime::Sleeper& sleeper) {
  auto writing = job->stream.write_all(
      std::string_view(reinterpret_cast<const char*>(job->bytes.data()), job->bytes.size()));
  boost::system::error_code ec = co_await std::move(writing);
  if (job->dropped.requested()) co_return;
  if (!ec) {
    job->draining = true;
    // Built outside the co_await: GCC 12 can destroy argument copies there twice.
    auto drained = drain(job, sleeper);
    ec = co_await std::move(drained);
    if (job->dropped.requested()) co_return;
  }
  if (ec) job->write_error = ec.message();
  job->stream.close();
  job->finished = true;
  job->written.set();
}

// On the job's strand: the detached task then ends with operation_aborted
// (or, for a lookup, when the lookup returns).
void abandon_on_strand(TcpJob& job) {
  job.dropped.request();
  job.resolver.cancel();
  boost::system::error_code ignored;
  job.socket.close(ignored);
  job.stream.close();
}

void abandon(const std::shared_ptr<TcpJob>& job) {
  asio::post(job->strand, [job] { abandon_on_strand(*job); });
}

// Whether the printer has everything: no reset (the connection is not
// closed) and nothing in the send queue that it has not acknowledged. Our
// end was queued after the job, so an empty queue means the job arrived
// whole even if the printer never reads it back to us.
bool acknowledged_everything(int fd) {
  int unacknowledged = 0;
  if (::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged != 0) return false;
  int error = 0;
  socklen_t error_len = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_len) != 0 || error != 0) return false;
  tcp_info info{};
  socklen_t info_len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &info_len) != 0) return false;
  return info.tcpi_state != TCP_CLOSE;
}

enum class AtLimit {
  Finished,   // the write task ended meanwhile: its outcome stands
  Delivered,  // waiting only for the printer's end, which never came
  TimedOut,
};

// On the job's strand, when the write limit has passed: settles the job and
// abandons the connection unless the write task has finished.
asio::awaitable<AtLimit> settle_at_limit(std::shared_ptr<TcpJob> job) {
  if (job->finished) co_return AtLimit::Finished;
  const bool delivered = job->draining && acknowledged_everything(job->stream.native());
  abandon_on_strand(*job);
  co_return delivered ? AtLimit::Delivered : AtLimit::TimedOut;
}

class TcpTransport final : public PrinterTransport {
 public:
  TcpTransport(TcpTarget target, runtime::Sleeper& sleeper) : target_(std::move(target)), sleeper_(sleeper) {}

  std::string describe() const override { return "tcp:" + address(); }

  asio::awaitable<Result<SendOutcome>> send(std::span<const std::uint8_t> bytes, std::string_view) override {
    const std::string addr = address();
    auto job = std::make_shared<TcpJob>(asio::make_strand(co_await asio::this_coro::executor), target_.host,
                                        target_.port, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));

    asio::co_spawn(job->strand, connect_task(job), asio::detached);
    auto connect_or_limit = co_await runtime::first_of(job->connected.wait(),
                                                       runtime::until_passed(sleeper_, target_.connect_timeout));
    if (connect_or_limit.index() == 1) {
      abandon(job);
      co_return Error(PrinterErrorKind::PrinterOffline, "tcp connect timeout: " + addr);
    }
    if (job->connect_error) {
      co_return Error(PrinterErrorKind::PrinterOffline, "tcp connect failed for " + addr + ": " + *job->connect_error);
    }

    asio::co_spawn(job->strand, write_task(job, sleeper_), asio::detached);
    auto write_or_limit = co_await runtime::first_of(job->written.wait(), runtime::until_passed(sleeper_, target_.write_timeout));
    if (write_or_limit.index() == 1) {
      auto settling = asio::co_spawn(job->strand, settle_at_limit(job), asio::use_awaitable);
      const AtLimit at_limit = co_await std::move(settling);
      // A re-print of a job the printer has would print it twice.
      if (at_limit == AtLimit::Delivered) co_return SendOutcome{std::nullopt, bytes.size()};
      if (at_limit == AtLimit::TimedOut) {
        co_return Error(PrinterErrorKind::PrinterOffline, "tcp write failed for " + addr + ": timed out");
      }
    }
    if (job->write_error) {
      co_return Error(PrinterErrorKind::PrinterOffline, "tcp write failed for " + addr + ": " + *job->write_error);
    }
    co_return SendOutcome{std::nullopt, bytes.size()};
  }

 private:
  std::string address() const { return target_.host + ":" + std::to_string(target_.port); }

  TcpTarget target_;
  runtime::Sleeper& sleeper_;
};

}  // namespace

std::unique_ptr<PrinterTransport> make_tcp_transport(TcpTarget target, runtime::Sleeper& sleeper) {
  return std::make_unique<TcpTransport>(std::move(target), sleeper);
}

}  // namespace vesk::printer_transport

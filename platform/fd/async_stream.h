#pragma once
// A stream descriptor (a pipe end, a connected socket, a listener) used from
// coroutines on the runtime, watched by the reactor only while the agent
// waits on it.
//
// Asio's own sockets and descriptors stay registered with the reactor from
// the moment they are opened, edge-triggered: every packet or write of the
// peer wakes the reactor, whether or not anything means to read. A reader
// pacing itself to a budget would still pay a wake-up per packet. Here the
// descriptor is handed to the reactor only for one wait on an empty (or
// full) stream and taken back after it: between reads the peer's bytes only
// fill the kernel's buffer, and a read takes what is there in one go.
//
// Every operation is tried at once and waits only when the descriptor is not
// ready. Operations of one object run on one strand (or one thread); close()
// ends a pending wait with operation_aborted.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/fd/unique_fd.h"

namespace vesk::platform::fd {

class AsyncStream {
 public:
  AsyncStream();
  // Takes `fd` for use on `executor`; it is made non-blocking.
  AsyncStream(const boost::asio::any_io_executor& executor, UniqueFd fd);
  AsyncStream(AsyncStream&&) noexcept;
  AsyncStream& operator=(AsyncStream&&) noexcept;
  ~AsyncStream();

  bool is_open() const;
  // The descriptor, -1 when closed; for calls this type does not make
  // (accept, shutdown, socket options). Never registered with anything else.
  int native() const;

  // Reads at most `size` bytes, waiting only while none are there. The
  // count, 0 at end of stream, or the error (operation_aborted when closed
  // while waiting, bad_descriptor when closed before).
  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(char* data, std::size_t size);
  // Writes every byte, waiting for room as often as needed.
  boost::asio::awaitable<boost::system::error_code> write_all(std::string_view bytes);
  // Waits until the descriptor is readable (a listener: a connection is
  // queued); for callers that make the read themselves.
  boost::asio::awaitable<boost::system::error_code> wait_readable();
  // Waits until the descriptor takes bytes again (or its peer is gone, which
  // the next write reports); for callers that make the write themselves.
  boost::asio::awaitable<boost::system::error_code> wait_writable();
  // Closes the descriptor now; a pending wait ends with operation_aborted.
  void close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vesk::platform::fd

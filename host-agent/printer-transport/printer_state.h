#pragma once
// The shared printer: one asynchronous lock that owns the transport, so
// print jobs never overlap and a transport's state is never used by two
// jobs at once. The print handler keeps a shared handle to it.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "base/runtime/sync.h"
#include "host-agent/printer-transport/transport.h"

namespace vesk::printer_transport {

class PrinterState {
 public:
  // The printer while a job holds it; dropping it lets the next job in.
  class Held {
   public:
    PrinterTransport& transport() const { return *transport_; }

   private:
    friend class PrinterState;
    Held(runtime::LockGuard guard, PrinterTransport* transport) : guard_(std::move(guard)), transport_(transport) {}
    runtime::LockGuard guard_;
    PrinterTransport* transport_;
  };

  explicit PrinterState(std::unique_ptr<PrinterTransport> transport) : transport_(std::move(transport)) {}

  // Waits, without blocking a thread, until no other job holds the printer.
  // Jobs are served in arrival order.
  boost::asio::awaitable<Held> lock();

 private:
  runtime::AsyncMutex mutex_;
  std::unique_ptr<PrinterTransport> transport_;
};

}  // namespace vesk::printer_transport

/*
 * Suspends the caller until the mutex is granted, then hands out guard and transport together.
 */
#include "host-agent/printer-transport/printer_state.h"

namespace vesk::printer_transport {

boost::asio::awaitable<PrinterState::Held> PrinterState::lock() {
  runtime::LockGuard guard = co_await mutex_.lock();
  co_return Held(std::move(guard), transport_.get());
}

}  // namespace vesk::printer_transport

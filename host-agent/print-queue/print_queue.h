#pragma once
// The print-queue printer: each job is handed unchanged to the spooler as
// one raw document on the named queue, so ESC/POS and ZPL bytes reach the
// printer without being rendered. A queue set to refuse work is refused
// before any document is started.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error/result.h"
#include "host-agent/print-queue/spooler.h"
#include "host-agent/printer-transport/transport.h"

namespace vesk::runtime {
class BlockingPool;
}

namespace vesk::print_queue {

// The blocking write of one job: open `queue`, refuse it when it works
// offline, print one raw document of one page, close. Returns the job length
// or an Error of printer_transport::PrinterErrorKind: QueueMissing when the
// queue cannot be opened, PrinterOffline for every other failure (a partial
// write included). Call it from the blocking pool, never from an event loop
// thread.
Result<std::uint64_t> spooler_write_raw(PrintSpooler& spooler, const std::string& queue,
                                        std::span<const std::uint8_t> bytes);

// "winspool:" + queue. Each send copies the job and runs spooler_write_raw
// on `blocking`; nothing is kept between jobs. `spooler` and `blocking` must
// outlive the transport.
std::unique_ptr<printer_transport::PrinterTransport> make_print_queue_transport(std::string queue,
                                                                                PrintSpooler& spooler,
                                                                                runtime::BlockingPool& blocking);

}  // namespace vesk::print_queue

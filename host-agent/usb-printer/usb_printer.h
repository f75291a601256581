#pragma once
// The POS891 USB receipt printer: found by its vendor and product id, opened
// with interface 0 claimed, and written one job at a time as a single bulk
// transfer to its OUT endpoint, with no printer driver in between.
//
// Errors carry the USB library's status as their cause; their own message
// is one of the fixed texts below, which is all the transport shows.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/error/result.h"
#include "host-agent/printer-transport/transport.h"
#include "host-agent/usb-printer/usb_bus.h"

namespace vesk::runtime {
class BlockingPool;
}

namespace vesk::usb_printer {

enum class UsbErrc {
  Init,          // "failed to initialise the USB library"
  Enumerate,     // "failed to enumerate USB devices"
  Descriptor,    // "failed to read device descriptor"
  NotFound,      // "no USB device matching 0483:5720 found"
  Open,          // "failed to open USB device 0483:5720"
  Claim,         // "failed to claim interface 0"
  Write,         // "bulk write to POS891 failed"
  Library,       // a cause: the library's status
  ShortWrite,    // a cause: the printer took only part of the job
};
constexpr std::string_view error_domain(UsbErrc) { return "usb_printer"; }

inline constexpr std::uint16_t kVendorId = 0x0483;
inline constexpr std::uint16_t kProductId = 0x5720;
inline constexpr int kConfiguration = 1;
inline constexpr int kInterface = 0;
inline constexpr std::uint8_t kBulkOutEndpoint = 0x03;
inline constexpr unsigned int kTransferTimeoutMs = 2000;

// The open printer: a device handle with interface 0 claimed on it. Shared
// by the transport and a running write; when the last holder lets go, the
// interface is released and the handle closed.
class OpenPrinter {
 public:
  explicit OpenPrinter(std::unique_ptr<UsbDeviceHandle> handle) : handle_(std::move(handle)) {}
  ~OpenPrinter() { handle_->release_interface(kInterface); }
  OpenPrinter(const OpenPrinter&) = delete;
  OpenPrinter& operator=(const OpenPrinter&) = delete;

  UsbDeviceHandle& handle() { return *handle_; }

 private:
  std::unique_ptr<UsbDeviceHandle> handle_;
};

// Searches the bus from the start and opens the first device with the
// printer's ids: configuration 1 (a refusal is only logged), a kernel driver
// on interface 0 detached, interface 0 claimed. Another matching device is
// never tried. Blocking.
Result<std::shared_ptr<OpenPrinter>> open_printer(UsbBus& bus);

// One bulk transfer of the whole job to endpoint 0x03 within 2000 ms;
// succeeds only when the printer took every byte (a transfer cut short by
// the time limit fails like any other, so part of a receipt never passes as
// printed). Lets go of `printer` and `job` before returning. Blocking.
Result<std::size_t> bulk_write(std::shared_ptr<OpenPrinter> printer, std::vector<std::uint8_t> job);

// "usb:pos891". The first job, and the first after a failed write, searches
// and opens the printer; it is then kept open between jobs. The open and
// every write run on `blocking`. `bus` and `blocking` must outlive the
// transport.
std::unique_ptr<printer_transport::PrinterTransport> make_usb_transport(UsbBus& bus,
                                                                        runtime::BlockingPool& blocking);

}  // namespace vesk::usb_printer

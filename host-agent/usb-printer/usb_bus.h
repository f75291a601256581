#pragma once
// The USB library calls the receipt printer needs, one method per call, so
// that the search, open and write sequence (usb_printer.h) can run against
// the real library (libusb_bus) or a scripted fake in tests.
//
// Every call returns the library's own status: 0 (or a count) on success, a
// negative library error code otherwise; usb_error_text names a code.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vesk::usb_printer {

// An open device. Destroying it closes it.
class UsbDeviceHandle {
 public:
  virtual ~UsbDeviceHandle() = default;

  // Lets the library detach a kernel driver that holds an interface when it
  // is claimed (and attach it again when released).
  virtual int set_auto_detach_kernel_driver(bool enable) = 0;
  virtual int set_configuration(int configuration) = 0;
  virtual int claim_interface(int interface_number) = 0;
  virtual int release_interface(int interface_number) = 0;
  // One synchronous bulk transfer of all of `data`; `transferred` receives
  // the bytes the device took, also when the transfer failed or timed out.
  virtual int bulk_transfer(std::uint8_t endpoint, std::span<std::uint8_t> data, int& transferred,
                            unsigned int timeout_ms) = 0;
};

struct UsbIds {
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
};

// An attached device, held while it is examined. Destroying it lets it go.
class UsbDevice {
 public:
  virtual ~UsbDevice() = default;

  virtual int read_ids(UsbIds& ids) = 0;  // from the device descriptor
  virtual std::uint8_t bus_number() const = 0;
  virtual std::uint8_t address() const = 0;
  // On success `handle` may still be empty (the device went away).
  virtual int open(std::unique_ptr<UsbDeviceHandle>& handle) = 0;
};

class UsbBus {
 public:
  virtual ~UsbBus() = default;

  // Makes sure the library is ready; a failure leaves it to be tried again.
  virtual int init() = 0;
  // Every attached device, in the library's order.
  virtual int list_devices(std::vector<std::unique_ptr<UsbDevice>>& devices) = 0;
};

// The library's bus: one process-wide library context, created by the first
// init() that succeeds and kept until the process ends.
UsbBus& libusb_bus();

// The library's name and text for a status code, e.g.
// "LIBUSB_ERROR_BUSY: Resource busy".
std::string usb_error_text(int code);

}  // namespace vesk::usb_printer

#include "host-agent/usb-printer/usb_printer.h"

#include <climits>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "base/log/log.h"
#include "base/runtime/blocking.h"

namespace vesk::usb_printer {
namespace {

using printer_transport::PrinterErrorKind;
using printer_transport::SendOutcome;

constexpr std::string_view kLogTarget = "host_agent::usb_printer";

std::string hex4(std::uint16_t id) {
  char text[5];
  std::snprintf(text, sizeof text, "%04x", id);
  return text;
}

// "0483:5720"
std::string printer_ids() { return hex4(kVendorId) + ":" + hex4(kProductId); }

Error library_failure(UsbErrc code, std::string message, int status) {
  return Error(UsbErrc::Library, usb_error_text(status)).caused(code, std::move(message));
}

Result<std::size_t> transfer(OpenPrinter& printer, std::vector<std::uint8_t>& job) {
  const std::size_t length = job.size();
  if (length > static_cast<std::size_t>(INT_MAX)) {
    return Error(UsbErrc::ShortWrite, "a job of " + std::to_string(length) + " bytes does not fit one transfer")
        .caused(UsbErrc::Write, "bulk write to POS891 failed");
  }
  int transferred = 0;
  const int status = printer.handle().bulk_transfer(kBulkOutEndpoint, job, transferred, kTransferTimeoutMs);
  const std::size_t taken = transferred > 0 ? static_cast<std::size_t>(transferred) : 0;
  if (status == 0 && taken == length) {
    log::debug(kLogTarget, "POS891 bulk write OK", {{"bytes", taken}});
    return taken;
  }
  // Part of a job (a transfer cut short by the time limit, or a device that
  // stopped taking bytes) is a failed job: the receipt on paper is
  // incomplete.
  if (taken > 0 || status == 0) {
    std::string reason = "the printer took " + std::to_string(taken) + " of " + std::to_string(length) + " bytes";
    if (status != 0) reason += " (" + usb_error_text(status) + ")";
    return Error(UsbErrc::ShortWrite, std::move(reason)).caused(UsbErrc::Write, "bulk write to POS891 failed");
  }
  return library_failure(UsbErrc::Write, "bulk write to POS891 failed", status);
}

class UsbTransport final : public printer_transport::PrinterTransport {
 public:
  UsbTransport(UsbBus& bus, runtime::BlockingPool& blocking) : bus_(bus), blocking_(blocking) {}

  std::string describe() const override { return "usb:pos891"; }

  boost::asio::awaitable<Result<SendOutcome>> send(std::span<const std::uint8_t> bytes,
                                                   std::string_view) override {
    if (!open_device_) {
      auto open = [&bus = bus_] { return open_printer(bus); };
      auto opening = runtime::run_blocking_caught(blocking_, std::move(open));
      auto opened = co_await std::move(opening);
      if (!opened.ok()) {
        co_return Error(PrinterErrorKind::PrinterOffline,
                        "failed to open POS891 USB transport: joining the USB open task failed: " + opened.failure);
      }
      if (!opened->ok()) {
        const Error& error = opened->error();
        co_return error.caused(PrinterErrorKind::PrinterOffline,
                               "failed to open POS891 USB transport: " + error.message());
      }
      open_device_ = std::move(*opened).value();
    }

    // The task holds its own reference to the printer and its own copy of
    // the job, so neither the transport nor the caller's buffer is shared
    // with the pool's thread.
    auto write = [printer = open_device_, job = std::vector<std::uint8_t>(bytes.begin(), bytes.end())]() mutable {
      return bulk_write(std::move(printer), std::move(job));
    };
    auto writing = runtime::run_blocking_caught(blocking_, std::move(write));
    auto written = co_await std::move(writing);
    if (!written.ok() || !written->ok()) {
      // The printer may have gone (unplugged, reset): the next job searches
      // for it again. The write has let go of it, so this is the last
      // reference, and releasing and closing the device are library calls
      // that belong on the blocking pool.
      auto drop = [printer = std::move(open_device_)]() mutable { printer.reset(); };
      co_await runtime::run_blocking(blocking_, std::move(drop));
      if (!written.ok()) {
        co_return Error(PrinterErrorKind::PrinterOffline,
                        "USB bulk write failed: joining the USB write task failed: " + written.failure);
      }
      const Error& error = written->error();
      co_return error.caused(PrinterErrorKind::PrinterOffline, "USB bulk write failed: " + error.message());
    }
    co_return SendOutcome{std::nullopt, written->value()};
  }

 private:
  UsbBus& bus_;
  runtime::BlockingPool& blocking_;
  // Empty until a job opens the printer, and again after a failed write.
  std::shared_ptr<OpenPrinter> open_device_;
};

}  // namespace

Result<std::shared_ptr<OpenPrinter>> open_printer(UsbBus& bus) {
  if (const int status = bus.init(); status != 0) {
    return library_failure(UsbErrc::Init, "failed to initialise the USB library", status);
  }
  std::vector<std::unique_ptr<UsbDevice>> devices;
  if (const int status = bus.list_devices(devices); status < 0) {
    return library_failure(UsbErrc::Enumerate, "failed to enumerate USB devices", status);
  }
  for (const auto& device : devices) {
    UsbIds ids;
    if (const int status = device->read_ids(ids); status != 0) {
      return library_failure(UsbErrc::Descriptor, "failed to read device descriptor", status);
    }
    if (ids.vendor != kVendorId || ids.product != kProductId) continue;

    log::info(kLogTarget, "POS891 device found, opening",
              {{"vid", hex4(kVendorId)}, {"pid", hex4(kProductId)}, {"bus", device->bus_number()},
               {"addr", device->address()}});
    std::unique_ptr<UsbDeviceHandle> handle;
    const int opened = device->open(handle);
    if (opened != 0) return library_failure(UsbErrc::Open, "failed to open USB device " + printer_ids(), opened);
    if (!handle) return Error(UsbErrc::Open, "failed to open USB device " + printer_ids());
    // A printer-class kernel driver binds to interface 0 on its own and
    // would make the claim fail; where the system has no such driver the
    // setting is refused, which is harmless.
    (void)handle->set_auto_detach_kernel_driver(true);

    if (const int status = handle->set_configuration(kConfiguration); status != 0) {
      log::warn(kLogTarget, "set_active_configuration(1) failed (continuing)", {{"error", usb_error_text(status)}});
    }
    if (const int status = handle->claim_interface(kInterface); status != 0) {
      handle.reset();  // closed before the search list is let go
      return library_failure(UsbErrc::Claim, "failed to claim interface 0", status);
    }
    return std::make_shared<OpenPrinter>(std::move(handle));
  }
  return Error(UsbErrc::NotFound, "no USB device matching " + printer_ids() + " found");
}

Result<std::size_t> bulk_write(std::shared_ptr<OpenPrinter> printer, std::vector<std::uint8_t> job) {
  Result<std::size_t> result = transfer(*printer, job);
  printer.reset();
  job = {};
  return result;
}

std::unique_ptr<printer_transport::PrinterTransport> make_usb_transport(UsbBus& bus,
                                                                        runtime::BlockingPool& blocking) {
  return std::make_unique<UsbTransport>(bus, blocking);
}

}  // namespace vesk::usb_printer

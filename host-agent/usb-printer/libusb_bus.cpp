#include <libusb.h>

#include <mutex>

#include "host-agent/usb-printer/usb_bus.h"

namespace vesk::usb_printer {
namespace {

class LibusbHandle final : public UsbDeviceHandle {
 public:
  explicit LibusbHandle(libusb_device_handle* handle) : handle_(handle) {}
  ~LibusbHandle() override { libusb_close(handle_); }
  LibusbHandle(const LibusbHandle&) = delete;
  LibusbHandle& operator=(const LibusbHandle&) = delete;

  int set_auto_detach_kernel_driver(bool enable) override {
    return libusb_set_auto_detach_kernel_driver(handle_, enable ? 1 : 0);
  }
  int set_configuration(int configuration) override { return libusb_set_configuration(handle_, configuration); }
  int claim_interface(int interface_number) override { return libusb_claim_interface(handle_, interface_number); }
  int release_interface(int interface_number) override { return libusb_release_interface(handle_, interface_number); }
  int bulk_transfer(std::uint8_t endpoint, std::span<std::uint8_t> data, int& transferred,
                    unsigned int timeout_ms) override {
    transferred = 0;
    return libusb_bulk_transfer(handle_, endpoint, data.data(), static_cast<int>(data.size()), &transferred,
                                timeout_ms);
  }

 private:
  libusb_device_handle* handle_;
};

class LibusbDevice final : public UsbDevice {
 public:
  // Takes over one reference to `device`.
  explicit LibusbDevice(libusb_device* device) : device_(device) {}
  ~LibusbDevice() override { libusb_unref_device(device_); }
  LibusbDevice(const LibusbDevice&) = delete;
  LibusbDevice& operator=(const LibusbDevice&) = delete;

  int read_ids(UsbIds& ids) override {
    libusb_device_descriptor descriptor{};
    const int rc = libusb_get_device_descriptor(device_, &descriptor);
    if (rc == 0) ids = {descriptor.idVendor, descriptor.idProduct};
    return rc;
  }
  std::uint8_t bus_number() const override { return libusb_get_bus_number(device_); }
  std::uint8_t address() const override { return libusb_get_device_address(device_); }
  int open(std::unique_ptr<UsbDeviceHandle>& handle) override {
    libusb_device_handle* raw = nullptr;
    const int rc = libusb_open(device_, &raw);
    if (rc == 0 && raw != nullptr) handle = std::make_unique<LibusbHandle>(raw);
    return rc;
  }

 private:
  libusb_device* device_;
};

class LibusbBus final : public UsbBus {
 public:
  int init() override {
    const std::lock_guard lock(mutex_);
    if (context_ != nullptr) return 0;
    libusb_context* context = nullptr;
    const int rc = libusb_init(&context);
    if (rc == 0) context_ = context;
    return rc;
  }

  int list_devices(std::vector<std::unique_ptr<UsbDevice>>& devices) override {
    libusb_context* ready = context();
    if (ready == nullptr) return LIBUSB_ERROR_OTHER;  // init() has not succeeded
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(ready, &list);
    if (count < 0) return static_cast<int>(count);
    devices.reserve(static_cast<std::size_t>(count));
    for (ssize_t i = 0; i < count; ++i) devices.push_back(std::make_unique<LibusbDevice>(libusb_ref_device(list[i])));
    // The list's own references go; each device keeps the one taken above.
    libusb_free_device_list(list, 1);
    return 0;
  }

 private:
  libusb_context* context() {
    const std::lock_guard lock(mutex_);
    return context_;
  }

  std::mutex mutex_;
  // Never freed: writes on the blocking pool may still use it while the
  // process ends.
  libusb_context* context_ = nullptr;
};

}  // namespace

UsbBus& libusb_bus() {
  static LibusbBus* bus = new LibusbBus;
  return *bus;
}

std::string usb_error_text(int code) {
  return std::string(libusb_error_name(code)) + ": " + libusb_strerror(code);
}

}  // namespace vesk::usb_printer

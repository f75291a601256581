#include <libusb.h>

#include <mutex>

#include "base/error/result.h"
#include "host-agent/usb-printer/usb_bus.h"
#include "platform/dynlib/dynlib.h"

namespace vesk::usb_printer {
namespace {

// The library is loaded on the first init(), so that an agent that never
// prints over USB never maps it (nor the device manager's library it
// brings). Its header gives the functions' types; the calls go through
// this table.
#define VESK_LIBUSB_FUNCTIONS(X)                                                                                   \
  X(libusb_close)                                                                                                  \
  X(libusb_set_auto_detach_kernel_driver)                                                                          \
  X(libusb_set_configuration) X(libusb_claim_interface) X(libusb_release_interface) X(libusb_bulk_transfer)        \
      X(libusb_unref_device) X(libusb_get_device_descriptor) X(libusb_get_bus_number) X(libusb_get_device_address) \
          X(libusb_open) X(libusb_init) X(libusb_get_device_list) X(libusb_ref_device) X(libusb_free_device_list)  \
              X(libusb_error_name) X(libusb_strerror)

struct LibusbApi {
#define VESK_LIBUSB_MEMBER(name) decltype(&::name) name = nullptr;
  VESK_LIBUSB_FUNCTIONS(VESK_LIBUSB_MEMBER)
#undef VESK_LIBUSB_MEMBER
};

constexpr const char* kLibusbLibrary = "libusb-1.0.so.0";

Result<LibusbApi> load_libusb() {
  auto library = platform::dynlib::Library::open(kLibusbLibrary);
  if (!library.ok()) return std::move(library).error();
  LibusbApi api;
#define VESK_LIBUSB_LOAD(name) VESK_TRY(library->bind(api.name, #name));
  VESK_LIBUSB_FUNCTIONS(VESK_LIBUSB_LOAD)
#undef VESK_LIBUSB_LOAD
  return api;
}
#undef VESK_LIBUSB_FUNCTIONS

// Loaded once for the process, by the first init(); a library that cannot
// be loaded stays a failure.
const Result<LibusbApi>& libusb_api() {
  static const Result<LibusbApi> api = load_libusb();
  return api;
}

// The table, for code that runs only after init() succeeded.
const LibusbApi& usb() { return *libusb_api(); }

class LibusbHandle final : public UsbDeviceHandle {
 public:
  explicit LibusbHandle(libusb_device_handle* handle) : handle_(handle) {}
  ~LibusbHandle() override { usb().libusb_close(handle_); }
  LibusbHandle(const LibusbHandle&) = delete;
  LibusbHandle& operator=(const LibusbHandle&) = delete;

  int set_auto_detach_kernel_driver(bool enable) override {
    return usb().libusb_set_auto_detach_kernel_driver(handle_, enable ? 1 : 0);
  }
  int set_configuration(int configuration) override { return usb().libusb_set_configuration(handle_, configuration); }
  int claim_interface(int interface_number) override { return usb().libusb_claim_interface(handle_, interface_number); }
  int release_interface(int interface_number) override {
    return usb().libusb_release_interface(handle_, interface_number);
  }
  int bulk_transfer(std::uint8_t endpoint, std::span<std::uint8_t> data, int& transferred,
                    unsigned int timeout_ms) override {
    transferred = 0;
    return usb().libusb_bulk_transfer(handle_, endpoint, data.data(), static_cast<int>(data.size()), &transferred,
                                      timeout_ms);
  }

 private:
  libusb_device_handle* handle_;
};

class LibusbDevice final : public UsbDevice {
 public:
  // Takes over one reference to `device`.
  explicit LibusbDevice(libusb_device* device) : device_(device) {}
  ~LibusbDevice() override { usb().libusb_unref_device(device_); }
  LibusbDevice(const LibusbDevice&) = delete;
  LibusbDevice& operator=(const LibusbDevice&) = delete;

  int read_ids(UsbIds& ids) override {
    libusb_device_descriptor descriptor{};
    const int rc = usb().libusb_get_device_descriptor(device_, &descriptor);
    if (rc == 0) ids = {descriptor.idVendor, descriptor.idProduct};
    return rc;
  }
  std::uint8_t bus_number() const override { return usb().libusb_get_bus_number(device_); }
  std::uint8_t address() const override { return usb().libusb_get_device_address(device_); }
  int open(std::unique_ptr<UsbDeviceHandle>& handle) override {
    libusb_device_handle* raw = nullptr;
    const int rc = usb().libusb_open(device_, &raw);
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
    // usb_error_text() names the library that could not be loaded.
    if (!libusb_api().ok()) return LIBUSB_ERROR_NOT_SUPPORTED;
    libusb_context* context = nullptr;
    const int rc = usb().libusb_init(&context);
    if (rc == 0) context_ = context;
    return rc;
  }

  int list_devices(std::vector<std::unique_ptr<UsbDevice>>& devices) override {
    libusb_context* ready = context();
    if (ready == nullptr) return LIBUSB_ERROR_OTHER;  // init() has not succeeded
    libusb_device** list = nullptr;
    const ssize_t count = usb().libusb_get_device_list(ready, &list);
    if (count < 0) return static_cast<int>(count);
    devices.reserve(static_cast<std::size_t>(count));
    for (ssize_t i = 0; i < count; ++i)
      devices.push_back(std::make_unique<LibusbDevice>(usb().libusb_ref_device(list[i])));
    // The list's own references go; each device keeps the one taken above.
    usb().libusb_free_device_list(list, 1);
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
  if (!libusb_api().ok()) return libusb_api().error().message();
  return std::string(usb().libusb_error_name(code)) + ": " + usb().libusb_strerror(code);
}

}  // namespace vesk::usb_printer

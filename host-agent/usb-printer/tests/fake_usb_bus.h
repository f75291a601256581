/*
 * Lets tests run the printer code with no hardware: a test sets statuses, devices and transfer
 * outcomes, runs a job, then reads back what was called. Listing copies each scripted device into
 * a Device, and opening that copies it again into a Handle, so later edits to the script don't
 * reach devices already listed. Both keep a reference to the bus, which must outlive them because
 * closing a handle still records a call. One mutex guards the record, since calls may arrive on a
 * pool thread while the test reads from its own.
 */
#pragma once
// A scripted USB bus: the devices it lists, how each call on them ends, and
// a record of every call in order ("list", "open 1.4", "claim 0",
// "transfer 0x03 5 2000", "release 0", "close 1.4", ...).

#include <cstdio>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host-agent/usb-printer/usb_bus.h"

namespace vesk::usb_printer::fake {

// Tests fill this by position, so the order of the fields matters: {{0x1111, 0x2222}, 1, 2,
// LIBUSB_ERROR_IO} sets ids, bus, address and descriptor_status.
struct FakeDevice {
  UsbIds ids{0x0483, 0x5720};
  std::uint8_t bus = 1;
  std::uint8_t address = 4;
  int descriptor_status = 0;
  int open_status = 0;
  // When false, open() returns 0 and leaves the handle empty, which UsbDevice::open allows.
  bool gives_handle = true;
  int configuration_status = 0;
  int claim_status = 0;
};

// How one bulk transfer ends; `transferred` < 0 means all of the job.
struct FakeTransfer {
  int status = 0;
  int transferred = -1;
  bool throws = false;
};

class FakeUsbBus final : public UsbBus {
 public:
  int init_status = 0;
  int list_status = 0;
  std::vector<FakeDevice> devices;
  std::deque<FakeTransfer> transfers;  // one per transfer, in order; none left: complete

  std::vector<std::string> calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
  }
  // Compares whole entries: "transfer 0x03 5 2000" counts, "transfer" alone does not. It must not
  // hold the mutex here, because calls() locks it and the mutex is not recursive.
  int count(const std::string& call) const {
    int n = 0;
    for (const auto& c : calls()) n += c == call ? 1 : 0;
    return n;
  }
  std::string received() const {
    const std::lock_guard lock(mutex_);
    return received_;
  }
  std::thread::id last_thread() const {
    const std::lock_guard lock(mutex_);
    return thread_;
  }

  int init() override {
    record("init");
    return init_status;
  }

  int list_devices(std::vector<std::unique_ptr<UsbDevice>>& out) override {
    record("list");
    if (list_status != 0) return list_status;
    for (const auto& d : devices) out.push_back(std::make_unique<Device>(*this, d));
    return 0;
  }

 private:
  static std::string name_of(const FakeDevice& d) {
    return std::to_string(d.bus) + "." + std::to_string(d.address);
  }

  class Handle final : public UsbDeviceHandle {
   public:
    Handle(FakeUsbBus& bus, const FakeDevice& spec) : bus_(bus), spec_(spec) {}
    ~Handle() override { bus_.record("close " + name_of(spec_)); }
    int set_auto_detach_kernel_driver(bool enable) override {
      bus_.record(enable ? "auto-detach on" : "auto-detach off");
      return 0;
    }
    int set_configuration(int c) override {
      bus_.record("configuration " + std::to_string(c));
      return spec_.configuration_status;
    }
    int claim_interface(int i) override {
      bus_.record("claim " + std::to_string(i));
      return spec_.claim_status;
    }
    int release_interface(int i) override {
      bus_.record("release " + std::to_string(i));
      return 0;
    }
    int bulk_transfer(std::uint8_t endpoint, std::span<std::uint8_t> data, int& transferred,
                      unsigned int timeout_ms) override {
      char ep[5];
      std::snprintf(ep, sizeof ep, "0x%02x", endpoint);
      // record() locks the mutex itself, so it has to run before the block below takes it; called
      // inside that block it would deadlock.
      bus_.record("transfer " + std::string(ep) + " " + std::to_string(data.size()) + " " +
                  std::to_string(timeout_ms));
      FakeTransfer outcome;
      {
        const std::lock_guard lock(bus_.mutex_);
        bus_.received_.assign(reinterpret_cast<const char*>(data.data()), data.size());
        if (!bus_.transfers.empty()) {
          outcome = bus_.transfers.front();
          bus_.transfers.pop_front();
        }
      }
      // By now the call is recorded and the outcome popped, so the following transfer moves on to
      // the next outcome or, with none left, completes.
      if (outcome.throws) throw std::runtime_error("transfer thread died");
      transferred = outcome.transferred < 0 ? static_cast<int>(data.size()) : outcome.transferred;
      return outcome.status;
    }

   private:
    FakeUsbBus& bus_;
    FakeDevice spec_;
  };

  class Device final : public UsbDevice {
   public:
    Device(FakeUsbBus& bus, FakeDevice spec) : bus_(bus), spec_(spec) {}
    // Not recorded, so expected call lists go from "list" straight to "open" however many
    // descriptors were read.
    int read_ids(UsbIds& ids) override {
      if (spec_.descriptor_status == 0) ids = spec_.ids;
      return spec_.descriptor_status;
    }
    std::uint8_t bus_number() const override { return spec_.bus; }
    std::uint8_t address() const override { return spec_.address; }
    int open(std::unique_ptr<UsbDeviceHandle>& handle) override {
      // Recorded before the status is checked, so a refused open still shows up, with no "close"
      // after it because no Handle was made.
      bus_.record("open " + name_of(spec_));
      if (spec_.open_status != 0) return spec_.open_status;
      if (spec_.gives_handle) handle = std::make_unique<Handle>(bus_, spec_);
      return 0;
    }

   private:
    FakeUsbBus& bus_;
    FakeDevice spec_;
  };

  void record(std::string call) {
    const std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    thread_ = std::this_thread::get_id();
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::string received_;
  std::thread::id thread_;
};

}  // namespace vesk::usb_printer::fake

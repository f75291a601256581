/*
 * Checks how the transport opens the printer, reuses it between jobs and gives it up after a
 * failure, by comparing the fake bus's call record, the error texts and the log. The fixture's
 * jobs pass through the real coroutine and a real blocking pool, while the OpenPrinter test calls
 * the open and write functions directly. The bus is fake but usb_error_text is not: tests that
 * expect LIBUSB_ERROR_ texts need the libusb shared library to load, though no USB device.
 */
#include "host-agent/usb-printer/usb_printer.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <algorithm>
#include <functional>

#include "base/runtime/blocking_pool.h"
#include "host-agent/usb-printer/tests/fake_usb_bus.h"
#include "tests/support/byte_span.h"
#include "tests/support/run_async.h"
#include "tests/support/log_capture.h"

namespace vesk::usb_printer {
namespace {

using printer_transport::error_kind;
using printer_transport::PrinterErrorKind;
using fake::FakeDevice;
using fake::FakeTransfer;
using fake::FakeUsbBus;
using Calls = std::vector<std::string>;

using vesk::testing::bytes_of;

// The calls of one successful open of the default FakeDevice, in the order open_printer makes
// them. Tests append the transfers and closing calls they expect.
const Calls kOpen = {"init", "list", "open 1.4", "auto-detach on", "configuration 1", "claim 0"};

Calls concat(std::initializer_list<Calls> parts) {
  Calls all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Member order matters: the transport refers to the bus and the pool, so it is declared last and
// destroyed first. If a job left the printer open, its closing calls are then recorded in a bus
// that still exists.
class UsbTransport : public ::testing::Test {
 protected:
  UsbTransport() { bus.devices = {FakeDevice{}}; }

  Result<printer_transport::SendOutcome> print(std::string_view job) {
    return testing::run_async(printer_transport::send(*transport, bytes_of(job), "cmd-1"));
  }

  FakeUsbBus bus;
  runtime::BlockingPool pool{1};
  std::unique_ptr<printer_transport::PrinterTransport> transport = make_usb_transport(bus, pool);
};

TEST_F(UsbTransport, OpensThePrinterOnceAndWritesEachJobAsOneBulkTransfer) {
  testing::LogCapture logs;
  // The first device has other ids and is passed over; the two that match differ in bus and
  // address, so "open 1.4" shows which one was taken.
  bus.devices = {FakeDevice{{0x04b8, 0x0202}, 1, 2}, FakeDevice{{0x0483, 0x5720}, 1, 4},
                 FakeDevice{{0x0483, 0x5720}, 2, 9}};
  EXPECT_EQ(printer_transport::describe(*transport), "usb:pos891");

  auto first = print("\x1B@first\n");
  ASSERT_TRUE(first.ok()) << first.error().message();
  // ESC, '@', "first" and the newline make 1 + 1 + 5 + 1 = 8 bytes, the size also seen in the
  // transfer entry below.
  EXPECT_EQ(first->bytes_written, 8u);
  EXPECT_FALSE(first->artifact.has_value());
  EXPECT_NE(bus.last_thread(), std::this_thread::get_id());  // on the blocking pool

  auto second = print("second");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->bytes_written, 6u);
  EXPECT_EQ(bus.received(), "second");

  // The first matching device in list order; the other is never touched,
  // and the second job needs no search.
  EXPECT_EQ(bus.calls(), concat({kOpen, {"transfer 0x03 8 2000", "transfer 0x03 6 2000"}}));
  // One line for two jobs: the message is logged while opening, and the second job reuses the open
  // printer.
  EXPECT_EQ(logs.count("POS891 device found, opening"), 1) << logs.text();
  EXPECT_EQ(logs.count("vid=0483 pid=5720 bus=1 addr=4"), 1) << logs.text();
}

TEST_F(UsbTransport, ARefusedConfigurationIsLoggedAndPrintingGoesOn) {
  testing::LogCapture logs;
  // open_printer only warns about this status and goes on to claim the interface, unlike a failed
  // claim, which ends the open.
  bus.devices[0].configuration_status = LIBUSB_ERROR_BUSY;
  auto sent = print("job");
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  EXPECT_EQ(logs.count("set_active_configuration(1) failed (continuing)"), 1) << logs.text();
  EXPECT_EQ(logs.count("error=LIBUSB_ERROR_BUSY"), 1) << logs.text();
}

// Each case scripts one way for open_printer to stop and lists the calls made up to that point.
// The message carries the failed step behind the transport's prefix; the library's own status text
// is a cause beneath it and is not compared here.
TEST_F(UsbTransport, AFailedOpenHasItsOwnTextAndTheNextJobSearchesAgain) {
  struct Case {
    const char* name;
    std::function<void(FakeUsbBus&)> setup;
    std::string message;
    Calls calls;
  };
  const Case cases[] = {
      {"no device", [](FakeUsbBus& b) { b.devices.clear(); },
       "failed to open POS891 USB transport: no USB device matching 0483:5720 found", {"init", "list"}},
      {"other devices only",
       [](FakeUsbBus& b) { b.devices = {FakeDevice{{0x0483, 0x5721}}, FakeDevice{{0x0484, 0x5720}}}; },
       "failed to open POS891 USB transport: no USB device matching 0483:5720 found", {"init", "list"}},
      {"library unusable", [](FakeUsbBus& b) { b.init_status = LIBUSB_ERROR_OTHER; },
       "failed to open POS891 USB transport: failed to initialise the USB library", {"init"}},
      {"list refused", [](FakeUsbBus& b) { b.list_status = LIBUSB_ERROR_NO_MEM; },
       "failed to open POS891 USB transport: failed to enumerate USB devices", {"init", "list"}},
      {"unreadable descriptor stops the search",
       [](FakeUsbBus& b) {
         // The failing device comes first and a matching one follows. The expected calls hold no
         // "open", because the error ends the search before the second device is examined.
         b.devices = {FakeDevice{{0x1111, 0x2222}, 1, 2, LIBUSB_ERROR_IO}, FakeDevice{}};
       },
       "failed to open POS891 USB transport: failed to read device descriptor", {"init", "list"}},
      {"open refused", [](FakeUsbBus& b) { b.devices[0].open_status = LIBUSB_ERROR_ACCESS; },
       "failed to open POS891 USB transport: failed to open USB device 0483:5720", {"init", "list", "open 1.4"}},
      {"device gone while opening", [](FakeUsbBus& b) { b.devices[0].gives_handle = false; },
       "failed to open POS891 USB transport: failed to open USB device 0483:5720", {"init", "list", "open 1.4"}},
      {"interface held elsewhere",
       [](FakeUsbBus& b) {
         // A second matching printer at 1.5 is present but not tried after the claim fails. The
         // first is closed without a "release", since its interface was not claimed.
         b.devices = {FakeDevice{}, FakeDevice{{0x0483, 0x5720}, 1, 5}};
         b.devices[0].claim_status = LIBUSB_ERROR_BUSY;
       },
       "failed to open POS891 USB transport: failed to claim interface 0",
       {"init", "list", "open 1.4", "auto-detach on", "configuration 1", "claim 0", "close 1.4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUsbBus failing;
    failing.devices = {FakeDevice{}};
    c.setup(failing);
    // Declared after `failing`, so it is destroyed before the bus it refers to.
    auto t = make_usb_transport(failing, pool);
    auto sent = testing::run_async(printer_transport::send(*t, bytes_of("job"), "cmd-1"));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().message(), c.message);
    EXPECT_EQ(error_kind(sent.error()), PrinterErrorKind::PrinterOffline);
    EXPECT_EQ(failing.calls(), c.calls);
    // Nothing was kept: the next job starts from the beginning.
    (void)testing::run_async(printer_transport::send(*t, bytes_of("job"), "cmd-2"));
    EXPECT_EQ(failing.count("init"), 2);
  }
}

TEST_F(UsbTransport, AFailedWriteDropsThePrinterAndTheNextJobFindsItAgain) {
  // One scripted failure with 0 bytes taken; the retry further down finds the queue empty and so
  // completes.
  bus.transfers = {FakeTransfer{LIBUSB_ERROR_NO_DEVICE, 0}};
  auto failed = print("12345");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "USB bulk write failed: bulk write to POS891 failed");
  EXPECT_EQ(error_kind(failed.error()), PrinterErrorKind::PrinterOffline);
  EXPECT_EQ(failed.error().causes().back(), "LIBUSB_ERROR_NO_DEVICE: No such device (it may have been disconnected)");
  // Released and closed once the write let go of it, off the event loop.
  EXPECT_EQ(bus.calls(), concat({kOpen, {"transfer 0x03 5 2000", "release 0", "close 1.4"}}));
  // The last recorded call is the close, so this checks the thread that closed the device.
  EXPECT_NE(bus.last_thread(), std::this_thread::get_id());

  auto next = print("12345");
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(next->bytes_written, 5u);
  EXPECT_EQ(bus.count("list"), 2);
}

// Any bytes taken, or status 0 with too few, give the "took N of 5" reason, with the library text
// in brackets when the status is not 0. With nothing taken and an error status, the library text
// stands alone. The cases share one transport: each failure drops the printer, so the next case
// opens it again.
TEST_F(UsbTransport, AWriteThePrinterTookOnlyPartOfFails) {
  struct Case {
    FakeTransfer transfer;
    std::string reason;  // the innermost cause
  };
  const Case cases[] = {
      {{LIBUSB_ERROR_TIMEOUT, 3}, "the printer took 3 of 5 bytes (LIBUSB_ERROR_TIMEOUT: Operation timed out)"},
      {{LIBUSB_ERROR_INTERRUPTED, 1},
       "the printer took 1 of 5 bytes (LIBUSB_ERROR_INTERRUPTED: System call interrupted (perhaps due to signal))"},
      {{0, 4}, "the printer took 4 of 5 bytes"},
      {{LIBUSB_ERROR_TIMEOUT, 0}, "LIBUSB_ERROR_TIMEOUT: Operation timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    bus.transfers = {c.transfer};
    auto sent = print("12345");
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().message(), "USB bulk write failed: bulk write to POS891 failed");
    EXPECT_EQ(sent.error().causes().back(), c.reason);
    EXPECT_EQ(bus.calls().back(), "close 1.4");  // dropped, like any failed write
  }
}

TEST_F(UsbTransport, AWriteTaskThatDiesDropsThePrinter) {
  // The -1 plays no part, because the fake throws before it sets the transferred count. The
  // exception reaches the transport as a failed task rather than as an error from bulk_write,
  // hence the "joining" text.
  bus.transfers = {FakeTransfer{0, -1, true}};
  auto sent = print("12345");
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message(), "USB bulk write failed: joining the USB write task failed: transfer thread died");
  EXPECT_EQ(error_kind(sent.error()), PrinterErrorKind::PrinterOffline);
  EXPECT_EQ(bus.calls().back(), "close 1.4");
  EXPECT_TRUE(print("12345").ok());
  EXPECT_EQ(bus.count("list"), 2);
}

// Runs without transport or pool to follow the shared ownership alone. bulk_write gets a third
// reference and drops it before returning, which leaves `opened` and `kept`.
TEST(OpenPrinter, IsClosedOnlyWhenItsLastHolderLetsGo) {
  FakeUsbBus bus;
  bus.devices = {FakeDevice{}};
  auto opened = open_printer(bus);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  std::shared_ptr<OpenPrinter> kept = *opened;

  auto written = bulk_write(kept, {'a', 'b'});
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(*written, 2u);
  EXPECT_EQ(bus.count("close 1.4"), 0);  // the transport's reference still holds it

  // Assigning an error destroys the shared pointer the result held, so `kept` is the last holder
  // and its reset releases the interface, then closes the device.
  opened = Error(UsbErrc::Open, "dropped");
  kept.reset();
  EXPECT_EQ(bus.calls(), concat({kOpen, {"transfer 0x03 2 2000", "release 0", "close 1.4"}}));
}

TEST(UsbErrorText, NamesTheLibraryStatus) {
  EXPECT_EQ(usb_error_text(LIBUSB_ERROR_BUSY), "LIBUSB_ERROR_BUSY: Resource busy");
}

}  // namespace
}  // namespace vesk::usb_printer

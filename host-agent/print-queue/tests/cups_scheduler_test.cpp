// The print-queue transport against a real CUPS scheduler that the suite
// starts itself: a private configuration, spool and socket in a temporary
// folder (CUPS_SERVER names the socket), queues whose device is a file in
// that folder, and the scheduler stopped at the end. The suite is skipped,
// saying why, only when the scheduler is not installed.

#include <cups/cups.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/runtime/blocking_pool.h"
#include "host-agent/escpos/escpos.h"
#include "host-agent/print-action/print_action.h"
#include "host-agent/print-queue/cups_spooler.h"
#include "host-agent/print-queue/print_queue.h"
#include "host-agent/print-queue/tests/ipp_bytes.h"
#include "json/core/reader.h"
#include "platform/process/process.h"
#include "tests/support/byte_span.h"
#include "tests/support/run_async.h"
#include "tests/support/temp_dir.h"

namespace vesk::print_queue {
namespace {

namespace fs = std::filesystem;
using printer_transport::error_kind;
using printer_transport::PrinterErrorKind;

constexpr const char* kCupsd = "/usr/sbin/cupsd";
// A queue of the private scheduler whose jobs need an authenticated user.
constexpr std::string_view kGuardedQueue = "Guarded";

void write_file(const fs::path& path, std::string_view text, fs::perms perms = fs::perms(0644)) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, perms);
}

// Waits in short steps until `done` holds or `limit` passes.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class PrivateScheduler {
 public:
  // Writes the configuration and starts the scheduler in the foreground.
  // Empty when it is up, else why not.
  std::string start() {
    // The scheduler runs filters as an unprivileged user when it runs as
    // root: they must be able to reach the filter below.
    fs::permissions(dir_.path(), fs::perms(0755));
    for (const char* sub : {"conf", "spool", "spool/tmp", "cache", "state", "log", "bin"}) {
      fs::create_directories(dir_ / sub);
    }
    socket_ = (dir_ / "cups.sock").string();
    write_file(dir_ / "conf/cupsd.conf",
               "Listen " + socket_ + "\n"
               "LogLevel debug\n"
               "Browsing No\n"
               "WebInterface No\n"
               "DefaultAuthType None\n"
               "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
               // Jobs on this queue need to know who the local client is.
               "<Location /printers/" + std::string(kGuardedQueue) + ">\n  AuthType Basic\n  Require valid-user\n"
               "  Order allow,deny\n  Allow all\n</Location>\n"
               "<Policy default>\n  <Limit All>\n    Order allow,deny\n    Allow all\n  </Limit>\n</Policy>\n");
    const auto at = [this](const char* sub) { return (dir_ / sub).string(); };
    write_file(dir_ / "conf/cups-files.conf",
               "FileDevice Yes\n"
               "ServerRoot " + at("conf") + "\n"
               "RequestRoot " + at("spool") + "\n"
               "TempDir " + at("spool/tmp") + "\n"
               "CacheDir " + at("cache") + "\n"
               "StateDir " + at("state") + "\n"
               "AccessLog " + at("log/access_log") + "\n"
               "ErrorLog " + at("log/error_log") + "\n"
               "PageLog " + at("log/page_log") + "\n"
               "Printcap " + at("state/printcap") + "\n");
    // The scheduler writes nothing to a file device for a document that no
    // filter handles, so the queues pass documents through this one
    // unchanged: the bytes arrive as sent.
    write_file(dir_ / "bin/passthrough", "#!/bin/sh\nif [ -n \"$6\" ]; then exec cat -- \"$6\"; fi\nexec cat\n",
               fs::perms(0755));
    write_file(dir_ / "passthrough.ppd",
               "*PPD-Adobe: \"4.3\"\n*FormatVersion: \"4.3\"\n*FileVersion: \"1.0\"\n*LanguageVersion: English\n"
               "*LanguageEncoding: ISOLatin1\n*PCFileName: \"PASS.PPD\"\n*Manufacturer: \"Test\"\n"
               "*Product: \"(Pass)\"\n*ModelName: \"Pass-through\"\n*ShortNickName: \"Pass-through\"\n"
               "*NickName: \"Pass-through\"\n*PSVersion: \"(3010.000) 0\"\n*LanguageLevel: \"3\"\n"
               "*ColorDevice: False\n*DefaultColorSpace: Gray\n*FileSystem: False\n*Throughput: \"1\"\n"
               "*LandscapeOrientation: Plus90\n*TTRasterizer: Type42\n"
               "*cupsFilter: \"application/vnd.cups-raw 0 " + at("bin/passthrough") + "\"\n"
               "*OpenUI *PageSize/Media Size: PickOne\n*OrderDependency: 10 AnySetup *PageSize\n"
               "*DefaultPageSize: Roll\n*PageSize Roll/Roll: \"\"\n*CloseUI: *PageSize\n"
               "*DefaultImageableArea: Roll\n*ImageableArea Roll/Roll: \"0 0 204 800\"\n"
               "*DefaultPaperDimension: Roll\n*PaperDimension Roll/Roll: \"204 800\"\n");

    platform::process::SpawnOptions options(platform::process::StartKind::Attended);
    options.program = kCupsd;
    options.args = {"-f", "-c", at("conf/cupsd.conf"), "-s", at("conf/cups-files.conf")};
    options.stdout_mode = platform::process::Stdio::Null;
    options.stderr_mode = platform::process::Stdio::Null;
    auto child = platform::process::spawn(options);
    if (!child.ok()) return child.error().message();
    child_.emplace(std::move(*child));

    const bool up = eventually([this] {
      if (auto ended = child_->try_wait(); !ended.ok() || ended->has_value()) return true;
      http_t* http = connect();
      if (http == nullptr) return false;
      httpClose(http);
      return true;
    });
    auto ended = child_->try_wait();
    if (up && ended.ok() && !ended->has_value()) return "";
    return "the scheduler did not start:\n" + log();
  }

  void stop() {
    if (!child_) return;
    child_->kill_group(SIGTERM);
    (void)child_->wait();
    child_.reset();
  }

  const std::string& socket() const { return socket_; }
  // The device file of `queue`, named in ASCII whatever the queue's name (the
  // scheduler takes only such device addresses).
  fs::path output_of(const std::string& queue) const {
    std::string name = "out-";
    for (const unsigned char c : queue) name += std::isalnum(c) ? static_cast<char>(c) : '_';
    return dir_ / (name + ".bin");
  }
  std::string log() const { return testing::TempDir::read(dir_ / "log/error_log").value_or("(no log)"); }

  // A queue that accepts jobs and writes each document to output_of(queue).
  void add_queue(const std::string& queue) {
    admin(CUPS_ADD_MODIFY_PRINTER, queue, (dir_ / "passthrough.ppd").string(), [&](ipp_t* request) {
      const std::string device = "file://" + output_of(queue).string();
      ippAddString(request, IPP_TAG_PRINTER, IPP_TAG_URI, "device-uri", nullptr, device.c_str());
    });
    admin(CUPS_ACCEPT_JOBS, queue);
    admin(IPP_OP_RESUME_PRINTER, queue);
  }
  void reject_jobs(const std::string& queue) { admin(CUPS_REJECT_JOBS, queue); }
  void pause(const std::string& queue) { admin(IPP_OP_PAUSE_PRINTER, queue); }

  // Jobs the queue has had, finished or not.
  int job_count(const std::string& queue) const { return jobs(queue, CUPS_WHICHJOBS_ALL); }

  bool job_completed(const std::string& queue) const { return jobs(queue, CUPS_WHICHJOBS_COMPLETED) > 0; }
  int active_jobs(const std::string& queue) const { return jobs(queue, CUPS_WHICHJOBS_ACTIVE); }

 private:
  int jobs(const std::string& queue, int which) const {
    http_t* http = connect();
    cups_job_t* list = nullptr;
    const int count = cupsGetJobs2(http, &list, queue.c_str(), 0, which);
    cupsFreeJobs(count, list);
    httpClose(http);
    return count;
  }

  http_t* connect() const {
    return httpConnect2(socket_.c_str(), 0, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
  }

  template <typename F = void (*)(ipp_t*)>
  void admin(ipp_op_t op, const std::string& queue, const std::string& file = "", F add = [](ipp_t*) {}) {
    http_t* http = connect();
    ASSERT_NE(http, nullptr);
    ipp_t* request = ippNewRequest(op);
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/printers/%s",
                     queue.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    add(request);
    ippDelete(file.empty() ? cupsDoRequest(http, request, "/admin/")
                           : cupsDoFileRequest(http, request, "/admin/", file.c_str()));
    const ipp_status_t status = cupsLastError();
    const std::string text = cupsLastErrorString() ? cupsLastErrorString() : "";
    httpClose(http);
    ASSERT_LE(status, IPP_STATUS_OK_CONFLICTING) << ippOpString(op) << " " << queue << ": " << text;
  }

  testing::TempDir dir_;
  std::string socket_;
  std::optional<platform::process::Child> child_;
};

class CupsPrintQueue : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::access(kCupsd, X_OK) != 0) return;
    scheduler_ = new PrivateScheduler;
    start_failure_ = scheduler_->start();
    server_ = new testing::ScopedEnv("CUPS_SERVER", scheduler_->socket());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    if (scheduler_ != nullptr) scheduler_->stop();
    delete scheduler_;
    scheduler_ = nullptr;
  }

  void SetUp() override {
    if (::access(kCupsd, X_OK) != 0) {
      GTEST_SKIP() << "the CUPS scheduler " << kCupsd << " is not installed (Debian package cups-daemon)";
    }
    // A scheduler that is installed but does not start fails every test.
    ASSERT_EQ(start_failure_, "");
  }

  // Runs one job through the transport. The blocking pool is new for each
  // test, so its threads read CUPS_SERVER afresh.
  Result<printer_transport::SendOutcome> print(const std::string& queue, std::span<const std::uint8_t> bytes) {
    auto transport = make_print_queue_transport(queue, cups_spooler(), pool_);
    return testing::run_async(printer_transport::send(*transport, bytes, "cmd-1"));
  }

  static PrivateScheduler* scheduler_;
  static testing::ScopedEnv* server_;
  static std::string start_failure_;
  runtime::BlockingPool pool_{1};
};

PrivateScheduler* CupsPrintQueue::scheduler_ = nullptr;
testing::ScopedEnv* CupsPrintQueue::server_ = nullptr;
std::string CupsPrintQueue::start_failure_;

TEST_F(CupsPrintQueue, AnEscposJobArrivesByteForByte) {
  scheduler_->add_queue("POS891");
  auto payload = json::parse(R"([
    {"action":"initialize"},
    {"action":"align","value":"center"},
    {"action":"size","size":2},
    {"action":"line","value":"Caff\u00e8 \u20ac 1,20"},
    {"action":"newline"},
    {"action":"raster","widthBytes":2,"heightDots":2,"data":"AP8A/w=="},
    {"action":"qr","value":"https://example.test/r/1"},
    {"action":"barcode","value":"12345678"},
    {"action":"cut"}
  ])");
  ASSERT_TRUE(payload.ok()) << payload.error().message();
  auto actions = print_action::read_print_actions(*payload);
  ASSERT_TRUE(actions.ok()) << actions.error().message();
  auto job = escpos::render_escpos(*actions);
  ASSERT_TRUE(job.ok()) << job.error().message();
  ASSERT_NE(std::find(job->begin(), job->end(), 0x00), job->end());  // the bytes include NULs

  auto sent = print("POS891", *job);
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  EXPECT_EQ(sent->bytes_written, job->size());

  const fs::path output = scheduler_->output_of("POS891");
  ASSERT_TRUE(eventually([&] { return scheduler_->job_completed("POS891"); })) << scheduler_->log();
  const std::string expected(job->begin(), job->end());
  EXPECT_EQ(testing::TempDir::read(output), expected);
}

TEST_F(CupsPrintQueue, AMissingQueueIsQueueMissing) {
  const std::string job = "x";
  auto sent = print("NoSuchQueue",
                    std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(job.data()), job.size()));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(error_kind(sent.error()), PrinterErrorKind::QueueMissing);
  const std::string prefix = "Windows print queue 'NoSuchQueue' not found or not accessible: ";
  EXPECT_EQ(sent.error().message().rfind(prefix, 0), 0u) << sent.error().message();
  EXPECT_GT(sent.error().message().size(), prefix.size()) << "the scheduler's own reason follows";
}

TEST_F(CupsPrintQueue, AQueueRejectingJobsIsWorkOfflineAndGetsNoJob) {
  scheduler_->add_queue("Closed");
  scheduler_->reject_jobs("Closed");
  const std::string job = "\x1B@closed\n";
  auto sent = print("Closed",
                    std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(job.data()), job.size()));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(error_kind(sent.error()), PrinterErrorKind::PrinterOffline);
  EXPECT_EQ(sent.error().message(), "Windows print queue 'Closed' is marked WorkOffline");
  EXPECT_EQ(scheduler_->job_count("Closed"), 0);
}

TEST_F(CupsPrintQueue, APausedQueueStillTakesTheJob) {
  scheduler_->add_queue("Paused");
  scheduler_->pause("Paused");
  const std::string job = "\x1B@later\n";
  auto sent = print("Paused",
                    std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(job.data()), job.size()));
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  EXPECT_EQ(sent->bytes_written, job.size());
  EXPECT_EQ(scheduler_->job_count("Paused"), 1);
}

TEST_F(CupsPrintQueue, AnEmptyJobIsAcceptedAndLeavesNoJobWaiting) {
  scheduler_->add_queue("Empty");
  auto sent = print("Empty", {});
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  EXPECT_EQ(sent->bytes_written, 0u);
  EXPECT_EQ(scheduler_->active_jobs("Empty"), 0);
  EXPECT_FALSE(fs::exists(scheduler_->output_of("Empty")));
}

// A job far larger than one piece of a transfer arrives whole and in order.
TEST_F(CupsPrintQueue, ALargeJobArrivesByteForByte) {
  scheduler_->add_queue("Large");
  std::vector<std::uint8_t> job(3 * 1024 * 1024 + 7);
  for (std::size_t i = 0; i < job.size(); ++i) job[i] = static_cast<std::uint8_t>((i * 7919) >> 3);
  auto sent = print("Large", job);
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  EXPECT_EQ(sent->bytes_written, job.size());
  ASSERT_TRUE(eventually([&] { return scheduler_->job_completed("Large"); })) << scheduler_->log();
  EXPECT_EQ(testing::TempDir::read(scheduler_->output_of("Large")), std::string(job.begin(), job.end()));
}

// The scheduler asks a local client who it is before taking its job; the
// socket proves it, and the job prints.
TEST_F(CupsPrintQueue, AJobOnAQueueThatWantsTheLocalUserPrints) {
  const std::string queue(kGuardedQueue);
  scheduler_->add_queue(queue);
  const std::string job = "\x1B@who\n";
  auto sent =
      print(queue, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(job.data()), job.size()));
  ASSERT_TRUE(sent.ok()) << sent.error().message() << "\n" << scheduler_->log();
  EXPECT_EQ(sent->bytes_written, job.size());
  ASSERT_TRUE(eventually([&] { return scheduler_->job_completed(queue); })) << scheduler_->log();
  EXPECT_EQ(testing::TempDir::read(scheduler_->output_of(queue)), job);
}

// The queue's name travels escaped in addresses and whole in the requests.
TEST_F(CupsPrintQueue, AQueueNamedOutsideAsciiPrints) {
  const std::string queue = "Caff\u00e8";
  scheduler_->add_queue(queue);
  const std::string job = "\x1B@who\n";
  auto sent =
      print(queue, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(job.data()), job.size()));
  ASSERT_TRUE(sent.ok()) << sent.error().message() << "\n" << scheduler_->log();
  ASSERT_TRUE(eventually([&] { return scheduler_->job_completed(queue); })) << scheduler_->log();
  EXPECT_EQ(testing::TempDir::read(scheduler_->output_of(queue)), job);
}

TEST(CupsSpooler, NoSchedulerToAskIsAMissingQueue) {
  testing::TempDir dir;
  const std::string socket = (dir / "none.sock").string();
  const testing::ScopedEnv server("CUPS_SERVER", socket);
  runtime::BlockingPool pool(1);  // fresh threads read CUPS_SERVER afresh
  auto transport = make_print_queue_transport("POS891", cups_spooler(), pool);
  auto sent = testing::run_async(printer_transport::send(*transport, {}, "cmd-1"));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(error_kind(sent.error()), PrinterErrorKind::QueueMissing);
  // The reason after the address is the client library's.
  const std::string prefix =
      "Windows print queue 'POS891' not found or not accessible: cannot connect to the print scheduler at " + socket +
      ": ";
  EXPECT_EQ(sent.error().message().rfind(prefix, 0), 0u) << sent.error().message();
}

// A scheduler socket whose connections are taken (by the kernel's backlog)
// and never answered.
class SilentScheduler {
 public:
  explicit SilentScheduler(const fs::path& path) : path_(path.string()) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0) {
      ADD_FAILURE() << "silent scheduler: " << std::strerror(errno);
    }
  }
  ~SilentScheduler() { ::close(fd_); }
  SilentScheduler(const SilentScheduler&) = delete;
  SilentScheduler& operator=(const SilentScheduler&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST(CupsSpooler, ASchedulerThatNeverAnswersFailsAtTheRequestLimit) {
  testing::TempDir dir;
  const SilentScheduler silent(dir / "silent.sock");
  const testing::ScopedEnv server("CUPS_SERVER", silent.path());
  runtime::BlockingPool pool(1);
  auto spooler = make_cups_spooler(std::chrono::milliseconds(300));
  auto transport = make_print_queue_transport("POS891", *spooler, pool);
  const std::string job = "x";
  const auto start = std::chrono::steady_clock::now();
  auto sent = testing::run_async(printer_transport::send(
      *transport, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(job.data()), job.size()),
      "cmd-1"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(error_kind(sent.error()), PrinterErrorKind::QueueMissing);
  const std::string expected = "Windows print queue 'POS891' not found or not accessible: the print scheduler at " +
                               silent.path() + " did not answer within 0.3 s";
  EXPECT_EQ(sent.error().message().rfind(expected, 0), 0u) << sent.error().message();
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(3)) << "one limit, not one per retry";
}

// A scheduler socket that answers every connection with a reply that never
// ends: a response head trickled one byte every `every`, so that no single
// wait on it runs out. It stops after `for_at_most` (then closes) or once the
// client has gone.
class TricklingScheduler {
 public:
  TricklingScheduler(const fs::path& path, std::chrono::milliseconds every, std::chrono::milliseconds for_at_most)
      : listener_(path) {
    thread_ = std::thread([this, every, for_at_most] { serve(every, for_at_most); });
  }
  ~TricklingScheduler() {
    stop_ = true;
    ::shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
  }
  TricklingScheduler(const TricklingScheduler&) = delete;
  TricklingScheduler& operator=(const TricklingScheduler&) = delete;

  const std::string& path() const { return listener_.path(); }

 private:
  void serve(std::chrono::milliseconds every, std::chrono::milliseconds for_at_most) {
    const int conn = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    const std::string reply = "HTTP/1.1 200 OK\r\n";
    const auto until = std::chrono::steady_clock::now() + for_at_most;
    for (std::size_t i = 0; !stop_ && std::chrono::steady_clock::now() < until; ++i) {
      // The status line, then header lines for as long as it lasts.
      const char byte = i < reply.size() ? reply[i] : "X-Slow: y\r\n"[(i - reply.size()) % 11];
      if (::send(conn, &byte, 1, MSG_NOSIGNAL) != 1) break;  // the client has gone
      std::this_thread::sleep_for(every);
    }
    ::close(conn);
  }

  SilentScheduler listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(CupsSpooler, ATricklingSchedulerEndsTheJobAtOneLimitForTheWholeJob) {
  testing::TempDir dir;
  // Each byte comes well within the limit of one wait; the whole answer
  // would take far longer than the job's limit.
  const TricklingScheduler trickling(dir / "trickling.sock", std::chrono::milliseconds(50), std::chrono::seconds(8));
  const testing::ScopedEnv server("CUPS_SERVER", trickling.path());
  runtime::BlockingPool pool(1);
  auto spooler = make_cups_spooler(std::chrono::milliseconds(400));
  auto transport = make_print_queue_transport("POS891", *spooler, pool);
  const std::string job = "x";
  const auto start = std::chrono::steady_clock::now();
  auto sent = testing::run_async(printer_transport::send(
      *transport, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(job.data()), job.size()),
      "cmd-1"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(sent.ok());
  const std::string expected = "Windows print queue 'POS891' not found or not accessible: the print scheduler at " +
                               trickling.path() + " did not answer within 0.4 s";
  EXPECT_EQ(sent.error().message().rfind(expected, 0), 0u) << sent.error().message();
  EXPECT_GE(took, std::chrono::milliseconds(400));
  EXPECT_LT(took, std::chrono::seconds(3)) << "the pool thread was held past the job's limit";
}

// One HTTP request as a scheduler double reads it.
struct Request {
  std::string head;
  std::string lower_head;  // the same, lower-cased, to find header names in
  std::string body;  // empty when the request did not come whole
  std::size_t length = 0;  // the body's length, as the head declares it
  std::string early;       // what of the body came with the head
  bool head_whole = false;
};

// Reads one request's head (and whatever of the body came with it).
Request read_head(int conn) {
  std::string data;
  char buf[4096];
  Request request;
  while (true) {
    const std::size_t head_end = data.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      request.head = data.substr(0, head_end);
      request.lower_head = request.head;
      std::transform(request.lower_head.begin(), request.lower_head.end(), request.lower_head.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      const std::size_t at = request.lower_head.find("content-length:");
      if (at != std::string::npos) request.length = std::stoul(request.head.substr(at + 15));
      request.early = data.substr(head_end + 4);
      request.head_whole = true;
      return request;
    }
    const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n <= 0) return request;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

// Reads the rest of the body of `request`, whose head was read; a client
// waiting to be told to send it is told, as an HTTP/1.1 server does.
void read_body(int conn, Request& request) {
  if (request.lower_head.find("\r\nexpect: 100-continue") != std::string::npos && request.early.empty()) {
    const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
    if (::send(conn, go_on.data(), go_on.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(go_on.size())) return;
  }
  std::string data = std::move(request.early);
  char buf[4096];
  while (data.size() < request.length) {
    const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, static_cast<std::size_t>(n));
  }
  request.body = data.substr(0, request.length);
}

// Reads one request, head and body.
Request read_request(int conn) {
  Request request = read_head(conn);
  if (request.head_whole) read_body(conn, request);
  return request;
}

// A scheduler whose first connection ends after one answer, so that the
// client needs a new connection for what follows; that one, and any after
// it, it answers with a reply trickled one byte every `every`, until
// `for_at_most` has passed since it started (then it closes whatever comes).
// The first answer is one of:
//   CloseAfterAnswer   the queue's attributes (it accepts jobs), with
//                      "Connection: close", then the connection closed;
//   KeepAliveThenClose the same answer as if the connection stayed open,
//                      then closed anyway: the next request is sent on a
//                      dead connection;
//   AskForPeerCred     the same answer, kept alive; the next request (the
//                      job's creation) gets 401 with "WWW-Authenticate:
//                      PeerCred" (the scheduler wants the local client's
//                      user) and "Connection: close".
// It notes whether a client left while it was trickling, and the
// Authorization header of the last request it trickled to.
class FirstAnswerThenTricklingScheduler {
 public:
  enum class First { CloseAfterAnswer, KeepAliveThenClose, AskForPeerCred };

  FirstAnswerThenTricklingScheduler(const fs::path& path, First first, std::chrono::milliseconds every,
                                    std::chrono::milliseconds for_at_most)
      : listener_(path), first_(first), until_(std::chrono::steady_clock::now() + for_at_most) {
    thread_ = std::thread([this, every] { serve(every); });
  }
  ~FirstAnswerThenTricklingScheduler() {
    stop_ = true;
    ::shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
  }
  FirstAnswerThenTricklingScheduler(const FirstAnswerThenTricklingScheduler&) = delete;
  FirstAnswerThenTricklingScheduler& operator=(const FirstAnswerThenTricklingScheduler&) = delete;

  const std::string& path() const { return listener_.path(); }
  bool answered_first() const { return answered_first_; }
  bool client_left_while_trickling() const { return client_left_; }
  // Whether the time it trickles for has passed.
  bool done_trickling() const { return std::chrono::steady_clock::now() >= until_; }
  std::string authorization() const {
    std::lock_guard lock(mutex_);
    return authorization_;
  }

 private:
  // The queue's attributes (it accepts jobs), answering `request`.
  static std::string attributes_answer(const Request& request, bool close) {
    const auto attribute = [](char tag, std::string_view name, std::string_view value) {
      std::string out(1, tag);
      out += static_cast<char>(name.size() >> 8);
      out += static_cast<char>(name.size() & 0xFF);
      out += name;
      out += static_cast<char>(value.size() >> 8);
      out += static_cast<char>(value.size() & 0xFF);
      out += value;
      return out;
    };
    std::string body("\x02\x00\x00\x00", 4);  // IPP 2.0, successful-ok
    body += request.body.substr(4, 4);          // the request's id
    body += '\x01';                              // operation attributes
    body += attribute('\x47', "attributes-charset", "utf-8");
    body += attribute('\x48', "attributes-natural-language", "en");
    body += '\x04';  // printer attributes
    body += attribute('\x22', "printer-is-accepting-jobs", std::string_view("\x01", 1));
    body += '\x03';
    return std::string("HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\n") +
           (close ? "Connection: close\r\n" : "") + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  }

  static bool send_all(int conn, const std::string& reply) {
    return ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reply.size());
  }

  void answer_first(int conn) {
    const Request request = read_request(conn);
    if (request.body.size() < 8) return;
    answered_first_ = send_all(conn, attributes_answer(request, first_ == First::CloseAfterAnswer));
    if (first_ != First::AskForPeerCred) return;
    // The job's next request, on the same connection.
    if (read_request(conn).body.empty()) return;
    (void)send_all(conn, "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: PeerCred\r\n"
                         "Connection: close\r\nContent-Length: 0\r\n\r\n");
  }

  void trickle(int conn, std::chrono::milliseconds every) {
    const Request request = read_request(conn);
    if (const std::size_t at = request.lower_head.find("\r\nauthorization:"); at != std::string::npos) {
      const std::size_t from = request.head.find_first_not_of(' ', at + 16);
      std::lock_guard lock(mutex_);
      authorization_ = request.head.substr(from, request.head.find("\r\n", from) - from);
    }
    const std::string reply = "HTTP/1.1 200 OK\r\n";
    for (std::size_t i = 0; !stop_ && std::chrono::steady_clock::now() < until_; ++i) {
      const char byte = i < reply.size() ? reply[i] : "X-Slow: y\r\n"[(i - reply.size()) % 11];
      if (::send(conn, &byte, 1, MSG_NOSIGNAL) != 1) {
        client_left_ = true;
        return;
      }
      std::this_thread::sleep_for(every);
    }
  }

  void serve(std::chrono::milliseconds every) {
    for (int served = 0; !stop_; ++served) {
      const int conn = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      if (served == 0) {
        answer_first(conn);
      } else {
        trickle(conn, every);
      }
      ::close(conn);
    }
  }

  SilentScheduler listener_;
  const First first_;
  const std::chrono::steady_clock::time_point until_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> answered_first_{false};
  std::atomic<bool> client_left_{false};
  mutable std::mutex mutex_;
  std::string authorization_;  // guarded by mutex_
  std::thread thread_;
};

// The client library reconnects by itself after "Connection: close"; the
// job's limit holds on the new connection as on the first, whether the
// scheduler trickles faster than the library's longest wait or slower.
TEST(CupsSpooler, ASchedulerThatClosesItsFirstConnectionAndTricklesOnTheNextEndsTheJobAtTheLimit) {
  struct Case {
    std::chrono::milliseconds limit;
    std::chrono::milliseconds every;
    const char* limit_text;
  };
  for (const Case& c : {Case{std::chrono::milliseconds(1000), std::chrono::milliseconds(250), "1 s"},
                        Case{std::chrono::milliseconds(3000), std::chrono::milliseconds(2000), "3 s"}}) {
    SCOPED_TRACE(c.limit_text);
    testing::TempDir dir;
    // Trickling on for far longer than the job may take: a job that outlives
    // its limit is seen, as the scheduler stops first.
    FirstAnswerThenTricklingScheduler scheduler(dir / "closing.sock",
                                                FirstAnswerThenTricklingScheduler::First::CloseAfterAnswer, c.every,
                                                std::chrono::seconds(20));
    const testing::ScopedEnv server("CUPS_SERVER", scheduler.path());
    runtime::BlockingPool pool(1);
    auto spooler = make_cups_spooler(c.limit);
    auto transport = make_print_queue_transport("POS891", *spooler, pool);
    const std::string job = "x";
    auto sent = testing::run_async(printer_transport::send(
        *transport, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(job.data()), job.size()),
        "cmd-1"));
    EXPECT_TRUE(scheduler.answered_first());
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(error_kind(sent.error()), PrinterErrorKind::PrinterOffline);
    const std::string expected = "StartDocPrinterW failed for Windows print queue 'POS891': the print scheduler at " +
                                 scheduler.path() + " did not answer within " + c.limit_text;
    EXPECT_EQ(sent.error().message().rfind(expected, 0), 0u) << sent.error().message();
    // The scheduler sees the client gone at its next byte.
    EXPECT_TRUE(eventually([&] { return scheduler.client_left_while_trickling(); }))
        << "the job outlived the scheduler's trickle";
  }
}

// The routes on which the client library opened a new connection inside
// one call, beyond any watch on the socket it started with: a request sent
// on a connection the scheduler had closed after a kept-alive answer, and a
// request repeated after the scheduler asked for the local user. On either
// new connection the scheduler trickles, well within any single wait; the
// job still ends at its one limit, while the scheduler is still trickling.
TEST(CupsSpooler, ASchedulerThatMakesTheClientConnectAgainInsideARequestEndsTheJobAtTheLimit) {
  using First = FirstAnswerThenTricklingScheduler::First;
  struct Case {
    const char* name;
    First first;
  };
  for (const Case& c : {Case{"kept alive, then closed", First::KeepAliveThenClose},
                        Case{"asks for the local user", First::AskForPeerCred}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    FirstAnswerThenTricklingScheduler scheduler(dir / "again.sock", c.first, std::chrono::milliseconds(400),
                                                std::chrono::seconds(20));
    const testing::ScopedEnv server("CUPS_SERVER", scheduler.path());
    runtime::BlockingPool pool(1);
    auto spooler = make_cups_spooler(std::chrono::milliseconds(1000));
    auto transport = make_print_queue_transport("POS891", *spooler, pool);
    const std::string job = "x";
    auto sent = testing::run_async(printer_transport::send(
        *transport, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(job.data()), job.size()),
        "cmd-1"));
    EXPECT_FALSE(scheduler.done_trickling()) << "the job outlived the scheduler's trickle";
    EXPECT_TRUE(scheduler.answered_first());
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(error_kind(sent.error()), PrinterErrorKind::PrinterOffline);
    const std::string expected = "StartDocPrinterW failed for Windows print queue 'POS891': the print scheduler at " +
                                 scheduler.path() + " did not answer within 1 s";
    EXPECT_EQ(sent.error().message().rfind(expected, 0), 0u) << sent.error().message();
    // The scheduler sees the client gone at its next byte.
    EXPECT_TRUE(eventually([&] { return scheduler.client_left_while_trickling(); }));
    if (c.first == First::AskForPeerCred) {
      // The request was repeated naming the user the socket proves.
      EXPECT_EQ(scheduler.authorization(), "PeerCred " + std::string(cupsUser()));
    }
  }
}

// A scheduler that answers the first request with a body that never ends,
// as fast as the client takes it.
class FloodingScheduler {
 public:
  explicit FloodingScheduler(const fs::path& path) : listener_(path) {
    thread_ = std::thread([this] { serve(); });
  }
  ~FloodingScheduler() {
    stop_ = true;
    ::shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
  }
  FloodingScheduler(const FloodingScheduler&) = delete;
  FloodingScheduler& operator=(const FloodingScheduler&) = delete;

  const std::string& path() const { return listener_.path(); }

 private:
  void serve() {
    const int conn = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    (void)read_request(conn);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: 100000000000\r\n\r\n";
    const std::string zeros(64 * 1024, '\0');
    bool sending = ::send(conn, head.data(), head.size(), MSG_NOSIGNAL) > 0;
    while (sending && !stop_) sending = ::send(conn, zeros.data(), zeros.size(), MSG_NOSIGNAL) > 0;
    ::close(conn);
  }

  SilentScheduler listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The answer is bounded while it is read, not once the limit ends it.
TEST(CupsSpooler, AnAnswerWithoutEndIsRefusedOnceItPassesItsBound) {
  testing::TempDir dir;
  FloodingScheduler scheduler(dir / "flooding.sock");
  const testing::ScopedEnv server("CUPS_SERVER", scheduler.path());
  runtime::BlockingPool pool(1);
  auto spooler = make_cups_spooler(std::chrono::seconds(20));
  auto transport = make_print_queue_transport("POS891", *spooler, pool);
  auto sent = testing::run_async(printer_transport::send(*transport, {}, "cmd-1"));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(error_kind(sent.error()), PrinterErrorKind::QueueMissing);
  const std::string expected = "Windows print queue 'POS891' not found or not accessible: the print scheduler at " +
                               scheduler.path() + " sent an answer longer than 1048576 bytes";
  EXPECT_EQ(sent.error().message().rfind(expected, 0), 0u) << sent.error().message();
}

// A scheduler double that answers each IPP operation as the test sets it,
// on as many connections as the client opens, each kept alive:
//   Get-Printer-Attributes  `printer_attributes` after the operation group
//                           (the queue's attributes, and whatever else)
//   Create-Job              job 7
//   Send-Document           taken, or refused with a message
//   Cancel-Job              taken, or never answered (the connection is
//                           held until the client leaves)
// It notes the operations it was sent, in order.
class ScriptedScheduler {
 public:
  struct Script {
    std::string printer_attributes;
    bool refuse_document = false;
    bool answer_cancel = true;
    // A request that does not name the local user is answered 401 asking
    // for it as soon as its head is read, and the connection closed with
    // the body unread, as a real scheduler does; first it notes whether
    // any of the body came within 200 ms without being asked for.
    bool ask_for_peer_cred_at_the_head = false;
  };

  ScriptedScheduler(const fs::path& path, Script script) : listener_(path), script_(std::move(script)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedScheduler() {
    stop_ = true;
    ::shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
  }
  ScriptedScheduler(const ScriptedScheduler&) = delete;
  ScriptedScheduler& operator=(const ScriptedScheduler&) = delete;

  const std::string& path() const { return listener_.path(); }
  // The operations since the last call.
  std::vector<int> take_operations() {
    std::lock_guard lock(mutex_);
    return std::exchange(operations_, {});
  }
  int challenges() const {
    std::lock_guard lock(mutex_);
    return challenges_;
  }
  // Requests asked for the local user whose body came before the answer.
  int bodies_before_asked() const {
    std::lock_guard lock(mutex_);
    return bodies_before_asked_;
  }
  void set_printer_attributes(std::string attributes) {
    std::lock_guard lock(mutex_);
    script_.printer_attributes = std::move(attributes);
  }

  static constexpr int kGetPrinterAttributes = 0x000B;
  static constexpr int kCreateJob = 0x0005;
  static constexpr int kSendDocument = 0x0006;
  static constexpr int kCancelJob = 0x0008;

 private:
  static std::string reply(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }

  // The answer to `request`; empty when it is not to be answered.
  std::optional<std::string> answer(const Request& request) {
    using namespace test_ipp;
    const auto byte = [&request](std::size_t i) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(request.body[i]));
    };
    const int operation = static_cast<int>((byte(2) << 8) | byte(3));
    std::lock_guard lock(mutex_);
    operations_.push_back(operation);
    const std::uint32_t id = (byte(4) << 24) | (byte(5) << 16) | (byte(6) << 8) | byte(7);
    switch (operation) {
      case kGetPrinterAttributes:
        return header(0x0000, id) + operation_group() + "\x04" + script_.printer_attributes + kEnd;
      case kCreateJob:
        return header(0x0000, id) + operation_group() + "\x02" + integer("job-id", 7) + kEnd;
      case kSendDocument:
        if (script_.refuse_document) {
          return header(0x040A, id) + operation_group() +
                 attribute(0x41, "status-message", "the document was refused") + kEnd;
        }
        return header(0x0000, id) + operation_group() + "\x02" + integer("job-id", 7) + kEnd;
      case kCancelJob:
        if (!script_.answer_cancel) return std::nullopt;
        return header(0x0000, id) + operation_group() + kEnd;
      default:
        return header(0x0501, id) + operation_group() + kEnd;
    }
  }

  // Waits until the client leaves (or the double stops).
  void hold(int conn) {
    char byte;
    while (!stop_) {
      pollfd p{conn, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0 && ::recv(conn, &byte, 1, 0) <= 0) return;
    }
  }

  void converse(int conn) {
    while (!stop_) {
      Request request = read_head(conn);
      if (!request.head_whole) return;
      bool ask = false;
      {
        std::lock_guard lock(mutex_);
        ask = script_.ask_for_peer_cred_at_the_head &&
              request.lower_head.find("\r\nauthorization: peercred ") == std::string::npos;
      }
      if (ask) {
        pollfd more{conn, POLLIN, 0};
        const bool body_came = !request.early.empty() || ::poll(&more, 1, 200) > 0;
        {
          std::lock_guard lock(mutex_);
          ++challenges_;
          if (body_came) ++bodies_before_asked_;
        }
        const std::string refusal =
            "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: PeerCred\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
        (void)::send(conn, refusal.data(), refusal.size(), MSG_NOSIGNAL);
        return;
      }
      read_body(conn, request);
      if (request.body.size() < 8) return;
      const std::optional<std::string> body = answer(request);
      if (!body) return hold(conn);
      const std::string out = reply(*body);
      if (::send(conn, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return;
    }
  }

  void serve() {
    while (!stop_) {
      const int conn = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      converse(conn);
      ::close(conn);
    }
  }

  SilentScheduler listener_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  Script script_;                // guarded by mutex_
  std::vector<int> operations_;  // guarded by mutex_
  int challenges_ = 0;           // guarded by mutex_
  int bodies_before_asked_ = 0;  // guarded by mutex_
  std::thread thread_;
};

using vesk::testing::bytes_of;

// Collections nested deeper than the reader's bound fail the job that
// asked, with a text of their own, and nothing is read past that; the
// program, and the pool thread that read them, go on to print the next job.
// (The client library's recursive reader used up the thread's stack at
// 10,000 levels and ended the whole process.)
TEST(CupsSpooler, AnswersNestingCollectionsPastTheBoundFailTheJobAndThePoolThreadPrintsOn) {
  using test_ipp::boolean;
  using test_ipp::nested_collection;
  testing::TempDir dir;
  ScriptedScheduler scheduler(dir / "deep.sock", {});
  const testing::ScopedEnv server("CUPS_SERVER", scheduler.path());
  runtime::BlockingPool pool(1);  // one thread: the one that read the deep answers prints the last job
  auto spooler = make_cups_spooler(std::chrono::seconds(20));
  auto transport = make_print_queue_transport("POS891", *spooler, pool);
  for (const std::size_t levels : {std::size_t{0}, std::size_t{10'000}, std::size_t{60'000}, std::size_t{0}}) {
    SCOPED_TRACE(levels);
    std::string attributes = boolean("printer-is-accepting-jobs", true);
    if (levels > 0) attributes = nested_collection("media-col-database", levels) + attributes;
    ASSERT_LT(attributes.size(), std::size_t{1024 * 1024}) << "within the answer's size bound";
    scheduler.set_printer_attributes(attributes);
    const std::string job = "\x1B@deep\n";
    auto sent = testing::run_async(printer_transport::send(*transport, bytes_of(job), "cmd-1"));
    if (levels == 0) {
      ASSERT_TRUE(sent.ok()) << sent.error().message();
      EXPECT_EQ(sent->bytes_written, job.size());
      EXPECT_EQ(scheduler.take_operations(),
                (std::vector<int>{ScriptedScheduler::kGetPrinterAttributes, ScriptedScheduler::kCreateJob,
                                  ScriptedScheduler::kSendDocument}));
      continue;
    }
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(error_kind(sent.error()), PrinterErrorKind::QueueMissing);
    EXPECT_EQ(sent.error().message(),
              "Windows print queue 'POS891' not found or not accessible: the print scheduler at " + scheduler.path() +
                  " sent an answer with collections nested deeper than 32 levels (0x00000500)");
    EXPECT_EQ(scheduler.take_operations(), std::vector<int>{ScriptedScheduler::kGetPrinterAttributes});
  }
}

// A refused document ends the job at once: the job left behind is
// cancelled, and a scheduler that does not answer the cancel holds the
// report only for the clean-up's few seconds, not for the rest of the
// job's 30 s.
TEST(CupsSpooler, ARefusedDocumentIsReportedPromptlyWhenTheCancelGoesUnanswered) {
  testing::TempDir dir;
  ScriptedScheduler scheduler(dir / "refusing.sock",
                              {test_ipp::boolean("printer-is-accepting-jobs", true), /*refuse_document=*/true,
                               /*answer_cancel=*/false});
  const testing::ScopedEnv server("CUPS_SERVER", scheduler.path());
  runtime::BlockingPool pool(1);
  auto transport = make_print_queue_transport("POS891", cups_spooler(), pool);
  const std::string job = "\x1B@refused\n";
  const auto start = std::chrono::steady_clock::now();
  auto sent = testing::run_async(printer_transport::send(*transport, bytes_of(job), "cmd-1"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(error_kind(sent.error()), PrinterErrorKind::PrinterOffline);
  EXPECT_EQ(sent.error().message(),
            "WritePrinter failed for Windows print queue 'POS891': the document was refused (0x0000040A)");
  EXPECT_EQ(scheduler.take_operations(),
            (std::vector<int>{ScriptedScheduler::kGetPrinterAttributes, ScriptedScheduler::kCreateJob,
                              ScriptedScheduler::kSendDocument, ScriptedScheduler::kCancelJob}));
  EXPECT_LT(took, std::chrono::seconds(15)) << "the clean-up took the rest of the job's 30 s";
}

// A local scheduler that wants to know who asks says so as soon as it has
// read a request's head, and closes with the body unread: a client that
// sends the body at once fails the job with "Broken pipe" whenever the
// scheduler closes first (as a real one did on a loaded machine). The
// client sends no body before it is told to go on, then repeats the
// request naming the local user, and the job prints.
TEST(CupsSpooler, ASchedulerThatAsksForTheLocalUserAtTheHeadIsSentNoBodyUnaskedAndGetsTheJob) {
  testing::TempDir dir;
  ScriptedScheduler::Script script{test_ipp::boolean("printer-is-accepting-jobs", true)};
  script.ask_for_peer_cred_at_the_head = true;
  ScriptedScheduler scheduler(dir / "asking.sock", script);
  const testing::ScopedEnv server("CUPS_SERVER", scheduler.path());
  runtime::BlockingPool pool(1);
  auto transport = make_print_queue_transport("POS891", cups_spooler(), pool);
  const std::string job = "\x1B@who\n";
  auto sent = testing::run_async(printer_transport::send(*transport, bytes_of(job), "cmd-1"));
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  EXPECT_EQ(sent->bytes_written, job.size());
  EXPECT_EQ(scheduler.challenges(), 1);
  EXPECT_EQ(scheduler.bodies_before_asked(), 0);
  EXPECT_EQ(scheduler.take_operations(),
            (std::vector<int>{ScriptedScheduler::kGetPrinterAttributes, ScriptedScheduler::kCreateJob,
                              ScriptedScheduler::kSendDocument}));
}

}  // namespace
}  // namespace vesk::print_queue

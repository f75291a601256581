// The agent's own stores and its stop, end to end: the real program against
// the gateway double, with what it writes, what it reports and how it ends
// watched from outside.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/digest/digest.h"
#include "platform/fd/unique_fd.h"
#include "tests/e2e/agent_process.h"
#include "tests/e2e/gateway_replies.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/fake-gateway/leased_command.h"
#include "tests/fake-printer/fake_tcp_printer.h"
#include "tests/support/process_cost.h"
#include "tests/support/temp_dir.h"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Waits until the agent has connected to the printer: a print under way.
bool print_under_way(const FakeTcpPrinter& printer) {
  const auto deadline = Clock::now() + 30s;
  while (printer.accepted() == 0) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class StoresE2e : public ::testing::Test {
 protected:
  fs::path tree() const { return dir.path() / "Vesk/HostAgent"; }

  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    return agent_env(dir.path(), gateway.base_url(), dir.path() / "artifacts", {}, std::move(extra));
  }

  // The commands the next pulls offer, in order; then nothing.
  void offer(std::vector<std::string> commands) {
    std::lock_guard lock(mu_);
    for (std::string& c : commands) queued_.push_back(std::move(c));
  }

  void serve_queue() {
    gateway.route("GET", kPull, Responder([this](const RecordedRequest&) {
                    std::lock_guard lock(mu_);
                    if (queued_.empty()) return FakeReply::with_status(204);
                    FakeReply reply = FakeReply::json(200, queued_.front());
                    queued_.pop_front();
                    return reply;
                  }));
  }

  // A gateway that opens printing, takes every report and offers the
  // queued commands.
  void serve_prints() {
    gateway.route("POST", kConnect,
                  FakeReply::json(200, connect_reply_opening({"command_execute", "print_agent", "project_drive"})));
    gateway.route("POST", kComplete, FakeReply::with_status(200));
    gateway.route("POST", kFail, FakeReply::with_status(200));
    gateway.route("POST", "/devices/state", FakeReply::with_status(204));
    serve_queue();
  }

  // A gateway that assigns the file root "docs" of the home project (a
  // folder "inbox" made here, which it returns), opens `capabilities`,
  // takes every report and offers the queued commands.
  fs::path serve_file_root(std::initializer_list<std::string_view> capabilities = {"project_drive"}) {
    const fs::path inbox = dir.path() / "inbox";
    fs::create_directories(inbox);
    const std::string assignment =
        R"({"moduleId":"vesk.file-deliver","version":"1.0.0","origin":"platform","projectId":"demo",)"
        R"("moduleConfig":{"roots":[{"rootId":"docs","path":")" + inbox.string() +
        R"(","permissions":["deliver","mkdir"]}]}})";
    gateway.route("POST", kConnect,
                  FakeReply::json(200, connect_reply_opening(capabilities, R"(,"desired_modules":[)" + assignment +
                                                                                    R"(],"module_set_revision":1)")));
    gateway.route("POST", kComplete, FakeReply::with_status(200));
    gateway.route("POST", kFail, FakeReply::with_status(200));
    gateway.route("POST", "/devices/state", FakeReply::with_status(204));
    gateway.route("POST", "/devices/*/events", FakeReply::with_status(204));
    serve_queue();
    return inbox;
  }

  TempDir dir;
  FakeGateway gateway;

 private:
  std::mutex mu_;
  std::deque<std::string> queued_;
};

// The service host stops the agent (SIGTERM) while a receipt is on its way
// to the printer: the agent takes no new command, lets the print finish,
// reports it, and ends by itself with success, well within the service
// host's stop time.
TEST_F(StoresE2e, APrintInFlightAtSigtermIsPrintedAndReportedBeforeTheAgentEnds) {
  FakeTcpPrinter printer(FakeTcpPrinter::Behaviour::Slow);
  serve_prints();
  offer({pulled("p1", "print.escpos", R"([{"action":"line","value":"Hi"},{"action":"cut"}])"),
         pulled("p2", "print.escpos", R"([{"action":"line","value":"never"}])")});

  AgentProcess agent({"daemon"}, env({"PRINTER_MODE=tcp", "PRINTER_TCP_HOST=127.0.0.1",
                                      "PRINTER_TCP_PORT=" + std::to_string(printer.port())}));
  ASSERT_TRUE(print_under_way(printer)) << agent.out() << agent.err();
  ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
  const auto status = agent.wait_for_exit(14s);
  ASSERT_TRUE(status.has_value()) << "still running past the service host's stop time\n" << agent.out();
  EXPECT_EQ(status->code, std::optional<int>(0)) << status->describe() << "\n" << agent.out() << agent.err();

  ASSERT_EQ(printer.jobs().size(), 1u);
  EXPECT_EQ(printer.jobs()[0], std::string("Hi\n\x1d\x56\x41\x03", 7));
  const auto completes = gateway.requests_to("POST", kComplete);
  ASSERT_EQ(completes.size(), 1u) << agent.out();
  EXPECT_EQ(completes[0].target, "/devices/dev-e2e/commands/p1/complete");
  EXPECT_TRUE(gateway.requests_to("POST", kFail).empty());
  EXPECT_NE(agent.out().find("stopped on request"), std::string::npos) << agent.out();
}

// The service host stops the agent while its printer has stopped taking
// bytes (a device out of paper; here a FIFO whose reader never reads): the
// print is cut at the stop's time and the agent ends by itself within the
// service host's stop time, the device still held.
TEST_F(StoresE2e, APrintHeldByItsDeviceAtSigtermEndsWithinTheStopsTime) {
  const fs::path device_path = dir.path() / "printer";
  ASSERT_EQ(::mkfifo(device_path.c_str(), 0600), 0);
  const platform::fd::UniqueFd device(::open(device_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(device);
  ASSERT_GT(::fcntl(device.get(), F_SETPIPE_SZ, 4096), 0);
  serve_prints();
  std::string lines;
  for (int i = 0; i < 8; ++i) lines += R"({"action":"line","value":")" + std::string(2000, 'x') + R"("},)";
  offer({pulled("p1", "print.escpos", "[" + lines + R"({"action":"cut"}])")});

  AgentProcess agent({"daemon"}, agent_env(dir.path(), gateway.base_url(), dir.path() / "artifacts", {},
                                           {"PRINTER_MODE=file", "PRINTER_DEVICE_PATH=" + device_path.string()}));
  ASSERT_TRUE(eventually(
      [&device] {
        int queued = 0;
        return ::ioctl(device.get(), FIONREAD, &queued) == 0 && queued > 0;
      },
      30s))
      << agent.out() << agent.err();
  ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
  const auto status = agent.wait_for_exit(14s);
  ASSERT_TRUE(status.has_value()) << "still running past the service host's stop time\n" << agent.out();
  EXPECT_EQ(status->code, std::optional<int>(1)) << status->describe();
  EXPECT_NE(agent.err().find("the command in flight did not finish within 10 s and was cut short"),
            std::string::npos)
      << agent.err();
  // The print was told to give up: the agent ended by its own way out, not
  // by the last resort that leaves blocking work running.
  EXPECT_EQ(agent.out().find("the stop's time is over"), std::string::npos) << agent.out();
}

// The gateway holds the report of a finished print when the service host
// stops the agent: the stop cuts the report at its time, the outcome stays
// kept, and after the next start the gateway's offer of the command again
// gets that outcome; the receipt is not printed twice.
TEST_F(StoresE2e, AReportHeldAtSigtermLeavesTheOutcomeKeptAndAnsweredAtTheNextStart) {
  const std::string receipt = pulled("p1", "print.escpos", R"([{"action":"line","value":"Hi"}])");
  serve_prints();
  gateway.route("POST", kComplete, FakeReply::hang());
  offer({receipt});
  {
    AgentProcess agent({"daemon"}, env());
    ASSERT_TRUE(gateway.wait_for_requests_to("POST", kComplete, 1, 30s)) << agent.out() << agent.err();
    ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
    const auto status = agent.wait_for_exit(14s);
    ASSERT_TRUE(status.has_value()) << agent.out();
    EXPECT_EQ(status->code, std::optional<int>(1)) << status->describe();
    EXPECT_NE(agent.err().find("the command in flight finished, but its report did not go through within 10 s"),
              std::string::npos)
        << agent.err();
  }
  gateway.route("POST", kComplete, FakeReply::with_status(200));
  offer({receipt});
  AgentProcess again({"daemon"}, env());
  ASSERT_TRUE(gateway.wait_for_requests_to("POST", kComplete, 2, 30s)) << again.out() << again.err();
  EXPECT_EQ(gateway.requests_to("POST", kComplete)[1].target, "/devices/dev-e2e/commands/p1/complete");
  EXPECT_TRUE(gateway.requests_to("POST", kFail).empty()) << gateway.requests_to("POST", kFail)[0].body;
  std::size_t prints = 0;
  for (const auto& entry : fs::directory_iterator(dir.path() / "artifacts")) {
    prints += entry.path().extension() == ".print" ? 1 : 0;
  }
  EXPECT_EQ(prints, 1u) << "the receipt was printed again";
  again.stop();
}

// SIGTERM with nothing in flight: the agent ends within 5 s, with success,
// and says it stopped on request.
void expect_a_prompt_stop_on_sigterm(AgentProcess& agent) {
  const auto asked = Clock::now();
  ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
  const auto status = agent.wait_for_exit(14s);
  ASSERT_TRUE(status.has_value()) << agent.out();
  EXPECT_LT(Clock::now() - asked, 5s);
  EXPECT_EQ(status->code, std::optional<int>(0)) << status->describe() << agent.err();
  EXPECT_NE(agent.out().find("stopped on request"), std::string::npos) << agent.out();
}

// A stop while the gateway holds the connect, the first or the one after
// an expired session: nothing is in flight, so the agent ends at once,
// with success, and says nothing of a command.
TEST_F(StoresE2e, SigtermDuringAHeldConnectEndsAtOnceWithSuccess) {
  for (const bool after_expiry : {false, true}) {
    SCOPED_TRACE(after_expiry ? "the connect after an expired session" : "the first connect");
    FakeGateway held;
    held.route("POST", "/devices/state", FakeReply::with_status(204));
    held.route("GET", kPull, FakeReply::with_status(401));
    if (after_expiry) {
      held.script("POST", kConnect,
                  {FakeReply::json(200, connect_reply_opening({"print_agent"})), FakeReply::hang()});
    } else {
      held.route("POST", kConnect, FakeReply::hang());
    }
    AgentProcess agent({"daemon"}, agent_env(dir.path(), held.base_url(), dir.path() / "artifacts"));
    ASSERT_TRUE(held.wait_for_requests_to("POST", kConnect, after_expiry ? 2 : 1, 30s)) << agent.out() << agent.err();
    expect_a_prompt_stop_on_sigterm(agent);
    EXPECT_EQ(agent.err().find("command"), std::string::npos) << agent.err();
  }
}

// A stop while the gateway holds the long poll, the state report before it,
// or while the agent backs off after failed pulls: nothing is in flight, so
// the agent ends at once, with success.
TEST_F(StoresE2e, SigtermDuringAHeldPullAReportOrABackOffEndsAtOnceWithSuccess) {
  enum class Held { Pull, StateReport, BackOff };
  for (const Held what : {Held::Pull, Held::StateReport, Held::BackOff}) {
    SCOPED_TRACE(what == Held::Pull ? "a held pull" : what == Held::StateReport ? "a held state report" : "a back-off");
    FakeGateway held;
    held.route("POST", kConnect, FakeReply::json(200, connect_reply_opening({"print_agent"})));
    held.route("POST", "/devices/state", what == Held::StateReport ? FakeReply::hang() : FakeReply::with_status(204));
    held.route("GET", kPull, what == Held::Pull ? FakeReply::hang() : FakeReply::with_status(503));
    // A back-off of half a minute after the first failed pull.
    std::vector<std::string> first;
    if (what == Held::BackOff) first = {"POLL_INTERVAL_MS=30000", "MAX_IDLE_INTERVAL_MS=60000"};
    AgentProcess agent({"daemon"}, agent_env(dir.path(), held.base_url(), dir.path() / "artifacts", {}, first));
    if (what == Held::StateReport) {
      ASSERT_TRUE(held.wait_for_requests_to("POST", "/devices/state", 1, 30s)) << agent.out() << agent.err();
    } else {
      ASSERT_TRUE(held.wait_for_requests_to("GET", kPull, 1, 30s)) << agent.out() << agent.err();
    }
    if (what == Held::BackOff) {
      std::this_thread::sleep_for(1s);
      ASSERT_EQ(held.requests_to("GET", kPull).size(), 1u) << "not backing off\n" << agent.out();
    }
    expect_a_prompt_stop_on_sigterm(agent);
  }
}

// A file.mkdir under a lease of the home project "demo" for this device.
std::string mkdir_command(const std::string& id, const std::string& relative_path) {
  return leased_mkdir(id, relative_path, "dev-e2e");
}

// The receipts printed to the artifact folder `folder`.
std::size_t prints_in(const fs::path& folder) {
  std::size_t prints = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) prints += entry.path().extension() == ".print" ? 1 : 0;
  return prints;
}

// The stores the previous release's own program wrote (tests/e2e/data/
// previous-release, made by its make.sh): a receipt it printed ("done"), a
// folder it made in the root "docs" ("made", with its provenance journal),
// a print its stop cut short while the printer held it ("cut"), one whose
// report failed and was kept ("kept"). Planted in the state folder, the run
// journal's times moved to now, so that no entry is past its age.
void plant_previous_releases_files(const fs::path& tree) {
  const fs::path from(VESK_PREVIOUS_RELEASE_FILES);
  std::string journal = TempDir::read(from / "run-journal.jsonl").value_or("");
  const std::string now = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  for (std::size_t at = journal.find(R"("at":)"); at != std::string::npos; at = journal.find(R"("at":)", at + 1)) {
    const std::size_t digits = at + 5;
    const std::size_t end = journal.find_first_not_of("0123456789", digits);
    if (end - digits > 1) journal.replace(digits, end - digits, now);
  }
  ASSERT_FALSE(journal.empty());
  const fs::path provenance = "provenance/provenance-demo__ref-1__docs__2.json";
  fs::create_directories(tree / "provenance");
  ASSERT_EQ(::chmod((tree / "provenance").c_str(), 0700), 0);
  for (const auto& [name, bytes] :
       {std::pair{fs::path("run-journal.jsonl"), journal},
        std::pair{fs::path("unreported-outcomes.json"), TempDir::read(from / "unreported-outcomes.json").value_or("")},
        std::pair{provenance, TempDir::read(from / provenance).value_or("")}}) {
    ASSERT_FALSE(bytes.empty()) << name;
    std::ofstream out(tree / name, std::ios::trunc | std::ios::binary);
    out << bytes;
    out.close();
    ASSERT_EQ(::chmod((tree / name).c_str(), 0600), 0);
  }
}

// An upgrade over the previous release's own files: the print its stop cut
// short is answered as not known to have finished, never as run; the one it
// finished as run; the outcome it kept is posted; nothing is printed again;
// a folder command of the scope it kept the provenance of runs on it.
TEST_F(StoresE2e, ThePreviousReleasesOwnFilesAreReadAsItMeantThemAfterTheUpgrade) {
  const fs::path inbox = serve_file_root({"command_execute", "print_agent", "project_drive"});
  {
    AgentProcess first({"daemon"}, env());
    ASSERT_TRUE(gateway.wait_for_requests_to("GET", kPull, 1, 30s)) << first.out() << first.err();
    first.stop();
  }
  ASSERT_NO_FATAL_FAILURE(plant_previous_releases_files(tree()));
  const std::string receipt = R"([{"action":"line","value":"Hi"}])";
  offer({pulled("cut", "print.escpos", receipt), pulled("done", "print.escpos", receipt),
         mkdir_command("made", "made"), mkdir_command("after", "after")});
  AgentProcess agent({"daemon"}, env());
  ASSERT_TRUE(gateway.wait_for_requests_to("POST", kFail, 3, 30s)) << agent.out() << agent.err();
  ASSERT_TRUE(gateway.wait_for_requests_to("POST", kComplete, 2, 30s)) << agent.out() << agent.err();
  std::map<std::string, std::string> answered;
  for (const RecordedRequest& fail : gateway.requests_to("POST", kFail)) answered[fail.target] = fail.body;
  const std::string cut = answered["/devices/dev-e2e/commands/cut/fail"];
  EXPECT_NE(cut.find("outcome-unknown: this command was started on this device and cut short"), std::string::npos)
      << cut;
  EXPECT_EQ(cut.find("already ran"), std::string::npos) << cut;
  const std::string done = answered["/devices/dev-e2e/commands/done/fail"];
  EXPECT_NE(done.find("outcome-lost: this command already ran on this device"), std::string::npos) << done;
  const std::string made = answered["/devices/dev-e2e/commands/made/fail"];
  EXPECT_NE(made.find("outcome-lost: this command already ran on this device"), std::string::npos) << made;
  const auto completes = gateway.requests_to("POST", kComplete);
  ASSERT_EQ(completes.size(), 2u);
  EXPECT_EQ(completes[0].target, "/devices/dev-e2e/commands/kept/complete");
  EXPECT_EQ(completes[1].target, "/devices/dev-e2e/commands/after/complete");
  EXPECT_TRUE(fs::is_directory(inbox / "after"));
  EXPECT_EQ(prints_in(dir.path() / "artifacts"), 0u) << "a receipt was printed again";
  for (const char* unread : {"damaged", "unreadable", "passed over"}) {
    EXPECT_EQ(agent.out().find(unread), std::string::npos) << unread << "\n" << agent.out();
  }
  agent.stop();
}

// A downgrade to the previous release's program, named by
// VESK_PREVIOUS_RELEASE_AGENT (skipped without it; tests/e2e/data/
// previous-release/README.md says how it is built): over the files this
// release wrote, it answers a receipt this release printed as run, one its
// stop cut short as not known to have finished, and posts the outcome this
// release kept; none is printed again.
TEST_F(StoresE2e, ThePreviousReleaseReadsThisOnesFilesAsMeantAfterADowngrade) {
  const char* previous = std::getenv("VESK_PREVIOUS_RELEASE_AGENT");
  if (previous == nullptr) GTEST_SKIP() << "needs the previous release's program: see " VESK_PREVIOUS_RELEASE_FILES;
  const std::string receipt = R"([{"action":"line","value":"Hi"}])";
  serve_prints();
  offer({pulled("done", "print.escpos", receipt)});
  {
    AgentProcess agent({"daemon"}, env());
    ASSERT_TRUE(gateway.wait_for_requests_to("POST", kComplete, 1, 30s)) << agent.out() << agent.err();
    gateway.route("POST", kComplete, FakeReply::hang());
    offer({pulled("kept", "print.escpos", receipt)});
    ASSERT_TRUE(gateway.wait_for_requests_to("POST", kComplete, 2, 30s)) << agent.out() << agent.err();
    ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
    ASSERT_TRUE(agent.wait_for_exit(14s).has_value()) << agent.out();
  }
  const fs::path device_path = dir.path() / "printer";
  ASSERT_EQ(::mkfifo(device_path.c_str(), 0600), 0);
  const platform::fd::UniqueFd device(::open(device_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(device);
  ASSERT_GT(::fcntl(device.get(), F_SETPIPE_SZ, 4096), 0);
  std::string lines;
  for (int i = 0; i < 8; ++i) lines += R"({"action":"line","value":")" + std::string(2000, 'x') + R"("},)";
  offer({pulled("cut", "print.escpos", "[" + lines + R"({"action":"cut"}])")});
  {
    AgentProcess agent({"daemon"}, env({"PRINTER_MODE=file", "PRINTER_DEVICE_PATH=" + device_path.string()}));
    ASSERT_TRUE(eventually(
        [&device] {
          int queued = 0;
          return ::ioctl(device.get(), FIONREAD, &queued) == 0 && queued > 0;
        },
        30s))
        << agent.out() << agent.err();
    ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
    ASSERT_TRUE(agent.wait_for_exit(14s).has_value()) << agent.out();
  }
  const std::size_t completes_before = gateway.requests_to("POST", kComplete).size();
  gateway.route("POST", kComplete, FakeReply::with_status(200));
  offer({pulled("cut", "print.escpos", receipt), pulled("done", "print.escpos", receipt)});
  AgentProcess agent(previous, {"daemon"}, env());
  ASSERT_TRUE(gateway.wait_for_requests_to("POST", kFail, 2, 30s)) << agent.out() << agent.err();
  ASSERT_TRUE(gateway.wait_for_requests_to("POST", kComplete, completes_before + 1, 30s)) << agent.out();
  std::map<std::string, std::string> answered;
  for (const RecordedRequest& fail : gateway.requests_to("POST", kFail)) answered[fail.target] = fail.body;
  const std::string cut = answered["/devices/dev-e2e/commands/cut/fail"];
  EXPECT_NE(cut.find("outcome-unknown"), std::string::npos) << cut;
  EXPECT_EQ(cut.find("already ran"), std::string::npos) << cut;
  const std::string done = answered["/devices/dev-e2e/commands/done/fail"];
  EXPECT_NE(done.find("outcome-lost: this command already ran on this device"), std::string::npos) << done;
  EXPECT_EQ(gateway.requests_to("POST", kComplete).back().target, "/devices/dev-e2e/commands/kept/complete");
  EXPECT_EQ(prints_in(dir.path() / "artifacts"), 2u) << "a receipt was printed again";
  agent.stop();
}

// A print a kill cut short leaves its temporary in the artifact folder,
// which the setting may have placed among other files: the next start
// removes the agent's stale temporary there, and nothing else.
TEST_F(StoresE2e, TheStartSweepsTheArtifactFoldersStaleTemporariesOnly) {
  const fs::path artifacts = dir.path() / "artifacts";
  fs::create_directories(artifacts);
  const fs::path stale = dir.write("artifacts/p1.print.tmp.4242.1", "half a receipt");
  const fs::path fresh = dir.write("artifacts/p2.print.tmp.4242.2", "a receipt being written");
  const fs::path other = dir.write("artifacts/notes.txt.tmp.4242.3", "someone else's");
  const auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(stale, an_hour_ago);
  fs::last_write_time(other, an_hour_ago);
  serve_prints();
  AgentProcess agent({"daemon"}, env());
  ASSERT_TRUE(gateway.wait_for_requests_to("GET", kPull, 1, 30s)) << agent.out() << agent.err();
  EXPECT_FALSE(fs::exists(stale)) << agent.out() << agent.err();
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(other));
  agent.stop();
}

// A kill (not a stop) in the middle of a print: the redelivery after the
// respawn is not run again, and it is answered as a command that was cut
// short, whose effect is not known, never as one that ran.
TEST_F(StoresE2e, APrintCutShortByAKillIsAnsweredAsNotKnownToHaveRunNeverAsRun) {
  FakeTcpPrinter printer(FakeTcpPrinter::Behaviour::Slow);
  const std::string receipt = pulled("p1", "print.escpos", R"([{"action":"line","value":"Hi"}])");
  serve_prints();
  const std::vector<std::string> tcp = {"PRINTER_MODE=tcp", "PRINTER_TCP_HOST=127.0.0.1",
                                        "PRINTER_TCP_PORT=" + std::to_string(printer.port())};
  offer({receipt});
  {
    AgentProcess agent({"daemon"}, env(tcp));
    ASSERT_TRUE(print_under_way(printer)) << agent.out() << agent.err();
    ASSERT_EQ(::kill(agent.pid(), SIGKILL), 0);
    ASSERT_TRUE(agent.wait_for_exit(10s).has_value());
  }
  offer({receipt});
  AgentProcess again({"daemon"}, env(tcp));
  ASSERT_TRUE(gateway.wait_for_requests_to("POST", kFail, 1, 30s)) << again.out() << again.err();
  const auto fails = gateway.requests_to("POST", kFail);
  EXPECT_EQ(fails[0].target, "/devices/dev-e2e/commands/p1/fail");
  EXPECT_NE(fails[0].body.find("outcome-unknown: this command was started on this device and cut short before it "
                               "finished; whether it took effect is not known; it was not run again"),
            std::string::npos)
      << fails[0].body;
  EXPECT_EQ(fails[0].body.find("already ran"), std::string::npos) << fails[0].body;
  EXPECT_NE(fails[0].body.find(R"("terminal":true)"), std::string::npos) << fails[0].body;
  EXPECT_TRUE(gateway.requests_to("POST", kComplete).empty());
  EXPECT_EQ(printer.accepted(), 1u) << "the receipt was sent again";
  again.stop();
}

// Forty file.mkdir whose command ids are as long as an id may be (a longer
// one is refused as it is read): the provenance journal keeps each id as its
// digest and appends what each command changed, so no journal holds an id
// whole, the journals stay a few kilobytes, and a later command of the
// scope still runs.
TEST_F(StoresE2e, FortyFolderCommandsWithTheLongestIdsLeaveTheScopeUsableAndCostLittle) {
  const int kLong = 40;
  const fs::path inbox = serve_file_root();
  offer({mkdir_command("first", "first")});

  AgentProcess agent({"daemon"}, env());
  ASSERT_TRUE(gateway.wait_for_requests_to("POST", "/devices/*/commands/first/complete", 1, 30s))
      << agent.out() << agent.err();
  const std::uint64_t before = bytes_written_by(agent.pid());
  std::vector<std::string> long_ones;
  for (int i = 0; i < kLong; ++i) {
    long_ones.push_back(mkdir_command(std::string(252, static_cast<char>('a' + i % 26)) + std::to_string(i),
                                      "d" + std::to_string(i)));
  }
  offer(std::move(long_ones));
  offer({mkdir_command("after", "after")});
  ASSERT_TRUE(gateway.wait_for_requests_to("POST", "/devices/*/commands/after/*", 1, 300s))
      << agent.out().substr(0, 8000);
  const std::uint64_t written = bytes_written_by(agent.pid()) - before;

  const auto completes = gateway.requests_to("POST", "/devices/*/commands/after/complete");
  ASSERT_EQ(completes.size(), 1u) << agent.out().substr(0, 8000);
  for (int i = 0; i < kLong; ++i) EXPECT_TRUE(fs::is_directory(inbox / ("d" + std::to_string(i)))) << i;
  std::uintmax_t journals = 0;
  for (const auto& entry : fs::directory_iterator(tree() / "provenance")) {
    journals += entry.file_size();
    EXPECT_EQ(TempDir::read(entry.path()).value_or("").find(std::string(252, 'a')), std::string::npos)
        << entry.path() << " holds an id whole";
  }
  EXPECT_LT(journals, 64u * 1024) << "the ids are kept whole";
  // The commands themselves are 10 KB; what the agent writes beside them
  // (its journals, its health file, its log) a few MB at most.
  EXPECT_LT(written, 16ull << 20) << written / 1024 << " KiB written";
  agent.stop();
}

// A scope of 170,000 folder tombstones (40 MiB of journal, within its
// limit): each file.mkdir goes through the journal's lines for its own key
// and appends its lines, so five of them keep the agent within the budget
// of where it started, a fraction of a second of processor time each, and
// hand back what they used.
TEST_F(StoresE2e, FolderCommandsInAFortyMebibyteScopeStayWithinTheBudget) {
  const int kCommands = 5;
  const fs::path inbox = serve_file_root();
  offer({mkdir_command("first", "first")});
  const char* asan = std::getenv("ASAN_OPTIONS");
  AgentProcess agent({"daemon"}, env({std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                                      "quarantine_size_mb=0:thread_local_quarantine_size_kb=0:"
                                      "allocator_release_to_os_interval_ms=0"}));
  ASSERT_TRUE(gateway.wait_for_requests_to("POST", "/devices/*/commands/first/complete", 1, 30s))
      << agent.out() << agent.err();

  // The scope's journal as the agent writes it, grown by earlier commands.
  const fs::path journal = tree() / "provenance" / "provenance-demo__ref-1__docs__2.json";
  ASSERT_TRUE(fs::exists(journal));
  std::string text =
      R"({"journal":"vesk.provenance/v2","scope":{"project":"demo","lease_ref":"ref-1","root":"docs","generation":"2"}})"
      "\n";
  for (int i = 0; text.size() < (40u << 20); ++i) {
    const std::string key = "archive/2024/week-" + std::to_string(i % 53) + "/folder-" + std::to_string(i);
    text += R"({"key":")" + key + R"(","record":{"entry_type":"directory","display_relative_path":")" + key +
            R"(","created_by_command_id":"cmd-)" + std::to_string(i) + R"(","last_mutation_command_id":"rm-)" +
            std::to_string(i) + R"(","state":"tombstone","mutation_id":"removal-)" + std::to_string(i) + "\"}}\n";
  }
  {
    const fs::path written = journal.string() + ".new";
    std::ofstream(written, std::ios::binary) << text;
    ::chmod(written.c_str(), 0600);
    fs::rename(written, journal);
  }
  std::this_thread::sleep_for(1s);
  const std::uint64_t start = resident_bytes_of(agent.pid()).value_or(0);
  const auto cpu_before = processor_time_of(agent.pid());
  RssPeakWatch watch(agent.pid());
  for (int i = 0; i < kCommands; ++i) offer({mkdir_command("m" + std::to_string(i), "new-" + std::to_string(i))});
  const std::string last = "/devices/*/commands/m" + std::to_string(kCommands - 1) + "/complete";
  ASSERT_TRUE(gateway.wait_for_requests_to("POST", last, 1, 120s)) << agent.out().substr(0, 8000);
  const auto cpu = processor_time_of(agent.pid()) - cpu_before;
  std::this_thread::sleep_for(1s);
  const std::uint64_t most = watch.stop();
  const std::uint64_t after = resident_bytes_of(agent.pid()).value_or(0);

  for (int i = 0; i < kCommands; ++i) EXPECT_TRUE(fs::is_directory(inbox / ("new-" + std::to_string(i)))) << i;
  EXPECT_LT(most, start + (64ull << 20)) << "started at " << start / 1024 << " KiB, rose to " << most / 1024 << " KiB";
  // A journal's records held after would be far more than the file; the
  // sanitizer's allocator keeps some MB of the commands' small blocks.
  EXPECT_LT(after, start + (32ull << 20)) << "started at " << start / 1024 << " KiB, holds " << after / 1024 << " KiB";
  // Reading the whole journal into records took seconds of processor time a
  // command, tens under the sanitizers; going through its lines for one key
  // takes a fraction of one, a few times that under the sanitizers (each
  // line's key hashed whole, SHA-256, since keys are known by it: about a
  // second a command beside the heaviest suites).
  EXPECT_LT(cpu, kCommands * 1500ms) << cpu.count() << " ms of processor time for " << kCommands << " commands";
  // Every earlier record is still there, each command's appended after it.
  const std::string kept = TempDir::read(journal).value_or("");
  EXPECT_TRUE(kept.starts_with(text)) << "the journal was rewritten";
  EXPECT_NE(kept.find(R"({"key":"new-4")"), std::string::npos);
  agent.stop();
}

// A gateway that refuses every pull with 401 makes the agent connect again
// and again, each time with the same home policy: the policy cache is
// written at the first connect and then left alone.
TEST_F(StoresE2e, ReconnectsBringingTheSamePolicyWriteNoPolicyCache) {
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply_opening({"command_execute", "print_agent"})));
  gateway.route("GET", kPull, FakeReply::with_status(401));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  const fs::path cache = tree() / "drovane-policy-cache.json";

  AgentProcess agent({"daemon"}, env());
  ASSERT_TRUE(gateway.wait_for_requests_to("POST", kConnect, 2, 60s)) << agent.out() << agent.err();
  ASSERT_TRUE(fs::exists(cache)) << agent.out();
  struct stat first {};
  ASSERT_EQ(::stat(cache.c_str(), &first), 0);
  const std::string text = TempDir::read(cache).value_or("");
  ASSERT_TRUE(gateway.wait_for_requests_to("POST", kConnect, 6, 120s)) << agent.out();
  struct stat later {};
  ASSERT_EQ(::stat(cache.c_str(), &later), 0);
  EXPECT_EQ(later.st_ino, first.st_ino) << "the cache was replaced at a reconnect";
  EXPECT_EQ(later.st_mtim.tv_sec, first.st_mtim.tv_sec);
  EXPECT_EQ(later.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
  EXPECT_EQ(TempDir::read(cache), text);
  agent.stop();
}

// A kill in the middle of writing a store a setting placed outside the
// state folder (the policy cache by VESK_POLICY_CACHE_PATH, the health file
// by HEALTH_FILE) leaves its temporary file there; the next start removes
// it, and nothing else of those folders.
TEST_F(StoresE2e, TemporariesOfAKillBesidePlacedStoresAreSweptAtTheNextStart) {
  const fs::path placed = dir.path() / "placed";
  const fs::path health = dir.path() / "health";
  fs::create_directories(placed);
  fs::create_directories(health);
  ASSERT_EQ(::chmod(health.c_str(), 0700), 0);
  const auto hour_ago = fs::file_time_type::clock::now() - 1h;
  auto plant = [&](const fs::path& file) {
    std::ofstream(file) << std::string(4096, 'x');
    fs::last_write_time(file, hour_ago);
    return file;
  };
  const std::vector<fs::path> cut_short = {plant(placed / "cache.json.tmp.4242.0"),
                                           plant(placed / "admission-floor.json.tmp.4242.1"),
                                           plant(health / "health.json.tmp.4242.2"),
                                           plant(health / "agent-degraded.json.tmp.4242.3")};
  const std::vector<fs::path> others = {plant(placed / "other.json.tmp.4242.0"), plant(placed / "cache.json.tmp"),
                                        plant(placed / "cache.json.tmp.4242.x"), plant(health / "notes.txt")};
  const fs::path young = placed / "cache.json.tmp.4242.9";
  std::ofstream(young) << "being written";

  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply_opening({"command_execute"})));
  gateway.route("GET", kPull, FakeReply::with_status(204));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  AgentProcess agent({"daemon"}, env({"VESK_POLICY_CACHE_PATH=" + (placed / "cache.json").string(),
                                      "HEALTH_FILE=" + (health / "health.json").string()}));
  ASSERT_TRUE(gateway.wait_for_requests_to("GET", kPull, 1, 30s)) << agent.out() << agent.err();
  for (const fs::path& file : cut_short) EXPECT_FALSE(fs::exists(file)) << file;
  for (const fs::path& file : others) EXPECT_TRUE(fs::exists(file)) << file;
  EXPECT_TRUE(fs::exists(young)) << "a temporary file younger than a crash's is left alone";
  agent.stop();
}

}  // namespace
}  // namespace vesk::testing

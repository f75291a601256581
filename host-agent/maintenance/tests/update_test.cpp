// agent.update against a real HTTP server on loopback and real probe
// programs (shell scripts padded past the size floor), with the program
// being replaced standing in a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <fstream>

#include "base/digest/digest.h"
#include "host-agent/maintenance/update.h"
#include "json/core/reader.h"
#include "json/core/writer.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vesk::maintenance {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeGateway;
using testing::FakeReply;
using testing::GeneratedBody;

// A shell script that runs `body` and exits 0, padded with a comment to
// `size` bytes: what the probe runs stands in for a real agent binary.
std::string script(const std::string& body, std::size_t size = kUpdateMinBinaryBytes) {
  std::string s = "#!/bin/sh\n" + body + "\nexit 0\n#";
  s.resize(size - 1, 'x');
  s += '\n';
  return s;
}
const std::string kGoodAgent = script("echo 'vesk-drovane-host-agent-nq 9.9.9'");

std::string describe(const handlers::HandlerOutput& out) {
  if (auto* c = std::get_if<handlers::Completed>(&out)) return "completed: " + json::write_compact(c->result);
  if (auto* f = std::get_if<handlers::Failed>(&out)) return "failed: " + f->message;
  if (auto* i = std::get_if<handlers::Invalid>(&out)) return "invalid: " + i->message;
  return "other";
}

std::string payload(const std::string& url, const std::string& sha) {
  return R"({"url":")" + url + R"(","sha256":")" + sha + R"(","description":null})";
}

enum class TestErrc { Missing };
constexpr std::string_view error_domain(TestErrc) { return "test"; }

void set_mtime(const fs::path& file, fs::file_time_type at) { fs::last_write_time(file, at); }

class UpdateRun : public ::testing::Test {
 protected:
  UpdateRun() {
    fs::create_directories(install_);
    std::ofstream(exe_) << "the running agent";
    ::chmod(exe_.c_str(), 0755);
    ctx_.current_exe = [this]() -> Result<fs::path> { return exe_; };
    ctx_.outcome_posted = posted_;
    ctx_.sleeper = &sleeper_;
    ctx_.exit_process = [this] { ++exits_; };
  }

  std::string url(const std::string& path) const { return gateway_.base_url() + path; }
  // Serves `body` at /agent.bin and returns its address.
  std::string serve(const std::string& body) {
    gateway_.route("GET", "/agent.bin", FakeReply::with_status(200, body));
    return url("/agent.bin");
  }

  // Runs the handler to its end. With `advance_sleeps`, every sleep it
  // parks on the fake clock is ended at once by moving the clock that far.
  handlers::HandlerOutput run(const std::string& id, const std::string& body,
                              std::optional<std::chrono::milliseconds> advance_sleeps = std::nullopt) {
    command::DeviceCommand cmd;
    cmd.id = id;
    cmd.kind = command::DeviceCommandKind::AgentUpdate;
    cmd.payload = *json::parse(body);
    std::optional<handlers::HandlerOutput> out;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> { out.emplace(co_await agent_update_run(ctx_, cmd)); },
                   asio::detached);
    while (!out) {
      if (io_.stopped()) io_.restart();
      io_.run_one_for(20ms);
      if (advance_sleeps && sleeper_.sleeping() > 0) sleeper_.advance(*advance_sleeps);
    }
    return std::move(*out);
  }
  void settle() {
    io_.restart();
    io_.poll();
  }

  // Every name in the install folder, sorted.
  std::vector<std::string> install_names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(install_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir dir_;
  fs::path install_ = dir_ / "bin";
  fs::path exe_ = install_ / "vesk-agent";
  FakeGateway gateway_;
  FakeClock clock_{std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123))};
  runtime::FakeSleeper sleeper_{clock_};
  asio::io_context io_;
  handlers::SharedOutcomePosted posted_ = std::make_shared<handlers::OutcomePostedSignals>();
  UpdateContext ctx_;
  int exits_ = 0;
};

TEST_F(UpdateRun, InstallsTheDownloadKeepsTheTwoNewestBackupsAndExitsOnceAnswered) {
  const auto now = fs::file_time_type::clock::now();
  dir_.write("bin/vesk-agent.bak-100", "oldest");
  dir_.write("bin/vesk-agent.bak-200", "older");
  dir_.write("bin/vesk-agent.BAK-1", "not a backup: the case differs");
  dir_.write("bin/other.bak-1", "another program's");
  set_mtime(install_ / "vesk-agent.bak-100", now - 300s);
  set_mtime(install_ / "vesk-agent.bak-200", now - 200s);
  set_mtime(install_ / "vesk-agent.BAK-1", now - 400s);
  set_mtime(exe_, now - 100s);  // the running binary's backup keeps this time

  // The digest is compared without regard to case.
  std::string sha = sha256_hex(kGoodAgent);
  std::transform(sha.begin(), sha.end(), sha.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  testing::LogCapture logs;
  const auto out = run("u1", payload(serve(kGoodAgent), sha));

  const std::string backup = (install_ / "vesk-agent.bak-1700000000123").string();
  EXPECT_EQ(describe(out), R"(completed: {"applied":true,"backup":")" + backup + R"(","exit_in_ms":500})");
  EXPECT_EQ(testing::TempDir::read(exe_), kGoodAgent);
  EXPECT_EQ(testing::TempDir::read(backup), "the running agent");
  struct stat st {};
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(install_names(), (std::vector<std::string>{"other.bak-1", "vesk-agent", "vesk-agent.BAK-1",
                                                       "vesk-agent.bak-1700000000123", "vesk-agent.bak-200"}));
  EXPECT_EQ(logs.count("agent.update applied — uscita per il respawn di NSSM"), 1);
  EXPECT_NE(logs.text().find("backup=" + backup), std::string::npos) << logs.text();

  // The exit waits for the answer's post, and logs nothing of its own.
  logs.clear();
  sleeper_.advance(500ms);
  settle();
  EXPECT_EQ(exits_, 0);
  posted_->posted("u1");
  settle();
  EXPECT_EQ(exits_, 1);
  EXPECT_EQ(logs.text(), "");
}

// Between an applied update and the exit, the program under its name is a
// download that has not run yet: a second swap would move it aside as a
// "backup" and answer "applied" for a program the restart never starts.
TEST_F(UpdateRun, AnUpdateWhileAnAppliedOneWaitsForTheExitIsRefusedRetryably) {
  const std::string second = script("echo 'vesk-drovane-host-agent-nq 9.9.10'");
  gateway_.route("GET", "/first.bin", FakeReply::with_status(200, kGoodAgent));
  gateway_.route("GET", "/second.bin", FakeReply::with_status(200, second));
  ASSERT_EQ(describe(run("u1", payload(url("/first.bin"), sha256_hex(kGoodAgent)))).rfind("completed: ", 0), 0u);

  testing::LogCapture logs;
  clock_.advance(1ms);  // a second swap would get a backup name of its own
  // A copy of the context (as the handler holds) shares what was applied.
  const UpdateContext copy = ctx_;
  for (const UpdateContext* context : {static_cast<const UpdateContext*>(&ctx_), &copy}) {
    command::DeviceCommand cmd;
    cmd.id = "u2";
    cmd.kind = command::DeviceCommandKind::AgentUpdate;
    cmd.payload = *json::parse(payload(url("/second.bin"), sha256_hex(second)));
    std::optional<handlers::HandlerOutput> out;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> { out.emplace(co_await agent_update_run(*context, cmd)); },
                   asio::detached);
    settle();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(describe(*out), "failed: agent.update: " + std::string(kUpdatePendingExit));
  }
  EXPECT_EQ(logs.count("agent.update fallito: " + std::string(kUpdatePendingExit)), 2) << logs.text();
  EXPECT_TRUE(gateway_.requests_to("GET", "/second.bin").empty());
  EXPECT_EQ(install_names(), (std::vector<std::string>{"vesk-agent", "vesk-agent.bak-1700000000123"}));
  EXPECT_EQ(testing::TempDir::read(exe_), kGoodAgent);
  EXPECT_EQ(testing::TempDir::read(install_ / "vesk-agent.bak-1700000000123"), "the running agent");

  // Only the first update's exit runs.
  sleeper_.advance(500ms);
  posted_->posted("u1");
  posted_->posted("u2");
  settle();
  EXPECT_EQ(exits_, 1);
}

// Every refusal before the swap leaves the running binary as it was and no
// temporary file behind; the gateway may offer the command again.
TEST_F(UpdateRun, RefusalsLeaveTheInstallAsItWas) {
  const std::string good_sha = sha256_hex(kGoodAgent);
  const std::string small = script("echo vesk-drovane-host-agent", kUpdateMinBinaryBytes - 1);
  const std::string on_stderr = script("echo vesk-drovane-host-agent >&2");
  const std::string exit_1 = script("echo vesk-drovane-host-agent; exit 1");
  gateway_.route("GET", "/missing", FakeReply::with_status(404, "gone"));
  GeneratedBody declares;
  declares.size = 10;
  declares.announced_length = kUpdateDownloadCap + 1;
  gateway_.route("GET", "/declares-too-much", FakeReply::generated_body(declares));
  GeneratedBody too_long;  // announces no length
  too_long.size = kUpdateDownloadCap + 1;
  too_long.chunked = true;
  gateway_.route("GET", "/too-long", FakeReply::generated_body(too_long));
  GeneratedBody at_cap;
  at_cap.size = kUpdateDownloadCap;
  gateway_.route("GET", "/at-the-cap", FakeReply::generated_body(at_cap));
  gateway_.route("GET", "/good", FakeReply::with_status(200, kGoodAgent));
  gateway_.route("GET", "/small", FakeReply::with_status(200, small));
  gateway_.route("GET", "/stderr", FakeReply::with_status(200, on_stderr));
  gateway_.route("GET", "/exit-1", FakeReply::with_status(200, exit_1));

  struct Case {
    std::string name;
    std::string url;
    std::string sha;
    std::string message;  // what the gateway is told
    bool prefix = false;  // the message goes on with a library's text
  };
  const std::vector<Case> cases = {
      {"a status outside 2xx", url("/missing"), good_sha, "agent.update: download HTTP 404 Not Found"},
      {"a declared length past the cap", url("/declares-too-much"), good_sha,
       "agent.update: il download dichiara 67108865 byte, oltre il tetto di 67108864"},
      {"a body that runs past the cap", url("/too-long"), good_sha,
       "agent.update: il download ha superato il tetto di 67108864 byte — interrotto"},
      // Exactly the cap is taken and hashed; these bytes are no program.
      {"a body of exactly the cap", url("/at-the-cap"), testing::generated_sha256(kUpdateDownloadCap),
       "agent.update: il binario scaricato non e' eseguibile su questa macchina: Exec format error"},
      {"another digest", url("/good"), std::string(64, 'A'),
       "agent.update: sha256 non combacia: atteso " + std::string(64, 'A') + ", ottenuto " + good_sha},
      {"the right digest with a space", url("/good"), good_sha + " ",
       "agent.update: sha256 non combacia: atteso " + good_sha + " , ottenuto " + good_sha},
      {"one byte under the floor", url("/small"), sha256_hex(small),
       "agent.update: dimensione implausibile per un agent: 999999 byte"},
      {"the marker on standard error only", url("/stderr"), sha256_hex(on_stderr),
       "agent.update: il binario scaricato non risponde a --version (exit Some(0)) — non lo installo"},
      {"the marker with exit code 1", url("/exit-1"), sha256_hex(exit_1),
       "agent.update: il binario scaricato non risponde a --version (exit Some(1)) — non lo installo"},
      {"another scheme", "file:///etc/passwd", good_sha, "agent.update: download: GET file:///etc/passwd: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    const std::string out = describe(run("u-" + c.name, payload(c.url, c.sha)));
    if (c.prefix) {
      EXPECT_EQ(out.rfind("failed: " + c.message, 0), 0u) << out;
    } else {
      EXPECT_EQ(out, "failed: " + c.message);
    }
    EXPECT_EQ(logs.count("agent.update fallito: " + c.message.substr(std::string("agent.update: ").size())), 1)
        << logs.text();
    EXPECT_NE(logs.text().find("command_id=u-" + c.name), std::string::npos) << logs.text();
    EXPECT_EQ(install_names(), (std::vector<std::string>{"vesk-agent"}));
    EXPECT_EQ(testing::TempDir::read(exe_), "the running agent");
  }
  EXPECT_EQ(exits_, 0);
}

TEST_F(UpdateRun, AnUnreadablePayloadIsTerminalAndDownloadsNothing) {
  testing::LogCapture logs;
  EXPECT_EQ(describe(run("p1", R"({"url":"http://127.0.0.1:1/a"})")),
            "invalid: agent.update payload invalid: missing field `sha256`");
  EXPECT_EQ(describe(run("p2", R"({"url":5,"sha256":"x"})")),
            "invalid: agent.update payload invalid: invalid type: integer `5`, expected a string");
  EXPECT_EQ(logs.text(), "");
  // The positional form is read as well: it gets as far as the download.
  gateway_.route("GET", "/missing", FakeReply::with_status(404));
  EXPECT_EQ(describe(run("p3", R"([")" + url("/missing") + R"(","00",null])")),
            "failed: agent.update: download HTTP 404 Not Found");
}

TEST_F(UpdateRun, NoProgramPathOrNoFolderIsRefused) {
  ctx_.current_exe = []() -> Result<fs::path> { return Error(TestErrc::Missing, "No such file or directory"); };
  EXPECT_EQ(describe(run("e1", payload("http://127.0.0.1:1/a", "00"))),
            "failed: agent.update: current_exe: No such file or directory");
  ctx_.current_exe = []() -> Result<fs::path> { return fs::path("vesk-agent"); };
  EXPECT_EQ(describe(run("e2", payload("http://127.0.0.1:1/a", "00"))),
            "failed: agent.update: il binario non ha una cartella padre");
}

// A failed move of the running binary leaves the download for the next
// try; a failed move of the download puts the running binary back.
TEST_F(UpdateRun, AFailedRenameKeepsTheRunningBinary) {
  const std::string address = serve(kGoodAgent);
  const std::string temp = update_temp_name(static_cast<long>(::getpid()));
  struct Case {
    std::string name;
    std::string failing_source;  // file name whose move fails
    std::string message;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {"the running binary's move", "vesk-agent", "agent.update: rinomina del binario corrente: Permission denied",
       {"vesk-agent", temp}},
      {"the download's move", temp,
       "agent.update: installazione del nuovo binario fallita, ripristinato il precedente: Permission denied",
       {"vesk-agent"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ctx_.rename = [&c](const fs::path& from, const fs::path& to) {
      if (from.filename() == c.failing_source) return std::make_error_code(std::errc::permission_denied);
      return rename_file(from, to);
    };
    EXPECT_EQ(describe(run("r-" + c.name, payload(address, sha256_hex(kGoodAgent)))), "failed: " + c.message);
    EXPECT_EQ(install_names(), c.left);
    EXPECT_EQ(testing::TempDir::read(exe_), "the running agent");
  }
  EXPECT_EQ(exits_, 0);
}

TEST_F(UpdateRun, AStalledBodyEndsAtTheStallBound) {
  // Stalls after 1000 bytes, until the server stops.
  GeneratedBody stalls;
  stalls.size = 2'000'000;
  stalls.pause_at = 1000;
  gateway_.route("GET", "/stalls", FakeReply::generated_body(stalls));
  ctx_.stall_window = 1s;  // the same rule as 60 s, without waiting a minute
  const std::string out = describe(run("s1", payload(url("/stalls"), std::string(64, '0'))));
  EXPECT_EQ(out.rfind("failed: agent.update: corpo del download: ", 0), 0u) << out;
  EXPECT_EQ(install_names(), (std::vector<std::string>{"vesk-agent"}));
}

TEST_F(UpdateRun, AProbeThatNeverAnswersIsKilledAtItsBoundAndRefused) {
  const std::string hangs = script("exec sleep 600");
  const auto started = std::chrono::steady_clock::now();
  // The only sleep parked before the answer is the probe's limit.
  const std::string out = describe(run("h1", payload(serve(hangs), sha256_hex(hangs)), kProbeLimit));
  EXPECT_EQ(out,
            "failed: agent.update: il binario scaricato non risponde a --version entro 30 s — non lo installo");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(install_names(), (std::vector<std::string>{"vesk-agent"}));
}

TEST(UpdateBackups, TheTwoNewestStayAndAFailedDeletionIsLoggedAndPassedOver) {
  testing::TempDir dir;
  const auto now = fs::file_time_type::clock::now();
  dir.write("a.bak-1", "1");
  dir.write("a.bak-2", "2");
  remove_update_backups(dir.path(), "a");  // two: nothing to prune
  EXPECT_TRUE(fs::exists(dir / "a.bak-1"));
  EXPECT_TRUE(fs::exists(dir / "a.bak-2"));

  dir.write("a.bak-3", "3");
  fs::create_directories(dir / "a.bak-0/inside");  // cannot be deleted as a file
  set_mtime(dir / "a.bak-0", now - 400s);
  set_mtime(dir / "a.bak-1", now - 300s);
  set_mtime(dir / "a.bak-3", now - 200s);
  set_mtime(dir / "a.bak-2", now - 100s);
  EXPECT_EQ(list_update_backups(dir.path(), "a.bak-").size(), 4u);
  testing::LogCapture logs;
  remove_update_backups(dir.path(), "a");
  EXPECT_TRUE(fs::exists(dir / "a.bak-2"));
  EXPECT_TRUE(fs::exists(dir / "a.bak-3"));
  EXPECT_FALSE(fs::exists(dir / "a.bak-1"));
  EXPECT_TRUE(fs::exists(dir / "a.bak-0"));
  EXPECT_EQ(logs.count("backup non rimosso: Is a directory"), 1) << logs.text();

  // A folder that cannot be listed prunes nothing and says nothing.
  remove_update_backups(dir / "missing", "a");
}

}  // namespace
}  // namespace vesk::maintenance

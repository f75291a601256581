#include "host-agent/entry/entry.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cstdlib>
#include <sstream>

#include "platform/env/env.h"
#include "platform/process/process.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/temp_dir.h"

namespace vesk::entry {
namespace {

using vesk::testing::ScopedEnv;
using vesk::testing::TempDir;

class EntryTest : public ::testing::Test {
 protected:
  EntryTest() { hooks_.log_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_); }
  ~EntryTest() override {
    log::uninstall_for_test();
    log::set_error_stream_levels(false);
  }

  int run(const std::vector<std::string>& args) {
    out_.str("");
    err_.str("");
    return run_process(args, out_, err_, hooks_);
  }

  // The state folder is the test's own: the doctor and the daemon look
  // there, never into the machine's.
  TempDir state_;
  ScopedEnv program_data_{"ProgramData", state_.path().string()};
  // Every variable the entry reads, cleared for the test and restored after.
  std::vector<std::unique_ptr<ScopedEnv>> cleared_ = [] {
    std::vector<std::unique_ptr<ScopedEnv>> v;
    for (const char* name : {"DEVICE_REGISTER_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN", "DEVICE_ID", "DROVANE_GATEWAY_URL",
                             "KERNEL_BASE_URL", "VESK_LOG", "NO_COLOR", "VESK_WORKER_THREADS", "HEALTH_FILE"}) {
      v.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
    return v;
  }();
  std::ostringstream out_, err_, log_;
  EntryHooks hooks_;
};

TEST_F(EntryTest, ChildrenInheritNeitherSecretWhileTheSettingsKeepThem) {
  ScopedEnv boot("DEVICE_REGISTER_TOKEN", "boot-secret-123");
  ScopedEnv oauth("CLAUDE_CODE_OAUTH_TOKEN", "oauth-secret-456");
  ScopedEnv device("DEVICE_ID", "dev-1");

  std::string child_env;
  daemon::DaemonSettings seen;
  hooks_.daemon_body = [&](daemon::DaemonSettings s, runtime::Runtime&) -> boost::asio::awaitable<Result<void>> {
    platform::process::SpawnOptions o(platform::process::StartKind::Attended);
    o.program = "/usr/bin/env";
    o.env = platform::env::entries();  // this process's environment, as it is now
    auto r = platform::process::run(o);
    if (r.ok()) child_env = r->out;
    seen = std::move(s);
    co_return ok();
  };
  ASSERT_EQ(run({"daemon"}), 0) << err_.str();
  EXPECT_NE(child_env.find("DEVICE_ID=dev-1"), std::string::npos);
  EXPECT_EQ(child_env.find("DEVICE_REGISTER_TOKEN"), std::string::npos);
  EXPECT_EQ(child_env.find("CLAUDE_CODE_OAUTH_TOKEN"), std::string::npos);
  EXPECT_EQ(std::getenv("DEVICE_REGISTER_TOKEN"), nullptr);
  EXPECT_EQ(seen.bootstrap_token, "boot-secret-123");
  ASSERT_TRUE(seen.coding_agent_token);
  EXPECT_EQ(seen.coding_agent_token->expose(), "oauth-secret-456");
  EXPECT_EQ(seen.kernel_base_url, "http://127.0.0.1:3002");
}

TEST_F(EntryTest, CodingAgentTokenPresenceFollowsTheVariable) {
  struct Case {
    std::optional<std::string> value;
    bool present;
  };
  for (const auto& c : {Case{"", true}, Case{std::nullopt, false}, Case{std::string("caf\xE9"), false}}) {
    ScopedEnv oauth("CLAUDE_CODE_OAUTH_TOKEN", c.value);
    SharedSecretText token;
    hooks_.daemon_body = [&](daemon::DaemonSettings s, runtime::Runtime&) -> boost::asio::awaitable<Result<void>> {
      token = s.coding_agent_token;
      co_return ok();
    };
    ASSERT_EQ(run({"daemon", "--device-id", "d", "--bootstrap-token", "t"}), 0) << err_.str();
    EXPECT_EQ(token != nullptr, c.present);
    if (token) {
      EXPECT_TRUE(token->empty());
    }
    log::uninstall_for_test();
  }
}

TEST_F(EntryTest, VersionEndsBeforeTheEnvironmentIsTouched) {
  ScopedEnv boot("DEVICE_REGISTER_TOKEN", "still-here");
  EXPECT_EQ(run({"--version"}), 0);
  EXPECT_EQ(out_.str(), "vesk-drovane-host-agent-nq 1.8.18\n");
  ASSERT_NE(std::getenv("DEVICE_REGISTER_TOKEN"), nullptr);
  EXPECT_STREQ(std::getenv("DEVICE_REGISTER_TOKEN"), "still-here");
}

TEST_F(EntryTest, TheDaemonGetsItsSettingsAndNothingSecretIsLogged) {
  ScopedEnv boot("DEVICE_REGISTER_TOKEN", "boot-secret-123");
  ScopedEnv oauth("CLAUDE_CODE_OAUTH_TOKEN", "oauth-secret-456");
  ScopedEnv no_color("NO_COLOR", "1");
  std::optional<daemon::DaemonSettings> got;
  hooks_.daemon_body = [&](daemon::DaemonSettings s, runtime::Runtime&) -> boost::asio::awaitable<Result<void>> {
    got = std::move(s);
    co_return ok();
  };
  ASSERT_EQ(run({"daemon", "--device-id", "dev-9", "--gateway-url", "https://ops:hunter2@gw.example.com/gw"}), 0)
      << err_.str();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->device_id, "dev-9");
  EXPECT_EQ(got->bootstrap_token, "boot-secret-123");
  EXPECT_EQ(got->kernel_base_url, "https://ops:hunter2@gw.example.com");
  ASSERT_NE(got->coding_agent_token, nullptr);
  const std::string logged = log_.str();
  for (const char* secret : {"boot-secret-123", "oauth-secret-456", "hunter2", "ops:"}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
  }
}

TEST_F(EntryTest, ErrorsArePrintedWithTheirCauses) {
  hooks_.daemon_body = [](daemon::DaemonSettings, runtime::Runtime&) -> boost::asio::awaitable<Result<void>> {
    co_return Error::plain("connection refused").context("drovane-client run: gateway unreachable");
  };
  EXPECT_EQ(run({"daemon", "--device-id", "d", "--bootstrap-token", "t"}), 1);
  EXPECT_EQ(err_.str(), "Error: drovane-client run: gateway unreachable\n\nCaused by:\n    0: connection refused\n");
}

TEST_F(EntryTest, ControlsInTheErrorPrintAreEscapedAsInLogLines) {
  hooks_.daemon_body = [](daemon::DaemonSettings, runtime::Runtime&) -> boost::asio::awaitable<Result<void>> {
    const std::string body = std::string("busy\n2026-01-01T00:00:00Z  INFO forged: ok\x1b[2J") + '\0' + "end";
    co_return Error::plain("pull 503: " + body).context("drovane-client run: \r\tstop");
  };
  EXPECT_EQ(run({"daemon", "--device-id", "d", "--bootstrap-token", "t"}), 1);
  EXPECT_EQ(err_.str(),
            "Error: drovane-client run: \\r\\tstop\n\nCaused by:\n"
            "    0: pull 503: busy\\n2026-01-01T00:00:00Z  INFO forged: ok\\x1b[2J\\x00end\n");
}

// Under the service host, standard error is the journal's stream: what the
// start writes there itself is filed as an error, each line of it, as the
// log's errors are.
TEST_F(EntryTest, WhatTheStartWritesOnItsStandardErrorIsAnErrorUnderTheJournal) {
  struct stat st {};
  ASSERT_EQ(::fstat(STDERR_FILENO, &st), 0);
  ScopedEnv journal("JOURNAL_STREAM", std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
  {
    ScopedEnv workers("VESK_WORKER_THREADS", "0");
    EXPECT_EQ(run({"daemon", "--device-id", "d", "--bootstrap-token", "t"}), 2);
    EXPECT_EQ(err_.str(), "<3>Error: VESK_WORKER_THREADS must be a decimal integer from 1 to 1024, not \"0\"\n");
    log::uninstall_for_test();
  }
  EXPECT_EQ(run({"unattended-start", "extra"}), 2);
  EXPECT_EQ(err_.str(), "<3>Error: usage: unattended-start [--main-record <file>] [--main-record-owner <uid>]\n");

  hooks_.daemon_body = [](daemon::DaemonSettings, runtime::Runtime&) -> boost::asio::awaitable<Result<void>> {
    co_return Error::plain("connection refused").context("drovane-client run: gateway unreachable");
  };
  EXPECT_EQ(run({"daemon", "--device-id", "d", "--bootstrap-token", "t"}), 1);
  EXPECT_EQ(err_.str(), "<3>Error: drovane-client run: gateway unreachable\n<3>\n<3>Caused by:\n<3>    0: connection refused\n");
}

TEST_F(EntryTest, WorkerCountVariableMustBeAPositiveDecimal) {
  for (const char* value : {"0", "1025", "18446744073709551615"}) {
    ScopedEnv workers("VESK_WORKER_THREADS", value);
    EXPECT_EQ(run({"daemon", "--device-id", "d", "--bootstrap-token", "t"}), 2) << value;
    EXPECT_NE(err_.str().find("Error: VESK_WORKER_THREADS must be a decimal integer from 1 to 1024, not \""),
              std::string::npos)
        << err_.str();
    log::uninstall_for_test();
  }

  struct Case {
    std::optional<std::string> value;
    std::optional<std::size_t> count;
  };
  for (const auto& c : {Case{std::nullopt, 6}, Case{"3", 3}, Case{"+2", 2}, Case{"1024", 1024},
                        Case{"1025", std::nullopt}, Case{"99999999999999999999", std::nullopt}, Case{"0", std::nullopt},
                        Case{"-1", std::nullopt}, Case{"0x4", std::nullopt}, Case{"", 6},
                        Case{"two", std::nullopt}}) {
    auto r = worker_count(c.value, 6);
    EXPECT_EQ(r.ok() ? std::optional<std::size_t>(*r) : std::nullopt, c.count) << c.value.value_or("<unset>");
  }
  EXPECT_EQ(*worker_count(std::nullopt, 0), 1u);
  EXPECT_EQ(*worker_count(std::nullopt, 4096), 1024u);
}

TEST_F(EntryTest, LogOptionsComeFromTheirVariables) {
  EXPECT_TRUE(log_options_from_environment().filter.enabled(log::Level::Info, "x"));
  EXPECT_FALSE(log_options_from_environment().filter.enabled(log::Level::Debug, "x"));
  EXPECT_TRUE(log_options_from_environment().color);
  {
    ScopedEnv filter("VESK_LOG", "warn,client_core=debug");
    ScopedEnv no_color("NO_COLOR", "");
    const auto o = log_options_from_environment();
    EXPECT_TRUE(o.filter.enabled(log::Level::Debug, "client_core::outbox"));
    EXPECT_FALSE(o.filter.enabled(log::Level::Info, "x"));
    EXPECT_TRUE(o.color);
  }
  {
    ScopedEnv filter("VESK_LOG", "");
    ScopedEnv no_color("NO_COLOR", "yes");
    const auto o = log_options_from_environment();
    EXPECT_FALSE(o.filter.enabled(log::Level::Error, "x"));
    EXPECT_FALSE(o.color);
  }
}

TEST_F(EntryTest, DoctorRunsWithoutARuntimeAndReportsItsErrors) {
  // The page's port, listened on here: doctor prints only an address that answers.
  vesk::testing::LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  const std::string url = "http://127.0.0.1:" + listener.port();
  TempDir dir;
  // This process stands for the agent that holds the state folder.
  const auto lock_file = dir.write("agent.lock", std::to_string(::getpid()) + "\n");
  const int lock = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  dir.write("doctor-endpoint.json", R"({"pid":)" + std::to_string(::getpid()) + R"(,"url":")" + url + R"("})");
  dir.write("doctor-nonce.json", R"({"nonce":"ddoc_1"})");
  ScopedEnv health("HEALTH_FILE", (dir / "health.json").string());
  EXPECT_EQ(run({"doctor", "--print-only"}), 0);
  EXPECT_EQ(out_.str(), url + "/doctor#n=ddoc_1\n");
  log::uninstall_for_test();

  // The same file once the agent and its page are gone names no address.
  listener.close();
  ::close(lock);
  out_.str("");
  EXPECT_EQ(run({"doctor", "--print-only"}), 1);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str().rfind("Error: il servizio Vesk non risulta in esecuzione (", 0), 0u) << err_.str();
  log::uninstall_for_test();

  err_.str("");
  EXPECT_EQ(run({"doctor", "--print-only", "--health-file", (dir / "elsewhere" / "h.json").string()}), 1);
  EXPECT_EQ(err_.str().rfind("Error: nessuna cartella di stato dell'agent in ", 0), 0u) << err_.str();
}

}  // namespace
}  // namespace vesk::entry

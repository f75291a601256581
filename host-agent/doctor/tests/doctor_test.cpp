#include "host-agent/doctor/doctor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "client-core/state-paths/state_paths.h"
#include "json/core/reader.h"
#include "tests/support/temp_dir.h"

namespace vesk::doctor {
namespace {

using vesk::testing::ScopedEnv;
using vesk::testing::TempDir;

constexpr const char* kEndpoint = R"({"pid":4242,"port":3011,"schema":"vesk.drovane-doctor-endpoint/v1","url":"http://127.0.0.1:3011"})";
constexpr const char* kNonce = R"({"expires_in_ms":300000,"nonce":"ddoc_abc123","schema":"vesk.drovane-doctor-nonce/v1"})";

class DoctorTest : public ::testing::Test {
 protected:
  std::filesystem::path health() const { return dir_ / "h.json"; }

  // Runs the subcommand; the launcher only records what it was given.
  Result<void> doctor(bool print_only) {
    out_.str("");
    launched_.clear();
    return run_doctor(health(), print_only, out_, [this](const std::string& address) -> Result<void> {
      launched_.push_back(address);
      return ok();
    });
  }

  TempDir dir_;
  std::ostringstream out_;
  std::vector<std::string> launched_;
};

TEST_F(DoctorTest, PrintOnlyWritesTheAddressWithTheNonceInTheFragment) {
  dir_.write("doctor-endpoint.json", kEndpoint);
  dir_.write("doctor-nonce.json", kNonce);
  ASSERT_TRUE(doctor(true).ok());
  EXPECT_EQ(out_.str(), "http://127.0.0.1:3011/doctor#n=ddoc_abc123\n");
  EXPECT_TRUE(launched_.empty());
}

TEST_F(DoctorTest, UnusableNonceFilesGiveAnAddressWithoutFragment) {
  dir_.write("doctor-endpoint.json", kEndpoint);
  for (const char* nonce_file : {"", "not json", R"({"nonce":12345})", R"(["ddoc_x"])", "\xff\xfe"}) {
    dir_.write("doctor-nonce.json", nonce_file);
    ASSERT_TRUE(doctor(true).ok()) << nonce_file;
    EXPECT_EQ(out_.str(), "http://127.0.0.1:3011/doctor\n") << nonce_file;
  }
  std::filesystem::remove(dir_ / "doctor-nonce.json");
  ASSERT_TRUE(doctor(true).ok());
  EXPECT_EQ(out_.str(), "http://127.0.0.1:3011/doctor\n");
}

TEST_F(DoctorTest, UrlIsUsedExactlyAsRead) {
  dir_.write("doctor-endpoint.json", R"({"url":"http://127.0.0.1:3011/"})");
  dir_.write("doctor-nonce.json", R"({"nonce":""})");
  ASSERT_TRUE(doctor(true).ok());
  EXPECT_EQ(out_.str(), "http://127.0.0.1:3011//doctor#n=\n");
}

TEST_F(DoctorTest, BadEndpointFiles) {
  const std::string missing_text = "il servizio Vesk non risulta in esecuzione (" +
                                   (dir_ / "doctor-endpoint.json").string() +
                                   ": No such file or directory). Avvialo e riprova.";
  auto missing = doctor(true);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), missing_text);

  struct Case {
    std::string content;
    std::string message;
  };
  const Case cases[] = {
      {"", json::parse("").error().message()},
      {"{\"url\":", json::parse("{\"url\":").error().message()},
      {"[\"http://127.0.0.1:3011\"]", "endpoint sidecar without a url"},
      {R"({"url":3011})", "endpoint sidecar without a url"},
      {R"({"port":3011})", "endpoint sidecar without a url"},
      {"{\"url\":\"caf\xe9\"}", "il servizio Vesk non risulta in esecuzione (" +
                                    (dir_ / "doctor-endpoint.json").string() +
                                    ": stream did not contain valid UTF-8). Avvialo e riprova."},
  };
  for (const auto& c : cases) {
    dir_.write("doctor-endpoint.json", c.content);
    auto r = doctor(false);
    ASSERT_FALSE(r.ok()) << c.content;
    EXPECT_EQ(r.error().message(), c.message) << c.content;
    EXPECT_TRUE(launched_.empty());
  }
}

TEST_F(DoctorTest, OpeningTheBrowserHandsOverTheNonceButNeverPrintsIt) {
  dir_.write("doctor-endpoint.json", kEndpoint);
  dir_.write("doctor-nonce.json", kNonce);
  ASSERT_TRUE(doctor(false).ok());
  EXPECT_EQ(launched_, std::vector<std::string>{"http://127.0.0.1:3011/doctor#n=ddoc_abc123"});
  EXPECT_EQ(out_.str(), "Diagnosi aperta nel browser: http://127.0.0.1:3011/doctor\n");
}

TEST_F(DoctorTest, OnlyWebAddressesReachTheLauncher) {
  for (const char* url : {"file:///etc/passwd", "--help", "javascript:alert(1)", "xdg-settings"}) {
    dir_.write("doctor-endpoint.json", std::string(R"({"url":")") + url + "\"}");
    auto r = doctor(false);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error().message().rfind("impossibile aprire il browser: ", 0), 0u);
    EXPECT_TRUE(launched_.empty()) << url;
  }
  dir_.write("doctor-endpoint.json", R"({"url":"HTTPS://127.0.0.1:3011"})");
  EXPECT_TRUE(doctor(false).ok());
}

TEST_F(DoctorTest, LauncherFailureIsReported) {
  dir_.write("doctor-endpoint.json", kEndpoint);
  auto r = run_doctor(health(), false, out_, [](const std::string&) -> Result<void> {
    return Error(DoctorErrc::Browser, "No such file or directory");
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "impossibile aprire il browser: No such file or directory");
  EXPECT_EQ(out_.str(), "");
}

TEST_F(DoctorTest, XdgOpenReceivesTheAddressAsOneArgumentWithDefaultSignals) {
  // The agent ignores SIGPIPE; the browser must not inherit that.
  struct sigaction previous {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);

  TempDir bin;
  const auto record = bin / "args";
  const auto script = bin.write("xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" + record.string() +
                                                ".tmp'\ngrep SigIgn /proc/$$/status >> '" + record.string() +
                                                ".tmp'\nmv '" + record.string() + ".tmp' '" + record.string() + "'\n");
  ::chmod(script.c_str(), 0755);
  ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  dir_.write("doctor-endpoint.json", kEndpoint);
  dir_.write("doctor-nonce.json", R"({"nonce":"ddoc_$(touch pwned);x"})");

  std::ostringstream out;
  ASSERT_TRUE(run_doctor(health(), false, out).ok());
  ::sigaction(SIGPIPE, &previous, nullptr);
  for (int i = 0; i < 500 && !std::filesystem::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string recorded = TempDir::read(record).value_or("");
  const std::size_t sig_ign = recorded.find("SigIgn:");
  ASSERT_NE(sig_ign, std::string::npos) << recorded;
  EXPECT_EQ(recorded.substr(0, sig_ign), "1\nhttp://127.0.0.1:3011/doctor#n=ddoc_$(touch pwned);x\n");
  const auto ignored = std::stoull(recorded.substr(sig_ign + 7), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);

  ScopedEnv no_launcher("PATH", bin.path().string() + "/empty");
  auto r = run_doctor(health(), false, out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "impossibile aprire il browser: No such file or directory");
}

TEST(DoctorDefaultLocation, UsesTheResolvedHealthFile) {
  TempDir root;
  ScopedEnv program_data("ProgramData", root.path().string());
  state_paths::reset_legacy_decision_for_test();
  root.write("Vesk/HostAgent/doctor-endpoint.json", R"({"url":"http://127.0.0.1:4000"})");
  std::ostringstream out;
  ASSERT_TRUE(run_doctor(std::nullopt, true, out).ok());
  EXPECT_EQ(out.str(), "http://127.0.0.1:4000/doctor\n");
  state_paths::reset_legacy_decision_for_test();
}

}  // namespace
}  // namespace vesk::doctor

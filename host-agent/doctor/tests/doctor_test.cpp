#include "host-agent/doctor/doctor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "client-core/state-paths/state_paths.h"
#include "json/core/reader.h"
#include "platform/fd/unique_fd.h"
#include "platform/fs/file_locks.h"
#include "tests/support/as_user.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/own_uid.h"
#include "tests/support/temp_dir.h"

namespace vesk::doctor {
namespace {

using vesk::testing::ScopedEnv;
using vesk::testing::TempDir;

// An endpoint file as the running agent (this process stands for it) writes it.
const std::string kEndpoint = R"({"pid":)" + std::to_string(::getpid()) +
                              R"(,"port":3011,"schema":"vesk.drovane-doctor-endpoint/v1","url":"http://127.0.0.1:3011"})";
constexpr const char* kNonce = R"({"expires_in_ms":300000,"nonce":"ddoc_abc123","schema":"vesk.drovane-doctor-nonce/v1"})";

class DoctorTest : public ::testing::Test {
 protected:
  // This process stands for the agent: it holds the state folder's lock.
  // The state folder this command resolves is an empty one of the test's.
  void SetUp() override {
    state_paths::reset_legacy_decision_for_test();
    hold_lock();
  }
  void TearDown() override { state_paths::reset_legacy_decision_for_test(); }

  void hold_lock() {
    dir_.write("agent.lock", std::to_string(::getpid()) + "\n");
    lock_ = platform::fd::UniqueFd(::open((dir_ / "agent.lock").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(lock_);
    ASSERT_EQ(::flock(lock_.get(), LOCK_EX | LOCK_NB), 0);
  }
  void release_lock() { lock_ = platform::fd::UniqueFd(); }

  std::filesystem::path health() const { return dir_ / "h.json"; }

  // Runs the subcommand; the launcher only records what it was given.
  Result<void> doctor(bool print_only) {
    out_.str("");
    launched_.clear();
    return run_doctor(
        health(), print_only, out_,
        [this](const std::string& address) -> Result<void> {
          launched_.push_back(address);
          return ok();
        },
        runtime_.path(), [this](const std::string& url) {
          checked_.push_back(url);
          return answers_;
        });
  }

  TempDir program_data_;
  ScopedEnv program_data_env_{"ProgramData", program_data_.path().string()};
  TempDir dir_;
  bool answers_ = true;  // whether the endpoint's address answers
  std::vector<std::string> checked_;
  TempDir runtime_;  // stands for the user's runtime folder
  std::ostringstream out_;
  std::vector<std::string> launched_;
  platform::fd::UniqueFd lock_;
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
  dir_.write("doctor-endpoint.json", R"({"pid":)" + std::to_string(::getpid()) + R"(,"url":"http://127.0.0.1:3011/"})");
  dir_.write("doctor-nonce.json", R"({"nonce":""})");
  ASSERT_TRUE(doctor(true).ok());
  EXPECT_EQ(out_.str(), "http://127.0.0.1:3011//doctor#n=\n");
}

TEST_F(DoctorTest, BadEndpointFiles) {
  const std::string missing_text = "il servizio Vesk non risulta in esecuzione (" +
                                   (dir_ / "doctor-endpoint.json").string() +
                                   ": No such file or directory). Avvialo e riprova.";
  release_lock();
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

// Files an earlier run left (after a stop, or with the page since switched
// off) name an address nobody answers: it is never printed, and the error
// says which of the three holds.
TEST_F(DoctorTest, ADeadAddressIsNeverPrintedAndTheErrorSaysWhy) {
  dir_.write("doctor-endpoint.json", kEndpoint);
  dir_.write("doctor-nonce.json", kNonce);
  answers_ = false;
  const std::string dead = (dir_ / "doctor-endpoint.json").string() + ": http://127.0.0.1:3011 non risponde";
  release_lock();

  // The agent is gone: its lock is free (the id in the file stays).
  auto stopped = doctor(true);
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(stopped.error().is(DoctorErrc::NotRunning));
  EXPECT_EQ(stopped.error().message(), "il servizio Vesk non risulta in esecuzione (" +
                                           (dir_ / "doctor-endpoint.json").string() +
                                           ": il processo che l'ha scritto non c'e' piu'). Avvialo e riprova.");
  EXPECT_EQ(out_.str(), "");

  // An agent holds the folder (this process stands for it): its page is off.
  hold_lock();
  auto off = doctor(true);
  EXPECT_EQ(checked_, std::vector<std::string>{"http://127.0.0.1:3011"});
  ASSERT_FALSE(off.ok());
  EXPECT_TRUE(off.error().is(DoctorErrc::PageOff));
  EXPECT_EQ(off.error().message(), "l'agent e' in esecuzione (pid " + std::to_string(::getpid()) +
                                       ") ma la sua pagina di diagnosi e' spenta (VESK_DOCTOR_DISABLED=1) o non "
                                       "risponde (" + dead + ").");
  std::filesystem::remove(dir_ / "doctor-endpoint.json");
  auto off_without_file = doctor(true);
  EXPECT_TRUE(off_without_file.error().is(DoctorErrc::PageOff)) << off_without_file.error().message();

  // The process that wrote the file is gone, whoever holds its port now.
  answers_ = true;
  release_lock();
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  dir_.write("doctor-endpoint.json", R"({"pid":)" + std::to_string(gone) + R"(,"url":"http://127.0.0.1:3011"})");
  auto reused = doctor(true);
  ASSERT_FALSE(reused.ok());
  EXPECT_TRUE(reused.error().is(DoctorErrc::NotRunning)) << reused.error().message();

  // A process that runs but is not the agent holding the folder (its id
  // taken again, or a file without one), whoever answers on the port: the
  // address and its nonce are never printed.
  dir_.write("agent.lock", "1\n");
  for (const std::string& endpoint : {std::string(R"({"pid":1,"url":"http://127.0.0.1:3011"})"),
                                      std::string(R"({"url":"http://127.0.0.1:3011"})"), kEndpoint}) {
    dir_.write("doctor-endpoint.json", endpoint);
    auto other = doctor(true);
    ASSERT_FALSE(other.ok()) << endpoint << " printed " << out_.str();
    EXPECT_TRUE(other.error().is(DoctorErrc::NotRunning)) << other.error().message();
    EXPECT_EQ(out_.str(), "");
  }

  // No state folder where this command looks.
  auto moved = run_doctor(dir_ / "gone" / "h.json", true, out_, open_with_xdg_open, std::nullopt,
                          [](const std::string&) { return true; });
  ASSERT_FALSE(moved.ok());
  EXPECT_TRUE(moved.error().is(DoctorErrc::Moved));
  EXPECT_EQ(moved.error().message(), "nessuna cartella di stato dell'agent in " + (dir_ / "gone").string() +
                                         ": il servizio tiene il suo stato altrove (ProgramData o HEALTH_FILE del "
                                         "servizio diversi da quelli di questo comando).");
  EXPECT_EQ(out_.str(), "");
}

// The service may keep its health file (HEALTH_FILE) away from its state
// folder, where its lock is: the endpoint file names the lock its writer
// holds, and that lock, wherever it is, says whether the writer still runs.
TEST_F(DoctorTest, TheWriterIsTheHolderOfTheLockItsEndpointFileNames) {
  release_lock();
  std::filesystem::remove(dir_ / "agent.lock");
  const auto state_lock = program_data_.write("Vesk/HostAgent/agent.lock", std::to_string(::getpid()) + "\n");
  platform::fd::UniqueFd held(::open(state_lock.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  struct stat st {};
  ASSERT_EQ(::stat(state_lock.c_str(), &st), 0);
  const std::string lock = R"({"file":")" + state_lock.string() + R"(","id":")" + platform::fs::lock_table_id(st) + R"("})";
  dir_.write("doctor-endpoint.json", R"({"lock":)" + lock + R"(,"pid":)" + std::to_string(::getpid()) +
                                         R"(,"port":3011,"url":"http://127.0.0.1:3011"})");
  dir_.write("doctor-nonce.json", kNonce);
  ASSERT_TRUE(doctor(true).ok());
  EXPECT_EQ(out_.str(), "http://127.0.0.1:3011/doctor#n=ddoc_abc123\n");

  // The page switched off: the agent holding the state folder is found there.
  std::filesystem::remove(dir_ / "doctor-endpoint.json");
  auto off = doctor(true);
  ASSERT_FALSE(off.ok());
  EXPECT_TRUE(off.error().is(DoctorErrc::PageOff)) << off.error().message();

  // The lock the file names is free: its writer is gone, whoever holds a
  // lock beside the health file now.
  dir_.write("doctor-endpoint.json", R"({"lock":)" + lock + R"(,"pid":)" + std::to_string(::getpid()) +
                                         R"(,"url":"http://127.0.0.1:3011"})");
  held = platform::fd::UniqueFd();
  hold_lock();
  auto gone = doctor(true);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "l'agent e' in esecuzione (pid " + std::to_string(::getpid()) +
                                        ") ma la sua pagina di diagnosi e' spenta (VESK_DOCTOR_DISABLED=1) o non "
                                        "risponde (" + (dir_ / "doctor-endpoint.json").string() +
                                        ": il processo che l'ha scritto non c'e' piu').");
  release_lock();
  gone = doctor(true);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().is(DoctorErrc::NotRunning)) << gone.error().message();
  EXPECT_EQ(out_.str(), "");
}

// Whoever may write in the health file's folder could put files there that
// name the running agent's lock and an address of their own, where the
// nonce would go: only files of the lock's owner, the agent's user, count.
TEST_F(DoctorTest, OnlyFilesOfTheAgentsUserAreTaken) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can hand a file to another user";
  const uid_t kOther = testing::own_test_uid(0);
  dir_.write("doctor-endpoint.json", kEndpoint);
  dir_.write("doctor-nonce.json", kNonce);
  ASSERT_EQ(::chown((dir_ / "doctor-nonce.json").c_str(), kOther, kOther), 0);
  ASSERT_TRUE(doctor(true).ok());
  EXPECT_EQ(out_.str(), "http://127.0.0.1:3011/doctor\n");

  ASSERT_EQ(::chown((dir_ / "doctor-endpoint.json").c_str(), kOther, kOther), 0);
  checked_.clear();
  auto forged = doctor(true);
  ASSERT_FALSE(forged.ok());
  EXPECT_TRUE(forged.error().is(DoctorErrc::PageOff)) << forged.error().message();
  EXPECT_EQ(forged.error().message(),
            "l'agent e' in esecuzione (pid " + std::to_string(::getpid()) +
                ") ma la sua pagina di diagnosi e' spenta (VESK_DOCTOR_DISABLED=1) o non risponde (" +
                (dir_ / "doctor-endpoint.json").string() + ": non l'ha scritto l'agent (e' dell'uid " +
                std::to_string(kOther) + ", l'agent e' l'uid 0)).");
  EXPECT_TRUE(checked_.empty()) << "the address of a file of anybody else's was tried";
  EXPECT_EQ(out_.str(), "");
}

// A folder where no agent ever started (no lock file there or in the state
// folder this command resolves), as a service with ProgramData moved leaves
// the default one, says the state is elsewhere, not that nothing runs.
TEST_F(DoctorTest, AFolderWhereNoAgentEverStartedIsNamedAsMoved) {
  release_lock();
  std::filesystem::remove(dir_ / "agent.lock");
  auto moved = doctor(true);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().message(), "nessuna cartella di stato dell'agent in " + dir_.path().string() +
                                         ": il servizio tiene il suo stato altrove (ProgramData o HEALTH_FILE del "
                                         "servizio diversi da quelli di questo comando).");
  // An agent started there once and stopped: not running.
  dir_.write("agent.lock", "1\n");
  auto stopped = doctor(true);
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(stopped.error().is(DoctorErrc::NotRunning)) << stopped.error().message();
}

// A user who may not enter the agent's folder hears that, not that the
// state is elsewhere.
TEST_F(DoctorTest, AFolderThisUserMayNotEnterIsNamedWithThePermission) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the command as another user";
  const uid_t kUser = vesk::testing::own_test_uid(1);
  const std::filesystem::path closed = dir_ / "closed";
  std::filesystem::create_directory(closed);
  ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const std::string expected = "questo utente non ha il permesso di entrare nella cartella di stato " +
                               closed.string() +
                               " (Permission denied): esegui il comando come l'utente del servizio o come "
                               "amministratore.";
  EXPECT_TRUE(vesk::testing::run_as_user(kUser, kUser, [&] {
    std::ostringstream out;
    Result<void> denied = run_doctor(closed / "health.json", true, out, {}, std::nullopt, [](const std::string&) {
      return true;
    });
    if (denied.ok() || !denied.error().is(DoctorErrc::Denied) || denied.error().message() != expected) {
      std::fprintf(stderr, "%s\n", denied.ok() ? "ok" : denied.error().message().c_str());
      return false;
    }
    return true;
  }));
}

TEST(DoctorAddressCheck, OnlyALoopbackPortThatIsListenedOnAnswers) {
  vesk::testing::LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  const std::string port = listener.port();
  EXPECT_TRUE(answers_on_loopback("http://127.0.0.1:" + port));
  EXPECT_TRUE(answers_on_loopback("HTTPS://127.0.0.1:" + port + "/"));
  listener.close();
  EXPECT_FALSE(answers_on_loopback("http://127.0.0.1:" + port));
  for (const char* other : {"http://localhost:3011", "http://10.0.0.1:3011", "http://127.0.0.1:", "http://127.0.0.1:0",
                            "http://127.0.0.1:99999", "http://127.0.0.1:+80", "file:///etc/passwd"}) {
    EXPECT_FALSE(answers_on_loopback(other)) << other;
  }
}

TEST_F(DoctorTest, OpeningTheBrowserHandsOverTheNonceInAPrivatePageNeverInAnArgument) {
  dir_.write("doctor-endpoint.json", kEndpoint);
  dir_.write("doctor-nonce.json", kNonce);
  ASSERT_TRUE(doctor(false).ok());
  const std::filesystem::path page = runtime_ / "vesk-doctor.html";
  EXPECT_EQ(launched_, std::vector<std::string>{page.string()});
  struct stat st {};
  ASSERT_EQ(::stat(page.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string html = TempDir::read(page).value_or("");
  EXPECT_NE(html.find("<meta http-equiv=\"refresh\" content=\"0; url='http://127.0.0.1:3011/doctor#n=ddoc_abc123'\">"),
            std::string::npos)
      << html;
  EXPECT_EQ(out_.str(), "Diagnosi aperta nel browser: http://127.0.0.1:3011/doctor\n");
}

// The page goes only where no other user can read it.
TEST(DoctorRedirectPage, GoesIntoAPrivateFolderOnly) {
  TempDir runtime;
  TempDir open_folder;
  ::chmod(open_folder.path().c_str(), 0755);
  TempDir holder;
  const auto link = holder.path() / "link";
  std::filesystem::create_directory_symlink(runtime.path(), link);
  std::filesystem::create_directory(runtime.path() / "sub");
  struct Case {
    std::optional<std::filesystem::path> runtime_dir;
    bool used;
  };
  // The system takes "link/", "link/.", "link/sub/.." and the like through
  // the link to its target: each must still be seen as the link it is.
  const std::string l = link.string();
  const std::string r = runtime.path().string();
  const Case cases[] = {
      {runtime.path(), true},      {std::nullopt, false},
      {open_folder.path(), false}, {link, false},
      {"relative/run", false},     {holder.path() / "missing", false},
      {l + "/", false},            {l + "//", false},
      {l + "/.", false},           {l + "/./", false},
      {l + "//.", false},          {l + "/sub/..", false},
      {r + "/", true},             {r + "/.", true},
      {r + "/sub/..", true},
  };
  for (const auto& c : cases) {
    const std::string name = c.runtime_dir.value_or("<unset>").string();
    auto page = write_redirect_page(c.runtime_dir, "http://127.0.0.1:3011/doctor#n=ddoc_1");
    ASSERT_TRUE(page.ok()) << name;
    const std::filesystem::path folder = page->parent_path();
    if (c.used) {
      EXPECT_EQ(folder, runtime.path()) << name;
    } else {
      EXPECT_EQ(folder.parent_path(), "/tmp") << name;
      EXPECT_TRUE(folder.filename().string().starts_with("vesk-doctor-")) << name;
    }
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << name;
    EXPECT_EQ(st.st_mode & 077, 0u) << name;
    ASSERT_EQ(::lstat(page->c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    if (!c.used) std::filesystem::remove_all(folder);
  }
}

TEST(DoctorRedirectPage, AddressCannotLeaveItsAttribute) {
  TempDir runtime;
  auto page = write_redirect_page(runtime.path(), "http://127.0.0.1:3011/doctor#n=a'\"><script>&x y");
  ASSERT_TRUE(page.ok());
  const std::string html = TempDir::read(*page).value_or("");
  const std::string url = "http://127.0.0.1:3011/doctor#n=a%27%22%3E%3Cscript%3E&amp;x%20y";
  EXPECT_NE(html.find("content=\"0; url='" + url + "'\""), std::string::npos) << html;
  EXPECT_NE(html.find("<a href=\"" + url + "\">"), std::string::npos) << html;
  EXPECT_EQ(html.find("<script"), std::string::npos) << html;
}

TEST_F(DoctorTest, OnlyWebAddressesReachTheLauncher) {
  for (const char* url : {"file:///etc/passwd", "--help", "javascript:alert(1)", "xdg-settings"}) {
    dir_.write("doctor-endpoint.json", std::string(R"({"url":")") + url + "\"}");
    auto r = doctor(false);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error().message().rfind("impossibile aprire il browser: ", 0), 0u);
    EXPECT_TRUE(launched_.empty()) << url;
  }
  dir_.write("doctor-endpoint.json", R"({"pid":)" + std::to_string(::getpid()) + R"(,"url":"HTTPS://127.0.0.1:3011"})");
  EXPECT_TRUE(doctor(false).ok());
}

TEST_F(DoctorTest, LauncherFailureIsReported) {
  dir_.write("doctor-endpoint.json", kEndpoint);
  auto r = run_doctor(
      health(), false, out_,
      [](const std::string&) -> Result<void> { return Error(DoctorErrc::Browser, "No such file or directory"); },
      std::nullopt, [](const std::string&) { return true; });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "impossibile aprire il browser: No such file or directory");
  EXPECT_EQ(out_.str(), "");
}

TEST_F(DoctorTest, XdgOpenReceivesThePageAsOneArgumentWithDefaultSignals) {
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
  const auto answering = [](const std::string&) { return true; };
  ASSERT_TRUE(run_doctor(health(), false, out, open_with_xdg_open, runtime_.path(), answering).ok());
  ::sigaction(SIGPIPE, &previous, nullptr);
  for (int i = 0; i < 500 && !std::filesystem::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string recorded = TempDir::read(record).value_or("");
  const std::size_t sig_ign = recorded.find("SigIgn:");
  ASSERT_NE(sig_ign, std::string::npos) << recorded;
  // The nonce is readable by every local user in an argument list: only the
  // owner-only page that holds it is named there.
  const std::string page = (runtime_ / "vesk-doctor.html").string();
  EXPECT_EQ(recorded.substr(0, sig_ign), "1\n" + page + "\n");
  EXPECT_EQ(recorded.find("ddoc_"), std::string::npos);
  EXPECT_NE(TempDir::read(page).value_or("").find("http://127.0.0.1:3011/doctor#n=ddoc_$(touch%20pwned);x"),
            std::string::npos);
  const auto ignored = std::stoull(recorded.substr(sig_ign + 7), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);

  ScopedEnv no_launcher("PATH", bin.path().string() + "/empty");
  auto r = run_doctor(health(), false, out, open_with_xdg_open, runtime_.path(), answering);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "impossibile aprire il browser: No such file or directory");
}

// `doctor` ends right after it hands the page to the opener: the opener
// (and the browser it starts) goes on after that, nothing ends it.
TEST_F(DoctorTest, TheOpenerOutlivesTheDoctorThatStartedIt) {
  TempDir bin;
  const auto marker = bin / "outlived";
  // Waits until the doctor has gone, then says so; for ten seconds at most,
  // so that nothing of this test outlives it. The doctor's pid comes in the
  // environment it hands on: $PPID is read when the shell starts, and a
  // doctor that ended before that leaves it naming whoever took the shell
  // in, which never goes.
  const auto script = bin.write("xdg-open", "#!/bin/sh\ni=0\nwhile kill -0 \"$DOCTOR\" 2>/dev/null && [ $i -lt 200 ]; do\n"
                                            "  sleep 0.05; i=$((i + 1))\ndone\n"
                                            "kill -0 \"$DOCTOR\" 2>/dev/null || : > '" + marker.string() + "'\n");
  ::chmod(script.c_str(), 0755);
  ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  const pid_t doctor = ::fork();
  ASSERT_GE(doctor, 0);
  if (doctor == 0) {
    ::setenv("DOCTOR", std::to_string(::getpid()).c_str(), 1);
    ::_exit(open_with_xdg_open("http://127.0.0.1:1/doctor").ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(doctor, &status, 0), doctor);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the opener did not start";
  for (int i = 0; i < 1000 && !std::filesystem::exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(std::filesystem::exists(marker)) << "the opener ended with the doctor";
}

TEST(DoctorDefaultLocation, UsesTheResolvedHealthFile) {
  TempDir root;
  ScopedEnv program_data("ProgramData", root.path().string());
  state_paths::reset_legacy_decision_for_test();
  root.write("Vesk/HostAgent/doctor-endpoint.json",
             R"({"pid":)" + std::to_string(::getpid()) + R"(,"url":"http://127.0.0.1:4000"})");
  const auto lock_file = root.write("Vesk/HostAgent/agent.lock", std::to_string(::getpid()) + "\n");
  platform::fd::UniqueFd lock(::open(lock_file.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  std::ostringstream out;
  ASSERT_TRUE(run_doctor(std::nullopt, true, out, open_with_xdg_open, std::nullopt, [](const std::string&) {
                return true;
              }).ok());
  EXPECT_EQ(out.str(), "http://127.0.0.1:4000/doctor\n");
  state_paths::reset_legacy_decision_for_test();
}

}  // namespace
}  // namespace vesk::doctor

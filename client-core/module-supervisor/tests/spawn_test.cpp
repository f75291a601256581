// The module start against the real fake module: the checks before any
// process exists, what the process is started with, the manifest handshake,
// and what a successful start leaves behind.

#include "client-core/module-supervisor/spawn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <filesystem>
#include <fstream>

#include "base/digest/digest.h"
#include "client-core/module-supervisor/fingerprint.h"
#include "client-core/module-supervisor/tests/module_run_fixture.h"
#include "json/core/reader.h"
#include "tests/support/log_capture.h"
#include "tests/support/own_uid.h"
#include "tests/support/temp_dir.h"

namespace vesk::module_supervisor {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using asio::awaitable;
using namespace std::chrono_literals;
using test::fake_module_build;
using test::ModuleBuild;
using test::ModuleRunTest;

using test::parsed;

// Gives the start's outcome as text, so a failed comparison prints both statuses; success reads
// "ok".
std::string code_of(const Result<void>& r) { return r.ok() ? "ok" : std::string(failure_status(r.error())); }
std::string message_of(const Result<void>& r) { return r.ok() ? "" : r.error().message(); }

using SpawnTest = ModuleRunTest;

// The fake module reports its own environment, working folder and arguments through its log, so
// the checks read what the child really saw. Most expected counts are exactly one, so a line
// logged twice fails as much as a missing one.
TEST_F(SpawnTest, AStartedModuleRunsWithOnlyItsOwnVariablesInItsInstallFolder) {
  vesk::testing::LogCapture log;
  // Two of the four passed names are set and two unset, which shows that a name the agent lacks is
  // left out and not handed over empty. The token exists in the agent's environment and must not
  // turn up in the module's report.
  vesk::testing::ScopedEnv root("SystemRoot", "C:\\Windows");
  vesk::testing::ScopedEnv temp("TEMP", "/tmp/t");
  vesk::testing::ScopedEnv tmp("TMP", std::nullopt);
  vesk::testing::ScopedEnv drive_letter("SystemDrive", std::nullopt);
  vesk::testing::ScopedEnv token("VESK_BOOTSTRAP_TOKEN", "secret");
  ModuleBuild build = fake_module_build("envcheck.a");
  // These go into the signed manifest on disk, while the desired module below asks for no command
  // kinds: a manifest may declare more than is desired.
  build.command_kinds = {"data.query", "data.mutate"};
  build.operation_claims = {{"vesk:op.read", "query"}};
  // A byte order mark before the installed manifest is accepted.
  const stdfs::path folder = h.install_on_disk(build, "\xEF\xBB\xBF");
  // No artifacts are listed, as the build is already in its install folder.
  records::DesiredModule module = h.desired(build, {});
  module.module_config =
      parsed(R"({"echo_input":true,"script":[{"report":"env"},{"report":"cwd"},{"report":"args"}]})");
  const ModuleKey key = ModuleKey::of(module);

  drive([&]() -> awaitable<void> {
    auto started = co_await start(module);
    CO_ASSERT_OK(started);
    // Three script entries give three such lines. They come from the running child and may arrive
    // after the start has returned, so the counts below need this wait.
    co_await eventually([&] { return log.count("[module] ") >= 3; });
  });

  // Nothing but the module's own variables and those of the four names the agent has.
  EXPECT_EQ(log.count("[module] SystemRoot=C:\\Windows\\nTEMP=/tmp/t\\nVESK_MODULE_ID=envcheck.a\\n"
                      "VESK_MODULE_VERSION=1.0.0 module=envcheck.a level=Info"),
            1)
      << log.text();
  // A process sees its working folder with links resolved, so the expected path is resolved too; a
  // temp folder reached through a link would not match otherwise.
  EXPECT_EQ(log.count("[module] " + stdfs::canonical(folder).string() + " module=envcheck.a"), 1);
  EXPECT_EQ(log.count("[module]  module=envcheck.a"), 1);  // no arguments
  // The start message came first, with the module configuration.
  EXPECT_EQ(log.count(R"([module stderr] input: {"type":"start","config":{"echo_input":true,)"), 1);
  EXPECT_EQ(log.count("module spawned + handshaked module=envcheck.a version=1.0.0 pid="), 1);
}

// Compares the record and the health entry of a fresh run with their sources: some values follow
// the manifest, others the desired module.
TEST_F(SpawnTest, ASuccessfulStartRecordsTheRunningModule) {
  ModuleBuild build = fake_module_build("acme.scale");
  build.command_kinds = {"data.query", "data.mutate"};
  build.operation_claims = {{"vesk:op.read", "query"}, {"vesk:op.write", "mutate"}};
  h.install_on_disk(build);
  records::DesiredModule module = h.desired(build, {});
  // The manifest declares both kinds, but only one is desired, here listed twice. The record must
  // hold the desired list unchanged, with the repeat kept and data.query absent, while the
  // operation claims are all those of the build.
  module.command_kinds = {"data.mutate", "data.mutate"};
  const ModuleKey key = ModuleKey::of(module);

  drive([&]() -> awaitable<void> {
    auto started = co_await start(module);
    CO_ASSERT_OK(started);
    auto record = running(key);
    CO_ASSERT(record != nullptr);
    EXPECT_EQ(record->version, "1.0.0");
    EXPECT_EQ(record->served_command_kinds, (std::vector<std::string>{"data.mutate", "data.mutate"}));
    EXPECT_EQ(record->operation_claims, build.operation_claims);
    EXPECT_EQ(record->fingerprint, desired_fingerprint(module));
    CO_ASSERT(record->pid.has_value());
    EXPECT_GT(*record->pid, 0);
    EXPECT_TRUE(record->in_flight->entries.empty());
    EXPECT_FALSE(record->input.is_closed());
    EXPECT_FALSE(record->io_task.finished());
    EXPECT_FALSE(record->shutdown->pending());
    const auto entry = status_of(key);
    CO_ASSERT(entry.has_value());
    // The time is the harness clock's starting instant, 1748779200000 ms, since this test does not
    // advance the clock.
    EXPECT_EQ(*entry, (ModuleHealthEntry{"running", "1.0.0", std::nullopt, "2025-06-01T12:00:00Z", true, 0, 0,
                                         "acme.scale", "p1"}));
  });
}

// Ends the run by aborting its session task, not by asking for a shutdown, and shows that the
// child process ends with the task.
TEST_F(SpawnTest, AbortingTheSessionEndsTheModule) {
  records::DesiredModule module = install("acme.scale", parsed(R"({"on_input_end":"wait"})"));
  drive([&]() -> awaitable<void> {
    auto started = co_await start(module);
    CO_ASSERT_OK(started);
    auto record = running(ModuleKey::of(module));
    CO_ASSERT(record != nullptr);
    const pid_t pid = *record->pid;
    // The abort only asks for the end; the join waits for it. The two checks that follow would
    // race with the cleanup if they came before the join.
    record->io_task.abort();
    auto joining = record->io_task.join();
    co_await std::move(joining);
    EXPECT_TRUE(record->io_task.finished());
    // Gone and reaped: no such process any more.
    EXPECT_NE(::kill(pid, 0), 0);
  });
}

// The module id selects how the fake module spoils the handshake. Each run checks status, exact
// message, the absence of a running record and the absence of a child process.
TEST_F(SpawnTest, HandshakeFailuresEndTheProcessFirst) {
  struct Case {
    std::string id;
    std::string message;
  };
  // All six share one status, so the message tells them apart. A readable message of the wrong
  // kind has its own text, while an exit and unreadable output share one, as neither yields a
  // manifest to judge. The last three do send a manifest, refused because its event kind, id or
  // version is not the desired one.
  const Case cases[] = {
      {"handshake-log-first", "first message was not Manifest \u2014 killed"},
      {"handshake-exit", "child closed/garbled stdout before Manifest"},
      {"handshake-garbled", "child closed/garbled stdout before Manifest"},
      {"handshake-claims-vesk-x",
       "manifest exceeds desired grants: eventKind 'vesk:x' not granted by the desired module set"},
      {"handshake-wrong-id.a", "manifest exceeds desired grants: module id 'handshake-wrong-id.a-other' != desired "
                               "'handshake-wrong-id.a'"},
      {"handshake-wrong-version",
       "manifest exceeds desired grants: version '1.0.0-other' != desired '1.0.0'"},
  };
  for (const Case& c : cases) {
    records::DesiredModule module = install(c.id);
    drive([&]() -> awaitable<void> {
      auto started = co_await start(module);
      EXPECT_EQ(code_of(started), "handshake_failed") << c.id;
      EXPECT_EQ(message_of(started), c.message) << c.id;
      EXPECT_EQ(running(ModuleKey::of(module)), nullptr);
    });
    // The process is gone before the start reports.
    errno = 0;
    // With WNOHANG a child still running would give 0, and one that exited uncollected would give
    // its pid. Only a process without children gets -1 and ECHILD, so the check also relies on the
    // test process having no other child.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << c.id;
    EXPECT_EQ(errno, ECHILD) << c.id;
  }
  EXPECT_FALSE(status_of({"handshake-exit", "p1"}).has_value());  // the pass records failures, not the start
}

// Runs the start beside the test body, so the body can move the fake clock while the start waits;
// ten real seconds never pass.
TEST_F(SpawnTest, ASilentModuleIsEndedAfterTenSeconds) {
  records::DesiredModule module = install("handshake-silent");
  drive([&]() -> awaitable<void> {
    // Written by the detached run through a reference. It stays empty until the start returns, so
    // having a value means the start is over.
    std::optional<Result<void>> result;
    auto run = [&]() -> awaitable<void> {
      auto starting = spawn_module(sup, module);
      result.emplace(co_await std::move(starting));
    };
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, run, asio::detached);
    // The clock may move only once the start sleeps on it. Advanced sooner, the nine seconds would
    // be gone before the limit began to count.
    EXPECT_TRUE(co_await eventually([&] { return h.sleeper.sleeping() > 0; }));
    h.sleeper.advance(9s);
    // A short real wait gives an end that comes too early the chance to show itself.
    co_await eventually([&] { return result.has_value(); }, 100ms);
    EXPECT_FALSE(result.has_value());
    // Nine and one make ten, so the limit is reached exactly here.
    h.sleeper.advance(1s);
    EXPECT_TRUE(co_await eventually([&] { return result.has_value(); }));
    EXPECT_EQ(code_of(*result), "handshake_failed");
    EXPECT_EQ(message_of(*result), "Manifest handshake timeout");
  });
}

// A module that answers the handshake but never reads its input cannot take
// a start message larger than the pipe holds: the write gives up with the
// handshake's time, and the process is gone.
TEST_F(SpawnTest, AStartMessageTheModuleNeverReadsEndsWithTheHandshakeTime) {
  records::DesiredModule module = install("handshake-deaf");
  // The filler is 262144 bytes, well above the 65536 a Linux pipe usually holds. A small message
  // would fit into the pipe, and the write would succeed with nobody reading.
  module.module_config = json::Object{{"filler", std::string(256 * 1024, 'x')}};
  drive([&]() -> awaitable<void> {
    std::optional<Result<void>> result;
    auto run = [&]() -> awaitable<void> {
      auto starting = spawn_module(sup, module);
      result.emplace(co_await std::move(starting));
    };
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, run, asio::detached);
    EXPECT_TRUE(co_await eventually([&] { return h.sleeper.sleeping() > 0; }));
    // Time for the real process to hand over its manifest; the fake clock
    // stands still meanwhile.
    co_await eventually([&] { return false; }, 500ms);
    // The manifest has to be in before the ten seconds run out; otherwise the start would end as a
    // handshake timeout, under another status than the one expected below.
    h.sleeper.advance(9s);
    co_await eventually([&] { return result.has_value(); }, 100ms);
    EXPECT_FALSE(result.has_value());
    h.sleeper.advance(1s);
    CO_ASSERT(co_await eventually([&] { return result.has_value(); }));
    // Not handshake_failed as for a silent module: the manifest was accepted, and what failed is
    // sending the start message.
    EXPECT_EQ(code_of(*result), "spawn_failed");
    EXPECT_EQ(message_of(*result),
              "failed to send Start: not taken within the handshake time (the module does not read its input)");
    // An accepted manifest alone does not make a module count as running.
    EXPECT_EQ(running({"handshake-deaf", module.project_id}), nullptr);
  });
}

// A check that fails before any process is started; `prepare` breaks the
// installed module of `module` in one way.
struct CheckCase {
  std::string name;
  // Called once the good build is on disk and its desired module is made, and may change either.
  // It gets the version folder, so the module folder and the modules root are its first and second
  // parent.
  std::function<void(const stdfs::path& folder, records::DesiredModule& module)> prepare;
  std::string code;
  std::string message;  // its beginning; "…/modules" stands for the modules root
  bool needs_root = false;  // only root can give a file away
};

// Each row begins with the same valid install and spoils one thing, so status and message show
// which check refused it.
TEST_F(SpawnTest, ChecksBeforeTheStartRefuseAnUnsafeOrForeignInstall) {
  const ModuleBuild good = fake_module_build("acme.scale");
  // The value the build's manifest pins, used below to tell it from the digest computed from the
  // file.
  const std::string digest = sha256_hex(good.binary);
  // Sets the whole mode instead of adding bits. The rows use 0770, where bit 020 lets the group
  // write, and 0757, where the group cannot write but bit 002 lets others, so each bit is refused
  // by itself.
  const auto chmod_to = [](const stdfs::path& p, unsigned mode) {
    stdfs::permissions(p, stdfs::perms(mode), stdfs::perm_options::replace);
  };
  const std::vector<CheckCase> cases = {
      {"a capital in the id, without touching the disk",
       [](const stdfs::path&, records::DesiredModule& m) { m.module_id = "Acme.scale"; }, "quarantined",
       "unsafe module id/version 'Acme.scale'/'1.0.0'"},
      {"an empty version", [](const stdfs::path&, records::DesiredModule& m) { m.version = ""; }, "quarantined",
       "unsafe module id/version 'acme.scale'/''"},
      {"no install folder", [](const stdfs::path&, records::DesiredModule& m) { m.version = "9.9.9"; },
       "module_not_installed", "…/modules/acme.scale/9.9.9 not present (no signed artifact installed for this host "
                               "\u2014 never fetch-and-run)"},
      {"an install folder linked to outside the modules root",
       [&](const stdfs::path& folder, records::DesiredModule&) {
         // The moved folder keeps its valid files and the link still reaches them under the
         // expected path, so only their real location is a reason to refuse.
         const stdfs::path outside = h.dir / "outside";
         stdfs::rename(folder, outside);
         stdfs::create_directory_symlink(outside, folder);
       },
       "quarantined", "install dir escapes modules root"},
      {"a symlinked entrypoint, even inside the install folder",
       [](const stdfs::path& folder, records::DesiredModule&) {
         // The link leads to the genuine binary beside it. Content and location are both right, so
         // the refusal is for being a link.
         stdfs::rename(folder / "fake-module", folder / "real-module");
         stdfs::create_symlink("real-module", folder / "fake-module");
       },
       "quarantined", "entrypoint is not a regular file (symlink rejected)"},
      {"a FIFO in the entrypoint's place",
       [](const stdfs::path& folder, records::DesiredModule&) {
         stdfs::remove(folder / "fake-module");
         // Opening a FIFO for reading normally blocks until a writer comes, so a start that did
         // this before looking at the file's kind would hang. Mode 0700 keeps the writable check
         // out of the result.
         ASSERT_EQ(::mkfifo((folder / "fake-module").c_str(), 0700), 0);
       },
       "quarantined", "entrypoint is not a regular file (symlink rejected)"},
      {"a folder in the entrypoint's place",
       [](const stdfs::path& folder, records::DesiredModule&) {
         stdfs::remove(folder / "fake-module");
         stdfs::create_directory(folder / "fake-module");
       },
       "quarantined", "entrypoint is not a regular file (symlink rejected)"},
      {"no entrypoint", [](const stdfs::path& folder, records::DesiredModule&) { stdfs::remove(folder / "fake-module"); },
       "module_not_installed", "entrypoint missing: No such file or directory"},
      {"one flipped byte",
       [](const stdfs::path& folder, records::DesiredModule&) {
         // Opened for reading and writing without truncation, so the size stays and only the byte
         // at offset 1000 changes. Flipping the lowest bit gives a different value whatever the
         // byte was: 0x41 becomes 0x40.
         std::fstream f(folder / "fake-module", std::ios::in | std::ios::out | std::ios::binary);
         f.seekg(1000);
         char c = 0;
         f.get(c);
         // Reading moved the position on by one, so it is set back; a file stream also needs a
         // seek between a read and a write.
         f.seekp(1000);
         f.put(static_cast<char>(c ^ 1));
       },
       "hash_mismatch", "binary sha256 "},
      {"a group-writable entrypoint",
       [&](const stdfs::path& folder, records::DesiredModule&) { chmod_to(folder / "fake-module", 0770); },
       "quarantined", "entrypoint is writable by group or others"},
      {"a world-writable install folder", [&](const stdfs::path& folder, records::DesiredModule&) { chmod_to(folder, 0757); },
       "quarantined", "folder '…/modules/acme.scale/1.0.0' is writable by group or others"},
      {"a group-writable module folder",
       [&](const stdfs::path& folder, records::DesiredModule&) { chmod_to(folder.parent_path(), 0770); },
       "quarantined", "folder '…/modules/acme.scale' is writable by group or others"},
      {"a group-writable modules root",
       [&](const stdfs::path& folder, records::DesiredModule&) { chmod_to(folder.parent_path().parent_path(), 0770); },
       "quarantined", "folder '…/modules' is writable by group or others"},
      {"an entrypoint of another user",
       [](const stdfs::path& folder, records::DesiredModule&) {
         // Giving a file away takes root, so this row is marked for root and skipped for other
         // users.
         const uid_t other = testing::own_test_uid(0);
         ASSERT_EQ(::chown((folder / "fake-module").c_str(), other, other), 0);
       },
       "quarantined", "entrypoint is not owned by the agent's user or root", true},
      {"an unreadable manifest",
       [](const stdfs::path& folder, records::DesiredModule&) { stdfs::remove(folder / "module-manifest.json"); },
       "module_not_installed", "manifest missing: No such file or directory"},
      // Read like any file others may place: a link is not followed (this
      // one would be read without end) and the size is capped.
      {"a manifest that is a link to an endless device",
       [](const stdfs::path& folder, records::DesiredModule&) {
         stdfs::remove(folder / "module-manifest.json");
         stdfs::create_symlink("/dev/zero", folder / "module-manifest.json");
       },
       "module_not_installed", "manifest missing: symbolic link not followed"},
      {"a manifest larger than an install takes",
       [](const stdfs::path& folder, records::DesiredModule&) {
         // One byte above the cap of 1048576. Blanks alone would not parse either, so the message
         // shows that the size is judged first.
         std::ofstream(folder / "module-manifest.json", std::ios::trunc) << std::string(1048577, ' ');
       },
       "module_not_installed", "manifest missing: larger than 1048576 bytes"},
      {"a manifest that is no record",
       [](const stdfs::path& folder, records::DesiredModule&) {
         // Valid JSON with too few members: it can be read, then fails as a record, under another
         // status than a manifest that cannot be read.
         std::ofstream(folder / "module-manifest.json", std::ios::trunc) << "{\"schemaVersion\":1}";
       },
       "signature_invalid", "manifest malformed: "},
      {"another origin",
       [](const stdfs::path&, records::DesiredModule& m) { m.origin = "project"; }, "signature_invalid",
       "manifest origin 'platform' != assignment origin 'project'"},
      {"a desired capability the manifest does not declare",
       [](const stdfs::path&, records::DesiredModule& m) { m.capability_refs = {"vesk:cap.print"}; },
       "signature_invalid", "desired capabilityRef 'vesk:cap.print' not declared by the signed manifest"},
      {"a desired command kind the manifest does not declare",
       [](const stdfs::path&, records::DesiredModule& m) { m.command_kinds = {"data.query"}; }, "signature_invalid",
       "desired commandKind 'data.query' not declared by the signed manifest"},
  };

  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    // Rows leave changed modes and links behind, so each installs anew. Removing the modules root
    // deletes a link in it but not the link's target, hence the separate removal of the outside
    // folder.
    stdfs::remove_all(h.modules_root);
    stdfs::remove_all(h.dir / "outside");
    const stdfs::path folder = h.install_on_disk(good);
    records::DesiredModule module = h.desired(good, {});
    c.prepare(folder, module);
    // A capture for each row keeps the count below to this row's start.
    vesk::testing::LogCapture log;
    drive([&]() -> awaitable<void> {
      auto started = co_await start(module);
      EXPECT_EQ(code_of(started), c.code);
      const std::string message = message_of(started);
      const std::string modules = h.modules_root.string();
      std::string expected = c.message;
      // The temp folder's path is known only at run time, so it is filled in here. The length
      // counts bytes: in UTF-8 the ellipsis takes three, with the eight of "/modules" eleven.
      if (const auto at = expected.find("…/modules"); at != std::string::npos) {
        expected.replace(at, std::string("…/modules").size(), modules);
      }
      // Compared only as far as the row's text goes, since some rows leave out a tail such as a
      // computed digest.
      EXPECT_EQ(message.substr(0, expected.size()), expected);
      if (c.code == "hash_mismatch") {
        // The digest of what is on disk, then the pinned one.
        EXPECT_EQ(message.size(), std::string("binary sha256  != manifest ").size() + 128) << message;
        EXPECT_TRUE(message.ends_with(" != manifest " + digest)) << message;
      }
    });
    // Nothing was started, and nothing was recorded: the pass does both.
    EXPECT_EQ(log.count("module spawned"), 0);
    EXPECT_TRUE(sup->running.modules.empty());
  }
  // The rows share one health store, so a single look at the end covers them all.
  EXPECT_TRUE(h.health->try_snapshot()->empty());
}

// One valid install serves both parts, and only the supervisor's root key changes between them.
TEST_F(SpawnTest, VerificationFailuresKeepTheirOwnTexts) {
  const ModuleBuild good = fake_module_build("acme.scale");
  h.install_on_disk(good);
  const records::DesiredModule module = h.desired(good, {});

  // A manifest signed by another key: the signature error's own text.
  {
    // The blob on disk stays signed by the harness key; replacing the key it is checked against
    // has the same effect as a foreign signature.
    h.root_key = vesk::testing::Ed25519KeyPair().public_hex();
    // The key is copied into the configuration when a supervisor is built, so the change reaches
    // only a new one.
    sup = h.supervisor();
    drive([&]() -> awaitable<void> {
      auto started = co_await start(module);
      EXPECT_EQ(code_of(started), "signature_invalid");
      EXPECT_EQ(message_of(started), "signature mismatch");
    });
  }
  // No module root key in this build: fails closed.
  {
    h.root_key.clear();
    sup = h.supervisor();
    drive([&]() -> awaitable<void> {
      auto started = co_await start(module);
      EXPECT_EQ(code_of(started), "root_key_not_configured");
      EXPECT_EQ(message_of(started), "module root not provisioned \u2014 release fails closed");
    });
  }
}

}  // namespace
}  // namespace vesk::module_supervisor

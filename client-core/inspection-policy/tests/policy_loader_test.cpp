/*
 * Drives the loads against real files in a temporary directory and checks three things after each:
 * the result returned, the policy left in the handle and the lines logged. Most cases first put an
 * enabled policy in force, so that finding it disabled afterwards proves the load replaced it.
 * Expected messages are spelled out in full where the wording is fixed, and by their beginning
 * where the detail comes from the system.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "client-core/inspection-policy/policy_loader.h"
#include "client-core/inspection-policy/policy_reload_task.h"
#include "client-core/session/core_error.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_async.h"
#include "tests/support/temp_dir.h"

namespace vesk::inspection_policy {
namespace {

using testing::LogCapture;
using testing::TempDir;

// The part of the message after the reason, run of spaces included; it must match the loader's
// text byte for byte.
constexpr std::string_view kDisabledTail =
    "): ispezione DISABILITATA                  finche' il file non torna valido";

// The loads run as the session runs them: the file is read on a blocking
// pool and the result awaited.
runtime::BlockingPool& pool() {
  static runtime::BlockingPool blocking(1);
  return blocking;
}
Result<void> load(const std::filesystem::path& path, InspectionPolicyHandle& handle) {
  return testing::run_async(load_inspection_policy(pool(), path, handle));
}
void reload(const std::filesystem::path& path, InspectionPolicyHandle& handle) {
  testing::run_async(reload_inspection_policy(pool(), path, handle));
}
void start(const std::filesystem::path& path, InspectionPolicyHandle& handle) {
  testing::run_async(load_inspection_policy_at_start(pool(), path, handle));
}
// Puts a policy in force without a file, to stand for an earlier good load.
void put(InspectionPolicyHandle& handle, InspectionPolicy policy) { testing::run_async(handle.replace(std::move(policy))); }
InspectionPolicy in_force(const InspectionPolicyHandle& handle) { return testing::run_async(handle.snapshot()); }

// Differs from the disabled policy in the flag and in one command, so a load that cleared just the
// flag would still fail the comparison of whole policies.
InspectionPolicy enabled_policy() {
  InspectionPolicy p;
  p.enabled = true;
  p.allowed_commands = {"ipconfig"};
  return p;
}

TEST(InspectionPolicyLoad, MissingFileDisablesSilently) {
  TempDir dir;
  LogCapture logs;
  auto handle = new_inspection_policy_handle();
  // A new handle is already disabled; without this line the test would pass even if the load did
  // nothing.
  put(*handle, enabled_policy());
  ASSERT_TRUE(load(dir / "config.json", *handle).ok());
  EXPECT_EQ(in_force(*handle), InspectionPolicy::disabled());
  // A missing file is a normal state, so not even a warning may be logged.
  EXPECT_EQ(logs.text(), "");
}

TEST(InspectionPolicyLoad, UnusableFilesDisableWithTheExactReason) {
  struct Case {
    const char* content;
    const char* reason;
  };
  // The cases follow the loader's stages: text that does not parse, JSON without the member at its
  // root (an array around it does not count), then sections that do not read. 4294967296 is one
  // above the largest 32-bit value, while -1 and 2.5 are not unsigned integers at all.
  const Case cases[] = {
      {"{not json", "config non deserializzabile"},
      {"", "config non deserializzabile"},
      {R"({"other": 1})", "sezione `inspection` assente"},
      {R"([{"inspection": {"enabled": true}}])", "sezione `inspection` assente"},
      {R"({"inspection": null})", "sezione `inspection` non deserializzabile"},
      {R"({"inspection": {"max_per_minute": 4294967296}})",
       "sezione `inspection` non deserializzabile"},
      {R"({"inspection": {"max_per_minute": -1}})", "sezione `inspection` non deserializzabile"},
      {R"({"inspection": {"max_per_minute": 2.5}})", "sezione `inspection` non deserializzabile"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto path = dir.write("config.json", c.content);
    auto handle = new_inspection_policy_handle();
    put(*handle, enabled_policy());  // no earlier good policy survives
    Result<void> r = load(path, *handle);
    ASSERT_FALSE(r.ok()) << c.content;
    EXPECT_TRUE(r.error().is(session::CoreErrc::Unknown)) << c.content;
    // "unknown error: " is the prefix that goes with the error's kind; the loader itself supplies
    // the rest.
    EXPECT_EQ(r.error().message(), "unknown error: config d'ispezione non applicabile (" +
                                       std::string(c.reason) + std::string(kDisabledTail))
        << c.content;
    EXPECT_EQ(in_force(*handle), InspectionPolicy::disabled()) << c.content;
  }
}

TEST(InspectionPolicyLoad, UnreadableOrNonUtf8FileIsAnIoError) {
  TempDir dir;
  auto handle = new_inspection_policy_handle();
  put(*handle, enabled_policy());
  // The byte FF never occurs in UTF-8. The text around it is well-formed JSON, so the encoding
  // check has to be what refuses it, with an I/O error rather than a parse error.
  const auto bad = dir.write("config.json", "{\"inspection\": {\"allowed_commands\": \"\xFF\"}}");
  Result<void> r = load(bad, *handle);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(session::CoreErrc::Io));
  EXPECT_TRUE(r.error().message().starts_with("io error: ")) << r.error().message();
  EXPECT_FALSE(in_force(*handle).enabled);

  // Enabled again, since the first half left the handle disabled and would hide a second load that
  // changed nothing.
  put(*handle, enabled_policy());
  std::filesystem::create_directory(dir / "folder.json");
  r = load(dir / "folder.json", *handle);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("io error: ")) << r.error().message();
  EXPECT_FALSE(in_force(*handle).enabled);
}

// What sits at the configuration's name is read only when it is a regular
// file of sensible size; a named pipe answers at once, never holding up the
// reload task.
TEST(InspectionPolicyLoad, LinksPipesAndOversizedFilesAreIoErrors) {
  TempDir dir;
  // The link's target is a valid, enabled policy: if the link were followed, the load would
  // succeed and the checks below would fail.
  const auto real = dir.write("elsewhere.json", R"({"inspection": {"enabled": true}})");
  std::filesystem::create_symlink(real, dir / "link.json");
  const auto fifo = dir / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string big = R"({"inspection": {"enabled": true}})";
  // Spaces after the closing brace are legal JSON, so size is the sole ground for refusal. The
  // file is the limit plus the length of the object, just over 1048576 bytes.
  big.append(kConfigFileMaxBytes, ' ');
  dir.write("big.json", big);
  struct Case {
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {"link.json", "io error: symbolic link not followed"},
      {"fifo.json", "io error: not a regular file"},
      {"big.json", "io error: larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    auto handle = new_inspection_policy_handle();
    put(*handle, enabled_policy());
    // Runs on another thread so that a load stuck on the pipe shows up as a failure after 2
    // seconds instead of hanging the whole test run.
    auto pending = std::async(std::launch::async, [&] { return load(dir / c.name, *handle); });
    if (pending.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
      ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // frees the waiting read
      ADD_FAILURE() << c.name << ": the load waited on the file";
    }
    // Must come after the pipe has been freed, as get waits for the load to end. The lambda
    // borrows the handle, which stays alive until then.
    Result<void> r = pending.get();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().is(session::CoreErrc::Io)) << c.name;
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_FALSE(in_force(*handle).enabled) << c.name;
  }
}

TEST(InspectionPolicyLoad, ReadsTheSectionWithAByteOrderMarkAndIgnoresOtherKeys) {
  TempDir dir;
  // The first three bytes are the UTF-8 byte order mark, which the loader strips before parsing.
  // The commands use the single-text form, so the comma splitting is covered here too.
  const auto path = dir.write(
      "config.json",
      "\xEF\xBB\xBF{\"printer\": {\"x\": 1}, \"inspection\": {\"enabled\": true, "
      "\"allowed_commands\": \"ipconfig, ping\"}}");
  auto handle = new_inspection_policy_handle();
  ASSERT_TRUE(load(path, *handle).ok());
  const InspectionPolicy p = in_force(*handle);
  EXPECT_TRUE(p.enabled);
  EXPECT_EQ(p.allowed_commands, (std::vector<std::string>{"ipconfig", "ping"}));
  // The file gives no rate, so this is the section default.
  EXPECT_EQ(p.max_per_minute, 30u);
}

TEST(InspectionPolicyLoad, GenericPatternWarningOnlyWhenTheSetChanges) {
  TempDir dir;
  auto handle = new_inspection_policy_handle();
  LogCapture logs;
  const std::string warning = "pattern di diniego GENERICI";

  // "push" is 4 letters and generic; "git push" contains a space and is not, hence the count of 1
  // in the message.
  dir.write("config.json", R"({"inspection": {"arg_deny_patterns": ["push", "git push"]}})");
  reload(dir / "config.json", *handle);
  EXPECT_EQ(logs.count(
                "inspection policy: 1 pattern di diniego GENERICI (push): la corrispondenza e' per "
                "sottostringa, quindi vietano anche usi legittimi (es. `push` vieta "
                "`Array.prototype.push`). Se il bersaglio e' un comando, scrivilo per intero (es. "
                "`git push`)."),
            1);

  // Reloads of the same file stay quiet.
  reload(dir / "config.json", *handle);
  reload(dir / "config.json", *handle);
  EXPECT_EQ(logs.count(warning), 1);

  // "curl" makes the generic list push, curl where push alone was in force. The lists differ, so a
  // second warning is due and it names both.
  dir.write("config.json", R"({"inspection": {"arg_deny_patterns": ["push", "curl"]}})");
  reload(dir / "config.json", *handle);
  EXPECT_EQ(logs.count("inspection policy: 2 pattern di diniego GENERICI (push, curl)"), 1);
  EXPECT_EQ(logs.count(warning), 2);
}

TEST(InspectionPolicyLoad, ReloadFailuresAreLoggedEachTimeAndFixingTheFileRestoresThePolicy) {
  TempDir dir;
  auto handle = new_inspection_policy_handle();
  LogCapture logs;
  dir.write("config.json", R"({"inspection": {"enabled": true}})");
  reload(dir / "config.json", *handle);
  EXPECT_TRUE(in_force(*handle).enabled);

  // A number is neither an object nor an array, so the section is refused and the policy enabled
  // above is dropped.
  dir.write("config.json", R"({"inspection": 7})");
  reload(dir / "config.json", *handle);
  // The second reload of the same broken file must log again: failures are not held back the way
  // the pattern warning is.
  reload(dir / "config.json", *handle);
  EXPECT_FALSE(in_force(*handle).enabled);
  EXPECT_EQ(logs.count("policy reload failed: unknown error: config d'ispezione non applicabile "
                       "(sezione `inspection` non deserializzabile)"),
            2);

  // Recovery needs no restart and no other call: the next reload of a valid file is enough.
  dir.write("config.json", R"({"inspection": {"enabled": true}})");
  reload(dir / "config.json", *handle);
  EXPECT_TRUE(in_force(*handle).enabled);
}

TEST(InspectionPolicyLoad, StartLogsWhatIsInForce) {
  TempDir dir;
  auto handle = new_inspection_policy_handle();
  {
    // Each start gets its own block and its own capture, so the counts below refer to one start
    // alone.
    LogCapture logs;
    start(dir / "config.json", *handle);
    EXPECT_EQ(logs.count("policy di ispezione caricata"), 1);
    EXPECT_EQ(logs.count("esiste=false"), 1);
    EXPECT_EQ(logs.count("inspection_enabled=false"), 1);
    // With no file the flag is false, yet this is not reported as a failure.
    EXPECT_EQ(logs.count("initial policy reload failed"), 0);
  }
  {
    // An unclosed array does not parse. The file still exists, so the line expected below says
    // esiste=true although nothing usable was read.
    dir.write("config.json", "[");
    LogCapture logs;
    start(dir / "config.json", *handle);
    EXPECT_EQ(logs.count("initial policy reload failed: unknown error: config d'ispezione non "
                         "applicabile (config non deserializzabile)"),
              1);
    EXPECT_EQ(logs.count(" — defaulting to enabled=false"), 1);
    EXPECT_EQ(logs.count("esiste=true"), 1);
  }
}

}  // namespace
}  // namespace vesk::inspection_policy

/*
 * Exercises the audit trail from the record to the bytes on disk: a command becomes a record, the
 * record is rendered as one JSON line, and the line is appended to a file that may be absent,
 * torn, full, unreadable or no regular file. Commands come from make_command, whose fixed id and
 * kind let expected lines be written out literally. The AuditRecord tests touch no file and pin
 * the format; the AuditAppend tests work in temporary folders and mostly compare a file's text
 * with what render_audit_line gives for the same record, so a format change breaks the first group
 * only.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "client-core/audit/audit_log.h"
#include "client-core/command/command.h"
#include "client-core/command/logged_id.h"
#include "client-core/session/core_error.h"
#include "json/core/reader.h"
#include "tests/support/log_capture.h"
#include "tests/support/permission_checks.h"
#include "tests/support/process_state.h"
#include "tests/support/temp_dir.h"

namespace vesk::audit {
namespace {

using testing::LogCapture;
using testing::ScopedPermissionChecks;
using testing::TempDir;

// The payload is passed as JSON text so that a test controls member order, whitespace and repeated
// members, differences that a value built in code could not express.
command::DeviceCommand make_command(std::string_view payload_text,
                                    std::optional<std::string> correlation = std::nullopt) {
  command::DeviceCommand cmd;
  cmd.id = "cmd-1";
  cmd.kind = command::DeviceCommandKind::AgentInspectExec;
  Result<json::Value> payload = json::parse(payload_text);
  EXPECT_TRUE(payload.ok());
  cmd.payload = std::move(payload).value();
  cmd.correlation_id = std::move(correlation);
  return cmd;
}

// The comparison is byte for byte, so a key that is renamed, moved or dropped fails here. A value
// that does not exist is written as null, not left out: this refusal ran nothing, so its exit code
// is null while its duration is a real 0.
TEST(AuditRecord, CommandLinesHoldEveryKeyInOrder) {
  const auto cmd = make_command(R"({"b": [2, 3], "a": 1})");
  EXPECT_EQ(render_audit_line(command_record(cmd, "2025-01-01T00:00:00Z", false, std::nullopt, 0,
                                             "inspect kind agent.inspect.exec not declared in "
                                             "manifest.inspect_capabilities")),
            R"({"ts":"2025-01-01T00:00:00Z","command_id":"cmd-1","kind":"agent.inspect.exec",)"
            R"("correlation_id":null,"policy_allowed":false,)"
            R"("args_sha256":"efbd0040190fb0871831e606c581f8a66db79d8e2bb836745a70051306956070",)"
            R"("exit_code":null,"stdout_bytes":null,"stderr_bytes":null,"duration_ms":0,)"
            R"("error":"inspect kind agent.inspect.exec not declared in manifest.inspect_capabilities"})");

  // A JSON null payload still gets a digest of its own, and an exit code of 0 is printed as 0,
  // distinct from the null of a command that never ran.
  const auto with_corr = make_command("null", "corr-7");
  EXPECT_EQ(render_audit_line(command_record(with_corr, "t", true, 0, 1234, std::nullopt)),
            R"({"ts":"t","command_id":"cmd-1","kind":"agent.inspect.exec","correlation_id":"corr-7",)"
            R"("policy_allowed":true,)"
            R"("args_sha256":"74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b",)"
            R"("exit_code":0,"stdout_bytes":null,"stderr_bytes":null,"duration_ms":1234,"error":null})");
}

// The gateway sizes a command's ids, and a refusal may quote what it sent:
// a line keeps each cut, so one command cannot add megabytes to the log.
TEST(AuditRecord, PeerSizedTextsAreCutSoALineStaysSmall) {
  auto cmd = make_command("null", std::string(4'000'000, 'c'));
  cmd.id = std::string(4'000'000, 'i');
  // The byte 0xff never occurs in valid UTF-8, so this text checks two things at once: that 65536
  // bytes are cut, and that what is kept is still rendered as JSON that parses.
  const std::string refusal(64 * 1024, '\xff');
  for (const AuditRecord& record : {command_record(cmd, "t", false, std::nullopt, 0, refusal),
                                    consent_record(cmd, "t", false, refusal)}) {
    const std::string line = render_audit_line(record);
    // The limit is put on the rendered line, not on the fields, because escaping can make a text
    // longer than its source. Two ids of 4,000,000 bytes each must end up in fewer than 2048 bytes
    // together with everything else.
    EXPECT_LT(line.size(), 2048u);
    // Cut as the log and the health file show them, the whole's digest
    // beside: the line is found from either.
    EXPECT_EQ(record.command_id, command::logged_id(cmd.id));
    EXPECT_EQ(record.correlation_id, command::logged_id(*cmd.correlation_id));
    EXPECT_TRUE(json::parse(line).ok()) << line.substr(0, 200);
  }
}

// The digest is taken of the parsed value and not of the text received, so the same arguments can
// be matched between commands however the sender spelled them.
TEST(AuditRecord, PayloadDigestIgnoresMemberOrderAndWhitespace) {
  const char* same[] = {
      R"({"a":1,"b":[2,3]})",
      R"({"b":[2,3],"a":1})",
      "{ \"b\" : [ 2 , 3 ] ,\n \"a\" : 1 }",
      R"({"a":0,"b":[2,3],"a":1})",  // a repeated member counts once, its last value
  };
  for (const char* text : same) {
    EXPECT_EQ(command_record(make_command(text), "t", false, std::nullopt, 0, std::nullopt).args_sha256,
              "efbd0040190fb0871831e606c581f8a66db79d8e2bb836745a70051306956070")
        << text;
  }
  // Elements of an array are ordered data, unlike the members of an object: a canonical form that
  // sorted them too would give [3,2] and [2,3] one digest.
  EXPECT_NE(payload_sha256(*json::parse(R"({"a":[3,2]})")),
            payload_sha256(*json::parse(R"({"a":[2,3]})")));
}

// A consent decision puts a fixed marker where the digest would be, so nothing derived from the
// payload reaches the line. The decision is joined to the front of the command's kind with "::",
// and the duration is null, not 0, because no run was timed.
TEST(AuditRecord, ConsentDecisionsCarryMarkersInsteadOfADigest) {
  const auto cmd = make_command(R"({"secret": "never logged"})", "c");
  const std::string deny = render_audit_line(consent_record(
      cmd, "t", false, "consent.denied capability=agent_inspect operator=op-17 reason=password_mismatch"));
  EXPECT_EQ(deny,
            R"({"ts":"t","command_id":"cmd-1","kind":"consent.denied::agent.inspect.exec",)"
            R"("correlation_id":"c","policy_allowed":false,"args_sha256":"<n/a-consent-deny>",)"
            R"("exit_code":null,"stdout_bytes":null,"stderr_bytes":null,"duration_ms":null,)"
            R"("error":"consent.denied capability=agent_inspect operator=op-17 reason=password_mismatch"})");
  const AuditRecord grant = consent_record(cmd, "t", true, "consent.granted ...");
  EXPECT_EQ(grant.kind, "consent.granted::agent.inspect.exec");
  EXPECT_EQ(grant.args_sha256, "<n/a-consent-grant>");
  EXPECT_TRUE(grant.policy_allowed);
  EXPECT_EQ(grant.duration_ms, std::nullopt);
}

// The logs folder does not exist before the first append, and the second must leave the first line
// as it was. Each line ends with its own line feed, the last one included.
TEST(AuditAppend, CreatesTheFolderAndAppendsOneLinePerRecord) {
  TempDir dir;
  const auto path = dir / "logs/inspection-audit.log";
  const auto cmd = make_command("{}");
  ASSERT_TRUE(append_record(path, command_record(cmd, "t1", true, 0, 5, std::nullopt)).ok());
  ASSERT_TRUE(append_record(path, command_record(cmd, "t2", false, std::nullopt, 0, "x")).ok());
  const std::string expected =
      render_audit_line(command_record(cmd, "t1", true, 0, 5, std::nullopt)) + "\n" +
      render_audit_line(command_record(cmd, "t2", false, std::nullopt, 0, "x")) + "\n";
  EXPECT_EQ(TempDir::read(path), expected);
}

TEST(AuditAppend, CreatedFoldersAreClosedToOthers) {
  TempDir dir;
  const auto path = dir / "state/logs/inspection-audit.log";
  const Result<void> r = [&] {
    // Under mask 022 a folder created with the usual 0777 would come out as 0755. Finding 0750
    // below shows that the append asks for the closed mode itself and does not depend on the
    // process's mask. The lambda keeps the changed mask, which is process-wide, to this one call.
    const testing::ScopedUmask open_mask(022);
    return append_record(path, command_record(make_command("{}"), "t", true, 0, 1, std::nullopt));
  }();
  ASSERT_TRUE(r.ok());
  // Both levels are checked because both are created by the append; a mode applied to the
  // innermost folder alone would leave the parent open.
  for (const auto& folder : {dir / "state", dir / "state/logs"}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u) << folder;
  }
}

// A record that would take the log past its bound moves it aside as its one
// predecessor (an older one replaced) and starts a new log.
TEST(AuditAppend, ALogPastItsBoundIsMovedAsideAsItsOnePredecessor) {
  TempDir dir;
  const auto log = dir / "logs" / "inspection-audit.log";
  const auto before = dir / "logs" / "inspection-audit.log.1";
  dir.write("logs/inspection-audit.log.1", "older\n");
  // With its line feed the file is 99 bytes short of the bound. A rendered record is longer than
  // that, its 64-character digest and key names alone exceeding it, so the first append must move
  // the log aside.
  const std::string filler(kAuditLogMaxBytes - 100, 'f');
  dir.write("logs/inspection-audit.log", filler + "\n");
  // Just the first of the three appends may move the log. If a later one did so too, the
  // predecessor would hold a record in place of the filler, and the new log fewer than three
  // lines.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(append_record(log, command_record(make_command("{}"), "t", false, std::nullopt, 0, "x")).ok());
  EXPECT_EQ(TempDir::read(before), filler + "\n");
  const std::string now = TempDir::read(log).value_or("");
  EXPECT_EQ(std::count(now.begin(), now.end(), '\n'), 3) << now;
  EXPECT_LE(std::filesystem::file_size(log), kAuditLogMaxBytes);
}

TEST(AuditAppend, NeverContinuesATornLine) {
  struct Case {
    const char* existing;
    const char* before_record;  // what must separate the existing text from the new line
  };
  const Case cases[] = {
      {"", ""},
      {"{\"ts\":\"old\"}\n", ""},
      {"{\"ts\":\"old\"}", "\n"},   // the line feed of the earlier record was lost
      {"{\"ts\":\"ol", "\n"},       // the earlier record was cut mid-way
  };
  const AuditRecord rec = command_record(make_command("{}"), "t", false, std::nullopt, 0, "e");
  // What decides is whether the existing text ends in a line feed, not whether its last line is
  // complete JSON: the third case is whole and the fourth is cut, yet both need the separator. An
  // empty file gets none, or the log would begin with a blank line.
  for (const Case& c : cases) {
    TempDir dir;
    const auto path = dir.write("audit.log", c.existing);
    ASSERT_TRUE(append_record(path, rec).ok());
    EXPECT_EQ(TempDir::read(path),
              std::string(c.existing) + c.before_record + render_audit_line(rec) + "\n")
        << c.existing;
  }
}

TEST(AuditAppend, WriteAuditLineStampsTheRecordWithTheClock) {
  TempDir dir;
  // 1735689600 seconds are 20089 days of 86400 seconds after 1970-01-01, which is midnight UTC on
  // 2025-01-01, the stamp expected below.
  FakeClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1735689600)));
  ASSERT_TRUE(write_audit_line(dir / "a.log", make_command("{}"), false, std::nullopt, 0,
                               "rate-exceeded", clock)
                  .ok());
  const auto text = TempDir::read(dir / "a.log");
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->starts_with(R"({"ts":"2025-01-01T00:00:00Z","command_id":"cmd-1")")) << *text;
}

TEST(AuditAppend, AWriteOnlyLogTakesRecordsWithoutTheTornLineCheck) {
  TempDir dir;
  const auto path = dir.write("audit.log", "{\"ts\":\"old\"}\n");
  ASSERT_EQ(::chmod(path.c_str(), 0200), 0);
  const AuditRecord rec = command_record(make_command("{}"), "t", true, 0, 1, std::nullopt);
  LogCapture logs;
  Result<void> r = ok();
  {
    ScopedPermissionChecks checks;
    // The probe proves that reading is really refused here. A process with root's rights can
    // ignore mode bits, and the append would then take its ordinary path and the test would show
    // nothing about the write-only one.
    const int probe = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (probe >= 0) ::close(probe);
    ASSERT_LT(probe, 0) << "the log can still be read";
    r = append_record(path, rec);
  }
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(TempDir::read(path), "{\"ts\":\"old\"}\n" + render_audit_line(rec) + "\n");
  EXPECT_EQ(logs.count("audit log not readable: appending without checking for a torn last line"), 1);
}

TEST(AuditAppend, NeverThroughALinkOrIntoAnythingButAFile) {
  TempDir dir;
  const AuditRecord rec = command_record(make_command("{}"), "t", true, 0, 1, std::nullopt);

  const auto elsewhere = dir.write("elsewhere", "untouched");
  std::filesystem::create_symlink(elsewhere, dir / "linked.log");
  Result<void> linked = append_record(dir / "linked.log", rec);
  ASSERT_FALSE(linked.ok());
  EXPECT_TRUE(linked.error().is(session::CoreErrc::Io));
  EXPECT_EQ(linked.error().message(),
            "io error: cannot open " + (dir / "linked.log").string() + ": symbolic link not followed");
  // The error alone is not enough: the link's target must also be unchanged, which rules out a
  // write that happened before the refusal.
  EXPECT_EQ(TempDir::read(elsewhere), "untouched");

  // A named pipe would swallow the record (or hold the append up); it is
  // refused at once.
  const auto fifo = dir / "pipe.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a pipe for writing blocks until a reader opens it, so the append runs on a thread of
  // its own where a wait can be noticed.
  auto piped = std::async(std::launch::async, [&] { return append_record(fifo, rec); });
  // Opening the read end releases a writer that is blocked in open. Without it get() would never
  // return, and the test would hang instead of failing.
  if (piped.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
    ::close(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
    ADD_FAILURE() << "the append waited on a named pipe";
  }
  const Result<void> r = piped.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "io error: cannot open " + fifo.string() + ": not a regular file");
}

// A regular file stands where the folder would have to be, so the failure does not depend on
// permissions and occurs for root as well. Only the prefix of the message is compared, as the rest
// may come from the system.
TEST(AuditAppend, UnwritableLocationIsAnIoError) {
  TempDir dir;
  dir.write("file", "x");
  Result<void> r = append_record(dir / "file/audit.log",
                                 command_record(make_command("{}"), "t", false, std::nullopt, 0, ""));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(session::CoreErrc::Io));
  EXPECT_TRUE(r.error().message().starts_with("io error: ")) << r.error().message();
}

}  // namespace
}  // namespace vesk::audit

// The packaged start through what an administrator ordinarily does: files
// written as root into the agent's folder, the update layout beside a
// capability drop-in, the health file and the state folder moved, and
// `doctor` asked for the page of the agent so installed.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "json/core/writer.h"
#include "platform/process/process.h"
#include "tests/support/loopback_listener.h"
#include "tests/installed/installed.h"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;

using PackagedStart = Installed;

// A local user other than the agent's: a uid of the test's own.
const uid_t kOtherUid = own_test_uid(kOtherUserSlot);

// How often `needle` stands in `text`.
int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// `doctor --print-only` as the administrator runs it (root), with `env`.
struct DoctorRun {
  int status = -1;
  std::string out;
  std::string err;
};
DoctorRun doctor_print_only(std::vector<std::string> env) {
  platform::process::SpawnOptions o(platform::process::StartKind::Attended);
  o.program = VESK_AGENT_PROGRAM;
  o.args = {"doctor", "--print-only"};
  env.push_back("PATH=/usr/bin:/bin");
  env.push_back("ASAN_OPTIONS=detect_leaks=0");
  o.env = std::move(env);
  auto r = platform::process::run(o, {}, std::chrono::seconds(60));
  if (!r.ok()) return {-1, "", r.error().message()};
  return {r->status.code.value_or(-1), r->out, r->err};
}

// The administrator turns inspection on by writing config.json as root
// (umask 022: root's, 0644) while the agent runs, and an own rotation rule
// leaves a rotated log as root's. The next start uses the configuration as
// root left it and connects: the device stays on its gateway.
TEST_F(PackagedStart, AConfigurationRootWroteIntoTheRunningAgentsFolderIsUsedAfterARestart) {
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply()));
  gateway.route("GET", kPull, FakeReply::with_status(204));
  gateway.route("POST", kFail, FakeReply::with_status(200));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  auto first = start("");
  ASSERT_TRUE(gateway.wait_for_requests_to("POST", kConnect, 1, 30s)) << output(*first);

  const auto config = dir.write("Vesk/HostAgent/config.json",
                                R"({"inspection":{"enabled":true,"allowed_commands":["echo"],"max_per_minute":10}})");
  ASSERT_EQ(::chmod(config.c_str(), 0644), 0);
  const auto rotated = dir.write("Vesk/HostAgent/logs/agent.log.1.gz", "rotated by root\n");
  first->stop();

  gateway.script("GET", kPull,
                 {FakeReply::json(200, pulled("x1", "agent.inspect.exec", R"({"command":"echo","args":["hi"]})")),
                  FakeReply::with_status(204)});
  auto second = start("");
  ASSERT_TRUE(gateway.wait_for_requests_to("POST", kConnect, 2, 30s)) << output(*second);
  ASSERT_TRUE(gateway.wait_for_requests_to("POST", kFail, 1, 30s)) << output(*second);
  EXPECT_FALSE(second->wait_for_exit(200ms).has_value()) << "the agent ended: " << output(*second);
  // Inspection is on: the command reaches the run, which the shipped unit
  // cannot confine (not "disabled" by a configuration left unread).
  const json::Value refused = parse(gateway.requests_to("POST", kFail)[0].body);
  ASSERT_NE(refused.find("error"), nullptr);
  EXPECT_EQ(refused.find("error")->as_string().rfind("exec-unconfined: ", 0), 0u) << refused.find("error")->as_string();
  second->stop();

  // Left as root made them.
  for (const auto& file : {config, rotated}) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << file;
  }
  // The shipped unit cannot follow a bind mount to its source; each start
  // says so once.
  EXPECT_EQ(count(output(*second), "dev-light: a workspace that is a bind mount is judged by where it is mounted"), 1)
      << output(*second);
}

// The README's update layout (the program in a folder its user owns) under
// a drop-in that grants rights: a program the agent starts could replace
// the file the service host starts with those rights. The start stops once
// with the status the unit does not restart, naming the folder and both
// ways out; the same layout without the drop-in runs (and may update).
TEST_F(PackagedStart, UnderADropInAProgramItsUserMayReplaceStopsTheStartOnce) {
  const std::filesystem::path bin = dir.path() / "opt/vesk/bin";
  std::filesystem::create_directories(bin);
  ::chmod((dir.path() / "opt").c_str(), 0755);
  ::chmod((dir.path() / "opt/vesk").c_str(), 0755);
  ASSERT_EQ(::chown(bin.c_str(), kAgentUid, kAgentUid), 0);
  const std::filesystem::path program = bin / "vesk-drovane-host-agent-nq";
  if (::link(VESK_AGENT_PROGRAM, program.c_str()) != 0) std::filesystem::copy_file(VESK_AGENT_PROGRAM, program);
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply()));
  gateway.route("GET", kPull, FakeReply::with_status(204));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));

  const std::string dev_light = "[Service]\nCapabilityBoundingSet=CAP_SETUID CAP_SETGID\n"
                                "AmbientCapabilities=CAP_SETUID CAP_SETGID\n";
  auto refused = start(dev_light, {}, program.string());
  const auto status = refused->wait_for_exit(30s);
  ASSERT_TRUE(status.has_value()) << output(*refused);
  EXPECT_EQ(status->code, 2) << output(*refused);
  const std::string text = output(*refused);
  EXPECT_NE(text.find("Error: refusing to start with the rights a drop-in grants: " + bin.string() +
                      ", on the way to " + program.string() + ", may be changed by " + std::to_string(kAgentUid) +
                      " (uid " + std::to_string(kAgentUid) + "), its owner"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("install the program in a folder only root may change"), std::string::npos) << text;
  EXPECT_NE(text.find("or remove the drop-in that grants the rights"), std::string::npos) << text;
  EXPECT_EQ(text.find("Error: "), text.rfind("Error: ")) << "one stop, one text: " << text;
  EXPECT_TRUE(gateway.connects().empty());

  auto updatable = start("", {}, program.string());
  ASSERT_TRUE(gateway.wait_for_requests_to("POST", kConnect, 1, 30s)) << output(*updatable);
  EXPECT_FALSE(updatable->wait_for_exit(200ms).has_value()) << output(*updatable);
  updatable->stop();
}

// ExecStart= naming the program through a link: a link of root's in a
// folder the agent's user owns, or a link of root's in root's folder that
// leads through such a link. That user could re-point the link in its
// folder, and the next start would run another file with the rights: the
// start stops once, as for a program in that folder, naming the folder.
// The program by its own name, in folders of root's alone, starts.
TEST_F(PackagedStart, UnderADropInALinkItsUserMayRepointStopsTheStartOnce) {
  const std::filesystem::path bin = dir.path() / "usr/bin";
  const std::filesystem::path users = dir.path() / "opt/vesk";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(users);
  for (const auto& folder : {dir.path() / "usr", bin, dir.path() / "opt"}) ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chown(users.c_str(), kAgentUid, kAgentUid), 0);
  const std::filesystem::path program = bin / "vesk-drovane-host-agent-nq";
  if (::link(VESK_AGENT_PROGRAM, program.c_str()) != 0) std::filesystem::copy_file(VESK_AGENT_PROGRAM, program);
  const std::filesystem::path in_users_folder = users / "current";
  const std::filesystem::path through_it = bin / "vesk-agent";
  std::filesystem::create_symlink(program, in_users_folder);
  std::filesystem::create_symlink(in_users_folder, through_it);
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply()));
  gateway.route("GET", kPull, FakeReply::with_status(204));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  const std::string dev_light = "[Service]\nCapabilityBoundingSet=CAP_SETUID CAP_SETGID\n"
                                "AmbientCapabilities=CAP_SETUID CAP_SETGID\n";

  for (const std::filesystem::path& name : {in_users_folder, through_it}) {
    SCOPED_TRACE(name.string());
    auto refused = start(dev_light, {}, name.string());
    const auto status = refused->wait_for_exit(30s);
    ASSERT_TRUE(status.has_value()) << output(*refused);
    EXPECT_EQ(status->code, 2) << output(*refused);
    const std::string text = output(*refused);
    EXPECT_NE(text.find("Error: refusing to start with the rights a drop-in grants: " + users.string() +
                        ", on the way to " + name.string() + ", may be changed by " + std::to_string(kAgentUid) +
                        " (uid " + std::to_string(kAgentUid) + "), its owner"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Error: "), text.rfind("Error: ")) << "one stop, one text: " << text;
  }
  EXPECT_TRUE(gateway.connects().empty());

  auto by_its_name = start(dev_light, {}, program.string());
  ASSERT_TRUE(gateway.wait_for_requests_to("POST", kConnect, 1, 30s)) << output(*by_its_name);
  EXPECT_FALSE(by_its_name->wait_for_exit(200ms).has_value()) << output(*by_its_name);
  by_its_name->stop();
}

// The service keeps its health file away from its state folder, and its
// state folder away from the default (ProgramData): `doctor`, given the
// service's settings, prints the page's address; given none, it says the
// state is elsewhere rather than that nothing runs.
TEST_F(PackagedStart, DoctorFindsTheRunningAgentWhereverItsFilesAre) {
  const std::filesystem::path program_data = dir.path() / "moved";
  const std::filesystem::path elsewhere = dir.path() / "elsewhere";
  for (const auto& folder : {program_data, elsewhere}) {
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), kAgentUid, kAgentUid), 0);
  }
  const std::string health = (elsewhere / "health.json").string();
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply()));
  gateway.route("GET", kPull, FakeReply::with_status(204));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  auto agent = start("", {"ProgramData=" + program_data.string(), "HEALTH_FILE=" + health});
  ASSERT_TRUE(gateway.wait_for_requests_to("POST", kConnect, 1, 30s)) << output(*agent);

  const DoctorRun found = doctor_print_only({"ProgramData=" + program_data.string(), "HEALTH_FILE=" + health});
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_EQ(found.out.rfind("http://127.0.0.1:", 0), 0u) << found.out << found.err;
  EXPECT_NE(found.out.find("/doctor#n="), std::string::npos) << found.out;

  // The unit's default state folder exists (the service host makes it),
  // but no agent ever started there.
  const DoctorRun moved = doctor_print_only({"ProgramData=" + dir.path().string()});
  EXPECT_EQ(moved.status, 1);
  EXPECT_EQ(moved.err, "Error: nessuna cartella di stato dell'agent in " + (dir.path() / "Vesk/HostAgent").string() +
                           ": il servizio tiene il suo stato altrove (ProgramData o HEALTH_FILE del servizio diversi "
                           "da quelli di questo comando).\n");
  EXPECT_EQ(moved.out, "");

  // An agent did start there once, as the service's user (its lock file
  // and address file stay): the agent of that user running elsewhere is
  // found, and where its state is named.
  dir.write("Vesk/HostAgent/agent.lock", "1\n");
  ASSERT_EQ(::chown((dir.path() / "Vesk/HostAgent/agent.lock").c_str(), kAgentUid, kAgentUid), 0);
  dir.write("Vesk/HostAgent/doctor-endpoint.json", R"({"pid":1,"port":3011,"url":"http://127.0.0.1:3011"})");
  const DoctorRun stale = doctor_print_only({"ProgramData=" + dir.path().string()});
  EXPECT_EQ(stale.status, 1);
  EXPECT_EQ(stale.err, "Error: nessun agent in esecuzione tiene il suo stato in " +
                           (dir.path() / "Vesk/HostAgent").string() + ": quello in esecuzione lo tiene in " +
                           (program_data / "Vesk/HostAgent").string() +
                           " (ProgramData o HEALTH_FILE del servizio diversi da quelli di questo comando).\n");
  EXPECT_EQ(stale.out, "");

  // Left by an agent of another user (a developer's copy), the folder is
  // not the service's: no agent of that user runs, so nothing runs.
  const uid_t kAnotherUser = own_test_uid(kAnotherAgentUserSlot);
  ASSERT_EQ(::chown((dir.path() / "Vesk/HostAgent/agent.lock").c_str(), kAnotherUser, kAnotherUser), 0);
  const DoctorRun other = doctor_print_only({"ProgramData=" + dir.path().string()});
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.err.rfind("Error: il servizio Vesk non risulta in esecuzione (", 0), 0u) << other.err;
  agent->stop();
}

// The service keeps its health file in a folder other local users may
// write in: the start stops once, with the status the unit does not
// restart, naming the folder. Opened to them only once the agent runs, the
// folder takes a file of one of them that names the running agent's lock
// and process and an address of their own, where `doctor` would send the
// agent's nonce: `doctor` as root takes no address from a file that is not
// the agent's user's.
TEST_F(PackagedStart, DoctorTakesNoAddressFromAFileAnotherUserPutBesideTheHealthFile) {
  const std::filesystem::path shared = dir.path() / "shared";
  std::filesystem::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  const std::string health = (shared / "health.json").string();
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply()));
  gateway.route("GET", kPull, FakeReply::with_status(204));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  auto open = start("", {"HEALTH_FILE=" + health});
  const auto status = open->wait_for_exit(30s);
  ASSERT_TRUE(status.has_value()) << output(*open);
  EXPECT_EQ(status->code, 2) << output(*open);
  EXPECT_NE(output(*open).find("Error: refusing to start: HEALTH_FILE " + health + ": folder " + shared.string() +
                               " is writable by group or others; another local user could plant or re-point"),
            std::string::npos)
      << output(*open);
  EXPECT_TRUE(gateway.connects().empty());
  EXPECT_TRUE(std::filesystem::is_empty(shared));

  ASSERT_EQ(::chown(shared.c_str(), kAgentUid, kAgentUid), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0700), 0);
  auto agent = start("", {"HEALTH_FILE=" + health});
  ASSERT_TRUE(gateway.wait_for_requests_to("POST", kConnect, 1, 30s)) << output(*agent);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  const DoctorRun found = doctor_print_only({"HEALTH_FILE=" + health});
  ASSERT_EQ(found.status, 0) << found.err;

  LoopbackListener theirs;
  ASSERT_TRUE(theirs.ok());
  const std::string real = TempDir::read(shared / "doctor-endpoint.json").value_or("");
  const json::Value endpoint = parse(real);
  ASSERT_NE(endpoint.find("lock"), nullptr) << real;
  const std::string forged = R"({"lock":)" + json::write_compact(*endpoint.find("lock")) + R"(,"pid":)" +
                             json::write_compact(*endpoint.find("pid")) + R"(,"port":)" + theirs.port() +
                             R"(,"url":"http://127.0.0.1:)" + theirs.port() + R"("})";
  const std::filesystem::path put = dir.write("shared/.theirs", forged);
  ASSERT_EQ(::chown(put.c_str(), kOtherUid, kOtherUid), 0);
  std::filesystem::rename(put, shared / "doctor-endpoint.json");

  const DoctorRun refused = doctor_print_only({"HEALTH_FILE=" + health});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "") << "an address of another user's was printed";
  EXPECT_NE(refused.err.find("non l'ha scritto l'agent (e' dell'uid " + std::to_string(kOtherUid) +
                             ", l'agent e' l'uid " + std::to_string(kAgentUid) + ")"),
            std::string::npos)
      << refused.err;
  agent->stop();
}

}  // namespace
}  // namespace vesk::testing

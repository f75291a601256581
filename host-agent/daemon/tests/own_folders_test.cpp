#include "host-agent/daemon/own_folders.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime/sleep.h"
#include "base/time/clock.h"
#include "client-core/fs-provenance/provenance.h"
#include "client-core/health/degraded_note.h"
#include "client-core/health/health_file.h"
#include "client-core/project-drive/journal.h"
#include "host-agent/daemon/doctor_endpoint.h"
#include "host-agent/daemon/kinds.h"
#include "host-agent/daemon/own_files.h"
#include "host-agent/doctor-readiness/snapshot.h"
#include "host-agent/maintenance/remote_assist.h"
#include "host-agent/maintenance/restart.h"
#include "platform/held-root/held_root.h"
#include "tests/support/as_user.h"
#include "host-agent/daemon/tests/test_users.h"
#include "tests/support/own_uid.h"
#include "tests/support/temp_dir.h"

namespace vesk::daemon {
namespace {

namespace fs = std::filesystem;

// What `steps` returns, run as `uid` (a child process of this one for
// anyone but root, which stays root to set the scene).
std::string as(uid_t uid, const std::function<std::string()>& steps) {
  if (uid == 0) return steps();
  int fds[2];
  if (::pipe(fds) != 0) return "(no pipe)";
  const bool ran = vesk::testing::run_as_user(uid, uid, [&] {
    const std::string text = steps();
    return ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
  });
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  return ran ? out : "(the child failed) " + out;
}

// What a refusal about a step or an entry of another user's ends with.
constexpr std::string_view kAnotherUserAdvice =
    "; another local user could plant or re-point the files the agent keeps there: keep them in a folder only "
    "the agent's user or root may change, reached through folders only they may change (a shared sticky folder "
    "such as /tmp may be passed through), and start the agent again";

// The reason of a refusal ("refused: <why>" where the advice about another
// user follows it, "refused, no other user's doing: <why>" where it does
// not), "held <path>" for a folder held, or the error of anything else.
std::string outcome(const Result<platform::fs::HeldFolder>& held, const std::string& subject) {
  if (held.ok()) return "held " + held->path().string();
  std::string_view text = held.error().message();
  if (!held.error().has(DaemonErrc::StateFolderRefused)) return "error: " + std::string(text);
  const std::string head = "refusing to start: " + subject + ": ";
  if (!text.starts_with(head)) return "unexpected text: " + std::string(text);
  text.remove_prefix(head.size());
  if (!text.ends_with(kAnotherUserAdvice)) return "refused, no other user's doing: " + std::string(text);
  text.remove_suffix(kAnotherUserAdvice.size());
  return "refused: " + std::string(text);
}

std::string hold(const fs::path& health_file) {
  return outcome(hold_health_folder("HEALTH_FILE", health_file), "HEALTH_FILE " + health_file.string());
}

std::pair<uid_t, mode_t> owner_and_mode(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {static_cast<uid_t>(-1), 0};
  return {st.st_uid, st.st_mode & 07777};
}

class OwnFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can set the scene of other users' folders";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  }

  // A folder `name` below the test's, owned by `owner` with `mode`.
  fs::path folder(const std::string& name, uid_t owner, mode_t mode) {
    const fs::path path = dir / name;
    fs::create_directories(path);
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  vesk::testing::TempDir dir;
};

// The health file's folder, as the agent run as root and as an ordinary
// user finds it: a folder another user may write in (a shared sticky one, a
// group-writable one), another user's folder, and another user's link to a
// folder of root's are each refused, naming the step, as is a folder of
// root's the agent itself may not write; a folder of root's that others may
// not write (for root), the agent's own, and a folder the agent makes itself
// below a shared sticky one are held.
TEST_F(OwnFolders, TheHealthFilesFolderIsHeldOnlyWhereNoOtherUserMayChangeIt) {
  const fs::path shared = folder("shared", 0, 01777);
  const fs::path group = folder("group", 0, 0775);
  ASSERT_EQ(::chown(group.c_str(), 0, kOther), 0);
  const fs::path theirs = folder("theirs", kOther, 0755);
  const fs::path roots = folder("roots", 0, 0755);
  const fs::path agents = folder("agents", kAgent, 0700);
  fs::create_directory_symlink(roots, shared / "link");
  ASSERT_EQ(::lchown((shared / "link").c_str(), kOther, kOther), 0);
  const std::string agent_or_root = "the agent's user (uid " + std::to_string(kAgent) + ") or root";

  struct Case {
    const char* what;
    uid_t agent;
    fs::path health_file;
    std::string want;
  };
  const Case cases[] = {
      {"a shared sticky folder, root", 0, shared / "health.json",
       "refused: folder " + shared.string() + " is writable by group or others"},
      {"a shared sticky folder, the agent's user", kAgent, shared / "health.json",
       "refused: folder " + shared.string() + " is writable by group or others"},
      {"a group-writable folder", 0, group / "health.json",
       "refused: folder " + group.string() + " is writable by group or others"},
      {"a group-writable folder, the agent's user", kAgent, group / "health.json",
       "refused: folder " + group.string() + " is writable by group or others"},
      {"another user's folder, root", 0, theirs / "health.json",
       "refused: folder " + theirs.string() + " is not owned by root"},
      {"another user's folder, the agent's user", kAgent, theirs / "health.json",
       "refused: folder " + theirs.string() + " is not owned by " + agent_or_root},
      {"another user's link to root's folder", 0, shared / "link/health.json",
       "refused: link " + (shared / "link").string() + " is not owned by root"},
      {"root's folder others may not write, root", 0, roots / "health.json", "held " + roots.string()},
      // Safe from others, and from the agent: a setting to mend.
      {"root's folder others may not write, the agent's user", kAgent, roots / "health.json",
       "refused, no other user's doing: the agent may not write in folder " + roots.string() + ": Permission denied"},
      {"the agent's own folder", kAgent, agents / "health.json", "held " + agents.string()},
      {"made by the agent below the sticky folder", kAgent, shared / "mine/h/health.json",
       "held " + (shared / "mine/h").string()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(as(c.agent, [&] { return hold(c.health_file); }), c.want) << c.what;
  }
  EXPECT_EQ(owner_and_mode(shared / "mine"), std::make_pair(kAgent, mode_t{0700}));
  EXPECT_EQ(owner_and_mode(shared / "mine/h"), std::make_pair(kAgent, mode_t{0700}));
  // Nothing was made where the start refused.
  EXPECT_TRUE(fs::is_empty(roots));
  EXPECT_TRUE(fs::is_empty(theirs));
}

// What the agent keeps beside the health file, judged there: an entry
// another user left (a planted journal, which would decide what file.remove
// deletes; a degraded-agent note) stops the start, as does one of root's
// that others may write; the agent's own journals' folder left open to
// others is closed.
TEST_F(OwnFolders, WhatAnotherUserLeftBesideTheHealthFileStopsTheStart) {
  const fs::path own = folder("own", kAgent, 0700);
  struct Case {
    const char* entry;
    uid_t owner;
    mode_t mode;
    std::string why;
  };
  const Case cases[] = {
      {"provenance/provenance-p__r__docs__1.json", kOther, 0600, " is owned by " + std::to_string(kOther)},
      {"agent-degraded.json", kOther, 0644, " is owned by " + std::to_string(kOther)},
      {"project-drive-journal", 0, 0777, " is writable by group or others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    fs::remove_all(own);
    folder("own", kAgent, 0700);
    const fs::path entry = own / c.entry;
    if (std::string(c.entry).find('.') == std::string::npos) {
      fs::create_directory(entry);
    } else {
      dir.write("own/" + std::string(c.entry), "{}");
    }
    for (fs::path up = entry.parent_path(); up != own; up = up.parent_path()) {
      ASSERT_EQ(::chown(up.c_str(), kAgent, kAgent), 0);
    }
    ASSERT_EQ(::chown(entry.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(entry.c_str(), c.mode), 0);
    EXPECT_EQ(as(kAgent, [&] { return hold(own / "health.json"); }).rfind("refused: " + entry.string() + c.why, 0), 0u)
        << as(kAgent, [&] { return hold(own / "health.json"); });
  }

  fs::remove_all(own);
  folder("own/provenance", kAgent, 0777);
  ASSERT_EQ(::chown(own.c_str(), kAgent, kAgent), 0);
  ASSERT_EQ(::chmod(own.c_str(), 0700), 0);
  EXPECT_EQ(as(kAgent, [&] { return hold(own / "health.json"); }), "held " + own.string());
  EXPECT_EQ(owner_and_mode(own / "provenance"), std::make_pair(kAgent, mode_t{0700}));
}

// What the start cannot look into is no pass: a root file others may write
// that the agent cannot open, and a socket of the agent's that no open
// reaches, each stop the start with the reason.
TEST_F(OwnFolders, AnEntryTheStartCannotOpenStopsItWithTheReason) {
  const fs::path own = folder("own", kAgent, 0700);
  dir.write("own/agent-degraded.json", "{}");
  ASSERT_EQ(::chown((own / "agent-degraded.json").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod((own / "agent-degraded.json").c_str(), 0662), 0);
  EXPECT_EQ(as(kAgent, [&] { return hold(own / "health.json"); }),
            "refused, no other user's doing: " + (own / "agent-degraded.json").string() +
                " cannot be opened: Permission denied");

  fs::remove(own / "agent-degraded.json");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = (own / "agent-degraded.json").string();
  ASSERT_LT(name.size(), sizeof address.sun_path);
  std::copy(name.begin(), name.end(), address.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(sock);
  ASSERT_EQ(::chown(name.c_str(), kAgent, kAgent), 0);
  ASSERT_EQ(::chmod(name.c_str(), 0777), 0);
  EXPECT_EQ(as(kAgent, [&] { return hold(own / "health.json"); }),
            "refused, no other user's doing: " + name + " cannot be opened: No such device or address");
}

// A HEALTH_FILE naming a folder or something else than a file, or a folder
// the agent may not write in, is a setting to mend: refused before the start
// goes on, never a failure of the first write.
TEST_F(OwnFolders, AHealthFileThatIsNoFileOrCannotBeWrittenIsRefused) {
  const fs::path own = folder("own", kAgent, 0700);
  fs::create_directory(own / "health.json");
  EXPECT_EQ(as(kAgent, [&] { return hold(own / "health.json"); }),
            "refused, no other user's doing: " + (own / "health.json").string() + " is a folder, not a file");
  ASSERT_EQ(::mkfifo((own / "fifo.json").c_str(), 0600), 0);
  ASSERT_EQ(::chown((own / "fifo.json").c_str(), kAgent, kAgent), 0);
  EXPECT_EQ(as(kAgent, [&] { return hold(own / "fifo.json"); }),
            "refused, no other user's doing: " + (own / "fifo.json").string() + " is not a file");

  EXPECT_EQ(as(kAgent, [&] { return hold(own / "health2.json"); }), "held " + own.string());
}

// The other places the settings give the agent's own files: the folder of
// LOG_FILE (or CONFIG_FILE, INSPECTION_AUDIT_FILE, VESK_POLICY_CACHE_PATH)
// and the folders above the state folder (ProgramData) are judged the same
// way; nothing is made for a file the agent only names.
TEST_F(OwnFolders, TheOtherPlacesOfTheAgentsFilesAreJudgedTheSameWay) {
  const fs::path shared = folder("shared", 0, 01777);
  const fs::path group = folder("group", 0, 0775);
  const fs::path roots = folder("roots", 0, 0755);
  const auto judged = [](const char* setting, const fs::path& file) {
    Result<void> r = judge_own_file(setting, file);
    if (r.ok()) return std::string("ok");
    return std::string(r.error().has(DaemonErrc::StateFolderRefused) ? "refused: " : "error: ") + r.error().message();
  };
  EXPECT_EQ(judged("LOG_FILE", group / "agent.log").rfind("refused: refusing to start: LOG_FILE " +
                                                          (group / "agent.log").string() + ": folder " +
                                                          group.string() + " is writable by group or others;",
                                                      0),
            0u);
  EXPECT_EQ(judged("CONFIG_FILE", shared / "config.json").rfind("refused: ", 0), 0u);
  EXPECT_EQ(judged("INSPECTION_AUDIT_FILE", roots / "logs/audit.log"), "ok");
  EXPECT_FALSE(fs::exists(roots / "logs"));
  dir.write("roots/cache.json", "{}");
  ASSERT_EQ(::chown((roots / "cache.json").c_str(), kOther, kOther), 0);
  EXPECT_EQ(judged("VESK_POLICY_CACHE_PATH", roots / "cache.json").rfind("refused: ", 0), 0u);

  const auto way = [](const fs::path& state_folder) {
    Result<void> r = judge_state_folder_way(state_folder);
    return r.ok() ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(way(group / "Vesk/HostAgent").rfind("refusing to start: the state folder " +
                                                    (group / "Vesk/HostAgent").string() + ": folder " +
                                                    group.string() + " is writable by group or others;",
                                                0),
            0u);
  // Passed through a shared sticky folder, the folder above the state
  // folder is made as the agent's, or refused when another user made it.
  EXPECT_EQ(as(kAgent, [&] { return way(shared / "pd/Vesk/HostAgent"); }), "ok");
  EXPECT_EQ(owner_and_mode(shared / "pd/Vesk"), std::make_pair(kAgent, mode_t{0700}));
  folder("shared/theirs/Vesk", kOther, 0755);
  const std::string refused = as(kAgent, [&] { return way(shared / "theirs/Vesk/HostAgent"); });
  EXPECT_NE(refused.find(": folder " + (shared / "theirs/Vesk").string() + " is not owned by the agent's user"),
            std::string::npos)
      << refused;
  EXPECT_FALSE(fs::exists(shared / "theirs/Vesk/HostAgent"));
}

// Below a shared sticky folder anyone may take a name first: a folder
// another user made there while the start made the health file's folder is
// never entered, and the start says so.
TEST_F(OwnFolders, AFolderAnotherUserMadeFirstWhileTheStartMadeItStopsTheStart) {
  const fs::path shared = folder("shared", 0, 01777);
  platform::fs::set_before_mkdir_for_test([&](int folder_fd, const std::string& name) {
    if (name != "mine") return;
    ASSERT_EQ(::mkdirat(folder_fd, name.c_str(), 0700), 0);
    ASSERT_EQ(::fchownat(folder_fd, name.c_str(), kOther, kOther, AT_SYMLINK_NOFOLLOW), 0);
  });
  const std::string got = hold(shared / "mine/h/health.json");
  platform::fs::set_before_mkdir_for_test({});
  EXPECT_EQ(got, "refused: folder " + (shared / "mine").string() + " was made by someone else while the agent made it");
  EXPECT_FALSE(fs::exists(shared / "mine/h"));
}

// Each refusal of the start about a folder of the agent's own names its
// real reason, and only where another user could change the folder does the
// advice about another local user follow: a plain file where a folder is
// meant, a folder missing (made, or judged by the one above), another
// user's folder, one open to others' writes and another user's link, for
// the health file's folder, another file's named by a setting, the folders
// above the state folder, and the agent's own log (whose warning gives the
// reason alone).
TEST_F(OwnFolders, EachRefusalNamesItsRealReasonAndNoOther) {
  const fs::path plain = dir.write("plain", "not a folder");
  const fs::path missing = dir / "missing";
  const fs::path theirs = folder("theirs", kOther, 0755);
  const fs::path open = folder("open", 0, 0777);
  const fs::path roots = folder("roots", 0, 0755);
  const fs::path link = dir / "their-link";
  fs::create_directory_symlink(roots, link);
  ASSERT_EQ(::lchown(link.c_str(), kOther, kOther), 0);

  struct Kind {
    const char* name;
    fs::path folder;
    std::string why;  // empty: not refused
    bool another_user;
  };
  const Kind kinds[] = {
      {"a plain file", plain, "folder " + plain.string() + " is not a folder", false},
      {"missing", missing, "", false},
      {"another user's", theirs, "folder " + theirs.string() + " is not owned by root", true},
      {"open to others' writes", open, "folder " + open.string() + " is writable by group or others", true},
      {"another user's link", link, "link " + link.string() + " is not owned by root", true},
  };
  const auto text_of = [](const Result<void>& r) { return r.ok() ? std::string("ok") : r.error().message(); };
  struct Refusal {
    const char* name;
    std::function<std::string(const fs::path&)> judge;  // the text of the refusal about a file there
    std::function<std::string(const fs::path&)> subject;  // empty: the text is the reason alone
  };
  const Refusal refusals[] = {
      {"HEALTH_FILE",
       [](const fs::path& f) {
         Result<platform::fs::HeldFolder> held = hold_health_folder("HEALTH_FILE", f / "health.json");
         return held.ok() ? std::string("ok") : held.error().message();
       },
       [](const fs::path& f) { return "HEALTH_FILE " + (f / "health.json").string(); }},
      {"CONFIG_FILE", [&](const fs::path& f) { return text_of(judge_own_file("CONFIG_FILE", f / "config.json")); },
       [](const fs::path& f) { return "CONFIG_FILE " + (f / "config.json").string(); }},
      {"the state folder", [&](const fs::path& f) { return text_of(judge_state_folder_way(f / "Vesk/HostAgent")); },
       [](const fs::path& f) { return "the state folder " + (f / "Vesk/HostAgent").string(); }},
      {"LOG_FILE", [&](const fs::path& f) { return text_of(judge_log_file("LOG_FILE", f / "agent.log")); }, nullptr},
  };
  for (const Refusal& refusal : refusals) {
    for (const Kind& kind : kinds) {
      SCOPED_TRACE(std::string(refusal.name) + ", " + kind.name);
      std::string want = "ok";
      if (!kind.why.empty() && !refusal.subject) want = kind.why;
      if (!kind.why.empty() && refusal.subject) {
        want = "refusing to start: " + refusal.subject(kind.folder) + ": " + kind.why +
               (kind.another_user ? std::string(kAnotherUserAdvice) : "");
      }
      EXPECT_EQ(refusal.judge(kind.folder), want);
    }
  }
}

// Every file the agent keeps beside its health file is reached through the
// folder its start judged and holds, by its name there. Renamed away after
// the start, with a link to a folder of someone else's put at its name, the
// folder keeps receiving all of them, and nothing is read from, written to
// or removed from the folder the name now leads to.
TEST(BesideTheHealthFile, EveryFileStaysInTheFolderHeldWhereverItsNameLeadsSince) {
  vesk::testing::TempDir dir;
  const fs::path state = dir / "state";
  const fs::path moved = dir / "moved";
  const fs::path theirs = dir / "theirs";
  fs::create_directories(state);
  ASSERT_EQ(::chmod(state.c_str(), 0700), 0);
  Result<platform::fs::HeldFolder> held = hold_health_folder("HEALTH_FILE", state / "health.json");
  ASSERT_TRUE(held.ok()) << held.error().message();
  fs::rename(state, moved);
  fs::create_directories(theirs);
  fs::create_directory_symlink(theirs, state);
  // A note of theirs that would be read through the link, and one the
  // agent's sidecar left in the folder held.
  dir.write("theirs/agent-degraded.json", R"({"degraded_reason":"theirs","message":"m"})");
  dir.write("moved/agent-degraded.json", R"({"degraded_reason":"mine","message":"m"})");
  dir.write("theirs/doctor-endpoint.json", "theirs");

  // The health file, and the page reading it back.
  ASSERT_TRUE(
      health::write_snapshot(*held, "health.json", health::HealthSnapshot::fresh("host-agent", "1", "d", std::nullopt))
          .ok());
  doctor::DoctorContext page;
  page.health_file = state / "health.json";
  page.health_folder = *held;
  EXPECT_TRUE(doctor::collect_snapshot(page, {}, {}, system_clock()).health_readable);
  // The degraded-agent note.
  const std::optional<health::AgentNote> note = health::read_degraded_note(*held, system_clock());
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(note->degraded_reason, "mine");
  // The doctor's address and nonce, written at the page's start.
  auto runtime = runtime::Runtime::create({.workers = 1, .blocking_threads = 1});
  ASSERT_TRUE(runtime.ok());
  DoctorStartInputs inputs;
  inputs.health_file = state / "health.json";
  inputs.health_folder = *held;
  inputs.preferred_port = 0;
  std::optional<DoctorHandle> doctor = start_doctor_endpoint(inputs, **runtime, runtime::real_sleeper());
  ASSERT_TRUE(doctor.has_value());
  doctor->abort();
  // The restart nonce.
  ASSERT_TRUE(maintenance::write_restart_nonce(*held, "00ff").ok());
  // The remote-assist sidecar's log (the sidecar here a program that ends
  // at once, started as the agent's own user).
  maintenance::ConsoleLaunch launch;
  launch.console_uid = []() -> Result<uid_t> { return ::geteuid(); };
  launch.own_uid = [] { return ::geteuid(); };
  launch.log_folder = *held;
  launch.fallback_log = dir / "fallback/remote-assist.log";
  ASSERT_TRUE(maintenance::spawn_in_console_session("/bin/true", {}, std::nullopt, launch).ok());
  // The provenance journals, read back from where they were stored.
  const platform::fs::HeldFolder journals = held->below(std::string(fs_provenance::kJournalFolderName));
  fs_provenance::ProvenanceJournal journal;
  journal.scope = {"p", "r", "docs", "1"};
  fs_provenance::insert_record(journal, "a.txt", fs_provenance::EntryType::File, "m", "c");
  ASSERT_TRUE(fs_provenance::store_journal(journals, journal).ok());
  Result<fs_provenance::ProvenanceJournal> loaded = fs_provenance::load_journal(journals, journal.scope);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->records.size(), 1u);
  // The project-drive journal.
  const platform::fs::HeldFolder drive = held->below(std::string(project_drive::kJournalFolderName));
  project_drive::WatchState shipped;
  project_drive::record_shipped(shipped, "a.png", std::string(64, 'a'), 1, 1, system_clock());
  ASSERT_TRUE(project_drive::store_watch_state(drive, "p-r", project_drive::serialize_watch_state(shipped)).ok());
  Result<project_drive::WatchState> read_back = project_drive::load_watch_state(drive, "p-r");
  ASSERT_TRUE(read_back.ok()) << read_back.error().message();
  EXPECT_EQ(read_back->shipped.size(), 1u);

  std::vector<std::string> names{"health.json"};
  for (const BesideHealthFile& entry : kBesideHealthFile) names.emplace_back(entry.name);
  for (const std::string& name : names) EXPECT_TRUE(fs::exists(moved / name)) << name;
  EXPECT_TRUE(fs::exists(moved / fs_provenance::kJournalFolderName / fs_provenance::journal_name(journal.scope)));
  EXPECT_TRUE(fs::exists(moved / project_drive::kJournalFolderName / "state-p-r.json"));

  // The page's files go with it, from the folder held.
  remove_doctor_files(*held);
  EXPECT_FALSE(fs::exists(moved / "doctor-endpoint.json"));
  EXPECT_FALSE(fs::exists(moved / "doctor-nonce.json"));

  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(theirs)) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"agent-degraded.json", "doctor-endpoint.json"}));
  EXPECT_EQ(vesk::testing::TempDir::read(theirs / "doctor-endpoint.json"), "theirs");
}

}  // namespace
}  // namespace vesk::daemon

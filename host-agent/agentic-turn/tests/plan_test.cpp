#include "host-agent/agentic-turn/plan.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/text/quote.h"
#include "platform/fs/own_places.h"
#include "tests/support/own_uid.h"
#include "tests/support/temp_dir.h"

namespace vesk::llm_agentic {
namespace {

coding_agent::AgenticTurnConfig config(std::vector<std::string> allowed = {}, std::vector<std::string> protect = {}) {
  auto c = coding_agent::read_config("/ws", std::move(allowed), {},
                                     [](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  c.protected_dirs = std::move(protect);
  return c;
}

LlmAgenticTurnPayload payload() {
  LlmAgenticTurnPayload p;
  p.request_id = "r";
  p.project_id = "app";
  p.model = "sonnet";
  p.user_message = "hi";
  return p;
}

// The plan of a turn asking for the one folder `grant`, which `cfg` allows.
auto plan_granting(coding_agent::AgenticTurnConfig cfg, const std::string& grant) {
  cfg.allowed_dirs = {grant};
  auto p = payload();
  p.additional_allowed_dirs = std::vector<std::string>{grant};
  return plan_turn(cfg, p);
}

TEST(PlanTurn, RefusalsInOrderWithExactTexts) {
  using Cfg = coding_agent::AgenticTurnConfig;
  using Dirs = std::vector<std::string>;
  struct Case {
    std::function<void(Cfg&, LlmAgenticTurnPayload&)> set;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](Cfg& c, auto& p) { c.workspace_root = "ws"; p.project_id = "a.b"; },
       R"(llm.agentic_turn: workspaceRoot must be absolute, got "ws")"},
      {[](Cfg&, auto& p) { p.project_id = "a.b"; },
       R"(llm.agentic_turn: projectId invalid (path traversal hardening): "a.b")"},
      {[](Cfg&, auto& p) { p.project_id = "../x"; },
       R"(llm.agentic_turn: projectId invalid (path traversal hardening): "../x")"},
      {[](Cfg&, auto& p) { p.project_id = "x\\y"; },
       R"(llm.agentic_turn: projectId invalid (path traversal hardening): "x\\y")"},
      {[](Cfg&, auto& p) { p.project_id = ""; },
       R"(llm.agentic_turn: projectId invalid (path traversal hardening): "")"},
      // A NUL would cut the folder and the argument short at the start.
      {[](Cfg&, auto& p) { p.project_id = std::string(1, '\0'); },
       R"(llm.agentic_turn: projectId invalid (path traversal hardening): "\0")"},
      {[](Cfg&, auto& p) { p.project_id = std::string("app\0x", 5); },
       R"(llm.agentic_turn: projectId invalid (path traversal hardening): "app\0x")"},
      {[](Cfg&, auto& p) { p.project_id = "a\nb"; },
       R"(llm.agentic_turn: projectId invalid (path traversal hardening): "a\nb")"},
      {[](Cfg&, auto& p) { p.project_id = "a\x7f"; },
       R"(llm.agentic_turn: projectId invalid (path traversal hardening): "a\u{7f}")"},
      {[](Cfg&, auto& p) { p.project_id = "a\xC2\x85"; },  // U+0085, a C1 control
       "llm.agentic_turn: projectId invalid (path traversal hardening): \"a\xC2\x85\""},
      {[](Cfg& c, auto& p) { c.allowed_dirs = {"/data"}; p.additional_allowed_dirs = Dirs{"/data", "rel"}; },
       "llm.agentic_turn additionalAllowedDirs: not-absolute: rel"},
      {[](Cfg&, auto& p) { p.additional_allowed_dirs = Dirs{"/data"}; },
       "llm.agentic_turn additionalAllowedDirs: empty-acl-with-request: /data"},
      {[](Cfg& c, auto& p) { c.allowed_dirs = {"/data/"}; p.additional_allowed_dirs = Dirs{"/data"}; },
       "llm.agentic_turn additionalAllowedDirs: not-in-acl: /data"},
      {[](Cfg& c, auto& p) {
         c.allowed_dirs = {"/SRV/app"};
         c.protected_dirs = {"", "/srv"};
         p.additional_allowed_dirs = Dirs{"/SRV/app"};
       },
       "llm.agentic_turn additionalAllowedDirs: protected-overlap: /SRV/app vs /srv"},
      {[](Cfg& c, auto& p) {
         c.allowed_dirs = {"/"};
         c.protected_dirs = {"/etc"};
         p.additional_allowed_dirs = Dirs{"/"};
       },
       "llm.agentic_turn additionalAllowedDirs: protected-overlap: / vs /etc"},
      {[](Cfg& c, auto& p) { c.allowed_dirs = {"/WS"}; p.additional_allowed_dirs = Dirs{"/WS"}; },
       "llm.agentic_turn additionalAllowedDirs: container-grant: /WS vs /ws"},
      {[](Cfg&, auto& p) { p.permission_mode = "bypassPermissions"; },
       "llm.agentic_turn authority: permission-mode-not-allowed: bypassPermissions (allowed: acceptEdits|plan|ask)"},
      {[](Cfg& c, auto& p) { c.allowed_permission_modes = {}; p.permission_mode = "x"; },
       "llm.agentic_turn authority: permission-mode-not-allowed: x (allowed: )"},
      {[](Cfg&, auto& p) { p.model = "--dangerously-skip"; },
       R"(llm.agentic_turn: model invalid: "--dangerously-skip")"},
  };
  for (const auto& c : cases) {
    auto cfg = config();
    auto p = payload();
    c.set(cfg, p);
    auto plan = plan_turn(cfg, p);
    ASSERT_FALSE(plan.ok()) << c.message;
    EXPECT_EQ(plan.error().message(), c.message);
  }
}

TEST(PlanTurn, ProjectIdWithInvisibleCharactersIsRefused) {
  struct Case {
    std::string id;
    bool refused;
  } cases[] = {
      {"a\u200Bb", true},   // zero-width space (Cf)
      {"a\u202Eb", true},   // right-to-left override (Cf)
      {"\uFEFFapp", true},  // byte order mark (Cf)
      {"a\u2028b", true},   // line separator (Zl)
      {"a\u2029b", true},   // paragraph separator (Zp)
      {"a\u00A0b", true},   // no-break space (Zs)
      {"a\u3000b", true},   // ideographic space (Zs)
      // Default ignorable, or blank although a letter or symbol by class.
      {"a\u034Fb", true},   // combining grapheme joiner
      {"a\uFE0Fb", true},   // variation selector
      {"a\u17B4b", true},   // Khmer inherent vowel
      {"a\u200Db", true},   // zero-width joiner
      {"\u115Fapp", true},  // Hangul choseong filler
      {"a\u1160b", true},   // Hangul jungseong filler
      {"\u3164", true},     // Hangul filler
      {"a\uFFA0b", true},   // halfwidth Hangul filler
      {"a\u2800b", true},   // braille blank
      {"\U000E0041pp", true},  // tag character
      {"my app", false},      // the plain space stays allowed
      {"caf\u00E9-\u4E16", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto p = payload();
    p.project_id = c.id;
    auto plan = plan_turn(config(), p);
    if (c.refused) {
      ASSERT_FALSE(plan.ok());
      EXPECT_EQ(plan.error().message(),
                "llm.agentic_turn: projectId invalid (path traversal hardening): " + text::debug_quote(c.id));
    } else {
      EXPECT_TRUE(plan.ok()) << plan.error().message();
    }
  }
}

TEST(PlanTurn, AuthorityDenialCarriesTheLoggedText) {
  auto p = payload();
  p.permission_mode = "bypassPermissions";
  auto plan = plan_turn(config(), p);
  ASSERT_FALSE(plan.ok());
  EXPECT_TRUE(plan.error().is(TurnErrc::AuthorityDenied));
  ASSERT_NE(plan.error().detail<std::string>(), nullptr);
  EXPECT_EQ(*plan.error().detail<std::string>(),
            "permission-mode-not-allowed: bypassPermissions (allowed: acceptEdits|plan|ask)");
}

TEST(PlanTurn, AcceptedGrantsAndToolCeiling) {
  vesk::testing::TempDir t;
  const std::string base = std::filesystem::canonical(t.path()).string();
  std::filesystem::create_directories(t.path() / "srvx");
  std::filesystem::create_directories(t.path() / "ws/sub");
  auto cfg = config({base + "/srvx", base + "/ws/sub"}, {base + "/srv"});
  cfg.workspace_root = base + "/ws";
  auto p = payload();
  p.additional_allowed_dirs = std::vector<std::string>{base + "/srvx", base + "/ws/sub"};
  p.allowed_tools = "Read Bash(rm -rf /) Read";
  auto plan = plan_turn(cfg, p);
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  EXPECT_EQ(plan.value().project_dir, std::filesystem::path(base + "/ws/projects/app"));
  ASSERT_EQ(plan.value().grants.size(), 2u);
  EXPECT_EQ(plan.value().grants[0].path(), std::filesystem::path(base + "/srvx"));
  EXPECT_EQ(plan.value().grants[1].path(), std::filesystem::path(base + "/ws/sub"));
  EXPECT_EQ(plan.value().permission_mode, "plan");
  EXPECT_EQ(plan.value().kept_tools, (std::vector<std::string>{"Read", "Read"}));
  EXPECT_EQ(plan.value().dropped_tools, (std::vector<std::string>{"Bash(rm -rf /)"}));

  // An empty list asks for nothing, so even an empty allowed list passes.
  p.additional_allowed_dirs = std::vector<std::string>{};
  EXPECT_TRUE(plan_turn(config(), p).ok());
}

// A granted folder reached through names only the agent's user or root can
// change is handed to the tool as the folder it leads to, so a name
// re-pointed after the check moves nothing.
TEST(PlanTurn, AGrantIsPassedAsTheFolderItLeadsTo) {
  vesk::testing::TempDir t;
  const std::string base = std::filesystem::canonical(t.path()).string();
  std::filesystem::create_directories(t.path() / "ws/projects/app");
  std::filesystem::create_directories(t.path() / "real/data");
  std::filesystem::create_directories(t.path() / "share");
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((t.path() / "share").c_str(), 01777), 0);  // a shared sticky folder above is fine
  std::filesystem::create_directory_symlink(base + "/real", t.path() / "share/exch");
  std::filesystem::create_directory_symlink("../real/./data", t.path() / "share/rel");
  auto cfg = config();
  cfg.workspace_root = base + "/ws";
  cfg.protected_dirs = {base + "/state"};
  struct Case {
    std::string grant;
    std::string passed;
  } cases[] = {
      {base + "/share/exch", base + "/real"},
      {base + "/share/exch/data/", base + "/real/data"},
      {base + "/share/rel", base + "/real/data"},
      // ".." after a link leaves where the link led, as the kernel takes it.
      {base + "/share/./exch/../real/data", base + "/real/data"},
      {base + "/real", base + "/real"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.grant);
    cfg.allowed_dirs = {"/unused", c.grant};
    auto p = payload();
    p.additional_allowed_dirs = std::vector<std::string>{c.grant};
    auto plan = plan_turn(cfg, p);
    ASSERT_TRUE(plan.ok()) << plan.error().message();
    ASSERT_EQ(plan->grants.size(), 1u);
    EXPECT_EQ(plan->grants[0].requested(), c.grant);
    EXPECT_EQ(plan->grants[0].path(), std::filesystem::path(c.passed));
    const auto argv = build_argv(p, base + "/ws/projects/app", plan->grants, 5.0, 20, "Read", "plan");
    EXPECT_EQ(argv[17], "--add-dir");
    EXPECT_EQ(argv[18], c.passed);
  }
}

TEST(PlanTurn, AProjectFolderLinkedOutOfTheProjectsFolderIsRefused) {
  vesk::testing::TempDir ws;
  const auto projects = ws.path() / "projects";
  std::filesystem::create_directories(projects / "app");
  std::filesystem::create_directories(ws.path() / "elsewhere");
  std::filesystem::create_directory_symlink("/etc", projects / "evil");
  std::filesystem::create_directory_symlink("..", projects / "up");
  std::filesystem::create_directory_symlink(".", projects / "self");
  std::filesystem::create_directory_symlink(ws.path() / "elsewhere", projects / "beside");
  std::filesystem::create_directory_symlink("app", projects / "alias");
  const auto real = [](const std::filesystem::path& p) { return std::filesystem::canonical(p).string(); };

  auto cfg = config();
  cfg.workspace_root = ws.path();
  struct Case {
    const char* id;
    std::string candidate;  // "" when accepted
  } cases[] = {
      {"evil", real("/etc")},
      {"up", real(ws.path())},
      // The projects folder itself would give the tool every project.
      {"self", real(projects)},
      {"beside", real(ws.path() / "elsewhere")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto p = payload();
    p.project_id = c.id;
    auto plan = plan_turn(cfg, p);
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error().message(), "llm.agentic_turn: projectDir escapes workspaceRoot — candidate=" + c.candidate +
                                          " root=" + real(projects));
  }

  // A link to another project stays inside; the tool starts in the folder
  // that was checked, under the name it was asked for.
  auto p = payload();
  p.project_id = "alias";
  auto plan = plan_turn(cfg, p);
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  EXPECT_EQ(plan->project_dir, projects / "alias");
  EXPECT_EQ(plan->working_dir, std::filesystem::path(real(projects / "app")));

  // A folder that does not exist is left to the start.
  p.project_id = "absent";
  plan = plan_turn(cfg, p);
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  EXPECT_EQ(plan->working_dir, std::nullopt);
}

// The project folder is judged where the walk lands and held from there:
// a name that leads into one of the agent's own places, or to a folder
// holding one, is refused, and a folder renamed aside with another put at
// its name after the judgement leaves the turn in the folder judged.
TEST(PlanTurn, TheProjectFolderIsJudgedAgainstOwnPlacesAndHeldWhereItWasJudged) {
  vesk::testing::TempDir ws;
  const auto projects = ws.path() / "projects";
  std::filesystem::create_directories(projects / "app");
  std::filesystem::create_directories(projects / "login");
  std::filesystem::create_directories(projects / "holder" / "state");
  std::filesystem::create_directory_symlink("login", projects / "linked");
  auto places = std::make_shared<platform::fs::OwnPlaces>();
  places->add_folder(projects / "login");
  places->add_folder(projects / "holder" / "state");
  platform::fs::install_own_places(places);
  struct Installed {
    ~Installed() { platform::fs::install_own_places(nullptr); }
  } installed;

  auto cfg = config();
  cfg.workspace_root = ws.path();
  for (const char* id : {"login", "linked", "holder"}) {
    SCOPED_TRACE(id);
    auto p = payload();
    p.project_id = id;
    auto plan = plan_turn(cfg, p);
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error().message().rfind("llm.agentic_turn: protected-overlap: ", 0), 0u) << plan.error().message();
  }

  auto plan = plan_turn(cfg, payload());
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  ASSERT_TRUE(plan->working_folder);
  struct stat judged {};
  ASSERT_EQ(::stat((projects / "app").c_str(), &judged), 0);
  std::filesystem::rename(projects / "app", projects / "app.old");
  std::filesystem::create_directory_symlink("login", projects / "app");
  struct stat held {};
  ASSERT_EQ(::fstat(plan->working_folder->get(), &held), 0);
  EXPECT_EQ(held.st_ino, judged.st_ino);
  EXPECT_EQ(held.st_dev, judged.st_dev);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(plan->working_folder->get())),
            std::filesystem::canonical(projects / "app.old"));
}

// The grant names the project folder; whoever else can write it, or a
// folder it is reached through, can re-point it while the turn runs.
TEST(PlanTurn, FoldersAnotherUserCanWriteAreRefused) {
  vesk::testing::TempDir ws;
  const auto projects = ws.path() / "projects";
  const auto app = projects / "app";
  std::filesystem::create_directories(app);
  const std::string root = std::filesystem::canonical(ws.path()).string();
  const std::string p_dir = root + "/projects";
  const std::string a_dir = p_dir + "/app";
  struct Case {
    std::filesystem::path folder;
    mode_t mode;
    uid_t owner;  // the agent's own when it is geteuid()
    std::string refusal;  // "" when accepted
  };
  const uid_t me = ::geteuid();
  const uid_t other = me == 4321 ? 4322 : 4321;
  const Case cases[] = {
      {projects, 0777, me, "projects folder " + p_dir + " is writable by group or others"},
      {projects, 0775, me, "projects folder " + p_dir + " is writable by group or others"},
      {projects, 01777, me, "projects folder " + p_dir + " is writable by group or others"},
      {app, 0757, me, "project folder " + a_dir + " is writable by group or others"},
      {app, 0700, other, "project folder " + a_dir + " is not owned by the agent's user or root"},
      {ws.path(), 0777, me, "folder " + root + " is writable by group or others"},
      {ws.path(), 01777, me, ""},  // sticky: nobody else can rename what is in it
      {projects, 0755, me, ""},
      {app, 0700, 0, ""},
  };
  auto cfg = config();
  cfg.workspace_root = ws.path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.string() + " " + std::to_string(c.mode));
    for (const auto& f : {ws.path(), projects, app}) {
      ASSERT_EQ(::chmod(f.c_str(), 0755), 0);
      ASSERT_EQ(::chown(f.c_str(), me, static_cast<gid_t>(-1)), 0);
    }
    if (c.owner != me && ::geteuid() != 0) continue;  // only root can give a folder away
    ASSERT_EQ(::chmod(c.folder.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(c.folder.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    auto plan = plan_turn(cfg, payload());
    if (c.refusal.empty()) {
      EXPECT_TRUE(plan.ok()) << plan.error().message();
    } else {
      ASSERT_FALSE(plan.ok());
      EXPECT_EQ(plan.error().message(), "llm.agentic_turn: " + c.refusal);
    }
  }
  for (const auto& f : {ws.path(), projects, app}) ::chmod(f.c_str(), 0700);
}

// A granted folder is judged where it leads, and only through names nobody
// else can re-point: a link another user owns (in a sticky shared folder,
// where it is theirs to replace) is not followed, whatever it leads to, and
// neither is a root-owned link in a folder another user owns.
TEST(PlanTurn, GrantsThroughNamesAnotherUserControlsAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give links away";
  const uid_t kOther = vesk::testing::own_test_uid(0);
  vesk::testing::TempDir t;
  const std::string base = std::filesystem::canonical(t.path()).string();
  const auto at = [&](const std::string& name) { return base + "/" + name; };
  std::filesystem::create_directories(at("ws/projects/app"));
  std::filesystem::create_directories(at("state"));
  std::filesystem::create_directories(at("real"));
  std::filesystem::create_directories(at("share"));
  std::filesystem::create_directories(at("theirs"));
  std::filesystem::create_directories(at("open"));
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(at("share").c_str(), 01777), 0);
  ASSERT_EQ(::chmod(at("open").c_str(), 0777), 0);
  ASSERT_EQ(::chown(at("theirs").c_str(), kOther, kOther), 0);
  const auto link = [&](const std::string& target, const std::string& name, uid_t owner) {
    std::filesystem::create_directory_symlink(target, at(name));
    ASSERT_EQ(::lchown(at(name).c_str(), owner, owner), 0);
  };
  link(at("state"), "share/exch", kOther);
  link("/etc", "share/etc", kOther);
  link(at("state"), "share/rootlink", 0);  // root's own link, to a protected folder
  link(at("real"), "theirs/l", 0);         // root's link in a folder another user owns

  auto cfg = config();
  cfg.workspace_root = at("ws");
  cfg.protected_dirs = {at("state")};
  const std::string why_other = " is not owned by the agent's user or root";
  struct Case {
    std::string grant;
    std::string refusal;
  } cases[] = {
      {at("share/exch"), "untrusted-grant: " + at("share/exch") + ": link " + at("share/exch") + why_other},
      {at("share/etc"), "untrusted-grant: " + at("share/etc") + ": link " + at("share/etc") + why_other},
      {at("share/rootlink"), "protected-overlap: " + at("share/rootlink") + " vs " + at("state")},
      {at("theirs/l"), "untrusted-grant: " + at("theirs/l") + ": folder " + at("theirs") + why_other},
      {at("open"), "untrusted-grant: " + at("open") + ": granted folder " + at("open") +
                       " is writable by group or others"},
      {at("absent"), "untrusted-grant: " + at("absent") + ": granted folder " + at("absent") +
                         " cannot be examined: No such file or directory"},
      {at("real") + std::string("\0/../../etc", 11),
       "untrusted-grant: " + at("real") + std::string("\0/../../etc", 11) + ": " + at("real") +
           std::string("\0/../../etc", 11) + " holds a NUL"},
      // Through ".." out of a link: judged where it leads.
      {at("share/rootlink/../ws"), "container-grant: " + at("share/rootlink/../ws") + " vs " + at("ws")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.grant);
    auto plan = plan_granting(cfg, c.grant);
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error().message(), "llm.agentic_turn additionalAllowedDirs: " + c.refusal);
  }
}

// A second name for a protected folder, or for the workspace, that no link
// reveals: a bind mount. The grant is judged by the identity of the folder
// it reaches and of every folder above it, so the protected folder itself,
// a folder inside it and a folder holding the workspace are refused by
// any name; a folder inside the workspace may still be granted.
TEST(PlanTurn, ABindMountOfAProtectedFolderOrTheWorkspaceIsRefused) {
  vesk::testing::TempDir t;
  const std::string base = std::filesystem::canonical(t.path()).string();
  const auto at = [&](const std::string& name) { return base + "/" + name; };
  for (const char* folder : {"ws/projects/app/src", "state/keys", "m/state", "m/inner", "m/ws", "m/app"}) {
    std::filesystem::create_directories(at(folder));
  }
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
  std::vector<std::string> mounted;
  const auto bind = [&](const std::string& from, const std::string& to) {
    if (::mount(at(from).c_str(), at(to).c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    mounted.push_back(at(to));
    return true;
  };
  if (!bind("state", "m/state")) GTEST_SKIP() << "bind mounts are not permitted here: " << std::strerror(errno);
  ASSERT_TRUE(bind("state/keys", "m/inner"));
  ASSERT_TRUE(bind("ws", "m/ws"));
  ASSERT_TRUE(bind("ws/projects/app", "m/app"));
  auto cfg = config();
  cfg.workspace_root = at("ws");
  cfg.protected_dirs = {at("state")};
  struct Case {
    std::string grant;
    std::string refusal;  // "" when granted
  } cases[] = {
      {at("m/state"), "protected-overlap: " + at("m/state") + " vs " + at("state")},
      {at("m/inner"), "protected-overlap: " + at("m/inner") + " vs " + at("state")},
      {at("m/ws"), "container-grant: " + at("m/ws") + " vs " + at("ws")},
      {at("m/app"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.grant);
    auto plan = plan_granting(cfg, c.grant);
    if (c.refusal.empty()) {
      EXPECT_TRUE(plan.ok()) << plan.error().message();
    } else {
      ASSERT_FALSE(plan.ok());
      EXPECT_EQ(plan.error().message(), "llm.agentic_turn additionalAllowedDirs: " + c.refusal);
    }
  }
  for (auto it = mounted.rbegin(); it != mounted.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
}

// A name in the projects folder that is a plain file is no project folder:
// the turn fails as for a missing one, not as a tool that cannot start.
TEST(PlanTurn, APlainFileIsNoProjectFolder) {
  vesk::testing::TempDir ws;
  std::filesystem::create_directories(ws.path() / "projects");
  ws.write("projects/notes", "x");
  auto cfg = config();
  cfg.workspace_root = ws.path();
  auto p = payload();
  p.project_id = "notes";
  auto plan = plan_turn(cfg, p);
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  EXPECT_EQ(plan->working_dir, std::nullopt);
}

TEST(BuildArgv, FullListInOrder) {
  vesk::testing::TempDir t;
  const std::string base = std::filesystem::canonical(t.path()).string();
  std::filesystem::create_directories(t.path() / "data");
  std::filesystem::create_directories(t.path() / "srvx");
  auto cfg = config();
  std::vector<GrantedFolder> grants;
  for (const char* name : {"/data", "/srvx"}) {
    auto grant = GrantedFolder::judge(cfg, base + name);
    ASSERT_TRUE(grant.ok()) << grant.error().message();
    grants.push_back(std::move(grant).value());
  }
  auto p = payload();
  p.system_prompt = "be brief";
  const auto argv = build_argv(p, "/ws/projects/app", grants, 5.0, 20, "Read Edit", "plan");
  EXPECT_EQ(argv, (std::vector<std::string>{"--print", "--verbose", "--model", "sonnet", "--input-format",
                                            "stream-json", "--output-format", "stream-json",
                                            "--include-partial-messages", "--max-turns", "20", "--max-budget-usd",
                                            "5", "--allowed-tools", "Read Edit", "--add-dir", "/ws/projects/app",
                                            "--add-dir", base + "/data", "--add-dir", base + "/srvx",
                                            "--permission-mode", "plan", "--no-session-persistence",
                                            "--append-system-prompt", "be brief"}));
}

TEST(BuildArgv, TurnsAndBudgetBounded) {
  struct Case {
    std::optional<std::uint32_t> turns;
    std::optional<double> budget;
    std::string turns_arg;
    std::string budget_arg;
  };
  const std::vector<Case> cases = {
      {0, 80.0, "1", "50"},
      {500, 0.25, "100", "0.25"},
      {std::nullopt, 0.0, "20", "5"},
      {100, -1.0, "100", "5"},
      {7, 2.5, "7", "2.5"},
      {7, std::nan(""), "7", "5"},  // not above 0: the settings' budget
      // Plain decimal, never an exponent.
      {7, 0.0001, "7", "0.0001"},
      {7, 1e-7, "7", "0.0000001"},
      {7, 49.999999999999, "7", "49.999999999999"},
      {7, 5e-324, "7", "0." + std::string(323, '0') + "5"},
  };
  for (const auto& c : cases) {
    auto p = payload();
    p.max_turns = c.turns;
    p.max_budget_usd = c.budget;
    p.system_prompt = "";
    const auto argv = build_argv(p, "/p", {}, 5.0, 20, "", "plan");
    EXPECT_EQ(argv[10], c.turns_arg);
    EXPECT_EQ(argv[12], c.budget_arg);
    EXPECT_EQ(argv.back(), "--no-session-persistence");  // an empty system prompt adds nothing
  }
  EXPECT_EQ(build_argv(payload(), "/p", {}, std::nan(""), 20, "", "plan")[12], "50");
  EXPECT_EQ(build_argv(payload(), "/p", {}, 1e-7, 20, "", "plan")[12], "0.0000001");
}

TEST(BuildInput, OneSortedCompactLine) {
  EXPECT_EQ(build_input_line("hi"), "{\"message\":{\"content\":\"hi\",\"role\":\"user\"},\"type\":\"user\"}\n");
  EXPECT_EQ(build_input_line("a\"\n"),
            "{\"message\":{\"content\":\"a\\\"\\n\",\"role\":\"user\"},\"type\":\"user\"}\n");
}

TEST(NormalizePath, BackslashesAndUnicodeCase) {
  EXPECT_EQ(normalize_path("C:\\Ws\\ÄPP"), "c:/ws/äpp");
}

}  // namespace
}  // namespace vesk::llm_agentic

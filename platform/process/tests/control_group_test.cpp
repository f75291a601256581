#include "platform/process/control_group.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <optional>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/owned_child.h"
#include "tests/support/temp_dir.h"

namespace vesk::platform::process {
namespace {

// A plain folder tree standing for a machine's: its proc/self/cgroup, its
// mount table and the hierarchies' folders with the files the kernel
// would show.
class FakeTree {
 public:
  FakeTree(const std::string& own, const std::string& mounts) {
    dir_.write("proc/self/cgroup", own);
    dir_.write("proc/self/mountinfo", mounts);
  }
  std::filesystem::path write(const std::string& name, const std::string& text) { return dir_.write(name, text); }
  std::string read(const std::string& name) const { return testing::TempDir::read(dir_.path() / name).value_or("<none>"); }
  bool exists(const std::string& name) const { return std::filesystem::exists(dir_.path() / name); }
  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  testing::TempDir dir_;
};

constexpr const char* kUnifiedMount = "30 24 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
constexpr const char* kService = "system.slice/vesk.service";

// Two agent instances' keys.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";
constexpr const char* kOtherKey = "fedcba9876543210fedcba9876543210";

std::string run_group_name(const std::string& key, pid_t pid, unsigned n) {
  return std::string(kRunGroupPrefix) + key + "-" + std::to_string(pid) + "-" + std::to_string(n);
}
std::string run_group_name(unsigned n) { return run_group_name(kKey, ::getpid(), n); }

// A process id no process has now.
pid_t ended_pid() {
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  if (gone > 0) ::waitpid(gone, nullptr, 0);
  return gone;
}

// On the unified hierarchy the agent's own group is a leaf's parent: the
// agent moves into a leaf of its own, the memory and pids controllers are
// handed to the groups below, and each run's group gets its memory (no
// swap) and processes, entered through its cgroup.procs.
TEST(RunGroups, OnTheUnifiedHierarchyTheAgentMovesAsideAndEachRunIsBounded) {
  FakeTree tree("0::/system.slice/vesk.service\n", kUnifiedMount);
  const std::string own = std::string("sys/fs/cgroup/") + kService;
  tree.write(own + "/cgroup.controllers", "cpu io memory pids\n");
  tree.write(own + "/cgroup.subtree_control", "");

  std::shared_ptr<RunGroups> groups = RunGroups::prepare(kKey, tree.root());
  ASSERT_FALSE(groups->unavailable()) << *groups->unavailable();
  EXPECT_EQ(tree.read(own + "/vesk-agent/cgroup.procs"), "0");
  EXPECT_EQ(tree.read(own + "/cgroup.subtree_control"), "+memory +pids +cpu");

  Result<RunGroup> run = groups->make({.memory_bytes = 32u << 20, .processes = 64, .cpu_quota_us = 50000});
  ASSERT_TRUE(run.ok()) << run.error().message();
  const std::string group = own + "/" + run_group_name(1);
  EXPECT_EQ(run->name(), run_group_name(1));
  EXPECT_EQ(tree.read(group + "/memory.max"), "33554432");
  EXPECT_EQ(tree.read(group + "/memory.swap.max"), "0");
  EXPECT_EQ(tree.read(group + "/pids.max"), "64");
  EXPECT_EQ(tree.read(group + "/cpu.max"), "50000 100000");
  ASSERT_EQ(run->entry_descriptors().size(), 1u);
  struct stat entered {};
  struct stat procs {};
  ASSERT_EQ(::fstat(run->entry_descriptors()[0], &entered), 0);
  ASSERT_EQ(::stat((tree.root() / group / "cgroup.procs").c_str(), &procs), 0);
  EXPECT_EQ(entered.st_ino, procs.st_ino);

  Result<RunGroup> next = groups->make({.memory_bytes = 16u << 20, .processes = 8});
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(next->name(), run_group_name(2));
}

// Controllers already handed on (a start after the agent moved aside) are
// left as they are.
// Without the cpu controller on offer, the memory and pids controllers are
// handed on alone and a run has no quota file (its scheduling class holds
// it).
TEST(RunGroups, WithoutTheCpuControllerARunIsBoundedByTheRest) {
  FakeTree tree("0::/system.slice/vesk.service\n", kUnifiedMount);
  const std::string own = std::string("sys/fs/cgroup/") + kService;
  tree.write(own + "/cgroup.controllers", "io memory pids\n");
  tree.write(own + "/cgroup.subtree_control", "");
  std::shared_ptr<RunGroups> groups = RunGroups::prepare(kKey, tree.root());
  ASSERT_FALSE(groups->unavailable()) << *groups->unavailable();
  EXPECT_EQ(tree.read(own + "/cgroup.subtree_control"), "+memory +pids");
  Result<RunGroup> run = groups->make({.memory_bytes = 32u << 20, .processes = 64, .cpu_quota_us = 50000});
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_FALSE(tree.exists(own + "/" + run_group_name(1) + "/cpu.max"));
}

TEST(RunGroups, ControllersAlreadyHandedOnStayAsTheyAre) {
  FakeTree tree("0::/system.slice/vesk.service\n", kUnifiedMount);
  const std::string own = std::string("sys/fs/cgroup/") + kService;
  tree.write(own + "/cgroup.controllers", "memory pids\n");
  tree.write(own + "/cgroup.subtree_control", "memory pids\n");
  std::shared_ptr<RunGroups> groups = RunGroups::prepare(kKey, tree.root());
  ASSERT_FALSE(groups->unavailable()) << *groups->unavailable();
  EXPECT_FALSE(tree.exists(own + "/vesk-agent"));
  EXPECT_EQ(tree.read(own + "/cgroup.subtree_control"), "memory pids\n");
}

// Where the memory and pids controllers have hierarchies of their own (a
// mount table escaping its blanks), a run has a group in each, bounded by
// that hierarchy's files.
TEST(RunGroups, OnSeparateHierarchiesARunHasAGroupInEach) {
  FakeTree tree("9:name=systemd:/\n8:pids:/user.slice\n4:memory:/process_api/x\n1:cpu:/\n0::/\n",
                "40 24 0:35 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
                "41 24 0:36 /user.slice /sys/fs/cgroup/my\\040pids rw - cgroup cgroup rw,pids\n"
                "43 24 0:38 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
                "42 24 0:37 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n");
  tree.write("sys/fs/cgroup/memory/process_api/x/cgroup.procs", "");
  tree.write("sys/fs/cgroup/my pids/cgroup.procs", "");
  tree.write("sys/fs/cgroup/cpu/cgroup.procs", "");
  std::shared_ptr<RunGroups> groups = RunGroups::prepare(kKey, tree.root());
  ASSERT_FALSE(groups->unavailable()) << *groups->unavailable();
  Result<RunGroup> run = groups->make({.memory_bytes = 32u << 20, .processes = 64, .cpu_quota_us = 100000});
  ASSERT_TRUE(run.ok()) << run.error().message();
  const std::string memory = "sys/fs/cgroup/memory/process_api/x/" + run_group_name(1);
  const std::string pids = "sys/fs/cgroup/my pids/" + run_group_name(1);
  const std::string cpu = "sys/fs/cgroup/cpu/" + run_group_name(1);
  EXPECT_EQ(tree.read(memory + "/memory.limit_in_bytes"), "33554432");
  EXPECT_EQ(tree.read(memory + "/memory.memsw.limit_in_bytes"), "33554432");
  // Socket buffers are charged on v1 only once this is set.
  EXPECT_EQ(tree.read(memory + "/memory.kmem.tcp.limit_in_bytes"), "33554432");
  EXPECT_FALSE(tree.exists(memory + "/pids.max"));
  EXPECT_EQ(tree.read(pids + "/pids.max"), "64");
  EXPECT_EQ(tree.read(cpu + "/cpu.cfs_period_us"), "100000");
  EXPECT_EQ(tree.read(cpu + "/cpu.cfs_quota_us"), "100000");
  EXPECT_FALSE(tree.exists(cpu + "/memory.limit_in_bytes"));
  EXPECT_EQ(run->entry_descriptors().size(), 3u);
}

// The processor-time share bounds a run and never refuses it: a quota no
// larger than the groups above allow (an agent kept at half a processor
// gives each run half), and no quota at all where the cpu hierarchy's group
// cannot be made, the run still bounded by memory and processes.
TEST(RunGroups, ARunsCpuQuotaFollowsTheAgentsAndIsSkippedWhereItCannotBeMade) {
  const std::string own = "9:name=systemd:/\n8:pids:/\n4:memory:/\n1:cpu:/system.slice/vesk.service\n0::/\n";
  const std::string mounts = "40 24 0:35 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
                             "41 24 0:36 / /sys/fs/cgroup/pids rw - cgroup cgroup rw,pids\n"
                             "43 24 0:38 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n";
  const std::string agent = "sys/fs/cgroup/cpu/system.slice/vesk.service";
  const struct {
    const char* what;
    std::string agent_quota;  // the agent's own cpu.cfs_quota_us
    std::string slice_quota;  // the slice above it
    bool cpu_blocked;         // the run's cpu group cannot be made
    std::string run_quota;    // what the run gets; "<none>": no quota
  } cases[] = {
      {"no quota above", "-1", "-1", false, "100000"},
      {"the agent at half a processor", "50000", "-1", false, "50000"},
      {"a slice above at a quarter", "-1", "25000", false, "25000"},
      {"the agent's period twice ours", "150000\n", "-1", false, "75000"},
      {"no cpu group to be had", "-1", "-1", true, "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeTree tree(own, mounts);
    tree.write("sys/fs/cgroup/memory/cgroup.procs", "");
    tree.write("sys/fs/cgroup/pids/cgroup.procs", "");
    tree.write(agent + "/cpu.cfs_quota_us", c.agent_quota);
    tree.write(agent + "/cpu.cfs_period_us", std::string(c.what).find("twice") != std::string::npos ? "200000" : "100000");
    tree.write("sys/fs/cgroup/cpu/system.slice/cpu.cfs_quota_us", c.slice_quota);
    tree.write("sys/fs/cgroup/cpu/system.slice/cpu.cfs_period_us", "100000");
    // A name already taken: the kernel refuses the group as it refuses one
    // in a hierarchy the agent may not write.
    if (c.cpu_blocked) tree.write(agent + "/" + run_group_name(1), "");
    std::shared_ptr<RunGroups> groups = RunGroups::prepare(kKey, tree.root());
    ASSERT_FALSE(groups->unavailable()) << *groups->unavailable();
    Result<RunGroup> run = groups->make({.memory_bytes = 32u << 20, .processes = 64, .cpu_quota_us = 100000});
    ASSERT_TRUE(run.ok()) << run.error().message();
    if (!c.cpu_blocked) {
      EXPECT_EQ(tree.read(agent + "/" + run_group_name(1) + "/cpu.cfs_quota_us"), c.run_quota);
    }
    EXPECT_EQ(tree.read("sys/fs/cgroup/memory/" + run_group_name(1) + "/memory.limit_in_bytes"), "33554432");
    EXPECT_EQ(run->entry_descriptors().size(), c.cpu_blocked ? 2u : 3u);
  }
}

// Where no group can be made, each run is refused with the reason.
TEST(RunGroups, WhereNoGroupCanBeMadeTheReasonIsKept) {
  const struct {
    const char* name;
    const char* own;
    const char* mounts;
    const char* offered;  // the unified group's controllers; null: no such file
    const char* reason;
  } cases[] = {
      {"no controller delegated", "0::/system.slice/vesk.service\n", kUnifiedMount, "cpu memory\n",
       "offers no pids controller (the service needs Delegate=yes)"},
      {"no control groups at all", "", "", nullptr,
       "the kernel offers no memory controller (no memory hierarchy and no unified one is mounted)"},
      {"an unmounted hierarchy", "4:memory:/x\n", kUnifiedMount, nullptr,
       "the memory controller's hierarchy is not mounted"},
      {"a group the mount does not show", "4:memory:/elsewhere\n",
       "40 24 0:35 /mine /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n", nullptr,
       "the agent's memory control group /elsewhere lies outside the mounted hierarchy"},
  };
  for (const auto& c : cases) {
    FakeTree tree(c.own, c.mounts);
    if (c.offered != nullptr) tree.write(std::string("sys/fs/cgroup/") + kService + "/cgroup.controllers", c.offered);
    std::shared_ptr<RunGroups> groups = RunGroups::prepare(kKey, tree.root());
    ASSERT_TRUE(groups->unavailable()) << c.name;
    EXPECT_NE(groups->unavailable()->find(c.reason), std::string::npos) << c.name << ": " << *groups->unavailable();
    Result<RunGroup> run = groups->make({.memory_bytes = 32u << 20, .processes = 64});
    ASSERT_FALSE(run.ok()) << c.name;
    EXPECT_TRUE(run.error().is(GroupErrc::Unavailable)) << c.name;
    EXPECT_EQ(run.error().message(), *groups->unavailable()) << c.name;
  }
}

// A start removes the run groups an earlier life of this instance left
// (those carrying its key, whatever process id they name: one that ended,
// this one's again, a running one's in another process namespace), never
// another instance's, whether that agent runs or not, nor a group named in
// the form without a key.
TEST(RunGroups, AStartRemovesThisInstancesGroupsAndNoOtherInstances) {
  FakeTree tree("0::/a\n", kUnifiedMount);
  tree.write("sys/fs/cgroup/a/cgroup.controllers", "memory pids\n");
  tree.write("sys/fs/cgroup/a/cgroup.subtree_control", "memory pids\n");
  const pid_t gone = ended_pid();
  ASSERT_GT(gone, 0);
  const std::vector<std::string> own = {run_group_name(kKey, gone, 3), run_group_name(7),
                                        run_group_name(kKey, 1, 1)};
  const std::vector<std::string> others = {run_group_name(kOtherKey, gone, 3), run_group_name(kOtherKey, ::getpid(), 1),
                                           run_group_name(kOtherKey, 1, 2),
                                           std::string(kRunGroupPrefix) + std::to_string(gone) + "-1",
                                           "vesk-inspect-home.1"};
  for (const std::vector<std::string>* names : {&own, &others}) {
    for (const std::string& name : *names) {
      tree.write("sys/fs/cgroup/a/" + name + "/cgroup.procs", "");
      tree.write("sys/fs/cgroup/a/" + name + "/cgroup.kill", "");
    }
  }
  RunGroups::prepare(kKey, tree.root())->remove_left_behind();
  for (const std::string& name : own) {
    EXPECT_EQ(tree.read("sys/fs/cgroup/a/" + name + "/cgroup.kill"), "1") << name;
  }
  for (const std::string& name : others) {
    EXPECT_EQ(tree.read("sys/fs/cgroup/a/" + name + "/cgroup.kill"), "") << name;
  }

  // The other instance's start, in turn, takes its own and leaves the rest.
  RunGroups::prepare(kOtherKey, tree.root())->remove_left_behind();
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(tree.read("sys/fs/cgroup/a/" + others[i] + "/cgroup.kill"), "1") << others[i];
  }
  for (std::size_t i = 3; i < others.size(); ++i) {
    EXPECT_EQ(tree.read("sys/fs/cgroup/a/" + others[i] + "/cgroup.kill"), "") << others[i];
  }

  // Emptied groups go; another's empty one stays.
  FakeTree plain("0::/a\n", kUnifiedMount);
  plain.write("sys/fs/cgroup/a/cgroup.controllers", "memory pids\n");
  plain.write("sys/fs/cgroup/a/cgroup.subtree_control", "memory pids\n");
  for (const std::string& name : {run_group_name(kKey, gone, 1), run_group_name(kOtherKey, gone, 1)}) {
    std::filesystem::create_directories(plain.root() / "sys/fs/cgroup/a" / name);
  }
  RunGroups::prepare(kKey, plain.root())->remove_left_behind();
  EXPECT_FALSE(plain.exists("sys/fs/cgroup/a/" + run_group_name(kKey, gone, 1)));
  EXPECT_TRUE(plain.exists("sys/fs/cgroup/a/" + run_group_name(kOtherKey, gone, 1)));
}

// A key that could not mark an instance's groups alone makes no group.
TEST(RunGroups, WithoutAKeyOfItsOwnNoGroupIsMade) {
  FakeTree tree("0::/a\n", kUnifiedMount);
  tree.write("sys/fs/cgroup/a/cgroup.controllers", "memory pids\n");
  tree.write("sys/fs/cgroup/a/cgroup.subtree_control", "memory pids\n");
  for (const char* key : {"", "0123", "0123456789ABCDEF", "0123456789abcdef-1", "0123456789abcdeg"}) {
    std::shared_ptr<RunGroups> groups = RunGroups::prepare(key, tree.root());
    ASSERT_TRUE(groups->unavailable()) << key;
    EXPECT_EQ(*groups->unavailable(), "no key of this agent's own marks its run groups");
    EXPECT_FALSE(groups->make({.memory_bytes = 1u << 20, .processes = 4}).ok());
  }
}

// What a left group holds on separate hierarchies is ended through that
// group alone, by a signal to each process its cgroup.procs lists; another
// instance's group (its agent's process gone as well) is not touched, nor
// is anything it lists.
TEST(RunGroups, WhatALeftGroupHoldsEndsThroughThatGroup) {
  // Owned, so that neither outlives the test however it ends.
  const auto idle_child = [] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
    return vesk::testing::OwnedChild(pid);
  };
  const pid_t gone = ended_pid();
  ASSERT_GT(gone, 0);
  const std::string left = run_group_name(kKey, gone, 1);
  const std::string others = run_group_name(kOtherKey, gone, 1);
  FakeTree tree("4:memory:/x\n8:pids:/x\n", "40 24 0:35 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
                                              "41 24 0:36 / /sys/fs/cgroup/pids rw - cgroup cgroup rw,pids\n");
  vesk::testing::OwnedChild held = idle_child();
  vesk::testing::OwnedChild bystander = idle_child();
  ASSERT_GT(held.pid(), 0);
  ASSERT_GT(bystander.pid(), 0);
  for (const char* hierarchy : {"memory", "pids"}) {
    tree.write(std::string("sys/fs/cgroup/") + hierarchy + "/x/" + left + "/cgroup.procs",
               std::to_string(held.pid()) + "\n");
    tree.write(std::string("sys/fs/cgroup/") + hierarchy + "/x/" + others + "/cgroup.procs",
               std::to_string(bystander.pid()) + "\n");
  }
  std::thread remover([&] { RunGroups::prepare(kKey, tree.root())->remove_left_behind(); });
  // Waited for with a bound: one the removal missed never ends by itself.
  const std::optional<int> status = held.wait(std::chrono::seconds(30));
  const bool held_ended = status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL;
  // A fake listing never empties: what it lists now is gone.
  for (const char* hierarchy : {"memory", "pids"}) {
    tree.write(std::string("sys/fs/cgroup/") + hierarchy + "/x/" + left + "/cgroup.procs", "");
  }
  remover.join();
  const bool bystander_lives = !bystander.has_ended();
  EXPECT_TRUE(held_ended) << "a process a left group listed lives on";
  EXPECT_TRUE(bystander_lives) << "a process another instance's group listed was ended";
}

// The inspection user's processes that lie in none of this agent's run
// groups, as /proc shows them: any of the four user ids counts, an ended
// process does not, nor does one inside a run group of this instance's; one
// in another instance's group (of this process id too) is outside.
TEST(ProcessesOutsideRuns, OnlyTheUsersProcessesOutsideThisAgentsRuns) {
  testing::TempDir proc;
  const std::string own_run = run_group_name(4);
  const auto process = [&](int pid, const std::string& uids, const std::string& state, const std::string& group) {
    proc.write(std::to_string(pid) + "/status", "Name:\tx\nState:\t" + state + "\nUid:\t" + uids + "\n");
    proc.write(std::to_string(pid) + "/cgroup", "4:memory:" + group + "\n0::/\n");
  };
  process(10, "4000\t4000\t4000\t4000", "S (sleeping)", "/user.slice");
  process(11, "1000\t4000\t4000\t4000", "R (running)", "/");
  process(12, "4000\t4000\t4000\t4000", "Z (zombie)", "/");
  process(13, "4000\t4000\t4000\t4000", "S (sleeping)", "/agent/" + own_run);
  process(14, "4000\t4000\t4000\t4000", "S (sleeping)", "/agent/vesk-inspect-1-1");
  process(15, "1000\t1000\t1000\t1000", "S (sleeping)", "/");
  process(16, "4000\t4000\t4000\t4000", "S (sleeping)", "/agent/" + run_group_name(kOtherKey, ::getpid(), 4));
  proc.write("self/status", "Uid:\t4000\t4000\t4000\t4000\n");
  FakeTree tree("0::/a\n", kUnifiedMount);
  tree.write("sys/fs/cgroup/a/cgroup.controllers", "memory pids\n");
  tree.write("sys/fs/cgroup/a/cgroup.subtree_control", "memory pids\n");
  const std::shared_ptr<RunGroups> groups = RunGroups::prepare(kKey, tree.root());
  EXPECT_EQ(groups->processes_outside_runs(4000, proc.path()), (std::vector<pid_t>{10, 11, 14, 16}));
  EXPECT_TRUE(groups->processes_outside_runs(5000, proc.path()).empty());
}

// A process id is 1 up to the largest pid_t, in digits alone.
TEST(PidInName, OnlyThePrefixDigitsAndTheSeparator) {
  EXPECT_EQ(pid_in_name("vesk-inspect-42-1", "vesk-inspect-", '-'), 42);
  EXPECT_EQ(pid_in_name("vesk-inspect-home.42.abcdef", "vesk-inspect-home.", '.'), 42);
  EXPECT_EQ(pid_in_name("vesk-inspect-42", "vesk-inspect-", '-'), 42);
  EXPECT_EQ(pid_in_name("vesk-inspect-2147483647-1", "vesk-inspect-", '-'), 2147483647);
  for (const char* name : {"vesk-inspect--1-1", "vesk-inspect-+4-1", "vesk-inspect-0-1", "vesk-inspect-x-1",
                           "vesk-inspect-4x-1", "other-42-1", "vesk-inspect-99999999999999-1",
                           "vesk-inspect-2147483648-1", "vesk-inspect--1", "vesk-inspect- 4-1", "vesk-inspect--0-1"}) {
    EXPECT_EQ(pid_in_name(name, "vesk-inspect-", '-'), std::nullopt) << name;
  }
}

// On this machine, for real: a process that enters a run's group is held to
// its process bound and its memory bound reads back, and the group goes
// once the process has ended.
TEST(RunGroups, ARealGroupHoldsWhatEntersItAndIsRemovedAfter) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a control group in this process's own needs root";
  std::shared_ptr<RunGroups> groups = RunGroups::prepare(kKey);
  if (groups->unavailable()) GTEST_SKIP() << "no control group here: " << *groups->unavailable();
  Result<RunGroup> run = groups->make({.memory_bytes = 16u << 20, .processes = 3});
  ASSERT_TRUE(run.ok()) << run.error().message();
  Result<std::vector<GroupPlace>> places = own_group_places("/");
  ASSERT_TRUE(places.ok());
  for (const GroupPlace& place : *places) {
    const std::filesystem::path folder = place.folder / run->name();
    if (place.memory) {
      const char* limit = place.unified ? "memory.max" : "memory.limit_in_bytes";
      EXPECT_EQ(testing::TempDir::read(folder / limit), "16777216\n") << folder;
    }
  }
  // The child enters, then starts as many children as it can (each waits on
  // a pipe until told to end): with itself, three processes at most.
  int release[2];
  int report[2];
  ASSERT_EQ(::pipe(release), 0);
  ASSERT_EQ(::pipe(report), 0);
  const std::vector<int> entries = run->entry_descriptors();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(release[1]);
    ::close(report[0]);
    for (int entry : entries) {
      if (::write(entry, "0", 1) != 1) ::_exit(100);
    }
    char started = 0;
    for (int i = 0; i < 5; ++i) {
      const pid_t grandchild = ::fork();
      if (grandchild == 0) {
        char byte;
        (void)::read(release[0], &byte, 1);
        ::_exit(0);
      }
      if (grandchild > 0) ++started;
    }
    (void)::write(report[1], &started, 1);
    while (::wait(nullptr) > 0) {
    }
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  ::close(release[0]);
  ::close(report[1]);
  char started = -1;
  EXPECT_EQ(::read(report[0], &started, 1), 1);
  ::close(report[0]);
  ::close(release[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(started, 2) << "children started beside the first";
  EXPECT_TRUE(run->remove().ok());
  for (const GroupPlace& place : *places) EXPECT_FALSE(std::filesystem::exists(place.folder / run->name()));
}

// Writes `text` to a file the kernel shows, as a shell's redirection does.
bool put(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// On this machine's v1 cpu hierarchy, for real: an agent kept at half a
// processor makes a run's group that asks for a whole one, which the kernel
// would refuse (EINVAL); the run gets the agent's half.
TEST(RunGroups, ARealRunUnderAHalfProcessorAgentGetsItsGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a control group needs root";
  Result<std::vector<GroupPlace>> places = own_group_places("/");
  if (!places.ok()) GTEST_SKIP() << places.error().message();
  const auto cpu = std::find_if(places->begin(), places->end(),
                                [](const GroupPlace& p) { return p.cpu && !p.unified && !p.memory && !p.pids; });
  if (cpu == places->end()) GTEST_SKIP() << "no cpu hierarchy of its own (cgroup v1) here";
  const std::filesystem::path agent = cpu->folder / ("vesk-test-half-" + std::to_string(::getpid()));
  ASSERT_EQ(::mkdir(agent.c_str(), 0755), 0) << std::strerror(errno);
  put(agent / "cpu.cfs_quota_us", "50000");
  // A copy of this test becomes the agent, in that group.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t copy = ::fork();
  if (copy == 0) {
    ::close(report[0]);
    std::string outcome;
    if (!put(agent / "cgroup.procs", "0")) {
      outcome = "cannot enter the agent's group";
    } else {
      std::shared_ptr<RunGroups> groups = RunGroups::prepare(kKey);
      Result<RunGroup> run = groups->unavailable()
                                 ? Result<RunGroup>(Error(GroupErrc::Unavailable, *groups->unavailable()))
                                 : groups->make({.memory_bytes = 16u << 20, .processes = 8, .cpu_quota_us = 100000});
      if (!run.ok()) {
        outcome = run.error().message();
      } else {
        outcome = testing::TempDir::read(agent / run->name() / "cpu.cfs_quota_us").value_or("<none>");
        (void)run->remove();
      }
    }
    (void)!::write(report[1], outcome.data(), outcome.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string outcome;
  char buf[512];
  ssize_t n;
  while ((n = ::read(report[0], buf, sizeof buf)) > 0) outcome.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  ASSERT_EQ(::waitpid(copy, nullptr, 0), copy);
  ::rmdir(agent.c_str());
  EXPECT_EQ(outcome, "50000\n");
}

}  // namespace
}  // namespace vesk::platform::process

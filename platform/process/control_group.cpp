#include "platform/process/control_group.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <string_view>
#include <utility>

#include "base/error/errno_text.h"
#include "base/log/log.h"
#include "base/text/decimal.h"
#include "platform/fd/write_all.h"

namespace vesk::platform::process {
namespace {

// What a group file, a mount table or a cgroup list may hold at most: a
// mount table of thousands of lines still fits.
constexpr std::size_t kMaxListBytes = std::size_t{4} << 20;

Error unavailable_error(std::string why) { return Error(GroupErrc::Unavailable, std::move(why)); }

// A whole small file; absent when it cannot be read.
std::optional<std::string> read_small(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buf[8192];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxListBytes) return std::nullopt;
  }
  return text;
}

std::optional<std::string> read_small_at(int dir, const char* name) {
  fd::UniqueFd file(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxListBytes) return std::nullopt;
  }
}

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find(sep, start), text.size());
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// A process id written as decimal digits, all of `text`: 1 up to the
// largest pid_t (a "-" or "+", a blank or 0 is none).
std::optional<pid_t> decimal_pid(std::string_view text) {
  const std::optional<std::uint64_t> value = text::whole_decimal(text);
  if (!value || *value == 0 || *value > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) {
    return std::nullopt;
  }
  return static_cast<pid_t>(*value);
}

// A decimal number, all of `text`.
bool number_of(std::string_view text, std::uint64_t& out) {
  const std::optional<std::uint64_t> value = text::whole_decimal(text);
  if (value) out = *value;
  return value.has_value();
}

bool holds(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// A mount table field with its octal escapes (\040 for a blank) undone.
std::string unescaped(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

struct Mount {
  std::string root;        // the hierarchy's folder the mount shows
  std::string point;       // where it is mounted
  std::string type;        // "cgroup" or "cgroup2"
  std::vector<std::string> options;  // the super block's options (v1: its controllers)
};

// The control-group mounts of a mount table.
std::vector<Mount> cgroup_mounts(std::string_view table) {
  std::vector<Mount> out;
  for (const std::string& line : split(table, '\n')) {
    const std::vector<std::string> f = words(line);
    const auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 5 || dash == f.end() || f.end() - dash < 4) continue;
    const std::string& type = *(dash + 1);
    if (type != "cgroup" && type != "cgroup2") continue;
    out.push_back(Mount{unescaped(f[3]), unescaped(f[4]), type, split(*(dash + 3), ',')});
  }
  return out;
}

// One line of /proc/self/cgroup: "<id>:<controllers>:<path>".
struct Membership {
  std::string id;
  std::vector<std::string> controllers;
  std::string path;
};

std::vector<Membership> memberships(std::string_view text) {
  std::vector<Membership> out;
  for (const std::string& line : split(text, '\n')) {
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    out.push_back(Membership{line.substr(0, first), controllers.empty() ? std::vector<std::string>{}
                                                                        : split(controllers, ','),
                             line.substr(second + 1)});
  }
  return out;
}

// The folder of `path` (a group of the hierarchy) under `mount`, below `root`.
Result<std::filesystem::path> folder_of(const std::filesystem::path& root, const Mount& mount, const std::string& path,
                                        std::string_view controller) {
  std::string_view rest = path;
  if (mount.root != "/") {
    if (!rest.starts_with(mount.root) || (rest.size() > mount.root.size() && rest[mount.root.size()] != '/')) {
      return unavailable_error("the agent's " + std::string(controller) + " control group " + path +
                               " lies outside the mounted hierarchy (" + mount.root + " at " + mount.point + ")");
    }
    rest.remove_prefix(mount.root.size());
  }
  std::filesystem::path folder = root / std::filesystem::path(mount.point).relative_path();
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (!rest.empty()) folder /= std::string(rest);
  return folder;
}

// The place of one controller.
Result<GroupPlace> place_of(const std::filesystem::path& root, const std::vector<Membership>& groups,
                            const std::vector<Mount>& mounts, std::string_view controller) {
  const bool is_memory = controller == "memory";
  const auto v1 = std::find_if(groups.begin(), groups.end(),
                               [&](const Membership& m) { return holds(m.controllers, controller); });
  if (v1 != groups.end()) {
    const auto mount = std::find_if(mounts.begin(), mounts.end(), [&](const Mount& m) {
      return m.type == "cgroup" && holds(m.options, controller);
    });
    if (mount == mounts.end()) {
      return unavailable_error("the " + std::string(controller) + " controller's hierarchy is not mounted");
    }
    VESK_ASSIGN_OR_RETURN(std::filesystem::path folder, folder_of(root, *mount, v1->path, controller));
    return GroupPlace{std::move(folder), false, is_memory, controller == "pids", controller == "cpu"};
  }
  const auto v2 = std::find_if(groups.begin(), groups.end(),
                               [](const Membership& m) { return m.id == "0" && m.controllers.empty(); });
  const auto mount =
      std::find_if(mounts.begin(), mounts.end(), [](const Mount& m) { return m.type == "cgroup2"; });
  if (v2 == groups.end() || mount == mounts.end()) {
    return unavailable_error("the kernel offers no " + std::string(controller) + " controller (no " +
                             std::string(controller) + " hierarchy and no unified one is mounted)");
  }
  VESK_ASSIGN_OR_RETURN(std::filesystem::path folder, folder_of(root, *mount, v2->path, controller));
  const std::optional<std::string> offered = read_small(folder / "cgroup.controllers");
  if (!offered || !holds(words(*offered), controller)) {
    return unavailable_error("the agent's control group " + folder.string() + " offers no " +
                             std::string(controller) + " controller (the service needs Delegate=yes)");
  }
  return GroupPlace{std::move(folder), true, is_memory, controller == "pids", controller == "cpu"};
}

// Writes `text` to the file `name` of the open group `dir`, as a shell's
// redirection does.
Result<void> write_at(int dir, const std::filesystem::path& shown, const char* name, std::string_view text) {
  fd::UniqueFd file(::openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  int err = file ? fd::write_all(file.get(), text.data(), text.size()) : errno;
  if (err == 0) err = file.close_checked();
  if (err == 0) return ok();
  struct stat st {};
  const std::string why =
      ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT ? "the kernel offers no such file"
                                                                              : errno_text(err);
  return Error(GroupErrc::Make, "cannot write " + std::string(text) + " to " + (shown / name).string() + ": " + why);
}

// The names in the open folder `dir` ("." and ".." left out); empty when it
// cannot be listed.
std::vector<std::string> names_in(int dir) {
  std::vector<std::string> names;
  const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return names;
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    ::close(copy);
    return names;
  }
  ::rewinddir(listing);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

// The unified hierarchy's controllers for the groups beside the agent's
// leaf, the agent moved into that leaf first.
Result<void> hand_on_controllers(int folder, const std::filesystem::path& shown, bool cpu) {
  const std::optional<std::string> enabled = read_small_at(folder, "cgroup.subtree_control");
  if (enabled && holds(words(*enabled), "memory") && holds(words(*enabled), "pids") &&
      (!cpu || holds(words(*enabled), "cpu"))) {
    return ok();
  }
  if (::mkdirat(folder, std::string(kAgentLeaf).c_str(), 0755) != 0 && errno != EEXIST) {
    const int err = errno;
    return unavailable_error("cannot make a control group in " + shown.string() + ": " + errno_text(err) +
                             " (the service needs Delegate=yes and ProtectControlGroups=no)");
  }
  fd::UniqueFd leaf(::openat(folder, std::string(kAgentLeaf).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!leaf) {
    const int err = errno;
    return unavailable_error("cannot open " + (shown / kAgentLeaf).string() + ": " + errno_text(err));
  }
  // "0" is the writer: the whole agent, every thread with it.
  if (Result<void> moved = write_at(leaf.get(), shown / kAgentLeaf, "cgroup.procs", "0"); !moved.ok()) {
    return unavailable_error("cannot move the agent into its own leaf: " + moved.error().message());
  }
  if (Result<void> handed =
          write_at(folder, shown, "cgroup.subtree_control", cpu ? "+memory +pids +cpu" : "+memory +pids");
      !handed.ok()) {
    return unavailable_error("cannot enable the memory and pids controllers below the agent's control group, which "
                             "must hold no other process: " + handed.error().message());
  }
  return ok();
}

// The limits of one place's part of a run's group.
Result<void> bound(int group, const std::filesystem::path& shown, const GroupPlace& where, const GroupBounds& bounds) {
  const std::string memory = std::to_string(bounds.memory_bytes);
  const std::string processes = std::to_string(bounds.processes);
  const std::string quota = std::to_string(bounds.cpu_quota_us);
  const std::string period = std::to_string(kCpuPeriodUs);
  // An attended start's group bounds nothing: it is there to end a tree.
  if (bounds.memory_bytes == 0 && bounds.processes == 0) return ok();
  if (where.unified) {
    VESK_TRY(write_at(group, shown, "memory.max", memory));
    VESK_TRY(write_at(group, shown, "memory.swap.max", "0"));
    VESK_TRY(write_at(group, shown, "pids.max", processes));
    return ok();
  }
  if (where.memory) {
    // The memory limit first: memory and swap together may never be below it.
    VESK_TRY(write_at(group, shown, "memory.limit_in_bytes", memory));
    VESK_TRY(write_at(group, shown, "memory.memsw.limit_in_bytes", memory));
    // Socket buffers (TCP and UDP) are charged to a v1 group only once its
    // own TCP limit is set: without it a run's sockets hold memory nothing
    // bounds.
    VESK_TRY(write_at(group, shown, "memory.kmem.tcp.limit_in_bytes", memory));
  }
  if (where.pids) VESK_TRY(write_at(group, shown, "pids.max", processes));
  return ok();
}

// The most processor time in each kCpuPeriodUs the groups above `folder`
// (up to `root`) allow together, each quota taken at our period: a quota
// above any of them the kernel refuses on v1 (EINVAL) and ignores on v2.
// Absent when none of them bounds it.
std::optional<std::uint64_t> quota_above(const std::filesystem::path& root, std::filesystem::path folder,
                                         bool unified) {
  std::optional<std::uint64_t> least;
  // A hierarchy is a few levels deep; the bound keeps a strange tree cheap.
  for (int level = 0; level < 64 && folder.has_relative_path() && folder != root; ++level) {
    std::uint64_t quota = 0;
    std::uint64_t period = 0;
    bool bounded = false;
    if (unified) {
      const std::optional<std::string> max = read_small(folder / "cpu.max");
      const std::vector<std::string> parts = max ? words(*max) : std::vector<std::string>();
      bounded = parts.size() == 2 && parts[0] != "max" && number_of(parts[0], quota) && number_of(parts[1], period);
    } else {
      const std::optional<std::string> q = read_small(folder / "cpu.cfs_quota_us");
      const std::optional<std::string> p = read_small(folder / "cpu.cfs_period_us");
      const std::vector<std::string> qw = q ? words(*q) : std::vector<std::string>();
      const std::vector<std::string> pw = p ? words(*p) : std::vector<std::string>();
      // -1: no quota of its own.
      bounded = qw.size() == 1 && pw.size() == 1 && number_of(qw[0], quota) && number_of(pw[0], period);
    }
    if (bounded && period != 0) {
      const std::uint64_t at_ours = quota * kCpuPeriodUs / period;
      least = least ? std::min(*least, at_ours) : at_ours;
    }
    folder = folder.parent_path();
  }
  return least;
}

// The smallest quota a kernel takes (1 ms a period).
constexpr std::uint64_t kMinCpuQuotaUs = 1000;

// The processor-time quota of one place's part of a run's group: `wanted`,
// or less where the groups above allow less. GroupErrc::Make when it
// cannot be written (the caller goes on without it).
Result<void> bound_cpu(int group, const std::filesystem::path& shown, const GroupPlace& where,
                       const std::filesystem::path& root, std::uint64_t wanted) {
  std::uint64_t quota = wanted;
  if (const std::optional<std::uint64_t> above = quota_above(root, where.folder, where.unified)) {
    quota = std::min(quota, *above);
  }
  if (quota < kMinCpuQuotaUs) {
    return Error(GroupErrc::Make, "the processor time allowed above " + where.folder.string() + " is below " +
                                      std::to_string(kMinCpuQuotaUs) + " us a period");
  }
  const std::string text = std::to_string(quota);
  const std::string period = std::to_string(kCpuPeriodUs);
  if (where.unified) return write_at(group, shown, "cpu.max", text + " " + period);
  VESK_TRY(write_at(group, shown, "cpu.cfs_period_us", period));
  return write_at(group, shown, "cpu.cfs_quota_us", text);
}

// How often, and how far apart, a left-behind group's removal is tried
// while its killed processes go.
constexpr int kRemoveTries = 200;
constexpr std::chrono::milliseconds kRemoveRetry{10};

// Ends every process in the open group `group`: on the unified hierarchy
// by its cgroup.kill (Linux 5.14), which the kernel applies to whatever the
// group holds, new processes included; otherwise SIGKILL to each process
// its cgroup.procs lists, listed again until it lists none (a process
// forked meanwhile is listed the next time).
void end_processes_in(int group, bool unified) {
  if (unified) {
    // The kernel's own file, never one made here.
    fd::UniqueFd kill(::openat(group, "cgroup.kill", O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (kill && fd::write_all(kill.get(), "1", 1) == 0 && kill.close_checked() == 0) return;
  }
  for (int round = 0; round < kRemoveTries; ++round) {
    const std::optional<std::vector<pid_t>> pids = group_processes(group);
    if (!pids || pids->empty()) return;
    for (const pid_t pid : *pids) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(kRemoveRetry);
  }
}

// Ends what the group `name` below the open folder `parent` holds, then
// removes it; true when it is gone (or never was there).
bool end_and_remove(int parent, const std::string& name, bool unified) {
  fd::UniqueFd group(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!group) return errno == ENOENT;
  end_processes_in(group.get(), unified);
  // A group whose processes have not all gone yet refuses (EBUSY): they
  // were sent SIGKILL and go within moments.
  for (int tries = 0; tries < kRemoveTries; ++tries) {
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
    if (errno != EBUSY) return false;
    std::this_thread::sleep_for(kRemoveRetry);
  }
  return false;
}

}  // namespace

Result<std::vector<GroupPlace>> own_group_places(const std::filesystem::path& root) {
  const std::optional<std::string> own = read_small(root / "proc/self/cgroup");
  const std::optional<std::string> table = read_small(root / "proc/self/mountinfo");
  if (!own || !table) return unavailable_error("cannot read the agent's control groups or the mount table");
  const std::vector<Membership> groups = memberships(*own);
  const std::vector<Mount> mounts = cgroup_mounts(*table);
  std::vector<GroupPlace> places;
  for (std::string_view controller : {"memory", "pids", "cpu"}) {
    Result<GroupPlace> found = place_of(root, groups, mounts, controller);
    // Without the cpu controller a run is held by its scheduling class
    // alone (the idle class, which the start sets whatever the groups).
    if (!found.ok() && controller == "cpu") continue;
    VESK_ASSIGN_OR_RETURN(GroupPlace place, std::move(found));
    const auto same = std::find_if(places.begin(), places.end(),
                                   [&](const GroupPlace& p) { return p.folder == place.folder; });
    if (same == places.end()) {
      places.push_back(std::move(place));
    } else {
      same->memory = same->memory || place.memory;
      same->pids = same->pids || place.pids;
      same->cpu = same->cpu || place.cpu;
    }
  }
  return places;
}

bool valid_instance_key(std::string_view key) {
  return key.size() >= 16 && key.size() <= 64 &&
         std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::shared_ptr<RunGroups> RunGroups::prepare(std::string instance_key, const std::filesystem::path& root) {
  std::shared_ptr<RunGroups> groups(new RunGroups());
  groups->attended_ = std::make_shared<AttendedLedger>();
  if (!valid_instance_key(instance_key)) {
    // Without a mark of its own the agent could not tell its groups from
    // another agent's: it makes none.
    groups->unavailable_ = "no key of this agent's own marks its run groups";
    return groups;
  }
  groups->root_ = root;
  groups->own_prefix_ = std::string(kRunGroupPrefix) + instance_key + "-";
  groups->attended_prefix_ = std::string(kAttendedGroupPrefix) + instance_key + "-";
  groups->instance_key_ = std::move(instance_key);
  Result<std::vector<GroupPlace>> places = own_group_places(root);
  if (!places.ok()) {
    groups->unavailable_ = places.error().message();
    return groups;
  }
  for (GroupPlace& where : *places) {
    fd::UniqueFd folder(::open(where.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder && !where.unified && !where.memory && !where.pids) {
      groups->warn_cpu_once("cannot open " + where.folder.string() + ": " + errno_text(errno));
      continue;
    }
    if (!folder) {
      const int err = errno;
      groups->unavailable_ = "cannot open the agent's control group " + where.folder.string() + ": " + errno_text(err);
      groups->places_.clear();
      return groups;
    }
    if (where.unified && where.cpu) {
      // Without the cpu controller handed on, runs are bounded by the rest
      // and their scheduling class.
      if (Result<void> handed = hand_on_controllers(folder.get(), where.folder, true); !handed.ok()) {
        groups->warn_cpu_once(handed.error().message());
        where.cpu = false;
      }
    }
    if (where.unified) {
      if (Result<void> handed = hand_on_controllers(folder.get(), where.folder, where.cpu); !handed.ok()) {
        groups->unavailable_ = handed.error().message();
        groups->places_.clear();
        return groups;
      }
    }
    groups->places_.push_back(Place{std::move(where), std::move(folder)});
  }
  return groups;
}

std::vector<std::pair<int, std::filesystem::path>> RunGroups::group_folders() const {
  std::vector<std::pair<int, std::filesystem::path>> out;
  for (const Place& place : places_) out.emplace_back(place.folder.get(), place.where.folder);
  return out;
}

Result<RunGroup> RunGroups::make(const GroupBounds& bounds) { return make_named(own_prefix_, bounds); }

struct AttendedLedger {
  std::mutex mu;
  std::set<std::string> names;  // guarded by mu
};

Result<RunGroup> RunGroups::make_attended() {
  Result<RunGroup> made = make_named(attended_prefix_, GroupBounds{});
  if (!made.ok()) return made;
  {
    const std::lock_guard lock(attended_->mu);
    attended_->names.insert(made->name_);
  }
  made->ledger_ = attended_;
  return made;
}

Result<RunGroup> RunGroups::make_named(const std::string& prefix, const GroupBounds& bounds) {
  if (unavailable_) return unavailable_error(*unavailable_);
  RunGroup group;
  group.name_ = prefix + std::to_string(::getpid()) + "-" + std::to_string(++made_);
  for (const Place& place : places_) {
    const std::filesystem::path shown = place.where.folder / group.name_;
    // The cpu controller's own hierarchy (v1) holds nothing but the quota.
    const bool cpu_only = !place.where.unified && !place.where.memory && !place.where.pids;
    const bool wants_cpu = place.where.cpu && bounds.cpu_quota_us != 0;
    if (cpu_only && !wants_cpu) continue;
    if (::mkdirat(place.folder.get(), group.name_.c_str(), 0755) != 0) {
      const int err = errno;
      if (cpu_only) {
        // Bounded by its scheduling class alone, as where the kernel offers
        // no cpu controller.
        warn_cpu_once("cannot make the control group " + shown.string() + ": " + errno_text(err));
        continue;
      }
      const bool refused = err == EACCES || err == EPERM || err == EROFS;
      return Error(GroupErrc::Make, "cannot make the control group " + shown.string() + ": " + errno_text(err) +
                                        (refused ? " (the service needs Delegate=yes and ProtectControlGroups=no)" : ""));
    }
    RunGroup::Member member;
    member.shown = shown;
    member.unified = place.where.unified;
    member.parent.reset(::fcntl(place.folder.get(), F_DUPFD_CLOEXEC, 0));
    if (!member.parent) {
      const int err = errno;
      (void)::unlinkat(place.folder.get(), group.name_.c_str(), AT_REMOVEDIR);
      return Error(GroupErrc::Make, "cannot hold the control group " + shown.string() + ": " + errno_text(err));
    }
    // Taken by the group at once, so a failure below removes it.
    group.members_.push_back(std::move(member));
    fd::UniqueFd dir(::openat(place.folder.get(), group.name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
      const int err = errno;
      return Error(GroupErrc::Make, "cannot open the control group " + shown.string() + ": " + errno_text(err));
    }
    VESK_TRY(bound(dir.get(), shown, place.where, bounds));
    if (wants_cpu) {
      if (Result<void> cpu = bound_cpu(dir.get(), shown, place.where, root_, bounds.cpu_quota_us); !cpu.ok()) {
        warn_cpu_once(cpu.error().message());
        if (cpu_only) {
          dir.reset();
          (void)::unlinkat(place.folder.get(), group.name_.c_str(), AT_REMOVEDIR);
          group.members_.pop_back();
          continue;
        }
      }
    }
    group.members_.back().procs.reset(::openat(dir.get(), "cgroup.procs", O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!group.members_.back().procs) {
      const int err = errno;
      return Error(GroupErrc::Make, "cannot open " + (shown / "cgroup.procs").string() + ": " + errno_text(err));
    }
  }
  return group;
}

void RunGroups::warn_cpu_once(const std::string& why) {
  if (cpu_warned_.exchange(true)) return;
  log::warn("platform::process", "a run's processor time is bounded by its scheduling class alone",
            {{"errore", why}});
}

void RunGroups::remove_left_behind() {
  for (const Place& place : places_) {
    for (const std::string& name : names_in(place.folder.get())) {
      // This instance's alone: the key says so, whatever process id the
      // name carries (an earlier life's, or this one's again in a fresh
      // process namespace). No process id of another's decides.
      const std::string& prefix =
          !attended_prefix_.empty() && name.starts_with(attended_prefix_) ? attended_prefix_ : own_prefix_;
      if (!name.starts_with(prefix) || !pid_in_name(name, prefix, '-')) continue;
      (void)end_and_remove(place.folder.get(), name, place.where.unified);
    }
  }
}

void RunGroups::end_attended() {
  std::set<std::string> names;
  {
    const std::lock_guard lock(attended_->mu);
    names = attended_->names;
  }
  for (const std::string& name : names) {
    bool gone = true;
    for (const Place& place : places_) gone = end_and_remove(place.folder.get(), name, place.where.unified) && gone;
    if (!gone) continue;
    const std::lock_guard lock(attended_->mu);
    attended_->names.erase(name);
  }
}

std::vector<pid_t> RunGroups::processes_outside_runs(uid_t uid, const std::filesystem::path& proc) const {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(proc, ec)) {
    const std::string name = entry.path().filename().string();
    const std::optional<pid_t> pid = decimal_pid(name);
    if (!pid) continue;
    const std::optional<std::string> status = read_small(entry.path() / "status");
    if (!status) continue;
    bool zombie = false;
    bool theirs = false;
    for (const std::string& line : split(*status, '\n')) {
      // An ended process its parent has not reaped yet runs no more.
      if (line.starts_with("State:")) zombie = line.find('Z') != std::string::npos;
      if (line.starts_with("Uid:")) {
        const std::vector<std::string> ids = words(std::string_view(line).substr(4));
        theirs = std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return id == std::to_string(uid); });
      }
    }
    if (zombie || !theirs) continue;
    const std::optional<std::string> cgroups = read_small(entry.path() / "cgroup");
    bool in_a_run = false;
    if (cgroups) {
      for (const Membership& m : memberships(*cgroups)) {
        const std::string_view last = std::string_view(m.path).substr(m.path.rfind('/') + 1);
        in_a_run = in_a_run || (!own_prefix_.empty() && last.starts_with(own_prefix_));
      }
    }
    if (!in_a_run) out.push_back(*pid);
  }
  std::sort(out.begin(), out.end());
  return out;
}

RunGroup::~RunGroup() { (void)remove(); }

std::vector<int> RunGroup::entry_descriptors() const {
  std::vector<int> out;
  for (const Member& m : members_) out.push_back(m.procs.get());
  return out;
}

Result<void> RunGroup::end() {
  for (const Member& m : members_) {
    fd::UniqueFd group(::openat(m.parent.get(), name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!group) continue;
    end_processes_in(group.get(), m.unified);
  }
  // The killed processes leave the group within moments; until then it
  // refuses its removal (EBUSY).
  for (int tries = 0;; ++tries) {
    Result<void> removed = remove_members(tries + 1 < kRemoveTries);
    if (removed.ok() || tries + 1 >= kRemoveTries) return removed;
    std::this_thread::sleep_for(kRemoveRetry);
  }
}

Result<void> RunGroup::remove() { return remove_members(false); }

Result<void> RunGroup::remove_members(bool keep_busy) {
  std::optional<Error> failed;
  std::vector<Member> busy;
  for (Member& m : members_) {
    m.procs.reset();
    if (::unlinkat(m.parent.get(), name_.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      const int err = errno;
      if (keep_busy && err == EBUSY) {
        busy.push_back(std::move(m));
        continue;
      }
      if (!failed) {
        failed = Error(GroupErrc::Remove, "cannot remove the control group " + m.shown.string() + ": " + errno_text(err));
      }
    }
  }
  members_ = std::move(busy);
  if (members_.empty() && !failed && ledger_) {
    const std::lock_guard lock(ledger_->mu);
    ledger_->names.erase(name_);
  }
  if (!members_.empty()) return Error(GroupErrc::Remove, "cannot remove the control group " + members_.front().shown.string() + ": " + errno_text(EBUSY));
  if (failed) return std::move(*failed);
  return ok();
}

std::optional<std::vector<pid_t>> group_processes(int group) {
  const std::optional<std::string> listed = read_small_at(group, "cgroup.procs");
  if (!listed) return std::nullopt;
  std::vector<pid_t> pids;
  for (const std::string& text : words(*listed)) {
    if (const std::optional<pid_t> pid = decimal_pid(text)) pids.push_back(*pid);
  }
  return pids;
}

bool process_exists(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

std::optional<pid_t> pid_in_name(std::string_view name, std::string_view prefix, char after) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  return decimal_pid(name.substr(0, name.find(after)));
}

}  // namespace vesk::platform::process

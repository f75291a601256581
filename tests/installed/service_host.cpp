// A stand-in for the service host's last steps before it starts the agent
// under the shipped unit: the output file opened first (still as root), the
// capability bounding set cut down, the unit's user, groups and ambient
// capabilities taken, no_new_privs, the namespace restriction and the
// system-call filter, then the program. Each step fails the start loudly
// (status 121) rather than running the program with less than asked.
//
//   service_host --uid U --gid G [--groups G1,G2] [--caps CAP_A,CAP_B]
//                --syscalls FILE [--syscall-errno N] [--namespaces LIST|all]
//                [--stdout-append FILE] [--umask OCTAL] [--run-folder DIR]
//                -- PROGRAM ARGS...
//
// --caps is both the bounding set and the ambient set (the unit's two lists
// are the same in every drop-in the packaging shows). --syscalls names a
// file with one system call a line, the unit's filter already expanded;
// without --syscall-errno any other call ends the process with SIGSYS, as
// the service host's filter does. --namespaces lists the namespace kinds
// the unit's RestrictNamespaces= allows ("all" switches the restriction off;
// absent means none are allowed). --run-folder DIR stands in for /run, in
// a mount namespace of the program's own (the host's folders there, such
// as a socket unit's, made by the test below DIR).
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "service_host: %s: %s\n", what.c_str(), std::strerror(errno));
  std::_Exit(121);
}

[[noreturn]] void usage(const std::string& what) {
  std::fprintf(stderr, "service_host: %s\n", what.c_str());
  std::_Exit(121);
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, sep)) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

int cap_number(const std::string& name) {
  static const std::map<std::string, int> known = {
      {"CAP_CHOWN", CAP_CHOWN},         {"CAP_DAC_OVERRIDE", CAP_DAC_OVERRIDE}, {"CAP_KILL", CAP_KILL},
      {"CAP_SETGID", CAP_SETGID},       {"CAP_SETUID", CAP_SETUID},             {"CAP_SETPCAP", CAP_SETPCAP},
      {"CAP_SYS_ADMIN", CAP_SYS_ADMIN}, {"CAP_SYS_PTRACE", CAP_SYS_PTRACE},     {"CAP_FOWNER", CAP_FOWNER},
  };
  auto it = known.find(name);
  if (it == known.end()) usage("unknown capability " + name);
  return it->second;
}

int last_cap() {
  std::ifstream in("/proc/sys/kernel/cap_last_cap");
  int n = CAP_LAST_CAP;
  in >> n;
  return n;
}

struct Namespace {
  const char* name;
  unsigned long flag;
};
constexpr Namespace kNamespaces[] = {{"cgroup", CLONE_NEWCGROUP}, {"ipc", CLONE_NEWIPC}, {"net", CLONE_NEWNET},
                                     {"mnt", CLONE_NEWNS},        {"pid", CLONE_NEWPID}, {"user", CLONE_NEWUSER},
                                     {"uts", CLONE_NEWUTS}};

// What RestrictNamespaces= does: creating or joining a namespace of a kind
// not allowed fails with EPERM; clone3, whose flags a filter cannot see,
// answers ENOSYS so that the C library falls back to clone.
void restrict_namespaces(const std::vector<std::string>& allowed) {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) usage("seccomp_init failed");
  unsigned long refused_all = 0;
  for (const Namespace& ns : kNamespaces) {
    bool ok = false;
    for (const auto& a : allowed) ok = ok || a == ns.name;
    if (ok) continue;
    refused_all |= ns.flag;
    const int rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(unshare), 1,
                                    SCMP_A0(SCMP_CMP_MASKED_EQ, ns.flag, ns.flag)) |
                   seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1,
                                    SCMP_A0(SCMP_CMP_MASKED_EQ, ns.flag, ns.flag)) |
                   seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(setns), 1,
                                    SCMP_A1(SCMP_CMP_MASKED_EQ, ns.flag, ns.flag));
    if (rc != 0) usage("seccomp_rule_add failed for a namespace rule");
  }
  if (refused_all != 0) {
    if (seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(setns), 1, scmp_arg_cmp{1, SCMP_CMP_EQ, 0, 0}) != 0 ||
        seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) != 0) {
      usage("seccomp_rule_add failed");
    }
  }
  if (seccomp_load(ctx) != 0) usage("loading the namespace filter failed");
  seccomp_release(ctx);
}

void filter_system_calls(const std::string& list_file, int error_number) {
  std::ifstream in(list_file);
  if (!in) usage("cannot read " + list_file);
  scmp_filter_ctx ctx = seccomp_init(error_number > 0 ? SCMP_ACT_ERRNO(static_cast<unsigned>(error_number))
                                                      : SCMP_ACT_KILL_PROCESS);
  if (ctx == nullptr) usage("seccomp_init failed");
  std::string name;
  std::size_t added = 0;
  while (std::getline(in, name)) {
    if (name.empty()) continue;
    const int nr = seccomp_syscall_resolve_name(name.c_str());
    if (nr == __NR_SCMP_ERROR) continue;  // a call this architecture does not have
    if (seccomp_rule_add(ctx, SCMP_ACT_ALLOW, nr, 0) == 0) ++added;
  }
  if (added == 0) usage("no system call allowed by " + list_file);
  if (seccomp_load(ctx) != 0) usage("loading the system-call filter failed");
  seccomp_release(ctx);
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a.rfind("--", 0) != 0 || i + 1 >= argc) usage("bad argument " + a);
    opt[a.substr(2)] = argv[++i];
  }
  if (i >= argc || !opt.count("uid") || !opt.count("gid") || !opt.count("syscalls")) {
    usage("usage: service_host --uid U --gid G --syscalls FILE [...] -- PROGRAM ARGS...");
  }
  const uid_t uid = static_cast<uid_t>(std::stoul(opt["uid"]));
  const gid_t gid = static_cast<gid_t>(std::stoul(opt["gid"]));
  std::vector<gid_t> groups;
  for (const auto& g : split(opt["groups"], ',')) groups.push_back(static_cast<gid_t>(std::stoul(g)));
  std::vector<int> caps;
  for (const auto& c : split(opt["caps"], ',')) caps.push_back(cap_number(c));

  ::umask(opt.count("umask") ? static_cast<mode_t>(std::stoul(opt["umask"], nullptr, 8)) : 022);
  if (opt.count("stdout-append")) {
    const int fd = ::open(opt["stdout-append"].c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOCTTY, 0666);
    if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) die("opening " + opt["stdout-append"]);
    ::close(fd);
  }

  if (opt.count("run-folder")) {
    if (::unshare(CLONE_NEWNS) != 0) die("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("making the mounts private");
    if (::mount(opt["run-folder"].c_str(), "/run", nullptr, MS_BIND | MS_REC, nullptr) != 0) die("binding /run");
  }

  for (int c = 0; c <= last_cap(); ++c) {
    bool keep = false;
    for (int k : caps) keep = keep || k == c;
    if (!keep && ::prctl(PR_CAPBSET_DROP, c, 0, 0, 0) != 0) die("dropping a bounding capability");
  }
  if (::setgroups(groups.size(), groups.data()) != 0) die("setgroups");
  if (::setresgid(gid, gid, gid) != 0) die("setresgid");
  if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) die("PR_SET_KEEPCAPS");
  if (::setresuid(uid, uid, uid) != 0) die("setresuid");
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  for (int c : caps) {
    data[c / 32].effective |= 1u << (c % 32);
    data[c / 32].permitted |= 1u << (c % 32);
    data[c / 32].inheritable |= 1u << (c % 32);
  }
  if (::syscall(SYS_capset, &header, data) != 0) die("capset");
  for (int c : caps) {
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, c, 0, 0) != 0) die("raising an ambient capability");
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) die("no_new_privs");

  const std::string namespaces = opt.count("namespaces") ? opt["namespaces"] : "";
  if (namespaces != "all") restrict_namespaces(split(namespaces, ' '));
  filter_system_calls(opt["syscalls"], opt.count("syscall-errno") ? std::stoi(opt["syscall-errno"]) : 0);

  ::execv(argv[i], argv + i);
  die(std::string("exec ") + argv[i]);
}

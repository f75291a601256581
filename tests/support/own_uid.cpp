/*
 * Finds uids that no account, process or other test program uses, and makes accounts for them on
 * request. A uid is claimed by binding a socket name and remembered by slot, so a slot keeps its
 * uid while the process lives. The first request for an account puts a private copy of /etc/passwd
 * over the real one, which needs root and a single thread; each new slot then appends its line
 * there. Trouble with that table is reported as text in `unavailable`, while running out of uids
 * throws.
 */
#include "tests/support/own_uid.h"

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>

namespace vesk::testing {
namespace {

constexpr uid_t kFirstTestUid = 60000;
constexpr uid_t kTestUids = 2000;

// Claims `uid` for this test program's life, machine-wide: a name in the
// abstract socket space, bound once and never closed, which goes with the
// process however it ends. False when another test program holds it.
bool claim(uid_t uid) {
  // Close-on-exec, so that a program started from here does not keep the claim after this process
  // has ended.
  const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return false;
  const std::string name = "vesk-test-inspection-uid-" + std::to_string(uid);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zero byte left in front makes the name abstract, so no file appears.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // Counts the leading zero byte and the name, no more: in an abstract name each byte within the
  // length is part of it, and trailing zeros would make another name.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(socket, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    ::close(socket);
    return false;
  }
  return true;
}

// The threads this process runs, as the kernel counts them.
int threads_of_this_process() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Skips the 8 characters of "Threads:"; atoi passes over the blank space that follows.
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

std::string system_text(const std::string& step) { return step + ": " + std::strerror(errno); }

// This program's own copy of the account table, bound over /etc/passwd in
// a mount namespace of its own (mounts of the machine still reach it, none
// of its own leave it), and held open: accounts are added through the
// descriptor, never through the name, which outside the namespace is the
// machine's table.
struct PrivateAccounts {
  int table = -1;
  std::string unavailable;
};

PrivateAccounts enter_private_accounts() {
  // Root and the thread count are checked before unshare, since the later error returns do not
  // leave the new namespace. A count that could not be read is -1 and refuses too.
  if (::geteuid() != 0) return {-1, "making an account of the test's own needs root"};
  if (const int threads = threads_of_this_process(); threads != 1) {
    return {-1, "the test program ran " + std::to_string(threads) +
                    " threads when it asked for an account of its own: a mount namespace entered now would hold "
                    "only the calling thread"};
  }
  if (::unshare(CLONE_NEWNS) != 0) return {-1, system_text("unshare(CLONE_NEWNS)")};
  // Where the machine's mounts are shared, the bind below would otherwise spread to the machine's
  // own /etc/passwd.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) return {-1, system_text("mount / as a slave")};
  std::ifstream machine("/etc/passwd");
  std::stringstream accounts;
  accounts << machine.rdbuf();
  std::string copy = (std::filesystem::temp_directory_path() / "vesk-test-passwd-XXXXXX").string();
  const int table = ::mkostemp(copy.data(), O_CLOEXEC);
  if (table < 0) return {-1, system_text("mkostemp " + copy)};
  std::string text = accounts.str();
  // Without a final newline the first account added would run into the last line of the copy.
  if (!text.empty() && text.back() != '\n') text += '\n';
  // mkostemp makes the file readable by its owner alone; 0644 lets the process look up accounts
  // after it has changed to another uid.
  const bool written = ::write(table, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       ::fchmod(table, 0644) == 0;
  const bool bound = written && ::mount(copy.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0;
  // Put into words before the unlink, which may change errno. The unlink takes only the name away:
  // the descriptor and the mount keep the file.
  const std::string why = written ? system_text("bind " + copy + " over /etc/passwd") : system_text("write " + copy);
  ::unlink(copy.c_str());
  struct stat seen {};
  struct stat held {};
  // The same inode on the same device shows that the name now leads to the file the descriptor
  // writes to; otherwise added accounts would not be found.
  if (!bound || ::stat("/etc/passwd", &seen) != 0 || ::fstat(table, &held) != 0 || seen.st_ino != held.st_ino ||
      seen.st_dev != held.st_dev) {
    ::close(table);
    return {-1, bound ? "/etc/passwd is not the copy bound over it" : why};
  }
  return {table, ""};
}

}  // namespace

std::vector<pid_t> processes_of(uid_t uid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Folders named in digits alone are processes; the rest of /proc is passed over.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    std::string line;
    bool zombie = false;
    while (std::getline(status, line)) {
      // An ended process its parent has not reaped yet runs no more.
      if (line.starts_with("State:")) zombie = line.find('Z') != std::string::npos;
      // "State:" comes before "Uid:" in this file, so `zombie` is settled by the time the uid is
      // compared.
      if (!line.starts_with("Uid:")) continue;
      std::istringstream fields(line.substr(4));
      long long real = -1;
      // The first number is the real uid; a process that shares only the effective uid is not
      // listed.
      fields >> real;
      if (real == static_cast<long long>(uid) && !zombie) out.push_back(static_cast<pid_t>(std::stol(name)));
      break;
    }
  }
  return out;
}

uid_t claim_own_uid(unsigned start) {
  // Reduced first, so that the sum below cannot overflow. A start of 4321 gives 321: the search
  // begins at 60321, reaches 61999, then wraps to 60000.
  const uid_t from = start % kTestUids;
  for (uid_t step = 0; step < kTestUids; ++step) {
    const uid_t candidate = kFirstTestUid + (from + step) % kTestUids;
    // The claim comes last because it is held until the process ends: made earlier, it would also
    // keep uids that the other checks turn down.
    if (::getpwuid(candidate) == nullptr && processes_of(candidate).empty() && claim(candidate)) return candidate;
  }
  throw std::runtime_error("no test uid from " + std::to_string(kFirstTestUid) + " to " +
                           std::to_string(kFirstTestUid + kTestUids - 1) +
                           " is free: each has an account, runs a process or is held by another test program");
}

uid_t own_test_uid(unsigned slot) {
  static std::mutex mu;
  static std::map<unsigned, uid_t> claimed;
  const std::lock_guard lock(mu);
  const auto found = claimed.find(slot);
  if (found != claimed.end()) return found->second;
  // Spreads programs with neighbouring pids 7 uids apart, so that they seldom try the same ones:
  // pid 1000 with slot 2 gives 7002, and so uid 61002 first. A clash costs only a further step.
  const uid_t uid = claim_own_uid(static_cast<unsigned>(::getpid()) * 7 + slot);
  claimed[slot] = uid;
  return uid;
}

OwnTestAccount own_test_account(unsigned slot) {
  static std::mutex mu;
  static std::map<unsigned, OwnTestAccount> made;
  // own_test_uid takes its own lock while this one is held; it never calls back here, so the two
  // cannot block each other.
  const std::lock_guard lock(mu);
  const auto found = made.find(slot);
  if (found != made.end()) return found->second;
  // Entered once, on the first call, and its outcome, failure included, holds for later slots.
  // Threads started after that call share the namespace and do no harm.
  static const PrivateAccounts table = enter_private_accounts();
  OwnTestAccount account;
  if (!table.unavailable.empty()) {
    account.unavailable = table.unavailable;
  } else {
    account.uid = own_test_uid(slot);
    account.name = "vesk-test-" + std::to_string(account.uid);
    const std::string line = account.name + ":x:" + std::to_string(account.uid) + ":" + std::to_string(account.uid) +
                             ":a test's own user:/nonexistent:/usr/sbin/nologin\n";
    if (::lseek(table.table, 0, SEEK_END) < 0 ||
        ::write(table.table, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      account.unavailable = system_text("add " + account.name + " to the test's own /etc/passwd");
    } else if (const passwd* seen = ::getpwuid(account.uid); seen == nullptr || account.name != seen->pw_name) {
      // The line was written, but a lookup by uid gives no account or one of another name.
      account.unavailable = "the account " + account.name + " added to the test's own /etc/passwd is not found";
    }
  }
  // Failures are kept as well, so asking again for a slot does not append its line twice.
  made[slot] = account;
  return account;
}

}  // namespace vesk::testing

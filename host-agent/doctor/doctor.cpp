#include "host-agent/doctor/doctor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/text/ascii.h"
#include "base/text/decimal.h"
#include "base/text/utf8.h"
#include "client-core/state-paths/state_paths.h"
#include "json/core/reader.h"
#include "json/core/writer.h"
#include "platform/env/env.h"
#include "platform/fd/door.h"
#include "platform/fd/peer_uid.h"
#include "platform/fd/unique_fd.h"
#include "platform/fs/file_locks.h"
#include "platform/fs/fs.h"
#include "platform/process/process.h"
#include "platform/process/trusted_program.h"

namespace vesk::doctor {
namespace {

// The lock file the agent holds in its state folder while it runs.
constexpr const char* kLockFileName = "agent.lock";

// Reads a whole file as UTF-8 text, with its owner; the error is the
// system's text.
Result<platform::fs::OwnedText> read_text(const std::filesystem::path& path) {
  Result<platform::fs::OwnedText> read = platform::fs::read_owned_file(path);
  if (!read.ok()) return Error(DoctorErrc::NotRunning, read.error().message());
  if (!text::is_valid_utf8(read->text)) return Error(DoctorErrc::NotRunning, "stream did not contain valid UTF-8");
  return read;
}

std::filesystem::path beside(const std::filesystem::path& health_file, const char* name) {
  std::filesystem::path p = health_file;
  p.replace_filename(name);
  return p;
}

// The nonce the agent of `owner` wrote; none in a file of anybody else's.
std::optional<std::string> read_nonce(const std::filesystem::path& path, uid_t owner) {
  auto read = read_text(path);
  if (!read.ok() || read->owner != owner) return std::nullopt;
  auto value = json::parse(read->text);
  if (!value.ok()) return std::nullopt;
  const json::Value* nonce = value->find("nonce");
  if (nonce == nullptr || !nonce->is_string()) return std::nullopt;
  return nonce->as_string();
}

// Only web addresses go to the launcher: the endpoint file is outside input,
// and a launcher opens whatever it is given (files, other programs' schemes).
bool is_web_address(std::string_view url) {
  return text::ascii_istarts_with(url, "http://") || text::ascii_istarts_with(url, "https://");
}

// The folder as it will be judged and used: "." and ".." taken lexically
// and no trailing slash. The system would take "link/.", "link/./" or
// "link/sub/.." through the link to its target, so a check of the last
// component would look at the target instead of the link.
std::filesystem::path judged_name(const std::filesystem::path& folder) {
  std::string text = folder.lexically_normal().native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The folder opened, when the redirect page may go into it: this user's
// alone and not a link. The page is then written through this descriptor,
// so the folder that was judged is the one written to.
platform::fd::UniqueFd open_private_folder(const std::filesystem::path& folder) {
  if (!folder.is_absolute()) return {};
  platform::fd::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return {};
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return {};
  return fd;
}

// The address made safe inside a quoted HTML attribute and a refresh
// instruction: bytes that could end either are percent-encoded, "&" is
// written as an entity.
std::string attribute_url(std::string_view address) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : address) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '&') {
      out += "&amp;";
    } else if (b > 0x20 && b < 0x7F && std::strchr("\"'<>\\`", c) == nullptr) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
  return out;
}

std::string redirect_page(std::string_view address) {
  const std::string url = attribute_url(address);
  return "<!doctype html>\n<html lang=\"it\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<meta http-equiv=\"refresh\" content=\"0; url='" + url + "'\">\n"
         "<title>Diagnosi collegamento VESK</title>\n</head>\n<body>\n"
         "<p><a href=\"" + url + "\">Diagnosi collegamento VESK</a></p>\n</body>\n</html>\n";
}

// The process holding a lock file, as the system's lock table records it:
// an id written in a file outlives its process, and another process may
// carry it since.
std::optional<long> lock_holder(const std::filesystem::path& lock_file) {
  struct stat st {};
  if (::stat(lock_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return platform::fs::exclusive_flock_holder(platform::fs::lock_table_id(st));
}

// Where the agent that keeps its state with this health file would hold its
// lock: beside the health file, and in the state folder as this command
// resolves it (the health file may lie elsewhere). Each once.
std::vector<std::filesystem::path> lock_files(const std::filesystem::path& health) {
  std::vector<std::filesystem::path> out = {beside(health, kLockFileName)};
  const std::filesystem::path state = state_paths::resolve(kLockFileName);
  if (state != out.front()) out.push_back(state);
  return out;
}

// What the lock files say: the process holding one of them, and whether any
// of them exists (an agent started there once).
struct LockFinding {
  std::optional<long> holder;
  bool any_file = false;
  // The owners of the lock files found: the users agents ran as there.
  std::vector<uid_t> owners;
  // A lock file this user may not look for: its folder is closed to them.
  std::optional<std::filesystem::path> denied;
};

LockFinding find_lock(const std::filesystem::path& health) {
  LockFinding out;
  for (const std::filesystem::path& file : lock_files(health)) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0) {
      out.any_file = true;
      out.owners.push_back(st.st_uid);
    } else if (errno == EACCES && !out.denied) {
      out.denied = file;
    }
    if (!out.holder) {
      if (std::optional<long> holder = lock_holder(file); holder && *holder > 0) out.holder = holder;
    }
  }
  return out;
}

// Whether process `process` (its /proc folder) runs this very program as
// the daemon.
bool runs_this_daemon(const std::filesystem::path& process, const struct stat& own) {
  struct stat program {};
  if (::stat((process / "exe").c_str(), &program) != 0 || program.st_dev != own.st_dev ||
      program.st_ino != own.st_ino) {
    return false;
  }
  constexpr std::uint64_t kMostArgumentBytes = 64 * 1024;
  auto arguments = platform::fs::read_file(process / "cmdline", kMostArgumentBytes);
  if (!arguments.ok()) return false;
  const std::size_t first_end = arguments->find('\0');
  if (first_end == std::string::npos) return false;
  return std::string_view(*arguments).substr(first_end + 1).starts_with(std::string_view("daemon\0", 7));
}

// The lock file an agent of this very program holds wherever its state is
// (a service whose ProgramData or HEALTH_FILE differ from this command's),
// found by the system's lock table and the holder's open files. Only an
// agent running as one of `users` counts: the service that left its lock
// where this command looks ran as that user, and an agent of another user
// (a developer's copy, a test) is not the service. Seen as root, or as the
// agent's user.
std::optional<std::filesystem::path> lock_held_anywhere(const std::vector<uid_t>& users) {
  struct stat own {};
  if (::stat("/proc/self/exe", &own) != 0) return std::nullopt;
  for (const platform::fs::HeldFlock& held : platform::fs::exclusive_flocks()) {
    if (held.pid <= 0) continue;
    const std::filesystem::path process = "/proc/" + std::to_string(held.pid);
    struct stat holder {};
    if (::stat(process.c_str(), &holder) != 0 ||
        std::find(users.begin(), users.end(), holder.st_uid) == users.end()) {
      continue;
    }
    if (!runs_this_daemon(process, own)) continue;
    std::error_code ec;
    std::filesystem::directory_iterator fds(process / "fd", ec);
    for (const std::filesystem::directory_iterator end; !ec && fds != end; fds.increment(ec)) {
      std::error_code link_error;
      const std::filesystem::path target = std::filesystem::read_symlink(fds->path(), link_error);
      if (link_error || target.filename() != kLockFileName) continue;
      struct stat st {};
      if (::stat(fds->path().c_str(), &st) == 0 && platform::fs::lock_table_id(st) == held.id) return target;
    }
  }
  return std::nullopt;
}

// The lock the endpoint file names (its writer records it), for a file
// without one the lock beside the health file: the process holding it, and
// the lock file's owner, the agent's user (when the file found by that name
// is the one held).
struct WriterLock {
  std::optional<long> holder;
  std::optional<uid_t> owner;
  std::string unchecked;  // why the owner is not known
};

WriterLock writer_lock(const json::Value& endpoint, const std::filesystem::path& health) {
  const json::Value* lock = endpoint.find("lock");
  const json::Value* id = lock != nullptr && lock->is_object() ? lock->find("id") : nullptr;
  const json::Value* file = lock != nullptr && lock->is_object() ? lock->find("file") : nullptr;
  const bool named = id != nullptr && id->is_string();
  const std::filesystem::path lock_file =
      named && file != nullptr && file->is_string() ? std::filesystem::path(file->as_string()) : beside(health, kLockFileName);
  WriterLock out;
  struct stat st {};
  if (::stat(lock_file.c_str(), &st) != 0) {
    out.unchecked = lock_file.string() + ": " + std::strerror(errno);
  } else if (named && platform::fs::lock_table_id(st) != id->as_string()) {
    out.unchecked = lock_file.string() + ": non e' il lock che il file nomina";
  } else {
    out.owner = st.st_uid;
  }
  if (named) {
    out.holder = platform::fs::exclusive_flock_holder(id->as_string());
  } else if (out.owner) {
    out.holder = platform::fs::exclusive_flock_holder(platform::fs::lock_table_id(st));
  }
  return out;
}

// Why no page answers: the agent holding the state folder (`known`, or the
// holder of a lock file where this command looks) runs with its page off,
// the state folder is elsewhere (no agent ever started where this command
// looks: no lock file there), or the agent does not run (`why` says what
// was found).
Error no_page(const std::filesystem::path& health, const std::string& why, std::optional<long> known = std::nullopt) {
  const std::filesystem::path folder = health.parent_path().empty() ? "." : health.parent_path();
  LockFinding lock = find_lock(health);
  if (known) lock.holder = known;
  if (lock.holder) {
    return Error(DoctorErrc::PageOff, "l'agent e' in esecuzione (pid " + std::to_string(*lock.holder) +
                                          ") ma la sua pagina di diagnosi e' spenta (VESK_DOCTOR_DISABLED=1) o non "
                                          "risponde (" + why + ").");
  }
  if (!lock.any_file && lock.denied) {
    const std::filesystem::path closed = lock.denied->parent_path();
    return Error(DoctorErrc::Denied, "questo utente non ha il permesso di entrare nella cartella di stato " +
                                         closed.string() + " (" + std::strerror(EACCES) +
                                         "): esegui il comando come l'utente del servizio o come amministratore.");
  }
  if (!lock.any_file) {
    return Error(DoctorErrc::Moved, "nessuna cartella di stato dell'agent in " + folder.string() +
                                        ": il servizio tiene il suo stato altrove (ProgramData o HEALTH_FILE del "
                                        "servizio diversi da quelli di questo comando).");
  }
  // An agent started here once, and runs with its state elsewhere now.
  if (std::optional<std::filesystem::path> elsewhere = lock_held_anywhere(lock.owners)) {
    return Error(DoctorErrc::Moved, "nessun agent in esecuzione tiene il suo stato in " + folder.string() +
                                        ": quello in esecuzione lo tiene in " + elsewhere->parent_path().string() +
                                        " (ProgramData o HEALTH_FILE del servizio diversi da quelli di questo "
                                        "comando).");
  }
  return Error(DoctorErrc::NotRunning, "il servizio Vesk non risulta in esecuzione (" + why + "). Avvialo e riprova.");
}

// The agent's door beside the endpoint file, knocked at: only a socket of
// the agent's user (`owner`) held by the agent that wrote the file
// (`holder`), as the kernel names the process at its other end.
std::optional<platform::fd::UniqueFd> door_of(const std::filesystem::path& health, uid_t owner, long holder) {
  const std::filesystem::path folder = health.parent_path().empty() ? "." : health.parent_path();
  const platform::fd::UniqueFd held(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!held || ::fstatat(held.get(), kDoorFileName, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode) ||
      st.st_uid != owner) {
    return std::nullopt;
  }
  Result<platform::fd::UniqueFd> door = platform::fd::knock(held.get(), kDoorFileName);
  if (!door.ok()) return std::nullopt;
  const std::optional<platform::fd::DoorPeer> agent = platform::fd::door_peer(door->get());
  if (!agent || agent->pid != holder || agent->uid != owner) return std::nullopt;
  return std::move(door).value();
}

// A listener on a loopback port of this command's own, for its browser.
std::optional<std::pair<platform::fd::UniqueFd, std::uint16_t>> own_loopback_port() {
  platform::fd::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!listener || ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 64) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::nullopt;
  }
  return std::pair{std::move(listener), ntohs(address.sin_port)};
}

// Hands each connection this user's browser makes to `listener` over to
// the agent through `door`, until the agent closes the door or no
// connection came for kDoorIdle. Another user's connection to the port is
// closed here, at this command's cost.
void hand_connections_over(int listener, int door) {
  const platform::fd::LoopbackPeerUids uids;
  const uid_t self = ::geteuid();
  for (;;) {
    pollfd watched[2] = {{listener, POLLIN, 0}, {door, POLLIN, 0}};
    const int ready = ::poll(watched, 2, static_cast<int>(std::chrono::milliseconds(kDoorIdle).count()));
    if (ready < 0 && errno == EINTR) continue;
    // Quiet for the idle time, or the door closed: the agent stopped.
    if (ready <= 0 || watched[1].revents != 0) return;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const platform::fd::UniqueFd connection(
        ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
    sockaddr_in local{};
    socklen_t local_length = sizeof local;
    if (!connection || ::getsockname(connection.get(), reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
        uids.uid_of(peer, local) != std::optional<uid_t>(self)) {
      continue;
    }
    if (!platform::fd::hand_over(door, connection.get())) return;
  }
}

}  // namespace

bool answers_on_loopback(const std::string& url) {
  std::string_view rest = url;
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (text::ascii_istarts_with(rest, scheme)) {
      rest.remove_prefix(scheme.size());
      break;
    }
  }
  constexpr std::string_view kHost = "127.0.0.1:";
  if (!rest.starts_with(kHost)) return false;
  rest.remove_prefix(kHost.size());
  const std::optional<std::uint64_t> port = text::whole_decimal(rest.substr(0, rest.find('/')));
  if (!port || *port == 0 || *port > 65535) return false;
  platform::fd::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(*port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{sock.get(), POLLOUT, 0};
  if (::poll(&p, 1, 1000) != 1) return false;
  int error = 0;
  socklen_t len = sizeof error;
  return ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

Result<std::filesystem::path> write_redirect_page(const std::optional<std::filesystem::path>& runtime_dir,
                                                  const std::string& address) {
  std::filesystem::path folder;
  platform::fd::UniqueFd folder_fd;
  if (runtime_dir) {
    folder = judged_name(*runtime_dir);
    folder_fd = open_private_folder(folder);
  }
  if (!folder_fd) {
    // No usable runtime folder: a new one that only this user can enter.
    std::string pattern = "/tmp/vesk-doctor-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return Error(DoctorErrc::Browser, std::strerror(errno));
    folder = pattern;
    folder_fd = open_private_folder(folder);
    if (!folder_fd) return Error(DoctorErrc::Browser, std::strerror(errno != 0 ? errno : EPERM));
  }
  platform::fs::ReplaceOptions options;
  options.temp_prefix = ".vesk-doctor.html";
  options.mode = 0600;
  options.durable = false;  // read once, right away; worthless after a crash
  // Read by the browser alone.
  if (auto failed = platform::fs::replace_in_folder(folder_fd.get(), "vesk-doctor.html", redirect_page(address),
                                                    platform::fs::ReaderBound::none(), options)) {
    return Error(DoctorErrc::Browser, std::strerror(failed->error_number));
  }
  return folder / "vesk-doctor.html";
}

Result<void> open_with_xdg_open(const std::string& address) {
  namespace process = platform::process;
  // Judged and held as every program started as this user is.
  const std::optional<std::string> search = platform::env::get("PATH");
  Result<process::HeldProgram> judged =
      process::trusted_program("xdg-open", search ? std::optional<std::string_view>(*search) : std::nullopt, ::geteuid());
  if (!judged.ok() && judged.error().is(process::TrustedProgramErrc::NotFound)) {
    return Error(DoctorErrc::Browser, std::strerror(ENOENT));
  }
  if (!judged.ok()) return Error(DoctorErrc::Browser, judged.error().message());
  // The browser outlives this short-lived command, which ends right after:
  // an unattended start, which nothing ends with it. Its desktop session's
  // variables (the display, the bus) are the user's own: it gets the
  // user's environment.
  process::SpawnOptions options(process::StartKind::Unattended);
  options.program = judged->path().string();
  options.held = std::move(judged).value();
  options.env = platform::env::entries();
  options.args = {address};
  options.stdin_mode = process::Stdio::Inherit;
  options.stdout_mode = process::Stdio::Inherit;
  options.stderr_mode = process::Stdio::Inherit;
  options.new_process_group = false;
  Result<pid_t> started = process::spawn_unattended(options);
  if (!started.ok()) {
    const Error* system = started.error().cause();
    return Error(DoctorErrc::Browser, system != nullptr ? system->message() : started.error().message());
  }
  return ok();
}

Result<void> run_doctor(const std::optional<std::filesystem::path>& health_file, bool print_only, std::ostream& out,
                        const BrowserLauncher& launch, const std::optional<std::filesystem::path>& runtime_dir,
                        const AddressCheck& answers) {
  const std::filesystem::path health = health_file ? *health_file : state_paths::resolve("health.json");
  const std::filesystem::path endpoint_path = beside(health, "doctor-endpoint.json");

  auto read = read_text(endpoint_path);
  if (!read.ok()) return no_page(health, endpoint_path.string() + ": " + read.error().message());
  auto endpoint = json::parse(read->text);
  if (!endpoint.ok()) return Error(DoctorErrc::EndpointJson, endpoint.error().message());
  const json::Value* url_value = endpoint->is_object() ? endpoint->find("url") : nullptr;
  if (url_value == nullptr || !url_value->is_string()) {
    return Error(DoctorErrc::NoUrl, "endpoint sidecar without a url");
  }
  const std::string& url = url_value->as_string();

  if (!print_only && !is_web_address(url)) {
    return Error(DoctorErrc::Browser,
                 "impossibile aprire il browser: l'indirizzo del file dell'endpoint non e' http:// o https://");
  }
  // A file an earlier run left names a port nobody, or somebody else, holds
  // now: the process that wrote it must still run, and the port answer.
  // The writer is the agent holding the lock the file names, not merely
  // some process that carries its id.
  const json::Value* writer = endpoint->find("pid");
  const WriterLock lock = writer_lock(*endpoint, health);
  if (writer == nullptr || !writer->is_number() || !lock.holder || *lock.holder <= 0 ||
      json::write_compact(*writer) != std::to_string(*lock.holder)) {
    return no_page(health, endpoint_path.string() + ": il processo che l'ha scritto non c'e' piu'");
  }
  // Anybody who may write in the health file's folder could put a file
  // there that names the running agent's lock and an address of their own,
  // where the nonce would go: the file, and the nonce's, must be the agent's
  // user's, as its lock file is.
  if (!lock.owner) {
    return no_page(health, endpoint_path.string() + ": non si puo' verificare chi l'ha scritto (" + lock.unchecked + ")",
                   lock.holder);
  }
  if (read->owner != *lock.owner) {
    return no_page(health,
                   endpoint_path.string() + ": non l'ha scritto l'agent (e' dell'uid " + std::to_string(read->owner) +
                       ", l'agent e' l'uid " + std::to_string(*lock.owner) + ")",
                   lock.holder);
  }
  // The browser goes through the agent's door when it has one: to a port of
  // this command's own, whose connections are handed to the agent whole,
  // never queued behind another user's connects to the page's port.
  std::optional<platform::fd::UniqueFd> door;
  std::optional<std::pair<platform::fd::UniqueFd, std::uint16_t>> own;
  if (!print_only) door = door_of(health, *lock.owner, *lock.holder);
  if (door) own = own_loopback_port();
  if (!own && !answers(url)) return no_page(health, endpoint_path.string() + ": " + url + " non risponde");
  const std::string base = own ? "http://127.0.0.1:" + std::to_string(own->second) : url;
  const auto nonce = read_nonce(beside(health, "doctor-nonce.json"), *lock.owner);
  const std::string address = nonce ? base + "/doctor#n=" + *nonce : base + "/doctor";
  if (print_only) {
    out << address << '\n';
    return ok();
  }
  auto page = write_redirect_page(runtime_dir, address);
  if (!page.ok()) return Error(DoctorErrc::Browser, "impossibile aprire il browser: " + page.error().message());
  if (auto launched = launch(page->string()); !launched.ok()) {
    return Error(DoctorErrc::Browser, "impossibile aprire il browser: " + launched.error().message());
  }
  out << "Diagnosi aperta nel browser: " << base << "/doctor" << '\n';
  if (own) {
    out.flush();
    hand_connections_over(own->first.get(), door->get());
  }
  return ok();
}

}  // namespace vesk::doctor

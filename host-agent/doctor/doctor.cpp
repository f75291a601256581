#include "host-agent/doctor/doctor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "client-core/state-paths/state_paths.h"
#include "json/core/reader.h"
#include "platform/fd/unique_fd.h"
#include "platform/fs/fs.h"
#include "platform/process/process.h"

namespace vesk::doctor {
namespace {

// Reads a whole file as UTF-8 text; the error is the system's text.
Result<std::string> read_text(const std::filesystem::path& path) {
  Result<std::string> text = platform::fs::read_file(path);
  if (!text.ok()) return Error(DoctorErrc::NotRunning, text.error().message());
  if (!text::is_valid_utf8(*text)) return Error(DoctorErrc::NotRunning, "stream did not contain valid UTF-8");
  return text;
}

std::filesystem::path beside(const std::filesystem::path& health_file, const char* name) {
  std::filesystem::path p = health_file;
  p.replace_filename(name);
  return p;
}

std::optional<std::string> read_nonce(const std::filesystem::path& path) {
  auto text = read_text(path);
  if (!text.ok()) return std::nullopt;
  auto value = json::parse(*text);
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

}  // namespace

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
  if (auto failed = platform::fs::replace_in_folder(folder_fd.get(), "vesk-doctor.html", redirect_page(address),
                                                    options)) {
    return Error(DoctorErrc::Browser, std::strerror(failed->error_number));
  }
  return folder / "vesk-doctor.html";
}

Result<void> open_with_xdg_open(const std::string& address) {
  namespace process = platform::process;
  process::SpawnOptions options;
  options.program = "xdg-open";
  options.search_path = true;
  options.args = {address};
  options.stdin_mode = process::Stdio::Inherit;
  options.stdout_mode = process::Stdio::Inherit;
  options.stderr_mode = process::Stdio::Inherit;
  options.new_process_group = false;
  Result<process::Child> child = process::spawn(options);
  if (!child.ok()) {
    const Error* system = child.error().cause();
    return Error(DoctorErrc::Browser, system != nullptr ? system->message() : child.error().message());
  }
  // The browser outlives this short-lived command; nothing waits for it.
  child->detach();
  return ok();
}

Result<void> run_doctor(const std::optional<std::filesystem::path>& health_file, bool print_only, std::ostream& out,
                        const BrowserLauncher& launch, const std::optional<std::filesystem::path>& runtime_dir) {
  const std::filesystem::path health = health_file ? *health_file : state_paths::resolve("health.json");
  const std::filesystem::path endpoint_path = beside(health, "doctor-endpoint.json");

  auto text = read_text(endpoint_path);
  if (!text.ok()) {
    return Error(DoctorErrc::NotRunning, "il servizio Vesk non risulta in esecuzione (" + endpoint_path.string() +
                                             ": " + text.error().message() + "). Avvialo e riprova.");
  }
  auto endpoint = json::parse(*text);
  if (!endpoint.ok()) return Error(DoctorErrc::EndpointJson, endpoint.error().message());
  const json::Value* url_value = endpoint->is_object() ? endpoint->find("url") : nullptr;
  if (url_value == nullptr || !url_value->is_string()) {
    return Error(DoctorErrc::NoUrl, "endpoint sidecar without a url");
  }
  const std::string& url = url_value->as_string();

  const auto nonce = read_nonce(beside(health, "doctor-nonce.json"));
  const std::string address = nonce ? url + "/doctor#n=" + *nonce : url + "/doctor";

  if (print_only) {
    out << address << '\n';
    return ok();
  }
  if (!is_web_address(url)) {
    return Error(DoctorErrc::Browser,
                 "impossibile aprire il browser: l'indirizzo del file dell'endpoint non e' http:// o https://");
  }
  auto page = write_redirect_page(runtime_dir, address);
  if (!page.ok()) return Error(DoctorErrc::Browser, "impossibile aprire il browser: " + page.error().message());
  if (auto launched = launch(page->string()); !launched.ok()) {
    return Error(DoctorErrc::Browser, "impossibile aprire il browser: " + launched.error().message());
  }
  out << "Diagnosi aperta nel browser: " << url << "/doctor" << '\n';
  return ok();
}

}  // namespace vesk::doctor

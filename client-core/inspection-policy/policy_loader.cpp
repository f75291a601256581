#include "client-core/inspection-policy/policy_loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/log/log.h"
#include "client-core/transport/core_error.h"
#include "json/core/reader.h"
#include "platform/env/env.h"

namespace vesk::inspect {
namespace {

constexpr std::string_view kTarget = "client_core::inspect";

// Reads a whole file; on failure `err` holds the errno.
struct FileRead {
  std::string bytes;
  int err = 0;
};

FileRead read_file(const std::filesystem::path& path) {
  FileRead r;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.err = errno;
    return r;
  }
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.err = errno;
      break;
    }
    if (n == 0) break;
    r.bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return r;
}

std::string_view drop_bom(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

Error unusable(std::string_view reason) {
  return transport::core_error::unknown("config d'ispezione non applicabile (" + std::string(reason) +
                            "): ispezione DISABILITATA                  finche' il file non torna "
                            "valido");
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

Result<void> load_inspection_policy(const std::filesystem::path& config_path,
                                    InspectionPolicyHandle& handle, const EnvLookup& env) {
  struct stat st {};
  if (::stat(config_path.c_str(), &st) != 0) {
    handle.replace(InspectionPolicy::disabled());
    return ok();
  }

  FileRead file = read_file(config_path);
  if (file.err != 0) {
    handle.replace(InspectionPolicy::disabled());
    return transport::core_error::io(std::strerror(file.err));
  }
  if (!platform::env::is_valid_utf8(file.bytes)) {
    handle.replace(InspectionPolicy::disabled());
    return transport::core_error::io("file is not valid UTF-8");
  }

  Result<json::Value> doc = json::parse(drop_bom(file.bytes));
  if (!doc.ok()) {
    handle.replace(InspectionPolicy::disabled());
    return unusable("config non deserializzabile");
  }
  const json::Value* section = doc->find("inspection");
  if (section == nullptr) {
    handle.replace(InspectionPolicy::disabled());
    return unusable("sezione `inspection` assente");
  }
  Result<InspectionPolicy> read = read_inspection_section(*section, env);
  if (!read.ok()) {
    handle.replace(InspectionPolicy::disabled());
    return unusable("sezione `inspection` non deserializzabile");
  }
  InspectionPolicy policy = std::move(read).value();

  // Warn about generic deny patterns once per change of the set, not at
  // every reload of an unchanged file.
  const std::vector<std::string> generic = generic_deny_patterns(policy.arg_deny_patterns);
  if (!generic.empty() &&
      generic != generic_deny_patterns(handle.snapshot().arg_deny_patterns)) {
    log::warn(kTarget,
              "inspection policy: " + std::to_string(generic.size()) +
                  " pattern di diniego GENERICI (" + join(generic, ", ") +
                  "): la corrispondenza e' per sottostringa, quindi vietano anche usi legittimi "
                  "(es. `push` vieta `Array.prototype.push`). Se il bersaglio e' un comando, "
                  "scrivilo per intero (es. `git push`).");
  }
  handle.replace(std::move(policy));
  return ok();
}

void load_inspection_policy_at_start(const std::filesystem::path& config_path,
                                     InspectionPolicyHandle& handle, const EnvLookup& env) {
  if (Result<void> r = load_inspection_policy(config_path, handle, env); !r.ok()) {
    log::warn(kTarget, "initial policy reload failed: " + r.error().message() +
                           " — defaulting to enabled=false");
  }
  struct stat st {};
  const bool exists = ::stat(config_path.c_str(), &st) == 0;
  log::info(kTarget, "policy di ispezione caricata",
            {{"config_path", config_path.string()},
             {"esiste", exists},
             {"inspection_enabled", handle.enabled()}});
}

void reload_inspection_policy(const std::filesystem::path& config_path,
                              InspectionPolicyHandle& handle, const EnvLookup& env) {
  if (Result<void> r = load_inspection_policy(config_path, handle, env); !r.ok()) {
    log::warn(kTarget, "policy reload failed: " + r.error().message());
  }
}

}  // namespace vesk::inspect

#include "client-core/inspection-policy/policy_loader.h"

#include <sys/stat.h>

#include <string>

#include "base/log/log.h"
#include "base/text/utf8.h"
#include "client-core/transport/core_error.h"
#include "json/core/reader.h"
#include "platform/fs/fs.h"

namespace vesk::inspect {
namespace {

constexpr std::string_view kTarget = "client_core::inspect";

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
  // The entry's own metadata: a link at the name is not followed here, and
  // the read below refuses it.
  struct stat st {};
  if (::lstat(config_path.c_str(), &st) != 0) {
    handle.replace(InspectionPolicy::disabled());
    return ok();
  }

  Result<std::string> file = platform::fs::read_file(config_path, kConfigFileMaxBytes);
  if (!file.ok()) {
    handle.replace(InspectionPolicy::disabled());
    return transport::core_error::io(file.error().message());
  }
  if (!text::is_valid_utf8(*file)) {
    handle.replace(InspectionPolicy::disabled());
    return transport::core_error::io("file is not valid UTF-8");
  }

  Result<json::Value> doc = json::parse(text::strip_utf8_bom(*file));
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
  const bool exists = ::lstat(config_path.c_str(), &st) == 0;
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

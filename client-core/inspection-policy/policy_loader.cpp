/*
 * Reads the configuration file in stages (entry metadata, bytes, UTF-8, JSON, section) and stops
 * at the first that fails. A stage that fails returns a result whose policy is still the disabled
 * default, so a partly read policy cannot get out. The warning about generic patterns is a
 * separate step, because it needs the policy in force, which the read does not know.
 */
#include "client-core/inspection-policy/policy_loader.h"

#include <sys/stat.h>

#include <string>

#include "base/log/log.h"
#include "base/text/utf8.h"
#include "client-core/inspection-policy/log_target.h"
#include "client-core/session/core_error.h"
#include "json/core/reader.h"
#include "platform/fs/fs.h"

namespace vesk::inspection_policy {
namespace {

// Sets the failure alone: PolicyRead starts out with the disabled policy, and that default is what
// makes each error path fail closed.
PolicyRead disabled_because(Error why) {
  PolicyRead read;
  read.failure = std::move(why);
  return read;
}

PolicyRead unusable(std::string_view reason) {
  // The run of spaces is part of the message, and the tests compare the text exactly.
  return disabled_because(session::core_error::unknown("config d'ispezione non applicabile (" + std::string(reason) +
                                                       "): ispezione DISABILITATA                  finche' il file "
                                                       "non torna valido"));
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

PolicyRead read_policy_file(const std::filesystem::path& config_path, const EnvLookup& env) {
  // The entry's own metadata: a link at the name is not followed here, and
  // the read below refuses it.
  struct stat st {};
  // Any lstat failure counts as no file: disabled, with no failure to log. A file that vanishes
  // after this check fails in the read instead and is reported as an I/O error.
  if (::lstat(config_path.c_str(), &st) != 0) return PolicyRead{};

  Result<std::string> file = platform::fs::read_file(config_path, kConfigFileMaxBytes);
  if (!file.ok()) return disabled_because(session::core_error::io(file.error().message()));
  if (!text::is_valid_utf8(*file)) return disabled_because(session::core_error::io("file is not valid UTF-8"));

  Result<json::Value> doc = json::parse(text::strip_utf8_bom(*file));
  if (!doc.ok()) return unusable("config non deserializzabile");
  const json::Value* section = doc->find("inspection");
  if (section == nullptr) return unusable("sezione `inspection` assente");
  Result<InspectionPolicy> read = read_inspection_section(*section, env);
  if (!read.ok()) return unusable("sezione `inspection` non deserializzabile");
  PolicyRead out;
  out.policy = std::move(read).value();
  return out;
}

void warn_generic_patterns(const std::vector<std::string>& incoming, const std::vector<std::string>& in_force) {
  const std::vector<std::string> generic = generic_deny_patterns(incoming);
  // The lists are compared as written and in order, so swapping two generic patterns logs again,
  // while adding "git push" does not, as it is filtered out on both sides.
  if (generic.empty() || generic == generic_deny_patterns(in_force)) return;
  log::warn(kLogTarget,
            "inspection policy: " + std::to_string(generic.size()) + " pattern di diniego GENERICI (" +
                join(generic, ", ") +
                "): la corrispondenza e' per sottostringa, quindi vietano anche usi legittimi "
                "(es. `push` vieta `Array.prototype.push`). Se il bersaglio e' un comando, "
                "scrivilo per intero (es. `git push`).");
}

}  // namespace vesk::inspection_policy

#include "client-core/records/device_config.h"

namespace vesk::records {

Result<void> json_read(const json::Input& in, DeviceProfile& out) {
  if (!in.value().is_object()) return in.invalid_type("struct DeviceProfile");
  DeviceProfile profile;
  bool policy_seen = false;
  for (const json::Member* m : in.members()) {
    if (m->name == "policy") {
      if (policy_seen) return in.duplicate_field(*m);
      policy_seen = true;
      VESK_TRY(json::read(in.child(m->value), profile.policy));
    } else {
      profile.other.insert_or_assign(m->name, m->value);
    }
  }
  out = std::move(profile);
  return ok();
}

Result<void> json_read(const json::Input& in, DeviceDeployment& out) {
  // Unlike the other records, the positional form leaves nothing to
  // defaults: every one of the five values must be given.
  constexpr std::size_t kMembers = 5;
  if (const json::Array* a = in.value().if_array(); a != nullptr && a->size() < kMembers) {
    return in.invalid_length(a->size(), "struct DeviceDeployment with 5 elements");
  }
  return json::detail::read_record(in, json_describe(json::Of<DeviceDeployment>{}), out, "struct ");
}

Result<std::optional<DeviceConfig>> read_device_config(std::string_view text) {
  return json::read_text<std::optional<DeviceConfig>>(text);
}

Result<std::optional<DeviceDeployment>> read_device_deployment(std::string_view text) {
  return json::read_text<std::optional<DeviceDeployment>>(text);
}

Result<std::optional<DeviceProfile>> read_device_profile(std::string_view text) {
  return json::read_text<std::optional<DeviceProfile>>(text);
}

}  // namespace vesk::records

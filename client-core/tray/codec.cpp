#include "client-core/tray/codec.h"

#include "json/core/record.h"

namespace vesk::ipc_client {

// The JSON descriptions live here so that only the codec pulls in the JSON
// layer. Member order is the writing order and the array-form order.

Result<void> json_read(const json::Input& in, WipedText& out) { return json::read(in, out.storage()); }
void json_write(json::Writer& w, const WipedText& v) { w.string(v.view()); }

inline auto json_describe(json::Of<ConsentRequestOperatorWire>) {
  using W = ConsentRequestOperatorWire;
  return json::record<W>("ConsentRequestOperatorWire", json::required("id", &W::id),
                         json::required("display_name", &W::display_name), json::required("role", &W::role));
}
inline auto json_describe(json::Of<ConsentRequestWire>) {
  using W = ConsentRequestWire;
  return json::record<W>("ConsentRequestWire", json::required("request_id", &W::request_id),
                         json::required("device_id", &W::device_id), json::required("capability", &W::capability),
                         json::required("operator", &W::operator_), json::required("requested_at", &W::requested_at),
                         json::required("reason", &W::reason), json::required("expires_at", &W::expires_at));
}
inline auto json_describe(json::Of<ConsentDecisionWire>) {
  using W = ConsentDecisionWire;
  return json::record<W>("ConsentDecisionWire", json::required("request_id", &W::request_id),
                         json::required("decision", &W::decision), json::optional("cache_seconds", &W::cache_seconds),
                         json::required("decided_at", &W::decided_at), json::required("decided_by", &W::decided_by));
}
inline auto json_describe(json::Of<PolicySyncWire>) {
  using W = PolicySyncWire;
  return json::record<W>("PolicySyncWire", json::required("device_id", &W::device_id),
                         json::required("etag", &W::etag));
}
inline auto json_describe(json::Of<KillSwitchWire>) {
  using W = KillSwitchWire;
  return json::record<W>("KillSwitchWire", json::required("device_id", &W::device_id));
}
inline auto json_describe(json::Of<ConsentPasswordRequestWire>) {
  using W = ConsentPasswordRequestWire;
  return json::record<W>("ConsentPasswordRequestWire", json::required("request_id", &W::request_id),
                         json::required("device_id", &W::device_id), json::required("capability", &W::capability),
                         json::required("operator_display_name", &W::operator_display_name),
                         json::required("expires_at", &W::expires_at),
                         json::optional("rotation_due", &W::rotation_due),
                         json::optional("rotation_interval_days", &W::rotation_interval_days));
}
inline auto json_describe(json::Of<ConsentPasswordResponseWire>) {
  using W = ConsentPasswordResponseWire;
  return json::record<W>("ConsentPasswordResponseWire", json::required("request_id", &W::request_id),
                         json::required("password_plain", &W::password_plain),
                         json::optional("cancelled", &W::cancelled), json::required("decided_at", &W::decided_at));
}
inline auto json_describe(json::Of<PasswordSetWire>) {
  using W = PasswordSetWire;
  return json::record<W>("PasswordSetWire", json::required("device_id", &W::device_id),
                         json::required("capability", &W::capability),
                         json::required("password_plain", &W::password_plain),
                         json::optional("is_rotation", &W::is_rotation));
}
inline auto json_describe(json::Of<PasswordUnlockAdminWire>) {
  using W = PasswordUnlockAdminWire;
  return json::record<W>("PasswordUnlockAdminWire", json::required("device_id", &W::device_id),
                         json::required("capability", &W::capability),
                         json::required("admin_operator_id", &W::admin_operator_id),
                         json::optional("reason", &W::reason));
}
inline auto json_describe(json::Of<AccessibilityPermissionRequestWire>) {
  using W = AccessibilityPermissionRequestWire;
  return json::record<W>("AccessibilityPermissionRequestWire", json::required("request_id", &W::request_id),
                         json::required("os", &W::os), json::required("reason", &W::reason));
}

// IpcMessage is a std::variant; argument-dependent lookup still finds this
// through the alternatives' namespace.
inline auto json_describe(json::Of<IpcMessage>) {
  return json::adjacently_tagged<IpcMessage>(
      "IpcMessage", "kind", "payload", json::alt<ConsentRequestWire>(kKindTags[0]),
      json::alt<ConsentDecisionWire>(kKindTags[1]), json::alt<PolicySyncWire>(kKindTags[2]),
      json::alt<KillSwitchWire>(kKindTags[3]), json::alt<ConsentPasswordRequestWire>(kKindTags[4]),
      json::alt<ConsentPasswordResponseWire>(kKindTags[5]), json::alt<PasswordSetWire>(kKindTags[6]),
      json::alt<PasswordUnlockAdminWire>(kKindTags[7]), json::alt<AccessibilityPermissionRequestWire>(kKindTags[8]));
}

std::string encode_message(const IpcMessage& message) { return json::to_text(message); }

Result<IpcMessage> decode_message(std::string_view line) { return json::read_text<IpcMessage>(line); }

}  // namespace vesk::ipc_client

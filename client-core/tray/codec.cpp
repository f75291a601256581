#include "client-core/tray/codec.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/secret/json_lift.h"
#include "json/core/record.h"

namespace vesk::tray {

// The JSON descriptions live here so that only the codec pulls in the JSON
// layer. Member order is the writing order and the array-form order.

Result<void> json_read(const json::Input& in, WipedText& out) { return json::read(in, out.storage()); }
// A WipedText is an ordinary string on the wire. Its reading half above passes the wiping storage
// itself as the target, so no separate string is declared for the value.
void json_write(json::Writer& w, const WipedText& v) { w.string(v.view()); }

inline auto json_describe(json::Of<ConsentRequestOperatorWire>) {
  using W = ConsentRequestOperatorWire;
  return json::record<W>("ConsentRequestOperatorWire", json::required("id", &W::id),
                         json::required("display_name", &W::display_name), json::required("role", &W::role));
}
// "operator" is a C++ keyword, hence the member operator_ beside the unchanged wire name.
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
// password_plain is member 1, counting from 0, and password_position() relies on that. A member
// added before it shifts the array form, and the lift would then take the wrong string.
inline auto json_describe(json::Of<ConsentPasswordResponseWire>) {
  using W = ConsentPasswordResponseWire;
  return json::record<W>("ConsentPasswordResponseWire", json::required("request_id", &W::request_id),
                         json::required("password_plain", &W::password_plain),
                         json::optional("cancelled", &W::cancelled), json::required("decided_at", &W::decided_at));
}
// Here password_plain is member 2, after device_id and capability; password_position() must change
// with this order.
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
  // The index into kKindTags decides which type a tag selects. Tags 5 and 6 are also used by
  // password_position(), so reordering the tags means changing both places.
  return json::adjacently_tagged<IpcMessage>(
      "IpcMessage", "kind", "payload", json::alt<ConsentRequestWire>(kKindTags[0]),
      json::alt<ConsentDecisionWire>(kKindTags[1]), json::alt<PolicySyncWire>(kKindTags[2]),
      json::alt<KillSwitchWire>(kKindTags[3]), json::alt<ConsentPasswordRequestWire>(kKindTags[4]),
      json::alt<ConsentPasswordResponseWire>(kKindTags[5]), json::alt<PasswordSetWire>(kKindTags[6]),
      json::alt<PasswordUnlockAdminWire>(kKindTags[7]), json::alt<AccessibilityPermissionRequestWire>(kKindTags[8]));
}

std::string encode_message(const IpcMessage& message) { return json::to_text(message); }

namespace {

// Where a payload given as an array keeps "password_plain", by the kind.
std::optional<std::size_t> password_position(std::string_view kind) {
  if (kind == kKindTags[5]) return 1;  // consent.password_response
  if (kind == kKindTags[6]) return 2;  // password.set
  return std::nullopt;
}

// The message itself may be an object with a "payload" member or an array of kind and payload,
// where the payload has index 1.
bool is_payload(const JsonStep& step) { return step.is("payload") || step.is(std::size_t{1}); }

// Points into the message, so the result holds only while the message keeps that alternative. Null
// means a kind without a password.
WipedText* password_of(IpcMessage& message) {
  if (auto* r = std::get_if<ConsentPasswordResponseWire>(&message)) return &r->password_plain;
  if (auto* s = std::get_if<PasswordSetWire>(&message)) return &s->password_plain;
  return nullptr;
}

}  // namespace

Result<IpcMessage> decode_message(std::string_view line) {
  // The password is decoded from the line straight into wiping storage; the
  // JSON reader gets a copy of the line with a stand-in where it was, so none
  // of the reader's buffers (released unwiped) ever holds it.
  //
  // First the kind, which tells where an array payload keeps the password.
  std::size_t kinds = 0;
  std::string kind;
  // Only a string directly in the message counts, under "kind" or at index 0. Counting them shows
  // a missing or repeated kind, where the position cannot be known.
  visit_json_scalars(line, [&](std::span<const JsonStep> path, const JsonScalar& v) {
    if (path.size() != 1 || v.kind != JsonScalar::Kind::String) return;
    if (!path[0].is("kind") && !path[0].is(std::size_t{0})) return;
    ++kinds;
    const std::string_view token = line.substr(v.begin, v.end - v.begin);
    std::string text(token.size(), '\0');
    if (auto n = decode_json_string(token, text.data())) kind.assign(text, 0, *n);
  });
  // Stays empty for a kind without a password, so strings at 1 and 2 of such an array, like
  // device_id and capability in a consent request, reach the reader untouched.
  std::vector<std::size_t> positions;
  if (kinds != 1) {
    positions = {1, 2};  // the message will be refused; keep both candidates out of the reader
  } else if (auto at = password_position(kind)) {
    positions = {*at};
  }

  std::vector<JsonScalar> lifted;
  std::vector<WipedText> passwords;
  // One array payload yields at most two candidates, at positions 1 and 2, so the vector need not
  // grow and move them.
  passwords.reserve(2);
  // Path size 2 means a direct member of the payload; deeper strings, such as the operator's
  // display_name, are left alone. A member named password_plain is lifted whatever the kind, even
  // one that has no such member.
  visit_json_scalars(line, [&](std::span<const JsonStep> path, const JsonScalar& v) {
    if (path.size() != 2 || v.kind != JsonScalar::Kind::String || !is_payload(path[0])) return;
    const bool named = path[1].is("password_plain");
    const bool placed = path[1].is_index && std::find(positions.begin(), positions.end(), path[1].index) !=
                                                 positions.end();
    if (!named && !placed) return;
    const std::string_view token = line.substr(v.begin, v.end - v.begin);
    WipedText password;
    std::string& storage = password.storage();
    storage.resize(token.size());
    const auto n = decode_json_string(token, storage.data());
    if (!n) return;  // not a valid string: the reader refuses it as it is
    storage.resize(*n);
    // Both vectors grow together, after decoding has succeeded, so each lifted scalar has its
    // password at the same index.
    passwords.push_back(std::move(password));
    lifted.push_back(v);
  });

  Result<IpcMessage> decoded = json::read_text<IpcMessage>(json_with_stand_ins(line, lifted));
  if (!decoded) return decoded;
  if (WipedText* slot = password_of(*decoded)) {
    // A message that reads has one password member, the one lifted.
    if (passwords.size() != 1) return Error(json::JsonErrc::Custom, "password_plain out of step");
    *slot = std::move(passwords.front());
  }
  return decoded;
}

}  // namespace vesk::tray

#pragma once
// The messages of the tray link: one JSON object per line, {"kind": tag,
// "payload": record}. The agent writes only consent.request and
// consent.password_request and accepts only their answers; the other kinds
// belong to the same family and are read and written in full, never sent.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vesk::tray {

// Text overwritten with zeros over its whole allocation when dropped or
// moved from; holds a typed password while it crosses the agent.
class WipedText {
 public:
  WipedText() = default;
  explicit WipedText(std::string text) : text_(std::move(text)) {}
  WipedText(const WipedText& other) : text_(other.text_) {}
  WipedText(WipedText&& other) noexcept;
  WipedText& operator=(const WipedText& other);
  WipedText& operator=(WipedText&& other) noexcept;
  ~WipedText() { wipe(); }

  const std::string& view() const { return text_; }
  bool empty() const { return text_.empty(); }
  // Zeroes the text over its whole capacity and empties it.
  void wipe();
  // For reading into it in place; the caller must not copy it elsewhere.
  std::string& storage() { return text_; }

  bool operator==(const WipedText& other) const { return text_ == other.text_; }

 private:
  std::string text_;
};

struct ConsentRequestOperatorWire {
  std::string id;
  std::string display_name;
  std::string role;
  bool operator==(const ConsentRequestOperatorWire&) const = default;
};

struct ConsentRequestWire {
  std::string request_id;
  std::string device_id;
  std::string capability;
  ConsentRequestOperatorWire operator_;
  std::string requested_at;
  std::string reason;
  std::string expires_at;
  bool operator==(const ConsentRequestWire&) const = default;
};

struct ConsentDecisionWire {
  std::string request_id;
  std::string decision;  // only "allow" grants
  std::optional<uint32_t> cache_seconds;
  std::string decided_at;
  std::string decided_by;
  bool operator==(const ConsentDecisionWire&) const = default;
};

struct PolicySyncWire {
  std::string device_id;
  std::string etag;
  bool operator==(const PolicySyncWire&) const = default;
};

struct KillSwitchWire {
  std::string device_id;
  bool operator==(const KillSwitchWire&) const = default;
};

struct ConsentPasswordRequestWire {
  std::string request_id;
  std::string device_id;
  std::string capability;
  std::string operator_display_name;
  std::string expires_at;
  std::optional<bool> rotation_due;
  std::optional<uint32_t> rotation_interval_days;
  bool operator==(const ConsentPasswordRequestWire&) const = default;
};

struct ConsentPasswordResponseWire {
  std::string request_id;
  WipedText password_plain;  // empty when none was typed
  std::optional<bool> cancelled;
  std::string decided_at;
  bool operator==(const ConsentPasswordResponseWire&) const = default;
};

struct PasswordSetWire {
  std::string device_id;
  std::string capability;
  WipedText password_plain;
  std::optional<bool> is_rotation;
  bool operator==(const PasswordSetWire&) const = default;
};

struct PasswordUnlockAdminWire {
  std::string device_id;
  std::string capability;
  std::string admin_operator_id;
  std::optional<std::string> reason;
  bool operator==(const PasswordUnlockAdminWire&) const = default;
};

struct AccessibilityPermissionRequestWire {
  std::string request_id;
  std::string os;
  std::string reason;
  bool operator==(const AccessibilityPermissionRequestWire&) const = default;
};

// The position of an alternative is the kind's value and the order of the
// tags in the refusal of an unknown kind.
using IpcMessage =
    std::variant<ConsentRequestWire, ConsentDecisionWire, PolicySyncWire, KillSwitchWire, ConsentPasswordRequestWire,
                 ConsentPasswordResponseWire, PasswordSetWire, PasswordUnlockAdminWire,
                 AccessibilityPermissionRequestWire>;

inline constexpr std::array<std::string_view, 9> kKindTags = {
    "consent.request",           "consent.decision",      "policy.sync",
    "kill_switch",               "consent.password_request", "consent.password_response",
    "password.set",              "password.unlock_admin", "accessibility.permission_required",
};

inline std::string_view kind_tag(const IpcMessage& m) { return kKindTags[m.index()]; }

}  // namespace vesk::tray

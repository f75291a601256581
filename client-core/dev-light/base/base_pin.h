#pragma once
// The base pin: ".vesk-base-pin.json" in a workspace root names the canonical
// base the files on disk were taken from. All calls block on file I/O; the
// lane's push lock keeps writes to one workspace apart.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "client-core/dev-light/base/base_records.h"
#include "platform/held-root/held_root.h"

namespace vesk::dev_light::base {

inline constexpr std::string_view kBasePinName = ".vesk-base-pin.json";
inline constexpr std::string_view kBasePinTempName = ".vesk-base-pin.json.tmp";

// What a pin (and a materialisation mark, which holds the same record) may
// be, for its writer and its reader alike. A pin is a few hundred bytes; its
// texts come from the gateway's answers (a base's publication time and
// commit, up to the 256 KiB of the latest-base answer), so a pin that would
// pass this is not written and the one on disk stays.
inline constexpr std::uint64_t kMaxPinBytes = 64 * 1024;

enum class BasePinErrc { Serialize, CreateTemp, WriteTemp, Rename };
constexpr std::string_view error_domain(BasePinErrc) { return "overlay_pusher::pin"; }

// The pin in the open workspace folder `root_fd`, or nothing when there is
// no file, it cannot be read, or it is not one BaseRef (a leading
// byte-order mark and trailing white space are accepted). The texts are not
// checked here. The roads of the agent call it as the root's owner.
std::optional<BaseRef> read_base_pin_at(int root_fd);

// The pin's bytes: pretty JSON, hash first, then the commit and the
// publication time when present, no newline at the end.
std::string base_pin_text(const BaseRef& pin);

// The pin below the workspace root `root` (read as its owner, judged where
// it lands, PlacesRoot::read_below), or nothing as read_base_pin_at says.
std::optional<BaseRef> read_base_pin_below(const platform::fs::PlacesRoot& root);

// Replaces the pin below the workspace root `root` with `pin`, as the
// root's owner (PlacesRoot::replace_below), through
// ".vesk-base-pin.json.tmp": a reader sees the old pin or the new one, never
// a part. A leftover temporary file is removed first. Failure texts: "create
// pin temp: ", "write pin temp: ", "rename pin: ", each followed by the
// system's text ("create pin temp: " too for a pin refused where it lands,
// or an owner whose identity cannot be taken); "serialize pin: N bytes is
// larger than the 65536 its reader takes — not written" for a pin past
// kMaxPinBytes, nothing written.
Result<void> write_base_pin_below(const platform::fs::PlacesRoot& root, const BaseRef& pin);

// The pin to push with when `pin` lacks its commit: `server_ref` (the ref of
// the manifest reply for the pin's hash) supplies the commit when it names
// the same base (hash compared without regard to ASCII case) and its commit
// is 40 lower-case hex digits. The repaired pin is written back below
// `root` (write_base_pin_below); a failed write is logged and the repaired pin
// returned anyway. Never fails.
BaseRef repair_base_pin(const platform::fs::PlacesRoot& root, const BaseRef& pin,
                        const std::optional<BaseRef>& server_ref, std::string_view project);

// By the root's name, for tests, tools and fuzzing that hold no folder
// (base_pin_by_name.cpp): no road of the agent calls these. The pin of
// `root` (read_base_pin_at), a write (write_base_pin_below, as the folder's
// owner; a root that cannot be opened fails with "create pin temp: "), and
// whether `root`
// holds nothing but the pin and its temporary file (a root that cannot be
// listed counts as empty).
std::optional<BaseRef> read_base_pin(const std::filesystem::path& root);
Result<void> write_base_pin(const std::filesystem::path& root, const BaseRef& pin);
bool workspace_is_empty(const std::filesystem::path& root);

}  // namespace vesk::dev_light::base

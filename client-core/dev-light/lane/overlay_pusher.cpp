/*
 * Supplies the parts of a lane that surround a push: the text of its outcome, the cutting of that
 * text for keeping, the record of held-back files and the root folder the push works in. The
 * held-back lists and the folder carry no lock of their own, so the caller must hold push_lock
 * around the methods that set them and around push_folder_or_hold, which reads the folder.
 */
#include "client-core/dev-light/lane/overlay_pusher.h"

#include <algorithm>
#include <type_traits>

#include "client-core/health/health_snapshot.h"
#include "platform/fs/fs.h"

namespace vesk::dev_light::lane {

std::string PushOutcome::display() const {
  return std::visit(
      [](const auto& o) -> std::string {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, Pushed>) {
          return "pushed (non-promotable draft)";
        } else if constexpr (std::is_same_v<O, NoChange>) {
          return "no change";
        } else if constexpr (std::is_same_v<O, Deferred>) {
          return "deferred (unstable tree): " + o.text;
        } else if constexpr (std::is_same_v<O, Rejected>) {
          return "REJECTED: " + o.text;
        } else if constexpr (std::is_same_v<O, BaseDrifted>) {
          return "base drifted \u2014 checkpoint secured (sandbox v" + o.sandbox_version + "); manual rebase required";
        } else if constexpr (std::is_same_v<O, Blocked>) {
          return "checkpoint blocked (recover): " + o.text;
        } else {
          // Only Failed reaches this branch today; a new alternative with a text member would
          // compile and be shown as a failed push, so give it its own branch above.
          return "push failed: " + o.text;
        }
      },
      value);
}

PushOutcome kept_outcome(PushOutcome outcome) {
  std::visit(
      [](auto& o) {
        using O = std::decay_t<decltype(o)>;
        // BaseDrifted is named because its quoted text is sandbox_version, not text; its
        // target_base_hash stays uncut.
        if constexpr (std::is_same_v<O, PushOutcome::BaseDrifted>) {
          o.sandbox_version = health::shown_status(o.sandbox_version);
        } else if constexpr (requires { o.text; }) {
          o.text = health::shown_status(o.text);
        }
      },
      outcome.value);
  return outcome;
}

std::string short_prefix(std::string_view text) {
  // Steps back while the byte after the cut continues a UTF-8 character: with 11 ASCII bytes and
  // then a two-byte character, n goes from 12 to 11. Text of 12 bytes or fewer is returned whole.
  std::size_t n = std::min<std::size_t>(12, text.size());
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return std::string(text.substr(0, n));
}

OverlayPusher::OverlayPusher(std::string project_id, std::string workspace_root,
                             std::optional<ValidationProfile> profile)
    : project_id_(std::move(project_id)), workspace_root_(std::move(workspace_root)), profile_(std::move(profile)) {}

OverlayPusher::OverlayPusher(std::string project_id, std::string workspace_root,
                             std::optional<ValidationProfile> profile, GatewayLinks links,
                             rules::ProtectedSources protected_roots)
    : project_id_(std::move(project_id)),
      workspace_root_(std::move(workspace_root)),
      profile_(std::move(profile)),
      links_(std::move(links)),
      protected_roots_(std::move(protected_roots)) {}

namespace {

// The entries of `held` that `was` lacks; `held` then becomes `was`.
std::vector<std::string> newly_held(std::vector<std::string>& was, std::vector<std::string> held) {
  // Compared before the old list is replaced: was {a, b} and held {b, c} give {c}. If a is held
  // again later, it counts as new again.
  std::vector<std::string> fresh;
  for (const std::string& file : held) {
    if (std::find(was.begin(), was.end(), file) == was.end()) fresh.push_back(file);
  }
  was = std::move(held);
  return fresh;
}

}  // namespace

std::vector<std::string> OverlayPusher::hold_unjudged_locked(std::vector<std::string> held) {
  return newly_held(held_unjudged_, std::move(held));
}

std::vector<std::string> OverlayPusher::hold_credentials_locked(std::vector<std::string> held) {
  return newly_held(held_credentials_, std::move(held));
}

void OverlayPusher::set_push_root_locked(PushFolder held) { push_folder_ = std::move(held); }

Result<PushFolder> push_folder_or_hold(const OverlayPusher& lane) {
  if (lane.push_folder()) return lane.push_folder();
  Result<platform::fs::HeldRoot> held =
      rules::hold_workspace_root(lane.workspace_root(), lane.protected_roots(), platform::fs::AbsentRoot::Report);
  if (!held) {
    // A missing root is a success with a null handle, so callers must test the pointer as well as
    // the result.
    if (held.error().is(rules::HeldRootErrc::Missing)) return PushFolder();
    return std::move(held).error();
  }
  if (!held->folder) return PushFolder();
  VESK_ASSIGN_OR_RETURN(rules::OwnedFolder owned, rules::owned_folder(std::move(*held)));
  return std::make_shared<const rules::OwnedFolder>(std::move(owned));
}

}  // namespace vesk::dev_light::lane

/*
 * Gives push outcomes their one-line texts, cuts strings to a short prefix and builds lanes. A
 * lane built without gateway links keeps them default-constructed; everything else is moved in
 * from the arguments.
 */
#include "client-core/overlay-pusher/overlay_pusher.h"

#include <algorithm>

namespace vesk::overlay_pusher {

namespace {
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;
}  // namespace

std::string PushOutcome::display() const {
  // There is no catch-all lambda, so an outcome kind added to the variant fails to compile until
  // it has a text here.
  return std::visit(
      Overloaded{
          [](const Pushed&) { return std::string("pushed (non-promotable draft)"); },
          [](const NoChange&) { return std::string("no change"); },
          [](const Deferred& d) { return "deferred (unstable tree): " + d.text; },
          [](const Rejected& r) { return "REJECTED: " + r.text; },
          [](const BaseDrifted& b) {
            return "base drifted \u2014 checkpoint secured (sandbox v" + b.sandbox_version +
                   "); manual rebase required";
          },
          [](const Blocked& b) { return "checkpoint blocked (recover): " + b.text; },
          [](const Failed& f) { return "push failed: " + f.text; },
      },
      value);
}

// Cuts at 12 bytes, stepping back while the cut would fall on a UTF-8 continuation byte. With 11
// ASCII letters and then a two-byte character, n goes from 12 to 11 and the character is left out
// whole. Text of 12 bytes or fewer comes back unchanged.
std::string short_prefix(std::string_view text) {
  std::size_t n = std::min<std::size_t>(12, text.size());
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return std::string(text.substr(0, n));
}

OverlayPusher::OverlayPusher(std::string project_id, std::string workspace_root,
                             std::optional<ValidationProfile> profile)
    : project_id_(std::move(project_id)), workspace_root_(std::move(workspace_root)), profile_(std::move(profile)) {}

OverlayPusher::OverlayPusher(std::string project_id, std::string workspace_root,
                             std::optional<ValidationProfile> profile, GatewayLinks links)
    : project_id_(std::move(project_id)),
      workspace_root_(std::move(workspace_root)),
      profile_(std::move(profile)),
      links_(std::move(links)) {}

}  // namespace vesk::overlay_pusher

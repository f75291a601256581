/*
 * Turns a project's live watch assignment into an absolute workspace path, and checks that path
 * for protected folders before a command gets it. The pure lookup scans the modules, reads the
 * configured text and expands it against the home folder. One coroutine runs that lookup under the
 * read lock of the shared state. A second one builds on it, settles the form of the path and then
 * runs the protected-folder check on the blocking pool. Failures of the lookup and of the check
 * both come back as a refusal that records which of the two it was.
 */
#include "host-agent/dev-light/workspace/workspace_rules.h"

#include <utility>

#include "base/runtime/blocking.h"
#include "base/text/utf8.h"
#include "client-core/dev-light/watch/watch_assignment.h"

namespace vesk::dev_light::workspace {
namespace {

namespace fs = std::filesystem;

Error fail(WorkspaceErrc code, std::string text) { return Error(code, std::move(text)); }

// The `workspaceRoot` of a moduleConfig: an object with exactly one such
// string member (other members ignored), or an array of exactly one string.
std::optional<std::string> configured_root(const records::DesiredModule& module) {
  using Form = watch::TextAsSent::Form;
  const watch::WorkspaceRootAsSent sent = watch::workspace_root_as_sent(module);
  switch (sent.shape) {
    case watch::ConfigShape::Object:
      // The count matters because a JSON object can repeat a name:
      // {"workspaceRoot":"/ws","workspaceRoot":"/x"} counts 2 and is refused, rather than one of
      // the two values being picked.
      if (sent.member_count != 1 || sent.member.form != Form::Text) return std::nullopt;
      return std::string(sent.member.text);
    case watch::ConfigShape::Array:
      if (sent.element_count != 1 || sent.first_element.form != Form::Text) return std::nullopt;
      return std::string(sent.first_element.text);
    case watch::ConfigShape::Other:
      break;
  }
  return std::nullopt;
}

// Only a leading "/" counts, so "C:\ws" is relative and ends up below the home folder.
bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

}  // namespace

Result<fs::path> workspace_root_in(const std::vector<records::DesiredModule>& modules, std::string_view project_id,
                                   const std::optional<std::string>& home) {
  const records::DesiredModule* match = nullptr;
  // The scan goes on after the first match, and no config is read until it ends. A valid
  // assignment followed by a malformed one is therefore reported as ambiguous, not as malformed.
  for (const records::DesiredModule& m : modules) {
    if (!watch::is_watch_assignment(m) || m.project_id != project_id) continue;
    // A second assignment, even an identical one, leaves the root unknown.
    if (match != nullptr) return fail(WorkspaceErrc::Ambiguous, "ambiguous dev-light-watch module assignments");
    match = &m;
  }
  if (match == nullptr) {
    return fail(WorkspaceErrc::AssignmentMissing, "authorized dev-light-watch module assignment missing");
  }
  const std::optional<std::string> configured = configured_root(*match);
  if (!configured) return fail(WorkspaceErrc::Malformed, "malformed dev-light-watch moduleConfig");
  // `text` is a view into `configured`, which has to stay alive and unchanged until the path is
  // built. Trimming comes before the empty check, so a root of two spaces is reported as empty.
  const std::string_view text = text::trim_unicode_white_space(*configured);
  if (text.empty()) return fail(WorkspaceErrc::Empty, "workspaceRoot is empty");
  if (text.find('\0') != std::string_view::npos) return fail(WorkspaceErrc::Nul, "workspaceRoot contains NUL");

  // Called only by the branches that need a home folder, so "/ws" resolves even when `home` is
  // absent.
  const auto home_dir = [&]() -> Result<fs::path> {
    if (!home || home->empty()) return fail(WorkspaceErrc::NoHome, "home dir unavailable");
    return fs::path(*home);
  };
  fs::path expanded;
  if (text == "~") {
    VESK_ASSIGN_OR_RETURN(expanded, home_dir());
  } else if (text.starts_with("~/")) {
    VESK_ASSIGN_OR_RETURN(fs::path base, home_dir());
    // For "~/dev/ws" and home "/home/dev", dropping two characters leaves "dev/ws", which gives
    // "/home/dev/dev/ws". "~dev" doesn't reach this branch and is joined whole as an ordinary
    // relative name.
    expanded = base / fs::path(std::string(text.substr(2)));
  } else if (is_absolute(text)) {
    expanded = fs::path(std::string(text));
  } else {
    VESK_ASSIGN_OR_RETURN(fs::path base, home_dir());
    expanded = base / fs::path(std::string(text));
  }
  // Catches a home folder that is itself relative, since the joins above keep its form.
  if (!is_absolute(expanded.native())) {
    return fail(WorkspaceErrc::NotAbsolute, "resolved workspaceRoot is not absolute");
  }
  return expanded;
}

boost::asio::awaitable<Result<fs::path>> resolve_workspace_root(const session::SharedDevicePolicyState& live,
                                                                 std::string project_id,
                                                                 std::optional<std::string> home) {
  // Runs under the read lock, which the cell releases on every way out.
  auto resolve = [&](const session::DevicePolicyState& state) {
    // `project_id` and `home` are captured by reference. They are by-value parameters of the
    // coroutine, so they live in its frame until the awaited read is done.
    return workspace_root_in(state.admitted_modules, project_id, home);
  };
  co_return co_await live.read(resolve);
}

std::string RootRefusal::denial(std::string_view kind) const {
  // The text for an unresolved root leaves `reason` out; a caller that wants the exact cause has
  // to read the field itself.
  if (!protected_overlap) return std::string(kind) + " root is not authorized by the live module set";
  return std::string(kind) + " root overlaps a drovane protected root (" + reason + ")";
}

boost::asio::awaitable<std::variant<fs::path, RootRefusal>> resolve_unprotected_root(
    const session::SharedDevicePolicyState& live, std::string project_id, std::optional<std::string> home,
    rules::ProtectedSources sources, runtime::BlockingPool& blocking, RootForm form) {
  auto resolving = resolve_workspace_root(live, std::move(project_id), std::move(home));
  Result<fs::path> resolved = co_await std::move(resolving);
  if (!resolved.ok()) co_return RootRefusal{false, resolved.error().message()};
  // The conversion has to come before the check, so that the path checked is the very path
  // returned. Replacing invalid bytes can change the path, and a check of the earlier form would
  // say nothing about the new one.
  fs::path root = form == RootForm::Utf8 ? fs::path(text::to_utf8_lossy(resolved->native())) : *resolved;
  // The job refers to `root` and `sources` in this coroutine's frame, so neither may change or go
  // away before the await below finishes.
  auto check_job = [&] { return rules::check_protected_roots(root, sources); };
  auto checking = runtime::run_blocking(blocking, check_job);
  Result<void> unprotected = co_await std::move(checking);
  if (!unprotected.ok()) co_return RootRefusal{true, unprotected.error().message()};
  co_return root;
}

}  // namespace vesk::dev_light::workspace

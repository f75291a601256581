#include "host-agent/allowed-paths/allowed_paths_probe.h"

#include <dirent.h>

#include <boost/asio/post.hpp>

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/log/log.h"
#include "base/runtime/oneshot.h"

namespace vesk::allowed_paths {
namespace {

constexpr std::string_view kTarget = "vesk_drovane_host_agent_nq";

constexpr std::string_view kReadable = "sonda percorsi consentiti: leggibile";
constexpr std::string_view kNotReadable = "sonda percorsi consentiti: esiste ma NON e' leggibile";
constexpr std::string_view kInternal = "sonda percorsi consentiti: errore interno";
constexpr std::string_view kNoAnswer =
    "sonda percorsi consentiti: NESSUNA RISPOSTA in 5s — su macOS e' quasi sempre un permesso di sistema in "
    "attesa. Concedere l'accesso al binario in Impostazioni di Sistema → Privacy → File e cartelle.";

// What the blocking job hands back. `internal` marks a job that failed in
// itself (it threw) rather than a listing that failed.
struct Answer {
  bool listable = false;
  bool internal = false;
  std::string error;
};

Answer run_check(const FolderCheck& check, const std::string& path) {
  try {
    Result<void> listed = check(path);
    if (listed.ok()) return {true, false, {}};
    return {false, false, listed.error().message()};
  } catch (const std::exception& e) {
    return {false, true, e.what()};
  } catch (...) {
    return {false, true, "unknown exception"};
  }
}

// Starts the check on the pool and returns where its answer arrives. A job
// the pool drops unrun closes the channel without an answer.
runtime::OneshotReceiver<Answer> start_check(runtime::BlockingPool& pool, const FolderCheck& check,
                                             const std::string& path) {
  auto [tx, rx] = runtime::make_oneshot<Answer>();
  boost::asio::post(pool, [check, path, tx = std::move(tx)]() mutable { tx.send(run_check(check, path)); });
  return std::move(rx);
}

}  // namespace

Result<void> check_listable(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Error(AllowedPathsErrc::NotListable, std::strerror(EINVAL));
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return Error(AllowedPathsErrc::NotListable, std::strerror(errno));
  (void)::readdir(dir);  // an unreadable first entry still counts as listable
  ::closedir(dir);
  return ok();
}

boost::asio::awaitable<void> allowed_paths_probe(inspection_policy::SharedInspectionPolicy policy,
                                                 runtime::BlockingPool& pool, runtime::Sleeper& sleeper) {
  auto probing = allowed_paths_probe(std::move(policy), pool, sleeper, check_listable);
  co_await std::move(probing);
}

// Each awaitable is made first and awaited after: GCC 12 mishandles
// temporaries inside a co_await expression.
boost::asio::awaitable<void> allowed_paths_probe(inspection_policy::SharedInspectionPolicy policy,
                                                 runtime::BlockingPool& pool, runtime::Sleeper& sleeper,
                                                 FolderCheck check) {
  auto delay = sleeper.sleep_for(kStartDelay);
  co_await std::move(delay);

  auto copy_paths = [](const inspection_policy::InspectionPolicy& p) { return p.allowed_paths; };
  auto reading = policy->read(copy_paths);
  const std::vector<std::string> paths = co_await std::move(reading);
  policy.reset();

  for (const std::string& path : paths) {
    runtime::OneshotReceiver<Answer> answer = start_check(pool, check, path);
    auto receiving = answer.receive();
    auto limit = runtime::until_passed(sleeper, kAnswerLimit);
    auto first = co_await runtime::first_of(std::move(receiving), std::move(limit));
    // On a time-out the receiver goes with this iteration: the late answer is
    // refused and dropped by the job.
    if (first.index() == 1) {
      log::warn(kTarget, kNoAnswer, {{"percorso", path}});
      continue;
    }
    const std::optional<Answer>& got = std::get<0>(first);
    if (!got) {
      log::warn(kTarget, kInternal, {{"percorso", path}, {"errore", "the check was dropped before it ran"}});
    } else if (got->listable) {
      log::info(kTarget, kReadable, {{"percorso", path}});
    } else if (got->internal) {
      log::warn(kTarget, kInternal, {{"percorso", path}, {"errore", got->error}});
    } else {
      log::warn(kTarget, kNotReadable, {{"percorso", path}, {"errore", got->error}});
    }
  }
}

}  // namespace vesk::allowed_paths

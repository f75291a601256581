#!/usr/bin/env bash
# scripts/check-idioms over small stand-in trees: each folded idiom is
# refused outside its home, accepted in it, and left alone in tests and
# comments.
#
#   check_idioms_test.sh <path of check-idioms>
set -euo pipefail

script="$1"
failures=0

# One case: a file at <path> holding <line>, and <exceptions> (if given) as
# the tree's list of idiom exceptions; the check must exit with <status>
# and, when it fails, name <path> (or the list's line, <named>).
check() {
  local name="$1" path="$2" line="$3" status="$4" exceptions="${5:-}"
  local named="${6:-$path:1: }"
  local tree
  tree="$(mktemp -d)"
  mkdir -p "$tree/$(dirname "$path")" "$tree/scripts"
  printf '%s\n' "$line" >"$tree/$path"
  if [[ -n "$exceptions" ]]; then printf '%s\n' "$exceptions" >"$tree/scripts/path-rule.exceptions"; fi
  local got=0
  python3 "$script" --source "$tree" 2>"$tree/stderr" || got=$?
  if [[ "$got" != "$status" ]]; then
    echo "FAIL [$name]: exit $got, expected $status" >&2
    failures=$((failures + 1))
  elif [[ "$status" == 1 ]] && ! grep -qF "$named" "$tree/stderr"; then
    echo "FAIL [$name]: the copy is not named: $(cat "$tree/stderr")" >&2
    failures=$((failures + 1))
  fi
  rm -rf "$tree"
}

check "hand lower-casing" host-agent/x/a.cpp "if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');" 1
check "tolower" client-core/x/a.cpp "return std::tolower(c);" 1
check "lower-casing at home" base/text/ascii.cpp "return static_cast<char>(c - 'A' + 'a');" 0
check "upper-casing" host-agent/x/a.cpp "c = static_cast<char>(c - 'a' + 'A');" 0
check "ICU conversion" client-core/x/a.cpp "auto u = icu::UnicodeString::fromUTF8(p);" 1
check "ICU conversion at home" base/text/unicode_full_case.cpp "auto u = icu::UnicodeString::fromUTF8(p);" 0
check "bearer header" client-core/x/a.cpp 'r.headers.push_back({"Authorization", "Bearer " + token});' 1
check "bearer header at home" client-core/http/bearer.cpp 'r.headers.push_back({"Authorization", "Bearer " + token});' 0
check "bearer header read by a server" host-agent/x/a.cpp 'if (!auth->starts_with("Bearer ")) return;' 0
check "2xx test" host-agent/x/a.cpp "if (status < 200 || status > 299) return;" 1
check "other status range" host-agent/x/a.cpp "ok = status >= 200 && status <= 399;" 0
check "environ" host-agent/x/a.cpp "for (char** e = environ; *e; ++e) {}" 1
check "environ at home" platform/env/env.cpp "for (char** e = environ; *e; ++e) {}" 0
check "cancellation test" client-core/x/a.cpp "bool is_cancellation(std::exception_ptr e) {" 1
check "loopback test" host-agent/x/a.cpp "bool is_loopback_host(std::string_view host) {" 1
check "loopback test at home" client-core/http/url.cpp "bool is_loopback_host(std::string_view host, LoopbackRule rule) {" 0
# The one stop: a latch of its own named a stop, a new stop type and a call
# raced with a stop by hand fail; the stop and its cut pass, and so does a
# latch for what happened (a child ended) raced with a deadline.
check "a latch as a stop" client-core/x/a.cpp "boost::asio::awaitable<void> loop(runtime::AsyncEvent& stop) {" 1
check "a latch as a shared stop" host-agent/x/a.cpp "std::shared_ptr<runtime::AsyncEvent> stop_;" 1
check "a stop type of its own" platform/x/a.h "class StopEvent {" 1
check "a call raced with a stop" client-core/x/a.cpp \
  "auto first = co_await runtime::first_of(door.wait_readable(), runtime::until_set(server->stop));" 1
check "a call raced with a stop's wait" client-core/x/a.cpp \
  "auto r = runtime::first_of(supervisor_task(s), stop->wait());" 1
check "a stop's side made apart from its race" client-core/x/a.cpp "auto stopping = runtime::until_set(stop);" 1
check "a call raced with a stop requested" host-agent/x/a.cpp \
  "co_await runtime::first_of(std::move(call), runtime::until_requested(*stop));" 1
check "the one stop" client-core/x/a.cpp "boost::asio::awaitable<void> loop(runtime::StopRequest& stop) {" 0
check "the cut" client-core/x/a.cpp "auto pulled = co_await cut_.run(pull(*rt_));" 0
check "a latch for what happened" host-agent/x/a.cpp \
  "auto r = co_await runtime::first_of(exited.wait(), runtime::until_passed(sleeper, kGrace));" 0
check "the latch inside the one stop" base/runtime/stop_request.h "  AsyncEvent stop_event_;" 0
# A thread's stop of the standard library is a second stop: refused in
# every folder, tests and benchmarks too; the one stop read by a thread and
# its one bridge to a thread pass, and so does a plain thread.
check "a stop token handed to a job" base/runtime/blocking.h \
  "auto run_blocking_stoppable(BlockingPool& pool, F fn) -> std::invoke_result_t<F&, std::stop_token>;" 1
check "a stop source of a job" client-core/x/a.cpp "auto stop = std::make_shared<std::stop_source>();" 1
check "a wait raced with a stop by a callback" client-core/x/a.cpp \
  "const std::stop_callback wake(stop, [&] { cv.notify_all(); });" 1
check "a stop asked of a job" host-agent/x/a.cpp "slot.assign([stop](auto) { stop->request_stop(); });" 1
check "the stop's header" client-core/x/a.h "#include <stop_token>" 1
check "a thread that stops by itself" bench/x/a.cpp "std::jthread load([&](auto stop) { pump(stop); });" 1
check "a stop token in a test" client-core/x/tests/a_test.cpp "auto quick = [](std::stop_token stop) { return true; };" 1
check "a stop token in a test double" tests/x/a.cpp "std::stop_source quit;" 1
check "the one stop read by a thread" client-core/x/tests/a_test.cpp "while (!judged.requested()) step();" 0
check "the bridge to a thread" client-core/x/a.cpp \
  "auto got = runtime::unless_stopped_from_thread(runtime_, stop_, std::move(work));" 0
check "a plain thread" tests/x/a.cpp "std::thread server([&] { serve(); });" 0
check "a thread's stop in a comment" client-core/x/a.cpp "// not a std::stop_token: the one stop" 0
# A blocking job's wait on a descriptor ends on the one stop through the
# bridge to a thread: an eventfd of its own signalled beside a poll is a
# second stop, refused outside the runtime and the platform layer; the
# bridge passes, and so do the platform's own wake-ups and the tests.
check "an eventfd as a job's stop" host-agent/x/a.cpp "job->stop.reset(::eventfd(0, EFD_CLOEXEC));" 1
check "an eventfd signalled" client-core/x/a.cpp "eventfd_write(stop_fd, 1);" 1
check "the eventfd's header" host-agent/x/a.cpp "#include <sys/eventfd.h>" 1
check "a device's wait on the runtime" host-agent/x/a.cpp \
  "auto waited = runtime::unless_stopped_from_thread(job.runtime, &job.give_up, until_writable(std::move(fd)));" 0
check "the platform's own wake-up" platform/x/a.cpp "wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));" 0
check "an eventfd in a test double" tests/x/a.cpp "wake_ = ::eventfd(0, EFD_CLOEXEC);" 0
check "an eventfd in a comment" host-agent/x/a.cpp "// no eventfd(2) beside the poll: the one stop" 0
# The transfer library's options by name: one that makes it open a file by
# its name fails wherever it stands, one that names a socket's path only
# stands in the file listed for it, the judged ones pass.
check "a cookie jar" client-core/x/a.cpp "curl_easy_setopt(h, CURLOPT_COOKIEJAR, path.c_str());" 1
check "a certificate file" platform/x/a.cpp "curl_easy_setopt(h, CURLOPT_CAINFO, path.c_str());" 1
check "a socket's path elsewhere" client-core/http/transfer.cpp "curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, p);" 1
check "a socket's path where listed" host-agent/print-queue/scheduler_channel.cpp \
  "curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, p);" 0
check "options judged" client-core/http/transfer.cpp "curl_easy_setopt(h, CURLOPT_URL, u); curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);" 0
# A store (read by the head rule of later releases) splits its file into
# lines only through the one reader; other files split text as they need.
store_head='#include "client-core/later-release/later_release.h"'
check "a store splitting its lines by hand" client-core/x/store.cpp \
  "$store_head"$'\n'"const std::size_t end = bytes.find('\\n');" 1 "" "client-core/x/store.cpp:2: "
check "a store splitting from a point" client-core/x/store.cpp \
  "$store_head"$'\n'"auto end = static_cast<const char*>(std::memchr(at, '\\n', left));" 1 "" "client-core/x/store.cpp:2: "
check "a store reading lines with getline" host-agent/x/store.cpp \
  "$store_head"$'\n'"while (std::getline(in, line)) {}" 1 "" "host-agent/x/store.cpp:2: "
check "a split in a file that is no store" client-core/x/text.cpp "const std::size_t end = text.find('\\n');" 0
check "a store writing its line ends" client-core/x/store.cpp "$store_head"$'\n'"text += '\\n';" 0
check "a store's split in its test" client-core/x/tests/store_test.cpp \
  "$store_head"$'\n'"const std::size_t end = bytes.find('\\n');" 0
check "the judged split of a status from /proc" host-agent/maintenance/remote_assist.cpp \
  "$store_head"$'\n'"for (std::string line; std::getline(lines, line);) {}" 0
check "a second split beside the judged one" host-agent/maintenance/remote_assist.cpp \
  "$store_head"$'\n'"for (std::string line; std::getline(lines, line);) {}"$'\n'"auto end = body.find('\\n');" 1 "" \
  "host-agent/maintenance/remote_assist.cpp: splits text at its line ends by hand on 2 line(s)"
# A stream's reads are paced by the runtime's one pace: a budget of its own
# elsewhere fails (the pace a page's connections were once read at, written
# beside the listener's), the runtime's pace and a judged budget pass.
check "a read budget of its own" host-agent/x/a.cpp "  TokenBucket reads;" 1
check "a share's read budget beside the listener's" host-agent/doctor-server/server.cpp \
  "  TokenBucket reads;"$'\n'"  TokenBucket fresh_reads;"$'\n'"  TokenBucket taking;"$'\n'"  TokenBucket knocks;" 1 "" \
  "host-agent/doctor-server/server.cpp: names a budget of its own on 4 line(s)"
check "the listener's judged paces" host-agent/doctor-server/server.cpp \
  "  TokenBucket taking;"$'\n'"  TokenBucket knocks;"$'\n'"  TokenBucket budget(kBurst, 1, kInterval, now);" 0
check "the runtime's pace" host-agent/x/a.cpp "  runtime::BytePace pace(sleeper, kOutputPace, &exited);" 0
check "the bucket in the runtime's pace" base/runtime/byte_pace.h "  TokenBucket bytes_;" 0
check "in a test" host-agent/x/tests/a_test.cpp "for (char** e = environ; *e; ++e) {}" 0
check "in a comment" host-agent/x/a.cpp "// not c - 'A' + 'a' nor environ" 0
check "outside the program" bench/x/a.cpp "for (char** e = environ; *e; ++e) {}" 0
# In dev-light no place is named by its path: only *at calls on held folders.
check "a removal by path in dev-light" client-core/dev-light/x/a.cpp "fs::remove(folder / \"attach.json\", ec);" 1
check "a resolution by path in dev-light" client-core/dev-light/x/a.cpp "if (::realpath(text.c_str(), out)) {}" 1
check "an open by path in dev-light" host-agent/dev-light/x/a.cpp "int fd = ::open(root.c_str(), O_RDONLY);" 1
check "a stat by path in dev-light" host-agent/dev-light/x/a.cpp "::stat(lane_root.c_str(), &st);" 1
check "the pin by name in dev-light" client-core/dev-light/x/a.cpp "auto pin = base::read_base_pin(root);" 1
check "the pin by name declared" client-core/dev-light/base/x.h "bool workspace_is_empty(const std::filesystem::path& root);" 0
check "*at calls in dev-light" client-core/dev-light/x/a.cpp "int fd = ::openat(dir, name.c_str(), O_RDONLY); ::unlinkat(dir, n, 0);" 0
# An *at call on the working folder is a call by path: refused outside the
# platform layer, however the descriptor is written, unless listed.
check "AT_FDCWD outside the platform" client-core/x/a.cpp "int fd = ::openat(AT_FDCWD, name.c_str(), O_RDONLY);" 1
check "AT_FDCWD as a second descriptor" host-agent/x/a.cpp "::renameat(dir, from, AT_FDCWD, to);" 1
check "AT_FDCWD held in a variable" base/x/a.cpp "constexpr int kHere = AT_FDCWD;" 1
check "AT_FDCWD in the platform" platform/fs/a.cpp "int fd = ::openat(AT_FDCWD, name.c_str(), O_RDONLY);" 0
check "AT_FDCWD in a test" host-agent/x/tests/a_test.cpp "int fd = ::openat(AT_FDCWD, name.c_str(), O_RDONLY);" 0
check "AT_FDCWD in a comment" host-agent/x/a.cpp "// never AT_FDCWD here" 0
check "AT_FDCWD listed" host-agent/x/a.cpp "::renameat(dir, from, AT_FDCWD, to);" 0 \
  "host-agent/x/a.cpp | AT_FDCWD | 1 | the start's own folder, before anything is held"
check "AT_FDCWD on more lines than listed" host-agent/x/a.cpp "::renameat(dir, from, AT_FDCWD, to);
::unlinkat(AT_FDCWD, to, 0);" 1 \
  "host-agent/x/a.cpp | AT_FDCWD | 1 | the start's own folder, before anything is held" "on 2 line(s) (1, 2), the exception judged 1"
# No socket is read outside the platform's stream, in any form, unless listed.
# The spawn layer includes nothing of the unattended host built on it.
check "the spawn layer includes the unattended host" platform/process/process.cpp '#include "platform/process/unattended_host.h"' 1
check "the spawn layer's header includes the asker's proof" platform/process/process.h '#include "platform/process/proven_asker.h"' 1
check "the unattended host includes the spawn layer" platform/process/unattended_host.cpp '#include "platform/process/process.h"' 0
check "the program's judge includes the spawn layer" platform/process/trusted_program.cpp '#include "platform/process/process.h"' 1
check "a confined start's steps include the spawn layer" platform/process/confine.h '#include "platform/process/process.h"' 1
check "what a start leaves includes the spawn layer" platform/process/lineage.cpp '#include "platform/process/process.h"' 1
check "the program's judge includes a confined start's steps" platform/process/trusted_program.cpp '#include "platform/process/confine.h"' 1
check "the spawn layer includes a confined start's steps" platform/process/process.cpp '#include "platform/process/confine.h"' 0
check "an Asio socket read" platform/local-socket/a.cpp "auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kUseTuple);" 1
check "an Asio read of a whole buffer" client-core/x/a.cpp "co_await boost::asio::async_read(socket, asio::buffer(b), t);" 1
check "a synchronous Asio read" host-agent/x/a.cpp "std::size_t n = socket.read_some(asio::buffer(buf), ec);" 1
check "a recv call" host-agent/x/a.cpp "const ssize_t n = ::recv(fd, buf, sizeof buf, 0);" 1
check "a recvmsg call" client-core/x/a.cpp "while ((got = recvmsg(fd, &m, 0)) < 0) {}" 1
check "the platform's stream itself" platform/fd/async_stream.cpp "const ssize_t n = ::recv(impl->fd.get(), data, size, 0);" 0
check "a read through the platform's stream" host-agent/x/a.cpp "auto reading = stream.read_some(buffer.data(), buffer.size());" 0
check "a channel's receive" client-core/x/a.cpp "UnitDone finished = co_await done->async_receive(asio::use_awaitable);" 0
check "a socket read in a test" host-agent/x/tests/a_test.cpp "const ssize_t n = ::recv(fd, buf, sizeof buf, 0);" 0
check "a socket read listed" platform/x/a.cpp "::recv(netlink, answer, sizeof answer, 0);" 0 \
  "platform/x/a.cpp | socket-read | 1 | the kernel's answer on the agent's own netlink socket"
check "a new socket read in a listed file" platform/x/a.cpp "::recv(netlink, answer, sizeof answer, 0);
::recv(other, answer, sizeof answer, 0);" 1 \
  "platform/x/a.cpp | socket-read | 1 | the kernel's answer on the agent's own netlink socket" "makes socket-read on 2 line(s)"
check "a method named open in dev-light" client-core/dev-light/x/a.cpp "auto s = WorkspaceBlobSource::open(fd, rel, sha);" 0
# A file the symbol check reads call by call: once the list names it, its
# calls and their number are judged from its object.
check "a file the symbol check judges" client-core/dev-light/lane/workspace_files.cpp "UniqueFd fd(::open(root.c_str(), O_RDONLY));" 0 \
  "client-core/dev-light/lane/workspace_files.cpp | open | 1 | the push's own name for a held descriptor"
check "a file the list does not name" client-core/dev-light/lane/other.cpp "::unlink(p.c_str());" 1 \
  "client-core/dev-light/lane/workspace_files.cpp | open | 1 | the push's own name for a held descriptor"
# A platform file is judged by its text, call by call and line by line.
check "a platform exception" platform/x/a.cpp "int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);" 0 \
  "platform/x/a.cpp | open | 1 | a file of the kernel's"
check "a platform exception for another call" platform/x/a.cpp "::unlink(p.c_str());" 1 \
  "platform/x/a.cpp | open | 1 | a file of the kernel's" "platform/x/a.cpp:1: a file-system call by path (unlink)"
check "a new line of a listed platform call" platform/x/a.cpp "int fd = ::open(p.c_str(), O_RDONLY);
int other = ::open(q.c_str(), O_RDONLY);" 1 \
  "platform/x/a.cpp | open | 1 | a file of the kernel's" "makes open on 2 line(s) (1, 2), the exception judged 1"
check "a whole file listed" platform/x/a.cpp "::unlink(p.c_str());" 1 \
  "platform/x/a.cpp | * | 1 | tools" "a whole file is never listed"
check "an exception not yet explained" platform/x/a.cpp "::unlink(p.c_str());" 1 \
  "platform/x/a.cpp | unlink | 1 | UNEXPLAINED: why is this sound?" "path-rule.exceptions:1: platform/x/a.cpp: no reason given"
check "an exception that matches nothing" platform/x/a.cpp "int x = 0;" 1 \
  "platform/x/a.cpp | unlink | 1 | a temporary of its own" "matches no line any more"
check "a reason holding the separator" platform/x/a.cpp "int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);" 0 \
  "platform/x/a.cpp | open | 1 | a file of the kernel's | read only"
# Nor in the stores of the files kept beside the health file.
check "a journal read by path" client-core/fs-provenance/x.cpp "auto text = platform::fs::read_file(folder / name);" 1
check "a note removed by path" client-core/health/x.cpp "std::filesystem::remove(note_path, ignored);" 1
check "a state file written by path" client-core/project-drive/journal.cpp "platform::fs::write_atomic(path, b);" 1
check "the held folder's calls" client-core/health/x.cpp "Result<std::string> t = folder.read(name, kMax);" 0
check "the same call elsewhere in that folder" client-core/dev-light/lane/materialize.cpp "UniqueFd fd(::open(root.c_str(), O_RDONLY));" 1
# And in every program folder: a by-name call planted where the rule once
# did not look fails it now.
check "a removal by path in a command" host-agent/x/a.cpp "fs::remove(path, ec);" 1
check "an open by path in the printer" host-agent/printer-transport/x.cpp "int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);" 1
check "a folder made by path in the platform" platform/fs/x.cpp "::mkdir(folder.c_str(), 0700);" 1
check "a state file written by path in the runtime" client-core/client-runtime/x.cpp "platform::fs::write_atomic(file, text);" 1
check "the health folder held by name" client-core/client-runtime/x.cpp "auto f = platform::fs::HeldFolder::open_by_name(dir, true);" 1
check "a by-name call in base" base/log/x.cpp "std::ofstream out(path);" 1
check "a by-name call in a test" host-agent/x/tests/a_test.cpp "fs::remove(path, ec);" 0
check "a by-name call outside the program" bench/x/a.cpp "fs::remove(path, ec);" 0

if ((failures > 0)); then
  echo "$failures case(s) failed" >&2
  exit 1
fi
echo "all cases passed"

#!/usr/bin/env bash
# scripts/check-symbols over small stand-in build trees: an object of a
# program folder that calls the file system or starts a program by a path
# fails the check, whatever the source looked like (a call over two lines,
# after "//" in a string, in a .cc file or a folder named tests, a helper of
# our own, a call relative to a folder descriptor outside the platform
# layer), and so does any library call the check's list of calls that name
# no place does not hold; a listed call passes for as many calls as were
# judged, and a list entry without reason, match or the right number fails.
#
#   check_symbols_test.sh <path of check-symbols> <C++ compiler>
set -euo pipefail

script="$1"
compiler="$2"
failures=0
# The objects of a case share their functions' section, as a build without
# function sections lays them out; the cases that count the ways to a call
# run once more with a section for each function, as the test build does.
sections=""

# A program object that calls nothing by name, in every tree: the check
# refuses a tree without one.
clean="$(mktemp -d)"
trap 'rm -rf "$clean"' EXIT
echo 'int clean() { return 0; }' >"$clean/ok.cpp"
"$compiler" -x c++ -c "$clean/ok.cpp" -o "$clean/ok.cpp.o"

# One case: <code> compiled as <source> of the program folder's library
# (or of <target>), with <exceptions> (if given) as the list; the check must
# exit with <status> and, when it fails, name <named>.
check() {
  local name="$1" source="$2" code="$3" status="$4" named="${5:-}" exceptions="${6:-}" target="${7:-vesk_x}"
  local tree
  tree="$(mktemp -d)"
  # The library's folder is the source's first two names; the rest stays
  # below the target's folder, as the build lays objects out.
  local top
  top="$(echo "$source" | cut -d/ -f1-2)"
  local below="${source#"$top"/}"
  local object="$tree/build/$top/CMakeFiles/$target.dir/$below.o"
  mkdir -p "$tree/src/$(dirname "$source")" "$(dirname "$object")" "$tree/src/scripts" \
    "$tree/build/base/clean/CMakeFiles/vesk_clean.dir"
  cp "$clean/ok.cpp.o" "$tree/build/base/clean/CMakeFiles/vesk_clean.dir/"
  mkdir -p "$tree/src/base/clean"
  cp "$clean/ok.cpp" "$tree/src/base/clean/ok.cpp"
  printf '%s\n' "$code" >"$tree/src/$source"
  judge "$name" "$tree" "$tree/src/$source" "$object" "$status" "$named" "$exceptions"
}

# Compiles <unit> to <object> in <tree>, with <exceptions> (if given) as the
# list, runs the check there and judges its exit <status> and, when it
# fails, that it names <named>; then removes <tree>.
judge() {
  local name="$1" tree="$2" unit="$3" object="$4" status="$5" named="$6" exceptions="$7"
  if [[ -n "$exceptions" ]]; then printf '%s\n' "$exceptions" >"$tree/src/scripts/path-rule.exceptions"; fi
  if ! "$compiler" -std=c++20 $sections -x c++ -c "$unit" -o "$object" 2>"$tree/compile"; then
    echo "FAIL [$name]: does not compile: $(cat "$tree/compile")" >&2
    failures=$((failures + 1))
    rm -rf "$tree"
    return
  fi
  local got=0
  python3 "$script" --source "$tree/src" --build "$tree/build" 2>"$tree/stderr" || got=$?
  if [[ "$got" != "$status" ]]; then
    echo "FAIL [$name]: exit $got, expected $status: $(cat "$tree/stderr")" >&2
    failures=$((failures + 1))
  elif [[ "$status" == 1 ]]; then
    # Each line of <named> must be named.
    local one
    while IFS= read -r one; do
      if ! grep -qF -- "$one" "$tree/stderr"; then
        echo "FAIL [$name]: \"$one\" is not named: $(cat "$tree/stderr")" >&2
        failures=$((failures + 1))
      fi
    done <<<"$named"
  fi
  rm -rf "$tree"
}

c='#include <cstdio>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>'
at_head='#include <sys/stat.h>
#include <linux/stat.h>'
cxx='#include <filesystem>
#include <fstream>
#include <string>'

check "std::fopen" client-core/x/a.cpp "$c
void f(const char* p) { std::FILE* f = std::fopen(p, \"r\"); if (f) std::fclose(f); }" 1 "calls fopen"
check "::statfs" client-core/x/a.cpp "$c
long f(const char* p) { struct statfs s{}; return ::statfs(p, &s); }" 1 "calls statfs"
check "execve" host-agent/x/a.cpp "$c
int f(const char* p, char* const* a) { return ::execve(p, a, a); }" 1 "calls execve"
check "inotify_add_watch" client-core/x/a.cpp "$c
int f(int fd, const char* p) { return ::inotify_add_watch(fd, p, IN_CREATE); }" 1 "calls inotify_add_watch"
check "a helper of our own" client-core/x/a.cpp "$cxx
namespace vesk::platform::fs { struct OwnedText { std::string text; };
OwnedText read_owned_file(const std::filesystem::path& path, unsigned long max_bytes); }
std::string f(const std::filesystem::path& p) { return vesk::platform::fs::read_owned_file(p, 10).text; }" 1 \
  "calls vesk::platform::fs::read_owned_file"
check "a directory entry" client-core/x/a.cpp "$cxx
bool f(const std::filesystem::path& p) { std::filesystem::directory_entry e(p); return e.is_directory(); }" 1 "calls std::filesystem"
check "a stream by name" host-agent/x/a.cpp "$cxx
bool f(const std::string& p) { std::ifstream in(p); return in.good(); }" 1 "calls std::basic_ifstream"
check "a call over two lines" client-core/x/a.cpp "$c
int f(const char* p) { return ::
  open(p,
       O_RDONLY); }" 1 "calls open"
check "a call after // in a string" client-core/x/a.cpp "$c
int f(const char* p) { const char* s = \"//\"; return s[0] + ::open(p, O_RDONLY); }" 1 "calls open"
check "a .cc file" host-agent/x/a.cc "$c
int f(const char* p) { return ::unlink(p); }" 1 "host-agent/x/a.cc: calls unlink"
check "a folder named tests in a library" client-core/x/tests/a.cpp "$c
int f(const char* p) { return ::mkdir(p, 0700); }" 1 "client-core/x/tests/a.cpp: calls mkdir"
# A call relative to a folder descriptor shows in the object, its
# descriptor does not: AT_FDCWD would name the working folder. Each form is
# seen outside the platform layer, and passes where it is listed.
at_calls=(
  "openat|int f(int d, const char* n) { return ::openat(d, n, O_RDONLY); }"
  "fstatat|int f(int d, const char* n) { struct stat s{}; return ::fstatat(d, n, &s, AT_SYMLINK_NOFOLLOW); }"
  "statx|int f(int d, const char* n) { struct statx s{}; return ::statx(d, n, 0, STATX_TYPE, &s); }"
  "mkdirat|int f(int d, const char* n) { return ::mkdirat(d, n, 0700); }"
  "unlinkat|int f(int d, const char* n) { return ::unlinkat(d, n, 0); }"
  "renameat|int f(int d, const char* n) { return ::renameat(d, n, d, n); }"
  "renameat2|int f(int d, const char* n) { return ::renameat2(d, n, d, n, RENAME_NOREPLACE); }"
  "readlinkat|long f(int d, const char* n) { char b[8]; return ::readlinkat(d, n, b, sizeof b); }"
  "symlinkat|int f(int d, const char* n) { return ::symlinkat(n, d, n); }"
  "faccessat|int f(int d, const char* n) { return ::faccessat(d, n, R_OK, AT_EACCESS); }"
  "fchmodat|int f(int d, const char* n) { return ::fchmodat(d, n, 0600, 0); }"
  "fchownat|int f(int d, const char* n) { return ::fchownat(d, n, 0, 0, AT_SYMLINK_NOFOLLOW); }"
  "linkat|int f(int d, const char* n) { return ::linkat(d, n, d, n, 0); }"
  "utimensat|int f(int d, const char* n) { return ::utimensat(d, n, nullptr, 0); }"
  "mknodat|int f(int d, const char* n) { return ::mknodat(d, n, S_IFIFO | 0600, 0); }"
)
for at in "${at_calls[@]}"; do
  symbol="${at%%|*}"
  # The symbol the C library gives the call may carry a 64 or a version:
  # the check names the call as the object has it.
  check "*at call: $symbol" client-core/x/a.cpp "$c
#include <cstdio>
$at_head
${at#*|}" 1 "calls $symbol"
done
check "*at calls in the platform layer" platform/x/a.cpp "$c
int f(int d, const char* n) { return ::openat(d, n, O_RDONLY) + ::unlinkat(d, n, 0); }" 0
check "*at calls listed with their folder" host-agent/x/a.cpp "$c
int f(int d, const char* n) { return ::openat(d, n, O_RDONLY) + ::unlinkat(d, n, 0); }" 0 "" \
  "host-agent/x/a.cpp | openat | 1 | the entries of the folder the command holds
host-agent/x/a.cpp | unlinkat | 1 | the entries of the folder the command holds"
check "the platform layer" platform/x/a.cpp "$c
int f(const char* p) { return ::open(p, O_RDONLY); }" 0
check "a test program's object" client-core/x/tests/a_test.cpp "$c
int f(const char* p) { return ::open(p, O_RDONLY); }" 0 "" "" vesk_x_tests
check "a listed call" host-agent/x/a.cpp "$c
int f() { return ::open(\"/dev/urandom\", O_RDONLY); }" 0 "" "host-agent/x/a.cpp | open | 1 | /dev/urandom, a device root owns, read only"
check "a call listed for another file" host-agent/x/b.cpp "$c
int f(const char* p) { return ::open(p, O_RDONLY) + ::unlink(p); }" 1 "host-agent/x/b.cpp: calls unlink" \
  "host-agent/x/b.cpp | open | 1 | a file of the kernel's
host-agent/x/a.cpp | unlink | 1 | a temporary of its own"
check "a whole file is never listed" host-agent/x/a.cpp "$c
int f(const char* p) { return ::rename(p, p); }" 1 "a whole file is never listed" "host-agent/x/a.cpp | * | 1 | tools"
check "an entry not yet explained" host-agent/x/a.cpp "$c
int f(const char* p) { return ::open(p, O_RDONLY); }" 1 "no reason given" \
  "host-agent/x/a.cpp | open | 1 | UNEXPLAINED: why is this sound?"
check "an entry that matches nothing" host-agent/x/a.cpp "$c
int f() { return 0; }" 1 "matches no call any more" "host-agent/x/a.cpp | open | 1 | a file of the kernel's"

# The count holds an exception to the calls that were judged: a new call
# of a listed symbol in a listed file fails, and so does a count that no
# longer matches after a call went.
check "a new call in a listed file" host-agent/x/a.cpp "$c
int f(int d, const char* n) { return ::openat(d, n, O_RDONLY); }
int g(const char* n) { return ::openat(-100, n, O_RDONLY); }" 1 "calls openat in 2 place(s), the exception judged 1" \
  "host-agent/x/a.cpp | openat | 1 | the entries of the folder the command holds"
check "two judged calls" host-agent/x/a.cpp "$c
int f(int d, const char* n) { return ::openat(d, n, O_RDONLY) + ::openat(d, n, O_WRONLY); }" 0 "" \
  "host-agent/x/a.cpp | openat | 2 | the entries of the folder the command holds"
check "a count of calls gone" host-agent/x/a.cpp "$c
int f(int d, const char* n) { return ::openat(d, n, O_RDONLY); }" 1 "calls openat in 1 place(s), the exception judged 2" \
  "host-agent/x/a.cpp | openat | 2 | the entries of the folder the command holds"
# A listed call counts every place of its object that reaches it: the call
# itself and each call or address taken of a function of the object on the
# way to it, at any depth. A new way to the call inside the listed file (a
# second call of the helper that makes it, one from a lambda, its address
# taken, a start-up initializer) fails as a new call of the symbol does; a
# function that does not reach it changes nothing.
in_helper="static int open_helper(const char* n) { return ::open(n, O_RDONLY); }
int f(const char* n) { return open_helper(n); }
int unrelated(int k) { return k + 1; }"
helper_judged="host-agent/x/a.cpp | open | 2 | a file of the kernel's"
new_ways=(
  "a second call of the helper|int g(const char* n) { return open_helper(n) + unrelated(1); }|3"
  "a call from a lambda|int g(const char* n) { auto twice = [n] { return open_helper(n) + open_helper(n); }; return twice(); }|5"
  "its address taken|int (*g())(const char*) { return &open_helper; }|3"
  "a caller of a caller|int g(const char* n) { return f(n) + f(n); }|4"
)
for sections in "" " -ffunction-sections"; do
  check "a listed call in a helper$sections" host-agent/x/a.cpp "$c
$in_helper" 0 "" "$helper_judged"
  for way in "${new_ways[@]}"; do
    IFS='|' read -r what code count <<<"$way"
    check "a new way to a listed call: $what$sections" host-agent/x/a.cpp "$c
$in_helper
$code" 1 "calls open in $count place(s), the exception judged 2" "$helper_judged"
  done
  check "a new way to a listed call: a start-up initializer$sections" host-agent/x/a.cpp "$c
$in_helper
static int at_start = open_helper(\"/dev/null\");" 1 "the exception judged 2" "$helper_judged"
done
sections=""
check "an entry without its count" host-agent/x/a.cpp "$c
int f() { return ::open(\"/dev/urandom\", O_RDONLY); }" 1 "not \"<source file> | <symbol> | <calls> | <why>\"" \
  "host-agent/x/a.cpp | open | /dev/urandom, a device root owns, read only"

# What the list of allowed calls does not hold fails until it is judged,
# whatever it is: calls that reach a place or start something by other
# roads than the usual by-path calls, and the platform's own by-path call.
planted='#include <sys/syscall.h>
#include <unistd.h>
#include <dlfcn.h>
#include <cstdlib>
#include <csignal>
#include <ftw.h>
#include <dirent.h>
#include <glob.h>
#include <sys/mount.h>
#include <sys/xattr.h>
#include <sys/mman.h>
#include <fcntl.h>
#include <filesystem>
#include <cstdint>
extern "C" int __open_2(const char*, int);
extern "C" int __openat_2(int, const char*, int);
namespace vesk::platform::inotify { struct Inotify { int add_watch(const std::filesystem::path& path, std::uint32_t mask); }; }
long a(const char* p) { return ::syscall(SYS_openat, -100, p, 0); }
void* b(const char* p) { return ::dlopen(p, RTLD_NOW); }
char* c(char* p) { return ::mkdtemp(p); }
int d(const char* p) { return ::nftw(p, nullptr, 4, 0); }
int e(const char* p, dirent*** l) { return ::scandir(p, l, nullptr, nullptr); }
int g(const char* p, glob_t* l) { return ::glob(p, 0, nullptr, l); }
int h(const char* p) { return ::mount(p, p, nullptr, MS_BIND, nullptr); }
int i(const char* p) { return ::setxattr(p, "user.x", "1", 1, 0); }
long j(const char* p, char* l) { return ::getxattr(p, "user.x", l, 1); }
int k(const char* p) { return ::shm_open(p, O_RDWR, 0600); }
int l(const char* p) { return ::open_tree(-100, p, 0); }
int m(const char* p) { return __open_2(p, 0) + __openat_2(-100, p, 0); }
int n(int pid) { return ::kill(pid, SIGKILL); }
int o(vesk::platform::inotify::Inotify& w, const std::filesystem::path& p) { return w.add_watch(p, 1); }'
check "calls not on the list" client-core/x/a.cpp "$planted" 1 "$(printf 'calls %s\n' syscall dlopen mkdtemp nftw \
  scandir glob mount setxattr getxattr shm_open open_tree __open_2 __openat_2 kill \
  vesk::platform::inotify::Inotify::add_watch)"
# A linked library is allowed call by call, never by its prefix: its calls
# that open a file or reach a socket by a name fail like any other, and so
# do the platform's calls that take a path unless they are judged to reach
# nothing by it, and bind or connect, whose address may be a Unix socket's
# path.
library_by_name='#include <string>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sys/socket.h>
#include <sys/un.h>
extern "C" { struct bio_st; struct x509_store_st; struct _cups_file_s;
bio_st* BIO_new_file(const char*, const char*);
int X509_STORE_load_file(x509_store_st*, const char*);
_cups_file_s* cupsFileOpen(const char*, const char*); }
namespace spdlog::details::os { int remove(const std::string&) noexcept; int rename(const std::string&, const std::string&) noexcept;
bool fopen_s(std::FILE**, const std::string&, const std::string&); }
namespace fmt::v9 { template <typename C> class basic_cstring_view { const C* s_; public: basic_cstring_view(const C* s) : s_(s) {} };
class buffered_file { public: buffered_file(basic_cstring_view<char>, basic_cstring_view<char>); ~buffered_file(); }; }
namespace vesk::platform::fs { struct TrustedWalkOptions {}; struct TrustedFolder { int fd; };
TrustedFolder walk_trusted_folder(const std::filesystem::path&, const TrustedWalkOptions&);
struct OpenToOthers {}; std::optional<OpenToOthers> open_to_others(const std::filesystem::path&); }
namespace vesk::platform::local_socket { struct Attempt { int fd; }; Attempt connect_once(const std::filesystem::path&); }
int unix_peer(int s, const char* p, bool listening) { sockaddr_un a{}; a.sun_family = AF_UNIX;
  for (int i = 0; p[i] && i < 100; ++i) a.sun_path[i] = p[i];
  return listening ? ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) : ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a); }
int f(const std::string& p, std::FILE** out, x509_store_st* store) {
  fmt::v9::buffered_file file(p.c_str(), "r");
  return spdlog::details::os::remove(p) + spdlog::details::os::rename(p, p) + spdlog::details::os::fopen_s(out, p, "r")
    + (BIO_new_file(p.c_str(), "r") != nullptr) + X509_STORE_load_file(store, p.c_str()) + (cupsFileOpen(p.c_str(), "r") != nullptr)
    + vesk::platform::fs::walk_trusted_folder(p, {}).fd + vesk::platform::fs::open_to_others(p).has_value()
    + vesk::platform::local_socket::connect_once(p).fd; }'
check "library and platform calls not named as judged" client-core/x/a.cpp "$library_by_name" 1 \
  "$(printf 'calls %s\n' spdlog::details::os::remove spdlog::details::os::rename spdlog::details::os::fopen_s \
  fmt::v9::buffered_file::buffered_file BIO_new_file X509_STORE_load_file cupsFileOpen bind connect \
  vesk::platform::fs::walk_trusted_folder vesk::platform::fs::open_to_others vesk::platform::local_socket::connect_once)"
check "library and platform calls named as judged" client-core/x/a.cpp '#include <filesystem>
#include <string>
extern "C" { void* curl_easy_init(); void curl_easy_cleanup(void*); }
namespace spdlog { class logger { public: void flush(); }; }
namespace icu_72 { class Locale { public: static const Locale& getRoot(); }; }
namespace vesk::platform::fs { struct HoldRootOptions {}; struct HeldRoot { int fd; };
HeldRoot hold_root(const std::filesystem::path&, const HoldRootOptions&);
std::filesystem::path json_tmp_sibling(const std::filesystem::path&); }
int f(spdlog::logger& log, const std::filesystem::path& p) { void* h = curl_easy_init(); curl_easy_cleanup(h); log.flush();
  (void)icu_72::Locale::getRoot(); return vesk::platform::fs::hold_root(p, {}).fd + static_cast<int>(vesk::platform::fs::json_tmp_sibling(p).native().size()); }' 0
check "library calls that name no place" client-core/x/a.cpp "#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
int f(int fd, char* b) { std::string s(b); std::thread t([] {}); t.join(); return static_cast<int>(::read(fd, b, std::strlen(b)) + s.size()); }" 0

# A unity build's object, compiled from several program sources at once
# (CMake's Unity/unity_<n>_cxx.cxx beside it names them): a call in it is
# reported naming every member, and no exception holds for it, even one
# listed for the member that makes the call (that member is compiled alone
# once it is listed).
check_unity() {
  local name="$1" code_a="$2" code_b="$3" status="$4" named="${5:-}" exceptions="${6:-}"
  local tree
  tree="$(mktemp -d)"
  local unity="$tree/build/client-core/x/CMakeFiles/vesk_x.dir/Unity"
  mkdir -p "$tree/src/client-core/x" "$unity" "$tree/src/scripts"
  printf '%s\n' "$code_a" >"$tree/src/client-core/x/a.cpp"
  printf '%s\n' "$code_b" >"$tree/src/client-core/x/b.cpp"
  printf '/* generated by CMake */\n\n#include "%s"\n\n#include "%s"\n\n' \
    "$tree/src/client-core/x/a.cpp" "$tree/src/client-core/x/b.cpp" >"$unity/unity_0_cxx.cxx"
  judge "$name" "$tree" "$unity/unity_0_cxx.cxx" "$unity/unity_0_cxx.cxx.o" "$status" "$named" "$exceptions"
}

check_unity "a call in a unity object" "$c
int f(const char* p) { return ::open(p, O_RDONLY); }" "int g() { return 0; }" 1 \
  "one of client-core/x/a.cpp, client-core/x/b.cpp: calls open"
check_unity "a unity object's call listed for its member" "$c
int f(const char* p) { return ::open(p, O_RDONLY); }" "int g() { return 0; }" 1 \
  "one of client-core/x/a.cpp, client-core/x/b.cpp: calls open" \
  "client-core/x/a.cpp | open | 1 | a file of the kernel's"
check_unity "a unity object without calls by name" "int f() { return 1; }" "int g() { return 0; }" 0

# A helper of our own whose source holds an exception for a call by name,
# and which takes a path, is that call for whoever calls it: a new source
# calling it reaches the place by its name with no judgement of its own.
# It fails until the helper is listed for its source with the number of
# places in the rest of the program that reach it, and again when a caller
# comes or goes. A function of the same source that takes no path passes.
#
# One case over several objects: each "<source>|<code>" is compiled as an
# object of its folder's library, the last one by judge.
check_objects() {
  local name="$1" status="$2" named="$3" exceptions="$4"
  shift 4
  local tree
  tree="$(mktemp -d)"
  mkdir -p "$tree/src/scripts"
  local pair source top object
  for pair in "$@"; do
    source="${pair%%|*}"
    top="$(echo "$source" | cut -d/ -f1-2)"
    object="$tree/build/$top/CMakeFiles/vesk_$(basename "$top").dir/${source#"$top"/}.o"
    mkdir -p "$tree/src/$(dirname "$source")" "$(dirname "$object")"
    printf '%s\n' "${pair#*|}" >"$tree/src/$source"
    if [[ "$pair" != "${*: -1}" ]]; then
      "$compiler" -std=c++20 $sections -x c++ -c "$tree/src/$source" -o "$object"
    fi
  done
  judge "$name" "$tree" "$tree/src/$source" "$object" "$status" "$named" "$exceptions"
}
check_helper() {
  local name="$1" code_b="$2" status="$3" named="${4:-}" exceptions="$5" code_a="${6:-$helper_a}"
  check_objects "$name" "$status" "$named" "$exceptions" "client-core/x/a.cpp|$code_a" "host-agent/y/b.cpp|$code_b"
}
helper_a="$cxx
#include <fcntl.h>
namespace vesk::x {
static int opened(const char* name) { return ::open(name, O_RDONLY); }
int read_by_name(const std::filesystem::path& p) { return opened(p.c_str()); }
int kind(int k) { return k + 1; } }"
helper_head="$cxx
namespace vesk::x { int read_by_name(const std::filesystem::path& p); int kind(int k); }"
# The open itself and read_by_name's call of the function that makes it.
raw_judged="client-core/x/a.cpp | open | 2 | the journal by its name, for tests and tools"
helper_judged="$raw_judged
client-core/x/a.cpp | vesk::x::read_by_name | 1 | the start's own journal, a store judged at start"
calls_helper="$helper_head
int f(const std::filesystem::path& p) { return vesk::x::read_by_name(p); }"
check_helper "a new source calls an already-listed by-name helper" "$calls_helper" 1 \
  "host-agent/y/b.cpp: calls vesk::x::read_by_name(std::filesystem::__cxx11::path const&), a helper of client-core/x/a.cpp" \
  "$raw_judged"
check_helper "a helper's callers judged" "$calls_helper" 0 "" "$helper_judged"
check_helper "a helper's new caller" "$helper_head
int f(const std::filesystem::path& p) { return vesk::x::read_by_name(p) + vesk::x::read_by_name(p); }" 1 \
  "called in 2 place(s) of the rest of the program (host-agent/y/b.cpp), the exception judged 1" "$helper_judged"
# The count of the rest of the program is of places that reach the
# helper: a second call of a caller's own function that calls it is one.
check_helper "a helper's caller called anew" "$helper_head
static int via(const std::filesystem::path& p) { return vesk::x::read_by_name(p); }
int f(const std::filesystem::path& p) { return via(p) + via(p); }" 1 \
  "called in 3 place(s) of the rest of the program (host-agent/y/b.cpp), the exception judged 1" "$helper_judged"
# A new caller of the helper in its own file, whatever it takes, is one
# more place of that object that reaches the listed call.
check_helper "a helper's new caller in its own file" "$calls_helper" 1 \
  "calls open in 3 place(s), the exception judged 2" "$helper_judged" "$helper_a
namespace vesk::x { int again(const char* name) { return read_by_name(name); } }"
check_helper "a listed source's call that takes no path" "$helper_head
int f(int k) { return vesk::x::kind(k); }" 0 "" "$raw_judged"
# A wrapper in a file with no exception that passes a path on: to a
# listed call, it is a call by name of its own file; to a helper, it is a
# helper of its file in turn, and its callers elsewhere are judged as the
# helper's are.
check_objects "a wrapper of a listed call in a file with no exception" 1 "host-agent/y/p.cpp: calls open" \
  "$raw_judged" "client-core/x/a.cpp|$helper_a" "host-agent/y/p.cpp|$cxx
#include <fcntl.h>
namespace vesk::y { int wrap(const std::filesystem::path& p) { return ::open(p.c_str(), O_RDONLY); } }"
wrapper="host-agent/y/p.cpp|$helper_head
namespace vesk::y { int wrap(const std::filesystem::path& p) { return vesk::x::read_by_name(p); } }"
wrapper_caller="host-agent/z/q.cpp|$cxx
namespace vesk::y { int wrap(const std::filesystem::path& p); }
int f(const std::filesystem::path& p) { return vesk::y::wrap(p); }"
check_objects "a wrapper of a helper in a file with no exception" 1 \
  "host-agent/z/q.cpp: calls vesk::y::wrap(std::filesystem::__cxx11::path const&), a helper of host-agent/y/p.cpp" \
  "$helper_judged" "client-core/x/a.cpp|$helper_a" "$wrapper" "$wrapper_caller"
check_objects "a wrapper's callers judged" 0 "" "$helper_judged
host-agent/y/p.cpp | vesk::y::wrap | 1 | the start's own journal, named by the start" \
  "client-core/x/a.cpp|$helper_a" "$wrapper" "$wrapper_caller"

if [[ "$failures" != 0 ]]; then
  echo "$failures case(s) failed" >&2
  exit 1
fi
echo "all cases passed"

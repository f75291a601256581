#!/usr/bin/env bash
# scripts/check-layering over small stand-in trees: a folder whose code opens
# two namespaces, a README line with a wrong floor or a hidden container.
#
#   check_layering_test.sh <path of check-layering>
set -euo pipefail

script="$1"
failures=0

# A tree of two folders: client-core/a (floor 0) and client-core/b, which
# includes a (floor 1), under the container client-core/. <b_code> is b's
# source; <rows> the README's layout lines.
tree_with() {
  local tree="$1" b_code="$2" rows="$3"
  mkdir -p "$tree/client-core/a" "$tree/client-core/b"
  printf 'vesk_add_subfolders()\n' >"$tree/client-core/CMakeLists.txt"
  printf 'vesk_component(vesk_a)\n' >"$tree/client-core/a/CMakeLists.txt"
  printf 'vesk_component(vesk_b DEPS vesk_a)\n' >"$tree/client-core/b/CMakeLists.txt"
  printf 'namespace vesk::a {\nint f();\n}\n' >"$tree/client-core/a/a.h"
  printf '%s\n' "$b_code" >"$tree/client-core/b/b.cpp"
  printf '| folder | floor | what |\n|---|---|---|\n%s\n' "$rows" >"$tree/README.md"
}

# One case: the check must exit with <status> and, when it fails, say <what>.
check() {
  local name="$1" b_code="$2" rows="$3" status="$4" what="${5:-}"
  local tree got=0
  tree="$(mktemp -d)"
  tree_with "$tree" "$b_code" "$rows"
  python3 "$script" --source "$tree" 2>"$tree/stderr" || got=$?
  if [[ "$got" != "$status" ]]; then
    echo "FAIL [$name]: exit $got, expected $status: $(cat "$tree/stderr")" >&2
    failures=$((failures + 1))
  elif [[ -n "$what" ]] && ! grep -qF "$what" "$tree/stderr"; then
    echo "FAIL [$name]: expected \"$what\" in: $(cat "$tree/stderr")" >&2
    failures=$((failures + 1))
  fi
  rm -rf "$tree"
}

true_rows='| `client-core/` | 0 | container: the client |
| `client-core/a/` | 0 | a |
| `client-core/b/` | 1 | b |'
one_ns='#include "client-core/a/a.h"
namespace vesk::b {
int g() { return a::f(); }
}'

check "a true table and one namespace" "$one_ns" "$true_rows" 0
check "a type named ahead in another namespace" '#include "client-core/a/a.h"
namespace vesk::a {
template <typename T>
class Later;
struct Ahead;
}
namespace vesk::b {
int g() { return a::f(); }
}' "$true_rows" 0
check "a second namespace with code" '#include "client-core/a/a.h"
namespace vesk::b {
int g() { return a::f(); }
}
namespace vesk::c {
int h() { return 1; }
}' "$true_rows" 1 '`client-core/b/` opens more than one namespace: vesk::b (b.cpp), vesk::c (b.cpp)'
check "a wrong floor" "$one_ns" '| `client-core/` | 0 | container: the client |
| `client-core/a/` | 0 | a |
| `client-core/b/` | 0 | b |' 1 'gives `client-core/b/` floor 0, the check finds 1'
check "a container not said" "$one_ns" '| `client-core/` | 0 | the client |
| `client-core/a/` | 0 | a |
| `client-core/b/` | 1 | b |' 1 'whether `client-core/` is a container (it is)'
check "a library called a container" "$one_ns" '| `client-core/` | 0 | container: the client |
| `client-core/a/` | 0 | container: a |
| `client-core/b/` | 1 | b |' 1 'whether `client-core/a/` is a container (it is not)'
check "a folder without its line" "$one_ns" '| `client-core/` | 0 | container: the client |
| `client-core/a/` | 0 | a |' 1 'lacks a line for `client-core/b/`'

if ((failures > 0)); then
  echo "$failures case(s) failed" >&2
  exit 1
fi
echo "all cases passed"

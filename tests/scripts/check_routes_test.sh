#!/usr/bin/env bash
# scripts/check-routes over copies of the program's sources: as they are, and
# with an answer's body parsed as a tree where no reader of the routes sees
# it (unlisted, past the tree's bound, or listed and gone).
#
#   check_routes_test.sh <path of check-routes> <source root>
set -euo pipefail

script="$1"
source="$2"
failures=0

# One case: <edit> runs in a copy of the sources; the check must exit with
# <status> and, when it fails, say <what>.
check() {
  local name="$1" edit="$2" status="$3" what="${4:-}"
  local tree got=0
  tree="$(mktemp -d)"
  (cd "$source" && find base platform client-core host-agent -name '*.h' -o -name '*.cpp' | xargs cp --parents -t "$tree")
  cp "$source/README.md" "$tree/"
  (cd "$tree" && eval "$edit")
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

check "the sources as they are" "true" 0
check "an answer's body parsed as a tree beside the readers" \
  "printf '%s\n' 'int f(const Answer& answer) { return json::parse(answer.body).ok(); }' >>client-core/transport/pull.cpp" \
  1 "client-core/transport/pull.cpp:"
check "a listed parse whose route allows more than a tree" \
  "sed -i 's/kCompleteAnswer{1024 \* 1024, 16384}/kCompleteAnswer{1024 * 1024, 100000}/' client-core/dev-light/sandbox/completion.cpp" \
  1 "kCompleteAnswer allows 100,000 values"
check "a listed parse that is gone" \
  "sed -i 's/json::parse(body, options)/json::parse(std::string_view(body), options)/' client-core/dev-light/sandbox/completion.cpp" \
  1 "listed parse of an answer 'json::parse(body' no longer found"

if [[ "$failures" -gt 0 ]]; then
  echo "$failures case(s) failed" >&2
  exit 1
fi
echo "all cases passed"

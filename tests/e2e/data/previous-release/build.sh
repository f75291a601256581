#!/usr/bin/env bash
# Builds the previous release's program (the tree as it was before the run
# journal's form changed) into build/previous of this checkout, as the
# release is built: GCC, Release, the agent only.
#
#   tests/e2e/data/previous-release/build.sh      (JOBS=2 by default)
#
# That tree does not build as it was: one call in system_info.cpp names a
# text helper it lacks; mend-to-build.patch beside this script mends it
# (nothing the stores use).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(git -C "$here" rev-parse --show-toplevel)"
commit=68e2378d2450584d8bb6769c9333273c8e0a7866
tree="$root/build/previous-tree"
out="$root/build/previous"
if [ ! -e "$tree/.git" ]; then
  git -C "$root" worktree add --detach "$tree" "$commit"
  git -C "$tree" apply "$here/mend-to-build.patch"
fi
cmake -S "$tree" -B "$tree/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_TESTS=OFF
cmake --build "$tree/build/release" -j "${JOBS:-2}" --target vesk-drovane-host-agent-nq
install -D -m 0755 "$tree/build/release/host-agent/vesk-drovane-host-agent-nq" "$out/host-agent/vesk-drovane-host-agent-nq"
echo "$out/host-agent/vesk-drovane-host-agent-nq"

#!/usr/bin/env bash
# scripts/test-installed-vm in a stand-in tree, with stand-ins for id, nproc,
# ldd, dpkg, mkfs.ext4 and the emulator: whatever way it ends, the
# emulators it started end and their disks go; a machine that says nothing
# is ended as hung after VESK_VM_IDLE seconds; the root check can run on
# its own, before any build.
#
#   test_installed_vm_test.sh <path of test-installed-vm>
set -euo pipefail

script="$1"
failures=0
fail() { echo "FAIL [$case_name]: $*" >&2; failures=$((failures + 1)); }

# A stand-in repository in $T whose machines print what $1 says on their
# console, then stay up until they are ended.
tree() {
  T="$(mktemp -d)"
  mkdir -p "$T/repo/scripts" "$T/repo/tests/installed-vm" "$T/repo/packaging" "$T/bin" \
    "$T/repo/build/release/host-agent" "$T/repo/build/release/tests/fake-gateway" \
    "$T/repo/build/release/tests/installed"
  cp "$script" "$T/repo/scripts/test-installed-vm"
  printf '#!/bin/sh\nexit 0\n' > "$T/repo/scripts/install-deps"
  cat > "$T/repo/tests/installed-vm/build-image" << 'SH'
#!/bin/sh
mkdir -p "$1/boot" "$1/etc/systemd/system/multi-user.target.wants"
for k in 6.1.0-1-amd64 6.12.0-1-amd64; do touch "$1/boot/vmlinuz-$k" "$1/boot/initrd.img-$k"; done
SH
  touch "$T/repo/tests/installed-vm/checks" "$T/repo/tests/installed-vm/vesk-vm-checks.service"
  mkdir -p "$T/repo/tests/e2e/data/previous-release"
  touch "$T/repo/tests/e2e/data/previous-release/run-journal.jsonl" \
    "$T/repo/tests/e2e/data/previous-release/unreported-outcomes.json"
  for p in host-agent/vesk-drovane-host-agent-nq tests/fake-gateway/fake-gateway tests/installed/vesk_fake_sidecar; do
    printf '#!/bin/sh\n' > "$T/repo/build/release/$p"
  done
  chmod +x "$T/repo/scripts/"* "$T/repo/tests/installed-vm/build-image" "$T/repo/build/release/"*/* \
    "$T/repo/build/release/tests/fake-gateway/fake-gateway" "$T/repo/build/release/tests/installed/vesk_fake_sidecar"
  printf '#!/bin/sh\necho %s\n' "${UID_SHOWN:-0}" > "$T/bin/id"
  printf '#!/bin/sh\necho 4\n' > "$T/bin/nproc"
  printf '#!/bin/sh\nexit 0\n' > "$T/bin/ldd"
  printf '#!/bin/sh\nexit 1\n' > "$T/bin/dpkg"
  printf '#!/bin/bash\nargs=("$@")\ntouch "${args[-2]}"\n' > "$T/bin/mkfs.ext4"  # the image, before its size
  # The emulator: its pid where the test finds it, its pid file where qemu
  # writes it, what $CONSOLE says on its console, then up until ended.
  cat > "$T/bin/qemu-system-x86_64" << 'SH'
#!/bin/bash
while [ $# -gt 0 ]; do
  case "$1" in
    -serial) console="${2#file:}"; shift ;;
    -pidfile) pidfile="$2"; shift ;;
  esac
  shift
done
echo $$ > "$pidfile"
echo $$ >> "$STATE/emulators"
printf '%s' "$CONSOLE" >> "$console"
# Up in this one process, with no child of its own that a kill -9 would
# leave running: a read of a pipe that nothing writes, which a trapped
# signal ends.
mkfifo "$STATE/up-$$"
trap 'exit 143' TERM
read -r -t 1000 _ <> "$STATE/up-$$" || :
SH
  chmod +x "$T/bin/"*
  : > "$T/emulators"
  export STATE="$T" PATH="$T/bin:$PATH" VESK_VM_DIR="$T/vm"
}

# Whether $1 is still an emulator of this case's tree: a pid read from the
# list may have ended and been given to another process since.
emulator() { tr '\0' ' ' 2> /dev/null < "/proc/$1/cmdline" | grep -qF -- "-pidfile $T/"; }

alive() {
  local pid n=0
  while read -r pid; do
    if emulator "$pid"; then n=$((n + 1)); fi
  done < "$T/emulators"
  echo "$n"
}

# Ends what is left of this case's emulators, and nothing else.
end_emulators() {
  local pid
  while read -r pid; do
    if emulator "$pid"; then kill -KILL "$pid" 2> /dev/null || true; fi
  done < "$T/emulators"
}

case_name="Ctrl-C while the machines run"
tree
# With job control, as from a terminal: the script is a group of its own and
# takes SIGINT (a background job of a shell without it ignores SIGINT).
set -m
CONSOLE="VMTEST: start" VESK_VM_IDLE=600 "$T/repo/scripts/test-installed-vm" > "$T/out" 2>&1 &
leader=$!
set +m
for _ in $(seq 1200); do [ "$(wc -l < "$T/emulators")" -ge 2 ] && break; sleep 0.1; done
[ "$(alive)" -eq 2 ] || fail "two emulators expected running, $(alive) are"
kill -INT -- "-$leader"
status=0
wait "$leader" || status=$?
[ "$status" -eq 130 ] || fail "status $status, expected 130: $(cat "$T/out")"
[ "$(alive)" -eq 0 ] || fail "$(alive) emulator(s) still running"
ls "$T/vm/run"/disk*.img > /dev/null 2>&1 && fail "disks left: $(ls "$T/vm/run")"
[ -e "$T/vm/run/console-6.1.0-1-amd64.log" ] || fail "the console was removed"
end_emulators
rm -rf "$T"

case_name="a machine that says nothing is ended as hung"
tree
started=$SECONDS
status=0
CONSOLE="" VESK_VM_IDLE=2 "$T/repo/scripts/test-installed-vm" > "$T/out" 2>&1 || status=$?
# A machine that never said it booted is a run that did not reach its
# checks (3), not a failed check.
[ "$status" -eq 3 ] || fail "status $status, expected 3"
[ $((SECONDS - started)) -lt 120 ] || fail "took $((SECONDS - started)) s"
grep -q "nothing on the console for 2 s: the machine is ended as hung" "$T/out" || fail "no hung text: $(cat "$T/out")"
[ "$(alive)" -eq 0 ] || fail "$(alive) emulator(s) still running"
ls "$T/vm/run"/disk*.img > /dev/null 2>&1 && fail "disks left: $(ls "$T/vm/run")"
end_emulators
rm -rf "$T"

case_name="the root check alone, before any build"
UID_SHOWN=1000 tree
rm -rf "$T/repo/build"
status=0
"$T/repo/scripts/test-installed-vm" --check-root > "$T/out" 2>&1 || status=$?
[ "$status" -eq 2 ] || fail "status $status as uid 1000, expected 2"
grep -q "needs root" "$T/out" || fail "no text: $(cat "$T/out")"
printf '#!/bin/sh\necho 0\n' > "$T/bin/id"
status=0
"$T/repo/scripts/test-installed-vm" --check-root > "$T/out" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "status $status as root, expected 0: $(cat "$T/out")"
[ -e "$T/vm" ] && fail "the check made $T/vm"
rm -rf "$T"

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "test-installed-vm: all cases passed"

#!/usr/bin/env bash
# Makes this folder's state files again with a program of the previous
# release (see README.md beside this script): that program, run against the
# gateway double's program of this tree, writes the stores an upgrade reads.
#
#   make.sh PREVIOUS-AGENT-PROGRAM FAKE-GATEWAY-PROGRAM [OUT-FOLDER]
#
# OUT-FOLDER is this script's folder unless named. Three runs over one state
# folder, each stopped by SIGTERM as the service host stops it:
#   1. "done" printed (to an artifact folder) and reported; "made", a
#      folder made in a file root, reported (the provenance journal);
#   2. "cut", a print its printer holds (a FIFO whose reader never reads,
#      its pipe shrunk to 4 KiB) when the stop comes (and SIGKILL past the
#      stop time, as the service host does): its handler never returns, so
#      the journal never says it finished;
#   3. "kept", a print that finishes after the gateway went away: its report
#      fails and the outcome is kept to be posted again.
# Prints what it saw at each step; exits non-zero when a step did not come.
set -euo pipefail
agent="$(readlink -f "$1")"
gateway="$(readlink -f "$2")"
out="$(readlink -f "${3:-$(dirname "$0")}")"
w="$(mktemp -d /tmp/previous-release.XXXXXX)"
trap 'kill $(jobs -p) 2> /dev/null || true; rm -rf "$w"' EXIT
state="$w/state/Vesk/HostAgent"
mkdir -p "$w/state" "$w/artifacts" "$w/inbox"

die() { echo "make.sh: $*" >&2; exit 1; }
# until COMMAND succeeds, at most $1 seconds
until_true() {
  local tenths=$(($1 * 10)) i
  shift
  for ((i = 0; i < tenths; i++)); do "$@" && return 0; sleep 0.1; done
  return 1
}

module='{"moduleId":"vesk.file-deliver","version":"1.0.0","origin":"platform","projectId":"demo",
  "moduleConfig":{"roots":[{"rootId":"docs","path":"'"$w/inbox"'","permissions":["deliver","mkdir"]}]}}'
open='{"consentMode": "auto_accept", "sessionMaxMinutes": 0, "idleReauthSeconds": 0}'
connect='{"session_id": "s1", "capability_token": "cap-1", "project_id": "demo",
  "policy_status_by_project": {"demo": "ok"},
  "policy_by_project": {"demo": {"schemaVersion": "v1", "deviceType": "pos", "policyRevision": "r1",
    "capabilities": {"print_agent": '"$open"', "command_execute": '"$open"', "project_drive": '"$open"'}}},
  "desired_modules": ['"$module"'], "module_set_revision": 1}'
print() { # id lines-of-2000
  local lines='' i
  for ((i = 0; i < $2; i++)); do lines="$lines{\"action\":\"line\",\"value\":\"$(head -c 2000 /dev/zero | tr '\0' x)\"},"; done
  printf '{"id":"%s","kind":"print.escpos","payload":[%s{"action":"line","value":"Hi"}],"project_id":"demo","attempts":0}' \
    "$1" "$lines"
}
mkdir_command='{"id":"made","kind":"file.mkdir","payload":{"mutationId":"m-made","rootId":"docs","relativePath":"made"},
  "project_id":"demo","attempts":0,"authority_lease":{"leaseKind":"deliver-command","projectId":"demo",
  "drovaneRef":"ref-1","deviceId":"dev-e2e","generation":2,"authorityEpoch":0,"materializationId":null,
  "issuedAtMs":1000,"notAfterMs":901000},"current_authority":{"currentEpoch":0,"currentGeneration":2,"servedAtMs":5000}}'

gw_pid=""
# serve NAME COMMANDS-JSON
serve() {
  printf '{"connect": %s, "commands": %s}\n' "$connect" "$2" > "$w/$1.json"
  "$gateway" --script "$w/$1.json" --port-file "$w/$1.port" --done-file "$w/$1.done" > "$w/$1.gw" 2>&1 &
  gw_pid=$!
  until_true 10 test -s "$w/$1.port" || die "$1: the gateway double did not start"
}
agent_pid=""
# run NAME PRINTER-MODE PRINTER-PATH
run() {
  env -i ProgramData="$w/state" DEVICE_ID=dev-e2e DEVICE_REGISTER_TOKEN=boot-e2e POLL_INTERVAL_MS=100 \
    MAX_IDLE_INTERVAL_MS=200 NO_COLOR=1 PATH=/usr/bin:/bin DROVANE_GATEWAY_URL="http://127.0.0.1:$(cat "$w/$1.port")" \
    PRINTER_MODE="$2" PRINTER_DEVICE_PATH="$3" "$agent" daemon > "$w/$1.out" 2> "$w/$1.err" &
  agent_pid=$!
}
# stop NAME: SIGTERM, as the service host stops it, and SIGKILL past its
# stop time (15 s)
stop() {
  kill -TERM "$agent_pid"
  local status=0 how=
  until_true 15 eval '! kill -0 "$agent_pid" 2> /dev/null' || { kill -KILL "$agent_pid"; how=" (killed past 15 s)"; }
  wait "$agent_pid" || status=$?
  echo "$1: the agent ended with $status$how: $(tail -1 "$w/$1.err")"
}

# 1. A receipt printed and reported, a folder made and reported.
serve first "[$(print "done" 0), $mkdir_command]"
run first artifact "$w/artifacts"
until_true 60 test -e "$w/first.done" || die "first: not reported: $(cat "$w/first.gw")"
stop first
kill -TERM "$gw_pid"; wait "$gw_pid" || true
grep -E '^fake-gateway: (completed|failed)' "$w/first.gw"

# The printer of runs 2 and 3: a FIFO whose reader reads only once told to
# (the file "$w/drain" made), its pipe 4 KiB, so a print of 16 KB waits.
mkfifo -m 0600 "$w/printer"
python3 - "$w/printer" "$w/held" "$w/drain" << 'PY' &
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NONBLOCK)
fcntl.fcntl(fd, 1031, 4096)  # F_SETPIPE_SZ
open(sys.argv[2], "w").close()
while True:
    if os.path.exists(sys.argv[3]):
        try:
            os.read(fd, 65536)
        except BlockingIOError:
            pass
    time.sleep(0.02)
PY
holder=$!
until_true 10 test -e "$w/held" || die "the printer's reader did not start"
# bytes wait in the printer's pipe: a print under way
queued() {
  python3 -c 'import fcntl, os, struct, sys, termios
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NONBLOCK)
sys.exit(0 if struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, struct.pack("i", 0)))[0] > 0 else 1)' "$w/printer"
}

# 2. A print its printer holds when the stop comes: cut short.
serve cut "[$(print cut 8)]"
run cut file "$w/printer"
until_true 30 grep -q 'pulled: .*"id":"cut"' "$w/cut.gw" || die "cut: not pulled"
until_true 30 queued || die "cut: nothing reached the printer"
stop cut
kill -TERM "$gw_pid"; wait "$gw_pid" || true
# What the pipe holds of it goes before the next print.
touch "$w/drain"
until_true 10 eval '! queued' || die "the printer was not drained"
rm "$w/drain"

# 3. A print that finishes once its gateway went away: its outcome kept.
serve kept "[$(print kept 8)]"
run kept file "$w/printer"
until_true 30 grep -q 'pulled: .*"id":"kept"' "$w/kept.gw" || die "kept: not pulled"
until_true 30 queued || die "kept: nothing reached the printer: $(tail -3 "$w/kept.out")"
kill -TERM "$gw_pid"; wait "$gw_pid" || true
touch "$w/drain"
until_true 60 grep -q 'kept to report again' "$w/kept.out" "$w/kept.err" ||
  die "kept: no outcome kept: $(tail -5 "$w/kept.out")"
stop kept
kill -TERM "$holder"; wait "$holder" || true

echo "the state folder: $(cd "$state" && find . -type f | sort | tr '\n' ' ')"
cp "$state/run-journal.jsonl" "$state/unreported-outcomes.json" "$out/"
rm -rf "$out/provenance"
if [ -d "$state/provenance" ]; then cp -r "$state/provenance" "$out/provenance"; fi
for f in "$out/run-journal.jsonl" "$out/unreported-outcomes.json" "$out"/provenance/*; do
  echo "== $f"
  cut -c1-300 "$f"
done

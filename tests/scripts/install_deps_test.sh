#!/usr/bin/env bash
# scripts/install-deps against stand-ins for dpkg-query, apt-get, systemctl
# and id: the machine's own packages and services are never touched. The
# stand-in apt-get plays what Debian's cups-daemon does on install: it
# enables the scheduler's units and starts them unless policy-rc.d forbids.
#
#   install_deps_test.sh <path of install-deps>
set -euo pipefail

script="$1"
failures=0
fail() { echo "FAIL [$case_name]: $*" >&2; failures=$((failures + 1)); }

# A fresh stand-in machine in $T. Arguments: systemd state (running or
# offline), then the packages already installed.
machine() {
  T="$(mktemp -d)"
  mkdir -p "$T/bin"
  echo "$1" >"$T/system-state"
  shift
  printf '%s\n' "$@" >"$T/installed"
  printf '%s\n' ssh.service getty@.service >"$T/unit-files"
  echo ssh.service >"$T/enabled"
  echo ssh.service >"$T/active"
  : >"$T/apt.log"
  : >"$T/started"
  export VESK_POLICY_RC_D="$T/policy-rc.d" STATE="$T"

  cat >"$T/bin/id" <<'SH'
#!/bin/sh
echo 0
SH
  cat >"$T/bin/dpkg-query" <<'SH'
#!/bin/sh
for last; do :; done
grep -qxF "$last" "$STATE/installed" || exit 1
printf 'install ok installed'
SH
  cat >"$T/bin/apt-get" <<'SH'
#!/bin/bash
echo "$*" >>"$STATE/apt.log"
[ "$1" = install ] || exit 0
[ -e "$STATE/apt-fails" ] && exit 100
for p in "$@"; do
  case "$p" in -*|install) continue ;; esac
  echo "$p" >>"$STATE/installed"
  if [ "$p" = cups-daemon ]; then
    units="cups.service cups.socket cups.path"
    printf '%s\n' $units >>"$STATE/unit-files"
    printf '%s\n' $units >>"$STATE/enabled"
    rc=0
    if [ -x "$VESK_POLICY_RC_D" ]; then "$VESK_POLICY_RC_D" cups start || rc=$?; fi
    if [ "$rc" -eq 0 ] || [ "$rc" -eq 104 ]; then
      printf '%s\n' $units >>"$STATE/active"
      printf '%s\n' $units >>"$STATE/started"
    fi
  fi
done
SH
  cat >"$T/bin/systemctl" <<'SH'
#!/bin/bash
drop() { local f="$STATE/$1"; shift; for u; do grep -vxF "$u" "$f" >"$f.new" || true; mv "$f.new" "$f"; done; }
case "$1" in
  is-system-running) cat "$STATE/system-state"; [ "$(cat "$STATE/system-state")" = running ] ;;
  list-unit-files)
    if [ "$2" = --state=enabled ]; then list="$STATE/enabled"; else list="$STATE/unit-files"; fi
    while read -r u; do [ -n "$u" ] && echo "$u enabled enabled"; done <"$list" ;;
  is-active) grep -qxF "$3" "$STATE/active" ;;
  disable) shift; [ "$1" = --quiet ] && shift; drop enabled "$@" ;;
  stop) shift; drop active "$@" ;;
  *) echo "systemctl stand-in: unexpected $*" >&2; exit 1 ;;
esac
SH
  chmod +x "$T/bin/"*
}

run_script() { PATH="$T/bin:$PATH" bash "$script" >"$T/out" 2>&1; }
sorted() { LC_ALL=C sort -u "$1" | grep -v '^$' || true; }

expect_services_as_before() {
  [ "$(sorted "$T/enabled")" = ssh.service ] || fail "enabled afterwards: $(sorted "$T/enabled" | tr '\n' ' ')"
  [ "$(sorted "$T/active")" = ssh.service ] || fail "running afterwards: $(sorted "$T/active" | tr '\n' ' ')"
}

# Every package but the print scheduler is there.
all_but_cups=(build-essential cmake ninja-build pkg-config git clang libclang-rt-14-dev lld libboost1.81-dev
  libboost-json1.81-dev libcurl4-openssl-dev libssl-dev libsodium-dev zlib1g-dev libcli11-dev libspdlog-dev
  libfmt-dev libre2-dev libicu-dev libhowardhinnant-date-dev libabsl-dev libusb-1.0-0-dev libseccomp-dev systemd libcups2-dev cups-client
  libgtest-dev libgmock-dev googletest tzdata python3 python3-cryptography curl chromium)

for state in running offline; do
  case_name="fresh install, systemd $state"
  machine "$state" "${all_but_cups[@]}"
  run_script || fail "exit status $? $(cat "$T/out")"
  grep -q '^install .*cups-daemon' "$T/apt.log" || fail "cups-daemon was not installed"
  [ ! -s "$T/started" ] || fail "started during the install: $(tr '\n' ' ' <"$T/started")"
  [ ! -e "$VESK_POLICY_RC_D" ] || fail "the temporary policy-rc.d was left behind"
  expect_services_as_before
  rm -rf "$T"
done

case_name="the administrator's own policy-rc.d allows starts"
machine running "${all_but_cups[@]}"
printf '#!/bin/sh\nexit 0\n' >"$VESK_POLICY_RC_D"
chmod 0755 "$VESK_POLICY_RC_D"
run_script || fail "exit status $? $(cat "$T/out")"
[ "$(cat "$VESK_POLICY_RC_D")" = "$(printf '#!/bin/sh\nexit 0')" ] || fail "the administrator's policy-rc.d changed"
expect_services_as_before
rm -rf "$T"

case_name="a failed install"
machine running "${all_but_cups[@]}"
touch "$T/apt-fails"
if run_script; then fail "a failed apt-get install passed"; fi
[ ! -e "$VESK_POLICY_RC_D" ] || fail "the temporary policy-rc.d was left behind"
rm -rf "$T"

case_name="nothing missing"
machine running "${all_but_cups[@]}" cups-daemon
run_script || fail "exit status $? $(cat "$T/out")"
[ ! -s "$T/apt.log" ] || fail "apt-get ran: $(cat "$T/apt.log")"
expect_services_as_before
rm -rf "$T"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "install-deps: all cases passed"

#!/usr/bin/env bash
# The install block of packaging/README.md, as written, run twice in a
# scratch root that has only what a stock Debian 12 has (no /etc/sysusers.d,
# no /etc/logrotate.d): every absolute path of the block is moved under the
# scratch root, systemd-sysusers, systemctl and the editor are stand-ins, and
# an ordinary user runs it, so that nothing outside the scratch root can be
# written: run as root, the test's own user (a uid the holder program claims
# for the test's life, with no account and no other process), never a shared
# account whose processes others run. The first run installs and fills in
# the environment file; the second must succeed, keep it and restart the
# agent.
#
#   packaging_install_test.sh <packaging folder> <vesk_hold_own_uid program>
set -euo pipefail

packaging="$1"
holder="$2"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

T="$(mktemp -d)"
trap 'rm -rf "$T"' EXIT
root="$T/root"
repo="$T/repo"
mkdir -p "$root/usr/local/bin" "$root/etc/systemd/system" "$repo/build/release/host-agent" "$T/bin"
cp -r "$packaging" "$repo/packaging"
printf '#!/bin/sh\necho stand-in\n' >"$repo/build/release/host-agent/vesk-drovane-host-agent-nq"

# The block after "As root, from the repository", with its absolute paths
# moved under the scratch root.
awk '/^As root, from the repository/ { want = 1 } want && /^```sh$/ { inside = 1; next }
     inside && /^```$/ { exit } inside { print }' "$packaging/README.md" >"$T/block.sh"
[[ -s "$T/block.sh" ]] || { echo "FAIL: no install block in $packaging/README.md" >&2; exit 1; }
sed -i -E "s#(^|[ \\[])/(etc|usr)/#\\1$root/\\2/#g" "$T/block.sh"

cat >"$T/bin/systemd-sysusers" <<SH
#!/bin/sh
[ -f "$root/etc/sysusers.d/vesk-drovane-host-agent-nq.conf" ] || { echo "no sysusers file" >&2; exit 1; }
echo systemd-sysusers >>"$T/calls"
SH
cat >"$T/bin/systemctl" <<SH
#!/bin/sh
echo "systemctl \$*" >>"$T/calls"
SH
# The administrator fills in the device on the first run and only looks on
# the second.
cat >"$T/bin/editor" <<SH
#!/bin/sh
if [ ! -e "$T/edited" ]; then
  sed -i 's/^DEVICE_ID=\$/DEVICE_ID=shop-7/; s/^DEVICE_REGISTER_TOKEN=\$/DEVICE_REGISTER_TOKEN=tok-7/' "\$1"
  touch "$T/edited"
fi
SH
chmod 0755 "$T/bin/"*

own_uid=""
if [[ "$(id -u)" == 0 ]]; then
  coproc HOLDER { exec "$holder"; }
  read -r own_uid <&"${HOLDER[0]}" || { echo "FAIL: no uid of the test's own from $holder" >&2; exit 1; }
fi

run_block() {
  local as=()
  if [[ -n "$own_uid" ]]; then
    chown -R "$own_uid:$own_uid" "$T"
    as=(setpriv --reuid="$own_uid" --regid="$own_uid" --clear-groups)
  fi
  (cd "$repo" && "${as[@]}" env PATH="$T/bin:/usr/bin:/bin" EDITOR="$T/bin/editor" bash -euo pipefail "$T/block.sh")
}

for pass in first second; do
  if ! out="$(run_block 2>&1)"; then
    fail "the $pass run of the install block failed: $out"
  fi
done

env_file="$root/etc/vesk/host-agent.env"
grep -qx 'DEVICE_ID=shop-7' "$env_file" 2>/dev/null || fail "the filled-in environment file was not kept"
grep -qx 'DEVICE_REGISTER_TOKEN=tok-7' "$env_file" 2>/dev/null || fail "the filled-in token was not kept"
[[ "$(stat -c %a "$env_file" 2>/dev/null)" == 600 ]] || fail "the environment file is not 0600"
for installed in usr/local/bin/vesk-drovane-host-agent-nq etc/sysusers.d/vesk-drovane-host-agent-nq.conf \
                 etc/logrotate.d/vesk-drovane-host-agent-nq etc/systemd/system/vesk-drovane-host-agent-nq.service; do
  [[ -f "$root/$installed" ]] || fail "$installed was not installed"
done
[[ "$(grep -c '^systemctl enable vesk-drovane-host-agent-nq$' "$T/calls" 2>/dev/null)" == 2 ]] ||
  fail "the service was not enabled by each run: $(cat "$T/calls" 2>/dev/null)"
# The second run is an upgrade over a running agent: a start alone would
# leave it on the program it replaced.
[[ "$(grep -c '^systemctl restart --no-block vesk-drovane-host-agent-nq$' "$T/calls" 2>/dev/null)" == 2 ]] ||
  fail "the service was not (re)started by each run: $(cat "$T/calls" 2>/dev/null)"

if [[ "$failures" -gt 0 ]]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "the install block ran twice and kept the environment file"

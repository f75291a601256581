#!/usr/bin/env bash
# Installs the pinned driver (never a browser: the system's chromium is used)
# into the build folder and runs the page test there.
set -euo pipefail
src="$(cd "$(dirname "$0")" && pwd)"
out="$1"
mkdir -p "$out"
cp "$src/package.json" "$src/package-lock.json" "$src/doctor_page.test.mjs" "$out/"
cd "$out"
if ! cmp -s package-lock.json node_modules/.package-lock-copy 2>/dev/null; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund
  cp package-lock.json node_modules/.package-lock-copy
fi
OUT_DIR="$out" node doctor_page.test.mjs

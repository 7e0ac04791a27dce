#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# Idempotent: when everything is present it only runs dpkg-query and exits.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build pkg-config clang
  libboost-dev libfmt-dev libpugixml-dev libssl-dev libsqlite3-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  ffmpeg libavformat-dev libavcodec-dev libavutil-dev
  sip-tester iproute2 procps
  chromium fonts-wqy-zenhei curl python3-prometheus-client
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node.js may come from elsewhere than Debian: asked for only when absent.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The browser tests drive the system Chromium with playwright-core, kept in
# the project (tests/browser/node_modules, ignored by git); no browser is
# downloaded.
BROWSER_DIR="$(cd "$(dirname "$0")/../tests/browser" && pwd)"
if [ ! -f "$BROWSER_DIR/node_modules/playwright-core/package.json" ]; then
  echo "install-deps: installing playwright-core into tests/browser/node_modules"
  (cd "$BROWSER_DIR" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --ignore-scripts --silent)
fi

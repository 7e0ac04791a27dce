#!/usr/bin/env bash
# Installs the Debian packages a profile needs. Idempotent: when everything
# is present it only runs dpkg-query and exits.
#
#   install-deps.sh runtime   what the installed programs need to run
#                             (packaging/runtime-packages.txt; the container's
#                             runtime stage installs the same list)
#   install-deps.sh build     runtime + the compiler and the -dev libraries:
#                             enough to build and run the server and the tools
#                             (make demo, make release)
#   install-deps.sh package   build + what makes and checks the Debian package
#                             (make deb, make package-check)
#   install-deps.sh test      package + the test toolchain: GoogleTest, clang,
#                             clang-format, clang-tidy, ffmpeg, sipp, Chromium
#                             and playwright-core (make check, make test; the
#                             default)
set -euo pipefail
PROFILE=${1:-test}
ROOT="$(cd "$(dirname "$0")/.." && pwd)"

RUNTIME=()
while read -r p _; do
  case "$p" in ''|'#'*) ;; *) RUNTIME+=("$p") ;; esac
done <"$ROOT/packaging/runtime-packages.txt"
BUILD=(build-essential cmake ninja-build pkg-config libboost-dev libfmt-dev libpugixml-dev libssl-dev libsqlite3-dev
       libosip2-dev help2man)
PACKAGE=(dpkg-dev file fakeroot lintian systemd curl ffmpeg)
TEST=(clang clang-format clang-tidy libgtest-dev libgmock-dev googletest libbenchmark-dev
      ffmpeg libavformat-dev libavcodec-dev libavutil-dev
      sip-tester iproute2 procps gstreamer1.0-tools gstreamer1.0-plugins-good
      gir1.2-gst-rtsp-server-1.0 python3-gst-1.0 gstreamer1.0-plugins-bad gstreamer1.0-libav
      chromium fonts-wqy-zenhei curl python3-prometheus-client)

case "$PROFILE" in
  runtime) PKGS=("${RUNTIME[@]}") ;;
  build) PKGS=("${RUNTIME[@]}" "${BUILD[@]}") ;;
  package) PKGS=("${RUNTIME[@]}" "${BUILD[@]}" "${PACKAGE[@]}") ;;
  test) PKGS=("${RUNTIME[@]}" "${BUILD[@]}" "${PACKAGE[@]}" "${TEST[@]}") ;;
  *) echo "install-deps: unknown profile '$PROFILE' (runtime, build, package, test)" >&2; exit 2 ;;
esac

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "$PROFILE" = test ]; then
  # Node.js may come from elsewhere than Debian: asked for only when absent.
  command -v node >/dev/null 2>&1 || missing+=(nodejs)
  command -v npm >/dev/null 2>&1 || missing+=(npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps ($PROFILE): installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The browser tests drive the system Chromium with playwright-core, kept in
# the project (tests/browser/node_modules, ignored by git); no browser is
# downloaded.
if [ "$PROFILE" = test ]; then
  BROWSER_DIR="$ROOT/tests/browser"
  # npm ci again when the lock file changed since the last install (a new
  # package, such as the ONVIF client the simulator is checked with).
  if [ ! -f "$BROWSER_DIR/node_modules/playwright-core/package.json" ] ||
     ! cmp -s <(md5sum <"$BROWSER_DIR/package-lock.json") "$BROWSER_DIR/node_modules/.dozivo-lock-sum" 2>/dev/null; then
    echo "install-deps: installing the browser tests' packages into tests/browser/node_modules"
    (cd "$BROWSER_DIR" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --ignore-scripts --silent)
    md5sum <"$BROWSER_DIR/package-lock.json" >"$BROWSER_DIR/node_modules/.dozivo-lock-sum"
  fi
fi

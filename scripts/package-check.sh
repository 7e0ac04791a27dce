#!/usr/bin/env bash
# Checks the Debian package end to end on this machine (as root): builds it,
# checks it with lintian and the unit with systemd-analyze, installs it,
# runs the installed server with the unit's command line on a temporary run
# directory beside the installed NVS simulator, and checks the log,
# --print-config, the console, RTSP video (ffprobe) and the orderly stop on
# SIGTERM (exit status 0). Purges the package at the end, also on failure.
# The runtime package list (packaging/runtime-packages.txt, the container's)
# must hold every dependency the package declares.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
[ "$(id -u)" -eq 0 ] || { echo "package-check: run as root (installs the package)"; exit 2; }
bash scripts/install-deps.sh package >/dev/null

step() { printf '== %s\n' "$*"; }
fail() { echo "package-check: FAILED: $*" >&2; exit 1; }

step "building the package"
DEB=$(make --no-print-directory deb | tail -n1)
[ -f "$DEB" ] || fail "make deb printed no package path"
echo "$DEB ($(du -k "$DEB" | cut -f1) KiB)"

step "lintian"
lintian --fail-on error --suppress-tags no-manual-page "$DEB" || fail "lintian reports errors"

step "declared dependencies are in packaging/runtime-packages.txt"
DEPS=$(dpkg-deb -f "$DEB" Depends | tr ',' '\n' | sed -e 's/(.*)//' -e 's/|.*//' -e 's/[[:space:]]//g' | sed '/^$/d')
for d in $DEPS; do
  grep -qx "$d" <(grep -v '^#' packaging/runtime-packages.txt | awk 'NF {print $1}') ||
    fail "the package depends on $d, which packaging/runtime-packages.txt lacks"
done
echo "$DEPS" | tr '\n' ' '; echo

SRV=""
SIM=""
WORK=$(mktemp -d /tmp/dozivo-pkg.XXXXXX)
chmod 0755 "$WORK"  # the service user reaches its run directory and settings in it
cleanup() {
  [ -n "$SRV" ] && kill -KILL "$SRV" 2>/dev/null || true
  [ -n "$SIM" ] && kill -TERM "$SIM" 2>/dev/null || true
  if dpkg-query -W -f='${Status}' dozivo 2>/dev/null | grep -q "ok installed"; then
    apt-get purge -y -qq dozivo >/dev/null 2>&1 || dpkg --purge dozivo >/dev/null 2>&1 || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

step "installing"
T0=$(date +%s.%N)
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$DEB" >"$WORK/apt.log" 2>&1 ||
  { cat "$WORK/apt.log"; fail "the package does not install"; }
for f in /usr/bin/dozivo /usr/bin/dozivo-client /usr/bin/dozivo-nvs-sim /usr/bin/dozivo-sip-sim /usr/bin/dozivo-dlp-sim \
         /usr/bin/dozivo-linkage /usr/bin/dozivo-adddev /usr/bin/dozivo-addsip /usr/bin/dozivo-addcam /usr/bin/dozivo-addgb \
         /usr/bin/dozivo-gb-sim /usr/bin/dozivo-gbdev-sim /usr/bin/dozivo-rtsp-pull \
         /usr/lib/dozivo/VDDecode/libVDTSENPack.so /etc/dozivo/Dozivo.ini /lib/systemd/system/dozivo.service \
         /usr/share/dozivo/nvs-sim/testsrc_640x360_25.h264 /usr/share/doc/dozivo/copyright; do
  [ -e "$f" ] || fail "$f is not installed"
done
getent passwd dozivo >/dev/null || fail "no system user dozivo"
[ "$(stat -c %U "/var/lib/dozivo")" = dozivo ] || fail "/var/lib/dozivo is not the service's"
[ "$(stat -c %a /etc/dozivo/Dozivo.ini)" = 640 ] || fail "/etc/dozivo/Dozivo.ini is readable by others"
for p in dozivo dozivo-client dozivo-nvs-sim dozivo-sip-sim dozivo-dlp-sim dozivo-linkage dozivo-adddev dozivo-addsip dozivo-addcam dozivo-addgb dozivo-gb-sim dozivo-gbdev-sim \
         dozivo-rtsp-pull; do
  "/usr/bin/$p" --help >/dev/null || fail "$p --help"
done

step "systemd-analyze verify"
systemd-analyze verify /lib/systemd/system/dozivo.service 2>&1 | tee "$WORK/verify.txt"
! grep -qi "error\|failed\|invalid" "$WORK/verify.txt" || fail "systemd-analyze verify reports problems"

step "running the installed server as the unit would"
# The service user, by exec: the server started in the background below is
# this process itself, so its own exit status is what the check reads.
as_dozivo() { setpriv --reuid=dozivo --regid=dozivo --init-groups -- "$@"; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
CONSOLE=$(free_port); RTSP=$(free_port); NVS=$(free_port); CLIENT=$(free_port)
RUN="$WORK/run"
install -d -o dozivo -g dozivo -m 0750 "$RUN"
# The installed settings with this check's ports (the unit reads /etc/dozivo).
CONF="$WORK/Dozivo.ini"
sed -e "s/^;ConsolePort=.*/ConsolePort=$CONSOLE/" -e "s/^;RtspTcpPort=.*/RtspTcpPort=$RTSP/" \
    -e "s/^;ListenPort=.*/ListenPort=0/" -e "s/^;WaitSeconds=.*/WaitSeconds=5/" -e "s/^;LogToStderr=.*/LogToStderr=1/" \
    -e "s/^;Localip=.*/Localip=127.0.0.1/" /etc/dozivo/Dozivo.ini >"$CONF"
chown root:dozivo "$CONF"; chmod 0640 "$CONF"
/usr/bin/dozivo --dir "$RUN" --config "$CONF" --print-config | grep -qx "ConsolePort=$CONSOLE" ||
  fail "--print-config does not show the settings file's values"

/usr/bin/dozivo-nvs-sim --listen "127.0.0.1:$NVS" --devices 1 --channels 2 --name pkg-nvs \
  >"$WORK/sim.out" 2>"$WORK/sim.log" </dev/null &
SIM=$!
for _ in $(seq 1 50); do grep -q '^listening ' "$WORK/sim.out" && break; sleep 0.1; done
grep -q '^listening ' "$WORK/sim.out" || { cat "$WORK/sim.log"; fail "the installed NVS simulator did not start"; }
as_dozivo /usr/bin/dozivo-adddev --dir "$RUN" --ip 127.0.0.1 --port "$NVS" \
  --guid 4E565300000040008000000000000000 --name pkg-nvs >/dev/null

# The unit's own command line, with the run directory and settings of this check.
EXEC=$(sed -n 's/^ExecStart=//p' /lib/systemd/system/dozivo.service)
EXEC=${EXEC//\/var\/lib\/dozivo/$RUN}
EXEC=${EXEC//\/etc\/dozivo\/Dozivo.ini/$CONF}
# shellcheck disable=SC2086
setpriv --reuid=dozivo --regid=dozivo --init-groups -- $EXEC >"$WORK/out.txt" 2>"$WORK/err.txt" </dev/null &
SRV=$!

for _ in $(seq 1 300); do
  curl -fsS -o /dev/null "http://127.0.0.1:$CONSOLE/metrics" 2>/dev/null && break
  sleep 0.1
done
curl -fsS -o /dev/null "http://127.0.0.1:$CONSOLE/" || { cat "$WORK/err.txt"; fail "the console does not answer"; }
# The log writer flushes twice a second.
for _ in $(seq 1 50); do grep -q "程序启动 dozivo" "$WORK/err.txt" && break; sleep 0.1; done
grep -q "程序启动 dozivo" "$RUN/DozivoLog.txt" || fail "no start line in the log"
grep -q "程序启动 dozivo" "$WORK/err.txt" || fail "LogToStderr=1 put no log lines on stderr"

URL="rtsp://127.0.0.1:$RTSP/4E56530000004000800000000000D001000000"
FRAMES=""
for _ in $(seq 1 60); do
  FRAMES=$(timeout 20 ffprobe -v error -rtsp_transport tcp -select_streams v:0 -count_frames -read_intervals "%+2" \
             -show_entries stream=codec_name,nb_read_frames -of csv=p=0 "$URL" 2>/dev/null || true)
  case "$FRAMES" in h264,[1-9]*) break ;; esac
  sleep 0.5
done
T1=$(date +%s.%N)
case "$FRAMES" in h264,[1-9]*) ;; *) tail -n 30 "$RUN/DozivoLog.txt"; fail "no video over RTSP ($FRAMES)" ;; esac
echo "RTSP: $FRAMES (codec, frames in 2 s); from dpkg -i to video: $(echo "$T1 - $T0" | bc 2>/dev/null || python3 -c "print(round($T1-$T0,1))") s"

kill -TERM "$SRV"
RC=0
wait "$SRV" || RC=$?
SRV=""
[ "$RC" -eq 0 ] || { tail -n 20 "$WORK/err.txt"; fail "SIGTERM stop ended with status $RC"; }
grep -q "gClientDb.Free" "$RUN/DozivoLog.txt" || fail "the orderly stop did not finish"

step "purging"
apt-get purge -y -qq dozivo >/dev/null
! getent passwd dozivo >/dev/null || fail "the purge left the system user"
[ ! -e /var/lib/dozivo ] || fail "the purge left /var/lib/dozivo"
echo "package-check: OK"

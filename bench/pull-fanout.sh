#!/usr/bin/env bash
# Pulled cameras against the NVS path, side by side on loopback.
#
# Serves a 1080p25 clip from K independent RTSP cameras (GStreamer's RTSP
# server, tests/support/rtsp_camera.py, one process each), adds them as
# camera sources (dozivo-addcam), and runs V RTSP/TCP players (rtspload) on
# each camera's channel of the server at once; then the same K×V players on
# K channels of one simulated NVS streaming the same clip. Prints the
# server's CPU and RSS over the window and the players' figures (frames,
# sequence gaps) for both.
#
#   bench/pull-fanout.sh [BIN_DIR] [K] [V] [WINDOW_S]
#
# BIN_DIR: dozivo, dozivo-nvs-sim, dozivo-adddev, dozivo-addcam (default
# build/release/bin). K cameras (default 16), V players each (default 20).
# The measuring tools come from $BENCH_TOOLS (default ../shared/bench-tools
# next to the checkout) and are built into $PF_WORK (default /tmp/pull-fanout).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=$(cd "${1:-$ROOT/build/release/bin}" && pwd)
K=${2:-16}
V=${3:-20}
WINDOW=${4:-20}
WORK=${PF_WORK:-/tmp/pull-fanout}
TOOLS=${BENCH_TOOLS:-$ROOT/../shared/bench-tools}
CLIP=$WORK/clip1080.h264
mkdir -p "$WORK"

[ -x "$WORK/rtspload" ] || gcc -O2 -o "$WORK/rtspload" "$TOOLS/rtspload.c"
if [ ! -f "$CLIP" ]; then
  ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -t 10 -vf noise=alls=6:allf=t \
    -c:v libx264 -preset ultrafast -b:v 4M -maxrate 4M -bufsize 2M -g 50 -bf 0 -f h264 "$CLIP"
fi

PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

. "$ROOT/bench/lib.sh"

write_ini() {
  cat >"$1/Dozivo.ini" <<INI
[Dozivo]
name=DozivoBench
Localip=127.0.0.1
RtspTcpPort=$2
RtspTcpAlways=1
RtspMaxPerAddress=0
RtspIdleSeconds=300
ConsolePort=0
INI
}

# Starts the server in run directory $1 and waits for its RTSP listener;
# sets SRV and PORT.
run_server() {
  PORT=$(free_port)
  write_ini "$1" "$PORT"
  "$BIN/dozivo" --dir "$1" >/dev/null 2>&1 &
  SRV=$!
  PIDS+=($SRV)
  wait_rtsp "$PORT"
  sleep 2
}

# Runs V players on each URL at once and measures server $1 over the window.
measure() {
  local srv=$1
  shift
  local outs=() lps=() i=0
  for url in "$@"; do
    outs+=("$WORK/load.$i")
    "$WORK/rtspload" "$url" "$V" $((WINDOW + 12)) 20 >"$WORK/load.$i" 2>/dev/null &
    lps+=($!)
    i=$((i + 1))
  done
  sleep 10
  local c0 t0 c1 t1 r
  c0=$(cpu_ticks "$srv")
  t0=$(date +%s.%N)
  sleep "$WINDOW"
  c1=$(cpu_ticks "$srv")
  t1=$(date +%s.%N)
  r=$(rss_kb "$srv")
  for p in "${lps[@]}"; do wait "$p" || true; done
  python3 - "$c0" "$c1" "$t0" "$t1" "$(getconf CLK_TCK)" "$r" "${outs[@]}" <<'PY'
import sys
c0, c1, t0, t1, clk, r = map(float, sys.argv[1:7])
frames = gaps = players = 0
mb = 0.0
for f in sys.argv[7:]:
    line = open(f).read().split()
    kv = dict(x.split("=", 1) for x in line if "=" in x)
    players += int(kv.get("players", kv.get("ok", 0)) or 0)
    frames += int(kv.get("frames", 0) or 0)
    gaps += int(kv.get("gaps", 0) or 0)
    mb += float(kv.get("MB", 0) or 0)
print(f"server_cpu_pct={100 * (c1 - c0) / clk / (t1 - t0):.1f} server_rss_MB={r / 1024:.1f} "
      f"players={players} frames={frames} gaps={gaps} MB={mb:.0f}")
PY
}

echo "# $(date -u +%FT%TZ) $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), clip $(stat -c %s "$CLIP") bytes, $K cameras x $V players"

# --- pulled cameras ---
RUN=$WORK/run-pull
rm -rf "$RUN"
mkdir -p "$RUN"
URLS=()
for i in $(seq 1 "$K"); do
  cport=$(free_port)
  /usr/bin/python3 "$ROOT/tests/support/rtsp_camera.py" --port "$cport" --file "$CLIP" --loop >"$WORK/cam.$i" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 1 100); do
    grep -q '^ready' "$WORK/cam.$i" 2>/dev/null && break
    sleep 0.1
  done
  grep -q '^ready' "$WORK/cam.$i" || { echo "camera $i did not start (GStreamer's RTSP bindings?)" >&2; exit 1; }
  guid=$("$BIN/dozivo-addcam" --dir "$RUN" --name "cam$i" --url "rtsp://127.0.0.1:$cport/cam" | tail -n1)
  URLS+=("$guid")
done
run_server "$RUN"
echo "pulled: idle rss_kB=$(rss_kb "$SRV")"
PLAY=()
for g in "${URLS[@]}"; do PLAY+=("rtsp://127.0.0.1:$PORT/${g}000000"); done
echo "pulled: $(measure "$SRV" "${PLAY[@]}")"
kill -TERM "$SRV"
wait "$SRV" 2>/dev/null || true

# --- the same through a simulated NVS ---
RUN=$WORK/run-nvs
rm -rf "$RUN"
start_nvs "$RUN" "$K" --video "$CLIP"
run_server "$RUN"
echo "nvs: idle rss_kB=$(rss_kb "$SRV")"
PLAY=()
for c in $(seq 0 $((K - 1))); do PLAY+=("rtsp://127.0.0.1:$PORT/4E56530000004000800000000000D001$(printf '%06d' "$c")"); done
echo "nvs: $(measure "$SRV" "${PLAY[@]}")"

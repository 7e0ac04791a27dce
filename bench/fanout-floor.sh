#!/usr/bin/env bash
# The RTSP fan-out measured against the floor, side by side on loopback.
#
# Starts the server with a simulated NVS streaming one clip, and the floor
# relay (rtspfloor, one of the server's players) beside it; then, for each
# player count, runs the same RTSP/TCP players (rtspload) against the server
# and against the floor, alternately, and prints both CPU figures of each
# pair and their ratio. A second, fresh server measures what an idle
# accepted connection costs in RSS.
#
#   bench/fanout-floor.sh [BIN_DIR] [CLIP] [COUNTS] [REPEATS] [WINDOW_S]
#
# BIN_DIR: dozivo, dozivo-nvs-sim, dozivo-adddev (default build/release/bin).
# CLIP: H.264 Annex-B file (default: a 720p25 ~2.2 Mbit/s clip made with
# ffmpeg in the work directory). COUNTS: player counts (default "200 999":
# the floor takes one of the 1000 RTSP port slots). The measuring tools come
# from $BENCH_TOOLS (default ../shared/bench-tools next to the checkout) and
# are built into the work directory ($FC_WORK, default /tmp/fanout-floor).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=$(cd "${1:-$ROOT/build/release/bin}" && pwd)
WORK=${FC_WORK:-/tmp/fanout-floor}
CLIP=${2:-$WORK/clip720.h264}
COUNTS=${3:-"200 999"}
REPEATS=${4:-2}
WINDOW=${5:-20}
TOOLS=${BENCH_TOOLS:-$ROOT/../shared/bench-tools}
IDLE_CONNS=${IDLE_CONNS:-500}
mkdir -p "$WORK"

[ -x "$WORK/rtspload" ] || gcc -O2 -o "$WORK/rtspload" "$TOOLS/rtspload.c"
[ -x "$WORK/rtspfloor" ] || gcc -O2 -o "$WORK/rtspfloor" "$TOOLS/rtspfloor.c"
if [ ! -f "$CLIP" ]; then
  ffmpeg -loglevel error -y -f lavfi -i testsrc=size=1280x720:rate=25 -t 10 -vf noise=alls=8:allf=t \
    -c:v libx264 -preset ultrafast -b:v 2.4M -maxrate 2.4M -bufsize 1M -g 50 -bf 0 -f h264 "$CLIP"
fi

PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

. "$ROOT/bench/lib.sh"

# Starts the simulator and a server in run directory $1; sets SRV, PORT, URL.
start_server() {
  local run=$1
  rm -rf "$run"
  start_nvs "$run" 1 --video "$CLIP"
  PORT=$(free_port)
  cat >"$run/Dozivo.ini" <<INI
[Dozivo]
name=DozivoBench
Localip=127.0.0.1
RtspTcpPort=$PORT
RtspTcpAlways=1
RtspMaxPerAddress=0
RtspIdleSeconds=300
ConsolePort=0
INI
  "$BIN/dozivo" --dir "$run" >/dev/null 2>&1 &
  SRV=$!
  PIDS+=($SRV)
  URL="rtsp://127.0.0.1:$PORT/4E56530000004000800000000000D001000000"
  wait_rtsp "$PORT"
}

echo "# $(date -u +%FT%TZ) $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), clip $(stat -c %s "$CLIP") bytes"

# Idle accepted connections: RSS growth over K connections that send nothing.
start_server "$WORK/run-idle"
sleep 3
r0=$(rss_kb "$SRV")
python3 - "$PORT" "$IDLE_CONNS" <<'PY' &
import socket, sys, time
port, k = int(sys.argv[1]), int(sys.argv[2])
socks = [socket.create_connection(("127.0.0.1", port)) for _ in range(k)]
time.sleep(6)
PY
IDLE_PY=$!
sleep 4
r1=$(rss_kb "$SRV")
wait "$IDLE_PY"
echo "idle_connections=$IDLE_CONNS rss_before_kB=$r0 rss_after_kB=$r1 per_conn_kB=$(python3 -c "print(round(($r1-$r0)/$IDLE_CONNS,2))")"
kill -TERM "$SRV"
wait "$SRV" 2>/dev/null || true

# Players: the server and the floor in the same run.
start_server "$WORK/run-play"
FPORT=$(free_port)
# The floor relay; started again when it is gone (it has been seen to fall
# over when a thousand players leave at once).
start_floor() {
  "$WORK/rtspfloor" "$URL" "$FPORT" >>"$WORK/floor.log" 2>&1 &
  FLOOR=$!
  PIDS+=($FLOOR)
  sleep 4
}
start_floor
base=$(rss_kb "$SRV")
echo "server_rss_kB_with_floor_only=$base"
for n in $COUNTS; do
  for r in $(seq 1 "$REPEATS"); do
    s=$(RTSPLOAD="$WORK/rtspload" "$TOOLS/fanout-measure.sh" "$SRV" "$URL" "$n" "$WINDOW")
    sleep 2
    kill -0 "$FLOOR" 2>/dev/null || { echo "floor restarted"; start_floor; }
    f=$(RTSPLOAD="$WORK/rtspload" "$TOOLS/fanout-measure.sh" "$FLOOR" "rtsp://127.0.0.1:$FPORT/x" "$n" "$WINDOW")
    sleep 2
    python3 - "$n" "$r" "$base" "$s" "$f" <<'PY'
import sys
n, r, base = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
kv = lambda l: dict(x.split('=', 1) for x in l.replace('~', '=').split() if '=' in x)
s, f = kv(sys.argv[4]), kv(sys.argv[5])
sc, fc = float(s['server_cpu_pct']), float(f['server_cpu_pct'])
per = (float(s['server_rss_MB']) * 1024 - base) / n
# CPU per delivered Gbit/s: the fair ratio when a side delivered less.
sm, fm = float(s['delivered_Mbps']), float(f['delivered_Mbps'])
sg, fg = (sc / sm * 1000 if sm else float('nan')), (fc / fm * 1000 if fm else float('nan'))
print(f"players={n} run={r} server_cpu%={sc} floor_cpu%={fc} ratio={sc / fc if fc else float('nan'):.2f} "
      f"Mbps[server/floor]={sm:.0f}/{fm:.0f} cpu%_per_Gbps[server/floor]={sg:.1f}/{fg:.1f} ratio_per_byte={sg / fg:.2f} "
      f"server_rss_MB={s['server_rss_MB']} rss_per_player_kB={per:.1f} "
      f"server_frames[min/avg]={s['min_frames']}/{s['avg_frames']} floor_frames[min/avg]={f['min_frames']}/{f['avg_frames']} "
      f"server_gaps={s['gaps']} dead={s['dead']} loader_cpu%={s['loader_cpu_pct']}")
PY
  done
done

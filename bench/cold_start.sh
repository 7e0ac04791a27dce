#!/usr/bin/env bash
# Start-up time of an RTSP player with ffmpeg's default probing: from starting
#   ffmpeg -rtsp_transport tcp -i URL -frames:v 1 -f null -
# to its exit after the first decoded frame, on a channel nobody watches.
#
#   bench/cold_start.sh [BIN_DIR] [RUNS] [EXTRA_INI_LINE]
#
# One simulated NVS with RUNS channels (its sample clip, 640x360 25 fps, key
# frame every second; it answers a video request with a key frame at once)
# and one server. Three passes over the channels, one player at a time:
#   cold   the first DESCRIBE of each channel in the server's run
#   again  the same channels again, each cold once more (its stream stopped
#          when the last player left) but described before
#   hot    each channel while another player keeps its stream running
# Prints median, min and max of each pass. EXTRA_INI_LINE (for instance
# RtspDescribeWaitMs=0) goes into Dozivo.ini. PROBE (environment) replaces
# the default probing, e.g. PROBE="-probesize 32 -analyzeduration 0".
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=$(cd "${1:-$ROOT/build/release/bin}" && pwd)
RUNS=${2:-20}
EXTRA=${3:-}
WORK=$(mktemp -d /tmp/cold-start.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

. "$ROOT/bench/lib.sh"

start_nvs "$WORK" "$RUNS"
PORT=$(free_port)
cat >"$WORK/Dozivo.ini" <<INI
[Dozivo]
name=DozivoColdStart
Localip=127.0.0.1
RtspTcpPort=$PORT
RtspTcpAlways=1
ConsolePort=0
$EXTRA
INI
"$BIN/dozivo" --dir "$WORK" >/dev/null 2>&1 &
PIDS+=($!)

python3 - "$PORT" "$RUNS" "${PROBE:-}" <<'PY'
import socket, statistics, subprocess, sys, time
port, runs, probe = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3].split()
def url(ch): return f"rtsp://127.0.0.1:{port}/4E56530000004000800000000000D001{ch:06d}"
for _ in range(100):  # the listener opens once the device tree is loaded
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=1)
        s.sendall(b"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n")
        if s.recv(100).startswith(b"RTSP/1.0 200"): break
    except OSError: pass
    time.sleep(0.2)
time.sleep(1)
def start(ch):
    t = time.monotonic()
    r = subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-rtsp_transport", "tcp"] + probe +
                       ["-i", url(ch), "-frames:v", "1", "-f", "null", "-"], capture_output=True, timeout=30)
    if r.returncode != 0: print("ffmpeg failed:", r.stderr.decode()[-300:], file=sys.stderr)
    return (time.monotonic() - t) * 1000
def show(name, v):
    print(f"{name:6} n={len(v)} median={statistics.median(v):.0f} ms min={min(v):.0f} max={max(v):.0f}")
cold = []
for ch in range(runs):
    cold.append(start(ch)); time.sleep(0.5)
show("cold", cold)
again = []
for ch in range(runs):
    again.append(start(ch)); time.sleep(0.5)
show("again", again)
hot = []
for ch in range(runs):
    holder = subprocess.Popen(["ffmpeg", "-loglevel", "quiet", "-nostdin", "-rtsp_transport", "tcp", "-i", url(ch),
                               "-t", "30", "-f", "null", "-"])
    time.sleep(1.5)
    hot.append(start(ch))
    holder.terminate(); holder.wait()
show("hot", hot)
PY

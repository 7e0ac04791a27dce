# Shell helpers of the benchmarks, sourced: free loopback ports, a process's
# RSS and CPU time, the simulated NVS added to a run directory, and waiting
# for a server's RTSP listener. The caller sets BIN (the programs) and keeps
# the processes it starts in the array PIDS.

free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
rss_kb() { awk '/VmRSS/{print $2}' "/proc/$1/status"; }
cpu_ticks() { awk '{print $14+$15}' "/proc/$1/stat"; }

# start_nvs RUN CHANNELS [SIMULATOR OPTIONS...]: a simulated NVS with one
# device of CHANNELS channels, added to RUN's database as node 4E5653…0000
# (its channels: VDID 4E56530000004000800000000000D001 + 6 digits).
start_nvs() {
  local run=$1 channels=$2
  shift 2
  mkdir -p "$run/sim"
  "$BIN/dozivo-nvs-sim" --listen 127.0.0.1:0 --devices 1 --channels "$channels" "$@" \
    >"$run/sim/out.txt" 2>"$run/sim/log.txt" </dev/null &
  PIDS+=($!)
  local addr=""
  for _ in $(seq 1 50); do
    addr=$(sed -n 's/^listening //p' "$run/sim/out.txt" 2>/dev/null | head -n1)
    [ -n "$addr" ] && break
    sleep 0.1
  done
  [ -n "$addr" ] || { echo "simulator did not start" >&2; exit 1; }
  "$BIN/dozivo-adddev" --dir "$run" --ip 127.0.0.1 --port "${addr##*:}" \
    --guid 4E565300000040008000000000000000 --name bench-nvs >/dev/null
}

# wait_rtsp PORT: until the server's RTSP listener answers OPTIONS (it opens
# once the device tree is loaded); ends the script after 30 s.
wait_rtsp() {
  for _ in $(seq 1 150); do
    python3 - "$1" <<'PY' 2>/dev/null && return 0
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=1)
s.sendall(b"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n")
sys.exit(0 if s.recv(100).startswith(b"RTSP/1.0 200") else 1)
PY
    sleep 0.2
  done
  echo "server did not open its RTSP listener" >&2
  exit 1
}

#!/usr/bin/env bash
# Runs the server in a fresh run directory (./run/demo) together with a
# simulated NVS of 4 cameras, until Ctrl-C.
set -euo pipefail
BIN=${1:-build/demo/bin}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
RUN="$ROOT/run/demo"
rm -rf "$RUN"
mkdir -p "$RUN/sim" "$RUN/VDDecode"
# The TS packer is loaded from <run directory>/VDDecode/.
cp "$ROOT/$BIN/VDDecode/libVDTSENPack.so" "$RUN/VDDecode/"
RTSP_PORT=${RTSP_PORT:-8554}
CONSOLE_PORT=${CONSOLE_PORT:-8080}
cat > "$RUN/Dozivo.ini" <<INI
[Dozivo]
name=DozivoDemo
Localip=127.0.0.1
RtspTcpPort=$RTSP_PORT
RtspTcpAlways=1
ConsolePort=$CONSOLE_PORT
ConsoleBind=127.0.0.1
Clientsipid=34020000002000000001
INI

SIM_PID=""
SIP_PID=""
SRV=""
cleanup() {
  [ -n "$SRV" ] && kill -TERM "$SRV" 2>/dev/null || true
  [ -n "$SIM_PID" ] && kill -TERM "$SIM_PID" 2>/dev/null || true
  [ -n "$SIP_PID" ] && kill -TERM "$SIP_PID" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup INT TERM EXIT

# Prints the address a simulator announced on its first "listening ADDR"
# line in file $1 (waits up to 5 s; prints nothing when it never came).
listening_addr() {
  for _ in $(seq 1 50); do
    grep -q '^listening ' "$1" 2>/dev/null && break
    sleep 0.1
  done
  sed -n 's/^listening //p' "$1" 2>/dev/null | head -n1
}

# The simulated NVS: one device with 4 cameras, on a free loopback port.
"$ROOT/$BIN/dozivo-nvs-sim" --listen 127.0.0.1:0 --devices 1 --channels 4 --name demo-nvs \
  >"$RUN/sim/out.txt" 2>"$RUN/sim/log.txt" </dev/null &
SIM_PID=$!
SIM_ADDR=$(listening_addr "$RUN/sim/out.txt")
[ -n "$SIM_ADDR" ] || { echo "the NVS simulator did not start"; cat "$RUN/sim/log.txt"; exit 1; }
SIM_PORT=${SIM_ADDR##*:}

# One database row pointing at it (the simulator's GUID, user admin/admin).
"$ROOT/$BIN/dozivo-adddev" --dir "$RUN" --ip 127.0.0.1 --port "$SIM_PORT" \
  --guid 4E565300000040008000000000000000 --name demo-nvs >/dev/null

# A superior SIP platform (dozivo-sip-sim) the server registers with; the
# digest password is made up for this run.
SIP_PASS=$(head -c 9 /dev/urandom | od -An -tx1 | tr -d ' \n')
SIP_LOCAL_PORT=${SIP_LOCAL_PORT:-15060}
"$ROOT/$BIN/dozivo-sip-sim" --listen 127.0.0.1:0 --pass "$SIP_PASS" \
  >"$RUN/sim/sip-out.txt" 2>"$RUN/sim/sip-log.txt" </dev/null &
SIP_PID=$!
SIP_ADDR=$(listening_addr "$RUN/sim/sip-out.txt")
[ -n "$SIP_ADDR" ] || { echo "the SIP platform simulator did not start"; cat "$RUN/sim/sip-log.txt"; exit 1; }
printf '%s\n' "$SIP_PASS" | "$ROOT/$BIN/dozivo-addsip" --dir "$RUN" --ip 127.0.0.1 --port "${SIP_ADDR##*:}" \
  --sipid 34020000002000000002 --user 34020000002000000001 --pass-stdin --localport "$SIP_LOCAL_PORT" \
  --name demo-platform >/dev/null

echo "dozivo demo"
echo "  run directory : $RUN"
echo "  server log    : $RUN/DozivoLog.txt"
echo "  database      : $RUN/DozivoDb.dat"
echo "  NVS simulator : $SIM_ADDR (pid $SIM_PID), 1 device with 4 cameras, log $RUN/sim/log.txt"
echo "  SIP platform  : $SIP_ADDR (pid $SIP_PID), log $RUN/sim/sip-log.txt; the console's Sip级联 tab shows it"
echo "  stop          : Ctrl-C"
echo "  console       : http://127.0.0.1:$CONSOLE_PORT/  (user 888888, empty password: the demo's"
echo "                  default login; a real install sets DefaultPassword in Dozivo.ini)"
echo "                  from another machine: ssh -L $CONSOLE_PORT:127.0.0.1:$CONSOLE_PORT <this host>"
echo "  RTSP players  : (the listener opens once the NVS tree is loaded, a few seconds after start)"
# Channel VDIDs: the device GUID (device 0 of the simulator) and the channel
# number in six digits.
DEV0=4E56530000004000800000000000D001
for ch in 0 1 2 3; do
  printf '    ffplay -rtsp_transport tcp rtsp://127.0.0.1:%s/%s%06d\n' "$RTSP_PORT" "$DEV0" "$ch"
done
printf '    ffplay -rtsp_transport udp rtsp://127.0.0.1:%s/%s%06d\n' "$RTSP_PORT" "$DEV0" 0
"$ROOT/$BIN/dozivo" --dir "$RUN" &
SRV=$!
echo "  server        : pid $SRV"
sleep 1
tail -n +1 -f "$RUN/DozivoLog.txt" --pid "$SRV" &
wait "$SRV"

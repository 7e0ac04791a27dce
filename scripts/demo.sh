#!/usr/bin/env bash
# Runs the server in ./run/demo together with a simulated NVS of 4 cameras
# and a simulated superior SIP platform, until Ctrl-C. The run directory
# stays between runs (settings, database, what the console changed); the
# first run makes it, `make demo-reset` removes it.
set -euo pipefail
BIN=${1:-build/demo/bin}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
RUN="$ROOT/run/demo"
FIRST=0
[ -f "$RUN/DozivoDb.dat" ] || FIRST=1
mkdir -p "$RUN/sim" "$RUN/VDDecode"
# The TS packer is loaded from <run directory>/VDDecode/ (this build's copy).
cp "$ROOT/$BIN/VDDecode/libVDTSENPack.so" "$RUN/VDDecode/"
RTSP_PORT=${RTSP_PORT:-8554}
CONSOLE_PORT=${CONSOLE_PORT:-8080}
# The simulators listen on fixed ports, so the database rows of the first
# run still point at them.
NVS_PORT=${NVS_PORT:-16600}
SIP_SIM_PORT=${SIP_SIM_PORT:-15062}
if [ -f "$RUN/Dozivo.ini" ]; then
  # Kept as the operator left it; the ports of this run come from it.
  RTSP_PORT=$(sed -n 's/^RtspTcpPort=\([0-9]*\).*/\1/p' "$RUN/Dozivo.ini" | head -n1)
  CONSOLE_PORT=$(sed -n 's/^ConsolePort=\([0-9]*\).*/\1/p' "$RUN/Dozivo.ini" | head -n1)
  RTSP_PORT=${RTSP_PORT:-8554}
  CONSOLE_PORT=${CONSOLE_PORT:-8080}
else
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
fi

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

# The simulated NVS: one device with 4 cameras.
"$ROOT/$BIN/dozivo-nvs-sim" --listen "127.0.0.1:$NVS_PORT" --devices 1 --channels 4 --name demo-nvs \
  >"$RUN/sim/out.txt" 2>"$RUN/sim/log.txt" </dev/null &
SIM_PID=$!
SIM_ADDR=$(listening_addr "$RUN/sim/out.txt")
[ -n "$SIM_ADDR" ] || { echo "the NVS simulator did not start"; cat "$RUN/sim/log.txt"; exit 1; }
SIM_PORT=${SIM_ADDR##*:}

# One database row pointing at it (the simulator's GUID, user admin/admin),
# made on the first run.
if [ "$FIRST" = 1 ]; then
  "$ROOT/$BIN/dozivo-adddev" --dir "$RUN" --ip 127.0.0.1 --port "$SIM_PORT" \
    --guid 4E565300000040008000000000000000 --name demo-nvs >/dev/null
fi

# A superior SIP platform (dozivo-sip-sim) the server registers with; the
# digest password is made up on the first run and kept in sim/sip-pass.
if [ ! -s "$RUN/sim/sip-pass" ]; then
  (umask 077; head -c 9 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$RUN/sim/sip-pass")
fi
SIP_PASS=$(cat "$RUN/sim/sip-pass")
SIP_LOCAL_PORT=${SIP_LOCAL_PORT:-15060}
"$ROOT/$BIN/dozivo-sip-sim" --listen "127.0.0.1:$SIP_SIM_PORT" --pass "$SIP_PASS" \
  >"$RUN/sim/sip-out.txt" 2>"$RUN/sim/sip-log.txt" </dev/null &
SIP_PID=$!
SIP_ADDR=$(listening_addr "$RUN/sim/sip-out.txt")
[ -n "$SIP_ADDR" ] || { echo "the SIP platform simulator did not start"; cat "$RUN/sim/sip-log.txt"; exit 1; }
if [ "$FIRST" = 1 ]; then
  printf '%s\n' "$SIP_PASS" | "$ROOT/$BIN/dozivo-addsip" --dir "$RUN" --ip 127.0.0.1 --port "${SIP_ADDR##*:}" \
    --sipid 34020000002000000002 --user 34020000002000000001 --pass-stdin --localport "$SIP_LOCAL_PORT" \
    --name demo-platform >/dev/null
fi

echo "dozivo demo"
if [ "$FIRST" = 1 ]; then
  echo "  run directory : $RUN (new; kept between runs, 'make demo-reset' starts afresh)"
else
  echo "  run directory : $RUN (kept from the last run; 'make demo-reset' starts afresh)"
fi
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

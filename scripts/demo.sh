#!/usr/bin/env bash
# Runs the server in a fresh run directory (./run/demo) until Ctrl-C.
set -euo pipefail
BIN=${1:-build/release/bin}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
RUN="$ROOT/run/demo"
rm -rf "$RUN"
mkdir -p "$RUN"
cat > "$RUN/Dozivo.ini" <<INI
[Dozivo]
name=DozivoDemo
Localip=127.0.0.1
INI
echo "dozivo demo"
echo "  run directory : $RUN"
echo "  log           : $RUN/DozivoLog.txt"
echo "  stop          : Ctrl-C"
cleanup() { [ -n "${SRV:-}" ] && kill -TERM "$SRV" 2>/dev/null; wait 2>/dev/null || true; }
trap cleanup INT TERM EXIT
"$ROOT/$BIN/dozivo" --dir "$RUN" &
SRV=$!
sleep 1
tail -n +1 -f "$RUN/DozivoLog.txt" --pid "$SRV" &
wait "$SRV"

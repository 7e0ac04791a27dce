#!/bin/sh
# Turns `dozivo --print-config` (every key with its effective default) into
# the example Dozivo.ini that installs ship: every key commented out, so the
# file changes nothing until an operator takes a line in. Values that depend
# on the machine that built it (its address, its processors) and masked
# secrets are left empty.
# Usage: ini-example.sh DOZIVO_BINARY OUTPUT_FILE
set -eu
bin=$1
out=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
{
  echo "; Dozivo settings. Every key is shown with its default, commented out:"
  echo "; remove the ';' in front of a key to set it. The server reads this file"
  echo "; once at start (dozivo --print-config shows what is in force)."
  "$bin" --print-config --dir "$tmp" --config /dev/null |
    sed -e 's/^\(Localip\|nCpuThread\)=.*/\1=/' -e 's/^\([A-Za-z_][A-Za-z0-9_]*\)=\*\**$/\1=/' \
        -e 's/^\([A-Za-z_][A-Za-z0-9_]*=\)/;\1/'
} >"$out.tmp"
mv "$out.tmp" "$out"

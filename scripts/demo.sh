#!/usr/bin/env bash
# Installs what is missing, builds, starts the controller simulator on
# 127.0.0.1 and runs the programs against it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh normal
BIN=build/bin
ADDR=127.0.0.1:50051
for prog in kavro4sim linkshow tenglink fibrelink pktcount beatctl; do
  if [ ! -x "$BIN/$prog" ]; then
    echo "### demo: $BIN/$prog was not built" >&2
    exit 1
  fi
done

SIMOUT="$(mktemp)"
"$BIN/kavro4sim" "$ADDR" >"$SIMOUT" &
SIM=$!
trap 'kill $SIM 2>/dev/null; wait $SIM 2>/dev/null || true; rm -f "$SIMOUT"' EXIT
# Wait until the simulator says it serves; when it ends instead (the port is
# taken, say), its own line tells why and the demo stops.
for _ in $(seq 100); do
  grep -q '^kavro4sim listening on ' "$SIMOUT" && break
  if ! kill -0 "$SIM" 2>/dev/null; then
    cat "$SIMOUT"
    exit 1
  fi
  sleep 0.1
done
if ! grep -q '^kavro4sim listening on ' "$SIMOUT"; then
  cat "$SIMOUT"
  echo "### demo: the simulator did not start serving on $ADDR" >&2
  exit 1
fi
cat "$SIMOUT"

run() {
  echo; echo "\$ $*"
  "$BIN/$@" || echo "(exit status $?)"
}
run linkshow -c 5
run tenglink -c 5 -s 192.168.100.2 -d 192.168.100.1:8192 -b 8200
run linkshow -c 5
run fibrelink -c 5 -L 10240 -M 00FF
run linkshow -c 5
run pktcount -c 5
run pktcount -c 5 -r
run pktcount -c 5
run tenglink -c 5 none
run linkshow -c 5
run beatctl -c 5
run beatctl -c 5 -p 10 -G 1
run beatctl -c 5 -T

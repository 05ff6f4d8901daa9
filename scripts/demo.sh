#!/usr/bin/env bash
# Installs what is missing, builds, starts the controller simulator on
# 127.0.0.1 and runs the programs against it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh normal
BIN=build/bin
"$BIN/kavro4sim" 127.0.0.1:50051 &
SIM=$!
trap 'kill $SIM 2>/dev/null; wait $SIM 2>/dev/null || true' EXIT
# Wait until the simulator accepts connections.
for _ in $(seq 50); do
  (exec 3<>/dev/tcp/127.0.0.1/50051) 2>/dev/null && break
  sleep 0.1
done
run() {
  [ -x "$BIN/$1" ] || return 0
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

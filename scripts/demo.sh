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
sleep 0.5
run() { echo; echo "\$ $*"; "$BIN/$@" || echo "(exit status $?)"; }
for prog in linkshow pktcount tenglink fibrelink beatctl; do
  [ -x "$BIN/$prog" ] || continue
  case "$prog" in
    linkshow)  run linkshow -c 5 ;;
    pktcount)  run pktcount -c 5 ;;
    tenglink)  run tenglink -c 5 -s 192.168.100.2 -d 192.168.100.1:8192 ;;
    fibrelink) run fibrelink -c 5 ;;
    beatctl)   run beatctl -c 5 ;;
  esac
done

#!/usr/bin/env bash
# Start-up and per-call benchmark. Builds the static configuration (gRPC and
# protobuf archives linked in; tree build-bench-static/) and the dynamic one
# (shared grpc++; tree build-bench-dynamic/), both Release, then runs
# kavro4bench: it starts kavro4sim on a free loopback port, times every
# program as a whole process in both builds side by side (median and spread,
# ratio static/dynamic, peak memory, shared libraries loaded), breaks the
# start-up of a one-connection client into its phases, and times the
# library's calls against bare calls of the generated stubs.
#
#   scripts/bench.sh [--runs N] [--warmup N] [--calls N] [--dumps N]
#
# Timing needs a quiet machine: the load average is printed before and after.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs="$(nproc 2>/dev/null || echo 2)"

targets=(kavro4sim kavro4bench pktcount tenglink linkshow fibrelink beatctl)

for kind in static dynamic; do
  dir="build-bench-$kind"
  link=ON; [ "$kind" = dynamic ] && link=OFF
  echo "=== $kind build ($dir)"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DKAVRO4_STATIC_GRPC=$link \
    -DKAVRO4_BUILD_BENCH=ON >/dev/null
  cmake --build "$dir" -j "$jobs" --target "${targets[@]}" >/dev/null
done

echo "=== benchmark ($(nproc) cores; load average before: $(cut -d' ' -f1-3 /proc/loadavg))"
status=0
build-bench-static/bin/kavro4bench --sim build-bench-static/bin/kavro4sim \
  --static build-bench-static/bin --dynamic build-bench-dynamic/bin "$@" || status=$?
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$status"

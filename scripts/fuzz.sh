#!/usr/bin/env bash
# Runs the fuzz targets of the tree build-fuzz/ (scripts/build.sh fuzz), each
# for a bounded time, starting from its seed corpus tests/fuzz/corpus/<target>/.
#   scripts/fuzz.sh [seconds per target, default 20] [target...]
# Inputs found on the way are kept in build-fuzz/corpus/<target>/ (the seed
# corpus is only read); an input that makes a target fail is written to
# build-fuzz/crashes/ and ends the script with a non-zero status.
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-20}"
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(cmdline_fuzz linkshow_list_fuzz regmap_display_fuzz tpx4_byteorder_fuzz)
fi
mkdir -p build-fuzz/crashes
for t in "${targets[@]}"; do
  echo "=== fuzzing $t for ${secs}s"
  mkdir -p "build-fuzz/corpus/$t"
  log="build-fuzz/$t.log"
  rc=0
  "build-fuzz/fuzz/$t" -max_total_time="$secs" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/crashes/$t-" "build-fuzz/corpus/$t" "tests/fuzz/corpus/$t" \
    >"$log" 2>&1 || rc=$?
  grep -E '^stat::(number_of_executed_units|new_units_added)' "$log" || true
  if [ "$rc" -ne 0 ]; then
    tail -n 60 "$log"
    echo "### $t failed (status $rc); the input is in build-fuzz/crashes/"
    exit 1
  fi
done

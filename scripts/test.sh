#!/usr/bin/env bash
# Installs what is missing, builds the normal and the sanitizer tree, and runs
# every test in both; then builds the fuzz targets (with clang) and runs each
# for a short time from its seed corpus. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs="$(nproc 2>/dev/null || echo 2)"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
for kind in normal asan; do
  echo "=== $kind build"
  scripts/build.sh "$kind"
  dir=build; [ "$kind" = asan ] && dir=build-asan
  echo "=== $kind tests"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
done
echo "=== fuzz build"
scripts/build.sh fuzz
echo "=== fuzz targets"
scripts/fuzz.sh "${KAVRO4_FUZZ_SECONDS:-20}"

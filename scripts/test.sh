#!/usr/bin/env bash
# Installs what is missing, builds the normal, the sanitizer and the dynamic
# tree and runs every test in each; installs the normal tree's programs into
# a temporary prefix and runs each from there; then builds the fuzz targets
# (with clang) and runs each for a short time from its seed corpus. Exits
# non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs="$(nproc 2>/dev/null || echo 2)"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
for kind in normal asan dynamic; do
  echo "=== $kind build"
  scripts/build.sh "$kind"
  case "$kind" in
    normal)  dir=build ;;
    asan)    dir=build-asan ;;
    dynamic) dir=build-dynamic ;;
  esac
  echo "=== $kind tests"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
done
echo "=== install"
scripts/install_check.sh build
echo "=== fuzz build"
scripts/build.sh fuzz
echo "=== fuzz targets"
scripts/fuzz.sh "${KAVRO4_FUZZ_SECONDS:-20}"

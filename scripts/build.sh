#!/usr/bin/env bash
# Configures and builds one build tree.
#   scripts/build.sh [normal|asan]
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-normal}"
jobs="$(nproc 2>/dev/null || echo 2)"
case "$kind" in
  normal) dir=build;      extra=() ;;
  asan)   dir=build-asan; extra=(-DKAVRO4_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug) ;;
  *) echo "### unknown build kind: $kind" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" "${extra[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"

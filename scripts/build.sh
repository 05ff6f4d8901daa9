#!/usr/bin/env bash
# Configures and builds one build tree.
#   scripts/build.sh [normal|asan|dynamic]
# normal and asan link gRPC and protobuf statically; dynamic (tree
# build-dynamic/) links the shared grpc++ as a plain find_package build does.
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-normal}"
jobs="$(nproc 2>/dev/null || echo 2)"
case "$kind" in
  normal)  dir=build;         extra=() ;;
  asan)    dir=build-asan;    extra=(-DKAVRO4_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug) ;;
  dynamic) dir=build-dynamic; extra=(-DKAVRO4_STATIC_GRPC=OFF) ;;
  *) echo "### unknown build kind: $kind" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" "${extra[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"

#!/usr/bin/env bash
# Configures and builds one build tree.
#   scripts/build.sh [normal|asan|dynamic|fuzz]
# normal and asan link gRPC and protobuf statically; dynamic (tree
# build-dynamic/) links the shared grpc++ as a plain find_package build does;
# fuzz (tree build-fuzz/) builds the libFuzzer targets with clang, with
# AddressSanitizer and UndefinedBehaviorSanitizer, and no tests.
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-normal}"
jobs="$(nproc 2>/dev/null || echo 2)"
case "$kind" in
  normal)  dir=build;         extra=() ;;
  asan)    dir=build-asan;    extra=(-DKAVRO4_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug) ;;
  dynamic) dir=build-dynamic; extra=(-DKAVRO4_STATIC_GRPC=OFF) ;;
  fuzz)    dir=build-fuzz;    extra=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
                                     -DKAVRO4_FUZZ=ON -DKAVRO4_SANITIZE=ON -DKAVRO4_BUILD_TESTS=OFF) ;;
  *) echo "### unknown build kind: $kind" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" "${extra[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"

#!/usr/bin/env bash
# Installs the programs of a build tree into a temporary prefix and runs each
# installed program with -v; a statically linked tree's programs must need no
# shared library but the C library's (libc, libm, the dynamic loader).
#   scripts/install_check.sh [tree, default build]
set -euo pipefail
cd "$(dirname "$0")/.."
tree="${1:-build}"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$tree" --prefix "$prefix" >/dev/null
static=OFF
grep -q '^KAVRO4_STATIC_GRPC:BOOL=ON' "$tree/CMakeCache.txt" && static=ON
status=0
for prog in pktcount tenglink linkshow fibrelink beatctl; do
  exe="$prefix/bin/$prog"
  if [ ! -x "$exe" ]; then
    echo "### $prog: not installed into $prefix/bin"
    status=1
    continue
  fi
  out="$("$exe" -v)" || { echo "### $prog -v: exit status $?"; status=1; continue; }
  case "$out" in
    "Version "*) ;;
    *) echo "### $prog -v printed: $out"; status=1; continue ;;
  esac
  if [ "$static" = ON ]; then
    other="$(readelf -d "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' |
             grep -Ev '^(libc\.so\.6|libm\.so\.6|ld-linux[^ ]*\.so\.[0-9]+)$' || true)"
    if [ -n "$other" ]; then
      echo "### $prog needs shared libraries beyond the C library: $(echo $other)"
      status=1
      continue
    fi
  fi
  echo "$prog: $out"
done
exit "$status"

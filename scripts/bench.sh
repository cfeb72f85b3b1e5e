#!/bin/sh
# Runs every benchmark program of a build folder (executables named bench_*).
set -e
BUILD=${1:-build}
found=0
for b in $(find "$BUILD" -type f -name 'bench_*' -perm -u+x | sort); do
    found=1
    echo "== $b"
    "$b"
done
[ "$found" = 1 ] || echo "no benchmarks built in $BUILD (is Google Benchmark installed?)"

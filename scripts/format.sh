#!/bin/sh
# Applies .clang-format to every tracked C/C++ source; generated tables are left as their
# generator writes them (a test regenerates and compares them byte for byte).
set -e
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "format: clang-format is not installed (apt-get install clang-format)" >&2; exit 1; }
git ls-files '*.c' '*.cpp' '*.h' | grep -v 'ArrayGeometryTables\.' | xargs clang-format -i --style=file

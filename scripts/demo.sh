#!/bin/sh
# Runs the main job on a simulated board.
set -e
BUILD=${1:-build}
if [ ! -x "$BUILD/board/app/corvane_main" ]; then
    echo "corvane_main is not built yet in this tree; nothing to run."
    exit 0
fi

#!/bin/sh
# The run scripts' common part on its own: the installation-like tree as a sample sees it from its
# working folder, the board's cable socket, the cloud stand-in's port, the stand-in capture device,
# a sample that hangs cut off, and nothing left running afterwards.
# usage: samples/run/common_test.sh BUILD_DIR [RUN_DIR]
. "$(dirname "$0")/common.sh"
samples_init "$1" "${2:-}"
samples_need sim/cloud/cloud_sim
samples_board --seconds 4
samples_cloud
head -c 32000 /dev/zero >"$SAMPLES_TREE/samples/audio/silence.pcm"
samples_alsa default "$SAMPLES_TREE/samples/audio/silence.pcm"

# What a sample relies on, checked from its working folder.
samples_run layout sh -c 'test -d ../audio && test -d ../tmp && test -d ../config &&
    test -d ../../config/rzt/res/asr && test -S "$CORVANE_USB_SIM" && test -r "$ALSA_CONFIG_PATH" &&
    test "$(pwd)" = "$1"' layout "$SAMPLES_BIN" || samples_fail "the tree as a sample sees it"
case "$SAMPLES_CLOUD_PORT" in
'' | *[!0-9]*) samples_fail "the cloud stand-in's port is '$SAMPLES_CLOUD_PORT'" ;;
esac
[ -s "$SAMPLES_CLOUD_CA" ] || samples_fail "no test CA at $SAMPLES_CLOUD_CA"
grep -q "lib \"$SAMPLES_BUILD/sim/alsa/" "$ALSA_CONFIG_PATH" || samples_fail "the asoundrc names no stand-in"

# A sample that does not end is cut off, and says so.
status=0
SAMPLES_TIMEOUT=1 samples_run hanging sleep 60 2>"$SAMPLES_LOG/hanging.err" || status=$?
[ "$status" -eq 124 ] || samples_fail "a hanging sample ended with status $status, not 124"
grep -q "hanging did not end within 1 s" "$SAMPLES_LOG/hanging.err" || samples_fail "the cut-off was not reported"

board=$SAMPLES_BOARD_PID
cloud=$SAMPLES_CLOUD_PID
kill -0 "$board" 2>/dev/null || samples_fail "the board daemon is gone before the end (see $SAMPLES_LOG/daemon.log)"
kill -0 "$cloud" 2>/dev/null || samples_fail "the cloud stand-in is gone before the end (see $SAMPLES_LOG/cloud.log)"
samples_stop
! kill -0 "$board" 2>/dev/null || samples_fail "the board daemon outlived the run"
! kill -0 "$cloud" 2>/dev/null || samples_fail "the cloud stand-in outlived the run"
samples_finish

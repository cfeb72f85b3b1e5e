#!/bin/sh
# The offline voice-command demo on the simulated board. Without a board the program says so and
# ends with -1. Then the board hears a talker say the wake pattern once, and the demo's loop, run for
# that one wake-up and one command (command_demo_once: awake_count 1), records the next three
# seconds of denoised audio into ../audio/pobu_deno.pcm, the stand-in speech-client library
# recognises "向前" in them (its script says so) and the demo announces the forward movement.
# usage: samples/run/command_demo.sh BUILD_DIR [RUN_DIR]
. "$(dirname "$0")/common.sh"
samples_init "$1" "${2:-}"
samples_need samples/command_demo/command_demo samples/command_demo/tests/command_demo_once sim/speechclient/librzt.so
DEMO=$SAMPLES_BUILD/samples/command_demo/command_demo
OUT=$SAMPLES_LOG/command_demo.out

expect_line() {
    grep -qF "$1" "$OUT" || samples_fail "the demo did not print '$1' (see $OUT)"
}

# The grammar, the board's configuration and what the recogniser answers.
printf '#BNF+IAT 1.0 UTF-8;\n!grammar call;\n!slot <move>;\n!start <cmd>;\n<cmd>:<move>;\n<move>:向前|向后|左转|右转;\n' \
    >"$SAMPLES_TREE/samples/config/call.bnf"
printf '{"mode": "demo"}\n' >"$SAMPLES_TREE/samples/tmp/config.txt"
XML='<?xml version="1.0" encoding="utf-8" standalone="yes" ?><nlp><version>1.1</version><rawtext>向前</rawtext><confidence>62</confidence><engine>local</engine><result><focus>move</focus><confidence>62</confidence><object><move id="65535">向前</move></object></result></nlp>'
echo "session result=$XML" >"$SAMPLES_TREE/rzt_script.txt"
CORVANE_RZT_SCRIPT=$SAMPLES_TREE/rzt_script.txt
CORVANE_RZT_JOURNAL=$SAMPLES_LOG/rzt_journal.txt
export CORVANE_RZT_SCRIPT CORVANE_RZT_JOURNAL

# No board yet: the demo says so and ends.
status=0
(CORVANE_USB_SIM=$SAMPLES_TREE/no-board SAMPLES_TIMEOUT=30 && export CORVANE_USB_SIM &&
    samples_run no_board "$DEMO") || status=$?
[ "$status" -eq 255 ] || samples_fail "without a board the demo ended with $status, not -1"
grep -qF ">>>>>无法打开麦克风设备，尝试重新插拔进行测试" "$SAMPLES_LOG/no_board.out" ||
    samples_fail "without a board the demo did not say so"

# The talker says the wake pattern about 5.5 s into a 10-s room, which leaves the three seconds of
# a command behind it.
samples_board --seconds 10 --layout stretches
status=0
samples_run command_demo "$SAMPLES_BUILD/samples/command_demo/tests/command_demo_once" || status=$?
[ "$status" -eq 0 ] || samples_fail "the demo's wake-up ended with $status (see $OUT)"

expect_line ">>>>>成功打开麦克风设备"
expect_line ">>>>>开机成功！"
expect_line ">>>>>唤醒成功，已开启录音！"
expect_line ">>>>>是否识别成功:　[ 是 ]"
expect_line ">>>>>关键字的置信度: [ 62 ]"
expect_line ">>>>>关键字识别结果: [ 向前 ]"
expect_line ">>>>>执行运动指令中，小车正在向前走"
# Three seconds of whole 1024-byte blocks as the board streamed them; the recogniser got them in a
# piece of 6400 bytes and one of the rest. The demo asks for the stop and recognises at once, so a
# block already on its way may be stored after the file was read: at most two are not recognised.
# The demo records for three seconds of its own clock: a daemon that fell behind on a busy machine
# streams its backlog within them (3.5 s of audio seen under a sanitizer), so up to 4 s pass.
file=$SAMPLES_TREE/samples/audio/pobu_deno.pcm
[ -f "$file" ] || samples_fail "no recording at $file"
size=$(wc -c <"$file")
pieces=$(awk '$1 == "QISRAudioWrite" && $2 == "sim-isr-1" && $4 != 4 { printf "%s ", $3 }' "$CORVANE_RZT_JOURNAL")
echo "command_demo: recorded $size bytes, written to the recogniser as: $pieces"
[ $((size % 1024)) -eq 0 ] && [ "$size" -ge 80000 ] && [ "$size" -le 128000 ] ||
    samples_fail "the recording has $size bytes, not about 3 s of whole blocks"
set -- $pieces
[ "$#" -eq 2 ] && [ "$1" -eq 6400 ] && [ $((size - 6400 - $2)) -ge 0 ] && [ $((size - 6400 - $2)) -le 2048 ] ||
    samples_fail "the recogniser got $pieces, not the $size bytes recorded"
samples_finish

#!/bin/sh
# The offline voice-command demo on the simulated board: the board hears a talker say the wake
# pattern, the demo records the next three seconds of denoised audio, the stand-in speech-client
# library recognises "向前" in them (its script says so) and the demo announces the forward movement.
# The demo runs until it is stopped: the script stops it once the first command is announced. Before
# that, the demo without a board must say so and end with -1.
# usage: samples/run/command_demo.sh BUILD_DIR [RUN_DIR]
. "$(dirname "$0")/common.sh"
samples_init "$1" "${2:-}"
samples_need samples/command_demo/command_demo sim/speechclient/librzt.so
DEMO=$SAMPLES_BUILD/samples/command_demo/command_demo
OUT=$SAMPLES_LOG/command_demo.out
DEMO_PID=""

stop_demo() {
    if [ -n "$DEMO_PID" ]; then
        kill "$DEMO_PID" 2>/dev/null || true
        wait "$DEMO_PID" 2>/dev/null || true
        DEMO_PID=""
    fi
}
demo_fail() {
    stop_demo
    samples_fail "$@"
}
expect_line() {
    grep -qF "$1" "$OUT" || demo_fail "the demo did not print '$1' (see $OUT)"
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
(cd "$SAMPLES_BIN" && exec timeout "${SAMPLES_TIMEOUT:-120}" "$DEMO") >"$OUT" 2>&1 &
DEMO_PID=$!
tries=$((${SAMPLES_TIMEOUT:-120} * 10))
while ! grep -qF ">>>>>执行运动指令中" "$OUT"; do
    kill -0 "$DEMO_PID" 2>/dev/null || break
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || break
    sleep 0.1
done
stop_demo
sed "s/^/command_demo: /" "$OUT"

expect_line ">>>>>成功打开麦克风设备"
expect_line ">>>>>开机成功！"
expect_line ">>>>>唤醒成功，已开启录音！"
expect_line ">>>>>是否识别成功:　[ 是 ]"
expect_line ">>>>>关键字的置信度: [ 62 ]"
expect_line ">>>>>关键字识别结果: [ 向前 ]"
expect_line ">>>>>执行运动指令中，小车正在向前走"
# The first command went to the recogniser whole: about three seconds of 1024-byte blocks.
bytes=$(awk '$1 == "QISRAudioWrite" && $2 == "sim-isr-1" && $4 != 4 { n += $3 } END { print n + 0 }' "$CORVANE_RZT_JOURNAL")
echo "command_demo: the first command's recording: $bytes bytes"
[ $((bytes % 1024)) -eq 0 ] && [ "$bytes" -ge 80000 ] && [ "$bytes" -le 112000 ] ||
    samples_fail "the first command's recording has $bytes bytes, not about 3 s of whole blocks"
samples_finish

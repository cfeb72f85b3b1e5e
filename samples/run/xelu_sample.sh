#!/bin/sh
# The SDK sample xelu_sample on the simulated board and the cloud stand-in. Without a board and a
# service the sample says so and still ends with 0. Then the tester boots the board through
# MicRecorder, records about a second of denoised audio, wakes the agent and feeds two seconds of
# audio through AudioFeedThread; the service answers the stream, the answer's synthesis is played
# into a file and the sample ends with 0.
# usage: samples/run/xelu_sample.sh BUILD_DIR [RUN_DIR]
. "$(dirname "$0")/common.sh"
samples_init "$1" "${2:-}"
samples_need samples/xelu_sample/xelu_sample sim/tester/libXELUTester.so sim/cloud/cloud_up_sim
SAMPLE=$SAMPLES_BUILD/samples/xelu_sample/xelu_sample
OUT=$SAMPLES_LOG/xelu_sample.out

expect_line() {
    grep -qF "$1" "$2" || samples_fail "the sample did not print '$1' (see $2)"
}

# No board and no service: the recorder says so, the tester skips the rest, the program ends with 0.
status=0
(CORVANE_USB_SIM=$SAMPLES_TREE/no-board XELU_TESTER_BOARD=1 SAMPLES_TIMEOUT=30 &&
    export CORVANE_USB_SIM XELU_TESTER_BOARD && samples_run no_board "$SAMPLE") || status=$?
[ "$status" -eq 0 ] || samples_fail "without a board the sample ended with $status"
expect_line ">>>>>无法打开麦克风设备，设备被占用" "$SAMPLES_LOG/no_board.out"
expect_line "XELUTester: no service" "$SAMPLES_LOG/no_board.out"

# Two seconds of a 440 Hz tone, 16 kHz 16-bit mono.
/usr/bin/python3 -c '
import math, struct, sys
sys.stdout.buffer.write(b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * 440 * n / 16000))) for n in range(32000)))
' >"$SAMPLES_TREE/samples/audio/xelu_test.pcm"

samples_board --seconds 10
samples_cloud "$SAMPLES_BUILD/sim/cloud/cloud_up_sim"
XELU_TESTER_BOARD=1
XELU_TESTER_PORT=$SAMPLES_CLOUD_PORT
XELU_TESTER_CA=$SAMPLES_CLOUD_CA
XELU_TESTER_AUDIO=../audio/xelu_test.pcm
export XELU_TESTER_BOARD XELU_TESTER_PORT XELU_TESTER_CA XELU_TESTER_AUDIO
status=0
samples_run xelu_sample "$SAMPLE" || status=$?
[ "$status" -eq 0 ] || samples_fail "the sample ended with $status (see $OUT)"

expect_line ">>>>>成功打开麦克风设备" "$OUT"
expect_line ">>>>>开机成功！" "$OUT"
expect_line ">>>>>开始录降噪音频" "$OUT"
expect_line ">>>>>停止录降噪音频" "$OUT"
expect_line "XELUTester: recorded" "$OUT"
expect_line "XELUTester: answered: {\"text\":\"今天天气怎么样\"}" "$OUT"
expect_line ">>>>>停止所有录音" "$OUT"
file=$SAMPLES_TREE/samples/audio/xelu_mic_deno.pcm
size=$(wc -c <"$file" 2>/dev/null || echo 0)
echo "xelu_sample: recorded $size bytes of denoised audio"
[ $((size % 1024)) -eq 0 ] && [ "$size" -ge 32768 ] || samples_fail "the recording has $size bytes"
grep -qF "iat {\"text\":\"今天天气怎么样\"}" "$SAMPLES_TREE/samples/audio/xelu_results.txt" ||
    samples_fail "the result was not saved"
# The answer read out: the service's half second of synthesis, decoded, in the player's file.
expect_line "XELUTester: synthesis played, 16000 bytes" "$OUT"
played=$(wc -c <"$SAMPLES_TREE/samples/audio/xelu_playback.pcm" 2>/dev/null || echo 0)
[ "$played" -eq 16000 ] || samples_fail "the player's file has $played bytes, not 16000"

# The service saw the whole stream: 2 s in 40 ms pieces and its end.
samples_stop
# Both stops reached the board: stopRecord's and the recorder's last one, queued just before the close.
stops=$(grep -c "modId = 1, msgId = 3," "$SAMPLES_LOG/daemon.log")
[ "$stops" -eq 2 ] || samples_fail "the board got $stops stops of recording, not 2 (see $SAMPLES_LOG/daemon.log)"
if grep -qF "cann't send data" "$OUT"; then samples_fail "a command was lost at the close (see $OUT)"; fi
grep "cloud_up_sim:" "$SAMPLES_LOG/cloud.log" | tail -1
grep -qE "cloud_up_sim: [0-9]+ data messages, [1-9][0-9]* stream ends" "$SAMPLES_LOG/cloud.log" ||
    samples_fail "the service saw no stream end (see $SAMPLES_LOG/cloud.log)"
samples_finish

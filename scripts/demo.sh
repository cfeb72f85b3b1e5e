#!/bin/sh
# Runs the main job on a simulated board: synthesises a room (a talker at 120 degrees who says the
# wake word once in a voice the wake-word model never heard, the loudspeaker's echo, diffuse noise),
# writes the board's system folder with the trained wake-word model's resources (tools/train_kws,
# written by tools/gen_ivw_res), runs corvane_main on it
# over the virtual cable and drives it with the host library through the libusb stand-in; prints
# how much echo and noise the board's denoised stream removed against microphone 0 and how much
# of the talker it kept, and where the board woke (beam and direction); draws demo.png beside the recordings (spectrograms and direction
# estimates; skipped with one line when python3-matplotlib is missing). Fails loudly when any step
# fails, the board does not wake or the margins are not kept.
# usage: scripts/demo.sh [BUILD_DIR] [DEMO_DIR]   (DEMO_DIR: a fresh temporary folder by default)
set -eu
BUILD=$(cd "${1:-build}" && pwd)
for f in board/app/corvane_main tools/scene/corvane_scene_tool tools/gen_cae_ini/gen_cae_ini \
         tools/demo/corvane_demo_host sim/usb/libusb-1.0.so.0 board/cae/nn/aes_default.bin \
         tools/speech_synth/speech_synth board/app/ivw_res/keyword.irf; do
    if [ ! -e "$BUILD/$f" ]; then
        echo "demo: FAILED: $BUILD/$f is not built" >&2
        exit 1
    fi
done

AUDIO_SECONDS=20
ANGLE=120
BEAM=2    # the fixed beam facing the talker: beam b looks at 60*b degrees
PACE=${CORVANE_DEMO_PACE:-4}    # the simulated capture runs at four times real time unless told otherwise

if [ -n "${2:-}" ]; then
    DEMO=$2
    rm -rf "$DEMO"
    mkdir -p "$DEMO"
else
    DEMO=$(mktemp -d /tmp/corvane-demo.XXXXXX)
fi
DEMO=$(cd "$DEMO" && pwd)
SCENE=$DEMO/scene
BOARD=$DEMO/board
OUT=$DEMO/out
mkdir -p "$SCENE" "$BOARD/system" "$BOARD/gpio" "$OUT"

PYTHON=/usr/bin/python3
# The trained wake-word model (the wake word 你好科瓦) and its resources as shipped (the build writes
# them with tools/gen_ivw_res): the engine's settings go to the board folder, the daemon's working
# folder, the rest to its system folder.
RES=$BUILD/board/app/ivw_res
cp "$RES/mlp.bin" "$RES/filler.txt" "$RES/keyword.irf" "$RES/gram.bin" "$BOARD/system/"
cp "$RES/ivw_g.cfg" "$BOARD/"
# The wake word said by a voice held out of the model's training (espeak-ng), once in the talker's stretch.
printf '你好科瓦\n' >"$SCENE/said.txt"
"$BUILD/tools/speech_synth/speech_synth" cmn-latn-pinyin+m7 160 45 "$SCENE/said.txt" "$SCENE/said"
"$PYTHON" -c 'import sys, wave
w = wave.open(sys.argv[2], "wb"); w.setnchannels(1); w.setsampwidth(2); w.setframerate(16000)
w.writeframes(open(sys.argv[1], "rb").read()); w.close()' "$SCENE/said_0.raw" "$SCENE/said.wav"
"$BUILD/tools/scene/corvane_scene_tool" "$SCENE" --seconds $AUDIO_SECONDS --angle $ANGLE \
    --layout stretches --spoken "$SCENE/said.wav"
# The board's system folder holds the default neural model beside cae.ini.
cp "$BUILD/board/cae/nn/aes_default.bin" "$BOARD/system/aes_default.bin"
"$BUILD/tools/gen_cae_ini/gen_cae_ini" "$BOARD/system/cae.ini" nChiefBeam=$BEAM \
    aes_model="$BOARD/system/aes_default.bin"
echo "board: system folder $BOARD/system, capture $SCENE/capture.raw at ${PACE}x real time"

# The board folder is the daemon's working folder: the wake-word engine reads ./ivw_g.cfg and logs
# under ./log.
(cd "$BOARD" && CORVANE_CAPTURE="$SCENE/capture.raw" CORVANE_CAPTURE_PACE=$PACE CORVANE_USB_SIM="$BOARD/usb" \
    CORVANE_GPIO_ROOT="$BOARD/gpio" CORVANE_SYSTEM_DIR="$BOARD/system/" \
    exec "$BUILD/board/app/corvane_main") >"$OUT/daemon.log" 2>&1 &
DAEMON=$!
# Whatever happens, the daemon does not outlive the demo.
stop_daemon() {
    if kill -0 "$DAEMON" 2>/dev/null; then
        kill "$DAEMON" 2>/dev/null || true
        wait "$DAEMON" 2>/dev/null || true
    fi
}
trap stop_daemon EXIT
trap 'stop_daemon; exit 1' INT TERM

status=0
LD_LIBRARY_PATH="$BUILD/sim/usb" CORVANE_USB_SIM="$BOARD/usb" \
    "$BUILD/tools/demo/corvane_demo_host" "$SCENE" "$OUT" "$BOARD/system/cae.ini" $BEAM || status=$?

# The host's exit command ends the daemon by itself.
if ! timeout 10 tail --pid="$DAEMON" -f /dev/null; then
    echo "demo: FAILED: the board daemon did not exit on the exit command" >&2
    status=1
else
    daemon_status=0
    wait "$DAEMON" || daemon_status=$?
    if [ "$daemon_status" -ne 0 ]; then
        echo "demo: FAILED: the board daemon exited with status $daemon_status" >&2
        status=1
    fi
fi

PICTURE=""
if [ "$status" -eq 0 ]; then
    if ! "$PYTHON" -c "import matplotlib" 2>/dev/null; then
        echo "picture: not drawn: $PYTHON has no matplotlib (Debian's python3-matplotlib; scripts/deps.sh installs it)"
    elif "$PYTHON" "$(dirname "$0")/../tools/demo/demo_picture.py" "$SCENE" "$OUT" $ANGLE "$OUT/demo.png"; then
        PICTURE=", demo.png"
    else
        echo "demo: FAILED: the picture could not be drawn" >&2
        status=1
    fi
fi

echo "files: scene $SCENE (capture.raw, talker.wav, loudspeaker.wav, mic0.wav, stretches.txt, pattern_at.txt)"
echo "       board $BOARD/system/cae.ini; output $OUT (denoised.wav, raw.pcm, daemon.log$PICTURE)"
[ -n "$PICTURE" ] && echo "picture: $OUT/demo.png; recordings: $OUT/denoised.wav, $SCENE/mic0.wav, $SCENE/talker.wav"
if [ "$status" -ne 0 ]; then
    echo "demo: FAILED (the board's log: $OUT/daemon.log)" >&2
    exit 1
fi
echo "demo: done"

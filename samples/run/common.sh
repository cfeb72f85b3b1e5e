# The common part of the samples' run scripts (samples/run/<sample>.sh), sourced by each:
#
#   . "$(dirname "$0")/common.sh"
#   samples_init "$1" "${2:-}"        # build folder, run folder (a fresh temporary one by default)
#   samples_need sim/usb/libusb-1.0.so.0 ...   # what the script runs, relative to the build
#   samples_board --seconds 12 --layout ...    # optional: corvane_main on a synthesised scene
#   samples_cloud                              # optional: the cloud stand-in
#   samples_alsa default "$SAMPLES_TREE/audio.pcm" 16000   # optional: the stand-in capture device
#   samples_run <name> <program> [args...]     # runs a sample in its working folder, bounded
#   samples_finish                             # stops what was started, reports, exits
#
# The run folder is laid out as an installation, so that the samples' relative paths hold:
#   $SAMPLES_TREE/samples/bin     the working folder of every sample ($SAMPLES_BIN)
#   $SAMPLES_TREE/samples/audio   "../audio": recordings; samples/tmp "../tmp"; samples/config "../config"
#   $SAMPLES_TREE/config/rzt/res/asr   the recogniser's resources ("../../config/rzt/res/asr/...")
#   $SAMPLES_TREE/board           the simulated board: system/, gpio/, the cable socket usb, ivw_g.cfg
#   $SAMPLES_TREE/scene           the synthesised room (capture.raw, pattern.txt ...)
#   $SAMPLES_TREE/cloud           test certificates (ca.pem, server.pem ...; the server is "cloud.test") and the stand-in's port file
#   $SAMPLES_TREE/alsa/asoundrc   the stand-in capture device's configuration
#   $SAMPLES_TREE/log             daemon.log, cloud.log and each sample's <name>.out
# The stand-in libraries (sim/usb's libusb, sim/speechclient's librzt.so) come first on
# LD_LIBRARY_PATH; a board provides the real speech-client library.
# Every wait is bounded: SAMPLES_TIMEOUT (seconds, 120 by default) per sample, 30 s for the board's
# cable socket and the cloud's port.

samples_fail() {
    echo "samples: FAILED: $*" >&2
    SAMPLES_STATUS=1
    samples_finish
}

samples_init() {
    set -eu
    SAMPLES_BUILD=$(cd "${1:-build}" && pwd)
    SAMPLES_SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
    if [ -n "${2:-}" ]; then
        rm -rf "$2"
        mkdir -p "$2"
        SAMPLES_TREE=$(cd "$2" && pwd)
    else
        SAMPLES_TREE=$(mktemp -d /tmp/corvane-samples.XXXXXX)
    fi
    SAMPLES_BIN=$SAMPLES_TREE/samples/bin
    SAMPLES_LOG=$SAMPLES_TREE/log
    mkdir -p "$SAMPLES_BIN" "$SAMPLES_TREE/samples/audio" "$SAMPLES_TREE/samples/tmp" \
        "$SAMPLES_TREE/samples/config" "$SAMPLES_TREE/config/rzt/res/asr" "$SAMPLES_LOG"
    SAMPLES_STATUS=0
    SAMPLES_BOARD_PID=""
    SAMPLES_CLOUD_PID=""
    SAMPLES_CLOUD_FIFO=""
    LD_LIBRARY_PATH="$SAMPLES_BUILD/sim/usb:$SAMPLES_BUILD/sim/speechclient${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
    export LD_LIBRARY_PATH
    trap samples_stop EXIT
    trap 'samples_stop; exit 1' INT TERM
}

# samples_need <path relative to the build>...: fails when one is not built.
samples_need() {
    for f in "$@"; do
        [ -e "$SAMPLES_BUILD/$f" ] || samples_fail "$SAMPLES_BUILD/$f is not built"
    done
}

# Waits until the test `test -$1 $2` holds, at most $3 seconds.
samples_wait_for() {
    tries=$(($3 * 10))
    while ! test "-$1" "$2"; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || return 1
        sleep 0.1
    done
}

# samples_board [scene tool options]: writes the wake pattern's resources and a scene with the
# pattern said by a talker (the options go to tools/scene after the defaults --seconds 12
# --angle 120 --pattern <the pattern>), starts corvane_main on it at real time over the virtual
# cable and returns once the cable socket exists. Exports CORVANE_USB_SIM for the samples.
samples_board() {
    samples_need board/app/corvane_main tools/scene/corvane_scene_tool tools/gen_cae_ini/gen_cae_ini \
        board/cae/nn/aes_default.bin sim/usb/libusb-1.0.so.0
    board=$SAMPLES_TREE/board
    scene=$SAMPLES_TREE/scene
    mkdir -p "$board/system" "$board/gpio" "$scene"
    /usr/bin/python3 "$SAMPLES_SOURCE/tools/gen_ivw_res/gen_ivw_res.py" pattern "$board/ivw" hold=8 cm=500 \
        >"$SAMPLES_LOG/board_setup.log" 2>&1 || samples_fail "the wake-word resources (see $SAMPLES_LOG/board_setup.log)"
    cp "$board/ivw/mlp.bin" "$board/ivw/filler.txt" "$board/ivw/keyword.irf" "$board/ivw/gram.bin" "$board/system/"
    cp "$board/ivw/ivw_g.cfg" "$board/"
    "$SAMPLES_BUILD/tools/scene/corvane_scene_tool" "$scene" --seconds 12 --angle 120 \
        --pattern "$board/ivw/pattern.txt" "$@" >>"$SAMPLES_LOG/board_setup.log" 2>&1 ||
        samples_fail "the scene (see $SAMPLES_LOG/board_setup.log)"
    cp "$SAMPLES_BUILD/board/cae/nn/aes_default.bin" "$board/system/aes_default.bin"
    "$SAMPLES_BUILD/tools/gen_cae_ini/gen_cae_ini" "$board/system/cae.ini" aes_model="$board/system/aes_default.bin" \
        >>"$SAMPLES_LOG/board_setup.log" 2>&1 || samples_fail "cae.ini (see $SAMPLES_LOG/board_setup.log)"
    # The wake-word engine reads ./ivw_g.cfg and logs under ./log: the board folder is its working folder.
    (cd "$board" && CORVANE_CAPTURE="$scene/capture.raw" CORVANE_CAPTURE_PACE=1 CORVANE_USB_SIM="$board/usb" \
        CORVANE_GPIO_ROOT="$board/gpio" CORVANE_SYSTEM_DIR="$board/system/" \
        exec "$SAMPLES_BUILD/board/app/corvane_main") >"$SAMPLES_LOG/daemon.log" 2>&1 &
    SAMPLES_BOARD_PID=$!
    samples_wait_for S "$board/usb" 30 || samples_fail "the board's cable socket did not appear (see $SAMPLES_LOG/daemon.log)"
    CORVANE_USB_SIM=$board/usb
    export CORVANE_USB_SIM
}

# samples_cloud [server program]: makes the test certificates and starts the cloud stand-in
# (sim/cloud's cloud_sim by default; another server must take the same arguments: certificate,
# key, port file, and run until its standard input closes). Exports SAMPLES_CLOUD_PORT and
# SAMPLES_CLOUD_CA (the test CA the samples must trust).
samples_cloud() {
    server=${1:-$SAMPLES_BUILD/sim/cloud/cloud_sim}
    samples_need tools/gen_test_certs/gen_test_certs
    [ -x "$server" ] || samples_fail "$server is not built"
    certs=$SAMPLES_TREE/cloud
    mkdir -p "$certs"
    "$SAMPLES_BUILD/tools/gen_test_certs/gen_test_certs" "$certs" >"$SAMPLES_LOG/cloud.log" 2>&1 ||
        samples_fail "the test certificates (see $SAMPLES_LOG/cloud.log)"
    # The server lives as long as this FIFO's writer, which the script holds open on descriptor 9.
    SAMPLES_CLOUD_FIFO=$certs/stdin
    mkfifo "$SAMPLES_CLOUD_FIFO"
    "$server" "$certs/server.pem" "$certs/server.key" "$certs/port" <"$SAMPLES_CLOUD_FIFO" >>"$SAMPLES_LOG/cloud.log" 2>&1 &
    SAMPLES_CLOUD_PID=$!
    exec 9>"$SAMPLES_CLOUD_FIFO"
    samples_wait_for s "$certs/port" 30 || samples_fail "the cloud stand-in wrote no port (see $SAMPLES_LOG/cloud.log)"
    SAMPLES_CLOUD_PORT=$(cat "$certs/port")
    SAMPLES_CLOUD_CA=$certs/ca.pem
    export SAMPLES_CLOUD_PORT SAMPLES_CLOUD_CA
}

# samples_tester_cloud: two seconds of a 440 Hz tone (16 kHz 16-bit mono) in samples/audio, and the
# cloud stand-in with its up channel; exports the tester's settings (XELU_TESTER_PORT, _CA, _AUDIO).
samples_tester_cloud() {
    /usr/bin/python3 -c '
import math, struct, sys
sys.stdout.buffer.write(b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * 440 * n / 16000))) for n in range(32000)))
' >"$SAMPLES_TREE/samples/audio/xelu_test.pcm"
    samples_cloud "$SAMPLES_BUILD/sim/cloud/cloud_up_sim"
    XELU_TESTER_PORT=$SAMPLES_CLOUD_PORT
    XELU_TESTER_CA=$SAMPLES_CLOUD_CA
    XELU_TESTER_AUDIO=../audio/xelu_test.pcm
    export XELU_TESTER_PORT XELU_TESTER_CA XELU_TESTER_AUDIO
}

# samples_alsa <device name> <16-bit file> [rates...]: the stand-in capture device serving the
# file in real time at the rates given (16000 by default), selected through ALSA_CONFIG_PATH.
samples_alsa() {
    samples_need sim/alsa/libasound_module_pcm_simcapture.so
    name=$1
    file=$2
    shift 2
    rates=${*:-16000}
    mkdir -p "$SAMPLES_TREE/alsa"
    rc=$SAMPLES_TREE/alsa/asoundrc
    [ -e "$rc" ] || echo "pcm_type.simcapture { lib \"$SAMPLES_BUILD/sim/alsa/libasound_module_pcm_simcapture.so\" }" >"$rc"
    cat >>"$rc" <<RC
pcm."$name" {
  type simcapture
  file "$file"
  rates [ $rates ]
  hint { show on description "simulated capture from $file" ioid Input }
}
RC
    ALSA_CONFIG_PATH=$rc
    export ALSA_CONFIG_PATH
}

# samples_run <name> <program> [args...]: runs the program in the samples' working folder with its
# output on the console and in $SAMPLES_LOG/<name>.out; its exit status, 124 when it outlived
# SAMPLES_TIMEOUT.
samples_run() {
    name=$1
    shift
    status=0
    (cd "$SAMPLES_BIN" && exec timeout "${SAMPLES_TIMEOUT:-120}" "$@") >"$SAMPLES_LOG/$name.out" 2>&1 || status=$?
    sed "s/^/$name: /" "$SAMPLES_LOG/$name.out"
    [ "$status" -ne 124 ] || echo "samples: $name did not end within ${SAMPLES_TIMEOUT:-120} s" >&2
    return "$status"
}

# Stops the board and the cloud stand-in; nothing started here outlives the script.
samples_stop() {
    if [ -n "$SAMPLES_CLOUD_PID" ]; then
        exec 9>&-
        if ! timeout 10 tail --pid="$SAMPLES_CLOUD_PID" -f /dev/null; then
            kill "$SAMPLES_CLOUD_PID" 2>/dev/null || true
        fi
        wait "$SAMPLES_CLOUD_PID" 2>/dev/null || true
        SAMPLES_CLOUD_PID=""
    fi
    if [ -n "$SAMPLES_BOARD_PID" ]; then
        kill "$SAMPLES_BOARD_PID" 2>/dev/null || true
        wait "$SAMPLES_BOARD_PID" 2>/dev/null || true
        SAMPLES_BOARD_PID=""
    fi
}

# Stops everything, says where the files are and exits with the run's status.
samples_finish() {
    samples_stop
    echo "files: $SAMPLES_TREE (logs in $SAMPLES_LOG)"
    if [ "$SAMPLES_STATUS" -ne 0 ]; then
        echo "samples: FAILED" >&2
        exit 1
    fi
    echo "samples: done"
    exit 0
}

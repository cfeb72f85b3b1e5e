#!/bin/sh
# The board package as a board runs it: installs the build into a temporary DESTDIR, checks the
# default files and the start script's systemd unit, gives the simulated board a system folder that
# already holds the board's own cae.ini, and starts the installed daemon through the installed
# corvane_start. The script must copy the missing defaults, keep the board's file, and the daemon
# must wake when a voice says the wake word into its capture (heard by a host program built against
# the installed libmicbridge with pkg-config).
# usage: board_install_test.sh BUILD_DIR
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../../../../cmake/install_test.sh"
install_test_init board-install "$1"
BOARD=$TMP/board
SYSTEM=$BOARD/system
install_test_install
SHARE=$ROOT/usr/share/corvane
for f in cae.ini aes_default.bin mlp.bin filler.txt keyword.irf gram.bin ivw_g.cfg; do
    [ -s "$SHARE/$f" ] || fail "/usr/share/corvane/$f was not installed"
done
[ -x "$ROOT/usr/bin/corvane_start" ] || fail "/usr/bin/corvane_start was not installed"
unit=$ROOT/usr/lib/systemd/system/corvane.service
[ -f "$unit" ] || fail "the systemd unit was not installed"
grep -qx 'ExecStart=/usr/bin/corvane_start' "$unit" || fail "the unit does not start /usr/bin/corvane_start: $(cat "$unit")"

# The board's own cae.ini (naming the model in its system folder) is there before the first start.
mkdir -p "$SYSTEM" "$BOARD/gpio" "$TMP/said" "$TMP/scene"
"$BUILD/tools/gen_cae_ini/gen_cae_ini" "$SYSTEM/cae.ini" aes_model="$SYSTEM/aes_default.bin" \
    >"$TMP/setup.log" 2>&1 || fail "cannot write the board's cae.ini: $(cat "$TMP/setup.log")"
cp "$SYSTEM/cae.ini" "$TMP/own_cae.ini"

# The wake word said once by a voice the model never heard, in a room, into a capture FIFO.
printf '你好科瓦\n' >"$TMP/said/said.txt"
"$BUILD/tools/speech_synth/speech_synth" cmn-latn-pinyin+edward 140 50 "$TMP/said/said.txt" "$TMP/said/said" \
    >>"$TMP/setup.log" 2>&1 || fail "cannot synthesise the wake word: $(cat "$TMP/setup.log")"
/usr/bin/python3 -c 'import sys, wave
w = wave.open(sys.argv[2], "wb"); w.setnchannels(1); w.setsampwidth(2); w.setframerate(16000)
w.writeframes(open(sys.argv[1], "rb").read()); w.close()' "$TMP/said/said_0.raw" "$TMP/said/said.wav"
"$BUILD/tools/scene/corvane_scene_tool" "$TMP/scene" --layout pattern --spoken "$TMP/said/said.wav" --repeat 1 \
    --angle 60 --snr 20 --seed 2 >>"$TMP/setup.log" 2>&1 || fail "cannot write the scene: $(cat "$TMP/setup.log")"
mkfifo "$BOARD/capture"

CORVANE_CAPTURE="$BOARD/capture" CORVANE_USB_SIM="$BOARD/usb" CORVANE_GPIO_ROOT="$BOARD/gpio" \
CORVANE_SYSTEM_DIR="$SYSTEM" "$ROOT/usr/bin/corvane_start" >"$TMP/daemon.log" 2>&1 &
DAEMON=$!
install_test_wait_cable "$TMP/daemon.log"

# What the start script did: the board's file kept, every missing one copied, and nothing else.
cmp -s "$TMP/own_cae.ini" "$SYSTEM/cae.ini" || fail "the start script changed the board's own cae.ini"
grep -qF "keeping $SYSTEM/cae.ini, already there" "$TMP/daemon.log" || fail "the start script did not say it kept cae.ini"
for f in aes_default.bin mlp.bin filler.txt keyword.irf gram.bin ivw_g.cfg; do
    cmp -s "$SHARE/$f" "$SYSTEM/$f" || fail "the start script did not copy $f"
done
[ -z "$(find "$SYSTEM" -name '*.new')" ] || fail "the start script left temporary files: $(ls "$SYSTEM")"

if ! command -v pkg-config >/dev/null; then fail "pkg-config is missing (scripts/deps.sh installs it)"; fi
flags=$(PKG_CONFIG_LIBDIR=$ROOT/usr/lib/pkgconfig pkg-config --cflags --libs micbridge) || fail "pkg-config does not know micbridge"
# shellcheck disable=SC2086 # the flags are words
cc -Wall -Werror -o "$TMP/wake_host" "$HERE/wake_host.c" $flags -pthread || fail "cannot build the host against the installed library"
LD_LIBRARY_PATH="$ROOT/usr/lib:$BUILD/sim/usb" CORVANE_USB_SIM="$BOARD/usb" \
    "$TMP/wake_host" "$TMP/scene/capture.raw" "$BOARD/capture" >"$TMP/host.log" 2>&1 ||
    fail "no wake-up: $(cat "$TMP/host.log"); the daemon's log ends: $(tail -n 30 "$TMP/daemon.log")"
cat "$TMP/host.log"
grep -q 'wakeup result' "$TMP/daemon.log" || fail "the daemon did not log its wake-up"
echo "board install test: passed"

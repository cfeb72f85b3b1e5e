#!/bin/sh
# Installs the build into a temporary DESTDIR and uses what was installed, as a device maker
# would: builds first_block.c with `pkg-config --cflags --libs micbridge` and again through
# find_package(micbridge), and runs each against the installed corvane_main on a simulated board
# (the libusb stand-in and the virtual cable). Also: a second install changes nothing, and an
# install into a folder that is not writable stops before copying anything.
# usage: install_test.sh BUILD_DIR
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../../../cmake/install_test.sh"
install_test_init install "$1"
chmod 755 "$TMP"  # the user without rights below must reach the locked folder
install_test_install
for f in bin/corvane_main share/corvane/cae.ini include/micbridge/micbridge.h lib/pkgconfig/micbridge.pc \
         lib/cmake/micbridge/micbridgeConfig.cmake lib/libmicbridge.so; do
    [ -e "$ROOT/usr/$f" ] || fail "/usr/$f was not installed"
done
[ "$(readlink "$ROOT/usr/lib/libmicbridge.so")" = libmicbridge.so.1 ] || fail "libmicbridge.so does not name libmicbridge.so.1"
readelf -d "$ROOT/usr/lib/libmicbridge.so.1" | grep -q 'SONAME.*\[libmicbridge.so.1\]' || fail "libmicbridge's soname is not libmicbridge.so.1"
# The stand-ins and tools stay in the build tree.
stray=$(find "$ROOT" -name 'libusb*' -o -name 'gen_cae_ini' -o -name 'corvane_scene_tool' -o -name 'corvane_demo_host' -o -name 'bench_*')
[ -z "$stray" ] || fail "installed what is never installed: $stray"
# Installing again over the same files copies nothing and says so.
DESTDIR=$ROOT cmake --install "$BUILD" --prefix /usr >"$TMP/again.log" || fail "a second install failed"
grep -q '^-- Installing' "$TMP/again.log" && fail "a second install copied files again: $(grep '^-- Installing' "$TMP/again.log")"

# The simulated board runs the installed daemon with the installed cae.ini.
BOARD=$TMP/board
run_on_board() {
    rm -rf "$BOARD"
    mkdir -p "$BOARD/system" "$BOARD/gpio"
    cp "$ROOT/usr/share/corvane/cae.ini" "$BOARD/system/"
    "$BUILD/tools/scene/corvane_scene_tool" "$BOARD" --seconds 4 >/dev/null || fail "cannot write the scene"
    CORVANE_CAPTURE="$BOARD/capture.raw" CORVANE_USB_SIM="$BOARD/usb" CORVANE_GPIO_ROOT="$BOARD/gpio" \
    CORVANE_SYSTEM_DIR="$BOARD/system/" sh -c 'cd "$1" && exec "$2"' daemon "$BOARD" "$ROOT/usr/bin/corvane_main" \
        >"$BOARD/daemon.log" 2>&1 &
    DAEMON=$!
    install_test_wait_cable "$BOARD/daemon.log"
    LD_LIBRARY_PATH="$ROOT/usr/lib:$BUILD/sim/usb" CORVANE_USB_SIM="$BOARD/usb" "$1" >"$TMP/run.log" 2>&1 ||
        fail "$1 against the installed daemon: $(cat "$TMP/run.log"); the daemon's log: $(tail -n 20 "$BOARD/daemon.log")"
    echo "$(basename "$1"): $(cat "$TMP/run.log")"
    kill "$DAEMON"
    wait "$DAEMON" || true
    DAEMON=""
}

# pkg-config sees only the installed micbridge.pc; nothing points into the source or build tree.
if ! command -v pkg-config >/dev/null; then fail "pkg-config is missing (scripts/deps.sh installs it)"; fi
flags=$(PKG_CONFIG_LIBDIR=$ROOT/usr/lib/pkgconfig pkg-config --cflags --libs micbridge) || fail "pkg-config does not know micbridge"
case "$flags" in *"$BUILD"*|*"$HERE"*) fail "pkg-config's flags point into the tree: $flags" ;; esac
cc -Wall -Werror -o "$TMP/first_block" "$HERE/first_block.c" $flags || fail "cannot build against the installed library ($flags)"
run_on_board "$TMP/first_block"

cmake -S "$HERE/consumer" -B "$TMP/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$ROOT/usr" \
      -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$TMP/consumer.log" 2>&1 || fail "find_package(micbridge): $(cat "$TMP/consumer.log")"
ninja -C "$TMP/consumer" >>"$TMP/consumer.log" 2>&1 || fail "cannot build through find_package: $(cat "$TMP/consumer.log")"
run_on_board "$TMP/consumer/first_block"

# A destination that is not writable: a clear message and not one file copied. Root may write
# anywhere, so that user installs as nobody.
LOCKED=$TMP/locked
mkdir -p "$LOCKED"
chmod 555 "$LOCKED"
as_user=""
[ "$(id -u)" -eq 0 ] && as_user="setpriv --reuid=65534 --regid=65534 --clear-groups"
if $as_user cmake --install "$BUILD" --prefix "$LOCKED/usr" >"$TMP/locked.log" 2>&1; then
    fail "an install into a folder that is not writable succeeded"
fi
grep -q "$LOCKED is not a writable folder" "$TMP/locked.log" || fail "no clear message for a folder that is not writable: $(cat "$TMP/locked.log")"
[ -z "$(ls -A "$LOCKED")" ] || fail "a refused install left files behind: $(ls -A "$LOCKED")"
echo "install test: passed"

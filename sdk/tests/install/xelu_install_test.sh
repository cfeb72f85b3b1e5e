#!/bin/sh
# The installed SDK as an application maker uses it: installs the build into a temporary DESTDIR,
# checks libxelu's files (soname, headers in include/xelu, xelu.pc, the CMake package, the default
# model of its VAD in share/xelu), builds the
# SDK sample (with its tester library from the stand-in's source) once with
# `pkg-config --cflags --libs xelu micbridge` and once through find_package(xelu), and runs each
# against the cloud stand-in: the service must answer the audio the sample streams.
# usage: xelu_install_test.sh BUILD_DIR
. "$(dirname "$0")/../../../samples/run/common.sh"
TMP=$(mktemp -d /tmp/corvane-xelu-install.XXXXXX)
samples_init "$1" "$TMP/run"
SOURCE=$(cd "$(dirname "$0")/../../.." && pwd)
ROOT=$TMP/root
cleanup() {
    samples_stop
    rm -rf "$TMP"
}
trap cleanup EXIT
samples_need sim/cloud/cloud_up_sim tools/gen_test_certs/gen_test_certs

DESTDIR=$ROOT cmake --install "$SAMPLES_BUILD" --prefix /usr >"$TMP/install.log" ||
    samples_fail "cmake --install: $(cat "$TMP/install.log")"
for f in include/xelu/xelu_agent.h include/xelu/xelu_message.h include/xelu/xelu_setting.h lib/pkgconfig/xelu.pc \
         lib/cmake/xelu/xeluConfig.cmake lib/cmake/xelu/xeluConfigVersion.cmake lib/libxelu.so; do
    [ -e "$ROOT/usr/$f" ] || samples_fail "/usr/$f was not installed"
done
# The model an unset "res_path" finds: the one the build wrote, beside the library's folder.
cmp -s "$ROOT/usr/share/xelu/metavad.bin" "$SAMPLES_BUILD/share/xelu/metavad.bin" ||
    samples_fail "/usr/share/xelu/metavad.bin is not the VAD model the build wrote"
[ "$(readlink "$ROOT/usr/lib/libxelu.so")" = libxelu.so.1 ] || samples_fail "libxelu.so does not name libxelu.so.1"
readelf -d "$ROOT/usr/lib/libxelu.so.1" | grep -q 'SONAME.*\[libxelu.so.1\]' || samples_fail "libxelu's soname is not libxelu.so.1"
# The stand-ins (the tester library, the cloud service, the speech client) stay in the build tree.
stray=$(find "$ROOT" -name '*XELUTester*' -o -name 'cloud_*sim' -o -name 'librzt*' -o -name 'xelu_sample')
[ -z "$stray" ] || samples_fail "installed what is never installed: $stray"

# pkg-config sees only the installed .pc files; nothing points into the source or build tree.
command -v pkg-config >/dev/null || samples_fail "pkg-config is missing (scripts/deps.sh installs it)"
flags=$(PKG_CONFIG_LIBDIR=$ROOT/usr/lib/pkgconfig pkg-config --cflags --libs xelu micbridge) ||
    samples_fail "pkg-config does not know xelu"
case "$flags" in *"$SAMPLES_BUILD"*|*"$SOURCE"*) samples_fail "pkg-config's flags point into the tree: $flags" ;; esac
S=$SOURCE/samples/xelu_sample
T=$SOURCE/sim/tester
mkdir -p "$TMP/pc"
# shellcheck disable=SC2086 # the flags are words
if ! c++ -std=c++17 -Wall -fPIC -shared -o "$TMP/pc/libXELUTester.so" "$T/xelu_tester.cpp" "$T/file_util.cpp" \
        "$T/audio_player.cpp" "$S/audio_feed_thread.cpp" "$S/mic_recorder.cpp" "$S/demo_listener.cpp" \
        -I"$T" $flags -pthread >"$TMP/pc.log" 2>&1 ||
    ! c++ -std=c++17 -Wall -o "$TMP/pc/xelu_sample" "$S/xelu_main.cpp" -I"$T" -L"$TMP/pc" -lXELUTester \
        $flags -pthread >>"$TMP/pc.log" 2>&1; then
    samples_fail "cannot build the sample with pkg-config ($flags): $(cat "$TMP/pc.log")"
fi

cmake -S "$(dirname "$0")/consumer" -B "$TMP/cm" -G Ninja -DCMAKE_PREFIX_PATH="$ROOT/usr" -DCORVANE_SOURCE="$SOURCE" \
      -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$TMP/cm.log" 2>&1 || samples_fail "find_package(xelu): $(cat "$TMP/cm.log")"
ninja -C "$TMP/cm" >>"$TMP/cm.log" 2>&1 || samples_fail "cannot build the sample through find_package: $(cat "$TMP/cm.log")"

# The tone streamed to the cloud stand-in without a board.
samples_tester_cloud
for built in pc cm; do
    program=$TMP/$built/xelu_sample
    # The installed libxelu and libmicbridge, never the build's.
    libs=$(LD_LIBRARY_PATH="$TMP/$built:$ROOT/usr/lib:$LD_LIBRARY_PATH" ldd "$program")
    echo "$libs" | grep -q "libxelu.so.1 => $ROOT/usr/lib/libxelu.so.1" || samples_fail "$program does not load the installed libxelu: $libs"
    status=0
    (LD_LIBRARY_PATH="$TMP/$built:$ROOT/usr/lib:$LD_LIBRARY_PATH" && export LD_LIBRARY_PATH &&
        SAMPLES_TIMEOUT=60 samples_run "xelu_sample_$built" "$program") || status=$?
    [ "$status" -eq 0 ] || samples_fail "the sample built with $built ended with $status"
    grep -qF 'XELUTester: answered: {"text":"今天天气怎么样"}' "$SAMPLES_LOG/xelu_sample_$built.out" ||
        samples_fail "the sample built with $built got no answer (see $SAMPLES_LOG/xelu_sample_$built.out)"
done
samples_stop
echo "xelu install test: passed"

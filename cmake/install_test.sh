# Sourced by the install tests (ctest -L install), which use a DESTDIR install as its users would:
#
#   . "$SOURCE/cmake/install_test.sh"
#   install_test_init "<name>" "$1"   # BUILD (absolute), TMP (removed at exit), ROOT, fail, the daemon's end
#   install_test_install               # DESTDIR=$ROOT cmake --install $BUILD --prefix /usr
#   ... start a daemon with its output in a log, DAEMON=$! ...
#   install_test_wait_cable "$log"     # until that daemon's virtual cable listens
#
# A daemon started into DAEMON is stopped at exit, whatever ended the test.

install_test_init() {
    set -eu
    INSTALL_TEST_NAME=$1
    BUILD=$(cd "$2" && pwd)
    TMP=$(mktemp -d "/tmp/corvane-$1.XXXXXX")
    ROOT=$TMP/root
    DAEMON=""
    trap install_test_cleanup EXIT
}

install_test_cleanup() {
    if [ -n "$DAEMON" ] && kill -0 "$DAEMON" 2>/dev/null; then kill "$DAEMON"; wait "$DAEMON" || true; fi
    rm -rf "$TMP"
}

fail() {
    echo "$INSTALL_TEST_NAME test: FAILED: $*" >&2
    exit 1
}

install_test_install() {
    DESTDIR=$ROOT cmake --install "$BUILD" --prefix /usr >"$TMP/install.log" ||
        fail "cmake --install: $(cat "$TMP/install.log")"
}

# The cable's socket file appears at bind, before it listens; the daemon writes its USB descriptors
# into the listening cable, so that line of its log is the sign a host may connect.
install_test_wait_cable() {
    tries=0
    while ! grep -q 'wrote strings' "$1"; do
        kill -0 "$DAEMON" 2>/dev/null || fail "the installed daemon ended: $(cat "$1")"
        tries=$((tries + 1))
        [ $tries -lt 400 ] || fail "the installed daemon did not open its cable: $(cat "$1")"
        sleep 0.05
    done
}

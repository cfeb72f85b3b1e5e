#!/bin/sh
# scripts/deps.sh against stand-ins of dpkg, dpkg-query, apt-get and sudo first on PATH (no network,
# nothing installed): silent when nothing is missing; otherwise one line on the terminal and apt-get's
# flood in the log, which is shown, with a clear failure, only when apt-get fails.
# usage: deps_test.sh <path of deps.sh>
set -u
DEPS=$1
WORK=$(mktemp -d "${TMPDIR:-/tmp}/corvane-deps-test.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/bin" "$WORK/tmp"
failures=0
fail() {
    echo "FAILED: $*" | head -n 5 >&2
    failures=$((failures + 1))
}

# FAKE_MISSING: the packages (name or name:arch, as deps.sh asks) reported as not installed.
# FAKE_APT_FAIL: "update" or "install" makes that apt-get command fail. FAKE_CALLS: a record of the calls.
cat >"$WORK/bin/dpkg-query" <<'STUB'
#!/bin/sh
# dpkg-query -W -f=FORMAT PACKAGE...: FORMAT for every package not in FAKE_MISSING (an unqualified
# name is the native amd64 one), a complaint and exit 1 when one is missing.
[ "$1" = -W ] || exit 2
format=${2#-f=}
shift 2
for p; do echo "$p"; done | awk -v missing=" $FAKE_MISSING " -v format="$format" '
    index(missing, " " $0 " ") { print "dpkg-query: no packages found matching " $0 > "/dev/stderr"; bad = 1; next }
    {
        name = $0; arch = "amd64"
        if (i = index($0, ":")) { name = substr($0, 1, i - 1); arch = substr($0, i + 1) }
        out = format
        gsub(/\$\{db:Status-Abbrev\}/, "ii ", out); gsub(/\$\{Package\}/, name, out)
        gsub(/\$\{Architecture\}/, arch, out); gsub(/\\n/, "\n", out)
        printf "%s", out
    }
    END { exit bad }'
STUB
cat >"$WORK/bin/dpkg" <<'STUB'
#!/bin/sh
case "$1" in
--print-architecture) echo amd64 ;;
--print-foreign-architectures) ;;
*) echo "dpkg $*" >>"$FAKE_CALLS" ;;
esac
STUB
cat >"$WORK/bin/apt-get" <<'STUB'
#!/bin/sh
echo "apt-get $*" >>"$FAKE_CALLS"
i=0
while [ $i -lt 300 ]; do
    echo "(Reading database ... $((i / 3))%"
    i=$((i + 1))
done
echo "debconf: delaying package configuration, since apt-utils is not installed" >&2
if [ "$1" = "${FAKE_APT_FAIL:-}" ]; then
    echo "E: Unable to locate package of the stand-in" >&2
    exit 100
fi
STUB
cat >"$WORK/bin/sudo" <<'STUB'
#!/bin/sh
exec "$@"
STUB
chmod +x "$WORK/bin/"*

# run <name> [deps.sh arguments]: runs deps.sh into $WORK/<name>.out, .err and .rc.
run() {
    name=$1
    shift
    : >"$WORK/calls"
    rc=0
    PATH="$WORK/bin:$PATH" TMPDIR="$WORK/tmp" FAKE_CALLS="$WORK/calls" sh "$DEPS" "$@" \
        >"$WORK/$name.out" 2>"$WORK/$name.err" || rc=$?
    echo "$rc" >"$WORK/$name.rc"
}
log_of() { sed -n 's/.*(log: \(.*\))$/\1/p' "$WORK/$1.out"; }

# Everything installed: nothing printed, apt-get never asked.
FAKE_MISSING="" run none
[ "$(cat "$WORK/none.rc")" = 0 ] || fail "nothing missing: exit $(cat "$WORK/none.rc")"
[ ! -s "$WORK/none.out" ] && [ ! -s "$WORK/none.err" ] || fail "nothing missing: something was printed"
[ ! -s "$WORK/calls" ] || fail "nothing missing: apt-get or dpkg was called: $(cat "$WORK/calls")"

# Two missing: one line names them and the log; the flood stays in the log.
FAKE_MISSING="libsimde-dev ccache" run two
[ "$(cat "$WORK/two.rc")" = 0 ] || fail "two missing: exit $(cat "$WORK/two.rc")"
[ "$(wc -l <"$WORK/two.out")" -eq 1 ] && [ ! -s "$WORK/two.err" ] ||
    fail "two missing: more than one line: $(cat "$WORK/two.out" "$WORK/two.err")"
grep -q "^deps: installing 2 Debian packages .*: libsimde-dev ccache (log: .*)$" "$WORK/two.out" ||
    fail "two missing: unexpected line: $(cat "$WORK/two.out")"
log=$(log_of two)
[ -f "$log" ] && [ "$(grep -c 'Reading database' "$log")" -eq 600 ] && grep -q "debconf" "$log" ||
    fail "two missing: apt-get's output is not in the log ($log)"
grep -qx "apt-get install -y -qq libsimde-dev ccache" "$WORK/calls" ||
    fail "two missing: not installed as asked: $(cat "$WORK/calls")"

# The ARM list: architecture-qualified names, the foreign architectures added first.
FAKE_MISSING="qemu-user libc6:armhf" run arm --arm
[ "$(cat "$WORK/arm.rc")" = 0 ] || fail "--arm: exit $(cat "$WORK/arm.rc")"
grep -q "^deps: installing 2 Debian packages .*: qemu-user libc6:armhf (log: .*)$" "$WORK/arm.out" ||
    fail "--arm: unexpected line: $(cat "$WORK/arm.out")"
grep -qx "dpkg --add-architecture armhf" "$WORK/calls" && grep -qx "dpkg --add-architecture arm64" "$WORK/calls" ||
    fail "--arm: the foreign architectures were not added: $(cat "$WORK/calls")"

# A failing apt-get: a clear failure with the log's end, and deps.sh fails.
for step in update install; do
    FAKE_MISSING="libsimde-dev" FAKE_APT_FAIL=$step run "fail_$step"
    [ "$(cat "$WORK/fail_$step.rc")" != 0 ] || fail "failing $step: deps.sh succeeded"
    grep -q "^deps: FAILED: apt-get $step.* (exit 100)" "$WORK/fail_$step.err" ||
        fail "failing $step: no failure line: $(cat "$WORK/fail_$step.err")"
    grep -q "E: Unable to locate package" "$WORK/fail_$step.err" ||
        fail "failing $step: the log's end is not shown"
    [ "$(grep -c 'Reading database' "$WORK/fail_$step.err")" -lt 300 ] ||
        fail "failing $step: the whole flood was shown rather than its end"
    grep -q "$(log_of "fail_$step")" "$WORK/fail_$step.err" || fail "failing $step: the log is not named"
    [ "$step" = update ] && grep -q "^apt-get install" "$WORK/calls" && fail "failing update: install was tried after it"
done

[ "$failures" -eq 0 ] || exit 1
echo "deps.sh: all cases passed"

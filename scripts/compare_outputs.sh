#!/bin/sh
# Compares what the products of two builds put out, byte for byte, on the same deterministic inputs:
# for a change that must not change any output (a build, link or export change). Each build's
# products are run twice, so that what varies between two runs of one build (threads interleaving,
# wall-clock times, random keys) is seen, and only the part that does not vary is compared.
#   demo/      scripts/demo.sh (of this checkout) on the build: its scene, the board's streams
#              (denoised.wav, raw.pcm), the measures and the picture
#   engine/    the engine (tools/cae_run/cae_ini_run, compiled from this checkout against each build's
#              engine libraries) with the demo's cae.ini and default neural model on five scenes of
#              the inputs (double talk, noise with reverberation, echo alone, alternating talkers, the
#              wake scene), and cae_run's own run with its synthetic network
#   wake/      corvane_main at twice real time on the wake scene (the keyword ten times), the host
#              kws_board_host: its notifications (beam, angle) and the daemon's decisions (frames, scores)
#   sdk/       xelu_sample without a board (the tester's agent session: wake, two seconds of a tone,
#              the answer, its synthesis) against sim/cloud's cloud_up_sim recording what reached it
#              (CLOUD_UP_SIM_RECORD): the requests, the WebSocket frames, the data messages decoded
#              with protoc; what the application got (its events, results and played synthesis)
# The inputs (the keyword spoken by speech_synth, the scenes, certificates) are written by the first
# build's tools; the second build's tools write them again and are compared too.
# Left out of the comparison, by design not repeatable: the test certificates (new keys each time;
# both builds use the first's); in the SDK's messages the wake_id (the wake-up's wall-clock time and
# random digits), the size of the frame that carries it (compressed and sealed with it) and the
# seconds since the channel was registered in the session id, the WebSocket key (random by
# protocol), ports; in the SDK's local cache the uptime stamp ssb_mt; in logs times, process and
# thread ids, pointers, the order of lines of different threads (logs are compared as sorted
# lines), the beams' powers and the rival direction at a wake-up (read from what the engine's thread
# has reached by then), queue high-water lines and the host's leaving; the demo's and the host's
# "dev is NULL" lines (a race; the demo's are counted apart).
# usage: scripts/compare_outputs.sh BEFORE_BUILD AFTER_BUILD [WORK]
#        (CLOUD_UP_SIM: a cloud_up_sim with CLOUD_UP_SIM_RECORD, by default this checkout's build/)
# Each build needs the programs listed below (all of `ninja` builds them). About five minutes. Prints a table (output, sha256 of each
# build, identical or not) and ends with 1 when an output that repeats within each build differs
# between them.
set -eu
[ $# -ge 2 ] || { echo "usage: $0 BEFORE_BUILD AFTER_BUILD [WORK]" >&2; exit 2; }
HERE=$(cd "$(dirname "$0")/.." && pwd)
BEFORE=$(cd "$1" && pwd)
AFTER=$(cd "$2" && pwd)
WORK=${3:-$(mktemp -d /tmp/compare-outputs.XXXXXX)}
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)
CLOUD=${CLOUD_UP_SIM:-$HERE/build/sim/cloud/cloud_up_sim}
PY=/usr/bin/python3
PROTO=$HERE/sdk/net/protocol/pbtp

fail() {
    echo "compare_outputs: FAILED: $*" >&2
    exit 1
}
[ -x "$CLOUD" ] || fail "$CLOUD is not built (ninja -C build cloud_up_sim)"
for b in "$BEFORE" "$AFTER"; do
    for f in board/app/corvane_main tools/scene/corvane_scene_tool tools/gen_cae_ini/gen_cae_ini \
             tools/demo/corvane_demo_host sim/usb/libusb-1.0.so.0 board/cae/nn/aes_default.bin \
             tools/speech_synth/speech_synth board/app/ivw_res/keyword.irf tools/cae_run/cae_run \
             tools/train_kws/kws_board_host tools/gen_test_certs/gen_test_certs \
             samples/xelu_sample/xelu_sample sim/tester/libXELUTester.so; do
        [ -e "$b/$f" ] || fail "$b/$f is not built"
    done
done

# cae_ini_run of this checkout, linked as the build links cae_run (its engine libraries).
engine_driver() {
    libs=$(ninja -C "$1" -t commands tools/cae_run/cae_run | tail -1 | sed -e 's/.* -o tools\/cae_run\/cae_run //' -e 's/ && :$//')
    (cd "$1" && c++ -O2 -std=c++17 -I"$HERE/board/cae/include" "$HERE/tools/cae_run/cae_ini_run.cpp" -o "$2" $libs) ||
        fail "cae_ini_run does not build against $1"
}

# inputs BUILD DIR: the keyword, the scenes, cae_run's scene, certificates and the tone, by BUILD's tools.
inputs() {
    b=$1
    d=$2
    mkdir -p "$d/certs" "$d/wake_scene"
    printf '你好科瓦\n' >"$d/said.txt"
    "$b/tools/speech_synth/speech_synth" cmn-latn-pinyin+m7 160 45 "$d/said.txt" "$d/said" >/dev/null
    "$PY" -c 'import sys, wave
w = wave.open(sys.argv[2], "wb"); w.setnchannels(1); w.setsampwidth(2); w.setframerate(16000)
w.writeframes(open(sys.argv[1], "rb").read()); w.close()' "$d/said_0.raw" "$d/said.wav"
    scene() {
        mkdir -p "$d/$1"
        out=$1
        shift
        "$b/tools/scene/corvane_scene_tool" "$d/$out" "$@" >/dev/null
    }
    scene scenes/double_talk --seconds 20 --angle 120 --layout stretches --spoken "$d/said.wav"
    scene scenes/noise_reverb --angle 240 --layout pattern --spoken "$d/said.wav" --repeat 3 --snr 5 --t60 0.4 --seed 7
    scene scenes/echo_only --layout pattern --spoken "$d/said.wav" --repeat 3 --source loudspeaker --echo-db 6 --seed 3
    scene scenes/alternating --seconds 12 --angle 60 --layout alternating --snr 10 --seed 5
    # 21.2 s: the wake-word thread logs its timing once, after 20 s of audio
    scene wake_scene --angle 300 --layout pattern --spoken "$d/said.wav" --repeat 10 --snr 10 --t60 0.3 --seed 11
    "$b/tools/cae_run/cae_run" scene "$d/cae_run_scene.f32" 10
    "$b/tools/gen_test_certs/gen_test_certs" "$d/certs" >/dev/null
    "$PY" -c '
import math, struct, sys
sys.stdout.buffer.write(b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * 440 * n / 16000))) for n in range(32000)))
' >"$d/xelu_test.pcm"
}

# Waits until the test `$1` (a shell command) holds, at most $2 tenths of a second.
wait_until() {
    i=0
    while ! sh -c "$1" 2>/dev/null; do
        i=$((i + 1))
        [ "$i" -lt "$2" ] || return 1
        sleep 0.1
    done
}

# produce BUILD OUT: every product of BUILD on the inputs in $WORK/in.
produce() {
    b=$1
    o=$2
    in=$WORK/in
    rm -rf "$o"
    mkdir -p "$o/engine" "$o/wake/board/system" "$o/wake/board/gpio" "$o/sdk/samples/bin" "$o/sdk/samples/audio" "$o/sdk/wire"
    res=$b/board/app/ivw_res

    CORVANE_DEMO_PACE=4 sh "$HERE/scripts/demo.sh" "$b" "$o/demo" >"$o/demo.stdout" 2>&1 || fail "the demo of $b (see $o/demo.stdout)"

    cp "$b/board/cae/nn/aes_default.bin" "$o/engine/aes_default.bin"
    "$b/tools/gen_cae_ini/gen_cae_ini" "$o/engine/cae.ini" nChiefBeam=2 aes_model="$o/engine/aes_default.bin" >/dev/null
    for s in "$in"/scenes/* "$in/wake_scene"; do
        "$o/../cae_ini_run" "$o/engine/cae.ini" "$s/capture.raw" "$o/engine/$(basename "$s").s16" >"$o/engine/$(basename "$s").log" 2>&1 ||
            fail "the engine of $b on $s"
    done
    # Made from the default settings, whose model file is not there, cae_run's engine says so.
    "$b/tools/cae_run/cae_run" run "$in/cae_run_scene.f32" "$o/engine/cae_run_synthetic_net.s16" \
        >"$o/engine/cae_run_synthetic_net.log" 2>&1

    w=$o/wake/board
    cp "$res/mlp.bin" "$res/filler.txt" "$res/keyword.irf" "$res/gram.bin" "$w/system/"
    cp "$res/ivw_g.cfg" "$w/"
    cp "$b/board/cae/nn/aes_default.bin" "$w/system/aes_default.bin"
    "$b/tools/gen_cae_ini/gen_cae_ini" "$w/system/cae.ini" aes_model="$w/system/aes_default.bin" >/dev/null
    (cd "$w" && CORVANE_CAPTURE="$in/wake_scene/capture.raw" CORVANE_CAPTURE_PACE=2 CORVANE_USB_SIM="$w/usb" \
        CORVANE_GPIO_ROOT="$w/gpio" CORVANE_SYSTEM_DIR="$w/system/" exec "$b/board/app/corvane_main") >"$o/wake/daemon.log" 2>&1 &
    daemon=$!
    wait_until "test -S '$w/usb'" 300 || fail "the daemon of $b did not come up (see $o/wake/daemon.log)"
    mkfifo "$o/wake/host_in"
    (LD_LIBRARY_PATH="$b/sim/usb" CORVANE_USB_SIM="$w/usb" exec "$b/tools/train_kws/kws_board_host" \
        <"$o/wake/host_in" >"$o/wake/host.out" 2>&1) &
    host=$!
    exec 8>"$o/wake/host_in"
    # Every frame through the wake-word thread, the last keyword's decision, then every notification.
    wait_until "grep -q 'ivw thread 20000ms, consume' '$o/wake/daemon.log'" 1200 || fail "the daemon of $b did not finish the scene"
    sleep 2
    echo sync >&8
    wait_until "grep -q '^SYNC' '$o/wake/host.out'" 300 || fail "the host of $b got no answer to its beam query"
    exec 8>&-
    wait "$host" || true
    kill "$daemon" 2>/dev/null || true
    wait "$daemon" 2>/dev/null || true
    # A daemon that cannot keep up drops frames: its streams and wake-ups would then differ by load.
    for l in "$o/demo/out/daemon.log" "$o/wake/daemon.log"; do
        if grep -q "queue message has readched its limit" "$l"; then
            fail "the daemon of $b dropped frames (see $l): the machine is too busy for real-time runs"
        fi
    done
    grep -oE "wakeUpCurrentFrame:-?[0-9]+, ivw_pcm_index=-?[0-9]+|max_score -?[0-9]+,-?[0-9]+,-?[0-9]+" \
        "$o/wake/daemon.log" >"$o/wake/decisions.txt" || true

    c=$o/sdk
    cp "$in/xelu_test.pcm" "$c/samples/audio/"
    mkfifo "$c/cloud_in"
    CLOUD_UP_SIM_RECORD=$c/wire "$CLOUD" "$in/certs/server.pem" "$in/certs/server.key" "$c/port" <"$c/cloud_in" >"$c/cloud.log" 2>&1 &
    cloud=$!
    exec 9>"$c/cloud_in"
    wait_until "test -s '$c/port'" 300 || fail "the cloud stand-in wrote no port"
    (cd "$c/samples/bin" && XELU_TESTER_PORT=$(cat "$c/port") XELU_TESTER_CA="$in/certs/ca.pem" \
        XELU_TESTER_AUDIO=../audio/xelu_test.pcm exec timeout 120 "$b/samples/xelu_sample/xelu_sample") >"$c/xelu_sample.out" 2>&1 ||
        fail "xelu_sample of $b (see $c/xelu_sample.out)"
    exec 9>&-
    wait "$cloud" || true
    [ -e "$c/wire/http.txt" ] || fail "$CLOUD recorded nothing: it needs CLOUD_UP_SIM_RECORD"
    for m in "$c"/wire/msg*.bin; do
        echo "=== $(basename "$m")"
        protoc --decode=XELUDataMsg.XELUCSMsg -I "$PROTO" "$PROTO/XELUDataMsg.proto" <"$m"
    done >"$c/wire/messages.txt"
    rm -f "$c"/wire/msg*.bin "$c/port" "$c/cloud_in" "$o/wake/host_in"
    normalise "$o"
}

# normalise OUT: OUT/repeatable/ holds the part of each varying output that a run repeats.
normalise() {
    o=$1
    n=$o/repeatable
    mkdir -p "$n"
    p() { sed "s#$o#<RUN>#g" "$1"; }
    p "$o/demo.stdout" | grep -v "^dev is NULL$" >"$n/demo.stdout" || true
    grep -v "^dev is NULL$" "$o/wake/host.out" >"$n/wake.host.out" || true
    # The beams' powers and the directions' rival peak at a wake-up are read from what the engine's
    # thread has reached by then, which depends on the threads' timing; the host leaving is seen at a
    # time of its own; a queue's high-water line depends on the machine's load.
    for l in demo/out/daemon.log wake/daemon.log; do
        p "$o/$l" | grep -vE "Clean up fineshed|Recovering connect|queue element num" |
            sed -E 's/0x[0-9a-f]{6,}/<PTR>/g; s/[0-9]+ ?ms\b/<N>ms/g; s/-?[0-9]+\.[0-9]+/<F>/g; s/rival [0-9]+/rival <N>/' | sort >"$n/$(echo "$l" | tr / .).sorted"
    done
    # The session id carries the seconds since the channel was registered (the stand-in's chid "c1").
    masks='s/(wake_id\\?":\\?")[0-9a-f]+/\1<WAKE_ID>/g; s/"c1[0-9a-f]{8}/"c1<SECONDS>/g; s/(cloud.test:)[0-9]+/\1<PORT>/g'
    sed -E "$masks" "$o/sdk/wire/messages.txt" >"$n/sdk.messages.txt"
    awk 'FNR == NR { if (/^=== msg/) m = substr($2, 4, 3) + 0; if (/wake_id/) w[m] = 1; next }
         FNR in w { $1 = "<N>" } { print }' "$o/sdk/wire/messages.txt" "$o/sdk/wire/ws_frames.txt" >"$n/sdk.ws_frames.txt"
    sed -E 's/^(Sec-WebSocket-Key:).*/\1 <KEY>/; s/(cloud.test:)[0-9]+/\1<PORT>/' "$o/sdk/wire/ws_heads.txt" >"$n/sdk.ws_heads.txt"
    "$PY" -c 'import sys; print(bytes(b ^ 0x5a for b in open(sys.argv[1], "rb").read()).decode())' \
        "$o"/sdk/samples/bin/rzt/*/local/local.cache | sed -E 's/"ssb_mt":"[0-9]+"/"ssb_mt":"<UPTIME_MS>"/' >"$n/sdk.local.cache"
    # The SDK's log file: records of "[time] [process] [thread] text##end##" after a binary head.
    tr -d '\000' <"$o/sdk/samples/tmp/xelu/log/log_map" | sed 's/##end##/\n/g' | grep -a '\[P0x' |
        LC_ALL=C sed -E "s#$o#<RUN>#g; s/^.*\[[0-9\/: ]+\] \[P0x[0-9a-f]+\] \[T0x[0-9a-f]+\]/[<TIME> <PID> <TID>]/; $masks" |
        sort >"$n/sdk.log.sorted"
}

# Outputs compared through their repeatable part only, and the certificates (new keys each time).
RAW='^(demo.stdout|demo/out/daemon.log|wake/daemon.log|wake/host.out|sdk/wire/(messages|ws_frames|ws_heads).txt|sdk/samples/bin/rzt/.*/local.cache|sdk/samples/tmp/xelu/log/log_map|sdk/cloud.log|certs/.*)$'
# hashes OUT: "sha path" of every file, run folder paths written as <RUN> in texts.
hashes() {
    (cd "$1" && find . -type f | sed 's#^\./##' | grep -vE "$RAW" | sort | while read -r f; do
        case "$f" in
            *.txt | *.log | *.out | *.stdout | *.ini | *.cfg | *.sorted) h=$(sed "s#$1#<RUN>#g" "$f" | sha256sum) ;;
            *) h=$(sha256sum <"$f") ;;
        esac
        echo "${h%% *} $f"
    done)
}

echo "compare_outputs: the drivers, the inputs ($WORK)"
# B/ and A/: the two builds' runs (names of one length, as the run folder shows in what the SDK sends)
mkdir -p "$WORK/B" "$WORK/A"
engine_driver "$BEFORE" "$WORK/B/cae_ini_run"
engine_driver "$AFTER" "$WORK/A/cae_ini_run"
rm -rf "$WORK/in" "$WORK/in_after"
inputs "$BEFORE" "$WORK/in"
inputs "$AFTER" "$WORK/in_after"
hashes "$WORK/in" >"$WORK/in.sha"
hashes "$WORK/in_after" >"$WORK/in_after.sha"
for run in 1 2; do
    echo "compare_outputs: run $run of each build"
    produce "$BEFORE" "$WORK/B/r$run"
    produce "$AFTER" "$WORK/A/r$run"
done
for t in B A; do
    for run in 1 2; do
        hashes "$WORK/$t/r$run" >"$WORK/$t/r$run.sha"
    done
done

# One row per output: identical, different, or varying from run to run (then see repeatable/).
"$PY" - "$WORK" <<'PY'
import sys
work = sys.argv[1]
def load(p):
    return dict(reversed(l.split(" ", 1)) for l in open(p).read().splitlines())
b1, b2, a1, a2 = (load("%s/%s.sha" % (work, n)) for n in ("B/r1", "B/r2", "A/r1", "A/r2"))
ins, ins_after = load(work + "/in.sha"), load(work + "/in_after.sha")
rows, differ = [], 0
for f in sorted(set(ins) | set(ins_after)):
    x, y = ins.get(f, "-"), ins_after.get(f, "-")
    rows.append(("inputs/" + f, x, y, "yes" if x == y else "NO"))
    differ += x != y
for f in sorted(set(b1) | set(a1)):
    x, y = b1.get(f, "-"), a1.get(f, "-")
    if b1.get(f) != b2.get(f) or a1.get(f) != a2.get(f):
        same = "varies between runs" + (" (repeatable/ compared)" if not f.startswith("repeatable/") else "")
    else:
        same = "yes" if x == y else "NO"
        differ += x != y
    rows.append((f, x, y, same))
print("| output | BEFORE sha256 | AFTER sha256 | identical |")
print("|---|---|---|---|")
for f, x, y, same in rows:
    print("| %s | %s | %s | %s |" % (f, x[:16], y[:16], same))
print("\ncompare_outputs: %d outputs differ" % differ)
for name in ("B/r1", "B/r2", "A/r1", "A/r2"):
    print("compare_outputs: %s: %d 'dev is NULL' lines in the demo's output" %
          (name, open("%s/%s/demo.stdout" % (work, name), errors="replace").read().splitlines().count("dev is NULL")))
sys.exit(1 if differ else 0)
PY

#!/usr/bin/python3
"""Misses of the wake word by minute since the array engine started and by the talker's level.

  kws_session_report.py WORK --build BUILD [--set tune|measure] [--sessions N] [--minutes M] [--t60 S] [--snr DB]
                        [--levels -40,-32,-24,-15] [--cae KEY=VALUE,...] [--jobs J] [--label TEXT]

Voices, rates, pitches and seeds come from one set of kws_split.py (--set): choose a setting on "tune" (what
this benchmark always drew: the trainer's held-out test voices, kws_report.py's rates and pitches, the same
seeds), report it on "measure" (the default: what no trainer and no earlier run used).

One session is one array engine's life, as a daemon's from its start: the set's talkers (kws_report.py's)
say the keyword again and again, two times 1 s apart per scene (tools/scene,
pattern layout), scene after scene for M minutes, from one angle in one room (T60, diffuse noise at
the SNR). The engine's two steps make the beam facing the talker and the wake-word engine listens to it
(ivw_wake_driver with the chief beam: the board's chain faster than real time, one instance instead of
the daemon's three). Sessions differ in angle, voice order and noise. Each session is played at each
level: the capture is scaled so that the keyword's rms at microphone 0 (speech and noise over the
keyword's span) is that many dBFS (16-bit full scale).

A keyword is hit by a wake-up starting within 0.5 s of it. Prints misses per minute (--bin seconds) since start and per
level with 95 % Wilson intervals; the raw results in WORK/session_<label>.json. A benchmark: never run
by the tests.
"""
import argparse
import concurrent.futures as cf
import json
import math
import os
import random
import re
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "gen_ivw_res"))
import gen_ivw_res  # noqa: E402
import kws_report  # noqa: E402
import kws_split  # noqa: E402
import train_kws  # noqa: E402

RATE = 16000
CHANNELS = 8
BLOCK_FRAMES = 512
ANGLES = (0, 60, 120, 180, 240, 300)


def wilson(k, n, z=1.96):
    """95 % Wilson interval of a share k/n, in percent."""
    if n == 0:
        return float("nan"), float("nan")
    p = k / n
    d = 1 + z * z / n
    c = (p + z * z / (2 * n)) / d
    h = z * math.sqrt(p * (1 - p) / n + z * z / (4 * n * n)) / d
    return 100 * max(0.0, c - h), 100 * min(1.0, c + h)


def cell(k, n):
    lo, hi = wilson(k, n)
    return "%.1f %% (%d/%d) [%.0f-%.0f]" % (100.0 * k / n, k, n, lo, hi) if n else "-"


def session_capture(build, work, s, wavs, minutes, t60, snr, set_name):
    """Session s's capture (int32 frames, 8 channels) at the scene tool's level, its keywords' places
    (first and last sample) and the talker's angle; kept in WORK/sessions for the next run."""
    key = os.path.join(work, "sessions", "s%d_%gmin_t%g_snr%g%s" % (s, minutes, t60, snr,
                                                                     "" if set_name == "tune" else "_" + set_name))
    if os.path.exists(key + ".json"):
        kept = json.load(open(key + ".json"))
        return np.load(key + ".npy"), [tuple(p) for p in kept["places"]], kept["angle"]
    cap, places, angle = make_session(build, work, s, wavs, minutes, t60, snr, set_name)
    os.makedirs(os.path.dirname(key), exist_ok=True)
    tmp = "%s.%d" % (key, os.getpid())
    np.save(tmp + ".npy", cap)
    os.replace(tmp + ".npy", key + ".npy")
    with open(tmp, "w") as f:
        json.dump({"places": places, "angle": angle}, f)
    os.replace(tmp, key + ".json")
    return cap, places, angle


def make_session(build, work, s, wavs, minutes, t60, snr, set_name):
    rng = random.Random(kws_split.seed(set_name, 100 + s))
    angle = ANGLES[s % len(ANGLES)]
    parts, places, frames = [], [], 0
    k = 0
    while frames < minutes * 60 * RATE:
        wav = wavs[rng.randrange(len(wavs))]
        d = os.path.join(work, "scene_%d_%d_%d" % (os.getpid(), s, k))
        os.makedirs(d, exist_ok=True)
        subprocess.run([os.path.join(build, "tools/scene/corvane_scene_tool"), d, "--layout", "pattern", "--spoken",
                        wav, "--repeat", "2", "--snr", str(snr), "--t60", str(t60), "--angle", str(angle), "--seed",
                        str(kws_split.seed(set_name, 1 + 1000 * s + k))], check=True, stdout=subprocess.DEVNULL)
        cap = np.fromfile(os.path.join(d, "capture.raw"), dtype="<i4").reshape(-1, CHANNELS)
        for line in open(os.path.join(d, "pattern_at.txt")):
            start_ms, ms = (int(v) for v in line.split())
            places.append((frames + start_ms * RATE // 1000, frames + (start_ms + ms) * RATE // 1000))
        for f in os.listdir(d):
            os.remove(os.path.join(d, f))
        os.rmdir(d)
        parts.append(cap)
        frames += cap.shape[0]
        k += 1
    cap = np.concatenate(parts)
    cap = cap[:cap.shape[0] // BLOCK_FRAMES * BLOCK_FRAMES]
    return cap, [p for p in places if p[1] <= cap.shape[0]], angle


def keyword_dbfs(cap, places):
    """rms at microphone 0 over the keywords' spans, dBFS on the 16-bit scale."""
    x = np.concatenate([cap[a:b, 0] for a, b in places]).astype(np.float64) / 65536.0
    return 20 * math.log10(math.sqrt(np.mean(x * x)) / 32768.0)


def run(build, res, work, name, cap, beam, cae):
    path = os.path.join(work, name + ".raw")
    cap.astype("<i4").tofile(path)
    out = subprocess.run([os.path.join(build, "board/ivw/dec/tests/ivw_wake_driver"), res, path, str(beam)] + cae,
                         check=True, capture_output=True, text=True, errors="replace").stdout
    os.remove(path)
    found = []
    for line in out.splitlines():
        m = re.search(r'"istart":(-?\d+)', line) if line.startswith("WAKE ") else None
        if m:
            found.append(int(m.group(1)) * 10 * RATE // 1000)
    return found


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("work")
    ap.add_argument("--build", required=True)
    ap.add_argument("--set", default="measure", choices=kws_split.BENCH_SETS,
                    help="the material (kws_split.py): tune to choose settings on, measure to report")
    ap.add_argument("--sessions", type=int, default=6)
    ap.add_argument("--minutes", type=float, default=3.0)
    ap.add_argument("--t60", type=float, default=0.6)
    ap.add_argument("--snr", type=float, default=10.0)
    ap.add_argument("--levels", default="-24")
    ap.add_argument("--utterances", type=int, default=2, help="keyword utterances per talker voice")
    ap.add_argument("--cae", default="", help="KEY=VALUE,... of cae.ini in place of the board's")
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--label", default="run")
    ap.add_argument("--bin", type=float, default=60.0, help="seconds per column of the table")
    args = ap.parse_args()
    t0 = time.time()
    work = os.path.abspath(args.work)
    build = os.path.abspath(args.build)
    os.makedirs(work, exist_ok=True)
    res = os.path.join(work, "res")
    if not os.path.exists(os.path.join(res, "mlp.bin")):
        gen_ivw_res.write_speech(res)
    synth = os.path.join(build, "tools/speech_synth/speech_synth")
    rng = random.Random(kws_split.seed(args.set, 7))  # kws_report.py's voices, rates and pitches
    wavs = []
    for v, u, rate, pitch in kws_report.keyword_draws(rng, kws_report.talkers(args.set), args.utterances, args.set):
        path = os.path.join(work, "kw", "%s_%d.wav" % (v, u))
        if not os.path.exists(path):
            (raw, _, _), = train_kws.synth(synth, train_kws.ZH_VOICE + "+" + v, rate, pitch,
                                           [gen_ivw_res.SPEECH_KEYWORD], os.path.join(work, "kw", "%s_%d" % (v, u)))
            kws_report.write_wav(path, kws_report.read_raw(raw))
        wavs.append(path)
    levels = [float(v) for v in args.levels.split(",")]
    cae = [v for v in args.cae.split(",") if v]

    def one(s):
        cap, places, angle = session_capture(build, work, s, wavs, args.minutes, args.t60, args.snr, args.set)
        base = keyword_dbfs(cap, places)
        rows = []
        for lv in levels:
            g = 10 ** ((lv - base) / 20.0)
            scaled = np.clip(np.round(cap.astype(np.float64) * g), -2 ** 31, 2 ** 31 - 1).astype(np.int32)
            found = run(build, res, work, "s%d_%g_%s" % (s, lv, args.label), scaled, angle // 60, cae)
            for a, b in places:
                hit = any(a - RATE // 2 <= f <= b + RATE // 2 for f in found)
                rows.append((s, lv, a / RATE, hit))
        return rows

    with cf.ThreadPoolExecutor(args.jobs) as ex:
        rows = [r for rs in ex.map(one, range(args.sessions)) for r in rs]
    with open(os.path.join(work, "session_%s.json" % args.label), "w") as f:
        json.dump({"args": vars(args), "rows": rows}, f)
    bins = int(math.ceil(args.minutes * 60 / args.bin))
    print("%s (%s set): T60 %g s, SNR %g dB, %d sessions of %g min, cae %s" % (
        args.label, args.set, args.t60, args.snr, args.sessions, args.minutes, " ".join(cae) or "as shipped"))
    print("| level dBFS | " + " | ".join("misses %g-%g s" % (m * args.bin, (m + 1) * args.bin) for m in range(bins)) +
          " | all |")
    print("|---" * (bins + 2) + "|")
    for lv in levels:
        cells = []
        for m in list(range(bins)) + [None]:
            got = [r for r in rows if r[1] == lv and (m is None or m * args.bin <= r[2] < (m + 1) * args.bin)]
            cells.append(cell(sum(1 for r in got if not r[3]), len(got)))
        print("| %g | %s |" % (lv, " | ".join(cells)))
    print("\n%.0f s" % (time.time() - t0))


if __name__ == "__main__":
    main()

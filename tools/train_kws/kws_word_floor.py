#!/usr/bin/python3
"""Chooses the floor on the mean state score of each of the keyword's last syllables (the keyword's own word
tests in keyword.irf, "syllable_floor N FLOOR" in kws_decoder.settings) from the trainer's own voices and
near-miss texts.

  kws_word_floor.py WORK --build BUILD [--model DIR] [--floors F,F,...] [--counts N,N] [--jobs J]
                    [--utterances U] [--near-voices V] [--reuse]

The keyword's path through the decoder completes on its confidence over all its states, so a text that
says the first syllables of the keyword well and the last one not at all can wake the board. The floor
asks every one of the last N syllables for a mean state score above it (the decoder counts the last state's
mean in with each syllable's own). This plays, through the chain kws_report.py measures (tools/scene, the
array engine's beam facing the talker, the wake-word engine with the model's resources and its second check
as shipped):
  - the keyword said by the training and validation voices (train_kws.py's splits) at drawn rates and
    pitches outside the held-out bands, half of them slow (80-130 words per minute), each in a room at
    20 / 10 / 5 dB SNR;
  - the near-miss texts for training (near_miss/train, never near_miss/bench), each said by --near-voices
    training voices;
and counts, for each floor and N, the keywords that no longer wake and the near-miss lines that still
do. The test voices and the benchmark's near-miss texts are never used. It prints the tables and the
floor it would choose for each N: the highest of the grid that loses at most MAX_LOST of the keywords
woken without a floor (the share of keywords the second check may judge false, train_kws_conf.py). The
choice is written by hand into the model's kws_decoder.settings (read by gen_ivw_res.py speech). A
measurement: never run by the tests.
"""
import argparse
import concurrent.futures as cf
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "gen_ivw_res"))
import gen_ivw_res  # noqa: E402
import kws_board_report  # noqa: E402
import kws_report  # noqa: E402
import train_kws  # noqa: E402

SEED = 20261216
SNRS = (20, 10, 5)
T60S = (0.2, 0.3, 0.4, 0.5, 0.6)
SLOW = (80, 130)
MAX_LOST = 0.01


def keyword_file(res, model_dir, floor):
    """Writes res/keyword.irf: the model's keyword with the floor (N, F) on its last N syllables, or none."""
    conf = gen_ivw_res.speech_confidence_of(gen_ivw_res.SPEECH_KEYWORD, model_dir)
    with open(os.path.join(res, "keyword.irf"), "wb") as f:
        f.write(gen_ivw_res.speech_keyword(gen_ivw_res.SPEECH_KEYWORD, gen_ivw_res.SPEECH_CM, model_dir, conf, floor))


def variant(res, model_dir, floor, count):
    """A copy of the resources in res whose keyword has the floor on its last count syllables (0: none)."""
    out = "%s_f%d_n%d" % (res, floor, count) if count else res + "_off"
    if os.path.isdir(out):
        return out
    shutil.copytree(res, out)
    keyword_file(out, model_dir, (count, floor) if count else None)
    return out


def wake_ms(build, res, audio, beam=None, beam_out=None):
    """The starts (ms) of the wake-ups of one run of the driver."""
    cmd = [os.path.join(build, "board/ivw/dec/tests/ivw_wake_driver"), res, audio]
    if beam is not None:
        cmd += [str(beam), "beam=" + beam_out]
    with tempfile.TemporaryDirectory() as d:
        out = subprocess.run(cmd, cwd=d, check=True, capture_output=True, text=True, errors="replace").stdout
    return [int(m.group(1)) * 10 for m in re.finditer(r'^WAKE .*?"istart":(-?\d+),', out, re.M)]


def said(synth, work, voice, rate, pitch, text, name):
    (raw, _, _), = train_kws.synth(synth, train_kws.ZH_VOICE + "+" + voice, rate, pitch, [text],
                                   os.path.join(work, "wav", name))
    wav = raw[:-4] + ".wav"
    kws_report.write_wav(wav, kws_report.read_raw(raw))
    return wav


def trials(synth, work, utterances, near_voices):
    """(name, kind, wav, rate, snr, t60, angle, seed): kind "keyword" or a near-miss category."""
    rng = random.Random(SEED)
    out = []
    for v in train_kws.TRAIN_VARIANTS + train_kws.VALID_VARIANTS:
        for u in range(utterances):
            span = SLOW if u % 2 == 0 else train_kws.RATES
            rate = train_kws.draw_outside(rng, span, train_kws.HELD_OUT_RATES)
            pitch = train_kws.draw_outside(rng, train_kws.PITCHES, train_kws.HELD_OUT_PITCHES)
            name = "kw_%s_%d" % (v, u)
            out.append((name, "keyword", said(synth, work, v, rate, pitch, gen_ivw_res.SPEECH_KEYWORD, name), rate,
                        rng.choice(SNRS), rng.choice(T60S), rng.randrange(0, 360, 10), rng.randrange(1, 10 ** 6)))
    for k, (kind, text) in enumerate(kws_board_report.near_corpus("train")):
        for v in rng.sample(train_kws.TRAIN_VARIANTS, near_voices):
            rate = train_kws.draw_outside(rng, train_kws.RATES, train_kws.HELD_OUT_RATES)
            pitch = train_kws.draw_outside(rng, train_kws.PITCHES, train_kws.HELD_OUT_PITCHES)
            name = "near_%d_%s" % (k, v)
            out.append((name, kind, said(synth, work, v, rate, pitch, text, name), rate, rng.choice(SNRS),
                        rng.choice(T60S), rng.randrange(0, 360, 10), rng.randrange(1, 10 ** 6)))
    return out


def run_trial(build, work, variants, trial):
    """{variant folder: 1 when the board woke on what the scene's talker says}."""
    name, kind, wav, rate, snr, t60, angle, seed = trial
    cap, at = kws_board_report.scene_capture(build, os.path.join(work, "tmp", name), wav, snr, t60, angle, seed, 1)
    path = os.path.join(work, "cap", name + ".raw")
    with open(path, "wb") as f:
        f.write(cap)
    beam = path[:-4] + "_beam.raw"
    got = {}
    for k, res in enumerate(variants):
        ms = wake_ms(build, res, path, kws_report.beam_of(angle), beam) if k == 0 else wake_ms(build, res, beam)
        got[res] = int(any(s - 500 <= t <= s + d + 500 for s, d in at for t in ms))
    os.remove(path)
    os.remove(beam)
    return got


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("work")
    ap.add_argument("--build", required=True)
    ap.add_argument("--model", default=gen_ivw_res.SPEECH_MODEL_DIR)
    ap.add_argument("--floors", default="-300,-200,-100,-50,0,50,100,150,200")
    ap.add_argument("--counts", default="2,4", help="syllables asked, counted from the keyword's end")
    ap.add_argument("--utterances", type=int, default=2, help="keywords per training voice")
    ap.add_argument("--near-voices", type=int, default=2, help="training voices per near-miss text")
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--reuse", action="store_true", help="only print the tables of WORK/word_floor.json")
    args = ap.parse_args()
    work, build = os.path.abspath(args.work), os.path.abspath(args.build)
    floors = [int(v) for v in args.floors.split(",")]
    counts = [int(v) for v in args.counts.split(",")]
    grid = [(0, 0)] + [(f, n) for n in counts for f in floors]
    path = os.path.join(work, "word_floor.json")
    if not args.reuse:
        os.makedirs(os.path.join(work, "cap"), exist_ok=True)
        res = os.path.join(work, "res")
        gen_ivw_res.write_speech(res, model_dir=args.model)
        # The floor of the model's own settings is what is measured here: leave it out of the base.
        keyword_file(res, args.model, None)
        variants = [variant(res, args.model, f, n) for f, n in grid]
        synth = os.path.join(build, "tools/speech_synth/speech_synth")
        ts = trials(synth, work, args.utterances, args.near_voices)
        with cf.ThreadPoolExecutor(args.jobs) as ex:
            done = list(ex.map(lambda t: run_trial(build, work, variants, t), ts))
        rows = [(t[0], t[1], t[3], [d[v] for v in variants]) for t, d in zip(ts, done)]
        with open(path, "w") as f:
            json.dump({"grid": grid, "rows": rows}, f)
    data = json.load(open(path))
    print_tables([tuple(g) for g in data["grid"]], data["rows"])


def print_tables(grid, rows):
    kinds = sorted(set(r[1] for r in rows if r[1] != "keyword"))
    woke = np.array([r[3] for r in rows])
    kw = np.array([r[1] == "keyword" for r in rows])
    slow = np.array([r[1] == "keyword" and r[2] <= SLOW[1] for r in rows])
    print("| floor | syllables asked | keywords missed (%d) | slow keywords missed (%d) | near-miss lines woken (%d) | %s |"
          % (kw.sum(), slow.sum(), (~kw).sum(), " | ".join("%s (%d)" % (k, sum(r[1] == k for r in rows)) for k in kinds)))
    print("|---|---|---|---|---|%s" % ("---|" * len(kinds)))
    for g, (f, n) in enumerate(grid):
        cells = ["%d" % int(np.sum(woke[np.array([r[1] == k for r in rows]), g])) for k in kinds]
        print("| %s | %s | %d | %d | %d | %s |" % (f if n else "off", n or "-", int(np.sum(kw & (woke[:, g] == 0))),
                                                  int(np.sum(slow & (woke[:, g] == 0))),
                                                  int(np.sum(~kw & (woke[:, g] == 1))), " | ".join(cells)))
    woken = kw & (woke[:, 0] == 1)
    for n in sorted(set(n for _, n in grid if n)):
        keep = [f for g, (f, m) in enumerate(grid) if m == n and np.sum(woken & (woke[:, g] == 0)) <= MAX_LOST * woken.sum()]
        print("syllables asked %d: the highest floor that loses at most %g of the %d keywords woken without one: %s"
              % (n, MAX_LOST, woken.sum(), max(keep) if keep else "none"))


if __name__ == "__main__":
    main()

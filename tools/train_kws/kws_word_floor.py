#!/usr/bin/python3
"""Chooses the floor on the mean state score of each of the keyword's last syllables (the keyword's own word
tests in keyword.irf, "syllable_floor N FLOOR" in kws_decoder.settings) from the trainer's own voices and
near-miss texts.

  kws_word_floor.py WORK --build BUILD [--set train|tune] [--model DIR] [--floors F,F,...] [--counts N,N]
                    [--pairs F:F,...] [--far-dbs DB,DB,...] [--jobs J] [--utterances U] [--near-voices V] [--reuse]

The keyword's path through the decoder completes on its confidence over all its states, so a text that
says the first syllables of the keyword well and the last one not at all can wake the board. The floor
asks every one of the last N syllables for a mean state score above it (the decoder counts the last state's
mean in with each syllable's own). This plays, through the chain kws_report.py measures (tools/scene, the
array engine's beam facing the talker, the wake-word engine with the model's resources and its second check
as shipped):
  - the keyword said by the training and validation voices (train_kws.py's splits) at drawn rates and
    pitches outside the held-out bands, half of them slow (80-130 words per minute), each in a room at
    20 / 10 / 5 dB SNR;
  - the same keywords again, each while the loudspeaker plays other speech (training voices and training
    texts, playing for 8 s before the keyword) with its echo --far-dbs over the talker's direct sound
    (-34 dBFS, 10 dB SNR), as kws_board_report.py --barge makes its scenes;
  - the near-miss texts for training (near_miss/train, never near_miss/bench), each said by --near-voices
    training voices;
and counts, for each floor and N, the keywords that no longer wake and the near-miss lines that still
do. A floor is one value for each of the last N syllables (--floors x --counts) or one per syllable, from
the earliest of them on (--pairs, e.g. -200:-600 for the last two). It chooses a setting, so it never hears
kws_split.py's measuring set: --set train (the default: the material above, on which the shipped floor was
chosen; the test voices, the loudspeaker's tuning voices and the benchmark's near-miss texts are never used)
or --set tune (the tuning set's talkers, texts and loudspeaker voices and the benchmark's near-miss texts,
near_miss/bench, in place of the training ones). It prints the tables and the floor
it would choose: of the floors that lose at most MAX_LOST of the keywords woken without a floor with
nothing playing (the share of keywords the second check may judge false, train_kws_conf.py) and at most
MAX_LOST_FAR of those woken under the loudspeaker, the one that wakes on the fewest near-miss lines. The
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
import kws_split  # noqa: E402
import train_kws  # noqa: E402

SEED = 20261216
SNRS = (20, 10, 5)
T60S = (0.2, 0.3, 0.4, 0.5, 0.6)
SLOW = (80, 130)
MAX_LOST = 0.01
MAX_LOST_FAR = 0.03
FAR_DBS = (0, 6, 10)
TALKER_DBFS = -34.0


def keyword_file(res, model_dir, floor):
    """Writes res/keyword.irf: the model's keyword with the floor (N, F) on its last N syllables (F one value or
    one per syllable), or none."""
    conf = gen_ivw_res.speech_confidence_of(gen_ivw_res.SPEECH_KEYWORD, model_dir)
    with open(os.path.join(res, "keyword.irf"), "wb") as f:
        f.write(gen_ivw_res.speech_keyword(gen_ivw_res.SPEECH_KEYWORD, gen_ivw_res.SPEECH_CM, model_dir, conf, floor))


def variant(res, model_dir, floors):
    """A copy of the resources in res whose keyword has floors on its last len(floors) syllables (none: no
    floor)."""
    out = res + ("_f" + "_".join("%d" % f for f in floors) if floors else "_off")
    if os.path.isdir(out):
        return out
    shutil.copytree(res, out)
    keyword_file(out, model_dir, (len(floors), tuple(floors)) if floors else None)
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


def talkers(set_name):
    """The voices saying the keywords and those saying the near-miss texts."""
    if set_name == "train":
        return train_kws.TRAIN_VARIANTS + train_kws.VALID_VARIANTS, train_kws.TRAIN_VARIANTS
    return (kws_report.talkers(set_name),) * 2


def trials(synth, work, utterances, near_voices, far_dbs, set_name):
    """(name, kind, wav, rate, snr, t60, angle, seed): kind "keyword", "far" (a keyword under the loudspeaker,
    snr its echo level) or a near-miss category."""
    rng = random.Random(SEED)
    out = []
    keyword_voices, near_pool = talkers(set_name)
    for v in keyword_voices:
        for u in range(utterances):
            span = SLOW if u % 2 == 0 else train_kws.RATES
            rate = train_kws.draw_outside(rng, span, train_kws.HELD_OUT_RATES)
            pitch = train_kws.draw_outside(rng, train_kws.PITCHES, train_kws.HELD_OUT_PITCHES)
            name = "kw_%s_%d" % (v, u)
            out.append((name, "keyword", said(synth, work, v, rate, pitch, gen_ivw_res.SPEECH_KEYWORD, name), rate,
                        rng.choice(SNRS), rng.choice(T60S), rng.randrange(0, 360, 10), rng.randrange(1, 10 ** 6)))
    far_rng = random.Random(SEED + 1)
    if far_dbs:
        out += [("far_" + name[3:], "far", wav, rate, far_dbs[k % len(far_dbs)], far_rng.choice(T60S),
                 far_rng.randrange(360), far_rng.randrange(1, 10 ** 6))
                for k, (name, _, wav, rate, _, _, _, _) in enumerate(list(out))]
    for k, (kind, text) in enumerate(kws_board_report.near_corpus("train" if set_name == "train" else "bench")):
        for v in rng.sample(near_pool, near_voices):
            rate = train_kws.draw_outside(rng, train_kws.RATES, train_kws.HELD_OUT_RATES)
            pitch = train_kws.draw_outside(rng, train_kws.PITCHES, train_kws.HELD_OUT_PITCHES)
            name = "near_%d_%s" % (k, v)
            out.append((name, kind, said(synth, work, v, rate, pitch, text, name), rate, rng.choice(SNRS),
                        rng.choice(T60S), rng.randrange(0, 360, 10), rng.randrange(1, 10 ** 6)))
    return out


def run_trial(build, work, variants, banks, k, trial):
    """{variant folder: 1 when the board woke on what the scene's talker says}."""
    name, kind, wav, rate, snr, t60, angle, seed = trial
    d = os.path.join(work, "tmp", name)
    if kind == "far":
        cap, at, _ = kws_board_report.barge_scene(
            build, work, ("keyword", ("speech", snr, "converged", TALKER_DBFS), (k, wav, None, angle, t60, seed)),
            d, banks)
    else:
        cap, at = kws_board_report.scene_capture(build, d, wav, snr, t60, angle, seed, 1)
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
    ap.add_argument("--set", default="train", choices=("train", "tune"),
                    help="the material the floor is chosen on (kws_split.py; never the measuring set)")
    ap.add_argument("--model", default=gen_ivw_res.SPEECH_MODEL_DIR)
    ap.add_argument("--floors", default="-1000,-800,-600,-500,-400,-300,-200,-100")
    ap.add_argument("--counts", default="1,2", help="syllables asked, counted from the keyword's end")
    ap.add_argument("--pairs", default="-100:-600,-200:-600,-300:-600,-200:-1000,-300:-1000,-100:-1000,-400:-600,"
                    "-200:-800,-300:-800,-600:-300,-600:-200,-1000:-300,-1000:-200,0:-600,0:-1000",
                    help="floors one per syllable, e.g. -200:-600 (the last two syllables)")
    ap.add_argument("--far-dbs", default=",".join("%d" % d for d in FAR_DBS),
                    help="echo levels of the keywords under the loudspeaker (empty: none)")
    ap.add_argument("--utterances", type=int, default=2, help="keywords per training voice")
    ap.add_argument("--near-voices", type=int, default=2, help="training voices per near-miss text")
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--reuse", action="store_true", help="only print the tables of WORK/word_floor.json")
    args = ap.parse_args()
    work, build = os.path.abspath(args.work), os.path.abspath(args.build)
    floors = [int(v) for v in args.floors.split(",")]
    counts = [int(v) for v in args.counts.split(",")]
    grid = [()] + [(f,) * n for n in counts for f in floors]
    grid += [tuple(int(v) for v in p.split(":")) for p in args.pairs.split(",") if p]
    far_dbs = [float(v) for v in args.far_dbs.split(",") if v]
    path = os.path.join(work, "word_floor.json")
    if not args.reuse:
        os.makedirs(os.path.join(work, "cap"), exist_ok=True)
        res = os.path.join(work, "res")
        gen_ivw_res.write_speech(res, model_dir=args.model)
        # The floor of the model's own settings is what is measured here: leave it out of the base.
        keyword_file(res, args.model, None)
        variants = [variant(res, args.model, g) for g in grid]
        synth = os.path.join(build, "tools/speech_synth/speech_synth")
        ts = trials(synth, work, args.utterances, args.near_voices, far_dbs, args.set)
        banks = {}
        if far_dbs:
            os.makedirs(os.path.join(work, "barge"), exist_ok=True)
            far_voices = (train_kws.TRAIN_VARIANTS if args.set == "train" else
                          kws_board_report.loudspeaker_voices([next(iter(kws_split.families(args.set)))], args.set))
            banks["speech"] = kws_board_report.speech_bank(
                argparse.Namespace(keyword=None), build, work, kws_board_report.BANK_STREAMS,
                kws_board_report.BANK_SECONDS, far_voices, args.set)
        with cf.ThreadPoolExecutor(args.jobs) as ex:
            done = list(ex.map(lambda kt: run_trial(build, work, variants, banks, *kt), enumerate(ts)))
        rows = [(t[0], t[1], t[3], [d[v] for v in variants], t[4]) for t, d in zip(ts, done)]
        with open(path, "w") as f:
            json.dump({"set": args.set, "grid": grid, "rows": rows}, f)
    data = json.load(open(path))
    print_tables([tuple(g) for g in data["grid"]], data["rows"])


def print_tables(grid, rows):
    kinds = sorted(set(r[1] for r in rows if r[1] not in ("keyword", "far")))
    woke = np.array([r[3] for r in rows])
    kw = np.array([r[1] == "keyword" for r in rows])
    far = np.array([r[1] == "far" for r in rows])
    near = ~kw & ~far
    slow = np.array([r[1] == "keyword" and r[2] <= SLOW[1] for r in rows])
    print("| floor | keywords missed (%d) | slow keywords missed (%d) | under the loudspeaker missed (%d) | "
          "near-miss lines woken (%d) | %s |" % (kw.sum(), slow.sum(), far.sum(), near.sum(),
                                               " | ".join("%s (%d)" % (k, sum(r[1] == k for r in rows)) for k in kinds)))
    print("|---|---|---|---|---|%s" % ("---|" * len(kinds)))
    for g, floors in enumerate(grid):
        cells = ["%d" % int(np.sum(woke[np.array([r[1] == k for r in rows]), g])) for k in kinds]
        print("| %s | %d | %d | %d | %d | %s |" % (":".join("%d" % f for f in floors) or "off",
                                                  int(np.sum(kw & (woke[:, g] == 0))),
                                                  int(np.sum(slow & (woke[:, g] == 0))),
                                                  int(np.sum(far & (woke[:, g] == 0))),
                                                  int(np.sum(near & (woke[:, g] == 1))), " | ".join(cells)))
    if far.any():
        dbs = sorted(set(r[4] for r in rows if r[1] == "far"))
        print("under the loudspeaker, missed per echo level (%s dB):" % " / ".join("%g" % d for d in dbs))
        for g, floors in enumerate(grid):
            print("  %s: %s" % (":".join("%d" % f for f in floors) or "off", " / ".join(
                "%d" % sum(1 for r in rows if r[1] == "far" and r[4] == d and r[3][g] == 0) for d in dbs)))
    woken, far_woken = kw & (woke[:, 0] == 1), far & (woke[:, 0] == 1)
    keep = [g for g in range(1, len(grid))
            if np.sum(woken & (woke[:, g] == 0)) <= MAX_LOST * woken.sum()
            and np.sum(far_woken & (woke[:, g] == 0)) <= MAX_LOST_FAR * far_woken.sum()]
    best = min(keep, key=lambda g: (np.sum(near & (woke[:, g] == 1)), np.sum(far & (woke[:, g] == 0))), default=None)
    print("of the floors that lose at most %g of the %d keywords woken without one and %g of the %d woken under the "
          "loudspeaker, the one that wakes on the fewest near-miss lines: %s"
          % (MAX_LOST, woken.sum(), MAX_LOST_FAR, far_woken.sum(),
             ":".join("%d" % f for f in grid[best]) if best is not None else "none"))


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Measures the trained wake-word model: misses and false alarms on held-out voices and texts.

  kws_report.py WORK --build BUILD [--set tune|measure] [--fa-hours H] [--keyword TEXT] [--jobs J] [--settle S]
               [--cae KEY=VALUE,...] [--scorer dnn|cnn]

The chain is the board's, run faster than real time: tools/scene puts a synthesised utterance in a
room (six microphones, T60, diffuse noise at an SNR, or the loudspeaker's echo), the array engine's
two steps make the beam facing the talker (ivw_wake_driver with the chief beam), and the wake-word
engine with the shipped resources (gen_ivw_res.py speech) listens to it. The board's own daemon runs
three instances on three beams at real time; here one instance hears the beam facing the talker.

Every voice, text, rate, pitch and seed comes from one set of kws_split.py (--set): choose a setting on
"tune" (the trainer's test voices and texts and the seeds this benchmark always drew: its earlier figures),
report it on "measure" (the default: voices, texts, rates, pitches and seeds no trainer and no earlier run
used). The talker is the set's first voice family.

Reports, for the keyword (default: the model's; --keyword a text never trained as a keyword):
  - misses at 20, 10 and 5 dB SNR over T60 0.2, 0.4 and 0.6 s and six angles (the set's talkers), the
    first and the second of the two utterances apart;
  - false alarms per hour of non-keyword speech of the set's talkers and texts (Mandarin and English),
    spoken by a talker in a room at 10 dB SNR, and played by the loudspeaker (echo), at the keyword's
    threshold;
  - misses against false alarms as the threshold moves (from each wake-up's confidence, with the
    engine run at a low threshold).
Each keyword scene starts the array engine afresh, 0.6 s before the first utterance, and its
dereverberation only comes to full strength over its first seconds: the first utterance is heard by a
younger array engine than any word on a board that has been listening for a while. --settle S puts S
seconds of the same room's noise alone before each keyword scene, so that both utterances are heard by a
settled array engine, as on the board. --cae replaces keys of the board's cae.ini (e.g. der_on=false) in
every run, to measure what a stage of the array engine does to the wake word.
Needs `scripts/deps.sh --train` (espeak-ng) and the build's speech_synth, corvane_scene_tool and
ivw_wake_driver. A benchmark: never run by the tests.
"""
import argparse
import concurrent.futures as cf
import json
import os
import random
import re
import subprocess
import sys
import time
import wave

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "gen_ivw_res"))
import gen_ivw_res  # noqa: E402
import kws_split  # noqa: E402
import train_kws  # noqa: E402

SNRS = (20, 10, 5)
T60S = (0.2, 0.4, 0.6)
ANGLES = (0, 60, 120, 180, 240, 300)
LOW_CM = 1
CHUNK_S = 300
CAE_BLOCK_BYTES = 512 * 8 * 4  # the array engine's block: 512 frames of 8 channels, 32-bit
SETTLE_S = 0.0
CAE_KEYS = []


def write_wav(path, x):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(np.clip(np.round(x), -32768, 32767).astype("<i2").tobytes())


def read_raw(path):
    return np.fromfile(path, dtype="<i2").astype(np.float64)


def run_scene(build, work, name, args):
    d = os.path.join(work, "scenes", name)
    os.makedirs(d, exist_ok=True)
    subprocess.run([os.path.join(build, "tools/scene/corvane_scene_tool"), d] + args, check=True,
                   stdout=subprocess.DEVNULL)
    return d


def wakes(build, res, scene_dir, beam):
    out = subprocess.run([os.path.join(build, "board/ivw/dec/tests/ivw_wake_driver"), res,
                          os.path.join(scene_dir, "capture.raw"), str(beam)] + CAE_KEYS, check=True,
                         capture_output=True, text=True, errors="replace").stdout
    found = []
    for line in out.splitlines():
        if not line.startswith("WAKE "):
            continue
        m = re.search(r'"istart":(-?\d+).*?"ncm":(-?\d+)', line)
        if m:
            found.append((int(m.group(1)) * 10, int(m.group(2))))
    os.remove(os.path.join(scene_dir, "capture.raw"))
    return found


def places(scene_dir):
    return [tuple(int(v) for v in l.split()) for l in open(os.path.join(scene_dir, "pattern_at.txt"))]


def beam_of(angle):
    return int(round(angle / 60.0)) % 6


def settle(build, work, scene_dir, name, args):
    """Puts SETTLE_S seconds (whole blocks) of the scene's noise alone before its capture; the places of
    the utterances, shifted by as much."""
    n = run_scene(build, work, name + "_noise", args + ["--repeat", "0"])
    noise = open(os.path.join(n, "capture.raw"), "rb").read()
    os.remove(os.path.join(n, "capture.raw"))
    noise = noise[:len(noise) // CAE_BLOCK_BYTES * CAE_BLOCK_BYTES]
    lead = b""
    while len(lead) < SETTLE_S * 16000 * 32:
        lead += noise
    cap = os.path.join(scene_dir, "capture.raw")
    with open(cap, "rb") as f:
        body = f.read()
    with open(cap, "wb") as f:
        f.write(lead + body)
    return [(start + len(lead) // 32 // 16, ms) for start, ms in places(scene_dir)]


def miss_trial(build, work, res, set_name, wav, k, snr, t60, angle):
    name = "kw_%d_%d_%g_%d" % (k, snr, t60, angle)
    args = ["--layout", "pattern", "--spoken", wav, "--snr", str(snr), "--t60", str(t60), "--angle", str(angle),
            "--seed", str(kws_split.seed(set_name, k + 1))]
    d = run_scene(build, work, name, args + ["--repeat", "2"])
    at = settle(build, work, d, name, args) if SETTLE_S > 0 else places(d)
    found = wakes(build, res, d, beam_of(angle))
    best = []
    for start, ms in at:
        hits = [c for t, c in found if start - 500 <= t <= start + ms + 500]
        best.append(max(hits) if hits else None)
    return best


def fa_scene_args(wav, k, loudspeaker, set_name):
    """The scene of non-keyword speech chunk k: a talker in a room at 10 dB SNR, or the loudspeaker's echo."""
    args = ["--layout", "pattern", "--spoken", wav, "--repeat", "1", "--snr", "10", "--seed",
            str(kws_split.seed(set_name, 1000 + k))]
    if loudspeaker:
        args += ["--source", "loudspeaker", "--echo-db", "6"]
    else:
        seed = kws_split.seed(set_name, k)  # each choice from a generator of its own, as they always were
        args += ["--t60", "%.1f" % random.Random(seed).choice(T60S),
                 "--angle", str(random.Random(seed).choice(ANGLES))]
    return args


def speech_chunk(synth, folder, k, zh, en, variant, rng, bands, near=()):
    """Chunk k of non-keyword speech (60 Mandarin lines of zh and 20 English of en, shuffled, said by variant
    at a rate and pitch drawn from bands (rates, pitches: kws_split's), 0.1-0.5 s apart, at most CHUNK_S
    seconds), written as FOLDER/chunk_k.wav.
    near: [(category, text)] Mandarin lines that take the place of as many of zh's; with them the chunk's
    lines are also written as FOLDER/chunk_k.json, [(start_s, end_s, category, text)] ("" for zh and en),
    those cut off by CHUNK_S left out."""
    n_near = len(near)
    lines = rng.sample(zh, 60 - n_near) + rng.sample(en, 20) + [t for _, t in near]
    rng.shuffle(lines)
    english = set(en)
    mandarin = [l for l in lines if l not in english]
    pieces = []
    for (raw, _, _), text in zip(train_kws.synth(synth, train_kws.ZH_VOICE + "+" + variant, *drawn(rng, bands),
                                                 mandarin, os.path.join(folder, "zh_%d" % k)), mandarin):
        pieces.append((read_raw(raw), text))
    spoken = [l for l in lines if l in english]
    for (raw, _, _), text in zip(train_kws.synth(synth, train_kws.EN_VOICE + "+" + variant, *drawn(rng, bands),
                                                 spoken, os.path.join(folder, "en_%d" % k)), spoken):
        pieces.insert(rng.randrange(len(pieces) + 1), (read_raw(raw), text))
    gaps = [np.zeros(rng.randint(1600, 8000)) for _ in pieces]
    x = np.concatenate([np.concatenate([p, g]) for (p, _), g in zip(pieces, gaps)])
    x = x[:CHUNK_S * 16000]
    path = os.path.join(folder, "chunk_%d.wav" % k)
    write_wav(path, x)
    if near:
        category = dict((t, c) for c, t in near)
        spans, at = [], 0
        for (p, text), g in zip(pieces, gaps):
            if at + p.size <= x.size:
                spans.append((at / 16000.0, (at + p.size) / 16000.0, category.get(text, ""), text))
            at += p.size + g.size
        with open(path[:-4] + ".json", "w") as f:
            json.dump(spans, f, ensure_ascii=False)
    return path, len(x) / 16000.0


def drawn(rng, bands):
    """(rate, pitch) drawn from bands: (rate bands, pitch bands)."""
    return kws_split.draw(rng, bands[0]), kws_split.draw(rng, bands[1])


def talker_bands(set_name):
    """The set's (rate bands, pitch bands) of the talker."""
    return kws_split.TALKER_RATES[set_name], kws_split.TALKER_PITCHES[set_name]


def talkers(set_name):
    """The set's talkers: its first voice family."""
    return next(iter(kws_split.families(set_name).values()))


def keyword_draws(rng, voices, utterances, set_name):
    """[(voice, u, rate, pitch)]: the keyword utterances of each voice, their rates and pitches drawn from the
    set's talker bands by rng (Random(seed(set, 7)), then left to the non-keyword speech)."""
    return [(v, u) + drawn(rng, talker_bands(set_name)) for v in voices for u in range(utterances)]


def speech_chunks(synth, work, hours, keyword, set_name, rng, made=None, near=(), share=0.0):
    """Non-keyword speech of the set's talkers and texts (Mandarin and English) in chunks of CHUNK_S seconds,
    written to WORK/fa: [(wav, k, loudspeaker)], every second chunk for the loudspeaker. made(chunk) is
    called as each one is written. With near ([(category, text)]) and a share, that share of each chunk's
    lines are near's, drawn from a generator of their own."""
    zh, en = kws_split.texts(set_name, keyword)
    voices = talkers(set_name)
    n_near = int(round(80 * share)) if near else 0
    near_rng = random.Random(kws_split.seed(set_name, 29))
    chunks, need = [], hours * 3600
    k = 0
    while need > 0:
        path, seconds = speech_chunk(synth, os.path.join(work, "fa"), k, zh, en, voices[k % len(voices)], rng,
                                     talker_bands(set_name),
                                     near_rng.sample(list(near), n_near) if n_near else ())
        chunks.append((path, k, k % 2 == 1))
        if made:
            made(chunks[-1])
        need -= seconds
        k += 1
    return chunks


def fa_trial(build, work, res, set_name, wav, k, loudspeaker):
    args = fa_scene_args(wav, k, loudspeaker, set_name)
    d = run_scene(build, work, "fa_%d_%d" % (k, loudspeaker), args)
    angle = 0 if loudspeaker else int(args[args.index("--angle") + 1])
    return [c for _, c in wakes(build, res, d, beam_of(angle))]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("work")
    ap.add_argument("--build", required=True)
    ap.add_argument("--set", default="measure", choices=kws_split.BENCH_SETS,
                    help="the material (kws_split.py): tune to choose settings on, measure to report")
    ap.add_argument("--keyword", default=gen_ivw_res.SPEECH_KEYWORD)
    ap.add_argument("--fa-hours", type=float, default=3.0)
    ap.add_argument("--utterances", type=int, default=2, help="keyword utterances per talker voice")
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--penalty", type=int, default=gen_ivw_res.SPEECH_PENALTY, help="the filler's cost per frame")
    ap.add_argument("--snrs", default="20,10,5", help="SNRs of the keyword trials")
    ap.add_argument("--curve", default="300,450,750,900",
                    help="other thresholds at which the 10 dB keyword trials run again, for the curve")
    ap.add_argument("--settle", type=float, default=0.0,
                    help="seconds of the room's noise alone before each keyword scene (a settled array engine)")
    ap.add_argument("--cae", default="", help="KEY=VALUE,... of cae.ini in place of the board's, in every run")
    ap.add_argument("--scorer", default="dnn", choices=sorted(gen_ivw_res.SPEECH_SCORERS),
                    help="the acoustic model: the float DNN or the int8 CNN (kws_cnn.weights)")
    args = ap.parse_args()
    gen_ivw_res.SPEECH_PENALTY = args.penalty
    global SNRS, SETTLE_S, CAE_KEYS
    SNRS = tuple(int(v) for v in args.snrs.split(","))
    SETTLE_S = args.settle
    CAE_KEYS = [v for v in args.cae.split(",") if v]
    t0 = time.time()
    work = os.path.abspath(args.work)
    build = os.path.abspath(args.build)
    synth = os.path.join(build, "tools/speech_synth/speech_synth")
    rng = random.Random(kws_split.seed(args.set, 7))
    # The engine wakes on the first frame whose confidence passes the threshold and starts again: a
    # keyword is judged at the threshold it is run with (a lower one would wake earlier with less
    # confidence). False alarms are counted at a threshold of 1 (an upper bound for the others) with
    # each wake-up's confidence.
    res = os.path.join(work, "res")
    gen_ivw_res.write_speech(res, keyword=args.keyword, cm=LOW_CM, scorer=args.scorer)
    cm = gen_ivw_res.SPEECH_CM
    res_at = {}
    for th in [cm] + [int(v) for v in args.curve.split(",") if v]:
        res_at[th] = os.path.join(work, "res_%d" % th)
        gen_ivw_res.write_speech(res_at[th], keyword=args.keyword, cm=th, scorer=args.scorer)
    # Keyword utterances of the set's talkers.
    kw_wavs = []
    for v, u, rate, pitch in keyword_draws(rng, talkers(args.set), args.utterances, args.set):
        (raw, _, _), = train_kws.synth(synth, train_kws.ZH_VOICE + "+" + v, rate, pitch, [args.keyword],
                                       os.path.join(work, "kw", "%s_%d" % (v, u)))
        path = raw[:-4] + ".wav"
        write_wav(path, read_raw(raw))
        kw_wavs.append(path)
    trials = [(w, k, snr, t60, a) for k, w in enumerate(kw_wavs) for snr in SNRS for t60 in T60S for a in ANGLES]
    chunks = speech_chunks(synth, work, args.fa_hours, args.keyword, args.set, rng)
    hours = sum(os.path.getsize(p) - 44 for p, _, _ in chunks) / 32000.0 / 3600.0
    print("%s set; keyword %s: %d utterances x %d conditions; non-keyword speech %.2f h in %d chunks" %
          (args.set, args.keyword, 2 * len(kw_wavs), len(SNRS) * len(T60S) * len(ANGLES), hours, len(chunks)),
          flush=True)
    print("array engine: %s; cae.ini keys replaced: %s" %
          ("%.1f s of noise alone before each keyword scene" % SETTLE_S if SETTLE_S > 0 else "fresh in each scene",
           " ".join(CAE_KEYS) or "none"), flush=True)
    with cf.ThreadPoolExecutor(args.jobs) as ex:
        miss = list(ex.map(lambda t: (t, miss_trial(build, work, res_at[cm], args.set, *t)), trials))
        curve = {th: list(ex.map(lambda t: miss_trial(build, work, r, args.set, *t), [t for t in trials if t[2] == 10]))
                 for th, r in res_at.items() if th != cm}
    # Misses at the keyword's threshold.
    print("\nmisses at CM %d (a wake-up within 0.5 s of the keyword, beam facing the talker):" % cm)
    print("| SNR dB | T60 0.2 | T60 0.4 | T60 0.6 | all | first utterance | second utterance |")
    print("|---|---|---|---|---|---|---|")

    def share(got):
        missed = sum(1 for c in got if c is None)
        return "%.1f %% (%d/%d)" % (100.0 * missed / max(len(got), 1), missed, len(got))

    for snr in SNRS:
        row = [share([c for (w, k, s, t, a), cs in miss for c in cs if s == snr and (t60 is None or t == t60)])
               for t60 in T60S + (None,)]
        row += [share([cs[i] for (w, k, s, t, a), cs in miss if s == snr]) for i in (0, 1)]
        print("| %d | %s |" % (snr, " | ".join(row)))
    per_angle = []
    for a in ANGLES:
        got = [c for (w, k, s, t, aa), cs in miss for c in cs if aa == a]
        per_angle.append("%d: %.1f %%" % (a, 100.0 * sum(1 for c in got if c is None) / len(got)))
    print("by angle (all SNRs): " + ", ".join(per_angle))
    sys.stdout.flush()
    with cf.ThreadPoolExecutor(args.jobs) as ex:
        fa = list(ex.map(lambda c: (c, fa_trial(build, work, res, args.set, *c)), chunks))
    fa_talker = [c for (p, k, ls), cs in fa if not ls for c in cs]
    fa_echo = [c for (p, k, ls), cs in fa if ls for c in cs]
    h_t = sum(os.path.getsize(p) - 44 for (p, k, ls), _ in fa if not ls) / 32000.0 / 3600.0
    h_e = hours - h_t
    print("\nfalse alarms at CM %d: talker %d in %.2f h, loudspeaker echo %d in %.2f h: %.2f per hour" %
          (cm, sum(1 for c in fa_talker if c > cm), h_t, sum(1 for c in fa_echo if c > cm), h_e,
           sum(1 for c in fa_talker + fa_echo if c > cm) / max(hours, 1e-9)))
    print("\nthreshold curve (misses at 10 dB SNR, each threshold run; false alarms per hour from the run at 1):")
    print("| CM | misses 10 dB | first | second | false alarms / h |")
    print("|---|---|---|---|---|")
    all_fa = fa_talker + fa_echo
    curve[cm] = [cs for (w, k, s, t, a), cs in miss if s == 10]
    for th in sorted(curve):
        got = [c for cs in curve[th] for c in cs]
        m10 = sum(1 for c in got if c is None) / len(got)
        pos = [sum(1 for cs in curve[th] if cs[i] is None) / len(curve[th]) for i in (0, 1)]
        print("| %d | %.1f %% | %.1f %% | %.1f %% | %.2f |" %
              (th, 100 * m10, 100 * pos[0], 100 * pos[1], sum(1 for c in all_fa if c > th) / max(hours, 1e-9)))
    with open(os.path.join(work, "report.json"), "w") as f:
        json.dump({"set": args.set, "keyword": args.keyword, "settle": SETTLE_S, "cae": CAE_KEYS,
                   "miss": [[list(t), cs] for t, cs in miss],
                   "fa": [[list(c), cs] for c, cs in fa], "hours": hours}, f)
    print("\n%.0f s" % (time.time() - t0))


if __name__ == "__main__":
    main()

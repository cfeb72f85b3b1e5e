#!/usr/bin/python3
"""Trains the wake-word engine's acoustic model on synthesised speech.

  train_kws.py WORK --synth BUILD/tools/speech_synth/speech_synth --dump BUILD/tools/train_kws/kws_fea_dump
               [--out tools/train_kws/model] [--epochs N] [--jobs J] [--wide] [--no-cmn] [--negatives N] [--hard N]
               [--barge N]

With the defaults (--cmn --negatives 40 --hard 40) it remakes tools/train_kws/model/kws_default.weights and
kws_lexicon.txt (about half an hour on three cores of this machine); tools/gen_ivw_res/gen_ivw_res.py `speech DIR` writes the engine's resources
from them. Retraining is done by hand, never by the tests. Needs `scripts/deps.sh --train`.

Steps:
  1. lexicon: every GB2312 level-1 character and every pinyin syllable spoken alone by espeak-ng (the
     Mandarin voice that reads Latin as pinyin); the phones of its phoneme events make the pronunciation,
     each character reads as the first pinyin syllable spoken with the same phones.
  2. speech: Mandarin sentences (fortunes-zh), English word strings (wamerican) and the default keyword
     (alone, before or after a sentence, or twice), spoken by voice variants at drawn rates and pitches;
     voices split into train / validation / test, texts split by a hash of the text (kws_split.py: the
     training set; the test voices and texts are the benchmarks' tuning set).
  3. rooms: each utterance put in a room (T60 0-0.7 s) with pink noise and often babble of other speech
     (SNR 0-30 dB, or clean) by tools/scene, half of them on the six microphones from a drawn angle and
     through the array engine's beam facing the talker (--beam), and the engine's own features (type 1:
     11 frames of 24 bands with deltas and accelerations) dumped by kws_fea_dump.
  4. labels: the phone at each frame's centre from the phoneme events, each Mandarin phone split into
     three states by time; pauses are "sil"; English frames carry no label (inputs only).
  5. model: a float DNN (792 inputs, two sigmoid layers, softmax over the states), the layout of the
     engine's MLP_RES_DNN_FLOAT scorer; cross-entropy, Adam, fixed seeds, one torch thread.

--cmn: the engine's features with its recursive mean normalisation (each band less its running mean, so
  the talker's level no longer moves them): kws_fea_dump --cmn (2 s of the room's noise before each
  utterance for the running mean to follow, clean rooms with a floor 50 dB under the speech, at least -85
  dBFS). The weights then carry the engine settings those features need ("fea wfea_param_isNoCMN 0"),
  which gen_ivw_res.py speech writes into the resources' ivw_g.cfg.
  A model made so with the other defaults (December 2026, 6.1 h; data 10 min, training 1 min) missed none
  of 480 keywords through the board at -40 / -32 / -24 / -15 dBFS (10 and 5 dB SNR; the model shipped then
  90 / 53 / 10 / 0.8 %) and 4.6 % on the held-out rates and pitches (shipped 14.1 %), but woke twice in
  2 h of non-keyword speech (talker speech, confidences 1329 and 603; the model shipped then none): not
  shipped.

--negatives N, --hard N: N more Mandarin sentences without the keyword per training voice, beside the
  recipe's (whose speech stays what it was: the extra sentences, their voices' rates and pitches and their
  rooms come from a generator of their own, their scenes' seeds from EXTRA_SEED0 on). --negatives draws them
  from the training texts; --hard from the HARD_POOL training texts that sound most like the keyword (the
  phone edit distance, over the lexicon, between the keyword and a text's closest run of four characters;
  never the keyword's own phones). The test voices and texts, which the board benchmark's false-alarm run
  speaks, are never among them. Their frames are labelled by their own phones like any other speech; they
  lower the keyword's share of the training speech (the recipe's 40 keyword lines per 146 lines of a voice).
  With --reuse only what is missing is made (WORK/data_extra_nN_hN.json).
  Added to --cmn (December 2026; the recipe's speech and features reused from an earlier --cmn run, the extra
  sentences made in 7-9 min, training 1-4 min), measured through the board on the same captures as the
  model shipped then: misses at -40 / -32 / -24 / -15 dBFS (10 and 5 dB SNR, 120 keywords each), on the held-out
  rates and pitches at 20 / 10 / 5 dB (180 each), false alarms in 2.03 h of non-keyword speech:
    model shipped then         90 / 53 / 10 / 0.8 %   18.9 / 12.8 / 10.6 %   none
    --cmn alone (earlier run)   0 /  0 /  0 / 0 %      6.1 /  3.3 /  4.4 %   2 (talker; 1329, 603)
    --negatives 80              0 /  0 /  0 / 2.5 %    2.2 /  1.1 /  1.1 %   1 (talker; 1189)
    --negatives 40 --hard 40    0 /  0 /  0 / 0 %      3.3 /  1.7 /  2.2 %   1 (talker; 812)
    --negatives 80 --hard 80    0 /  0 /  0 / 0.8 %    3.3 /  1.7 /  1.7 %   not measured
  Over 10.02 h of the same kind of speech (8 boards at pace 3; a loaded machine made a few daemons drop
  frames, 103 and 78 queue drops logged) --negatives 40 --hard 40 woke 4 times, 0.40 per hour (95 %:
  0.11-1.02; talker speech, confidences 606-814, one above 750) and --negatives 80 12 times, 1.20 per hour
  (604-1338): both above the goal of 0.3 per hour.
  --cmn --negatives 40 --hard 40 became the defaults; retrained from nothing with them (data 806 s, training
  48 s on three cores) it gave the same weights and lexicon, number for number. Through the board it missed
  none of 540 keywords of the held-out voices and texts at 20 / 10 / 5 dB (the model shipped then 0 / 0 / 2.2 %;
  direction 99.3 % within 20 degrees, none beyond 30). But the loudspeaker saying the keyword over a silent
  room woke it 15 / 32 / 33 times in 120 at +0 / +6 / +10 dB echo (the model shipped then 0 / 4 / 0): with
  the level taken out of the features, the echo the canceller leaves sounds like a talker. Since the array
  engine drops output bins far under its echo estimate while the loudspeaker plays, it wakes on the
  loudspeaker's own keyword 0 / 0 / 4 times in 120 (talker at -24 dBFS), and it is the shipped model.

--near N, --slow N: N more lines per training voice, from a generator of their own (rooms seeded from
  NEAR_SLOW_SEED0 on; WORK/data_nearN_slowN.json with --reuse). --near: lines of the near-miss corpus's
  training part (near_miss/train/: greetings followed by other speech, "你好" before words near the keyword's
  third syllable, its last two syllables inside other sentences, one syllable off, greetings with other
  names; not "same_phones", the keyword's syllables in other tones, which are its own phones to this
  toneless lexicon), labelled by their own phones like any other speech; the benchmark's part
  (near_miss/bench/) is never spoken. --slow: keyword lines and training sentences in turn, each spoken at a
  rate drawn from RATES and slowed (or sped a little) by sox's `tempo` (time-stretching that keeps the
  pitch) to an end rate drawn from SLOW_RATES (50-130 words per minute), by a factor of SLOW_TEMPI; the
  phones' places are moved with it. Neither the synthesiser's rate nor the end rate falls in a held-out
  band: stretched speech brackets the slow band from below (50-84) and above (100-130) and the espeak-ng
  rates from 80 on, so the held-out rates still measure speech at rates the model never heard. Their
  rates and pitches are drawn outside the held-out bands (as --wide draws them).
  Made with the defaults and --near 20 --slow 20 (December 2026, 10.8 h; data 68 min on three cores of a
  loaded machine, training 3 min) and measured through the board with the second check off (the engine's
  confidence type 0) on the same captures as the shipped model, it was worse, so it is not shipped:
  held-out rates and pitches at 20 / 10 / 5 dB (90 keywords each) 14.4 / 6.7 / 4.4 % missed (shipped model
  3.3 / 0 / 0 %); the default set 0 / 0 / 0 % (as shipped); on 1 h of other speech with a quarter of
  near-miss lines (benchmark's lines) 34.4 % of the near-miss lines on the talker woke it (shipped 19.4 %;
  near_ke 36.7 vs 16.3 %, one_off 83 vs 50 %), none of the other lines (shipped 25 of 540). Labelled by
  their own phones, near-misses seem only to sharpen the phones they share with the keyword; why the
  stretched speech cost misses at the held-out rates (both the slow and the fast band) was not found. (That
  run stretched with sox's default dither, not yet seeded: not exactly reproducible.)

--barge N: N more lines per training voice, keyword lines and training sentences in turn (one rate and pitch
  per voice and kind, as the recipe draws them), from a generator of their own (rooms seeded from BARGE_SEED0
  on; WORK/data_bargeN.json with --reuse): each heard as the board's wake-word instances hear it (kws_fea_dump
  --beam --board: the board's settings, the output beam standing for the fixed beam facing the talker, the
  neural suppression model) while the loudspeaker plays one of the recipe's training sentences, looped from 4 s
  before the line, its echo BARGE_ECHO_DB over the talker (a point source under the array, heard after its
  reference, as tools/scene's scenes), the talker at BARGE_LEVELS_DBFS so that the loudest echo does not clip
  the microphones. Frames the engine left empty are labelled "sil". The benchmarks' voices and music (tuning
  and measuring sets of kws_split.py) are never played.
  Made with the defaults and --barge 40 (December 2026; the lines made and dumped in 3 min on seven cores,
  training 1 min) and measured through the board without the second check (the shipped one was trained on the
  shipped model's scores): under the loudspeaker's speech at +0 / +6 / +10 dB it missed 0 / 11.7 / 10.0 % of the
  benchmark's keywords (shipped 1.7 / 21.7 / 33.3 %) and under music none (1.7 / 5.0 %), but it woke on the
  loudspeaker's own keyword on a new echo path on 12.5 % of the +10 dB playbacks (shipped 5.0 %; 2.5 % with the
  onset gate dropping every wake-beam bin under the echo estimate) and the run-time word 播放音乐 missed 15.9 %
  (shipped 4.5 %): not shipped (tools/train_kws/MEASUREMENTS.md). With sentences only the speech rows stayed where
  they were: the gain is the keyword's own lines under the loudspeaker; 80 lines a voice of which a quarter keyword
  lines (the generator changed by hand) kept most of it (10.0 / 11.7 % at +6 / +10 dB) for 播放音乐 at 10.6 %.
--wide: a wider recipe for speakers the model never heard (same seeds, reproducible):
  - near-misses (NEAR_MISSES: phrases sharing the keyword's syllables, alone or in a sentence, labelled by
    their own phones like any other speech);
  - every ten lines a new rate and pitch drawn from RATES and PITCHES (80-290 words per minute, 0-99; espeak-ng
    speaks no slower than 80) outside the held-out bands HELD_OUT_RATES and HELD_OUT_PITCHES (85-99 and
    241-255 words per minute, pitches 3-14 and 86-97), which are never drawn in training and are kept for
    checking the model on rates and pitches it never heard (kws_board_report.py --rates/--pitches);
  - the talker at a drawn level from -40 to -15 dBFS RMS at the microphones (the engine's bands are natural-log
    band energies without mean normalisation: a level moves them all by the log of the power ratio); T60 to
    0.8 s;
  - the beam share heard as the board's wake-word instances hear it (kws_fea_dump --beam --board: the board's
    settings, the output beam standing for the fixed beam facing the talker, the neural suppression model),
    --echo of it with far-end speech on the loudspeaker through the echo path (-6 to +6 dB over the talker,
    after 4 s of far-end speech alone); frames the array engine left empty (all bands at the
    features' floor: under far-end speech it gates stretches of the talker) are labelled "sil".
  A model made so (December 2026, 6.4 h of training speech) missed as few of the test voices' keywords through
  the board as the shipped one at its threshold (3.9 / 1.7 / 1.1 % at 20 / 10 / 5 dB SNR) but woke 4.9 times an
  hour on non-keyword speech there (0.49 at a threshold of 1050, where it missed 79-91 %): not shipped.
"""
import argparse
import concurrent.futures as cf
import json
import os
import random
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kws_split  # noqa: E402

KEYWORD = "你好科瓦"
UNTRAINED_KEYWORD = "打开灯光"
ZH_VOICE = "cmn-latn-pinyin"
EN_VOICE = "en-us"
# The training, validation and test voices (espeak-ng variants): the training set's and the tuning set's
# talkers of kws_split, the one division of the material into training, tuning and measuring.
TRAIN_VARIANTS = kws_split.TRAIN_VOICES
VALID_VARIANTS = kws_split.VALID_VOICES
TEST_VARIANTS = kws_split.VOICE_FAMILIES["tune"]["test"]
# Near-misses of the keyword (shared syllables); "科瓦" alone is left out: its phones are the keyword's
# own, so as negatives they would only teach what the keyword path hears anyway.
NEAR_MISSES = ["你好可爱呀", "科学", "你好", "你好科学", "可爱", "你好呀", "你好可以吗", "科技"]
# Drawn rates (words per minute) and pitches (0-99) and the bands kept out of training on each side: the
# bands the board benchmark measures held-out speech on (kws_board_report.py --rates/--pitches).
RATES, HELD_OUT_RATES = kws_split.RATES, kws_split.HELD_OUT_RATES
PITCHES, HELD_OUT_PITCHES = kws_split.PITCHES, kws_split.HELD_OUT_PITCHES
# --slow: the rates the stretched lines end at (words per minute, outside HELD_OUT_RATES) and the tempo
# factors sox stretches by (the synthesiser's rate is the end rate over the factor).
SLOW_RATES, SLOW_TEMPI = (50, 130), (0.55, 0.9)
# --near: the near-miss corpus's training part (near_miss/train/, a file per kind); "same_phones" (the
# keyword's syllables in other tones) is the keyword's own phones to this toneless lexicon.
NEAR_MISS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "near_miss", "train")
NEAR_MISS_LEFT_OUT = ("same_phones",)
LEVELS_DBFS = (-40.0, -15.0)
FLOOR = -9.0  # band values at or below this in every band: the engine heard nothing (digital silence)
LINES_PER_DRAW = 10
STATES_PER_PHONE = 3
SIL, OTHER = 0, 1  # outputs 0 and 1; Mandarin phone p (1-based in the phone list) has 2 + 3(p-1) + s
ROW, WINDOW = 72, 11
# The engine's [fea] settings of --cmn's features, carried by the weights into the resources' ivw_g.cfg.
CMN_SETTINGS = (("wfea_param_isNoCMN", "0"), ("wfea_param_isCMNRecursion", "1"))
# WORK/FEATURES_FILE says which features WORK's dumps hold ("cmn" or "plain"), so that a reuse or
# train_kws_cnn.py never pairs them with the other settings.
FEATURES_FILE = "features.txt"


def work_features(work):
    """"cmn" or "plain" for the features of WORK's dumps; None for a WORK made before they were noted."""
    try:
        with open(os.path.join(work, FEATURES_FILE)) as f:
            return f.read().strip()
    except FileNotFoundError:
        return None
# The model looks at the 24 bands of each of the 11 frames; the engine's window also holds their deltas
# and accelerations (linear in the bands the window already has), which get weight 0: training on a
# third of the inputs keeps it to minutes on this machine's generic BLAS.
BANDS = 24
SEED = 20261213
# --hard: the training texts ranked closest to the keyword that its sentences are drawn from, and the room
# seeds of the extra sentences (past the recipe's).
HARD_POOL = 3000
EXTRA_SEED0 = 1000001
NEAR_SLOW_SEED0 = 2000001  # the room seeds of --near's and --slow's lines
# --barge: the room seeds of its lines, the talker's level at the microphones (low enough that the loudest
# echo does not clip them) and the echo's level over the talker's.
BARGE_SEED0 = 3000001
BARGE_LEVELS_DBFS = (-40.0, -28.0)
BARGE_ECHO_DB = (-6.0, 12.0)
BARGE_KINDS = ("barge_kw", "barge_zh")

INITIALS = ["b", "p", "m", "f", "d", "t", "n", "l", "g", "k", "h", "j", "q", "x", "zh", "ch", "sh", "r", "z",
            "c", "s", "y", "w", ""]  # the zero initial last: "wa" names its phones, not "ua"
FINALS = ["a", "o", "e", "i", "u", "v", "ai", "ei", "ao", "ou", "an", "en", "ang", "eng", "ong", "er", "ia", "ie",
          "iao", "iu", "ian", "in", "iang", "ing", "iong", "ua", "uo", "uai", "ui", "uan", "un", "uang", "ue", "ve"]


def log(*a):
    print(time.strftime("%H:%M:%S"), *a, flush=True)


def gb2312_level1():
    out = []
    for hi in range(0xB0, 0xD8):
        for lo in range(0xA1, 0xFF):
            try:
                out.append(bytes([hi, lo]).decode("gb2312"))
            except UnicodeDecodeError:
                pass
    return out


def synth(binary, voice, rate, pitch, lines, prefix):
    """Speaks lines; returns [(raw path, [(sample, phone)], end sample)] in line order."""
    os.makedirs(os.path.dirname(prefix), exist_ok=True)
    with open(prefix + ".txt", "w") as f:
        f.write("".join(l + "\n" for l in lines))
    subprocess.run([binary, voice, str(rate), str(pitch), prefix + ".txt", prefix], check=True)
    out = []
    for k in range(len(lines)):
        rows = [l.split(" ", 1) for l in open("%s_%d.lab" % (prefix, k)).read().splitlines()]
        phones = [(int(a), b) for a, b in rows[:-1]]
        out.append(("%s_%d.raw" % (prefix, k), phones, int(rows[-1][0])))
    return out


def is_pause(p):
    return p.startswith("_") or p == ""


def phones_of(labels):
    return tuple(p for _, p in labels if not is_pause(p))


def draw_outside(rng, span, held):
    """An integer of span (inclusive) outside the held-out bands."""
    while True:
        v = rng.randint(*span)
        if not any(lo <= v <= hi for lo, hi in held):
            return v


def recipe_draw(rng):
    """(rate, pitch) of the default recipe: one draw per voice and kind of text."""
    return rng.randint(*kws_split.RECIPE_RATES), rng.randint(*kws_split.RECIPE_PITCHES)


def near_miss_line(rng, texts):
    """A near-miss alone, before or after other speech."""
    k = rng.randrange(3)
    w = rng.choice(NEAR_MISSES)
    return w if k == 0 else w + "，" + rng.choice(texts) if k == 1 else rng.choice(texts) + "，" + w


def keyword_line(rng, texts):
    """The keyword alone, before or after other speech, or twice."""
    k = rng.randrange(4)
    if k == 0:
        return KEYWORD
    if k == 1:
        return KEYWORD + "，" + rng.choice(texts)
    if k == 2:
        return rng.choice(texts) + "，" + KEYWORD
    return KEYWORD + "，" + KEYWORD


def build_lexicon(work, binary):
    chars = gb2312_level1()
    for c in KEYWORD + UNTRAINED_KEYWORD:
        if c not in chars:
            chars.append(c)
    sylls = [i + f for i in INITIALS for f in FINALS if i + f]
    said = synth(binary, ZH_VOICE, 160, 50, chars, os.path.join(work, "lex", "char"))
    spoken = synth(binary, ZH_VOICE, 160, 50, [s + "1" for s in sylls], os.path.join(work, "lex", "pinyin"))
    pinyin = {}
    for s, (_, lab, _) in zip(sylls, spoken):
        ph = phones_of(lab)
        if ph and ph not in pinyin.values():
            pinyin[s] = ph
    by_phones = {v: k for k, v in reversed(list(pinyin.items()))}
    words = []
    for c, (_, lab, _) in zip(chars, said):
        ph = phones_of(lab)
        if ph in by_phones:
            words.append((c, by_phones[ph]))
    return pinyin, words


def sentences(rng):
    """The trainer's texts: the sources' Mandarin pieces of kws_split.ZH_LENGTHS characters without the
    keywords, sorted, and 6000 English strings of 4-10 words drawn by rng."""
    lo, hi = kws_split.ZH_LENGTHS
    zh = sorted({p for p in kws_split.zh_pieces()
                 if lo <= len(p) <= hi and KEYWORD not in p and UNTRAINED_KEYWORD not in p})
    words = kws_split.en_words()
    en = [" ".join(rng.choice(words) for _ in range(rng.randint(4, 10))) for _ in range(6000)]
    return zh, en


split_of = kws_split.split_of


def frame_labels(phones, end, english, phone_index):
    """Per 10 ms frame (centre 160k + 200) its output class."""
    n = max(0, (end - 400) // 160 + 1)
    lab = np.full(n, SIL, dtype=np.int16)
    bounds = [(a, p) for a, p in phones] + [(end, ".")]
    for (a, p), (b, _) in zip(bounds[:-1], bounds[1:]):
        if is_pause(p) or b <= a:
            continue
        k0 = max(0, -(-(a - 200) // 160))
        k1 = min(n, (b - 200 - 1) // 160 + 1)
        if english:
            lab[k0:k1] = OTHER
            continue
        pi = phone_index.get(p)
        if pi is None:
            lab[k0:k1] = OTHER
            continue
        for k in range(k0, k1):
            s = min(STATES_PER_PHONE - 1, (k * 160 + 200 - a) * STATES_PER_PHONE // (b - a))
            lab[k] = 2 + STATES_PER_PHONE * pi + s
    return lab


def read_fea(path):
    with open(path, "rb") as f:
        n, d = np.frombuffer(f.read(8), dtype="<i4")
        return np.frombuffer(f.read(), dtype="<f4").reshape(n, d)


def make_data(args, rng, phone_list_out):
    work = args.work
    zh, en = sentences(rng)
    log("texts: %d Mandarin, %d English" % (len(zh), len(en)))
    pinyin, words = build_lexicon(work, args.synth)
    log("lexicon: %d pinyin, %d characters" % (len(pinyin), len(words)))
    jobs = []  # (split, voice, rate, pitch, lines, kind)
    by_split = {s: [t for t in zh if split_of(t) == s] for s in ("train", "valid", "test")}
    en_split = {s: [t for t in en if split_of(t) == s] for s in ("train", "valid", "test")}
    # The test voices are heard only by kws_report.py.
    for split, variants in (("train", TRAIN_VARIANTS), ("valid", VALID_VARIANTS)):
        per = {"train": args.per_voice, "valid": args.per_voice // 3}[split]
        for v in variants:
            for lang in ("zh", "en", "kw", "near") if args.wide else ("zh", "en", "kw"):
                if not args.wide:
                    rate, pitch = recipe_draw(rng)
                if lang == "zh":
                    lines = rng.sample(by_split[split], per)
                elif lang == "en":
                    lines = rng.sample(en_split[split], per // 3)
                elif lang == "kw":
                    lines = [keyword_line(rng, by_split[split]) for _ in range(per // 2)]
                else:
                    lines = [near_miss_line(rng, by_split[split]) for _ in range(per // 4)]
                if not args.wide:
                    jobs.append((split, v, rate, pitch, lines, lang))
                    continue
                for at in range(0, len(lines), LINES_PER_DRAW):
                    rate = draw_outside(rng, RATES, HELD_OUT_RATES)
                    pitch = draw_outside(rng, PITCHES, HELD_OUT_PITCHES)
                    jobs.append((split, v, rate, pitch, lines[at:at + LINES_PER_DRAW], lang))

    utts = speak_jobs(args, jobs, os.path.join(work, "wav"))
    log("speech: %d utterances" % len(utts))
    phones = sorted({p for _, ph in pinyin.items() for p in ph})
    phone_list_out.extend(phones)
    # Babble: other training utterances played under the talker.
    babble = [u[1] for u in utts if u[0] == "train"]
    rooms_and_features(args, rng, utts, babble, "")
    log("features dumped")
    return utts, pinyin, words


def speak_jobs(args, jobs, folder):
    """Speaks the jobs (split, voice, rate, pitch, lines, kind) into folder: [(split, raw, phones, end, english,
    kind)] in job and line order."""
    def speak(j):
        split, v, rate, pitch, lines, lang = jobs[j]
        voice = (EN_VOICE if lang == "en" else ZH_VOICE) + "+" + v
        return [(split, raw, ph, end, lang == "en", lang) for raw, ph, end in
                synth(args.synth, voice, rate, pitch, lines, os.path.join(folder, "%s_%d" % (split, j)))]
    with cf.ThreadPoolExecutor(args.jobs) as ex:
        return [u for got in ex.map(speak, range(len(jobs))) for u in got]


def edit_distance(a, b):
    """Levenshtein distance of two sequences (unit costs)."""
    row = list(range(len(b) + 1))
    for i, x in enumerate(a, 1):
        prev, row[0] = row[0], i
        for j, y in enumerate(b, 1):
            prev, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, prev + (x != y))
    return row[-1]


def keyword_likeness(text, char_phones, keyword_phones):
    """The phone edit distance between the keyword and the closest run of as many characters in text (None
    when no run has the phones of all its characters in the lexicon)."""
    n = len(KEYWORD)
    best = None
    for at in range(len(text) - n + 1):
        run = text[at:at + n]
        if all(c in char_phones for c in run):
            d = edit_distance(keyword_phones, [p for c in run for p in char_phones[c]])
            best = d if best is None else min(best, d)
    return best


def hard_negative_texts(texts, pinyin, words, count):
    """The count texts whose closest run of characters sounds most like the keyword without being its
    phones (edit distance over the lexicon's phones, at least 1), in order of likeness."""
    char_phones = {c: pinyin[s] for c, s in words}
    keyword_phones = [p for c in KEYWORD for p in char_phones[c]]
    ranked = []
    for t in texts:
        d = keyword_likeness(t, char_phones, keyword_phones)
        if d is not None and d > 0:
            ranked.append((d, t))
    ranked.sort()
    return [t for _, t in ranked[:count]]


def extra_jobs(args, rng, texts, hard_texts):
    """Jobs for the extra non-keyword sentences of every training voice: --negatives drawn from the training
    texts, --hard from hard_texts; one rate and pitch per voice and kind as the recipe draws them."""
    jobs = []
    for v in TRAIN_VARIANTS:
        for kind, n, pool in (("neg", args.negatives, texts), ("hard", args.hard, hard_texts)):
            if not n:
                continue
            lines = rng.sample(pool, min(n, len(pool)))
            if not args.wide:
                jobs.append(("train", v) + recipe_draw(rng) + (lines, kind))
                continue
            for at in range(0, len(lines), LINES_PER_DRAW):
                jobs.append(("train", v, draw_outside(rng, RATES, HELD_OUT_RATES),
                             draw_outside(rng, PITCHES, HELD_OUT_PITCHES), lines[at:at + LINES_PER_DRAW], kind))
    return jobs


def near_miss_texts():
    """The lines of the near-miss corpus's training part, its kinds but NEAR_MISS_LEFT_OUT, in name order."""
    out = []
    for name in sorted(n for n in os.listdir(NEAR_MISS_DIR) if n.endswith(".txt")):
        if name[:-4] not in NEAR_MISS_LEFT_OUT:
            with open(os.path.join(NEAR_MISS_DIR, name), encoding="utf-8") as f:
                out += [l.strip() for l in f if l.strip()]
    return out


def slow_draw(rng):
    """(synthesiser's rate, tempo factor) of a stretched line: its end rate drawn from SLOW_RATES and a
    factor from SLOW_TEMPI, neither rate in HELD_OUT_RATES, the synthesiser's within RATES."""
    while True:
        end = draw_outside(rng, SLOW_RATES, HELD_OUT_RATES)
        rate = int(round(end / rng.uniform(*SLOW_TEMPI)))
        if RATES[0] <= rate <= RATES[1] and not any(lo <= rate <= hi for lo, hi in HELD_OUT_RATES):
            return rate, end / float(rate)


def near_slow_jobs(args, rng, texts, near_texts):
    """Jobs for --near (lines of near_texts, each voice at one drawn rate and pitch) and --slow (keyword lines
    and sentences, a line each, to be stretched by the job's tempo factor) of every training voice:
    (split, voice, rate, pitch, lines, kind, tempo)."""
    jobs = []
    for v in TRAIN_VARIANTS:
        if args.near:
            jobs.append(("train", v, draw_outside(rng, RATES, HELD_OUT_RATES),
                         draw_outside(rng, PITCHES, HELD_OUT_PITCHES),
                         rng.sample(near_texts, min(args.near, len(near_texts))), "near", 1.0))
        for k in range(args.slow):
            rate, tempo = slow_draw(rng)
            line = keyword_line(rng, texts) if k % 2 == 0 else rng.choice(texts)
            jobs.append(("train", v, rate, draw_outside(rng, PITCHES, HELD_OUT_PITCHES), [line],
                         "kw" if k % 2 == 0 else "zh", tempo))
    return jobs


def stretched(raw, phones, end, tempo):
    """The utterance raw (16 kHz, 16 bits) slowed or sped by sox's tempo (WSOLA: the pitch stays), written
    beside it; its phones' starts and end moved with it."""
    out = raw[:-4] + "_t%03d.raw" % round(100 * tempo)
    fmt = ["-t", "raw", "-r", "16000", "-e", "signed-integer", "-b", "16", "-c", "1"]
    # -R -D: no dither and sox's own generator seeded alike each run, so that the same stretch comes out.
    subprocess.run(["sox", "-R", "-D"] + fmt + [raw] + fmt + [out, "tempo", "-s", "%.4f" % tempo], check=True)
    k = (os.path.getsize(out) // 2) / float(max(1, os.path.getsize(raw) // 2))
    return out, [(int(round(a * k)), p) for a, p in phones], int(round(end * k))


def make_near_slow(args, utts):
    """The --near and --slow lines: spoken by the training voices (the slow ones stretched), put in rooms and
    dumped like the recipe's, from a generator of their own."""
    rng = random.Random(SEED + 2)
    zh, _ = sentences(random.Random(SEED))
    jobs = near_slow_jobs(args, rng, [t for t in zh if split_of(t) == "train"], near_miss_texts())
    spoken = speak_jobs(args, [j[:6] for j in jobs], os.path.join(args.work, "wav_near%d_slow%d" % (args.near, args.slow)))
    tempi = [j[6] for j in jobs for _ in j[4]]
    with cf.ThreadPoolExecutor(args.jobs) as ex:
        out = list(ex.map(lambda ut: ut[0] if ut[1] == 1.0 else (ut[0][0],) + stretched(*ut[0][1:4], ut[1]) +
                          ut[0][4:], zip(spoken, tempi)))
    log("near-miss and slow speech: %d utterances" % len(out))
    rooms_and_features(args, rng, out, [u[1] for u in utts if u[0] == "train"],
                       "near%d_slow%d_" % (args.near, args.slow), first_seed=NEAR_SLOW_SEED0)
    log("near-miss and slow features dumped")
    return out


def make_extra(args, utts, pinyin, words):
    """The --negatives and --hard sentences: spoken by the training voices, put in rooms and dumped like the
    recipe's, from a generator of their own (the recipe's speech stays what the defaults make)."""
    rng = random.Random(SEED + 1)
    zh, _ = sentences(random.Random(SEED))
    train_texts = [t for t in zh if split_of(t) == "train"]
    hard = hard_negative_texts(train_texts, pinyin, words, HARD_POOL) if args.hard else []
    if hard:
        log("hard negatives: %d texts, e.g. %s" % (len(hard), " ".join(hard[:8])))
    jobs = extra_jobs(args, rng, train_texts, hard)
    extra = speak_jobs(args, jobs, os.path.join(args.work, "wav_extra_n%d_h%d" % (args.negatives, args.hard)))
    log("extra speech: %d utterances" % len(extra))
    rooms_and_features(args, rng, extra, [u[1] for u in utts if u[0] == "train"],
                       "extra_n%d_h%d_" % (args.negatives, args.hard), first_seed=EXTRA_SEED0)
    log("extra features dumped")
    return extra


def barge_jobs(args, rng, texts):
    """Jobs for --barge: of every training voice, half the lines keyword lines and half sentences from texts,
    one rate and pitch per voice and kind as the recipe draws them."""
    jobs = []
    for v in TRAIN_VARIANTS if args.barge else ():
        for kind in BARGE_KINDS:
            n = (args.barge + (kind == BARGE_KINDS[0])) // 2
            lines = ([keyword_line(rng, texts) for _ in range(n)] if kind == BARGE_KINDS[0] else
                     rng.sample(texts, min(n, len(texts))))
            jobs.append(("train", v) + recipe_draw(rng) + (lines, kind))
    return jobs


def make_barge(args, utts):
    """The --barge lines: keyword lines and training sentences in turn, spoken by the training voices and
    heard as the board's wake-word instances hear them while the loudspeaker plays other training speech,
    from a generator of their own."""
    rng = random.Random(SEED + 3)
    zh, _ = sentences(random.Random(SEED))
    jobs = barge_jobs(args, rng, [t for t in zh if split_of(t) == "train"])
    spoken = speak_jobs(args, jobs, os.path.join(args.work, "wav_barge%d" % args.barge))
    log("barge-in speech: %d utterances" % len(spoken))
    far = [u[1] for u in utts if u[0] == "train" and u[5] == "zh"]
    rooms_and_features(args, rng, spoken, far, "barge%d_" % args.barge, first_seed=BARGE_SEED0, barge=True)
    log("barge-in features dumped")
    return spoken


def rooms_and_features(args, rng, utts, babble, tag, first_seed=1, barge=False):
    """Puts each utterance in a room drawn from rng (utterance i's scene seeded first_seed + i) and dumps its
    features beside its raw (manifests WORK/manifest_<tag>room_<shard>.txt and ..beam..). barge: every
    utterance on the board's output beam, the loudspeaker playing one of babble throughout."""
    # Part of the speech goes through the six-microphone array and the beam facing the talker (--wide:
    # the output beam the board's wake-word instances hear, some of it while the loudspeaker plays other
    # speech); the rest through one channel in a room.
    shards = [[] for _ in range(args.jobs)]
    beams = [[] for _ in range(args.jobs)]
    for i, (split, raw, ph, end, english, lang) in enumerate(utts):
        beam = rng.random() < args.beam or barge
        if rng.random() < 0.15:
            t60, snr = 0.0, 99.0
        else:
            t60, snr = rng.uniform(0.0, 0.8 if args.wide else 0.7), rng.uniform(0.0, 30.0)
        extra = rng.choice(babble) if rng.random() < 0.5 else ""
        level = "dbfs=%.1f" % rng.uniform(*LEVELS_DBFS) if args.wide else ""
        if beam:
            if args.wide and rng.random() < args.echo:
                level += " echo=%s echodb=%.1f" % (rng.choice(babble), rng.uniform(-6.0, 6.0))
            if barge:
                level = "dbfs=%.1f echo=%s echodb=%.1f" % (rng.uniform(*BARGE_LEVELS_DBFS), rng.choice(babble),
                                                         rng.uniform(*BARGE_ECHO_DB))
            beams[i % args.jobs].append("%s %s %.3f %.1f %d %.1f %s %s" % (
                raw, raw[:-4] + ".fea", t60, snr, first_seed + i, rng.uniform(0.0, 360.0), extra, level))
        else:
            shards[i % args.jobs].append("%s %s %.3f %.1f %d %s %s" % (raw, raw[:-4] + ".fea", t60, snr, first_seed + i,
                                                                       extra, level))
    # One job per core: the single-channel and the beam manifest of a shard one after the other.
    procs = []
    for s in range(args.jobs):
        paths = []
        for kind, lines in (("room", shards[s]), ("beam", beams[s])):
            paths.append(os.path.join(args.work, "manifest_%s%s_%d.txt" % (tag, kind, s)))
            with open(paths[-1], "w") as f:
                f.write("".join(l + "\n" for l in lines))
        board = ["--board", args.aes] if args.wide or barge else []
        cmn = "--cmn " if args.cmn else ""
        procs.append(subprocess.Popen(["/bin/sh", "-c", '"$0" %s"$1" && shift && "$0" %s--beam "$@"' % (cmn, cmn),
                                       args.dump, paths[0]] + board + [paths[1]]))
    for p in procs:
        if p.wait() != 0:
            sys.exit("kws_fea_dump failed")


def silence_where_empty(rows, lab):
    """lab with the frames whose bands are all at the features' floor (the array engine left nothing of
    the speech there) labelled silence."""
    lab = lab.copy()
    lab[rows[:, :BANDS].max(1) <= FLOOR] = SIL
    return lab


def assemble(utts, phone_index, wide):
    data = {}
    for split, raw, ph, end, english, lang in utts:
        rows = read_fea(raw[:-4] + ".fea")
        lab = frame_labels(ph, end, english, phone_index)
        n = min(len(rows), len(lab))
        lab = silence_where_empty(rows[:n], lab[:n]) if wide or lang in BARGE_KINDS else lab[:n]
        d = data.setdefault(split, ([], []))
        d[0].append(rows[:n])
        d[1].append(lab[:n])
    return {k: (v[0], v[1]) for k, v in data.items()}


def train(args, data, outdim):
    import torch
    torch.manual_seed(SEED)
    torch.set_num_threads(args.threads)
    xs, ys = data["train"]
    allrows = np.concatenate(xs)
    mean = allrows.mean(0)
    scale = 1.0 / (allrows.std(0) + 1e-3)

    def stack(rows_list, labs):
        """Normalised rows of all utterances and, per frame, the rows of its window (within its utterance)."""
        rows = np.concatenate([((r - mean) * scale)[:, :BANDS] for r in rows_list]).astype(np.float32)
        idx, at = [], 0
        for r in rows_list:
            n = len(r)
            idx.append(at + np.clip(np.arange(n)[:, None] + np.arange(-5, 6)[None, :], 0, n - 1))
            at += n
        return torch.from_numpy(rows), torch.from_numpy(np.concatenate(idx)), torch.from_numpy(
            np.concatenate(labs).astype(np.int64))

    R, I, Yt = stack(xs, ys)
    VR, VI, VY = stack(*data["valid"])
    # English frames teach nothing: as a class of their own they took the Mandarin vowels they resemble
    # (a keyword never trained then read as "other speech"). They stay in the data as inputs only; output
    # 1 keeps its place and learns to stay low.
    Yt[Yt == OTHER] = -100
    VY[VY == OTHER] = -100
    VX = VR[VI].reshape(len(VI), -1)
    log("frames: train %d, validation %d, outputs %d" % (len(Yt), len(VY), outdim))
    net = torch.nn.Sequential(torch.nn.Linear(WINDOW * BANDS, args.hidden), torch.nn.Sigmoid(),
                              torch.nn.Linear(args.hidden, args.hidden), torch.nn.Sigmoid(),
                              torch.nn.Linear(args.hidden, outdim))
    opt = torch.optim.Adam(net.parameters(), lr=3e-3)
    per_epoch = min(len(Yt), args.frames_per_epoch) // args.batch
    steps = args.epochs * per_epoch
    sched = torch.optim.lr_scheduler.CosineAnnealingLR(opt, steps)
    g = torch.Generator().manual_seed(SEED)
    lossf = torch.nn.CrossEntropyLoss(ignore_index=-100)
    for ep in range(args.epochs):
        perm = torch.randperm(len(Yt), generator=g)
        for b in range(per_epoch):
            i = perm[b * args.batch:(b + 1) * args.batch]
            opt.zero_grad()
            loss = lossf(net(R[I[i]].reshape(len(i), -1)), Yt[i])
            loss.backward()
            opt.step()
            sched.step()
        with torch.no_grad():
            keep = VY >= 0
            acc = (net(VX[keep]).argmax(1) == VY[keep]).float().mean().item()
        log("epoch %d: train loss %.3f, validation frame accuracy %.3f" % (ep + 1, loss.item(), acc))
    return net, mean, scale, acc


def export(path, net, mean, scale, provenance, settings=()):
    lines = ["# Trained weights of the wake-word acoustic model (float DNN), read by gen_ivw_res.py speech."]
    lines += ["# " + p for p in provenance]
    lines += ["fea %s %s" % kv for kv in settings]  # the engine's [fea] settings of the features

    def put(kind, arr):
        a = np.asarray(arr, dtype=np.float64).reshape(-1)
        lines.append("%s %d %s" % (kind, a.size, " ".join("%.7g" % v for v in a)))

    put("mean", mean)
    put("scale", scale)
    linears = [m for m in net if hasattr(m, "weight")]
    for k, m in enumerate(linears):
        w = m.weight.detach().numpy()
        if k == 0:  # onto the engine's window: the bands of each frame, 0 for deltas and accelerations
            full = np.zeros((w.shape[0], WINDOW, ROW))
            full[:, :, :BANDS] = w.reshape(w.shape[0], WINDOW, BANDS)
            w = full.reshape(w.shape[0], WINDOW * ROW)
        lines.append("layer %d %d" % (w.shape[1], w.shape[0]))
        put("weight", w)  # out x in, row-major
        put("bias", m.bias.detach().numpy())
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def export_lexicon(path, phones, pinyin, words, provenance):
    lines = ["# Phones, pinyin and characters of the wake-word model, read by gen_ivw_res.py speech."]
    lines += ["# " + p for p in provenance]
    lines.append("# phone NAME FIRST_STATE (%d states each; output 0 silence, 1 other speech)" % STATES_PER_PHONE)
    for i, p in enumerate(phones):
        lines.append("phone %s %d" % (p, 2 + STATES_PER_PHONE * i))
    for s, ph in pinyin.items():
        lines.append("pinyin %s %s" % (s, " ".join(ph)))
    for c, s in words:
        lines.append("char %s %s" % (c, s))
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


def git_commit():
    """The trainer's commit (with "+changes" when its folder differs from it), for the weights' head."""
    here = os.path.dirname(os.path.abspath(__file__))
    try:
        head = subprocess.run(["git", "-C", here, "rev-parse", "--short=12", "HEAD"], check=True, capture_output=True,
                              text=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", here, "status", "--porcelain", "--", ".", ":!model"],
                               check=True, capture_output=True, text=True).stdout.strip()
        return head + ("+changes" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("work")
    ap.add_argument("--synth", required=True)
    ap.add_argument("--dump", required=True)
    ap.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "model"))
    ap.add_argument("--per-voice", type=int, default=80, help="Mandarin sentences per training voice")
    ap.add_argument("--epochs", type=int, default=10)
    ap.add_argument("--hidden", type=int, default=128)
    ap.add_argument("--batch", type=int, default=1024)
    ap.add_argument("--frames-per-epoch", type=int, default=600000)
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--beam", type=float, default=0.5, help="share of the utterances heard through the array's beam")
    ap.add_argument("--wide", action="store_true",
                    help="the widened recipe: rates, pitches, levels, T60 to 0.8 s, near-misses, the board's output "
                         "beam and far-end speech (see above; not the shipped model's)")
    ap.add_argument("--echo", type=float, default=0.15,
                    help="with --wide: share of the beam's utterances said while the loudspeaker plays other speech")
    ap.add_argument("--aes", help="the array engine's neural suppression model (default: the build's "
                                  "board/cae/nn/aes_default.bin beside --dump's tools/)")
    ap.add_argument("--cmn", action=argparse.BooleanOptionalAction, default=True,
                    help="features with the engine's recursive mean normalisation (see above; on by default)")
    ap.add_argument("--negatives", type=int, default=40,
                    help="extra Mandarin sentences (no keyword) per training voice, beside the recipe's (see above)")
    ap.add_argument("--hard", type=int, default=40,
                    help="extra sentences per training voice from the training texts that sound most like the "
                         "keyword (see above)")
    ap.add_argument("--near", type=int, default=0,
                    help="lines of the near-miss corpus's training part per training voice (see above)")
    ap.add_argument("--slow", type=int, default=0,
                    help="lines per training voice slowed by time-stretching, half of them keyword lines (see above)")
    ap.add_argument("--barge", type=int, default=0,
                    help="lines per training voice heard through the board's engine while its loudspeaker plays other "
                         "speech (see above)")
    ap.add_argument("--threads", type=int, default=1, help="torch threads (more were slower on this shared machine)")
    ap.add_argument("--reuse", action="store_true", help="reuse WORK's speech and features from an earlier run")
    args = ap.parse_args()
    if args.aes is None:
        args.aes = os.path.join(os.path.dirname(os.path.abspath(args.dump)), "..", "..", "board", "cae", "nn",
                                "aes_default.bin")
    t0 = time.time()
    rng = random.Random(SEED)
    os.makedirs(args.work, exist_ok=True)
    phones = []
    cache = os.path.join(args.work, "data.json")
    made = False  # any speech or features made by this run (else the data line says "reused")
    kind = "cmn" if args.cmn else "plain"
    if args.reuse and os.path.exists(cache) and work_features(args.work) not in (None, kind):
        sys.exit("%s holds %s features, not %s: give --%scmn or another WORK" %
                 (args.work, work_features(args.work), kind, "no-" if args.cmn else ""))
    if (args.wide or args.barge) and not os.path.exists(args.aes):
        sys.exit("no neural suppression model at %s (build board/cae/nn/aes_default.bin or give --aes)" % args.aes)
    if args.reuse and os.path.exists(cache):
        with open(cache) as f:
            utts, pinyin, words, phones = json.load(f)
        pinyin = {k: tuple(v) for k, v in pinyin.items()}
    else:
        utts, pinyin, words = make_data(args, rng, phones)
        made = True
        with open(cache, "w") as f:
            json.dump([utts, pinyin, words, phones], f)
        with open(os.path.join(args.work, FEATURES_FILE), "w") as f:
            f.write(kind + "\n")
    # The extra parts, each from a generator of its own (the recipe's speech stays what the defaults make).
    for wanted, name, make in ((args.negatives or args.hard, "data_extra_n%d_h%d.json" % (args.negatives, args.hard),
                                lambda: make_extra(args, utts, pinyin, words)),
                               (args.near or args.slow, "data_near%d_slow%d.json" % (args.near, args.slow),
                                lambda: make_near_slow(args, utts)),
                               (args.barge, "data_barge%d.json" % args.barge, lambda: make_barge(args, utts))):
        if not wanted:
            continue
        path = os.path.join(args.work, name)
        if args.reuse and os.path.exists(path):
            with open(path) as f:
                extra = json.load(f)
        else:
            extra = make()
            made = True
            with open(path, "w") as f:
                json.dump(extra, f)
        utts = utts + extra
    phone_index = {p: i for i, p in enumerate(phones)}
    data = assemble(utts, phone_index, args.wide)
    outdim = 2 + STATES_PER_PHONE * len(phones)
    t1 = time.time()
    net, mean, scale, acc = train(args, data, outdim)
    t2 = time.time()
    hours = {s: sum(len(y) for y in data[s][1]) / 360000.0 for s in data}
    import torch
    prov = ["made by tools/train_kws/train_kws.py%s on %s (UTC)" % ((" --wide" if args.wide else "") +
                                                                    (" --cmn" if args.cmn else "") +
                                                                    (" --negatives %d" % args.negatives
                                                                     if args.negatives else "") +
                                                                    (" --hard %d" % args.hard if args.hard else "") +
                                                                    (" --near %d" % args.near if args.near else "") +
                                                                    (" --slow %d" % args.slow if args.slow else "") +
                                                                    (" --barge %d" % args.barge if args.barge else ""),
                                                                    time.strftime("%Y-%m-%d %H:%M", time.gmtime())),
            "speech: espeak-ng %s / %s; train voices %s; validation %s; test %s" %
            (ZH_VOICE, EN_VOICE, " ".join(TRAIN_VARIANTS), " ".join(VALID_VARIANTS), " ".join(TEST_VARIANTS)),
            "texts: fortunes-zh, wamerican; keyword %s; %s%d sentences per training voice; seed %d" %
            (KEYWORD, "near-misses %s; " % " ".join(NEAR_MISSES) if args.wide else "", args.per_voice, SEED),
            "rates %d-%d wpm without %s, pitches %d-%d without %s, a new draw every %d lines" %
            (RATES[0], RATES[1], " and ".join("%d-%d" % b for b in HELD_OUT_RATES), PITCHES[0], PITCHES[1],
             " and ".join("%d-%d" % b for b in HELD_OUT_PITCHES), LINES_PER_DRAW) if args.wide else
            "rates 100-240 wpm, pitches 15-85, one draw per voice and kind of text" +
            ("; --near and --slow drawn from rates %d-%d wpm and pitches %d-%d without %s and %s, --slow stretched by "
             "sox tempo %g-%g to %d-%d wpm" % (RATES + PITCHES + (" and ".join("%d-%d" % b for b in HELD_OUT_RATES),
                                                                  " and ".join("%d-%d" % b for b in HELD_OUT_PITCHES))
                                               + SLOW_TEMPI + SLOW_RATES) if args.near or args.slow else ""),
            "hours: " + ", ".join("%s %.2f" % (k, v) for k, v in sorted(hours.items())),
            "rooms: tools/scene responses T60 0-0.8 s, pink noise and babble 0-30 dB SNR (15 %% clean), talker at "
            "%g to %g dBFS; %.0f %% on six microphones through the array engine as the board's wake-word instances "
            "hear it (output beam facing the talker, neural suppression), %.0f %% of those with "
            "far-end speech on the loudspeaker (echo -6 to +6 dB)" % (LEVELS_DBFS + (100 * args.beam, 100 * args.echo))
            if args.wide else
            "rooms: tools/scene responses T60 0-0.7 s, pink noise and babble 0-30 dB SNR (15 %% clean); "
            "%.0f %% on six microphones through the array engine's beam facing the talker" % (100 * args.beam),
            "features: type 1%s" % (" with the engine's recursive mean normalisation (wfea_param_isNoCMN 0), "
                                    "after 2 s of the room's noise alone; clean rooms with a floor 50 dB under the "
                                    "speech, at least -85 dBFS" if args.cmn else ", no mean normalisation"),
            "model: 792-%d-%d-%d sigmoid DNN (weights on the 11 x 24 bands), %d epochs of %d frames, batch %d, Adam 3e-3 cosine, "
            "%d torch threads" % (args.hidden, args.hidden, outdim, args.epochs, args.frames_per_epoch, args.batch, args.threads),
            "validation frame accuracy %.3f; data %s, training %.0f s; torch %s; source %s" %
            (acc, "%.0f s" % (t1 - t0) if made else "reused", t2 - t1, torch.__version__, git_commit())]
    if args.barge:
        prov.insert(-2, "--barge: %d lines per training voice (keyword lines and sentences in turn), talker at %g to "
                        "%g dBFS, heard as the board's wake-word instances hear it while the loudspeaker plays other "
                        "training speech from 4 s before it (echo %g to %+g dB); frames the engine left empty are "
                        "silence" % ((args.barge,) + BARGE_LEVELS_DBFS + BARGE_ECHO_DB))
    os.makedirs(args.out, exist_ok=True)
    export(os.path.join(args.out, "kws_default.weights"), net, mean, scale, prov, CMN_SETTINGS if args.cmn else ())
    export_lexicon(os.path.join(args.out, "kws_lexicon.txt"), phones, pinyin, words, prov)
    log("written to", args.out)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Trains the keyword's second-pass confidence network on the wake-word engine's own wake-ups.

  train_kws_conf.py WORK --build BUILD [--out tools/train_kws/model] [--hours H] [--jobs J] [--reuse]

A wake-up the keyword path passes is judged again by a small int8 network that the keyword resource
carries: its input is, for each of the acoustic model's outputs, the highest score over the wake-up's
span (from the frame where the keyword path entered its first state to the decision), and it answers
whether the wake-up is false. This trains that network for the model in --out (kws_default.weights) and
writes it there as kws_confidence.weights, which tools/gen_ivw_res/gen_ivw_res.py `speech` puts into
keyword.irf, turning the check on in ivw_g.cfg.

Data: the training set of kws_split.py only (train_kws.py's training voices and texts, its validation voices
for checking; the tuning and measuring sets, which the benchmarks speak, are never used; the threshold is
chosen on the training voices by folds), through the chain
kws_report.py measures (tools/scene, the array engine's beam facing the talker, the wake-word engine with
the model's resources), in three parts (four with --lines), each from its own generator (WORK/conf_PART.json; --reuse keeps the
parts WORK already holds):
  - keyword: each training voice says it 3 times (drawn rates and pitches), each utterance twice in a room
    (SNR 20 / 10 / 5 dB, T60 0.2-0.6 s, a drawn side) and twice under the loudspeaker playing other speech
    at 0 / +6 / +10 dB over the talker; the validation voices 8 times each;
  - near: texts one syllable off the keyword (another syllable's character in one place) or the keyword
    with a syllable left out, 8 per training voice and 24 per validation voice, once in a room each;
  - lines (only with --lines N): lines of the near-miss corpus's training part (near_miss/train/: greetings
    followed by other speech, "你好" before words near the keyword's third syllable, its last two syllables in
    other sentences, one syllable off, greetings with other names), N per training voice and 3N per
    validation voice, once in a room each; not "same_phones" (NEAR_LEFT_OUT), the keyword's syllables in
    other tones: to a model without tone they are the keyword, and as negatives they would teach the check
    to refuse it;
  - speech: chunks of Mandarin and English sentences (--hours), a talker in a room at 20 / 10 / 5 dB SNR,
    heard on the beam facing the talker and on its neighbour; every tenth chunk is kept for checking.
Every wake-up on the keyword is a positive, every other one a negative. Each scene is judged at the
keyword's threshold and again at LOW_CM: the engine decides at the first frame past the threshold, so the
lower one gives the same wake-ups with shorter spans (and a few more). The engine dumps each wake-up's input
(wdec_param_bDumpDecStateMeanMaxScore) through a network that passes everything.
The network: the input normalised per output (mean, scale) to int8, HIDDEN ReLU units, two outputs;
trained in float on the int8 inputs (class-balanced cross-entropy, Adam, fixed seeds, one torch thread),
then quantised to the engine's layout with power-of-two exponents. Its answers are computed here in
integers exactly as the engine computes them; the threshold on the probability of the keyword is the
highest that judges at most MAX_REJECT of the keywords at the keyword's threshold false. Needs
`scripts/deps.sh --train` and the build's speech_synth, corvane_scene_tool and ivw_wake_driver; retraining
is done by hand, never by the tests.

Other speech seldom completes the keyword path at all (3 wake-ups in the speech part's 4 h at LOW_CM; none in
1 h of the board benchmark's test speech at 300): the texts near the keyword are what the network learns to
refuse. --lines 4 was tried (December 2026, on a loaded machine with fewer scenes: 2 keywords per training
voice and 4 per validation voice, each in one room and one loudspeaker scene, 3 and 8 texts near it, --hours
1, the loudspeaker playing the last 30 s of its chunk). By the folds, at the threshold that judges 1 % of
the keywords false, it refused 26 % of the wake-ups on the lines (23 % of those near the third syllable,
10 % one syllable off, 85 % of greetings) and 48 % of the texts near the keyword: the keywords' own scores
have a long tail (10 % of them at p <= 0.5, in rooms and under the loudspeaker alike), which a higher
threshold pays for in misses (at 3 % of the keywords: 44 % of the lines). Through the board, on the same
captures as the shipped check (1 h of the benchmark's speech with a quarter of near-miss lines; 270 keywords
of the default set and 270 of the held-out rates and pitches) it changed nothing that counts: 50 wake-ups on
the 180 talker near-miss lines against 49 (near_ke 13 vs 12, one_off 15 vs 15, greeting 2 vs 2), misses
0 / 0 / 0 vs 0 / 0 / 1.1 % and 3.3 / 0 / 1.1 vs 3.3 / 0 / 0 %: not shipped. Refusing near-misses needs
evidence the maxima over the keyword's span do not carry (the keyword path's own per-syllable scores). Hyperparameters were chosen by the folds: 24, 16 and 8 hidden units, weight decay 1e-3 to 1e-1; the
smaller, more regularised networks carried their threshold to the validation voices best (1.7 % of their
keywords judged false, against 2.9-4.1 %), refusing 51-58 % of the texts near the keyword. Through the board
(December 2026, the same captures with and without it): false wake-ups over 12.05 h of other speech 5 -> 3
(0.42 -> 0.25 per hour), held-out voices' misses unchanged (0 / 0 / 0 %), held-out rates and pitches
3.3 / 1.7 / 0.6 -> 3.9 / 1.7 / 1.1 % at 20 / 10 / 5 dB, a talker under the loudspeaker's speech at +0 / +6 /
+10 dB 12.8 / 18.3 / 51.7 -> 14.4 / 21.7 / 56.1 %, the loudspeaker's own keyword unchanged.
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
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "gen_ivw_res"))
import gen_ivw_res  # noqa: E402
import kws_board_report  # noqa: E402
import kws_report  # noqa: E402
import kws_split  # noqa: E402
import train_kws  # noqa: E402

SEED = 20261215
KEYWORD = gen_ivw_res.SPEECH_KEYWORD
CM = gen_ivw_res.SPEECH_CM
LOW_CM = 300  # a threshold under the keyword's: non-keyword speech wakes the board many times more often
UTTERANCES = {"train": 3, "valid": 8}
NEAR = {"train": 8, "valid": 24}  # texts near the keyword per voice
# Kinds of that corpus left out: "same_phones" are the keyword's syllables in other tones, the keyword's
# own phones to a model without tone, so as negatives they would teach the check to refuse the keyword.
NEAR_LEFT_OUT = ("same_phones",)
SNRS = (20, 10, 5)
T60S = (0.2, 0.3, 0.4, 0.5, 0.6)
ECHO_DBS = (0, 6, 10)
ECHO_LEVEL = -27.0  # dBFS rms of what the talker and the loudspeaker say, as in the board benchmark
HIDDEN = 16
EPOCHS = 300
WEIGHT_DECAY = 3e-2
MAX_REJECT = 0.01
FOLDS = 4
Q_INPUT = 5  # fraction bits of the int8 input: +-4 standard deviations
Q_SCALE = 16  # fraction bits of the normalisation factors
LOGIT_BITS = 2  # the integer logits in quarters of the float network's


def log(*a):
    print(time.strftime("%H:%M:%S"), *a, flush=True)


# ---- the engine's check, in integers --------------------------------------------------------------------

def quantise_input(x, mean, var):
    """The int8 input of raw maxima x [n, N] (sIn 0, mean 0 fraction bits, var Q_SCALE, input Q_INPUT)."""
    v = (x.astype(np.int64) - mean) * var
    assert np.all(np.abs(v) < 2 ** 31), "normalisation overflows int32"
    v = v >> (Q_SCALE - Q_INPUT)
    return np.clip(v, -128, 127)


def integer_logits(u, layers):
    """The last layer's integer logits of int8 inputs u [n, N] through layers [(W, b, wq, bq)]."""
    h = u.astype(np.int64)
    for li, (w, b, wq, bq) in enumerate(layers):
        q_prod, q_bias, q_out = wq[0] + wq[1], bq[0], bq[1]
        acc = h @ w.astype(np.int64).T
        assert np.all(np.abs(acc) < 2 ** 31)
        v = (acc << (q_bias - q_prod)) + b
        if li < len(layers) - 1:
            h = np.minimum(np.maximum(v, 0) >> (q_bias - q_out), 127)
        else:
            return v >> q_bias


def keyword_probability(z):
    """p[1] of integer logits z [n, 2] through the engine's exponential table (float32, as it sums)."""
    tab = np.array([round(float(np.exp(-15 + k / 10.0)), 6) for k in range(151)], dtype=np.float32)
    for k in (129, 140, 143):  # the engine's table is one unit above the rounded value there
        tab[k] = np.float32(round(float(tab[k]) + 1e-6, 6))
    d = (z - z.max(axis=1, keepdims=True)).astype(np.float32)
    k = np.where(d <= -15, 0, ((d + np.float32(15)) * np.float32(10) + np.float32(0.5)).astype(np.int64))
    e = tab[np.clip(k, 0, 150)]
    return e[:, 1] / (e[:, 0] + e[:, 1])


# ---- data ------------------------------------------------------------------------------------------------

def passing_network(n):
    """A network that judges every wake-up of the keyword true: the engine then dumps each one's input."""
    return {"keyword": KEYWORD, "thresh": "-1", "mean": (np.zeros(n, np.int32), (0, 0)),
            "var": (np.zeros(n, np.int32), (0, 0)),
            "layers": [[np.zeros((2, n), np.int8), np.zeros(2, np.int32), (0, 0), (0, 0)]]}


def collect_resources(work, model_dir, cm):
    res = os.path.join(work, "res_%d" % cm)
    gen_ivw_res.write_speech(res, cm=cm, model_dir=model_dir, confidence=False)
    n = read_outdim(model_dir)
    with open(os.path.join(res, "keyword.irf"), "wb") as f:
        f.write(gen_ivw_res.speech_keyword(KEYWORD, cm, model_dir, passing_network(n)))
    with open(os.path.join(res, "ivw_g.cfg"), "a") as f:
        f.write("[dec]\nwdec_param_decConfidenceType=2\nwdec_param_bDumpDecStateMeanMaxScore=1\n")
    return res


def read_outdim(model_dir):
    _, _, layers = gen_ivw_res.read_speech_weights(os.path.join(model_dir, "kws_default.weights"))
    return layers[-1][1]


def judged(build, res, audio, beam=None, beam_out=None):
    """The wake-ups of one run of the driver: [(ms of the start, confidence, input maxima)]; None when the
    dumps cannot be paired with them (two wake-ups in one dump file)."""
    with tempfile.TemporaryDirectory() as d:
        cmd = [os.path.join(build, "board/ivw/dec/tests/ivw_wake_driver"), res, audio]
        if beam is not None:
            cmd += [str(beam)] + (["beam=" + beam_out] if beam_out else [])
        out = subprocess.run(cmd, cwd=d, check=True, capture_output=True, text=True, errors="replace").stdout
        wakes = []
        for line in out.splitlines():
            m = re.search(r'"istart":(-?\d+),.*?"iduration":(\d+),.*?"ncm":(-?\d+)', line) if line.startswith(
                "WAKE ") else None
            if m:
                wakes.append((int(m.group(1)), int(m.group(2)), int(m.group(3))))
        dumps = []
        folder = os.path.join(d, "posterior_probability")
        for name in os.listdir(folder) if os.path.isdir(folder) else []:
            m = re.search(r"_start(-?\d+)_duration(\d+)_", name)
            vals = [int(v) for v in open(os.path.join(folder, name)).read().split()]
            if m and vals:
                dumps.append((int(m.group(1)), int(m.group(2)), vals))
    dumps.sort()
    if len(dumps) != len(wakes) or any(len(v) != len(dumps[0][2]) for _, _, v in dumps):
        return None
    return [(s * 10, c, v) for (s, dur, c), (_, dur2, v) in zip(wakes, dumps) if dur == dur2]


def judged_at(build, res_cm, cap, beam, beam_path):
    """The wake-ups at each threshold on one beam of a capture: {cm: [(ms, confidence, input)]}. The array
    engine runs once, at the keyword's threshold, and leaves its beam in beam_path for the others."""
    out = {}
    for cm, res in sorted(res_cm.items(), reverse=True):
        got = judged(build, res, cap, beam, beam_path) if cm == CM else judged(build, res, beam_path)
        if got is not None:
            out[cm] = got
    return out


def keyword_scene(build, work, trial):
    """One scene's capture (int32, 8 channels) in WORK/cap, the places of what is said and the talker's angle."""
    name, wav, other, snr, t60, angle, echo_db, seed = trial
    d = os.path.join(work, "tmp", name)
    if echo_db is None:
        cap, at = kws_board_report.scene_capture(build, d, wav, snr, t60, angle, seed, 2)
    else:
        cap, at = kws_board_report.echo_scene(build, d, (wav, None, echo_db, "talker", other), seed, 2, ECHO_LEVEL)
        angle = random.Random(seed).choice((0, 60, 120, 180, 240, 300))
    path = os.path.join(work, "cap", name + ".raw")
    with open(path, "wb") as f:
        f.write(cap)
    return path, at, angle


def run_trial(build, work, res_cm, trial):
    """The wake-ups on what the scene's talker says, at each threshold: {cm: [[confidence, input]]}."""
    cap, at, angle = keyword_scene(build, work, trial)
    beam = cap[:-4] + "_beam.raw"
    out = {cm: [[c, v] for t, c, v in got if any(s - 500 <= t <= s + ms + 500 for s, ms in at)]
           for cm, got in judged_at(build, res_cm, cap, kws_report.beam_of(angle), beam).items()}
    os.remove(cap)
    if os.path.exists(beam):
        os.remove(beam)
    return out


def run_speech_chunk(build, work, res_cm, chunk):
    """The wake-ups on a chunk of non-keyword speech, on the beam facing the talker and its neighbour."""
    wav, k = chunk
    rng = random.Random(SEED + 7 * k)
    angle = rng.randrange(0, 360, 10)
    args = ["--layout", "pattern", "--spoken", wav, "--repeat", "1", "--snr", str(rng.choice(SNRS)),
            "--t60", str(rng.choice(T60S)), "--angle", str(angle), "--seed", str(50000 + k)]
    d = kws_report.run_scene(build, work, "speech_%d" % k, args)
    cap = os.path.join(d, "capture.raw")
    out = {}
    for side in (0, 1):
        beam = (kws_report.beam_of(angle) + side) % 6
        for cm, got in judged_at(build, res_cm, cap, beam, os.path.join(d, "beam_%d.raw" % side)).items():
            out.setdefault(cm, []).extend([c, v] for _, c, v in got)
    shutil.rmtree(d)
    return out


def near_keywords(rng, model_dir, count):
    """Texts one syllable off the keyword (a character of another syllable in its place), and the keyword
    with a syllable left out."""
    _, _, chars = gen_ivw_res.read_speech_lexicon(os.path.join(model_dir, "kws_lexicon.txt"))
    syl = dict(chars)
    kw = list(KEYWORD)
    out = []
    while len(out) < count:
        p = rng.randrange(len(kw))
        if rng.random() < 0.15:
            out.append("".join(kw[:p] + kw[p + 1:]))
            continue
        c, s = rng.choice(chars)
        if s != syl[kw[p]]:
            out.append("".join(kw[:p] + [c] + kw[p + 1:]))
    return out


def said(synth, work, rng, voice, text, name):
    (raw, _, _), = train_kws.synth(synth, train_kws.ZH_VOICE + "+" + voice, *train_kws.recipe_draw(rng), [text],
                                   os.path.join(work, "kw", name))
    wav = raw[:-4] + ".wav"
    kws_report.write_wav(wav, kws_report.read_raw(raw))
    return wav


def keyword_trials(synth, work, rng, others):
    """(split, 1, trial): each utterance of the keyword twice in a room and twice under the loudspeaker."""
    out = []
    for split, voices in (("train", train_kws.TRAIN_VARIANTS), ("valid", train_kws.VALID_VARIANTS)):
        for v in voices:
            for u in range(UTTERANCES[split]):
                wav = said(synth, work, rng, v, KEYWORD, "%s_%d" % (v, u))
                for r in range(2):
                    name = "%s_%s_%d_%d" % (split, v, u, r)
                    out.append((split, 1, (name, wav, None, rng.choice(SNRS), rng.choice(T60S),
                                           rng.randrange(0, 360, 10), None, rng.randrange(1, 10 ** 6))))
                    out.append((split, 1, (name + "e", wav, rng.choice(others), 10, 0.3, 0, rng.choice(ECHO_DBS),
                                           rng.randrange(1, 10 ** 6))))
    return out


def near_trials(synth, work, rng, model_dir):
    """(split, 0, trial): texts near the keyword, each once in a room."""
    out = []
    for split, voices in (("train", train_kws.TRAIN_VARIANTS), ("valid", train_kws.VALID_VARIANTS)):
        for v in voices:
            for u, text in enumerate(near_keywords(rng, model_dir, NEAR[split])):
                wav = said(synth, work, rng, v, text, "%s_near_%d" % (v, u))
                out.append((split, 0, ("%s_%s_near_%d" % (split, v, u), wav, None, rng.choice(SNRS),
                                       rng.choice(T60S), rng.randrange(0, 360, 10), None, rng.randrange(1, 10 ** 6))))
    return out


def corpus_trials(synth, work, rng, per_voice):
    """(split, 0, trial): lines of the near-miss corpus's training part (its kinds but NEAR_LEFT_OUT), each
    training voice saying per_voice of them once in a room, each validation voice three times as many; the
    scene's name carries the kind."""
    lines = [(k, t) for k, t in kws_board_report.near_corpus("train") if k not in NEAR_LEFT_OUT]
    out = []
    for split, voices in (("train", train_kws.TRAIN_VARIANTS), ("valid", train_kws.VALID_VARIANTS)):
        for v in voices:
            for u, (kind, text) in enumerate(rng.sample(lines, per_voice * (1 if split == "train" else 3))):
                name = "%s_%s_line_%s_%d" % (split, v, kind.replace("_", ""), u)
                wav = said(synth, work, rng, v, text, name[len(split) + 1:])
                out.append((split, 0, (name, wav, None, rng.choice(SNRS), rng.choice(T60S),
                                       rng.randrange(0, 360, 10), None, rng.randrange(1, 10 ** 6))))
    return out


def collect(args, build, work, model_dir):
    """The dumped wake-ups, [(split, 1 for the keyword, threshold, input, scene)], in four parts (WORK/conf_PART.json,
    each drawn from its own generator; --reuse keeps the parts WORK holds): the keyword, texts near it, lines of
    the near-miss corpus and non-keyword speech."""
    synth = os.path.join(build, "tools/speech_synth/speech_synth")
    res_cm = {cm: collect_resources(work, model_dir, cm) for cm in (CM, LOW_CM)}
    for sub in ("cap", "tmp"):
        os.makedirs(os.path.join(work, sub), exist_ok=True)
    zh, en = kws_split.texts("train", KEYWORD)
    n_chunks = int(round(args.hours * 3600 / 200.0))  # the chunks run about 200 s

    def chunk(k):
        v = train_kws.TRAIN_VARIANTS[(k * 7) % len(train_kws.TRAIN_VARIANTS)]
        path, s = kws_report.speech_chunk(synth, os.path.join(work, "speech"), k, zh, en, v, random.Random(SEED + k),
                                          kws_report.talker_bands("train"))
        return path, k, s

    def part(name, make):
        path = os.path.join(work, "conf_%s.json" % name)
        if args.reuse and os.path.exists(path):
            return json.load(open(path))
        got = make()
        with open(path, "w") as f:
            json.dump(got, f)
        log("%s: %d wake-ups" % (name, len(got["rows"])))
        return got

    def scenes(trials):
        with cf.ThreadPoolExecutor(args.jobs) as ex:
            done = list(ex.map(lambda t: (t[0], t[1], t[2][0], run_trial(build, work, res_cm, t[2])), trials))
        return {"rows": [(s, kind, int(cm), v, name) for s, kind, name, by_cm in done for cm, got in by_cm.items()
                         for _, v in got]}

    def speech():
        with cf.ThreadPoolExecutor(args.jobs) as ex:
            chunks = list(ex.map(chunk, range(n_chunks)))
            done = list(ex.map(lambda c: (c[1], run_speech_chunk(build, work, res_cm, c[:2])), chunks))
        return {"hours": sum(s for _, _, s in chunks) / 3600.0,
                "rows": [("valid" if k % 10 == 9 else "train", 0, int(cm), v, "speech_%d" % k) for k, by_cm in done
                         for cm, got in by_cm.items() for _, v in got]}

    def keyword():
        # The loudspeaker's other speech: the first chunks (made again when the speech part was reused).
        others = [os.path.join(work, "speech", "chunk_%d.wav" % k) for k in range(20)]
        for k, p in enumerate(others):
            if not os.path.exists(p):
                chunk(k)
        return scenes(keyword_trials(synth, work, random.Random(SEED), others))

    sp = part("speech", speech)
    kw = part("keyword", keyword)
    near = part("near", lambda: scenes(near_trials(synth, work, random.Random(SEED + 1), model_dir)))
    lines = part("lines", lambda: scenes(corpus_trials(synth, work, random.Random(SEED + 2), args.lines))) \
        if args.lines else {"rows": []}
    return {"hours": sp["hours"], "rows": kw["rows"] + near["rows"] + lines["rows"] + sp["rows"]}


# ---- the network ---------------------------------------------------------------------------------------

def arrays(data):
    """(X, y, split, cm) over every dumped wake-up."""
    rows = data["rows"]
    return (np.array([r[3] for r in rows], np.int64), np.array([r[1] for r in rows]),
            np.array([r[0] for r in rows]), np.array([r[2] for r in rows]))


def train(X, y):
    import torch
    torch.manual_seed(SEED)
    torch.set_num_threads(1)
    mean = np.round(X.mean(axis=0)).astype(np.int64)
    sd = np.maximum(X.std(axis=0), 1.0)
    # At most 32767: any int16 maximum less its mean then times its factor stays inside the engine's
    # 32-bit product, which would wrap.
    var = np.minimum(np.round(2.0 ** Q_SCALE / sd), 32767).astype(np.int64)
    u = quantise_input(X, mean, var).astype(np.float32) / 2 ** Q_INPUT
    n = X.shape[1]
    net = torch.nn.Sequential(torch.nn.Linear(n, HIDDEN), torch.nn.ReLU(), torch.nn.Linear(HIDDEN, 2))
    w = torch.tensor([0.5 / max(np.mean(y == 0), 1e-9), 0.5 / max(np.mean(y == 1), 1e-9)], dtype=torch.float32)
    opt = torch.optim.Adam(net.parameters(), lr=3e-3, weight_decay=WEIGHT_DECAY)
    xt, yt = torch.tensor(u), torch.tensor(y, dtype=torch.long)
    for _ in range(EPOCHS):
        opt.zero_grad()
        loss = torch.nn.functional.cross_entropy(net(xt), yt, weight=w)
        loss.backward()
        opt.step()
    W1, b1 = net[0].weight.detach().numpy(), net[0].bias.detach().numpy()
    W2, b2 = net[2].weight.detach().numpy(), net[2].bias.detach().numpy()
    hidden = np.maximum(u @ W1.T + b1, 0)
    return mean, var, (W1, b1, W2, b2), hidden.max(), float(loss)


def exponent(largest, room=127):
    """Fraction bits that put largest (>0) at most room."""
    return int(np.floor(np.log2(room / max(largest, 1e-9))))


def quantise(mean, var, float_net, hidden_max):
    W1, b1, W2, b2 = float_net
    scale = 2 ** LOGIT_BITS
    W2, b2 = W2 * scale, b2 * scale
    qw1 = exponent(np.abs(W1).max())
    qprod1 = qw1 + Q_INPUT
    qout1 = min(exponent(hidden_max), qprod1)
    qw2 = exponent(np.abs(W2).max())
    qprod2 = qw2 + qout1
    layers = [[np.round(W1 * 2 ** qw1).astype(np.int8), np.round(b1 * 2 ** qprod1).astype(np.int64), (qw1, Q_INPUT),
               (qprod1, qout1)],
              [np.round(W2 * 2 ** qw2).astype(np.int8), np.round(b2 * 2 ** qprod2).astype(np.int64), (qw2, qout1),
               (qprod2, 0)]]
    return {"keyword": KEYWORD, "mean": (mean.astype(np.int32), (0, 0)), "var": (var.astype(np.int32), (0, Q_SCALE)),
            "layers": layers}


def probabilities(conf, X):
    u = quantise_input(X, conf["mean"][0].astype(np.int64), conf["var"][0].astype(np.int64))
    return keyword_probability(integer_logits(u, conf["layers"]))


def choose_threshold(p_pos):
    """The highest threshold (a probability written with 6 decimals) that rejects at most MAX_REJECT of p_pos."""
    levels = np.unique(np.concatenate([p_pos, [0.0]]))
    best = 0.0
    for t in levels:
        if np.mean(p_pos <= t) <= MAX_REJECT:
            best = t
    above = levels[levels > best]
    return (best + above[0]) / 2 if above.size else best


def write_conf(path, conf, head):
    with open(path, "w", encoding="utf-8") as f:
        f.write("".join("# %s\n" % h for h in head))
        f.write("keyword %s\nthresh %s\n" % (conf["keyword"], conf["thresh"]))
        for name in ("mean", "var"):
            v, q = conf[name]
            f.write("%s %d %d %s\n" % (name, q[0], q[1], " ".join(str(int(a)) for a in v)))
        for l, (w, b, wq, bq) in enumerate(conf["layers"], start=1):
            f.write("layer%d_weight %d %d %d %d %s\n" % (l, w.shape[0], w.shape[1], wq[0], wq[1],
                                                         " ".join(str(int(a)) for a in w.ravel())))
            f.write("layer%d_bias %d %d %s\n" % (l, bq[0], bq[1], " ".join(str(int(a)) for a in b)))


def voice_of(name):
    """The voice of a scene's name (SPLIT_VOICE_...), or the chunk of non-keyword speech (speech_K)."""
    return name.split("_")[1]


def line_kind(name):
    """The near-miss corpus's kind of a scene's name (SPLIT_VOICE_line_KIND_U), "" for other scenes."""
    parts = name.split("_")
    return parts[3] if len(parts) > 3 and parts[2] == "line" else ""


def fitted(X, y):
    """The quantised network trained on (X, y), and the training loss."""
    mean, var, float_net, hidden_max, loss = train(X, y)
    return quantise(mean, var, float_net, hidden_max), loss


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("work")
    ap.add_argument("--build", required=True)
    ap.add_argument("--out", default=os.path.join(HERE, "model"), help="the model's folder (read and written)")
    ap.add_argument("--hours", type=float, default=4.0, help="hours of non-keyword speech")
    ap.add_argument("--lines", type=int, default=0,
                    help="lines of the near-miss corpus's training part per training voice as negatives (see above)")
    ap.add_argument("--jobs", type=int, default=3, help="scene tools run at once")
    ap.add_argument("--reuse", action="store_true", help="keep the parts of the data WORK holds from an earlier run")
    args = ap.parse_args()
    t0 = time.time()
    work, build = os.path.abspath(args.work), os.path.abspath(args.build)
    os.makedirs(work, exist_ok=True)
    data = collect(args, build, work, args.out)
    t_data = time.time() - t0
    X, y, split, cms = arrays(data)
    voices = np.array([voice_of(r[4]) for r in data["rows"]])
    fit = split == "train"
    log("wake-ups: keyword %d (train %d), other speech %d (train %d)" %
        (int(np.sum(y == 1)), int(np.sum(fit & (y == 1))), int(np.sum(y == 0)), int(np.sum(fit & (y == 0)))))
    # The threshold comes from networks that never heard the voice they judge: the training voices in FOLDS
    # groups, each judged by a network trained on the others.
    order = sorted(set(voices[fit]))
    fold = np.array([order.index(v) % FOLDS if f else -1 for v, f in zip(voices, fit)])
    p_out = np.zeros(len(y), np.float32)
    for k in range(FOLDS):
        net, _ = fitted(X[fit & (fold != k)], y[fit & (fold != k)])
        p_out[fold == k] = probabilities(net, X[fold == k])
    conf, loss = fitted(X[fit], y[fit])
    conf["thresh"] = "%.6f" % choose_threshold(p_out[fit & (y == 1) & (cms == CM)])
    th = np.float32(float(conf["thresh"]))
    false_out = p_out <= th
    false = probabilities(conf, X).astype(np.float32) <= th

    def share(judged, sel):
        return "%.1f %% (%d/%d)" % (100.0 * np.mean(judged[sel]) if sel.any() else 0.0, int(np.sum(judged[sel])),
                                    int(sel.sum()))

    near = np.array(["_near_" in r[4] for r in data["rows"]])
    kinds = np.array([line_kind(r[4]) for r in data["rows"]])
    rows = []
    for what, judged, s in (("training voices, each by the network of the other folds", false_out, "train"),
                            ("validation voices", false, "valid")):
        for cm in (CM, LOW_CM):
            sel = (split == s) & (cms == cm)
            lines = "near-miss lines %s (%s), " % (share(judged, sel & (kinds != "")), ", ".join(
                "%s %s" % (k, share(judged, sel & (kinds == k))) for k in sorted(set(kinds) - {""})))
            rows.append("%s at %d: keywords judged false %s, texts near it %s, %sother speech %s" %
                        (what, cm, share(judged, sel & (y == 1)), share(judged, sel & near),
                         lines if args.lines else "", share(judged, sel & (y == 0) & ~near & (kinds == ""))))
    for r in rows:
        log(r)
    head = ["The keyword's second-pass confidence network (int8, MLP_RES_DNN_DECCONFIDENCE_FIX), read by gen_ivw_res.py speech.",
            "made by tools/train_kws/train_kws_conf.py --hours %g%s on %s (UTC), seed %d, for the kws_default.weights "
            "beside it; source %s" % (args.hours, " --lines %d" % args.lines if args.lines else "",
                                      time.strftime("%Y-%m-%d %H:%M", time.gmtime()), SEED, train_kws.git_commit()),
            "data: wake-ups at thresholds %d and %d: on the keyword %d, on texts near it %d, %son %.2f h of other "
            "speech %d" % (CM, LOW_CM, int(np.sum(y == 1)), int(np.sum(near)),
                           "on near-miss lines %d, " % np.sum(kinds != "") if args.lines else "", data["hours"],
                           int(np.sum((y == 0) & ~near & (kinds == "")))),
            "network: %d-%d-2 ReLU, %d epochs full batch, Adam 3e-3, weight decay %g, loss %.3f; threshold %s: at most %g "
            "of the training voices' keywords at %d judged false by the networks of the other %d folds" %
            (X.shape[1], HIDDEN, EPOCHS, WEIGHT_DECAY, loss, conf["thresh"], MAX_REJECT, CM, FOLDS - 1)] + rows + [
            "data %.0f s, training %.0f s; torch %s" % (t_data, time.time() - t0 - t_data, torch_version())]
    path = os.path.join(args.out, gen_ivw_res.SPEECH_CONFIDENCE)
    write_conf(path, conf, head)
    log("wrote %s" % path)


def torch_version():
    import torch
    return torch.__version__


if __name__ == "__main__":
    main()

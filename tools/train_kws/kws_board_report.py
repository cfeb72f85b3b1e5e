#!/usr/bin/python3
"""Measures the wake word through the whole board: misses and the wake-up angle error.

  kws_board_report.py WORK --build BUILD [--set tune|measure] [--keyword TEXT] [--boards N] [--utterances U]
                      [--repeat N] [--cae K=V,...] [--levels -40,-32,-24,-15] [--rates LO-HI,...]
                      [--pitches LO-HI,...] [--voices FAMILY,...]
  kws_board_report.py WORK --build BUILD --fa-hours H [--near-share S] [--keyword TEXT] [--boards N]   (false alarms)
  kws_board_report.py WORK --build BUILD --tables WORK/board_report.json   (an earlier run's tables)
  kws_board_report.py WORK --build BUILD --echo N [--echo-talker M] [--echo-dbs 0,6,10] [--repeat R]
  kws_board_report.py WORK --build BUILD --barge [speech,music] [--echo-dbs DB,...] [--onset converged,late]
                      [--path-change] [--talker-dbfs -34,-24] [--keywords 60] [--own 60 --own-dbs 0,6,10]

Every voice, text, rate, pitch, music piece and seed comes from one set of kws_split.py (--set, every kind of
run): choose a setting on "tune" (what this benchmark always drew: the trainer's test voices and texts, the
Klatt family, gen_music's pieces from seed 5001, the same seeds, so earlier figures stay comparable), report it
on "measure" (the default: espeak-ng variants, texts, rates and pitches in the held-out bands, music and seeds
that no trainer and no earlier run used).

Each simulated board is the product daemon corvane_main in a folder of its own (the shipped model's
resources, or those of --model DIR at threshold --cm; the installed cae.ini template's settings (--cae
replaces keys) and the default neural model), reading its capture FIFO at real time; with --model
DIR,DIR,... the same captures are played through each model in turn, for a paired comparison. The host side
(kws_board_host, libmicbridge over the libusb stand-in and the virtual cable) receives its wake-up
notifications (beam, angle). With --keyword the host changes the wake word with set_awake_word
before the first scene, as an application would; the model was never trained on that text.

The set's talkers (--voices: its voice families, by default the first: tune's "test", the trainer's
held-out test voices, or "klatt", the espeak-ng variants of its Klatt synthesiser; measure's "talker") say
the keyword once per scene (tools/scene, pattern layout: 0.6 s of noise, the keyword, 0.6 s of noise; with
--repeat N, N times 1 s apart), followed by 2.4 s or so of the same room's noise alone (at the set's rates
and pitches, or with --rates/--pitches at ones drawn from those bands, e.g. the trainer's held-out bands:
kws_split.HELD_OUT_RATES, HELD_OUT_PITCHES; misses are also given per synthesiser when both kinds are played);
the scenes of
all conditions (SNR x T60 x angle) are dealt in a fixed random order to the boards and played back
to back. A wake-up is given to a keyword when the keyword's end the daemon reports (its log's
ivw_pcm_index, the frame the direction is computed from) falls from 0.3 s before the keyword's
start to 1.5 s after its end; other wake-ups are false alarms, a second one on the same keyword is
counted apart (per keyword, and the keywords that had one). The angle error is |reported - true| on a circle. Misses and shares of wake-ups carry
Wilson 95 % intervals; the misses are also counted at higher thresholds (--curve) from the confidence
of each decision in the daemon's log. With --levels every condition is also played at each talker level:
the scene and the room after it are scaled so that the keyword's rms at microphone 0 is that many dBFS.

With --fa-hours H the boards hear H hours of non-keyword speech instead: the fast chain's chunks
(kws_report.py: the set's talkers and texts, Mandarin and English, every other chunk spoken by a
talker in a room at 10 dB SNR, the others played by the loudspeaker as echo at +6 dB, diffuse noise),
one scene per chunk, back to back. Every wake-up is a false alarm; they are counted per hour of speech
(talker, echo, all) at the threshold the board runs with, and, from each decision's confidence in the
daemon's log, at higher thresholds, with exact Poisson 95 % intervals. With --near-share S (0.25: a
quarter) that share of every chunk's lines are near-misses of the keyword from near_miss/bench/ (a file
per kind: greetings followed by other speech, "你好" before a word near the keyword's third syllable, its
last two syllables inside other sentences, one syllable off, the keyword's syllables in other tones (which
the model's toneless phones cannot tell apart), greetings with other names), texts the
trainers never speak (near_miss/train/ holds others for training negatives); for a word set with --keyword, and
for every word on the measuring set (the corpus was tuned on), they are made from it over the model's lexicon
instead (keyword_near_misses: one syllable one phone off, the halves swapped; on the measuring set with a seed
and carriers of its own, none of the corpus's texts); each wake-up is given to the
last line begun by its keyword's end, and the wake-ups are reported per kind (per 100 lines, with the
Wilson 95 % interval of the lines that woke the board) and per hour on near-miss and on other lines.

With --echo N the loudspeaker says the keyword about N times per echo level (--echo-dbs, over the level a
talker would have) over a silent room, R times per scene on one echo path (every scene a new path, with 2 s
of silence between scenes); any wake-up on it counts against the board (per playback; split into the first
of a scene, heard by a canceller that has not met this path, and the later ones; Wilson 95 % intervals). With
--echo-texts the loudspeaker also says other texts (near-keywords), as many times; with --echo-over-talker all of
it again over a talker saying other speech (10 dB SNR, T60 0.3 s). With --echo-talker M the
talker (10 dB SNR, T60 0.3 s) says it about M times without the loudspeaker and M times per level with the
loudspeaker playing other speech over it, for the misses that an echo gate would cost.

With --barge the talker says the keyword while the board's loudspeaker plays (barge-in): the same --keywords
keywords (the --voices families, rooms of T60 0.3-0.6 s, angles anywhere, the talker's direct sound at
--talker-dbfs at microphone 0, diffuse noise --barge-snr dB under it) in every condition: nothing playing, and
each kind of playback at its echo levels: other speech (the set's texts, Mandarin and English, by two voices
at a time of the set's families the talker does not use; the board's answers are speech) at +0/+6/+10 dB and
music (tools/gen_music's side of the set: every style, its measure-only ones among them, at that side's
seeds) at +10/+15 dB, or all at --echo-dbs. The echo level is the active rms (20-ms frames within 40 dB of the loudest)
of the loudspeaker's whole echo at microphone 0 over the talker's direct sound; the loudspeaker's reference
plays at -20 dBFS whatever the level, the echo path's gain makes the level. A playback runs 8 s before the
keyword (a converged echo path; --onset late: it starts 0.2-1 s before the keyword; --path-change: its echo
path changes 0-1 s before the keyword) and on to the end of the trial (2.4 s after the keyword). Reported per
talker level, with Wilson 95 % intervals: misses, wake-ups whose direction is within 20 degrees, keywords woken
twice and the scenes whose microphones clipped; the loudspeaker alone saying its own keyword amid other speech
(--own per level at --own-dbs over the first talker level, no talker); and the wake-ups away from every keyword
per hour of each playback (music should never wake the board).

Also prints the wake-word thread's own timing (the daemon logs the time its three instances and
the beam queries took per 20 s of audio) and the model's files. Markdown tables on stdout; the
raw results in WORK/board_report.json. A benchmark: never run by the tests.
"""
import argparse
import concurrent.futures as cf
import functools
import glob
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import wave

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "gen_ivw_res"))
sys.path.insert(0, os.path.join(HERE, "..", "gen_music"))
import gen_ivw_res  # noqa: E402
import gen_music  # noqa: E402
import kws_report  # noqa: E402
import kws_split  # noqa: E402
import train_kws  # noqa: E402

RATE = 16000
FRAME_SAMPLES = 512
FRAME_BYTES = FRAME_SAMPLES * 8 * 4  # one capture frame: 8 channels of 32-bit samples
TIMING_FRAMES = 625  # the wake-word thread logs its timing once per so many frames
LEAD_FRAMES = 16  # silence ahead of the first scene
BEFORE_S, AFTER_S = 0.3, 1.5  # a keyword's window around its place
START_BOUND_S = 60
DROP_LINE = "queue message has readched its limit"  # the daemon's line when a thread's queue is full
# cae.ini keys the boards' file takes beside the model, from --cae; the others are the installed template's,
# gen_cae_ini's defaults.
CAE_KEYS = []
# The near-miss corpus: one text file per category, a line per text; "bench" is only ever spoken by this
# benchmark, "train" (other texts) is for training negatives.
NEAR_DIR = os.path.join(HERE, "near_miss")
# A run-time word's near-misses (--keyword with --near-share): per place, so many characters whose syllable is
# one phone off the word's there; the word's halves swapped, alone and after or before so many other lines.
ONE_OFF_PER_PLACE = 5
# Options of the resources written from a model folder (--model DIR:KEY=VALUE).
RESOURCE_OPTIONS = ("allophones",)
SWAPPED_CARRIERS = 12


def near_corpus(part):
    """[(category, text)] of the corpus part ("bench" or "train"), categories in name order."""
    d = os.path.join(NEAR_DIR, part)
    out = []
    for name in sorted(n for n in os.listdir(d) if n.endswith(".txt")):
        with open(os.path.join(d, name), encoding="utf-8") as f:
            out += [(name[:-4], l.strip()) for l in f if l.strip()]
    return out


def edit_distance(a, b):
    """Insertions, deletions and substitutions that make sequence a into b."""
    row = list(range(len(b) + 1))
    for i, x in enumerate(a, start=1):
        prev, row[0] = row[0], i
        for j, y in enumerate(b, start=1):
            prev, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, prev + (x != y))
    return row[-1]


def keyword_near_misses(keyword, lexicon, carriers, seed=31):
    """[(category, text)]: near-misses of a keyword set at run time, made from the model's lexicon
    (gen_ivw_res.read_speech_lexicon). "one_off": the word with the character at one place replaced by one
    whose toneless syllable is one phone away from the word's there (so never the word's own phones, which
    the toneless model cannot tell from it); "swapped": its two halves swapped, alone and after or before
    lines of carriers."""
    _, pinyin, chars = lexicon
    reading = dict(chars)
    first_char = {}
    for c, r in chars:
        first_char.setdefault(r, c)
    rng = random.Random(seed)
    out = []
    for i, ch in enumerate(keyword):
        own = reading[ch]
        near = sorted(r for r in first_char if r != own and edit_distance(pinyin[r], pinyin[own]) == 1)
        for r in rng.sample(near, min(ONE_OFF_PER_PLACE, len(near))):
            out.append(("one_off", keyword[:i] + first_char[r] + keyword[i + 1:]))
    half = len(keyword) // 2
    swapped = keyword[half:] + keyword[:half]
    out.append(("swapped", swapped))
    for k, line in enumerate(rng.sample(list(carriers), SWAPPED_CARRIERS)):
        out.append(("swapped", line + "，" + swapped if k % 2 else swapped + "，" + line))
    return out


@functools.lru_cache(maxsize=None)
def voice_kind(variant):
    """"klatt" for an espeak-ng variant that drives the Klatt synthesiser, else "espeak" (its own)."""
    for d in sorted(glob.glob("/usr/lib/*/espeak-ng-data/voices/!v")) + ["/usr/share/espeak-ng-data/voices/!v"]:
        path = os.path.join(d, variant)
        if os.path.exists(path):
            with open(path, errors="replace") as f:
                return "klatt" if any(l.split()[:1] == ["klatt"] for l in f) else "espeak"
    return "unknown"


def angle_error(reported, true):
    """|reported - true| in degrees on a circle (0..180)."""
    d = abs(reported - true) % 360
    return 360 - d if d > 180 else d


def assign(wakes, places):
    """Gives each wake-up (end_s, beam, angle) to the keyword whose window holds its end.

    places: [(start_s, end_s)] in order. Returns (per place: the first wake-up or None, per place:
    the count of further wake-ups, wake-ups outside every window)."""
    first = [None] * len(places)
    extra = [0] * len(places)
    stray = []
    for w in wakes:
        k = next((i for i, (s, e) in enumerate(places) if s - BEFORE_S <= w[0] <= e + AFTER_S), None)
        if k is None:
            stray.append(w)
        elif first[k] is None:
            first[k] = w
        else:
            extra[k] += 1
    return first, extra, stray


def second_wakeups(rows):
    """The line of the keywords' second wake-ups. rows as tables(), the count of further wake-ups on the
    keyword as the sixth field."""
    extra = [r[5] for r in rows]
    return "second wake-ups per keyword: %.4f (%d on %d keywords); keywords with a second wake-up: %s" % (
        sum(extra) / len(extra) if extra else float("nan"), sum(extra), len(extra),
        pct_ci(sum(1 for e in extra if e), len(extra)))


def window_scores(scored, places):
    """The highest decision confidence in each keyword's window (None when no decision there, or none of
    its decisions logged a score). scored: [(end_s, ..., score)]."""
    best = [None] * len(places)
    for w in scored:
        k = next((i for i, (s, e) in enumerate(places) if s - BEFORE_S <= w[0] <= e + AFTER_S), None)
        if k is not None and w[-1] is not None and (best[k] is None or w[-1] > best[k]):
            best[k] = w[-1]
    return best


def miss_curve(rows, snrs, board_th, thresholds):
    """Misses per SNR at the board's threshold and above it. rows as tables(), with the window's best
    confidence as the eighth field. Above the board's threshold a keyword counts as heard when one of the
    decisions in its window passed that threshold: the daemon's log gives each decision's confidence, not
    what a daemon run at the higher threshold would have decided later (so a rough curve, as the false
    alarms' one)."""
    out = ["| threshold | " + " | ".join("%d dB misses" % s for s in snrs) + " | all |",
           "|---" * (len(snrs) + 2) + "|"]
    for th in [board_th] + [t for t in thresholds if t > board_th]:
        def missed(r):
            return r[4] is None if th == board_th else (r[4] is None or r[7] is None or r[7] <= th)
        cells = []
        for s in list(snrs) + [None]:
            got = [r for r in rows if s is None or r[0] == s]
            cells.append(pct_ci(sum(1 for r in got if missed(r)), len(got)))
        out.append("| %d%s | %s |" % (th, " (the board's)" if th == board_th else "", " | ".join(cells)))
    return "\n".join(out)


def poisson_per_hour(n, hours):
    """The exact (Garwood) 95 % interval of n events in so many hours, per hour."""
    from scipy.stats import chi2
    if hours <= 0:
        return float("nan"), float("nan")
    lo = chi2.ppf(0.025, 2 * n) / 2 if n else 0.0
    return lo / hours, chi2.ppf(0.975, 2 * n + 2) / 2 / hours


def parse_decisions(lines):
    """The daemon's wake-up decisions in order: the keyword's end frame (ivw_pcm_index)."""
    out = []
    for line in lines:
        m = re.search(r"wakeUpCurrentFrame:(-?\d+), ivw_pcm_index=(-?\d+)", line)
        if m:
            out.append(int(m.group(2)))
    return out


def parse_decision_scores(lines):
    """Per wake-up decision (as parse_decisions), the highest confidence of the three instances the
    daemon logged just before it (None when it logged none)."""
    out, last = [], None
    for line in lines:
        m = re.search(r"max_score (-?\d+),(-?\d+),(-?\d+)", line)
        if m:
            last = max(int(v) for v in m.groups())
        elif re.search(r"wakeUpCurrentFrame:(-?\d+), ivw_pcm_index=(-?\d+)", line):
            out.append(last)
            last = None
    return out


def count_false_alarms(wakes, spans):
    """Sorts wake-ups (end_s, ..., score) by the chunk scene holding their end.

    spans: [(start_s, end_s, loudspeaker)]. Returns (the talker's scores, the echo's scores, the count
    of wake-ups outside every scene)."""
    talker, echo, outside = [], [], 0
    for w in wakes:
        k = next((i for i, (s, e, _) in enumerate(spans) if s <= w[0] < e), None)
        if k is None:
            outside += 1
        else:
            (echo if spans[k][2] else talker).append(w[-1])
    return talker, echo, outside


def per_hour(scores, hours, threshold):
    """False alarms per hour at a threshold: the wake-ups whose confidence passes it."""
    return sum(1 for c in scores if c is not None and c > threshold) / hours if hours > 0 else float("nan")


def fa_cell(scores, hours, threshold):
    """False alarms above a threshold: count, per hour and its 95 % interval."""
    n = sum(1 for c in scores if c is not None and c > threshold)
    lo, hi = poisson_per_hour(n, hours)
    return "%d = %.2f /h (%.2f-%.2f)" % (n, per_hour(scores, hours, threshold), lo, hi)


def parse_timing(lines):
    """The wake-word thread's milliseconds of work per 20 s of audio."""
    return [int(m.group(1)) for m in (re.search(r"ivw thread 20000ms, consume (\d+)ms", l) for l in lines) if m]


def write_wav(path, x):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(np.clip(np.round(x), -32768, 32767).astype("<i2").tobytes())


class Lines:
    """A child's stdout read line by line on a thread, kept for waiting on."""

    def __init__(self, stream, copy_to=None):
        self.lines = []
        self.closed = False
        self.cv = threading.Condition()
        self.copy = open(copy_to, "w") if copy_to else None
        self.thread = threading.Thread(target=self._follow, args=(stream,), daemon=True)
        self.thread.start()

    def _follow(self, stream):
        for raw in stream:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            if self.copy:
                self.copy.write(line + "\n")
            with self.cv:
                self.lines.append(line)
                self.cv.notify_all()
        with self.cv:
            self.closed = True
            self.cv.notify_all()
        if self.copy:
            self.copy.close()

    def count(self, text):
        return sum(1 for l in self.lines if text in l)

    def wait(self, text, n, bound_s):
        with self.cv:
            return self.cv.wait_for(lambda: self.count(text) >= n or self.closed, bound_s) and self.count(text) >= n


def scene_capture(build, d, wav, snr, t60, angle, seed, repeat, extra=()):
    return scene_raw(build, d, ["--layout", "pattern", "--spoken", wav, "--repeat", str(repeat), "--snr", str(snr),
                                "--t60", str(t60), "--angle", str(angle), "--seed", str(seed)] + list(extra))


def scene_raw(build, d, scene_args):
    os.makedirs(d)
    subprocess.run([os.path.join(build, "tools/scene/corvane_scene_tool"), d] + scene_args, check=True,
                   stdout=subprocess.DEVNULL)
    with open(os.path.join(d, "capture.raw"), "rb") as f:
        cap = f.read()
    at = [tuple(int(v) for v in l.split()) for l in open(os.path.join(d, "pattern_at.txt"))]
    shutil.rmtree(d)
    return cap, at


def write_capture(work, b, trials, scene_of, set_name, spans=None):
    """The board's capture file, the keywords' places in it (seconds) and each one's trial and place
    in its scene (0: first). scene_of(trial, folder, seed) gives a trial's pieces of capture, one after
    the other, and the places of its keywords in the first; the seeds are the set's. Each trial's
    (start_s, end_s) is appended to spans when it is given."""
    shutil.rmtree(os.path.join(work, "board%d" % b), ignore_errors=True)
    os.makedirs(os.path.join(work, "board%d" % b))
    path = os.path.join(work, "board%d" % b + ".raw")
    places, spoken = [], []
    frames = LEAD_FRAMES
    with open(path, "wb") as out:
        out.write(b"\0" * LEAD_FRAMES * FRAME_BYTES)
        for i, trial in enumerate(trials):
            pieces, at = scene_of(trial, os.path.join(work, "board%d" % b, "scene"),
                                  kws_split.seed(set_name, 1 + b * 10000 + i))
            t0 = frames * FRAME_SAMPLES / RATE
            for n, (start_ms, ms) in enumerate(at):
                places.append((t0 + start_ms / 1000.0, t0 + (start_ms + ms) / 1000.0))
                spoken.append((trial, n))
            for c in pieces:
                c += b"\0" * ((-len(c)) % FRAME_BYTES)
                out.write(c)
                frames += len(c) // FRAME_BYTES
            if spans is not None:
                spans.append((t0, frames * FRAME_SAMPLES / RATE))
        tail = (-frames) % TIMING_FRAMES
        out.write(b"\0" * tail * FRAME_BYTES)
        frames += tail
    return path, places, spoken, frames


def keyword_dbfs(cap, at):
    """rms at microphone 0 over the keywords' spans (at: [(start_ms, ms)]) of an int32 capture, dBFS on
    the 16-bit scale."""
    x = np.frombuffer(cap, dtype="<i4").reshape(-1, 8)[:, 0].astype(np.float64) / 65536.0
    spans = [x[start * RATE // 1000:(start + ms) * RATE // 1000] for start, ms in at]
    x = np.concatenate(spans) if spans else x
    return 20 * np.log10(max(np.sqrt(np.mean(x * x)), 1e-9) / 32768.0)


def scaled(cap, gain):
    x = np.frombuffer(cap, dtype="<i4").astype(np.float64) * gain
    return np.clip(np.round(x), -2 ** 31, 2 ** 31 - 1).astype("<i4").tobytes()


def make_capture(build, work, b, trials, repeat, set_name):
    """write_capture for keyword trials: each trial's scene, then the same room without the keyword.
    A trial with a level has both scaled so that its keywords' rms at microphone 0 is that many dBFS."""
    def scene_of(trial, d, seed):
        wav, _, snr, t60, angle, level = trial
        cap, at = scene_capture(build, d, wav, snr, t60, angle, seed, repeat)
        pad, _ = scene_capture(build, d, wav, snr, t60, angle, seed + 5000, 0)
        if level is not None:
            g = 10 ** ((level - keyword_dbfs(cap, at)) / 20.0)
            cap, pad = scaled(cap, g), scaled(pad, g)
        return (cap, pad), at
    return write_capture(work, b, trials, scene_of, set_name)


def reversed_wav(other, seed):
    """other, time-reversed (speech-like, never the keyword), written once beside it."""
    rev = other[:-4] + "_rev.wav"
    if not os.path.exists(rev):
        with wave.open(other) as w:
            y = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")[::-1].astype(np.float64)
        write_wav(rev + ".%d" % seed, y)
        os.replace(rev + ".%d" % seed, rev)  # boards made at once may write it side by side
    return rev


def mix_captures(a, b):
    """Capture a with capture b added, b cut or repeated to a's length (it runs on over the whole scene)."""
    x = np.frombuffer(a, dtype="<i4").astype(np.int64)
    y = np.resize(np.frombuffer(b, dtype="<i4").astype(np.int64), x.size)
    return np.clip(x + y, -2 ** 31, 2 ** 31 - 1).astype("<i4").tobytes()


def echo_scene(build, d, trial, seed, repeat, level):
    """One echo trial's capture and the places of the text under test in it. trial: (wav, voice, echo_db, kind,
    other_wav, text): kind "loudspeaker": the loudspeaker says the text (repeat times, the same echo path
    throughout) over a silent room; "loudspeaker+talker": the same while a talker (10 dB SNR, T60 0.3 s, a random
    side) says other speech (other_wav time-reversed) throughout; "talker": the talker says the text from a random
    side while the loudspeaker plays other speech at echo_db (None: no loudspeaker). Every text is said at an rms of
    `level` dBFS before the room, the loudspeaker's as the talker's."""
    said = ["--spoken-dbfs", str(level)]
    wav, _, echo_db, kind, other = trial[:5]
    angle = random.Random(seed).choice((0, 60, 120, 180, 240, 300))
    if kind in ("loudspeaker", "loudspeaker+talker"):
        cap, at = scene_raw(build, d, ["--layout", "pattern", "--spoken", wav, "--repeat", str(repeat), "--snr", "30",
                                       "--source", "loudspeaker", "--echo-db", str(echo_db), "--seed", str(seed)] + said)
        if kind == "loudspeaker":
            return cap, at
        talk, _ = scene_capture(build, d, reversed_wav(other, seed), 10, 0.3, angle, seed + 7, repeat, said)
        return mix_captures(cap, talk), at
    cap, at = scene_capture(build, d, wav, 10, 0.3, angle, seed, repeat, said)
    if echo_db is None:
        return cap, at
    echo, _ = scene_raw(build, d, ["--layout", "pattern", "--spoken", reversed_wav(other, seed), "--repeat",
                                   str(repeat), "--snr", "60", "--source", "loudspeaker", "--echo-db", str(echo_db),
                                   "--seed", str(seed + 7)] + said)
    return mix_captures(cap, echo), at


def make_echo_capture(build, work, b, trials, repeat, level, set_name):
    """write_capture for echo trials (echo_scene): each trial's scene, then 2 s of the room alone."""
    gap = b"\0" * (2 * RATE // FRAME_SAMPLES) * FRAME_BYTES

    def scene_of(trial, d, seed):
        cap, at = echo_scene(build, d, trial, seed, repeat, level)
        return (cap, gap), at
    return write_capture(work, b, trials, scene_of, set_name)


def wilson(n, d, z=1.96):
    """The Wilson score interval of n successes in d trials, in per cent."""
    if not d:
        return 0.0, 0.0
    p = n / d
    c = (p + z * z / (2 * d)) / (1 + z * z / d)
    h = z * np.sqrt(p * (1 - p) / d + z * z / (4 * d * d)) / (1 + z * z / d)
    return 100.0 * max(0.0, c - h), 100.0 * min(1.0, c + h)


def pct_ci(n, d):
    lo, hi = wilson(n, d)
    return "%.1f %% (%d/%d; %.1f-%.1f)" % (100.0 * n / d, n, d, lo, hi) if d else "-"


def echo_tables(rows, levels, repeat):
    """rows: (kind, echo_db or None, voice, hit or None, extra, place in the scene, text)."""
    out = []
    texts = sorted(set(r[6] for r in rows if r[0] != "talker"), key=lambda t: [r[6] for r in rows].index(t))
    for kind, title in (("loudspeaker", "over a silent room"), ("loudspeaker+talker", "over a talker saying other "
                                                                                      "speech (10 dB SNR)")):
        if not any(r[0] == kind for r in rows):
            continue
        out += ["", "| loudspeaker %s: text, echo | wake-ups per playback (95 %% CI) | first in a scene (new echo path)"
                " | later in the scene (same path) |" % title, "|---|---|---|---|"]
        for text in texts:
            for db in levels:
                got = [r for r in rows if r[0] == kind and r[1] == db and r[6] == text]
                woke = lambda sel: sum(1 for r in got if sel(r) and r[3] is not None)
                n = lambda sel: sum(1 for r in got if sel(r))
                out.append("| %s, %+d dB | %s | %s | %s |" % (
                    text, db, pct_ci(woke(lambda r: True), n(lambda r: True)),
                    pct_ci(woke(lambda r: r[5] == 0), n(lambda r: r[5] == 0)),
                    pct_ci(woke(lambda r: r[5] > 0), n(lambda r: r[5] > 0)) if repeat > 1 else "-"))
    out += ["", "| talker keyword at 10 dB SNR, T60 0.3 s | misses (95 % CI) | first in a scene |", "|---|---|---|"]
    for db in [None] + list(levels):
        got = [r for r in rows if r[0] == "talker" and r[1] == db]
        if got:
            first = [r for r in got if r[5] == 0]
            out.append("| %s | %s | %s |" % ("no loudspeaker" if db is None else "loudspeaker speech at %+d dB" % db,
                                             pct_ci(sum(1 for r in got if r[3] is None), len(got)),
                                             pct_ci(sum(1 for r in first if r[3] is None), len(first))))
    return "\n".join(out)


def bands(text):
    """[(lo, hi)] of "LO-HI,LO-HI" (empty for an empty text)."""
    out = []
    for part in (p for p in text.split(",") if p):
        lo, hi = (int(v) for v in part.split("-"))
        if lo > hi:
            raise ValueError("band %s: low above high" % part)
        out.append((lo, hi))
    return out


def talker_voices(args):
    """The voices of the --voices families of the set, in order."""
    return [v for fam in args.voices.split(",") for v in kws_split.families(args.set)[fam]]


def keyword_wavs(args, build, work, keyword, folder="kw"):
    """The keyword in the set's talkers, rates and pitches (as kws_report.py draws them), or with --rates /
    --pitches at rates / pitches drawn from those bands: (wav, voice) pairs. --voices names the set's families
    of voices, in order."""
    rng = random.Random(kws_split.seed(args.set, 7))
    held = random.Random(kws_split.seed(args.set, 17))
    synth = os.path.join(build, "tools/speech_synth/speech_synth")
    wavs = []
    for v, u, rate, pitch in kws_report.keyword_draws(rng, talker_voices(args), args.utterances, args.set):
        if args.rates:
            rate = kws_split.draw(held, bands(args.rates))
        if args.pitches:
            pitch = kws_split.draw(held, bands(args.pitches))
        (raw, _, _), = train_kws.synth(synth, train_kws.ZH_VOICE + "+" + v, rate, pitch, [keyword],
                                       os.path.join(work, folder, "%s_%d" % (v, u)))
        path = raw[:-4] + ".wav"
        write_wav(path, np.fromfile(raw, dtype="<i2").astype(np.float64))
        wavs.append((path, v))
    return wavs


def echo_run(args, build, work, res, keyword, t_start):
    """The --echo run: the loudspeaker's own keyword over a silent room, and the talker with and without the
    loudspeaker's speech."""
    wavs = keyword_wavs(args, build, work, keyword)
    texts = [keyword] + [t for t in args.echo_texts.split(",") if t]
    said = {keyword: wavs}
    for i, t in enumerate(texts[1:]):
        said[t] = keyword_wavs(args, build, work, t, "near%d" % i)
    levels = tuple(int(v) for v in args.echo_dbs.split(","))
    per = -(-args.echo // (len(wavs) * args.repeat))  # scenes per utterance, text and level
    kinds = ["loudspeaker"] + (["loudspeaker+talker"] if args.echo_over_talker else [])
    # The talker under a loudspeaker's text says another voice's keyword backwards: speech, never the keyword.
    trials = [(w, v, db, kind, wavs[(i + 1) % len(wavs)][0], t)
              for kind in kinds for t in texts for i, (w, v) in enumerate(said[t]) for db in levels
              for _ in range(per)]
    if args.echo_talker:
        tal = -(-args.echo_talker // (len(wavs) * args.repeat))
        trials += [(w, v, db, "talker", wavs[(i + 1) % len(wavs)][0], keyword) for i, (w, v) in enumerate(wavs)
                   for db in [None] + list(levels) for _ in range(tal)]
    random.Random(kws_split.seed(args.set, 11)).shuffle(trials)
    dealt = [trials[b::args.boards] for b in range(args.boards)]
    print("keyword %s: %d echo scenes (x%d keywords) on %d boards at pace %d; texts said at %g dBFS" % (
        keyword, len(trials), args.repeat, args.boards, args.pace, args.echo_level), flush=True)
    with cf.ThreadPoolExecutor(args.jobs) as ex:
        made = list(ex.map(lambda b: make_echo_capture(build, work, b, dealt[b], args.repeat, args.echo_level,
                                                       args.set), range(args.boards)))
    with cf.ThreadPoolExecutor(args.boards) as ex:
        resources(args, res, 0)
        runs = list(ex.map(lambda b: run_board(build, work, res[0], b, dealt[b], made[b], args.keyword, args.pace),
                           range(args.boards)))
    rows, stray = [], 0
    for r in runs:
        first, ext, out = assign(r["wakes"], r["places"])
        for ((w, v, db, kind, _, text), n), hit, e in zip(r["spoken"], first, ext):
            rows.append((kind, db, v, hit, e, n, text))
        stray += len(out)
    print("\n%d keywords through %d daemons (queue drops: %d); %d wake-ups outside every keyword\n" %
          (len(rows), len(runs), sum(r["dropped"] for r in runs), stray))
    print(echo_tables(rows, levels, args.repeat))
    with open(os.path.join(work, "board_echo.json"), "w") as f:
        json.dump({"keyword": keyword, "rows": rows, "stray": stray, "runs": runs}, f)
    print("\n%.0f s" % (time.time() - t_start))


# ---------------------------------------------------------------- barge-in: a talker over the loudspeaker

# Echo levels per kind of playback by default (dB of the loudspeaker's whole echo at microphone 0 over the
# talker's direct sound): the goal conditions.
BARGE_DBS = {"speech": (0, 6, 10), "music": (10, 15)}
BARGE_SNR = 10  # the talker's direct sound over the room's diffuse noise at microphone 0 (--barge-snr)
BARGE_LEAD_S = 8.0  # the room (and a converged playback) before the keyword
BARGE_TAIL_MS = 2400  # the room after it
LATE_ONSET_S = (0.2, 1.0)  # a late playback starts this long before the keyword
PATH_CHANGE_S = (0.0, 1.0)  # a changing echo path changes this long before the keyword
BARGE_T60S = (0.3, 0.4, 0.5, 0.6)
OWN_LEAD_S = 4.0  # the loudspeaker's other speech before its own keyword
PLAYBACK_DBFS = -20.0  # the loudspeaker's reference (what it is asked to play), active rms
BANK_STREAMS, BANK_SECONDS = 12, 60.0  # the loudspeaker's material: so many streams of speech and of music

def talker_level_rms(dbfs):
    """The rms on the 16-bit scale of a level in dBFS."""
    return 32768.0 * 10 ** (dbfs / 20.0)


def capture_array(cap):
    """An int32 capture as float samples on the 16-bit scale, [frames, 8]."""
    return np.frombuffer(cap, dtype="<i4").reshape(-1, 8).astype(np.float64) / 65536.0


def capture_bytes(x):
    """capture_array's inverse, saturated as the converters saturate; also whether a microphone clipped."""
    y = np.round(x * 65536.0)
    clipped = bool(np.any(np.abs(y[:, :6]) > 2 ** 31 - 1))
    return np.clip(y, -2 ** 31, 2 ** 31 - 1).astype("<i4").tobytes(), clipped


def echo_gain(echo_mic0, talker_dbfs, echo_db):
    """The gain that puts the active rms of an echo at microphone 0 echo_db over a talker's direct sound at
    talker_dbfs (gen_music.active_rms: 20 ms frames within 40 dB of the loudest)."""
    level = gen_music.active_rms(np.asarray(echo_mic0, dtype=np.float64))
    return talker_level_rms(talker_dbfs + echo_db) / level if level > 0 else 0.0


def place_echo(talk, echoes, at, gain, change=None):
    """The talker's capture (capture_array) with the loudspeaker's: its microphones times gain, its references
    as they are, from sample `at` on (cut at the talker's end). echoes: one capture, or two of the same playback
    on two echo paths with `change` the sample (of the talker's capture) where the second takes over."""
    out = talk.copy()
    n = min(len(talk) - at, min(len(e) for e in echoes))
    echo = echoes[0][:n].copy()
    if change is not None:
        k = max(0, min(n, change - at))
        echo[k:] = echoes[1][k:n]
    out[at:at + n, :6] += gain * echo[:, :6]
    out[at:at + n, 6:] += echo[:, 6:]
    return out


def barge_conditions(kinds, dbs, onsets, levels):
    """[(kind, echo_db, onset, level)]: per talker level nothing playing, then every kind at its echo levels
    (dbs: {kind: [dB]}) and onsets."""
    return [c for lv in levels for c in [("none", None, None, lv)] +
            [(k, db, on, lv) for k in kinds for db in dbs[k] for on in onsets]]


def stray_sources(strays, spans):
    """Sorts wake-ups away from every keyword by what the loudspeaker was playing: spans [(start_s, end_s,
    kind)] of the trials. Returns {kind: count} ("outside" for a wake-up in no trial)."""
    out = {}
    for w in strays:
        k = next((kind for s, e, kind in spans if s <= w[0] < e), "outside")
        out[k] = out.get(k, 0) + 1
    return out


ONSET_TEXT = {"converged": "running %g s before" % BARGE_LEAD_S,
              "late": "starting %g-%g s before" % LATE_ONSET_S,
              "change": "running, its echo path changing %g-%g s before" % PATH_CHANGE_S}


def barge_tables(rows, own, hours, strays):
    """rows: (kind, echo_db, onset, level, voice, hit or None, extra, true angle, clipped); own: (echo_db, level,
    woke); hours: {kind: hours of playback}; strays: {kind: wake-ups away from every keyword}."""
    out = []
    for lv in sorted(set(r[3] for r in rows), key=lambda v: -v):
        out += ["", "talker's direct sound at %g dBFS at microphone 0" % lv, "",
                "| loudspeaker plays | echo over the talker | playback | keywords | misses (95 % CI) | "
                "direction within 20° (95 % CI) | keywords woken twice (95 % CI) | scenes clipping the microphones |",
                "|---|---|---|---|---|---|---|---|"]
        kinds, onsets = ["none"] + list(BARGE_DBS), [None] + list(ONSET_TEXT)
        conds = sorted(set(r[:3] for r in rows if r[3] == lv),
                       key=lambda c: (kinds.index(c[0]), c[1] or 0, onsets.index(c[2])))
        for kind, db, onset in conds:
            got = [r for r in rows if r[:4] == (kind, db, onset, lv)]
            hits = [r for r in got if r[5] is not None]
            out.append("| %s | %s | %s | %d | %s | %s | %s | %s |" % (
                "nothing" if kind == "none" else kind, "-" if db is None else "%+g dB" % db,
                ONSET_TEXT.get(onset, "-"), len(got), pct_ci(sum(1 for r in got if r[5] is None), len(got)),
                pct_ci(sum(1 for r in hits if angle_error(r[5][2], r[7]) <= 20), len(hits)),
                pct_ci(sum(1 for r in got if r[6]), len(got)), pct(sum(1 for r in got if r[8]), len(got))))
    if own:
        out += ["", "| loudspeaker alone, saying its own keyword amid other speech | playbacks | wake-ups on it (95 % CI) |",
                "|---|---|---|"]
        for db, lv in sorted(set((o[0], o[1]) for o in own), key=lambda v: (-v[1], v[0])):
            got = [o for o in own if o[:2] == (db, lv)]
            out.append("| %+g dB over a talker at %g dBFS | %d | %s |" % (db, lv, len(got),
                                                                          pct_ci(sum(1 for o in got if o[2]), len(got))))
    out += ["", "| wake-ups away from every keyword, while the loudspeaker played | hours | wake-ups | per hour (95 % CI) |",
            "|---|---|---|---|"]
    for kind in sorted(hours):
        n = strays.get(kind, 0)
        lo, hi = poisson_per_hour(n, hours[kind])
        out.append("| %s | %.2f | %d | %.2f (%.2f-%.2f) |" % ("nothing" if kind == "none" else kind, hours[kind], n,
                                                             n / hours[kind] if hours[kind] else float("nan"), lo, hi))
    if strays.get("outside"):
        out.append("| (between the trials) | - | %d | - |" % strays["outside"])
    return "\n".join(out)


def loudspeaker_voices(families, set_name):
    """Voices the loudspeaker speaks with: the set's families the talker does not use (its last one when the
    talker uses them all)."""
    fams = kws_split.families(set_name)
    left = [v for f, vs in fams.items() if f not in families for v in vs]
    return left or list(fams.values())[-1]


def speech_bank(args, build, work, count, seconds, voices, set_name):
    """Streams of other speech for the loudspeaker: a set's texts (Mandarin and English, never the keyword)
    said by two of the voices in turn at the set's rates and pitches for the loudspeaker, 0.1-0.5 s apart;
    [float array at PLAYBACK_DBFS active rms]."""
    synth = os.path.join(build, "tools/speech_synth/speech_synth")
    keyword = args.keyword or gen_ivw_res.SPEECH_KEYWORD
    zh, en = kws_split.texts(set_name, keyword)
    far = kws_split.FAR_RATES[set_name], kws_split.FAR_PITCHES[set_name]
    out = []
    for s in range(count):
        rng = random.Random(kws_split.seed(set_name, 1000 + s))
        pair = rng.sample(voices, 2)
        # Lines drawn ahead (about 2.5 s each), spoken one call per voice and language, then put back in order.
        drawn = [((train_kws.EN_VOICE, en) if rng.random() < 0.3 else (train_kws.ZH_VOICE, zh), k % 2)
                 for k in range(int(seconds / 1.5) + 4)]
        said, texts_of = {}, {lang: lines for (lang, lines), _ in drawn}
        for lang, v in sorted(set((lang, v) for (lang, _), v in drawn)):
            texts = [rng.choice(texts_of[lang]) for (l, _), w in drawn if l == lang and w == v]
            spoken = train_kws.synth(synth, lang + "+" + pair[v], *kws_report.drawn(rng, far), texts,
                                     os.path.join(work, "barge", "speech%d_%s_%d" % (s, lang, v)))
            said[(lang, v)] = [kws_report.read_raw(raw) for raw, _, _ in spoken]
        pieces = []
        for (lang, _), v in drawn:
            pieces += [said[(lang, v)].pop(0), np.zeros(rng.randint(RATE // 10, RATE // 2))]
        x = np.concatenate(pieces)
        out.append(x * talker_level_rms(PLAYBACK_DBFS) / gen_music.active_rms(x))
    return out


def music_bank(count, seconds, set_name):
    """Pieces of the music generator's side of the set (every style, at that side's seeds), at PLAYBACK_DBFS."""
    return [gen_music.synthesize(style, seed, seconds, PLAYBACK_DBFS).astype(np.float64) * 32768.0
            for style, seed in kws_split.music(set_name, count)]


def excerpt(bank, rng, n):
    """n samples of a stream of the bank from a drawn place (looped if it ends)."""
    x = bank[rng.randrange(len(bank))]
    at = rng.randrange(len(x))
    return np.resize(np.roll(x, -at), n)


def loudspeaker_capture(build, d, playback, seed):
    """The loudspeaker playing `playback` (float samples, 16-bit scale) in the scene tool's echo room (the
    room of `seed`), nothing else: capture_array."""
    wav = d + ".wav"
    write_wav(wav, playback)
    rms = max(np.sqrt(np.mean(np.square(playback))), 1e-9)
    cap, _ = scene_raw(build, d, ["--layout", "pattern", "--source", "loudspeaker", "--spoken", wav, "--spoken-dbfs",
                                  "%.3f" % (20 * np.log10(rms / 32768.0)), "--snr", "200", "--seed", str(seed),
                                  "--lead-ms", "0", "--tail-ms", "0"])
    os.remove(wav)
    return capture_array(cap)


def barge_scene(build, work, trial, d, banks):
    """One barge-in trial's capture (bytes), its keyword's place, and whether a microphone clipped.
    trial: ("keyword", cond, (k, wav, voice, angle, t60, seed)) or ("own", (echo_db, level), (k, wav, ...))."""
    what, cond, (k, wav, voice, angle, t60, seed) = trial
    rng = random.Random("%s %s %d" % (what, cond, seed))
    if what == "own":
        db, level = cond
        # The room's noise alone (at the level a talker there would have), the loudspeaker saying the keyword
        # between two stretches of other speech.
        talk, at = scene_raw(build, d, ["--layout", "pattern", "--spoken", wav, "--spoken-dbfs", str(level),
                                        "--repeat", "0", "--snr", str(BARGE_SNR), "--seed", str(seed + 50000),
                                        "--lead-ms", str(int(OWN_LEAD_S * 1000)), "--tail-ms", str(BARGE_TAIL_MS)])
        talk = capture_array(talk)
        with wave.open(wav) as w:
            said = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64)
        lead = int(OWN_LEAD_S * RATE)
        playback = excerpt(banks["speech"], rng, len(talk))
        playback[lead:lead + len(said)] = said * talker_level_rms(PLAYBACK_DBFS) / gen_music.active_rms(said)
        echo = loudspeaker_capture(build, d, playback, seed + 60000)
        mixed = place_echo(talk, [echo], 0, echo_gain(echo[:, 0], level, db))
        cap, clipped = capture_bytes(mixed)
        return cap, [(int(OWN_LEAD_S * 1000), len(said) * 1000 // RATE)], clipped
    kind, db, onset, level = cond
    # Named by the seed too (the set's): a WORK may hold both sets' scenes.
    path = os.path.join(work, "barge", "talk_%d_%d_%g.npz" % (k, seed, level))
    if not os.path.exists(path):
        cap, at = scene_raw(build, d, ["--layout", "pattern", "--spoken", wav, "--spoken-dbfs", str(level),
                                       "--repeat", "1", "--snr", str(BARGE_SNR), "--t60", str(t60), "--angle",
                                       str(angle), "--seed", str(seed), "--lead-ms", str(int(BARGE_LEAD_S * 1000)),
                                       "--tail-ms", str(BARGE_TAIL_MS)])
        # Boards' threads can make the same talker scene at once: each writes its own part, the last one wins.
        part = "%s.%d.part.npz" % (path, threading.get_ident())
        np.savez(part, cap=np.frombuffer(cap, dtype="<i4"), at=np.array(at))
        os.replace(part, path)
    saved = np.load(path)
    talk = saved["cap"].astype(np.float64).reshape(-1, 8) / 65536.0
    at = [tuple(int(v) for v in a) for a in saved["at"]]
    if kind == "none":
        cap, clipped = capture_bytes(talk)
        return cap, at, clipped
    start = at[0][0] * RATE // 1000
    on = 0 if onset != "late" else start - int(rng.uniform(*LATE_ONSET_S) * RATE)
    playback = excerpt(banks[kind], rng, len(talk) - on)
    echoes = [loudspeaker_capture(build, d, playback, seed + 20000)]
    change = None
    if onset == "change":
        echoes.append(loudspeaker_capture(build, d, playback, seed + 30000))
        change = start - int(rng.uniform(*PATH_CHANGE_S) * RATE)
    mixed = place_echo(talk, echoes, on, echo_gain(echoes[0][:, 0], level, db), change)
    cap, clipped = capture_bytes(mixed)
    return cap, at, clipped


def whole(x):
    """x as an int when it is a whole number."""
    return int(x) if x == int(x) else x


def barge_run(args, build, work, res, keyword, t_start):
    """The --barge run: the talker's keyword under what the loudspeaker plays, and the loudspeaker alone saying
    its own keyword."""
    kinds = [k for k in args.barge.split(",") if k]
    bad = [k for k in kinds if k not in BARGE_DBS]
    if bad:
        sys.exit("--barge: no kind %s (%s)" % (", ".join(bad), ", ".join(BARGE_DBS)))
    onsets = [o for o in args.onset.split(",") if o] + (["change"] if args.path_change else [])
    if any(o not in ONSET_TEXT for o in onsets):
        sys.exit("--onset: converged and/or late")
    # A level given as a whole number is the default's (an int): the scene draws its playback from the level.
    dbs = {k: ([whole(float(v)) for v in args.echo_dbs.split(",")] if args.echo_dbs else BARGE_DBS[k]) for k in kinds}
    levels = [float(v) for v in args.talker_dbfs.split(",")]
    os.makedirs(os.path.join(work, "barge"), exist_ok=True)
    args.utterances = max(args.utterances, -(-args.keywords // len(talker_voices(args))))
    wavs = keyword_wavs(args, build, work, keyword)[:max(args.keywords, 1)]
    rng = random.Random(kws_split.seed(args.set, 23))
    said = [(k, w, v, rng.randrange(360), rng.choice(BARGE_T60S), kws_split.seed(args.set, 100 + 7 * k))
            for k, (w, v) in zip(range(args.keywords), wavs * (args.keywords // len(wavs) + 1))]
    voices = loudspeaker_voices(args.voices.split(","), args.set)
    banks = {}
    if "speech" in kinds or args.own:
        banks["speech"] = speech_bank(args, build, work, BANK_STREAMS, BANK_SECONDS, voices, args.set)
    if "music" in kinds:
        banks["music"] = music_bank(BANK_STREAMS, BANK_SECONDS, args.set)
    conds = barge_conditions(kinds, dbs, onsets, levels)
    trials = [("keyword", c, s) for c in conds for s in said]
    own_dbs = [float(v) for v in args.own_dbs.split(",") if v]
    trials += [("own", (db, levels[0]), said[i % len(said)]) for db in own_dbs for i in range(args.own)]
    random.Random(kws_split.seed(args.set, 11)).shuffle(trials)
    dealt = [trials[b::args.boards] for b in range(args.boards)]
    print("%s set; keyword %s: %d keywords x %d conditions (%s), %d playbacks of the loudspeaker's own keyword, on "
          "%d boards at pace %d; loudspeaker voices %s; music %s" % (
              args.set, keyword, len(said), len(conds), "; ".join("%s %s %s %g" % c for c in conds),
              len(own_dbs) * args.own, args.boards, args.pace, " ".join(voices),
              "%s side of tools/gen_music" % args.set if "music" in kinds else "-"),
          flush=True)
    spans = [[] for _ in range(args.boards)]
    clipped = [[] for _ in range(args.boards)]  # per board, in the order of its trials

    def make(b):
        def scene_of(trial, d, seed):
            cap, at, clip = barge_scene(build, work, trial, d, banks)
            clipped[b].append(clip)
            return (cap,), at
        return write_capture(work, b, dealt[b], scene_of, args.set, spans[b])
    with cf.ThreadPoolExecutor(args.jobs) as ex:
        made = list(ex.map(make, range(args.boards)))
    print("scenes made in %.0f s" % (time.time() - t_start), flush=True)
    with cf.ThreadPoolExecutor(args.boards) as ex:
        resources(args, res, 0)
        runs = list(ex.map(lambda b: run_board(build, work, res[0], b, dealt[b], made[b], args.keyword, args.pace),
                           range(args.boards)))
    rows, own, hours, strays = [], [], {}, {}
    for b, r in enumerate(runs):
        first, ext, out = assign(r["wakes"], r["places"])
        # One keyword per trial: the places are the trials'.
        for (what, cond, s), hit, e, clip in zip(dealt[b], first, ext, clipped[b]):
            if what == "own":
                own.append((cond[0], cond[1], hit is not None))
            else:
                rows.append(tuple(cond) + (s[2], hit, e, s[3], clip))
        kinds_of = [("speech" if t[0] == "own" else t[1][0]) for t in dealt[b]]
        for (s0, s1), kind in zip(spans[b], kinds_of):
            hours[kind] = hours.get(kind, 0.0) + (s1 - s0) / 3600.0
        for kind, n in stray_sources(out, [(s0, s1, kind) for (s0, s1), kind in zip(spans[b], kinds_of)]).items():
            strays[kind] = strays.get(kind, 0) + n
    print("\n%d keywords and %d playbacks of the loudspeaker's keyword through %d daemons (queue drops: %d)" %
          (len(rows), len(own), len(runs), sum(r["dropped"] for r in runs)))
    print(barge_tables(rows, own, hours, strays))
    with open(os.path.join(work, "board_barge.json"), "w") as f:
        json.dump({"set": args.set, "keyword": keyword, "rows": rows, "own": own, "hours": hours, "strays": strays,
                   "runs": runs}, f)
    print("\n%.0f s" % (time.time() - t_start))


def fa_scene(build, work, chunk, set_name):
    """A chunk's scene, its capture kept beside the chunk's wav."""
    wav, k, loudspeaker = chunk
    cap, at = scene_raw(build, os.path.join(work, "fa", "scene_%d" % k),
                        kws_report.fa_scene_args(wav, k, loudspeaker, set_name))
    with open(wav[:-4] + ".raw", "wb") as f:
        f.write(cap)
    with open(wav[:-4] + ".at", "w") as f:
        f.write("%d\n" % at[0][0])


def make_fa_capture(build, work, b, chunks):
    """The board's capture of non-keyword speech chunks [(wav, k, loudspeaker)] (their scenes made by
    fa_scene), each scene's span (start_s, end_s, loudspeaker) in it, and per chunk [wav, k, loudspeaker,
    its lines (start_s, end_s, category, text) placed in the capture (none when the chunk has no near-misses)]."""
    shutil.rmtree(os.path.join(work, "board%d" % b), ignore_errors=True)
    os.makedirs(os.path.join(work, "board%d" % b))
    path = os.path.join(work, "board%d" % b + ".raw")
    spans, spoken = [], []
    frames = LEAD_FRAMES
    with open(path, "wb") as out:
        out.write(b"\0" * LEAD_FRAMES * FRAME_BYTES)
        for wav, k, loudspeaker in chunks:
            with open(wav[:-4] + ".raw", "rb") as f:
                cap = f.read()
            os.remove(wav[:-4] + ".raw")
            cap += b"\0" * ((-len(cap)) % FRAME_BYTES)
            t0 = frames * FRAME_SAMPLES / RATE
            frames += len(cap) // FRAME_BYTES
            spans.append((t0, frames * FRAME_SAMPLES / RATE, loudspeaker))
            out.write(cap)
            spoken.append([wav, k, loudspeaker, chunk_lines(wav, t0)])
        tail = (-frames) % TIMING_FRAMES
        out.write(b"\0" * tail * FRAME_BYTES)
        frames += tail
    return path, spans, spoken, frames


def chunk_lines(wav, t0):
    """The chunk's lines (kws_report.speech_chunk's json) moved to the capture's time: its scene starts at t0
    and says the chunk from the scene's place of it on."""
    if not os.path.exists(wav[:-4] + ".json"):
        return []
    with open(wav[:-4] + ".at") as f:
        lead = int(f.read()) / 1000.0
    with open(wav[:-4] + ".json", encoding="utf-8") as f:
        return [(t0 + lead + a, t0 + lead + e, c, t) for a, e, c, t in json.load(f)]


def line_of(lines, end_s):
    """The index of the line a wake-up whose keyword ends at end_s is given to: the last one begun by then
    (None before the first)."""
    k = None
    for i, (a, _, _, _) in enumerate(lines):
        if a > end_s:
            break
        k = i
    return k


def near_rows(runs, voices):
    """Per line of every chunk: (category, loudspeaker, wake-ups, [their confidences], text, voice); chunk k
    said by voices[k % len(voices)]."""
    rows = []
    for r in runs:
        wakes = [w + (c,) for w, c in zip(r["wakes"], r["scores"])]
        for (s, e, _), (wav, k, loudspeaker, lines) in zip(r["places"], r["spoken"]):
            got = [[] for _ in lines]
            for w in wakes:
                if s <= w[0] < e:
                    i = line_of(lines, w[0])
                    if i is not None:
                        got[i].append(w[-1])
            voice = voices[k % len(voices)]
            rows += [(c, loudspeaker, len(g), g, t, voice) for (_, _, c, t), g in zip(lines, got)]
    return rows


def near_tables(rows, h_t, h_e):
    """Wake-ups per line kind and near-miss category (per 100 lines; Wilson 95 % interval of the lines that
    woke the board), talker and loudspeaker apart; the wake-ups on near-misses per hour of all the speech."""
    out = ["| lines | talker: lines | wake-ups per 100 lines | lines woken (95 % CI) | loudspeaker: lines | "
           "wake-ups per 100 lines | lines woken (95 % CI) |", "|---|---|---|---|---|---|---|"]
    cats = sorted(set(r[0] for r in rows if r[0]))
    for name, sel in ([("other speech", lambda r: not r[0]), ("all near-misses", lambda r: bool(r[0]))] +
                      [(c, lambda r, c=c: r[0] == c) for c in cats]):
        cells = []
        for ls in (False, True):
            got = [r for r in rows if sel(r) and r[1] == ls]
            woke = sum(r[2] for r in got)
            cells += ["%d" % len(got), "%.2f" % (100.0 * woke / len(got)) if got else "-",
                      pct_ci(sum(1 for r in got if r[2]), len(got))]
        out.append("| %s | %s |" % (name, " | ".join(cells)))
    out.append("")
    out.append("| wake-ups per hour | talker (%.2f h) | loudspeaker echo (%.2f h) | all (%.2f h) |" % (h_t, h_e, h_t + h_e))
    out.append("|---|---|---|---|")
    for name, sel in (("on near-miss lines", lambda r: bool(r[0])), ("on other lines", lambda r: not r[0])):
        cells = []
        for ls, h in ((False, h_t), (True, h_e), (None, h_t + h_e)):
            n = sum(r[2] for r in rows if sel(r) and (ls is None or r[1] == ls))
            lo, hi = poisson_per_hour(n, h)
            cells.append("%d = %.2f /h (%.2f-%.2f)" % (n, n / h if h > 0 else float("nan"), lo, hi))
        out.append("| %s | %s |" % (name, " | ".join(cells)))
    woken = [r for r in rows if r[2]]
    if woken:
        out += ["", "| line woken | category | source | voice | confidences |", "|---|---|---|---|---|"]
        for r in sorted(woken, key=lambda r: (r[0], r[4])):
            out.append("| %s | %s | %s | %s | %s |" % (r[4], r[0] or "other", "loudspeaker" if r[1] else "talker",
                                                       r[5], ", ".join(str(c) for c in r[3])))
    return "\n".join(out)


def run_board(build, work, res, b, trials, made, keyword, pace, tag="", keep=False):
    """Plays the trials (their capture `made`) through one daemon (in WORK/board<b><tag>); its wake-ups
    (end_s, beam, angle), the keywords' places, the wake-word thread's timing and the daemon's CPU time.
    The capture is removed afterwards unless keep (another model hears it next)."""
    capture, places, spoken, frames = made
    board = os.path.join(work, "board%d%s" % (b, tag))
    for sub in ("system", "gpio"):
        os.makedirs(os.path.join(board, sub))
    for name in ("mlp.bin", "filler.txt", "keyword.irf", "gram.bin"):
        shutil.copy(os.path.join(res, name), os.path.join(board, "system", name))
    shutil.copy(os.path.join(res, "ivw_g.cfg"), os.path.join(board, "ivw_g.cfg"))
    # The board's system folder holds the default neural model beside cae.ini, as the demo's does.
    aes = os.path.join(board, "system", "aes_default.bin")
    shutil.copy(os.path.join(build, "board/cae/nn/aes_default.bin"), aes)
    subprocess.run([os.path.join(build, "tools/gen_cae_ini/gen_cae_ini"), os.path.join(board, "system", "cae.ini"),
                    "aes_model=" + aes] + CAE_KEYS, check=True, stdout=subprocess.DEVNULL)
    fifo = os.path.join(board, "capture")
    os.mkfifo(fifo)
    env = dict(os.environ, CORVANE_CAPTURE=fifo, CORVANE_CAPTURE_PACE=str(pace),
               CORVANE_USB_SIM=os.path.join(board, "usb"), CORVANE_GPIO_ROOT=os.path.join(board, "gpio"),
               CORVANE_SYSTEM_DIR=os.path.join(board, "system") + "/")
    daemon = subprocess.Popen([os.path.join(build, "board/app/corvane_main")], cwd=board, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    log = Lines(daemon.stdout, os.path.join(board, "daemon.log"))
    host = None
    fd = -1
    try:
        if not log.wait("writing descriptors", 1, START_BOUND_S):
            raise RuntimeError("board %d: the cable did not come up" % b)
        henv = dict(os.environ, CORVANE_USB_SIM=os.path.join(board, "usb"),
                    LD_LIBRARY_PATH=os.path.join(build, "sim/usb"))
        host = subprocess.Popen([os.path.join(build, "tools/train_kws/kws_board_host")] + ([keyword] if keyword else []),
                                env=henv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        answers = Lines(host.stdout)
        if not answers.wait("READY", 1, START_BOUND_S * 3) or not log.wait("recorder_thread enter", 1, START_BOUND_S):
            raise RuntimeError("board %d: the host is not ready: %s" % (b, answers.lines[-3:]))
        fd = os.open(fifo, os.O_WRONLY)
        t0 = time.time()
        with open(capture, "rb") as f:
            while True:
                chunk = f.read(1 << 20)
                if not chunk:
                    break
                view = memoryview(chunk)
                while view:
                    view = view[os.write(fd, view):]
        # Every frame through the wake-word thread, then every notification it sent at the host.
        # A daemon that falls behind drops frames (and logs it): its later wake-ups would be placed early,
        # and its last periods never come. The capture is all read by now and the daemon's queues are
        # bounded, so what is left takes seconds: the bound does not grow with the capture.
        finished = log.wait("ivw thread 20000ms, consume", frames // TIMING_FRAMES, 2 * START_BOUND_S)
        dropped = log.count(DROP_LINE)
        if not finished or dropped:
            print("board %d: %s; %d queue drops logged: its keywords are counted, their places may be off" %
                  (b, "finished" if finished else "the wake-word thread did not finish the capture", dropped),
                  flush=True)
        wall = time.time() - t0
        cpu = cpu_seconds(daemon.pid)
        host.stdin.write(b"sync\n")
        host.stdin.flush()
        if not answers.wait("SYNC", 1, 60):
            raise RuntimeError("board %d: no answer to the beam query" % b)
        notes = [tuple(int(v) for v in l.split()[1:]) for l in answers.lines if l.startswith("WAKE ")]
        ends = parse_decisions(log.lines)
        if len(ends) != len(notes):
            raise RuntimeError("board %d: %d decisions in the log, %d notifications" % (b, len(ends), len(notes)))
        wakes = [(e * FRAME_SAMPLES / RATE, beam, angle) for e, (beam, angle) in zip(ends, notes)]
        changed = [l for l in answers.lines if l.startswith("SET_IVW")]
        return {"board": b, "wakes": wakes, "scores": parse_decision_scores(log.lines), "places": places, "spoken": spoken, "timing": parse_timing(log.lines),
                "cpu_s": cpu, "wall_s": wall, "dropped": dropped, "audio_s": frames * FRAME_SAMPLES / RATE, "set_ivw": changed}
    finally:
        if host is not None:
            host.stdin.close()
            host.wait()
        if fd >= 0:
            os.close(fd)
        daemon.send_signal(signal.SIGTERM)
        daemon.wait()
        if not keep:
            os.remove(capture)


def cpu_seconds(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def model_size(model_dir):
    """The float model's layers and weight count, when it is one."""
    try:
        _, _, layers = gen_ivw_res.read_speech_weights(os.path.join(model_dir, "kws_default.weights"))
        n = sum(w.size + b.size for _, _, w, b in layers)
        return "%s float DNN, %d weights and biases (%.0f KiB as float32)" % (
            "-".join([str(layers[0][0])] + [str(l[1]) for l in layers]), n, n * 4 / 1024.0)
    except Exception as e:  # another model format: its files above say its size
        return "not a float DNN the tool reads (%s)" % e


def minute_table(since):
    """since: (seconds from the daemon's start to the keyword, missed). Misses by minute since the start."""
    out = ["| minute since the daemon started | misses |", "|---|---|"]
    for m in range(int(max(t for t, _ in since) // 60) + 1 if since else 0):
        got = [x for t, x in since if m * 60 <= t < (m + 1) * 60]
        out.append("| %d | %s |" % (m + 1, pct_ci(sum(got), len(got))))
    return "\n".join(out)


def pct(n, d):
    return "%.1f %% (%d/%d)" % (100.0 * n / d, n, d) if d else "-"


def err_text(errs):
    return "%.1f / %d" % (float(np.mean(errs)), max(errs)) if errs else "-"


def tables(rows, snrs, t60s, angles):
    """rows: (snr, t60, angle, voice, hit or None, extra, place in the scene). Markdown tables of misses and angle errors."""
    out = []

    def cell(sel):
        got = [r for r in rows if sel(r)]
        missed = sum(1 for r in got if r[4] is None)
        errs = [angle_error(r[4][2], r[2]) for r in got if r[4] is not None]
        return pct_ci(missed, len(got)), err_text(errs)

    out.append("| SNR dB | " + " | ".join("T60 %g: misses | angle err mean / max" % t for t in t60s) +
               " | all: misses | angle err mean / max |")
    out.append("|---" * (2 * len(t60s) + 3) + "|")
    for snr in snrs:
        cells = []
        for t in list(t60s) + [None]:
            cells += cell(lambda r: r[0] == snr and (t is None or r[1] == t))
        out.append("| %d | %s |" % (snr, " | ".join(cells)))
    out.append("")
    out.append("| angle | " + " | ".join("%d dB: misses | angle err" % s for s in snrs) + " | all: misses | angle err |")
    out.append("|---" * (2 * len(snrs) + 3) + "|")
    for a in angles:
        cells = []
        for s in list(snrs) + [None]:
            cells += cell(lambda r: r[2] == a and (s is None or r[0] == s))
        out.append("| %d | %s |" % (a, " | ".join(cells)))
    out.append("")
    out.append("| wake-ups by | wake-ups | angle err <= 10 deg | <= 20 deg | <= 30 deg | > 45 deg |")
    out.append("|---|---|---|---|---|---|")
    groups = [("%d dB" % s, lambda r, s=s: r[0] == s) for s in snrs] + \
        [("angle %d" % a, lambda r, a=a: r[2] == a) for a in angles] + [("all", lambda r: True)]
    for name, sel_row in groups:
        errs = [angle_error(r[4][2], r[2]) for r in rows if r[4] is not None and sel_row(r)]
        out.append("| %s | %d | %s |" % (name, len(errs), " | ".join(
            pct_ci(sum(1 for e in errs if sel(e)), len(errs))
            for sel in (lambda e: e <= 10, lambda e: e <= 20, lambda e: e <= 30, lambda e: e > 45))))
    out.append("")
    if len(set(r[6] for r in rows)) > 1:
        out.append("| place in the scene | " + " | ".join("%d dB misses" % s for s in snrs) + " |")
        out.append("|---" * (len(snrs) + 1) + "|")
        for n in sorted(set(r[6] for r in rows)):
            out.append("| %d | %s |" % (n + 1, " | ".join(cell(lambda r: r[6] == n and r[0] == s)[0] for s in snrs)))
        out.append("")
    levels = sorted(set(r[8] for r in rows if len(r) > 8 and r[8] is not None))
    if levels:
        out.append("| talker level dBFS | " + " | ".join("%d dB misses" % s for s in snrs) + " | all |")
        out.append("|---" * (len(snrs) + 2) + "|")
        for lv in levels:
            out.append("| %g | %s |" % (lv, " | ".join(cell(lambda r: r[8] == lv and (s is None or r[0] == s))[0]
                                                       for s in list(snrs) + [None])))
        out.append("")
    voices = sorted(set(r[3] for r in rows))
    out.append("| voice | " + " | ".join("%d dB misses" % s for s in snrs) + " |")
    out.append("|---" * (len(snrs) + 1) + "|")
    for v in voices:
        out.append("| %s | %s |" % (v, " | ".join(cell(lambda r: r[3] == v and r[0] == s)[0] for s in snrs)))
    kinds = sorted(set(voice_kind(v) for v in voices))
    if len(kinds) > 1:
        out += ["", "| synthesiser | " + " | ".join("%d dB misses" % s for s in snrs) + " | all |",
                "|---" * (len(snrs) + 2) + "|"]
        for k in kinds:
            out.append("| %s | %s |" % (k, " | ".join(cell(lambda r: voice_kind(r[3]) == k and (s is None or r[0] == s))[0]
                                                      for s in list(snrs) + [None])))
    return "\n".join(out)


def false_alarms(args, build, work, res, keyword, t_start):
    """The --fa-hours run: non-keyword speech through the boards; every wake-up a false alarm."""
    # kws_report.py draws its keyword utterances from the same generator first: skip them, so that the
    # chunks are the fast chain's own.
    rng = random.Random(kws_split.seed(args.set, 7))
    kws_report.keyword_draws(rng, kws_report.talkers(args.set), args.utterances, args.set)
    synth = os.path.join(build, "tools/speech_synth/speech_synth")
    # Each chunk's scene is made as soon as its speech is.
    with cf.ThreadPoolExecutor(args.jobs) as ex:
        scenes = []
        chunks = kws_report.speech_chunks(synth, work, args.fa_hours, keyword, args.set, rng,
                                          made=lambda c: scenes.append(ex.submit(fa_scene, build, work, c, args.set)),
                                          near=near_lines(args, keyword) if args.near_share > 0 else (),
                                          share=args.near_share)
        for f in scenes:
            f.result()
    speech_s = {c[0]: (os.path.getsize(c[0]) - 44) / 32000.0 for c in chunks}
    dealt = [chunks[b::args.boards] for b in range(args.boards)]
    print("%s set; keyword %s%s: %.2f h of non-keyword speech in %d chunks (near-miss lines: %.0f %%) on %d boards "
          "at pace %d (scenes made in %.0f s)" % (
              args.set, keyword, " (set from the host)" if args.keyword else " (shipped)",
              sum(speech_s.values()) / 3600, len(chunks), 100 * args.near_share, args.boards, args.pace,
              time.time() - t_start), flush=True)
    made = [make_fa_capture(build, work, b, dealt[b]) for b in range(args.boards)]
    for k, model, r, runs in each_model(args, build, work, res, dealt, made):
        fa_tables(args, work, keyword, runs, chunks, speech_s, model_tag(k))
    print("\n%.0f s" % (time.time() - t_start))


def near_lines(args, keyword):
    """The near-miss lines of a false alarm run: on the tuning set the corpus's for the shipped keyword, for one
    set at run time its own (keyword_near_misses) with carriers from the set's texts; on the measuring set made
    from the keyword with a seed and carriers of its own, none of the corpus's texts."""
    if not args.keyword and args.set == "tune":
        return near_corpus("bench")
    lexicon = gen_ivw_res.read_speech_lexicon(os.path.join(model_spec(args.models[0])[0], "kws_lexicon.txt"))
    carriers = kws_split.texts(args.set, keyword)[0]
    if args.set == "tune":
        return keyword_near_misses(keyword, lexicon, carriers)
    corpus = {t for part in ("bench", "train") for _, t in near_corpus(part)}
    return [(c, t) for c, t in keyword_near_misses(keyword, lexicon, carriers, kws_split.seed(args.set, 31))
            if t not in corpus]


def each_model(args, build, work, res, dealt, made):
    """Plays the boards' captures through each model in turn: yields (index, model folder, its resources,
    the boards' runs)."""
    for k, (model, r) in enumerate(zip(args.models, res)):
        with cf.ThreadPoolExecutor(args.boards) as ex:
            resources(args, res, k)
            runs = list(ex.map(lambda b: run_board(build, work, r, b, dealt[b], made[b], args.keyword, args.pace,
                                                   model_tag(k), k + 1 < len(res)), range(args.boards)))
        print("\n## model %s" % model_name(model))
        yield k, model, r, runs


def resources(args, res, k):
    """Writes the k-th model's resources into res[k]; returns the folder."""
    folder, opts = model_spec(args.models[k])
    gen_ivw_res.write_speech(res[k], cm=args.cm, model_dir=folder, **opts)
    print("model%s: %s (threshold %d)" % (model_tag(k), model_name(args.models[k]), args.cm), flush=True)
    return res[k]


def model_spec(text):
    """(folder, resource options) of a --model entry: "DIR" or "DIR:KEY=VALUE:..." with keys of
    gen_ivw_res.write_speech taken as integers (allophones=0: without the grammar's second readings)."""
    folder, *opts = text.split(":")
    out = {}
    for o in opts:
        key, _, value = o.partition("=")
        if key not in RESOURCE_OPTIONS or not value.lstrip("-").isdigit():
            raise ValueError("--model %s: option %r is not one of %s=N" % (text, o, "=N, ".join(RESOURCE_OPTIONS)))
        out[key] = int(value)
    return folder, out


def model_name(text):
    folder, opts = model_spec(text)
    return os.path.abspath(folder) + "".join(" %s=%d" % kv for kv in sorted(opts.items()))


def model_tag(k):
    """The suffix of the k-th model's board folders and results (none for the first)."""
    return "" if k == 0 else "_%d" % (k + 1)


def fa_tables(args, work, keyword, runs, chunks, speech_s, tag):
    """The false alarm tables of one model's runs."""
    talker, echo, outside, audio = [], [], 0, 0.0
    for r in runs:
        t, e, o = count_false_alarms([w + (c,) for w, c in zip(r["wakes"], r["scores"])], r["places"])
        talker += t
        echo += e
        outside += o
        audio += r["audio_s"]
    h_t = sum(speech_s[c[0]] for c in chunks if not c[2]) / 3600
    h_e = sum(speech_s[c[0]] for c in chunks if c[2]) / 3600
    cm = args.cm
    print("\n%.2f h of audio through %d daemons (queue drops: %d); wake word change answers: %s; %d wake-ups "
          "outside the scenes\n" % (audio / 3600, len(runs), sum(r["dropped"] for r in runs),
                                    sorted(set(c for r in runs for c in r["set_ivw"])), outside))
    print("| threshold | talker (%.2f h) | loudspeaker echo (%.2f h) | all (%.2f h) |" % (h_t, h_e, h_t + h_e))
    print("|---|---|---|---|")
    for th in [cm] + [t for t in curve_thresholds(args) if t > cm]:
        print("| %d%s | %s | %s | %s |" % (th, " (the board's)" if th == cm else "", fa_cell(talker, h_t, th),
                                           fa_cell(echo, h_e, th), fa_cell(talker + echo, h_t + h_e, th)))
    print("\nconfidences of the false alarms: talker %s; echo %s" % (sorted(talker, key=str), sorted(echo, key=str)))
    rows = near_rows(runs, kws_report.talkers(args.set))
    if any(r[0] for r in rows):
        print("\n" + near_tables(rows, h_t, h_e))
    timing = [t for r in runs for t in r["timing"]]
    mean_ms = float(np.mean(timing)) if timing else float("nan")  # none when every period was dropped
    print("\nspeed: the wake-word thread took %.1f ms per 20 s of audio (mean of %d periods; max %d ms) = %.2f %% of a "
          "core" % (mean_ms, len(timing), max(timing, default=0), mean_ms / 200.0))
    with open(os.path.join(work, "board_fa%s.json" % tag), "w") as f:
        json.dump({"set": args.set, "keyword": keyword, "runtime_keyword": bool(args.keyword), "threshold": args.cm,
                   "talker": talker,
                   "echo": echo, "outside": outside, "hours_talker": h_t, "hours_echo": h_e, "near_rows": rows,
                   "runs": runs}, f)


def curve_thresholds(args):
    return [int(v) for v in args.curve.split(",") if v]


def main():
    global BARGE_SNR  # --barge-snr sets it for the barge-in scenes
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("work")
    ap.add_argument("--build", required=True)
    ap.add_argument("--set", default="measure", choices=kws_split.BENCH_SETS,
                    help="the material (kws_split.py): tune to choose settings on, measure to report")
    ap.add_argument("--keyword", default=None, help="a wake word set at run time from the host (set_awake_word)")
    ap.add_argument("--boards", type=int, default=6, help="daemons run at once")
    ap.add_argument("--jobs", type=int, default=2, help="scene tools run at once before the boards start")
    ap.add_argument("--utterances", type=int, default=2, help="keyword utterances per talker voice")
    ap.add_argument("--voices", default=None,
                    help="FAMILY,...: the set's families of voices saying the keyword (default its first; %s)" %
                         "; ".join("%s: %s" % (s, ", ".join("%s: %s" % (k, " ".join(v)) for k, v in
                                                            kws_split.families(s).items()))
                                   for s in kws_split.BENCH_SETS))
    ap.add_argument("--repeat", type=int, default=1, help="keywords per scene, 1 s apart")
    ap.add_argument("--tables", metavar="JSON", help="only print the tables of an earlier run's board_report.json")
    ap.add_argument("--snrs", default="20,10,5")
    ap.add_argument("--t60s", default="0.2,0.4,0.6")
    ap.add_argument("--angles", default="0,60,120,180,240,300")
    ap.add_argument("--levels", default="",
                    help="talker levels, dBFS of the keyword at microphone 0 (default: the scene tool's level)")
    ap.add_argument("--pace", type=int, default=1, help="capture pace (1: real time, as on the board)")
    ap.add_argument("--fa-hours", type=float, default=0.0,
                    help="hours of non-keyword speech for false alarms (instead of the keyword trials)")
    ap.add_argument("--near-share", type=float, default=0.0,
                    help="with --fa-hours: the share of each chunk's lines taken from the near-miss corpus "
                         "(near_miss/bench; 0.25: a quarter), reported per category")
    ap.add_argument("--echo", type=int, default=0,
                    help="loudspeaker keyword playbacks per echo level over a silent room (instead of the trials)")
    ap.add_argument("--echo-talker", type=int, default=0,
                    help="with --echo: talker keywords per condition, without and with the loudspeaker's speech")
    ap.add_argument("--echo-dbs", default=None,
                    help="with --echo: the echo levels over the talker's, dB (default 0,6,10); with --barge: the "
                         "levels of every kind (default speech 0,6,10, music 10,15)")
    ap.add_argument("--barge", nargs="?", const="speech,music", default="",
                    help="KIND,...: the talker's keyword while the loudspeaker plays other speech and/or music, and "
                         "with nothing playing (instead of the trials; see the barge-in paragraph above)")
    ap.add_argument("--keywords", type=int, default=60, help="with --barge: keywords per condition")
    ap.add_argument("--onset", default="converged",
                    help="with --barge: converged (playback running %g s before the keyword) and/or late (starting "
                         "%g-%g s before it)" % ((BARGE_LEAD_S,) + LATE_ONSET_S))
    ap.add_argument("--path-change", action="store_true",
                    help="with --barge: also a running playback whose echo path changes %g-%g s before the keyword"
                         % PATH_CHANGE_S)
    ap.add_argument("--talker-dbfs", default="-34",
                    help="with --barge: the talker's direct sound at microphone 0, dBFS; several are reported apart "
                         "(-34,-24: at -24 a loud loudspeaker clips the microphones)")
    ap.add_argument("--barge-snr", type=float, default=BARGE_SNR,
                    help="with --barge: the talker's direct sound over the room's diffuse noise, dB")
    ap.add_argument("--own", type=int, default=60,
                    help="with --barge: playbacks per level of the loudspeaker saying its own keyword amid other "
                         "speech, no talker (0: none)")
    ap.add_argument("--own-dbs", default="0,6,10",
                    help="with --barge: the levels of those playbacks over the first --talker-dbfs, dB")
    ap.add_argument("--echo-level", type=float, default=-27.0,
                    help="with --echo: every text's rms before the room, dBFS (-27: the talker's keyword reaches the "
                         "microphones at about -24 dBFS; at the scene tool's own -14.7 the loudspeaker's speech clips "
                         "them at every echo level)")
    ap.add_argument("--echo-texts", default="",
                    help="with --echo: texts the loudspeaker says besides the keyword, comma-separated (near-keywords)")
    ap.add_argument("--echo-over-talker", action="store_true",
                    help="with --echo: the loudspeaker's texts also over a talker saying other speech")
    ap.add_argument("--cae", default="", help="KEY=VALUE,... of the boards' cae.ini beyond the installed template's")
    ap.add_argument("--model", default=gen_ivw_res.SPEECH_MODEL_DIR,
                    help="the model's folder (kws_default.weights, kws_lexicon.txt; default: the shipped one); "
                         "DIR,DIR,...: the same captures through each model in turn (not with --echo); "
                         "DIR:allophones=0: its grammar reads a run-time word's syllables with one allophone of "
                         "their vowel only, not both (the default)")
    ap.add_argument("--cm", type=int, default=gen_ivw_res.SPEECH_CM,
                    help="the keyword's confidence threshold written into the boards' resources")
    ap.add_argument("--rates", default="", help="LO-HI,...: the keyword trials' rates (words per minute) drawn from "
                                                "these bands instead of the fast chain's")
    ap.add_argument("--pitches", default="", help="LO-HI,...: the keyword trials' pitches (0-99) drawn from these bands")
    ap.add_argument("--curve", default="750,900,1050,1200",
                    help="thresholds above the board's at which the false alarms are counted again")
    args = ap.parse_args()
    args.voices = args.voices or next(iter(kws_split.families(args.set)))
    unknown = [f for f in args.voices.split(",") if f not in kws_split.families(args.set)]
    if unknown:
        sys.exit("--voices: the %s set has no family %s" % (args.set, ", ".join(unknown)))
    CAE_KEYS.extend(v for v in args.cae.split(",") if v)
    t_start = time.time()
    work = os.path.abspath(args.work)
    build = os.path.abspath(args.build)
    snrs = tuple(int(v) for v in args.snrs.split(","))
    t60s = tuple(float(v) for v in args.t60s.split(","))
    angles = tuple(int(v) for v in args.angles.split(","))
    keyword = args.keyword or gen_ivw_res.SPEECH_KEYWORD
    if args.tables:
        # Runs before the place in the scene was kept had one keyword per scene.
        rows = [tuple(r) + (0,) * (7 - len(r)) + (None,) * (9 - max(len(r), 7))
                for r in json.load(open(args.tables))["rows"]]
        print(second_wakeups(rows) + "\n")
        print(tables(rows, snrs, t60s, angles))
        if any(r[7] is not None for r in rows):
            print("\n" + miss_curve(rows, snrs, args.cm, curve_thresholds(args)))
        return
    os.makedirs(work, exist_ok=True)
    args.models = [m for m in args.model.split(",") if m]
    for m in args.models:
        model_spec(m)  # a bad option stops the run before any scene is made
    if (args.echo > 0 or args.barge) and len(args.models) != 1:
        sys.exit("--echo and --barge take one model")
    # Each model's resources are written just before its boards start (a model still in training may
    # follow the first one).
    res = [os.path.join(work, "res" + model_tag(k)) for k in range(len(args.models))]
    if args.fa_hours > 0:
        false_alarms(args, build, work, res, keyword, t_start)
        return
    if args.barge:
        BARGE_SNR = args.barge_snr
        barge_run(args, build, work, res, keyword, t_start)
        return
    if args.echo > 0:
        args.echo_dbs = args.echo_dbs or "0,6,10"
        echo_run(args, build, work, res, keyword, t_start)
        return
    # The same voices, rates and pitches as the fast chain's keyword trials (kws_report.py).
    wavs = keyword_wavs(args, build, work, keyword)
    levels = [float(v) for v in args.levels.split(",") if v] or [None]
    trials = [(w, v, s, t, a, lv) for w, v in wavs for s in snrs for t in t60s for a in angles for lv in levels]
    random.Random(kws_split.seed(args.set, 11)).shuffle(trials)
    dealt = [trials[b::args.boards] for b in range(args.boards)]
    print("%s set; keyword %s%s: %d utterances x %d conditions on %d boards at pace %d%s" %
          (args.set, keyword, " (set from the host)" if args.keyword else " (shipped)", len(wavs),
           len(snrs) * len(t60s) * len(angles) * len(levels), args.boards, args.pace,
           "".join(", %s from %s" % (k, v) for k, v in (("rates", args.rates), ("pitches", args.pitches)) if v)),
          flush=True)
    # The scenes first, on a few cores; then the boards at once (a daemon at real time takes little).
    with cf.ThreadPoolExecutor(args.jobs) as ex:
        made = list(ex.map(lambda b: make_capture(build, work, b, dealt[b], args.repeat, args.set),
                           range(args.boards)))
    print("scenes made in %.0f s" % (time.time() - t_start), flush=True)
    for k, model, r, runs in each_model(args, build, work, res, dealt, made):
        miss_tables(args, work, keyword, runs, r, model, (snrs, t60s, angles), model_tag(k))
    print("\n%.0f s" % (time.time() - t_start))


def miss_tables(args, work, keyword, runs, res, model, conditions, tag):
    """The miss tables of one model's runs."""
    snrs, t60s, angles = conditions
    rows, extra, stray, audio, since = [], 0, [], 0.0, []
    for r in runs:
        first, ext, out = assign(r["wakes"], r["places"])
        best = window_scores([w + (c,) for w, c in zip(r["wakes"], r["scores"])], r["places"])
        for ((w, v, s, t, a, lv), n), hit, e, (start, _), c in zip(r["spoken"], first, ext, r["places"], best):
            rows.append((s, t, a, v, hit, e, n, c, lv))
            since.append((start, hit is None))
        extra += sum(ext)
        stray += out
        audio += r["audio_s"]
    print("\n%d keywords, %.1f min of audio through %d daemons (queue drops: %d); %d second wake-ups on a keyword, "
          "%d wake-ups elsewhere; wake word change answers: %s\n" %
          (len(rows), audio / 60, len(runs), sum(r["dropped"] for r in runs), extra, len(stray),
           sorted(set(c for r in runs for c in r["set_ivw"]))))
    print(second_wakeups(rows) + "\n")
    print(tables(rows, snrs, t60s, angles))
    print("\n" + miss_curve(rows, snrs, args.cm, curve_thresholds(args)))
    print("\n" + minute_table(since))
    timing = [t for r in runs for t in r["timing"]]
    mean_ms = float(np.mean(timing)) if timing else float("nan")  # none when every period was dropped
    print("\nspeed: the wake-word thread (three instances and the beam queries) took %.1f ms per 20 s of audio "
          "(mean of %d periods; max %d ms) = %.2f %% of a core; the whole daemon %.1f %% of a core "
          "(CPU over the wall time of its capture, %d daemons at once)" %
          (mean_ms, len(timing), max(timing, default=0), mean_ms / 200.0, 100.0 * sum(r["cpu_s"] for r in runs) /
           sum(r["wall_s"] for r in runs), len(runs)))
    print("model files: " + ", ".join("%s %d B" % (n, os.path.getsize(os.path.join(res, n)))
                                      for n in ("mlp.bin", "gram.bin", "filler.txt", "keyword.irf")))
    print("model: " + model_size(model_spec(model)[0]))
    with open(os.path.join(work, "board_report%s.json" % tag), "w") as f:
        json.dump({"set": args.set, "keyword": keyword, "runtime_keyword": bool(args.keyword), "rows": rows,
                   "stray": stray,
                   "runs": runs}, f)


if __name__ == "__main__":
    main()

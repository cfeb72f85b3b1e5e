#!/usr/bin/python3
"""Music for the loudspeaker of barge-in scenes: seeded MIDI pieces in several styles, rendered by
fluidsynth with Debian's General MIDI sound font to a mono 16 kHz 16-bit WAV.

  gen_music.py render --style pop --seed 3 --seconds 20 [--rms-dbfs -20] out.wav
  gen_music.py midi --style pop --seed 3 --seconds 20 out.mid
  gen_music.py list [--split train|tune|measure]

A (style, seed) pair always gives the same piece, and a longer rendering of it starts with the shorter
one. Three sides: training takes the styles of TRAIN_STYLES with seeds TRAIN_SEEDS; tuning (choosing a
benchmark's settings) takes seeds TUNE_SEEDS of every style; measuring takes seeds from MEASURE_SEED_START
on, of every style. MEASURE_ONLY_STYLES are never heard in training at all (split_of tells which side a
pair is on).
"""
import argparse
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile
import wave
from collections import namedtuple

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smf import DRUM_CHANNEL, Track, smf_bytes  # noqa: E402

SOUND_FONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2"
RATE = 16000
RENDER_RATE = 48000  # the synthesiser renders here; resample_poly's filter then takes it to RATE
PPQ = 480
STEP = PPQ // 4  # one sixteenth
SECTION_BARS = 8
FULL_SCALE = 32767.0

TRAIN_STYLES = ("pop", "ballad", "dance", "jazz", "rock", "folk")
MEASURE_ONLY_STYLES = ("march", "bossa", "waltz")
TRAIN_SEEDS = range(1, 5000)
# The benchmarks measured on seeds from 5001 before a tuning side was kept apart: those are tuning's now.
TUNE_SEEDS = range(5001, 10000)
MEASURE_SEED_START = 10001
SPLITS = ("train", "tune", "measure")

MAJOR = (0, 2, 4, 5, 7, 9, 11)
MINOR = (0, 2, 3, 5, 7, 8, 10)

# Where a chord on each scale degree usually goes next; jazz prefers falling fifths.
NEXT_DEGREE = {0: (3, 4, 5, 1, 2, 3, 4), 1: (4, 4, 6, 3), 2: (5, 3, 5), 3: (4, 0, 1, 4, 6),
               4: (0, 0, 5, 3), 5: (1, 3, 4, 3), 6: (0, 0, 2)}

# Drum hits on a grid of sixteenths: X accented, x played, o a soft (ghost) stroke.
ACCENT = {"X": 118, "x": 96, "o": 58}

Style = namedtuple("Style", "tempo beats modes kit melody chords chord_play bass bass_play drums "
                            "pad pad_share swing sevenths chords_per_bar durations rest fills crash")

# General MIDI programs, numbered from 0. Each style draws its instruments per seed from its lists.
STYLES = {
    "pop": Style(tempo=(88, 128), beats=(4,), modes=(MAJOR, MAJOR, MINOR), kit=(0, 8),
                 melody=(73, 65, 80, 11, 4, 22, 56, 52), chords=(0, 4, 27, 5, 1), chord_play=("stabs", "arp8"),
                 bass=(33, 34, 38, 35), bass_play=("root8", "pop"),
                 drums={36: ("x.......x.......", "x.......x.x.....", "x......xx.......", "x..x....x......."),
                        38: ("....x.......x...", "....x.......x..o"),
                        42: ("x.x.x.x.x.x.x.x.", "xoxoxoxoxoxoxoxo", "x.xxx.x.x.xxx.x.")},
                 pad=(48, 89, 88), pad_share=0.5, swing=0.0, sevenths=0.1, chords_per_bar=(1, 1, 2),
                 durations={2: 4, 4: 3, 1: 1, 6: 1, 8: 1}, rest=0.12, fills=True, crash=True),
    "ballad": Style(tempo=(60, 80), beats=(4, 3), modes=(MAJOR, MINOR), kit=None,
                    melody=(0, 40, 73, 68, 71), chords=(0, 1, 2, 4), chord_play=("arp8", "arp16"),
                    bass=(32, 42, 0), bass_play=("whole",), drums=None,
                    pad=(48, 49, 89), pad_share=0.5, swing=0.0, sevenths=0.2, chords_per_bar=(1, 2),
                    durations={4: 3, 2: 2, 8: 2, 6: 1, 12: 1}, rest=0.1, fills=False, crash=False),
    "dance": Style(tempo=(120, 140), beats=(4,), modes=(MINOR, MINOR, MAJOR), kit=(24, 25),
                   melody=(80, 81, 84, 87, 62), chords=(90, 50, 81, 62, 88), chord_play=("stabs",),
                   bass=(38, 39, 87), bass_play=("offbeat", "root8"),
                   drums={36: ("x...x...x...x...",), 39: ("....x.......x...",),
                          42: ("xxxxxxxxxxxxxxxx", "oxoxoxoxoxoxoxox", ""),
                          46: ("..x...x...x...x.", "")},
                   pad=(89, 94, 50), pad_share=0.6, swing=0.0, sevenths=0.0, chords_per_bar=(1, 1, 2),
                   durations={2: 4, 1: 2, 4: 2, 3: 1}, rest=0.15, fills=True, crash=True),
    "jazz": Style(tempo=(100, 180), beats=(4,), modes=(MAJOR, MAJOR, MINOR), kit=(40,),
                  melody=(65, 66, 56, 11, 26, 64, 59), chords=(0, 4, 26), chord_play=("comp",),
                  bass=(32,), bass_play=("walk",),
                  drums={51: ("x...x.x.x...x.x.",), 44: ("....x.......x...",),
                         40: ("o...o...o...o...", ""), 38: ("......o.......o.", "...........o....", ""),
                         36: ("o.......o.......", "")},
                  pad=None, pad_share=0.0, swing=2.0 / 3.0, sevenths=1.0, chords_per_bar=(1, 2),
                  durations={2: 5, 4: 2, 6: 1, 8: 1}, rest=0.15, fills=False, crash=False),
    "rock": Style(tempo=(100, 170), beats=(4,), modes=(MINOR, MAJOR), kit=(16, 0),
                  melody=(30, 29, 81, 18), chords=(30, 29), chord_play=("power",),
                  bass=(34, 33, 29), bass_play=("root8",),
                  drums={36: ("x.....x.x.......", "x.x.....x.x.....", "x......xx.x....."),
                         38: ("....X.......X...",), 42: ("x.x.x.x.x.x.x.x.", ""), 51: ("", "x.x.x.x.x.x.x.x.")},
                  pad=(18, 16), pad_share=0.3, swing=0.0, sevenths=0.0, chords_per_bar=(1, 2),
                  durations={2: 3, 4: 3, 8: 1, 1: 1}, rest=0.12, fills=True, crash=True),
    "folk": Style(tempo=(72, 112), beats=(4, 3), modes=(MAJOR, MINOR), kit=(0,),
                  melody=(40, 73, 71, 68, 22, 105), chords=(24, 25, 46), chord_play=("arp8", "arp16"),
                  bass=(42, 32, 43), bass_play=("whole", "rootfifth"),
                  drums={82: ("xoxoxoxoxoxoxoxo", "x.x.x.x.x.x.x.x."), 54: ("....x.......x...", ""),
                         36: ("o.......o.......", ""), 37: ("....o.......o...", "")},
                  pad=(48, 49, 40), pad_share=0.8, swing=0.0, sevenths=0.1, chords_per_bar=(1, 2),
                  durations={4: 3, 2: 3, 8: 1, 6: 1}, rest=0.1, fills=False, crash=False),
    "march": Style(tempo=(100, 124), beats=(2, 4), modes=(MAJOR,), kit=(48,),
                   melody=(56, 72, 60, 61, 71), chords=(61, 57, 60), chord_play=("offbeat8",),
                   bass=(58, 57), bass_play=("rootfifth",),
                   drums={38: ("x.xxx.x.x.xxx.x.", "x.x.x.xxx.x.x.xx"), 36: ("x...x...x...x...",),
                          49: ("x...............", "")},
                   pad=None, pad_share=0.0, swing=0.0, sevenths=0.0, chords_per_bar=(1,),
                   durations={4: 3, 2: 3, 1: 1, 8: 1}, rest=0.08, fills=True, crash=True),
    "bossa": Style(tempo=(120, 150), beats=(4,), modes=(MAJOR, MINOR), kit=(0,),
                   melody=(73, 65, 66, 11, 52), chords=(24,), chord_play=("bossa",),
                   bass=(32, 33), bass_play=("bossa",),
                   drums={37: ("x..x..x...x..x..",), 36: ("x..xx..xx..xx..x",),
                          42: ("x.x.x.x.x.x.x.x.", ""), 70: ("", "xoooxoooxoooxooo")},
                   pad=(48, 89), pad_share=0.3, swing=0.0, sevenths=1.0, chords_per_bar=(1,),
                   durations={2: 3, 4: 2, 6: 2, 8: 1}, rest=0.15, fills=False, crash=False),
    "waltz": Style(tempo=(90, 170), beats=(3,), modes=(MAJOR, MINOR), kit=None,
                   melody=(40, 68, 21, 73), chords=(48, 0, 49, 45), chord_play=("afterbeat",),
                   bass=(42, 43, 45), bass_play=("rootfifth",), drums=None,
                   pad=None, pad_share=0.0, swing=0.0, sevenths=0.0, chords_per_bar=(1,),
                   durations={4: 4, 8: 2, 12: 1, 2: 2}, rest=0.08, fills=False, crash=False),
}
DRUM_STYLES = tuple(s for s in STYLES if STYLES[s].drums)


def split_of(style, seed):
    """'train', 'tune' or 'measure'; tuning and measuring pairs never reach a trainer."""
    if style not in STYLES:
        raise ValueError("unknown style %r (styles: %s)" % (style, ", ".join(STYLES)))
    if seed >= MEASURE_SEED_START:
        return "measure"
    if seed in TUNE_SEEDS or style in MEASURE_ONLY_STYLES and seed in TRAIN_SEEDS:
        return "tune"
    if seed in TRAIN_SEEDS:
        return "train"
    raise ValueError("seed %r is on no side (training %d-%d, tuning %d-%d, measuring %d on)" %
                     (seed, TRAIN_SEEDS[0], TRAIN_SEEDS[-1], TUNE_SEEDS[0], TUNE_SEEDS[-1], MEASURE_SEED_START))


def styles(split):
    """The styles a side may play: training's own, or every style for tuning and measuring (with their seeds)."""
    if split == "train":
        return TRAIN_STYLES
    if split in SPLITS:
        return TRAIN_STYLES + MEASURE_ONLY_STYLES
    raise ValueError("split is one of %s, not %r" % (", ".join(SPLITS), split))


def pieces(split, count, first=0):
    """count (style, seed) pairs of a side, the styles taking turns: pieces 'first'..first+count-1."""
    names = styles(split)
    seeds = {"train": TRAIN_SEEDS, "tune": TUNE_SEEDS, "measure": range(MEASURE_SEED_START, 2 ** 31)}[split]
    out = []
    for i in range(first, first + count):
        seed = seeds[0] + i // len(names)
        if seed not in seeds:
            raise ValueError("more %s pieces than %s seeds" % (split, split))
        out.append((names[i % len(names)], seed))
    return out


def _rng(style, seed, *what):
    # String seeds hash the same in every run (random hashes them with SHA-512, not hash()).
    return random.Random(":".join([style, str(seed)] + [str(w) for w in what]))


def _weighted(rng, table):
    keys = list(table)
    return rng.choices(keys, weights=[table[k] for k in keys])[0]


class Song:
    """The draws that hold for the whole piece: key, tempo, instruments, form, parts' patterns."""

    def __init__(self, style, seed):
        if style not in STYLES:
            raise ValueError("unknown style %r (styles: %s)" % (style, ", ".join(STYLES)))
        self.name, self.seed = style, seed
        s = self.style = STYLES[style]
        rng = _rng(style, seed)
        self.tempo = rng.randint(*s.tempo)
        self.beats = rng.choice(s.beats)
        self.steps = self.beats * 4
        self.scale = rng.choice(s.modes)
        self.key = rng.randrange(12)
        self.melody = rng.choice(s.melody)
        self.chords = rng.choice(s.chords)
        self.chord_play = rng.choice(s.chord_play)
        self.bass = rng.choice(s.bass)
        self.bass_play = rng.choice(s.bass_play)
        self.pad = rng.choice(s.pad) if s.pad and rng.random() < s.pad_share else None
        self.kit = rng.choice(s.kit) if s.kit is not None else None
        self.form = rng.choice(("AABA", "ABAB", "AAB", "ABAC"))
        self.drums = {}
        if s.drums:
            for note, variants in s.drums.items():
                pattern = _fit(rng.choice(variants), self.steps)
                if pattern.strip("."):
                    self.drums[note] = pattern
        self.stab = _fit(rng.choice(("x..x..x.x..x..x.", "x.x.x.x.x.x.x.x.", "x..x..x...x..x..",
                                     "..x...x...x...x.")), self.steps)
        self.sections = {}

    def section(self, kind):
        if kind not in self.sections:
            self.sections[kind] = _compose_section(self, _rng(self.name, self.seed, "section", kind))
        return self.sections[kind]

    def bar(self, index):
        """(chord segments, melody notes, bar in its section, velocity offset) of bar 'index': segments
        (start, end, pitch classes, degree), notes (start step, steps, scale index); a bar depends only on the
        song and its own index."""
        occurrence, in_section = divmod(index, SECTION_BARS)
        kind = self.form[occurrence % len(self.form)]
        segments, phrase = self.section(kind)
        # Sections differ in loudness, as played music does (a quiet verse, a loud chorus).
        loudness = _rng(self.name, self.seed, "loudness", kind).choice((-16, -8, 0, 0, 6))
        notes = list(phrase[in_section])
        vary = _rng(self.name, self.seed, "vary", occurrence, in_section)
        if occurrence >= len(set(self.form)):
            notes = [(t, d, i + vary.choice((-1, 1)) if t % 4 and vary.random() < 0.2 else i) for t, d, i in notes]
        return segments[in_section], notes, in_section, loudness


def _fit(pattern, steps):
    """A one-bar pattern written for 4/4 cut or repeated to a bar of 'steps' sixteenths."""
    if not pattern:
        return "." * steps
    return (pattern * (steps // len(pattern) + 1))[:steps]


def _chord(scale, key, degree, seventh):
    """Pitch classes of the chord on a scale degree (root first); the minor's dominant takes its leading note."""
    tones = [scale[(degree + k) % 7] for k in ((0, 2, 4, 6) if seventh else (0, 2, 4))]
    if scale is MINOR and degree in (4, 6):
        tones = [11 if t == 10 else t for t in tones]
    return tuple((key + t) % 12 for t in tones)


def _progression(rng, style, length):
    for _ in range(100):
        if style.swing:
            degrees = [rng.choice((0, 1, 5, 3))]
            while len(degrees) < length:
                degrees.append((degrees[-1] + 3) % 7 if rng.random() < 0.7 else rng.choice(NEXT_DEGREE[degrees[-1]]))
        else:
            degrees = [rng.choice((0, 0, 5))]
            while len(degrees) < length:
                degrees.append(rng.choice(NEXT_DEGREE[degrees[-1]]))
        if degrees[-1] in (4, 3, 1, 6):  # leads back to the start
            return degrees
    return degrees


def _compose_section(song, rng):
    s = song.style
    per_bar = rng.choice(s.chords_per_bar)
    length = rng.choice((4, 8)) if per_bar == 1 else 8
    degrees = _progression(rng, s, length)
    sevenths = [rng.random() < s.sevenths for _ in degrees]
    segments = []
    for b in range(SECTION_BARS):
        bar = []
        for k in range(per_bar):
            i = (b * per_bar + k) % length
            start, end = song.steps * k // per_bar, song.steps * (k + 1) // per_bar
            tones = _chord(song.scale, song.key, degrees[i], sevenths[i])
            bar.append((start, end, tones, degrees[i]))
        segments.append(bar)
    phrase, idx = [], rng.randint(0, 4)
    for b in range(SECTION_BARS):
        notes, t = [], 0
        phrase_end = b % 4 == 3
        while t < song.steps:
            d = min(_weighted(rng, s.durations), song.steps - t)
            if phrase_end and t >= song.steps // 2:
                d = song.steps - t
            tones = _chord_at(segments[b], t)[2]
            step = rng.choice((-2, -1, -1, 0, 1, 1, 2, 3, -3, 4, -4))
            idx = min(9, max(-2, idx + step))
            if t % 4 == 0:
                idx = _nearest_chord_tone(song, idx, tones)
            if rng.random() >= s.rest or t == 0:
                notes.append((t, d - (1 if phrase_end and t + d == song.steps else 0), idx))
            t += d
        phrase.append(notes)
    return segments, phrase


def _chord_at(segments, step):
    for seg in segments:
        if seg[0] <= step < seg[1]:
            return seg
    return segments[-1]


def _pitch(song, idx, base=60):
    octave, degree = divmod(idx, 7)
    return base + song.key + 12 * octave + song.scale[degree]


def _nearest_chord_tone(song, idx, tones):
    for delta in (0, -1, 1, -2, 2):
        if _pitch(song, idx + delta) % 12 in tones:
            return idx + delta
    return idx


def _place(pc, low):
    """The pitch of class pc in [low, low + 12)."""
    return low + (pc - low) % 12


def _voicing(tones, low=53):
    return sorted(_place(pc, low) for pc in tones)


def _bass_pitch(pc):
    return _place(pc, 31)


class _Writer:
    """Turns steps into ticks (with the swing of the style) and adds the small timing and loudness
    irregularities of playing, from a generator of the bar's own."""

    def __init__(self, song, track, channel, rng, bar_start, loudness):
        self.song, self.track, self.channel, self.rng, self.bar_start = song, track, channel, rng, bar_start
        self.loudness = loudness

    def tick(self, step):
        beat, within = divmod(step * STEP, PPQ)
        swing = self.song.style.swing
        if swing:
            half = PPQ // 2
            within = within * swing * 2 if within <= half else PPQ * swing + (within - half) * (1 - swing) * 2
        return self.bar_start + beat * PPQ + int(round(within))

    def note(self, step, steps, key, velocity, jitter=6):
        start = self.tick(step) + (self.rng.randint(-jitter, jitter) if step else self.rng.randint(0, jitter))
        end = self.tick(step + steps) - 10
        velocity = max(1, min(127, velocity + self.loudness + self.rng.randint(-8, 8)))
        if end > start:
            self.track.note(start, end - start, self.channel, min(127, max(0, key)), velocity)


def _play_chords(song, w, segments, bar_rng):
    mode = song.chord_play
    for start, end, tones, _ in segments:
        voice = _voicing(tones)
        if mode == "block":
            for k in voice:
                w.note(start, end - start, k, 64)
        elif mode in ("arp8", "arp16"):
            every = 2 if mode == "arp8" else 1
            order = voice + [voice[0] + 12] + voice[1:][::-1]
            for n, t in enumerate(range(start, end, every)):
                w.note(t, min(end - t, 8), order[n % len(order)], 62 if n % 2 else 72)
        elif mode in ("stabs", "bossa"):
            pattern = song.stab if mode == "stabs" else _fit("x..x..x...x..x..", song.steps)
            for t in range(start, end):
                if pattern[t] == "x":
                    for k in voice:
                        w.note(t, 2, k, 72)
        elif mode == "power":
            root = _place(tones[0], 40)
            for t in range(start, end, 2):
                for k in (root, root + 7, root + 12):
                    w.note(t, 2, k, 88 if t % 4 == 0 else 74)
        elif mode == "comp":
            hits = sorted(bar_rng.sample(range(start, end, 2), min(bar_rng.randint(1, 3), (end - start) // 2)))
            for t in hits:
                for k in voice:
                    w.note(t, bar_rng.choice((2, 3, 4)), k, 66)
        elif mode == "afterbeat":
            for t in range(start + 4, end, 4):
                for k in voice:
                    w.note(t, 3, k, 64)
        elif mode == "offbeat8":
            for t in range(start + 2, end, 4):
                for k in voice:
                    w.note(t, 2, k, 70)
        else:
            raise AssertionError(mode)


def _play_bass(song, w, segments, next_root, bar_rng):
    mode = song.bass_play
    for n, (start, end, tones, _) in enumerate(segments):
        root = _bass_pitch(tones[0])
        fifth = root + 7 if root + 7 <= 50 else root - 5
        following = segments[n + 1][2][0] if n + 1 < len(segments) else next_root
        if mode == "whole":
            w.note(start, end - start, root, 92)
        elif mode == "root8":
            for t in range(start, end, 2):
                w.note(t, 2, root + (12 if t % 8 == 6 and bar_rng.random() < 0.5 else 0), 96 if t % 4 == 0 else 84)
        elif mode == "pop":
            for t, k in ((0, root), (3, root), (6, root + 12), (8, fifth), (11, root), (14, root)):
                if start <= t + start < end and t < end - start:
                    w.note(start + t, 2, k, 94)
        elif mode == "offbeat":
            for t in range(start + 2, end, 4):
                w.note(t, 2, root + (12 if bar_rng.random() < 0.3 else 0), 100)
        elif mode == "walk":
            line = [root]
            while len(line) < (end - start) // 4:
                line.append(_place(bar_rng.choice(tones[1:]), root - 2))
            line[-1] = _bass_pitch(following) + bar_rng.choice((-1, 1)) if len(line) > 1 else line[-1]
            for k, t in zip(line, range(start, end, 4)):
                w.note(t, 4, k, 90)
        elif mode == "rootfifth":
            for i, t in enumerate(range(start, end, 4 if song.beats != 3 else 12)):
                w.note(t, 3, root if i % 2 == 0 else fifth, 96 if i % 2 == 0 else 86)
        elif mode == "bossa":
            for t, steps, k in ((0, 6, root), (6, 2, fifth), (8, 6, fifth), (14, 2, _bass_pitch(following))):
                if t < end - start:
                    w.note(start + t, steps, k, 92)
        else:
            raise AssertionError(mode)


def _play_drums(song, w, in_section, bar_rng):
    last = in_section == SECTION_BARS - 1
    fill_from = song.steps - 4 if last and song.style.fills else song.steps
    for note, pattern in song.drums.items():
        for t, c in enumerate(pattern[:fill_from]):
            if c in ACCENT:
                w.note(t, 1, note, ACCENT[c], jitter=3)
    if fill_from < song.steps:
        toms = bar_rng.choice(((38, 38, 38, 38), (50, 48, 45, 43), (38, 45, 43, 41), (38, 38, 43, 41)))
        for t, note in zip(range(fill_from, song.steps), toms):
            w.note(t, 1, note, 90 + 6 * (t - fill_from), jitter=3)
    if song.style.crash and in_section == 0:
        w.note(0, 4, 49, 100, jitter=2)


def midi_bytes(style, seed, seconds):
    """The piece of (style, seed) as Standard MIDI File bytes, long enough for 'seconds' of audio."""
    song = Song(style, seed)
    bar_seconds = song.beats * 60.0 / song.tempo
    bars = int(math.ceil(seconds / bar_seconds)) + 1
    conductor = Track()
    conductor.tempo(0, song.tempo)
    conductor.time_signature(0, song.beats)
    parts = [(0, song.melody, 100), (1, song.chords, 78), (2, song.bass, 104)]
    if song.pad is not None:
        parts.append((3, song.pad, 58))
    tracks = {}
    for channel, program, volume in parts:
        t = tracks[channel] = Track()
        t.program(0, channel, program)
        t.control(0, channel, 7, volume)
    if song.drums:
        t = tracks[DRUM_CHANNEL] = Track()
        t.program(0, DRUM_CHANNEL, song.kit)
        t.control(0, DRUM_CHANNEL, 7, 100)
    for b in range(bars):
        segments, notes, in_section, loudness = song.bar(b)
        next_root = song.bar(b + 1)[0][0][2][0]
        start = b * song.steps * STEP
        bar_rng = _rng(style, seed, "bar", b)

        def writer(channel):
            return _Writer(song, tracks[channel], channel, bar_rng, start, loudness)

        for t, d, idx in notes:
            writer(0).note(t, d, _pitch(song, idx, 72 if song.melody in (0, 46) else 60), 96)
        _play_chords(song, writer(1), segments, bar_rng)
        _play_bass(song, writer(2), segments, next_root, bar_rng)
        if song.pad is not None:
            for s0, s1, tones, _ in segments:
                for k in _voicing(tones, 60):
                    writer(3).note(s0, s1 - s0, k, 60)
        if song.drums:
            _play_drums(song, writer(DRUM_CHANNEL), in_section, bar_rng)
    return smf_bytes([conductor] + [tracks[c] for c in sorted(tracks)], PPQ)


def describe(style, seed):
    song = Song(style, seed)
    return ("%s seed %d (%s): %d bpm in %d/4, key %d %s, melody %d, chords %d (%s), bass %d (%s), pad %s, "
            "drum kit %s, form %s" % (style, seed, split_of(style, seed), song.tempo, song.beats, song.key,
                                     "major" if song.scale is MAJOR else "minor", song.melody, song.chords,
                                     song.chord_play, song.bass, song.bass_play, song.pad, song.kit, song.form))


def _require_synth():
    exe = shutil.which("fluidsynth")
    if exe is None:
        raise RuntimeError("fluidsynth is not installed (Debian package fluidsynth); it renders the music")
    if not os.path.isfile(SOUND_FONT):
        raise RuntimeError("the General MIDI sound font %s is missing (Debian package fluid-soundfont-gm)"
                           % SOUND_FONT)
    return exe


def active_rms(x, rate=RATE):
    """The rms over the 20 ms frames within 40 dB of the loudest one: pauses do not lower the level."""
    n = rate // 50
    frames = x[:len(x) // n * n].reshape(-1, n) if len(x) >= n else x.reshape(1, -1)
    power = np.mean(np.asarray(frames, dtype=np.float64) ** 2, axis=1)
    if not power.size or power.max() <= 0:
        return 0.0
    return float(np.sqrt(np.mean(power[power >= power.max() * 1e-4])))


def render_midi(data, seconds, rms_dbfs=-20.0, what="the piece"):
    """Standard MIDI File bytes rendered by fluidsynth as float samples at 16 kHz (full scale 1.0),
    mixed to mono, cut or looped to 'seconds', scaled to an active rms of rms_dbfs."""
    from scipy.signal import resample_poly
    exe = _require_synth()
    n = int(round(seconds * RATE))
    if n <= 0:
        raise ValueError("seconds must be positive, not %r" % seconds)
    with tempfile.TemporaryDirectory(prefix="gen_music_") as tmp:
        mid, raw = os.path.join(tmp, "piece.mid"), os.path.join(tmp, "piece.f32")
        with open(mid, "wb") as f:
            f.write(data)
        # Float output: the mix never clips inside the synthesiser, whatever the gain. Loading only the
        # samples the piece plays halves the time; both ways render the same bytes every run.
        cmd = [exe, "-q", "-n", "-i", "-g", "0.5", "-r", str(RENDER_RATE), "-O", "float", "-T", "raw",
               "-E", "little", "-o", "synth.cpu-cores=1", "-o", "synth.dynamic-sample-loading=1",
               "-F", raw, SOUND_FONT, mid]
        run = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if run.returncode != 0 or not os.path.isfile(raw):
            raise RuntimeError("fluidsynth failed (%s): %s" % (run.returncode, run.stderr.strip()))
        stereo = np.fromfile(raw, dtype="<f4")
    x = stereo[:stereo.size // 2 * 2].reshape(-1, 2).astype(np.float64).mean(axis=1)
    x = resample_poly(x, RATE, RENDER_RATE)
    if x.size == 0:
        raise RuntimeError("fluidsynth rendered nothing for %s" % what)
    x = np.tile(x, n // x.size + 1)[:n] if x.size < n else x[:n]
    level = active_rms(x)
    if level <= 0:
        raise RuntimeError("%s rendered silence" % what)
    x *= 10 ** (rms_dbfs / 20.0) / level
    peak = np.max(np.abs(x))
    if peak * FULL_SCALE > FULL_SCALE - 1:
        raise ValueError("%s at %.1f dBFS active rms would clip (peak %.1f dBFS); ask for a lower level"
                         % (what, rms_dbfs, 20 * math.log10(peak)))
    return x.astype(np.float32)


def synthesize(style, seed, seconds, rms_dbfs=-20.0):
    """The piece of (style, seed) as float samples at 16 kHz, full scale 1.0, active rms at rms_dbfs."""
    return render_midi(midi_bytes(style, seed, seconds), seconds, rms_dbfs, "%s seed %d" % (style, seed))


def write_wav(path, x, rate=RATE):
    pcm = np.clip(np.round(np.asarray(x, dtype=np.float64) * FULL_SCALE), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm.tobytes())


def render(style, seed, seconds, out_wav, rms_dbfs=-20.0):
    """Writes the piece as a mono 16 kHz 16-bit WAV; returns its float samples."""
    x = synthesize(style, seed, seconds, rms_dbfs)
    write_wav(out_wav, x)
    return x


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = p.add_subparsers(dest="command", required=True)
    for name in ("render", "midi"):
        c = sub.add_parser(name)
        c.add_argument("--style", required=True, choices=sorted(STYLES))
        c.add_argument("--seed", type=int, required=True)
        c.add_argument("--seconds", type=float, required=True)
        if name == "render":
            c.add_argument("--rms-dbfs", type=float, default=-20.0, help="active rms of the result")
        c.add_argument("out")
    c = sub.add_parser("list")
    c.add_argument("--split", choices=SPLITS)
    a = p.parse_args(argv)
    try:
        if a.command == "list":
            for split in (a.split,) if a.split else SPLITS:
                seeds = {"train": "%d-%d" % (TRAIN_SEEDS[0], TRAIN_SEEDS[-1]),
                         "tune": "%d-%d" % (TUNE_SEEDS[0], TUNE_SEEDS[-1]),
                         "measure": "%d and up" % MEASURE_SEED_START}[split]
                extra = ("; and %s with seeds %d-%d" % (" ".join(MEASURE_ONLY_STYLES), TRAIN_SEEDS[0], TRAIN_SEEDS[-1])
                         if split == "tune" else "")
                print("%s: %s (seeds %s)%s" % (split, " ".join(styles(split)), seeds, extra))
            return 0
        split_of(a.style, a.seed)
        if a.command == "midi":
            with open(a.out, "wb") as f:
                f.write(midi_bytes(a.style, a.seed, a.seconds))
        else:
            render(a.style, a.seed, a.seconds, a.out, a.rms_dbfs)
        print(describe(a.style, a.seed))
        return 0
    except (RuntimeError, ValueError) as e:
        print("gen_music: %s" % e, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())

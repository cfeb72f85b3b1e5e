#!/usr/bin/python3
"""The music generator writes MIDI a reader of its own parses, renders every style as asked, and keeps
its tuning and measuring pieces out of training and apart.

  check_gen_music.py TOOL_DIR WORK

- variable-length quantities and a two-note file against bytes computed by hand;
- every style's file parsed back by the reader below (independent of the writer): balanced notes,
  programs, the tempo, drums on the tenth channel only where the style has them; the same bytes for the
  same (style, seed), others for another seed, and a longer piece starting with the shorter one;
- every style rendered for 1.5 s: a mono 16 kHz 16-bit WAV of that length at the asked active rms,
  no clipping, energy in the bass and the treble bands, drum onsets where there are drums;
- the training and measuring sides are disjoint; a missing sound font is a clear error.
"""
import os
import struct
import subprocess
import sys
import wave

import numpy as np

sys.path.insert(0, sys.argv[1])
import gen_music as g  # noqa: E402
import smf  # noqa: E402

WORK = sys.argv[2]
failures = []


def check(ok, what):
    print(("ok: " if ok else "FAIL: ") + what)
    if not ok:
        failures.append(what)


def read_vlq(data, pos):
    value = 0
    while True:
        byte = data[pos]
        pos += 1
        value = (value << 7) | (byte & 0x7F)
        if not byte & 0x80:
            return value, pos


def read_smf(data):
    """(format, division, tracks): each track a list of (absolute tick, status, data bytes)."""
    assert data[:4] == b"MThd" and struct.unpack(">I", data[4:8])[0] == 6
    fmt, ntracks, division = struct.unpack(">HHH", data[8:14])
    pos, tracks = 14, []
    for _ in range(ntracks):
        assert data[pos:pos + 4] == b"MTrk", "track chunk"
        end = pos + 8 + struct.unpack(">I", data[pos + 4:pos + 8])[0]
        pos, tick, events = pos + 8, 0, []
        while pos < end:
            delta, pos = read_vlq(data, pos)
            tick += delta
            status = data[pos]
            assert status & 0x80, "no running status is written"
            if status == 0xFF:
                length, body = read_vlq(data, pos + 2)
                events.append((tick, status, data[pos + 1:body + length]))
                pos = body + length
            else:
                size = 1 if status & 0xF0 in (0xC0, 0xD0) else 2
                events.append((tick, status, data[pos + 1:pos + 1 + size]))
                pos += 1 + size
        assert pos == end and events[-1][1:] == (0xFF, b"\x2F\x00"), "track ends with its end-of-track"
        tracks.append(events)
    assert pos == len(data), "nothing after the last track"
    return fmt, division, tracks


# Variable-length quantities.
for value, want in ((0, b"\x00"), (0x40, b"\x40"), (127, b"\x7F"), (128, b"\x81\x00"), (0x2000, b"\xC0\x00"),
                    (0x3FFF, b"\xFF\x7F"), (0x4000, b"\x81\x80\x00"), (0x0FFFFFFF, b"\xFF\xFF\xFF\x7F")):
    check(smf.vlq(value) == want and read_vlq(want, 0) == (value, len(want)), "vlq %#x = %s" % (value, want.hex()))
for bad in (-1, 0x10000000):
    try:
        smf.vlq(bad)
        check(False, "vlq refuses %#x" % bad)
    except ValueError:
        check(True, "vlq refuses %#x" % bad)

# A two-note file, byte by byte: 120 bpm, program 0, C4 for a quarter, then E4 for 200 ticks.
t = smf.Track()
t.tempo(0, 120)
t.program(0, 0, 0)
t.note(0, 480, 0, 60, 100)
t.note(480, 200, 0, 64, 90)
want = (b"MThd" + b"\x00\x00\x00\x06" + b"\x00\x00" + b"\x00\x01" + b"\x01\xE0" +
        b"MTrk" + b"\x00\x00\x00\x20" +
        b"\x00\xFF\x51\x03\x07\xA1\x20" + b"\x00\xC0\x00" + b"\x00\x90\x3C\x64" +
        b"\x83\x60\x80\x3C\x40" + b"\x00\x90\x40\x5A" + b"\x81\x48\x80\x40\x40" + b"\x00\xFF\x2F\x00")
check(smf.smf_bytes([t], 480) == want, "a two-note file is the hand-computed bytes")

# Every style's file, read back.
for style in g.STYLES:
    song = g.Song(style, 1)
    data = g.midi_bytes(style, 1, 10)
    fmt, division, tracks = read_smf(data)
    events = [e for tr in tracks for e in tr]
    tempos = [60e6 / int.from_bytes(d[2:], "big") for _, s, d in events if s == 0xFF and d[0] == 0x51]
    open_notes, balanced, channels, programs = {}, True, set(), {}
    for tick, status, d in sorted(events, key=lambda e: (e[0], 0 if e[1] & 0xF0 == 0x80 else 1)):
        kind, ch = status & 0xF0, status & 0x0F
        if kind == 0x90:
            channels.add(ch)
            open_notes[(ch, d[0])] = open_notes.get((ch, d[0]), 0) + 1
            balanced &= 1 <= d[1] <= 127
        elif kind == 0x80:
            balanced &= open_notes.get((ch, d[0]), 0) > 0
            open_notes[(ch, d[0])] = open_notes.get((ch, d[0]), 0) - 1
        elif kind == 0xC0:
            programs[ch] = d[0]
    balanced &= not any(open_notes.values())
    last = max(e[0] for e in events) / division * 60 / song.tempo
    check(fmt == 1 and division == g.PPQ and len(tempos) == 1 and abs(tempos[0] - song.tempo) < 0.01,
          "%s: format 1, %d ticks a quarter, %d bpm" % (style, g.PPQ, song.tempo))
    check(balanced and {0, 1, 2} <= channels and 10 <= last < 10 + 2 * song.beats * 60 / song.tempo + 1,
          "%s: every note ends, melody chords and bass play, %.1f s of notes for 10 s" % (style, last))
    check((g.DRUM_CHANNEL in channels) == (style in g.DRUM_STYLES) and
          all(0 <= p < 128 for p in programs.values()) and programs.get(0) == song.melody,
          "%s: drums on the tenth channel %s, programs set" % (style, "only" if style in g.DRUM_STYLES else "never"))
    check(data == g.midi_bytes(style, 1, 10) and data != g.midi_bytes(style, 2, 10),
          "%s: the same bytes for the same seed, others for another" % style)
    longer = read_smf(g.midi_bytes(style, 1, 30))[2]
    cut = (int(10 * song.tempo / 60) - 2) * division
    check(all([e for e in a if e[0] < cut] == [e for e in b if e[0] < cut] for a, b in zip(tracks, longer)),
          "%s: a longer piece starts with the shorter one" % style)

# Each style rendered.
os.makedirs(WORK, exist_ok=True)


def band_share(x, lo, hi):
    spectrum = np.abs(np.fft.rfft(x)) ** 2
    f = np.fft.rfftfreq(x.size, 1.0 / g.RATE)
    return spectrum[(f >= lo) & (f < hi)].sum() / spectrum.sum()


def onsets(x):
    """Peaks of the mean rise over 20 ms of five bands' levels (10 ms frames) above 3 dB, 50 ms apart."""
    spec = np.abs(np.fft.rfft(x[:x.size // 160 * 160].reshape(-1, 160) * np.hanning(160), axis=1)) ** 2
    edges = (1, 4, 8, 16, 32, 81)
    db = 10 * np.log10(np.stack([spec[:, a:b].sum(axis=1) for a, b in zip(edges, edges[1:])], axis=1) + 1e-10)
    flux = np.maximum(db[2:] - db[:-2], 0).mean(axis=1)
    peaks = [i for i in range(1, flux.size - 1) if flux[i] > 3 and flux[i] >= max(flux[i - 1], flux[i + 1])]
    return sum(1 for k, i in enumerate(peaks) if k == 0 or i - peaks[k - 1] > 4)


def drums_alone(data):
    """The file with only the tenth channel's events (and the tempo), rewritten through the reader."""
    _, division, tracks = read_smf(data)
    t = smf.Track()
    for tick, status, d in (e for tr in tracks for e in tr):
        if status == 0xFF and d[0] == 0x51 or status != 0xFF and status & 0x0F == g.DRUM_CHANNEL:
            t.add(tick, bytes([status]) + bytes(d), rank=1 if status & 0xF0 == 0x80 else 2)
    return smf.smf_bytes([t], division)


seconds, level = 1.5, -20.0
for style in g.STYLES:
    path = os.path.join(WORK, style + ".wav")
    if style == "pop":
        run = subprocess.run([sys.executable, os.path.join(sys.argv[1], "gen_music.py"), "render", "--style", style,
                              "--seed", "1", "--seconds", str(seconds), path], capture_output=True, text=True)
        check(run.returncode == 0 and "pop seed 1 (train)" in run.stdout, "the command line renders: " + run.stdout)
    else:
        g.render(style, 1, seconds, path, level)
    with wave.open(path) as w:
        shape = (w.getnchannels(), w.getframerate(), w.getsampwidth(), w.getnframes())
        x = np.frombuffer(w.readframes(w.getnframes()), "<i2") / 32768.0
    rms = 20 * np.log10(g.active_rms(x))
    peak = np.abs(x).max()
    check(shape == (1, 16000, 2, int(seconds * 16000)), "%s: mono 16 kHz 16-bit, %g s: %s" % (style, seconds, shape))
    check(abs(rms - level) < 0.2 and peak < 0.99, "%s: active rms %.2f dBFS, peak %.1f dBFS" %
          (style, rms, 20 * np.log10(peak)))
    bass, treble = band_share(x, 30, 250), band_share(x, 2000, 7000)
    check(bass > 1e-2 and treble > 1e-3, "%s: bass %.1f dB and treble %.1f dB of the energy" %
          (style, 10 * np.log10(bass), 10 * np.log10(treble)))
    if style in g.DRUM_STYLES:
        song = g.Song(style, 1)
        drums = g.render_midi(drums_alone(g.midi_bytes(style, 1, seconds)), seconds, -30)
        n, beats = onsets(drums), seconds * song.tempo / 60
        check(n >= beats, "%s: %d onsets of the drums alone in %.1f beats" % (style, n, beats))

# The three sides: disjoint, each piece on the side that lists it; the tuning side starts where the
# measuring side did before it was kept apart (the benchmarks' earlier pieces).
sides = {name: g.pieces(name, 300) for name in g.SPLITS}
check(all(not set(sides[a]) & set(sides[b]) for a in g.SPLITS for b in g.SPLITS if a < b) and
      all(g.split_of(*p) == name for name, ps in sides.items() for p in ps),
      "training, tuning and measuring pieces are disjoint")
check(sides["tune"][0] == ("pop", 5001) and sides["measure"][0] == ("pop", g.MEASURE_SEED_START) and
      not set(g.TUNE_SEEDS) & set(g.TRAIN_SEEDS), "tuning from seed 5001, measuring from %d" % g.MEASURE_SEED_START)
check(len(g.MEASURE_ONLY_STYLES) >= 2 and not set(g.MEASURE_ONLY_STYLES) & set(g.styles("train")) and
      all({s for s, _ in sides[n]} >= set(g.MEASURE_ONLY_STYLES) for n in ("tune", "measure")) and
      [g.split_of(s, seed) for s in g.MEASURE_ONLY_STYLES for seed in (1, 4999, 5001, g.MEASURE_SEED_START)] ==
      ["tune", "tune", "tune", "measure"] * len(g.MEASURE_ONLY_STYLES),
      "measuring-only styles never on the training side: %s" % " ".join(g.MEASURE_ONLY_STYLES))
for style, seed in (("pop", 0), ("pop", 5000), ("pop", g.MEASURE_SEED_START - 1), ("polka", 1)):
    try:
        g.split_of(style, seed)
        check(False, "split_of refuses %s seed %d" % (style, seed))
    except ValueError:
        check(True, "split_of refuses %s seed %d" % (style, seed))

a, b = (g.synthesize("jazz", 2, 1.0) for _ in range(2))
check(np.array_equal(a, b), "a rendering is the same samples every time")

# What the renderer needs, missing.
for what, package in (("PATH", "fluidsynth"), ("SOUND_FONT", "fluid-soundfont-gm")):
    keep = os.environ["PATH"], g.SOUND_FONT
    if what == "PATH":
        os.environ["PATH"] = WORK
    else:
        g.SOUND_FONT = os.path.join(WORK, "missing.sf2")
    try:
        g.render("pop", 1, 1, os.path.join(WORK, "none.wav"))
        check(False, "rendering without %s is refused" % package)
    except RuntimeError as e:
        check(package in str(e), "rendering without %s names the package: %s" % (package, e))
    os.environ["PATH"], g.SOUND_FONT = keep

sys.exit(1 if failures else 0)

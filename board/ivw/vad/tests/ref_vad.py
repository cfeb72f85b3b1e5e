#!/usr/bin/python3
"""Reference check of the energy VAD.

A frame is 160 samples; its energy is ln(sum s^2 / 160) in single precision and it is loud above
the threshold. With K the running count of loud frames, frame t starts speech when
K(t) - K(max(t - 10, 0)) > 5 and ends it when t > gap and K(t) - K(t - gap) = 0. The model below
judges frames from those formulas (numpy), hands out a segment's audio from 15 frames before the
judged start frame, and replays the plan of writes, reads and flushes that the driver ran; every
read's state, frame and byte count and the delivered audio must agree. It also refuses writes that
run more than the detector's 40-frame history ahead of the reads.

usage: ref_vad.py <ivw_vad_ref_driver>
"""
import os
import subprocess
import sys
import tempfile

import numpy as np

FRAME = 160
RING = 40


class Model:
    def __init__(self, thr, gap):
        self.thr, self.gap = np.float32(thr), gap
        self.samples = np.zeros(0, dtype=np.int16)
        self.loud = []
        self.speech_start = -1
        self.read_frame = 0
        self.delay = 0
        self.end_frame = -1

    def K(self, j):
        return int(np.sum(self.loud[:j + 1]))

    def write(self, data):
        s = np.frombuffer(data[:len(data) // 2 * 2], dtype="<i2")
        total = len(self.samples) + len(s)
        look = max(self.gap, 10)
        count_oldest = max(0, self.read_frame - look)
        wav_oldest = max(0, self.read_frame - max(self.delay, 14))
        if total // FRAME > count_oldest + RING or total > wav_oldest * FRAME + RING * FRAME:
            return False
        self.samples = np.concatenate([self.samples, s])
        while len(self.loud) < len(self.samples) // FRAME:
            k = len(self.loud)
            fr = self.samples[k * FRAME:(k + 1) * FRAME].astype(np.int64)
            with np.errstate(divide="ignore"):
                e = np.log(np.float32(np.sum(fr * fr)) / np.float32(160.0), dtype=np.float32)
            self.loud.append(1 if e > self.thr else 0)
        return True

    def judge(self, t):
        if self.speech_start < 0:
            if self.K(t) - self.K(max(t - 10, 0)) > 5:
                self.speech_start = max(t - 15, 0)
                self.delay = t - self.speech_start
                return 1
            return 0
        self.delay = 1
        if (t > self.gap and self.K(t) - self.K(t - self.gap) == 0) or t == self.end_frame - 1:
            self.speech_start = -1
            return 3
        return 2

    def take(self, room, out):
        n = 0
        k = 1
        while self.delay >= 1 and 320 * k < room:
            f = self.read_frame - self.delay
            out.append(self.samples[f * FRAME:(f + 1) * FRAME].tobytes())
            self.delay -= 1
            n += 320
            k += 1
        return n

    def read(self, length, out):
        state, frame = 0, -1
        ln = self.take(length, out)
        if ln > 0:
            state = 2
        while self.read_frame < len(self.samples) // FRAME and ln + 320 < length:
            st = self.judge(self.read_frame)
            self.read_frame += 1
            got = self.take(length - ln, out)
            if got > 0:
                state = st
                if st == 1:
                    frame = self.speech_start
                if st == 3:
                    frame = self.read_frame - 1
                ln += got
        if state == 0 and self.read_frame == self.end_frame:
            if self.speech_start >= 0:
                self.speech_start = -1
                state = 3
            else:
                state = 4
        return state, frame, ln


def run(driver, audio, plan, thr=10, gap=30):
    m = Model(thr, gap)
    expect, delivered = [], []
    pos = 0
    for op in plan:
        if op[0] == "w":
            if m.write(audio[pos:pos + op[1]]):
                pos += op[1]
            else:
                expect.append("refused 40006")
        elif op[0] == "r":
            expect.append("%d %d %d" % m.read(op[1], delivered))
        else:
            m.end_frame = len(m.samples) // FRAME
    with tempfile.TemporaryDirectory() as d:
        paths = [os.path.join(d, n) for n in ("a.raw", "plan.txt", "out.raw")]
        open(paths[0], "wb").write(audio)
        open(paths[1], "w").write("\n".join(" ".join(str(x) for x in op) for op in plan) + "\n")
        res = subprocess.run([driver] + paths + [str(thr), str(gap)], capture_output=True, text=True, cwd=d)
        if res.returncode != 0:
            raise SystemExit("driver failed: %s" % res.stderr)
        got = res.stdout.split("\n")[:-1]
        out = open(paths[2], "rb").read()
    for i, (a, b) in enumerate(zip(got, expect)):
        if a != b:
            raise SystemExit("step %d: driver %r, model %r" % (i, a, b))
    if len(got) != len(expect) or out != b"".join(delivered):
        raise SystemExit("delivered audio or read count differs (%d/%d reads)" % (len(got), len(expect)))
    return got


def tone(frames, amp, seed=0):
    n = np.arange(frames * FRAME)
    return (amp * np.sin(2 * np.pi * 440 * n / 16000) + np.random.RandomState(seed).randint(-3, 4, n.size)).astype("<i2")


def paced(nframes, chunk=320, read=1024):
    plan = []
    for _ in range(nframes * 320 // chunk):
        plan += [("w", chunk), ("r", read)]
    return plan


def drain(plan, read=1024, count=4):
    return plan + [("f",)] + [("r", read)] * count


def main():
    driver = sys.argv[1]
    # All loud, one frame per write and one read each: the read after frame 6 opens the segment at
    # frame 0 and hands out frames 1-3.
    audio = tone(60, 8000).tobytes()
    got = run(driver, audio, drain(paced(60)))
    assert got[6] == "1 0 960", got[:8]
    assert got[7] == "2 -1 960" and got[5] == "0 -1 0", got[:8]

    # Loud from frame 100 to 149: start reported at frame 90 after frame 105, end at 179.
    a = np.zeros(220 * FRAME, dtype="<i2")
    a[100 * FRAME:150 * FRAME] = tone(50, 5000, 1)
    got = run(driver, a.tobytes(), drain(paced(220)))
    assert got[105] == "1 90 960", got[103:107]
    assert got[179] == "3 179 320", got[177:181]
    assert all(g.startswith("0 ") for g in got[180:220]), got[180:]
    assert got[-1] == "4 -1 0"

    # Flush in the middle of a segment: the last frame closes it, then state 4.
    a = np.zeros(80 * FRAME, dtype="<i2")
    a[20 * FRAME:] = tone(60, 5000, 2)
    got = run(driver, a.tobytes(), paced(70) + [("w", 320)] * 10 + [("f",)] + [("r", 1024)] * 5)
    assert got[70:] == ["2 -1 960"] * 3 + ["3 79 320", "4 -1 0"], got[68:]

    # A segment open from frame 0 when every frame was read: state 3 without a frame, then 4.
    got = run(driver, tone(30, 8000).tobytes(), paced(30) + [("r", 1024)] * 6 + [("f",)] + [("r", 1024)] * 2)
    assert got[-2:] == ["3 -1 0", "4 -1 0"], got[-4:]

    # Silence: nothing loud, nothing delivered.
    got = run(driver, bytes(40 * 320), drain(paced(40), count=1))
    assert all(g == "0 -1 0" for g in got[:-1]) and got[-1] == "4 -1 0"

    # Threshold 0: samples of +-1 (energy 0) are not loud, of 2 (ln 4) are.
    ones = np.tile(np.array([1, -1], dtype="<i2"), 40 * FRAME // 2).tobytes()
    assert all(g == "0 -1 0" for g in run(driver, ones, paced(40), thr=0))
    twos = np.full(40 * FRAME, 2, dtype="<i2").tobytes()
    assert run(driver, twos, paced(40), thr=0)[6] == "1 0 960"

    # Bursts of noise with odd-sized writes, reads of mixed sizes and a shorter end gap; a run of
    # short reads lets the writes get ahead until they are refused.
    rs = np.random.RandomState(7)
    a = np.zeros(600 * FRAME, dtype="<i2")
    for s in (30, 150, 160, 300, 420):
        n = rs.randint(8, 60) * FRAME
        a[s * FRAME:s * FRAME + n] = rs.randint(-3000, 3001, n)
    plan, left = [], a.nbytes
    while left > 0:
        w = min(left, int(rs.randint(1, 400)))
        plan.append(("w", w))
        left -= w
        for _ in range(rs.randint(0, 3)):
            plan.append(("r", int(rs.choice([320, 321, 700, 1024, 4000]))))
    for gap in (30, 12):
        got = run(driver, a.tobytes(), drain(plan, count=3), gap=gap)
        assert any(g.startswith("1 ") for g in got) and any(g.startswith("3 ") for g in got)
    starved = [("w", 320)] * 45 + [("r", 1024)] * 30
    got = run(driver, tone(50, 8000).tobytes(), starved)
    assert got[:5] == ["refused 40006"] * 5, got[:6]
    print("ok")


if __name__ == "__main__":
    main()

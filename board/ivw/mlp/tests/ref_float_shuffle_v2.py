#!/usr/bin/python3
"""The float ShuffleNetV2 scorer (kind 7) against a numpy streaming forward pass written from its
formulas, on a synthetic 60-record model written by tools/gen_ivw_res and loaded by the real loader:
the entry convolution, doubling units (two depthwise + pointwise branches over the whole input),
split units whose carried half waits a frame behind a look-ahead branch, units with two branch
pairs, the exit through the transposed layer, channel shuffles, time caches, priming passes whose
outputs are dropped, and the [-8, 7.9375] clamp. Scores within 1 (truncation may flip), softmax on
and off; timing row by row; refusals at start."""
import os
import sys
import tempfile

import numpy as np

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, sys.argv[2])
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_ivw_res as gen  # noqa: E402
from ref_float_common import conv, expect, finish, log_softmax, parse_scores, shuffle, to_score, within1  # noqa: E402
import ref_float_common  # noqa: E402

DRIVER = sys.argv[1]
TMP = tempfile.mkdtemp()
F, O = 8, 5
MODEL, TEXT, LAYERS, STATS = gen.shufflenet_v2_float(fea=F, outdim=O)


def score(frames, softmax, schedule, model=MODEL, text=TEXT):
    res = gen.cnn_container(model, text.encode(), encrypt=False)
    mpath, fpath = os.path.join(TMP, "model"), os.path.join(TMP, "frames")
    with open(mpath, "wb") as f:
        f.write(gen.block(res))
    np.asarray(frames, np.int32).tofile(fpath)
    return parse_scores(ref_float_common.run(DRIVER, "score", 7, mpath, fpath, F, int(softmax), schedule))


class Fail(Exception):
    """A pass that ends without scores: an empty map, or halves that do not line up."""


class Ref:
    """The streaming network from its formulas; lo, hi are the clamp bounds."""

    def __init__(self, softmax, lo=-8.0, hi=7.9375):
        self.softmax, self.lo, self.hi = softmax, lo, hi
        self.scores, self.after = [], []
        self.slice = {}
        self.stop()

    def stop(self):
        self.ring = np.zeros((10, F))
        self.fin = self.fout = 0
        self.window = np.zeros((1, F, 10))
        self.time = {}  # record -> (kept columns [rows, H, K1], filled)
        self.slice = {k: (v[0], 0) for k, v in self.slice.items()}  # columns kept, counted empty

    def clamp(self, v):
        return np.clip(v, self.lo, self.hi)

    def conv(self, x, l):
        L = LAYERS[l]
        if x.shape[2] < L["kw"] or x.shape[1] + 2 * L["ph"] < L["kh"]:
            raise Fail()
        return conv(x, L["w"], L["bias"], L["kh"], L["kw"], L["ph"], L["sh"], L["sw"], "dw" if L["dw"] else "full")

    def branch(self, x, dw):
        y = self.clamp(self.conv(x, dw))
        y = self.clamp(self.conv(y, dw + 1))
        return np.where(y < 0, y * 0.125, y)

    def cache(self, x, l):
        """Time cache of record l for the next record: kept columns in front."""
        N = LAYERS[l + 1]
        K1 = N["kw"] - N["sw"]
        if N["pw"] == 0 or K1 < 1:
            return x
        kept, filled = self.time.get(l, (np.zeros(x.shape[:2] + (K1,)), 0))
        P = min(max(filled, K1 - N["rc"]) or 1, K1)
        out = np.concatenate([kept[:, :, K1 - P:], x], axis=2)
        keep = min(P + x.shape[2], K1)
        kept = np.zeros_like(kept)
        kept[:, :, K1 - keep:] = out[:, :, out.shape[2] - keep:]
        self.time[l] = (kept, keep)
        return out

    def delay(self, x, l):
        """The carried channels one frame late; the first use drops the newest column instead."""
        col, filled = self.slice.get(l, (None, 0))
        self.slice[l] = (x[:, :, -1].copy(), 1)
        return x[:, :, :-1] if not filled else np.concatenate([col[:, :, None], x[:, :, :-1]], axis=2)

    def hand_over(self, y, last):
        """Shuffled map y: the channels the next record reads go through its time cache."""
        R = min(LAYERS[last + 1]["out"], y.shape[0])
        return self.cache(y[:R], last), y[R:]

    def network(self):
        x = self.conv(self.window, 0)
        x = self.clamp(x)
        lead, rest = self.hand_over(np.where(x < 0, x * 0.125, x), 0)
        for kind, a in gen.SHUFFLE_V2_UNITS[1:]:
            if kind == "D":
                if rest.shape[0] and rest.shape[2] != lead.shape[2]:
                    raise Fail()
                x = np.concatenate([lead, rest]) if rest.shape[0] else lead
                y = np.concatenate([self.branch(x, a), self.branch(x, a + 2)])
                lead, rest = self.hand_over(shuffle(y, LAYERS[a + 3]["table"]), a + 3)
            elif kind in "ST":
                y = self.branch(lead, a)
                last, look = a + 1, a
                if kind == "T":
                    y = self.branch(self.cache(y, a + 1), a + 2)
                    last, look = a + 3, a + 2
                carried = self.delay(rest, a - 1) if LAYERS[look]["rc"] == 1 else rest
                if carried.shape[1:] != y.shape[1:]:
                    raise Fail()
                lead, rest = self.hand_over(shuffle(np.concatenate([y, carried]), LAYERS[last]["table"]), last)
            else:
                if rest.shape[0] and rest.shape[2] != lead.shape[2]:
                    raise Fail()
                x = self.conv(np.concatenate([lead, rest]) if rest.shape[0] else lead, a)
                if x.shape[1:] != (1, 1):
                    raise Fail()
                d = LAYERS[a + 1]
                y = (x[:, 0, 0] @ d["w"].astype(np.float64)).reshape(d["out"], d["kh"], d["kw"])
                y = self.clamp(y + d["bias"][:, None, None])
                return self.conv(y, a + 2).reshape(LAYERS[a + 2]["out"], -1)

    def forward(self, a, priming=False):
        if self.fin >= 9:
            self.window = np.stack([self.ring[(self.fin - 9 + t) % 10] for t in range(10)], axis=1)[None]
        try:
            out = self.network()
        except Fail:
            return
        for k in range(a):
            v = out[:O, k]
            self.fout += 1
            if not priming:
                self.scores.append(to_score(log_softmax(v) + STATS["pri"]) if self.softmax else to_score(v))

    def norm(self, f):
        self.fin += 1
        self.ring[self.fin % 10] = (np.asarray(f, np.float64) / 16384 - STATS["mean"]) * STATS["var"]

    def pad(self, n):
        for _ in range(n):
            self.fin += 1
            self.ring[self.fin % 10] = 0

    def decode(self, pending, flush):
        p = len(pending)
        if p > 0 and self.fin == 0:
            self.pad(1)
            for _ in range(3):
                self.pad(8)
                self.forward(8, priming=True)
            self.pad(8 - p)
            for f in pending:
                self.norm(f)
            self.forward(8)
            pending = []
        elif p > 0 and p % 8 == 0:
            for f in pending:
                self.norm(f)
            self.forward(p)
            pending = []
        if flush and self.fin > self.fout:
            before = self.fin
            for f in pending:
                self.norm(f)
            real = self.fin - before
            self.pad(8 - len(pending))
            owed = self.fin - self.fout - 8
            self.forward(8)
            if owed > 0:
                for _ in range(owed // 8):
                    self.pad(8)
                    self.forward(8)
                self.pad(8)
                self.forward(owed % 8)
            self.fin = before + real
            pending = []
        return pending

    def run(self, frames, schedule):
        """Scores as the instance hands them out: never more than the frames pushed since the start."""
        pending, pushed, nframe, read, out = [], 0, 0, 0, []

        def drain():
            nonlocal read
            while read < nframe and read < len(self.scores):
                out.append(self.scores[read])
                self.after.append(pushed)
                read += 1

        for tok in schedule.split(","):
            if tok == "s":
                self.stop()
                self.scores, pending, nframe, read = [], [], 0, 0
            elif tok == "f":
                pending = self.decode(pending, True)
                drain()
            else:
                for _ in range(int(tok)):
                    pending.append(frames[pushed])
                    pushed += 1
                    nframe += 1
                    pending = self.decode(pending, False)
                    drain()
        return self.after, np.array(out, np.int64).reshape(len(out), -1)


rng = np.random.default_rng(237)
frames = rng.integers(-3 * 16384, 3 * 16384, size=(60, F))
for softmax in (True, False):
    for schedule in ("1,f", "9,f", "12,f", "24,f", "29"):
        starts, after, s = score(frames, softmax, schedule)
        want_after, want = Ref(softmax).run(frames, schedule)
        expect(starts == [0], "starts: %s" % starts)
        expect(after == want_after, "timing %s: %s / %s" % (schedule, after, want_after))
        within1(s, want, "scores (softmax %s, %s)" % (softmax, schedule))
        expect(len(s) > 0 and np.ptp(s) > 64, "scores vary (%s): %s" % (schedule, s[:3]))

# The rows pin the clamp: a reference clamping at another bound, or not at all, moves the scores.
_, _, s = score(frames, False, "24,f")
for what, ref in (("clamp at [-8, 7.9375] (none)", Ref(False, -np.inf, np.inf)),
                  ("clamp at [-8, 7.9375] ([-8, 8])", Ref(False, -8.0, 8.0)),
                  ("clamp at [-8, 7.9375] ([-6, 6])", Ref(False, -6.0, 6.0))):
    _, other = ref.run(frames, "24,f")
    expect(other.shape == s.shape and np.max(np.abs(other - s)) > 1, "%s makes no difference" % what)
# The first frame brings the priming passes and one real batch; the instance hands out one score
# frame per frame pushed, so none of the 24 priming outputs may be queued ahead of them.
want_after, want = Ref(True).run(frames, "17")
_, after, s = score(frames, True, "17")
expect(after == list(range(1, 18)), "one score frame per frame: %s" % after)
primed = Ref(True)
primed.forward = lambda a, priming=False, f=primed.forward: f(a)  # priming outputs queued too
_, late = primed.run(frames, "17")
expect(np.max(np.abs(late - s)) > 1, "priming outputs would move the scores")
# A stop clears the time caches; the carried channels line up with the branches again afterwards.
two = np.concatenate([frames[:20], frames[:20]])
_, _, s = score(two, True, "20,f,s,20,f")
want_after, want = Ref(True).run(two, "20,f,s,20,f")
within1(s, want, "scores across a stop")
half = len(s) // 2
expect(len(s) % 2 == 0 and np.array_equal(s[:half], s[half:]), "the same utterance after a stop scores the same")

# Networks the scorer cannot run are refused at start.
for what, old, new in (("a split point other than the cached channels", "slice_point: 4", "slice_point: 3"),
                       ("an exit convolution not covering the map", 'name: "conv57"\n bottom: "x"\n num_output: 6\n'
                        ' kernel_h: 2\n kernel_w: 8', 'name: "conv57"\n bottom: "x"\n num_output: 6\n'
                        ' kernel_h: 2\n kernel_w: 7')):
    expect(old in TEXT, "fixture text holds %r" % old)
    starts, after, _ = score(frames, True, "8", text=TEXT.replace(old, new, 1))
    expect(starts == [50003] and after == [], "%s refused: %s %s" % (what, starts, after))
table = LAYERS[4]["table"]
broken = table.copy()
broken[np.argmax(table)] = 9  # names channel 9 of 8
expect(MODEL.count(table.tobytes()) == 1, "the fixture's first shuffle table is found once")
starts, _, _ = score(frames, True, "8", model=MODEL.replace(table.tobytes(), broken.tobytes()))
expect(starts == [50003], "a shuffle table naming channel 9 of 8 refused: %s" % starts)

finish()

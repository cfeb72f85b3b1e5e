#!/usr/bin/python3
"""The float ShuffleNet scorer (kind 6) against a numpy streaming forward pass written from its
formulas, on a small synthetic model written by tools/gen_ivw_res and loaded by the real loader:
grouped and per-channel convolutions, shuffles, a projection concatenated one batch late, a pooled
shortcut, the three-entry delay ring (its first two reads are zeros) and the [-6, 6] clamp. Scores
within 1 (truncation may flip), softmax on and off; timing row by row; refusals at start."""
import os
import sys
import tempfile

import numpy as np

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, sys.argv[2])
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_ivw_res as gen  # noqa: E402
from ref_float_common import conv, expect, finish, log_softmax, parse_scores, pool, shuffle, to_score, within1  # noqa: E402,E501
import ref_float_common  # noqa: E402

DRIVER = sys.argv[1]
V = gen.Var
rng = np.random.default_rng(236)
TMP = tempfile.mkdtemp()


def run(*args):
    return ref_float_common.run(DRIVER, *args)


def f32(*shape):
    return rng.standard_normal(shape).astype(np.float32)


def score(model, text, frames, softmax, schedule):
    res = gen.cnn_container(model, text.encode(), encrypt=False)
    mpath, fpath = os.path.join(TMP, "model"), os.path.join(TMP, "frames")
    with open(mpath, "wb") as f:
        f.write(gen.block(res))
    np.asarray(frames, np.int32).tofile(fpath)
    return parse_scores(run("score", 6, mpath, fpath, F, int(softmax), schedule))


# Eight features, five classes. Layers (name, in, out, kh, kw, pad_h, stride_w, right_context, kind, group):
# conv0 (first-layer rules: projection prj0 of its output, shuffle, pooling pool0, a one-column time
# cache), conv1 (concatenates prj0 of the previous batch), conv2 (two groups; pooling pool1 kept as a
# shortcut), conv3 (per channel; concatenates that shortcut), conv4 (pooling pool2 into the delay
# ring), conv5 (concatenates the delay ring's oldest entry), conv6 (first-layer rules, down to 1x1),
# conv7 the deconvolution, conv8 the output.
F, O = 8, 5
LAYERS = [("conv0", 1, 4, 3, 3, 1, 1, 1, "full", 1), ("conv1", 4, 4, 3, 2, 1, 1, 0, "full", 1),
          ("conv2", 8, 4, 1, 1, 0, 1, 1, "group", 2), ("conv3", 4, 4, 3, 1, 1, 1, 1, "dw", 1),
          ("conv4", 8, 4, 1, 1, 0, 1, 1, "full", 1), ("conv5", 4, 4, 1, 1, 0, 1, 1, "full", 1),
          ("conv6", 8, 6, 4, 4, 0, 4, 1, "full", 1), ("conv7", 6, 3, 1, 4, 0, 1, 1, "deconv", 1),
          ("conv8", 3, O, 1, 1, 0, 1, 1, "full", 1)]
POOLS = {"pool0": (2, 1, 2, 1), "pool1": (2, 2, 1, 1), "pool2": (2, 1, 1, 1)}  # kh, kw, sh, sw
SHUF = {"conv0": 4, "conv1": 8, "conv3": 8, "conv5": 8}
mean, var, pri = f32(F) * 0.2, (rng.random(F) + 0.5).astype(np.float32), -rng.random(O).astype(np.float32)
W, B, TAB = {}, {}, {}
variables = [V("mean", mean), V("var", var), V("pri", pri)]


def weights(name, rows, per, scale, header=None):
    W[name], B[name] = f32(rows, per) * scale, f32(rows if header is None else header) * 0.3
    hr, hc = (per, rows) if header is None else (rows * 0 + per, rows)  # header rows, cols as the loader reads them
    variables.extend([V(name + "_bias", B[name]), V(name + "_weight", W[name], rows=hr, cols=hc)])


for name, cin, cout, kh, kw, ph, sw, rc, kind, g in LAYERS:
    if kind == "deconv":
        W[name], B[name] = f32(cin, cout * kh * kw) * 0.6, f32(cout) * 0.3
        variables.extend([V(name + "_bias", B[name]), V(name + "_weight", W[name], rows=cout * kh * kw, cols=cin)])
        continue
    per = cin * kh * kw // (g if kind == "group" else cout if kind == "dw" else 1)
    weights(name, cout, per, 1.5 if name == "conv0" else 0.7)
    if name in SHUF:
        TAB[name] = rng.permutation(SHUF[name]).astype(np.int16)
        variables.append(V("shuffle_" + name[4:], TAB[name]))
weights("prj0", 4, 4 * 2, 0.7)


def layer(name, bottoms, out=None, **kv):
    s = 'layer {\n name: "%s"\n' % name + "".join(' bottom: "%s"\n' % b for b in bottoms)
    if kv.pop("dw", False):
        s += ' type: "DeepWiseConvolution"\n'
    if out is not None:
        s += " num_output: %d\n" % out
    return s + "".join(" %s: %d\n" % (k, v) for k, v in kv.items()) + "}\n"


def conv_text(i, bottom):
    name, cin, cout, kh, kw, ph, sw, rc, kind, g = LAYERS[i]
    extra = {"group": g} if kind == "group" else {}
    return layer(name, [bottom], cout, kernel_h=kh, kernel_w=kw, pad_h=ph, pad_w=0, stride_h=1, stride_w=sw,
                 right_context=rc, dw=kind == "dw", **extra)


TEXT = (conv_text(0, "label") + layer("relu0", ["conv0"]) + layer("shuffle_0", ["relu0"]) +
        layer("prj0", ["conv0"], 4, kernel_h=2, kernel_w=1, stride_h=2, stride_w=1) +
        layer("pool0", ["shuffle_0"], kernel_h=2, kernel_w=1, stride_h=2, stride_w=1) +
        conv_text(1, "pool0") + layer("concate1", ["conv1", "prj0"]) + layer("relu1", ["concate1"]) +
        layer("shuffle_1", ["relu1"]) +
        conv_text(2, "shuffle_1") + layer("pool1", ["conv2"], kernel_h=2, kernel_w=2, stride_h=1, stride_w=1) +
        layer("relu2", ["conv2"]) +
        conv_text(3, "relu2") + layer("concate3", ["conv3", "pool1"]) + layer("relu3", ["concate3"]) +
        layer("shuffle_3", ["relu3"]) +
        conv_text(4, "shuffle_3") + layer("pool2", ["conv4"], kernel_h=2, kernel_w=1, stride_h=1, stride_w=1) +
        layer("relu4", ["conv4"]) +
        conv_text(5, "relu4") + layer("concate5", ["conv5", "pool2"]) + layer("relu5", ["concate5"]) +
        layer("shuffle_5", ["relu5"]) +
        conv_text(6, "shuffle_5") + layer("relu6", ["conv6"]) + conv_text(7, "relu6") + conv_text(8, "conv7") +
        layer("loss", ["conv8"]))  # the loader completes a layer when the next one opens
MODEL = gen.model_file("MLP_RES_CNN_SHUFFLE_FLOAT", variables, n=256)


class Ref:
    """The streaming ShuffleNet from its formulas. limit is the clamp bound; delay_now makes the
    delay ring read this batch's pooling (what the test must tell apart)."""
    delay = None

    def __init__(self, softmax, limit=6.0, delay_now=False):
        self.softmax, self.limit, self.delay_now = softmax, limit, delay_now
        self.ring = np.zeros((6, F))
        self.fin = self.fout = 0
        self.cache0 = np.zeros((4, 4, 1))
        self.prj = None
        self.scores = []
        if Ref.delay is None:
            Ref.delay = [np.zeros((4, 4, 4)) for _ in range(3)] + [0]  # entries, count: kept across stops

    def stop(self):
        self.__init__(self.softmax, self.limit, self.delay_now)

    def clamp(self, v):
        return np.clip(v, -self.limit, self.limit)

    def forward(self, a):
        leak = lambda v: np.where(v < 0, v * 0.125, v)  # noqa: E731
        L = {l[0]: l for l in LAYERS}
        c = lambda name, x: conv(x, W[name], B[name], L[name][3], L[name][4], L[name][5], 1, L[name][6],  # noqa: E731
                                 L[name][8], L[name][9])
        x = np.stack([self.ring[(self.fin - 5 + t) % 6] for t in range(6)], axis=1)[None]
        x = self.clamp(c("conv0", x))
        prj = conv(x, W["prj0"], B["prj0"], 2, 1, 0, 2, 1)
        if self.prj is None:
            self.prj = prj
        x = shuffle(leak(self.clamp(x)), TAB["conv0"])
        x = pool(x, *POOLS["pool0"])
        x = np.concatenate([self.cache0, x], axis=2)  # one kept column (right context 0 next)
        self.cache0 = x[:, :, -1:]
        y = self.clamp(c("conv1", x))
        y = self.clamp(np.concatenate([self.prj, y]))  # the previous batch's projection
        self.prj = prj
        y = shuffle(leak(y), TAB["conv1"])
        y = self.clamp(c("conv2", y))
        short = pool(y, *POOLS["pool1"])
        y = leak(y)
        y = self.clamp(c("conv3", y))
        y = shuffle(leak(self.clamp(np.concatenate([short, y]))), TAB["conv3"])
        y = self.clamp(c("conv4", y))
        d = Ref.delay
        d[d[3] % 3] = self.clamp(pool(y, *POOLS["pool2"]))
        d[3] += 1
        old = d[(d[3] - 1) % 3] if self.delay_now else d[(d[3] - 3) % 3]
        y = leak(y)
        y = self.clamp(c("conv5", y))
        y = shuffle(leak(np.concatenate([old, y])), TAB["conv5"])  # no clamp after the delay ring
        y = leak(self.clamp(c("conv6", y)))
        dec = (y[:, 0, 0] @ W["conv7"].astype(np.float64)).reshape(3, 1, 4) + B["conv7"][:, None, None]
        out = c("conv8", dec).reshape(O, -1)
        for k in range(a):
            v = out[:, k]
            self.scores.append(to_score(log_softmax(v) + pri) if self.softmax else to_score(v))
            self.fout += 1

    def run(self, frames, schedule):
        Ref.delay = None
        self.stop()
        pending, pushed, after = [], 0, []

        def norm(f):
            self.fin += 1
            self.ring[self.fin % 6] = (np.asarray(f, np.float64) / 16384 - mean) * var

        for tok in schedule.split(","):
            before = len(self.scores)
            if tok == "s":
                scores = self.scores
                self.stop()
                self.scores = scores
                continue
            if tok == "f":
                for f in pending:
                    norm(f)
                pending = []
                D = self.fin - self.fout
                for batch in range(D // 4 + 1):
                    for _ in range(4):
                        self.fin += 1
                        self.ring[self.fin % 6] = 0
                    self.forward(4 if batch < D // 4 else D % 4)
                after += [pushed] * (len(self.scores) - before)
                continue
            for _ in range(int(tok)):
                pending.append(frames[pushed])
                pushed += 1
                before = len(self.scores)
                if len(pending) == 4 or self.fin == 0:
                    for f in pending:
                        norm(f)
                    if len(pending) == 4:
                        self.forward(4)
                    pending = []
                after += [pushed] * (len(self.scores) - before)
        return after, np.array(self.scores, np.int64).reshape(len(self.scores), -1)


frames = rng.integers(-2 * 16384, 2 * 16384, size=(40, F))
for softmax in (True, False):
    for schedule in ("9,f", "11,f", "1,f", "16,f", "13"):
        starts, after, s = score(MODEL, TEXT, frames, softmax, schedule)
        want_after, want = Ref(softmax).run(frames, schedule)
        expect(starts == [0], "starts: %s" % starts)
        expect(after == want_after, "timing %s: %s / %s" % (schedule, after, want_after))
        within1(s, want, "scores (softmax %s, %s)" % (softmax, schedule))

# The rows above pin the clamp and the delay ring, whose first two reads are zeros: a reference
# without the clamp, or reading this batch's pooling, moves the scores.
_, _, s = score(MODEL, TEXT, frames, False, "16,f")
for what, ref in (("clamp at [-6, 6]", Ref(False, limit=np.inf)),
                  ("delay ring read two batches back (zeros at first)", Ref(False, delay_now=True))):
    _, other = ref.run(frames, "16,f")
    expect(other.shape == s.shape and np.max(np.abs(other - s)) > 1, "%s makes no difference" % what)
# The first frame is only normalised; four scores follow the fifth frame, then four per four.
_, after, s = score(MODEL, TEXT, frames, True, "13")
expect(after == [5] * 4 + [9] * 4 + [13] * 4, "batches: %s" % after)
# A flush scores the last frames: 11 frames give 11 scores.
_, after, s = score(MODEL, TEXT, frames, True, "11,f")
expect(len(s) == 11, "flush keeps the last frames: %d scores" % len(s))
# A stop clears the time caches and the projection; the delay ring keeps the utterance before.
_, _, s = score(MODEL, TEXT, np.concatenate([frames[:9], frames[:9]]), True, "9,f,s,9,f")
want_after, want = Ref(True).run(np.concatenate([frames[:9], frames[:9]]), "9,f,s,9,f")
within1(s, want, "scores across a stop")

# Networks the scorer cannot run are refused at start.
for what, text in (("a deconvolution input wider than 1x1", TEXT.replace(
                        'name: "conv6"\n bottom: "shuffle_5"\n num_output: 6\n kernel_h: 4\n kernel_w: 4\n pad_h: 0',
                        'name: "conv6"\n bottom: "shuffle_5"\n num_output: 6\n kernel_h: 4\n kernel_w: 4\n pad_h: 1')),
                   ("a concatenated shortcut of another shape", TEXT.replace(
                       'name: "pool1"\n bottom: "conv2"\n kernel_h: 2\n kernel_w: 2\n stride_h: 1',
                       'name: "pool1"\n bottom: "conv2"\n kernel_h: 2\n kernel_w: 2\n stride_h: 2'))):
    starts, after, _ = score(MODEL, text, frames, True, "8")
    expect(starts == [50003] and after == [], "%s refused: %s %s" % (what, starts, after))
bad = [V(v.name, np.array([0, 1, 9, 2], np.int16)) if v.name == "shuffle_0" else v for v in variables]
starts, _, _ = score(gen.model_file("MLP_RES_CNN_SHUFFLE_FLOAT", bad, n=256), TEXT, frames, True, "8")
expect(starts == [50003], "a shuffle table naming channel 9 of 4 refused: %s" % starts)

finish()

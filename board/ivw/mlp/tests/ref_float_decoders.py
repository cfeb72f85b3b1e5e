#!/usr/bin/python3
"""The float kernels and the float scorers (kinds 0 and 4) against numpy. The kernels run on odd
sizes; the scorers on small synthetic models written by tools/gen_ivw_res and loaded by the real
loader, their int16 scores compared with a numpy forward pass written from the formulas (within 1,
where truncation may flip), with softmax on and off, and their timing (which push each score
follows) checked row by row."""
import os
import sys
import tempfile

import numpy as np

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, sys.argv[2])
import gen_ivw_res as gen  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ref_float_common import expect, finish, parse_scores, to_score, within1  # noqa: E402
import ref_float_common  # noqa: E402

sys.path.insert(0, os.path.join(sys.argv[2], "..", "gen_ivw_sigmoid_table"))
sys.path.insert(0, os.path.join(sys.argv[2], "..", "gen_ivw_ladd_tables"))
import gen_ivw_ladd_tables  # noqa: E402
import gen_ivw_sigmoid_table  # noqa: E402

DRIVER = sys.argv[1]
V = gen.Var
rng = np.random.default_rng(23)
TMP = tempfile.mkdtemp()


def path(name):
    return os.path.join(TMP, name)


def run(*args):
    return ref_float_common.run(DRIVER, *args)


def put(name, a):
    a.tofile(path(name))
    return path(name)


def got(name):
    return np.fromfile(path(name), dtype=np.float32)


def f32(*shape):
    return rng.standard_normal(shape).astype(np.float32)


def close(a, b, what, tol=1e-5):
    ok = a.shape == b.shape and np.allclose(a, b, rtol=tol, atol=tol)
    expect(ok, "%s: max diff %s" % (what, np.max(np.abs(a - b)) if a.shape == b.shape else (a.shape, b.shape)))


# ---- kernels ------------------------------------------------------------------------------------
def im2col(im, C, H, W, kh, kw, ph, pw, sh, sw, dh, dw):
    Ho = (H + 2 * ph - (dh * (kh - 1) + 1)) // sh + 1
    Wo = (W + 2 * pw - (dw * (kw - 1) + 1)) // sw + 1
    x = im.reshape(C, H, W)
    out = np.zeros((Ho * Wo, C * kh * kw), np.float32)
    for oy in range(Ho):
        for ox in range(Wo):
            for c in range(C):
                for i in range(kh):
                    for j in range(kw):
                        y, xx = oy * sh - ph + i * dh, ox * sw - pw + j * dw
                        if 0 <= y < H and 0 <= xx < W:
                            out[oy * Wo + ox, (c * kh + i) * kw + j] = x[c, y, xx]
    return out.ravel()


for C, H, W, kh, kw, ph, pw, sh, sw, dh, dw in ((3, 7, 5, 3, 2, 1, 0, 2, 1, 1, 1), (1, 9, 6, 3, 3, 0, 1, 1, 1, 2, 1),
                                                (5, 4, 3, 1, 1, 0, 0, 1, 1, 1, 1), (2, 5, 7, 2, 3, 2, 1, 3, 2, 1, 2)):
    im = f32(C * H * W)
    run("im2col", C, H, W, kh, kw, ph, pw, sh, sw, dh, dw, put("im", im), path("col"))
    want = im2col(im, C, H, W, kh, kw, ph, pw, sh, sw, dh, dw)
    out = got("col")
    expect(np.array_equal(out[:-1], want) and out[-1] == 7.0, "im2col %s" % ((C, H, W, kh, kw, ph, pw, sh, sw, dh, dw),))

for M, K, N in ((5, 7, 3), (1, 1, 1), (9, 13, 5), (4, 16, 2), (7, 3, 11)):
    x, w = f32(M, K), f32(N, K)
    run("mm", M, K, N, put("x", x), put("w", w), path("y"))
    out = got("y")
    close(out[:-1], (w.astype(np.float64) @ x.T.astype(np.float64)).ravel().astype(np.float32), "mm %d %d %d" % (M, K, N))
    expect(out[-1] == 7.0, "mm %d %d %d wrote past its N rows" % (M, K, N))
    # The depthwise product: channel n reads its own F = K/N columns.
    if K % N == 0:
        run("dw", M, K, N, put("x", x), put("w", w[0]), path("y"))
        F = K // N
        want = np.array([[x[m, n * F:(n + 1) * F] @ w[0, n * F:(n + 1) * F] for m in range(M)] for n in range(N)])
        close(got("y")[:-1], want.ravel().astype(np.float32), "depthwise %d %d %d" % (M, K, N))

for G, M, Kg, Ng in ((3, 5, 2, 3), (1, 4, 5, 3), (2, 3, 3, 1)):
    K, N = G * Kg, G * Ng
    x, w = f32(M, K), f32(N * Kg)
    run("group", G, M, K, N, put("x", x), put("w", w), path("y"))
    want = np.zeros((N, M), np.float64)
    for g in range(G):
        for j in range(Ng):
            want[Ng * g + j] = x[:, Kg * g:Kg * (g + 1)] @ w[Ng * Kg * g + Kg * j:Ng * Kg * g + Kg * (j + 1)]
    close(got("y")[:-1], want.ravel().astype(np.float32), "group %d %d %d %d" % (G, M, K, N))

for K, N in ((13, 5), (32, 33), (1, 1)):
    x, w = f32(8, K), f32(N, K)
    run("mm8", K, N, put("x", x), put("w", w), path("y"))
    out = got("y")
    close(out[:-1], (x.astype(np.float64) @ w.T.astype(np.float64)).ravel().astype(np.float32), "dnn mm %d %d" % (K, N))
    expect(out[-1] == 7.0, "dnn mm %d %d wrote past eight rows" % (K, N))


def pool(x, C, H, W, kh, kw, ph, pw, sh, sw):
    Hp, Wp = (H + 2 * ph + sh - 1) // sh, (W + 2 * pw + sw - 1) // sw
    x = x.reshape(C, H, W)
    out = np.full((C, Hp, Wp), -np.inf, np.float32)
    for i in range(Hp):
        for j in range(Wp):
            t, l = i * sh - ph, j * sw - pw
            win = x[:, max(0, t):min(H, t + kh), max(0, l):min(W, l + kw)]
            if win.size:
                out[:, i, j] = win.reshape(C, -1).max(axis=1)
    return out.ravel()


for C, H, W, kh, kw, ph, pw, sh, sw in ((3, 7, 5, 2, 2, 0, 0, 2, 2), (2, 5, 3, 3, 1, 1, 0, 2, 1),
                                        (1, 3, 3, 2, 2, 2, 2, 1, 1)):  # the last: corners wholly in padding
    x = f32(C * H * W)
    run("pool", C, H, W, kh, kw, ph, pw, sh, sw, put("p", x), path("q"))
    out, want = got("q")[:-1], pool(x, C, H, W, kh, kw, ph, pw, sh, sw)
    expect(np.array_equal(out, want), "max_pooling %s: %s / %s" % ((C, H, W, kh, kw, ph, pw, sh, sw), out, want))
    if ph >= kh:
        expect(np.isneginf(out[0]), "a window wholly in the padding gives -inf: %s" % out[0])

for n in (1, 3, 4, 7, 13):
    x = f32(n) * 5
    run("softmax", n, put("s", x), path("t"))
    xd = x.astype(np.float64)
    close(got("t")[:-1], (xd - (xd.max() + np.log(np.exp(xd - xd.max()).sum()))).astype(np.float32), "softmax %d" % n)
    run("sigmoid", n, put("s", x), path("t"))
    close(got("t")[:-1], (1 / (1 + np.exp(-xd))).astype(np.float32), "sigmoid %d" % n)

C, H, W = 5, 3, 2
d = f32(C * H * W)
for idx, src in (([2, 0, 4, 1, 3], None), ([1, 1, 0, 0, 3], [2, 0, 0, 4, 0])):
    run("shuffle", C, H, W, put("d", d), put("i", np.array(idx, np.int16)), path("e"))
    out = got("e").reshape(C, H * W)
    if src is None:  # a permutation moves channel j to index[j]
        src = [idx.index(o) for o in range(C)]
    want = d.reshape(C, H * W)[src]
    expect(np.array_equal(out, want), "do_shffle %s" % idx)


# ---- scorers ------------------------------------------------------------------------------------
def frames_file(frames):
    return put("frames", np.asarray(frames, np.int32))


def resource_file(model, cnn_text=None):
    if cnn_text is None:
        res = gen.model_resource(b"IVW_MLP", model, encrypt=False)
    else:
        res = gen.cnn_container(model, cnn_text.encode(), encrypt=False)
    with open(path("model"), "wb") as f:
        f.write(gen.block(res))
    return path("model")


def score(kind, model, frames, width, softmax, schedule, cnn_text=None, second=None):
    extra = []
    if second is not None:
        first = resource_file(model, cnn_text)
        os.replace(first, path("model1"))
        extra = [resource_file(*second)]
        os.replace(extra[0], path("model2"))
        args = [path("model1"), frames_file(frames), width, int(softmax), schedule, path("model2")]
    else:
        args = [resource_file(model, cnn_text), frames_file(frames), width, int(softmax), schedule]
    return parse_scores(run("score", kind, *args))


def log_softmax(x):
    m = x.max(axis=-1, keepdims=True)
    return x - (m + np.log(np.exp(x - m).sum(axis=-1, keepdims=True)))


# Float DNN: two stacked context frames of 13 features (26 inputs, padded to 32 by the loader).
F, dims = 13, [26, 33, 17, 5]
mean, var, pri = f32(F) * 0.1, (rng.random(F) + 0.5).astype(np.float32), -rng.random(5).astype(np.float32)
layers = gen.dnn_layers(dims, rng)
model = gen.model_file("MLP_RES_DNN_FLOAT", [V("mean", mean), V("var", var), V("pri", pri)] + layers)
Ws = [np.frombuffer(v.data, np.float32).reshape(v.rows, v.cols) for v in layers[0::2]]
bs = [np.frombuffer(v.data, np.float32) for v in layers[1::2]]
frames = rng.integers(-3 * 16384, 3 * 16384, size=(40, 2 * F))


def dnn_ref(frames, softmax):
    x = (frames / 16384.0 - np.tile(mean, 2)) * np.tile(var, 2)
    for i, (w, b) in enumerate(zip(Ws, bs)):
        x = x @ w.T.astype(np.float64) + b
        if i < len(Ws) - 1:
            x = 1 / (1 + np.exp(-x))
    return to_score(log_softmax(x) + pri) if softmax else to_score(x)


for softmax in (True, False):
    starts, after, s = score(0, model, frames, 2 * F, softmax, "7,f,8,3,f")
    expect(starts == [0], "float DNN starts: %s" % starts)
    # Seven frames are scored only by the flush, eight at once, three more by the next flush.
    expect(after == [7] * 7 + [15] * 8 + [18] * 3, "float DNN timing: %s" % after)
    within1(s, dnn_ref(frames[:18], softmax), "float DNN scores (softmax %s)" % softmax)

# Outputs beyond the int16 range saturate instead of wrapping into their opposite (-300 nats must
# not read as a high score).
loud = [V(v.name, np.frombuffer(v.data, np.float32).reshape(v.rows, v.cols) * (400 if v.name == "bias4" else 1))
        for v in layers]
bs_saved = bs[-1]
bs[-1] = bs_saved * 400
lmodel = gen.model_file("MLP_RES_DNN_FLOAT", [V("mean", mean), V("var", var), V("pri", pri)] + loud)
for softmax in (True, False):
    _, _, s = score(0, lmodel, frames, 2 * F, softmax, "8")
    want = dnn_ref(frames[:8], softmax)
    expect((np.abs(want) >= 32767).any(), "the loud model reaches the int16 bounds")
    within1(s, want, "float DNN saturation (softmax %s)" % softmax)
bs[-1] = bs_saved

# A model the decoder cannot run is refused at start: layers that do not chain.
bad = gen.model_file("MLP_RES_DNN_FLOAT", [V("mean", mean), V("var", var), V("pri", pri)] +
                     gen.dnn_layers([26, 33], rng) +
                     [V("weights23", f32(5, 70)), V("bias3", f32(5))])
starts, after, _ = score(0, bad, frames, 2 * F, True, "8")
expect(starts == [50003] and after == [], "unchained float DNN refused: %s %s" % (starts, after))
starts, _, _ = score(4, model, frames, 2 * F, True, "8")
expect(starts == [50003], "a DNN model under kind 4 refused: %s" % starts)


# Float CNN: eight features, five classes; conv0..conv5 with conv4 the deconvolution, a projection
# and a pooling after conv1, a residual sum after conv2. Time caches: conv0 (one column, reaching
# no future frame), conv2 (three columns).
CF, CO = 8, 5
# name, in, out, kh, kw, pad_h, pad_w, stride_h, stride_w, right_context
CONVS = [("conv0", 1, 4, 3, 3, 1, 0, 1, 1, 1), ("conv1", 4, 4, 3, 2, 1, 1, 2, 1, 0), ("conv2", 4, 4, 2, 1, 0, 0, 1, 1, 1),
         ("conv3", 4, 6, 1, 4, 0, 0, 1, 4, 0), ("conv4", 6, 3, 1, 4, 0, 0, 1, 1, 1), ("conv5", 3, CO, 1, 1, 0, 0, 1, 1, 1)]
PRJ = ("prj1", 4, 4, 4, 1)  # name, in, out, kh, kw
POOL = dict(kh=2, kw=1, ph=0, pw=0, sh=2, sw=1)
cmean, cvar, cpri = f32(CF) * 0.2, (rng.random(CF) + 0.5).astype(np.float32), -rng.random(CO).astype(np.float32)
cw, cb = {}, {}
cvars = [V("mean", cmean), V("var", cvar), V("pri", cpri)]
for name, cin, cout, kh, kw, *_ in CONVS:
    cols = cout * kh * kw if name == "conv4" else cin * kh * kw
    rows = cin if name == "conv4" else cout
    cw[name], cb[name] = f32(rows, cols) * 0.5, f32(cout) * 0.1
    cvars += [V(name + "_bias", cb[name]), V(name + "_weight", cw[name])]
cw["prj1"], cb["prj1"] = f32(4, 4 * 4) * 0.5, f32(4) * 0.1
cvars += [V("prj1_bias", cb["prj1"]), V("prj1_weight", cw["prj1"])]


def layer_text(name, out=None, **kv):
    s = 'layer {\n name: "%s"\n' % name
    if out is not None:
        s += " num_output: %d\n" % out
    return s + "".join(" %s: %d\n" % (k, v) for k, v in kv.items()) + "}\n"


ctext = ""
for name, cin, cout, kh, kw, ph, pw, sh, sw, rc in CONVS:
    ctext += layer_text(name, cout, kernel_h=kh, kernel_w=kw, pad_h=ph, pad_w=pw, stride_h=sh, stride_w=sw,
                        dilation_w_right=rc)
    if name == "conv1":
        ctext += layer_text("prj1", 4, kernel_h=4, kernel_w=1)
        ctext += layer_text("pool1", kernel_h=2, kernel_w=1, stride_h=2, stride_w=1)
    if name == "conv2":
        ctext += layer_text("sum1")
cmodel = gen.model_file("MLP_RES_CNN_FLOAT", cvars, n=256)


def conv(x, w, b, kh, kw, ph, pw, sh, sw):
    C, H, W = x.shape
    xp = np.zeros((C, H + 2 * ph, W + 2 * pw))
    xp[:, ph:ph + H, pw:pw + W] = x
    Ho, Wo = (H + 2 * ph - kh) // sh + 1, (W + 2 * pw - kw) // sw + 1
    out = np.zeros((w.shape[0], Ho, Wo))
    for oy in range(Ho):
        for ox in range(Wo):
            patch = xp[:, oy * sh:oy * sh + kh, ox * sw:ox * sw + kw].ravel()
            out[:, oy, ox] = w.astype(np.float64) @ patch + b
    return out


class CnnRef:
    """The streaming float CNN from its formulas: six-frame ring, batches of four, time caches."""

    def __init__(self, softmax):
        self.softmax = softmax
        self.ring = np.zeros((6, CF))
        self.fin = self.fout = 0
        self.cache = {0: None, 2: None}  # (columns kept, filled)
        self.res = [None, None]  # residual records nconv+0 and nconv+1
        self.scores = []

    def norm(self, frame):
        self.fin += 1
        self.ring[self.fin % 6] = (np.asarray(frame, np.float64) / 16384 - cmean) * cvar

    def pad(self, n):
        for _ in range(n):
            self.fin += 1
            self.ring[self.fin % 6] = 0

    def cached(self, l, x, K1, left):
        C, H, W = x.shape
        kept, filled = self.cache[l] if self.cache[l] is not None else (np.zeros((C, H, K1)), 0)
        P = min(max(filled, left), K1)
        out = np.concatenate([kept[:, :, K1 - P:], x], axis=2)
        keep = min(out.shape[2], K1)
        kept = np.zeros((C, H, K1))
        kept[:, :, K1 - keep:] = out[:, :, out.shape[2] - keep:]
        self.cache[l] = (kept, keep)
        return out

    def forward(self, a):
        x = np.stack([self.ring[(self.fin - 5 + t) % 6] for t in range(6)], axis=1)[None]
        leak = lambda v: np.where(v < 0, v * 0.125, v)  # noqa: E731
        # conv0, then its cache for conv1 (kernel_w 2, right context 0: one column, all history)
        _, _, _, kh, kw, ph, pw, sh, sw, _ = CONVS[0]
        x = leak(conv(x, cw["conv0"], cb["conv0"], kh, kw, ph, 0, sh, sw))
        x = self.cached(0, x, 1, 1)
        # conv1 (no column padding after a cache), projection of its output, activation, pooling
        _, _, _, kh, kw, ph, pw, sh, sw, _ = CONVS[1]
        y = conv(x, cw["conv1"], cb["conv1"], kh, kw, ph, 0, sh, sw)
        prj = conv(y, cw["prj1"], cb["prj1"], 4, 1, 0, 0, 1, 1)
        if self.res[0] is None:
            self.res[0] = prj
        y = leak(y)
        C, H, W = y.shape
        Hp = (H + POOL["sh"] - 1) // POOL["sh"]
        y = np.stack([y[:, 2 * i:2 * i + 2].max(axis=1) for i in range(Hp)], axis=1)
        # conv2 plus the residual, which then takes this batch's projection; the sum is stored too
        z = conv(y, cw["conv2"], cb["conv2"], 2, 1, 0, 0, 1, 1)
        z = z + self.res[0]
        self.res[0] = prj
        self.res[1] = z
        z = leak(z)
        z = self.cached(2, z, 3, 3)
        z = leak(conv(z, cw["conv3"], cb["conv3"], 1, 4, 0, 0, 1, 4))
        # deconvolution of the 1x1 map, then the last 1x1 convolution (no activation)
        d = (z[:, 0, 0] @ cw["conv4"].astype(np.float64)).reshape(3, 1, 4) + cb["conv4"][:, None, None]
        out = conv(d, cw["conv5"], cb["conv5"], 1, 1, 0, 0, 1, 1).reshape(CO, -1)
        for k in range(a):
            v = out[:, k]
            self.scores.append(to_score(log_softmax(v) + cpri) if self.softmax else to_score(v))
            self.fout += 1

    def run(self, frames, schedule):
        pending, pushed, after = [], 0, []
        for tok in schedule.split(","):
            if tok == "f":
                for f in pending:
                    self.norm(f)
                pending = []
                D = self.fin - self.fout
                before = len(self.scores)
                for _ in range(D // 4):
                    self.pad(4)
                    self.forward(4)
                self.pad(4)
                self.forward(D % 4)
                # A flush pads, but reads only the scores owed for frames pushed.
                after += [pushed] * (len(self.scores) - before)
                continue
            for _ in range(int(tok)):
                pending.append(frames[pushed])
                pushed += 1
                before = len(self.scores)
                if len(pending) == 4:
                    for f in pending:
                        self.norm(f)
                    self.forward(4)
                    pending = []
                elif self.fin == 0:
                    for f in pending:
                        self.norm(f)
                    pending = []
                after += [pushed] * (len(self.scores) - before)
        return after, np.array(self.scores, np.int64).reshape(len(self.scores), -1)


cframes = rng.integers(-2 * 16384, 2 * 16384, size=(40, CF))
for softmax in (True, False):
    for schedule in ("9,f", "11,f", "1,f", "16,f"):
        starts, after, s = score(4, cmodel, cframes, CF, softmax, schedule, ctext)
        want_after, want = CnnRef(softmax).run(cframes, schedule)
        expect(starts == [0], "float CNN starts: %s" % starts)
        expect(after == want_after[:len(after)] and len(s) == int(schedule.split(",")[0]),
               "float CNN timing %s: %s / %s" % (schedule, after, want_after))
        n = min(len(s), len(want))
        within1(s[:n], want[:n], "float CNN scores (softmax %s, %s)" % (softmax, schedule))

# The first frame is only normalised; four scores follow the fifth frame, then four per four.
_, after, _ = score(4, cmodel, cframes, CF, True, "13", ctext)
expect(after == [5] * 4 + [9] * 4 + [13] * 4, "float CNN batches: %s" % after)
# A flush after 1 + 4k frames pads four zero frames and scores the one owed.
_, after, _ = score(4, cmodel, cframes, CF, True, "9,f", ctext)
expect(after == [5] * 4 + [9] * 4 + [9], "flush after 1 + 4k frames: %s" % after)
# Stop and start clear the time caches: the same frames score the same again.
_, after, s = score(4, cmodel, np.concatenate([cframes[:9], cframes[:9]]), CF, True, "9,f,s,9,f", ctext)
expect(len(s) == 18 and np.array_equal(s[:9], s[9:]), "stop clears the history")

# A model with fewer features after a wider one: the network still sees its own frame height.
WF = 16
wide_vars = [V("mean", f32(WF) * 0.2), V("var", (rng.random(WF) + 0.5).astype(np.float32)), V("pri", cpri)]
wide_vars += [v for v in cvars if v.name not in ("mean", "var", "pri")]
wtext = ctext.replace('name: "conv2"\n num_output: 4\n kernel_h: 2', 'name: "conv2"\n num_output: 4\n kernel_h: 4')
w2 = [V(v.name, f32(4, 16) * 0.5) if v.name == "conv2_weight" else v for v in wide_vars]
wmodel = gen.model_file("MLP_RES_CNN_FLOAT", w2, n=256)
both = np.concatenate([np.zeros(WF * 4, np.int64), cframes[:9].ravel()])
starts, after, s = score(4, wmodel, both, WF, True, "4,S,9,f", wtext, second=(cmodel, ctext))
_, _, alone = score(4, cmodel, cframes, CF, True, "9,f", ctext)
expect(starts == [0, 0] and len(s) >= 9 and np.array_equal(s[-9:], alone),
       "a narrower model after a wider one scores as alone: %s %d" % (starts, len(s)))

# Networks the decoder cannot run are refused at start rather than run past their buffers.
wide = ctext.replace('name: "conv3"\n num_output: 6\n kernel_h: 1\n kernel_w: 4', 'name: "conv3"\n num_output: 6\n kernel_h: 1\n kernel_w: 1')
starts, after, _ = score(4, cmodel, cframes, CF, True, "8", wide)
expect(starts == [50003] and after == [], "a deconvolution input wider than 1x1 refused: %s %s" % (starts, after))
starts, _, _ = score(0, cmodel, cframes, CF, True, "8", ctext)
expect(starts == [50003], "a CNN model under kind 0 refused: %s" % starts)


# 8-bit DNN: the fixed-point formulas in numpy (exact), and the float DNN on the same dequantised
# weights for how far the 8-bit arithmetic moves the posteriors (the 16-entry log-add table gives no
# correction beyond 1 nat, up to 0.31 nats per term, so the bound is loose).
SIG = np.array(gen_ivw_sigmoid_table.table(), np.int64)
LADD = gen_ivw_ladd_tables.dnn_table()


def wrap32(v):
    return ((np.asarray(v, np.int64) + (1 << 31)) % (1 << 32)) - (1 << 31)


def ladd_dnn(a, b):
    hi, lo = (a, b) if a >= b else (b, a)
    i = int(wrap32(hi - lo)) >> 6
    return hi + LADD[i] if 0 <= i <= 15 else hi


def sigmoid_int(x, q, s):
    i = wrap32(x + (1 << (q + 4))) >> (q - 8)
    frac = np.trunc(SIG[np.clip(i, 0, 8191)].astype(np.float32) / np.float32(1 << (30 - s)) + np.float32(0.5))
    return np.where(i >= 8192, min(1 << s, 255), np.where(i <= 0, 0, frac)).astype(np.int64)


QF, QD = 13, [26, 33, 5]
ACC0, SUM0, ACT0, ACC1, SUM1 = 24, 12, 7, 12, 12
qmean = rng.integers(-2000, 2000, QF)
qvar = rng.integers(6000, 10000, QF)
qpri = rng.integers(-3000, 0, 5)
W0 = rng.integers(-900, 900, (QD[1], QD[0]))
B0 = rng.integers(-8000, 8000, QD[1])
W1 = rng.integers(-12, 12, (QD[2], QD[1]))
B1 = rng.integers(-8000, 8000, QD[2])
qmodel = gen.model_file("MLP_RES_DNN_CHAR", [
    V("mean", qmean, "short"), V("var", qvar, "short"), V("pri", qpri, "short"),
    V("weights12", W0, "short", quant=(0, 0, ACC0, 0)), V("bias2", B0, "short", quant=(0, 0, SUM0, ACT0)),
    V("weights23", W1, "char", quant=(0, 0, ACC1, 0)), V("bias3", B1, "short", quant=(0, 0, SUM1, 0))])
qframes = rng.integers(-24000, 24000, size=(24, 2 * QF))


def char_ref(frames, softmax):
    x = (wrap32((frames - np.tile(qmean, 2)) * np.tile(qvar, 2)) >> 13)
    x = ((x + 32768) % 65536) - 32768
    a = sigmoid_int(wrap32(wrap32(x @ W0.T) >> (ACC0 - SUM0)) + B0, SUM0, ACT0)
    z = np.clip(a @ W1.T, -32768, 32767) + B1
    out = []
    for row in z:
        if not softmax:
            out.append(np.clip(row + (qpri >> 2), -32768, 32767))
            continue
        t = row >> (SUM1 - 10)
        m = max(0, int(t.max()))
        S = int(wrap32(0x88000000))
        for v in t:
            S = ladd_dnn(S, int(v) - m)
        out.append(np.clip((((t - m) - S) >> 2) + (qpri >> 2), -32768, 32767))
    return np.array(out, np.int64)


for softmax in (True, False):
    starts, after, s = score(2, qmodel, qframes, 2 * QF, softmax, "8,5,f")
    expect(starts == [0], "8-bit DNN starts: %s" % starts)
    expect(after == [8] * 8 + [13] * 5, "8-bit DNN timing: %s" % after)
    want = char_ref(qframes[:13], softmax)
    expect(s.shape == want.shape and np.array_equal(s, want), "8-bit DNN scores (softmax %s): %s / %s" % (
        softmax, s[:2].tolist(), want[:2].tolist()))

# The float DNN on the dequantised weights (the 8-bit activations are Q7 sigmoid outputs).
deq = gen.model_file("MLP_RES_DNN_FLOAT", [
    V("mean", (qmean / 16384).astype(np.float32)), V("var", (qvar / 8192).astype(np.float32)),
    V("pri", (qpri / 1024).astype(np.float32)),
    V("weights12", (W0 / 1024).astype(np.float32)), V("bias2", (B0 / 4096).astype(np.float32)),
    V("weights23", (W1 / 32).astype(np.float32)),
    V("bias3", (B1 / 4096).astype(np.float32))])
_, _, fs = score(0, deq, qframes, 2 * QF, True, "8,5,f")
_, _, cs = score(2, qmodel, qframes, 2 * QF, True, "8,5,f")
if fs.shape == cs.shape and len(fs):
    err = np.abs(fs - cs).mean() / 256
    top1 = (fs.argmax(axis=1) == cs.argmax(axis=1)).mean()
    print("8-bit DNN against the float DNN on its dequantised weights: mean error %.4f nats, top-1 agreement %.0f%%"
          % (err, 100 * top1))
    expect(err < 1.0 and top1 >= 0.9, "8-bit DNN strays from its float counterpart: %.4f nats, top-1 %.2f" % (err, top1))


# Sparse 8-bit DNN: neuron lists of four-step groups (steps cumulative from row 0), a group led by
# 255 ending each list; neuron 0 of each layer has an empty list (its bias alone).
SWIN, SF, SD = 2, 13, [32, 20, 5]  # two stacked frames of 13: 26 inputs, rows rounded up to 32
S_ACC0, S_SUM0, S_ACT0, S_ACC1, S_SUM1 = 24, 12, 7, 12, 12


def sparse_lists(n_out, rows):
    index, weights, dense = [], [], np.zeros((n_out, rows, 4), np.int64)  # per neuron, row, lane
    lists = []
    for n in range(n_out):
        entries = []
        if n > 0:
            row = 0
            for _ in range(int(rng.integers(1, 4))):
                steps = rng.integers(0, max(1, (rows - 1 - row) // 4 + 1), 4)
                group = []
                for st in steps:
                    row += int(st)
                    group.append((int(st), row))
                entries.append(group)
        lists.append(entries)
        for group in entries:
            index += [st for st, _ in group]
        index += [255, 0, 0, 0]
    return lists, index


def sat(v, bits):
    lo, hi = -(1 << (bits - 1)), (1 << (bits - 1)) - 1
    return max(lo, min(hi, v))


def wrap16(v):
    return ((v + 32768) % 65536) - 32768


L0, I0 = sparse_lists(SD[1], SD[0])
L1, I1 = sparse_lists(SD[2], SD[1])
E0 = sum(4 * len(x) for x in L0)
E1 = sum(4 * len(x) for x in L1)
SW0 = rng.integers(-900, 900, E0)
SW1 = rng.integers(-12, 12, E1)
SB0 = rng.integers(-8000, 8000, SD[1])
SB1 = rng.integers(-8000, 8000, SD[2])
smean, svar, spri = rng.integers(-2000, 2000, SF), rng.integers(6000, 10000, SF), rng.integers(-3000, 0, SD[2])
smodel = gen.model_file("MLP_RES_DNN_SPARSE", [
    V("mean", smean, "int"), V("var", svar, "int"), V("pri", spri, "short"),
    V("weights12", SW0, "short", quant=(0, 0, S_ACC0, 0)), V("bias2", SB0.reshape(1, -1), "int", quant=(0, 0, S_SUM0, S_ACT0)),
    V("weights12_index", np.array(I0), "uchar"),
    V("weights23", SW1, "char", quant=(0, 0, S_ACC1, 0)), V("bias3", SB1.reshape(1, -1), "int", quant=(0, 0, S_SUM1, 0)),
    V("weights23_index", np.array(I1), "uchar")], [("nwinsize", SWIN)])
sframes = rng.integers(-24000, 24000, size=(24, SWIN * SF))


def sparse_layer(x, lists, w, bits):
    out = np.zeros((len(lists), x.shape[1]), np.int64)
    k = 0
    for n, entries in enumerate(lists):
        lanes = np.zeros((4, x.shape[1]), np.int64)
        for group in entries:
            for e, (_, row) in enumerate(group):
                for f in range(x.shape[1]):
                    v = lanes[e, f] + x[row, f] * w[k]
                    lanes[e, f] = sat(v, 32) if bits == 32 else wrap16(v)
                k += 1
        for f in range(x.shape[1]):
            out[n, f] = sat(sat(lanes[0, f] + lanes[1, f], bits) + sat(lanes[2, f] + lanes[3, f], bits), bits)
    return out


def sparse_ref(frames, softmax):
    x = np.zeros((SD[0], len(frames)), np.int64)
    v = wrap32(np.tile(svar, SWIN) * (frames - np.tile(smean, SWIN))) >> 13
    x[:SWIN * SF] = (((v + 32768) % 65536) - 32768).T
    z = wrap32((sparse_layer(x, L0, SW0, 32) >> (S_ACC0 - S_SUM0)) + SB0[:, None])
    a = sigmoid_int(z, S_SUM0, S_ACT0) - (1 << (S_ACT0 - 1))
    z = sparse_layer(a, L1, SW1, 16) + SB1[:, None]
    out = []
    for row in z.T:
        if not softmax:
            out.append(np.clip(row + (spri >> 2), -32768, 32767))
            continue
        t = row >> (S_SUM1 - 10)
        m = max(0, int(t.max()))
        S = int(wrap32(0x88000000))
        for v in t:
            S = ladd_dnn(S, int(v) - m)
        out.append(np.clip((((t - m) - S) >> 2) + (spri >> 2), -32768, 32767))
    return np.array(out, np.int64)


for softmax in (True, False):
    starts, after, s = score(3, smodel, sframes, SWIN * SF, softmax, "8,5,f")
    expect(starts == [0], "sparse DNN starts: %s" % starts)
    expect(after == [8] * 8 + [13] * 5, "sparse DNN timing: %s" % after)
    want = sparse_ref(sframes[:13], softmax)
    expect(s.shape == want.shape and np.array_equal(s, want), "sparse DNN scores (softmax %s): %s / %s" % (
        softmax, s[:2].tolist(), want[:2].tolist()))
# A list that reads past its layer's input is refused at start.
bad_index = list(I1)
bad_index[4:8] = [200, 0, 0, 0]
bad = gen.model_file("MLP_RES_DNN_SPARSE", [
    V("mean", smean, "int"), V("var", svar, "int"), V("pri", spri, "short"),
    V("weights12", SW0, "short", quant=(0, 0, S_ACC0, 0)), V("bias2", SB0.reshape(1, -1), "int", quant=(0, 0, S_SUM0, S_ACT0)),
    V("weights12_index", np.array(I0), "uchar"),
    V("weights23", SW1, "char", quant=(0, 0, S_ACC1, 0)), V("bias3", SB1.reshape(1, -1), "int", quant=(0, 0, S_SUM1, 0)),
    V("weights23_index", np.array(bad_index), "uchar")], [("nwinsize", SWIN)])
starts, _, _ = score(3, bad, sframes, SWIN * SF, True, "8")
expect(starts == [50003], "a sparse list beyond its input refused: %s" % starts)

finish()

#!/usr/bin/python3
"""The float kernels and the float scorers (kinds 0 and 4) against numpy. The kernels run on odd
sizes; the scorers on small synthetic models written by tools/gen_ivw_res and loaded by the real
loader, their int16 scores compared with a numpy forward pass written from the formulas (within 1,
where truncation may flip), with softmax on and off, and their timing (which push each score
follows) checked row by row."""
import os
import subprocess
import sys
import tempfile

import numpy as np

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, sys.argv[2])
import gen_ivw_res as gen  # noqa: E402

DRIVER = sys.argv[1]
V = gen.Var
failures = []
rng = np.random.default_rng(23)
TMP = tempfile.mkdtemp()


def expect(ok, what):
    if not ok:
        failures.append(what)


def path(name):
    return os.path.join(TMP, name)


def run(*args):
    p = subprocess.run([DRIVER] + [str(a) for a in args], capture_output=True, text=True)
    expect(p.returncode == 0 and "Sanitizer" not in p.stderr, "driver %s: %d %s" % (args[0], p.returncode, p.stderr[-400:]))
    return p.stdout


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


def score(kind, model, frames, width, softmax, schedule, cnn_text=None):
    out = run("score", kind, resource_file(model, cnn_text), frames_file(frames), width, int(softmax), schedule)
    starts = [int(l.split()[1]) for l in out.splitlines() if l.startswith("start")]
    rows = [[int(v) for v in l.split()[1:]] for l in out.splitlines() if l.startswith("s ")]
    return starts, [r[0] for r in rows], np.array([r[1:] for r in rows], np.int64).reshape(len(rows), -1 if rows else 0)


def to_score(v):
    return np.clip(np.trunc(v * 256), -32768, 32767).astype(np.int64)


def log_softmax(x):
    m = x.max(axis=-1, keepdims=True)
    return x - (m + np.log(np.exp(x - m).sum(axis=-1, keepdims=True)))


def within1(a, b, what):
    ok = a.shape == b.shape and np.max(np.abs(a - b), initial=0) <= 1
    expect(ok, "%s: %s" % (what, "shape %s / %s" % (a.shape, b.shape) if a.shape != b.shape else
                           "max diff %d" % np.max(np.abs(a - b))))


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

# A model the decoder cannot run is refused at start: layers that do not chain.
bad = gen.model_file("MLP_RES_DNN_FLOAT", [V("mean", mean), V("var", var), V("pri", pri)] +
                     gen.dnn_layers([26, 33], rng) +
                     [V("weights23", f32(5, 70)), V("bias3", f32(5))])
starts, after, _ = score(0, bad, frames, 2 * F, True, "8")
expect(starts == [50003] and after == [], "unchained float DNN refused: %s %s" % (starts, after))
starts, _, _ = score(4, model, frames, 2 * F, True, "8")
expect(starts == [50003], "a DNN model under kind 4 refused: %s" % starts)

for fl in failures:
    print("FAIL:", fl)
print("%d failures" % len(failures))
sys.exit(1 if failures else 0)

#!/usr/bin/python3
"""The attribute classifier and the PLDA score against double-precision numpy written from their
formulas. Classifier: each frame's input row is its M context frames (clamped to the span's first
and last frame), normalised by (x - mean) * invdev; hidden layers sigmoid, the last one linear, a
softmax per frame; a span adds sum(softmax) / prior to the running sums, and the reported scores
are the sums divided by their total over every span so far. Spans of 20, 8 and 9 frames (two full
batches and 4, one batch of 8, one and 1) and a one-layer model. PLDA: y = vv (x - mu),
y / |y| - pldamean for both vectors, s = e'Qe' + t'Qt' + 2 e'P t'."""
import subprocess
import sys

import numpy as np

DRIVER = sys.argv[1]
failures = []


def expect(ok, what):
    if not ok:
        failures.append(what)


def run(*args):
    p = subprocess.run([DRIVER] + [str(a) for a in args], capture_output=True, text=True, timeout=60)
    expect(p.returncode == 0, "driver %s: %d %s" % (args, p.returncode, p.stderr[-300:]))
    return [(l.split()[0], l.split()[1:]) for l in p.stdout.splitlines() if l.strip()]


def floats(v):
    return np.array([float(x) for x in v], dtype=np.float64)


def classifier(layers, spans):
    lines = run("mlp", layers, *spans)
    it = iter(lines)
    tag, v = next(it)
    D, M, L = (int(x) for x in v)
    W, B = [], []
    for _ in range(L):
        _, (n, k) = next(it)
        W.append(floats(next(it)[1]).reshape(int(n), int(k)))
        B.append(floats(next(it)[1]))
    mean, invdev, prior = (floats(next(it)[1]) for _ in range(3))
    accum = np.zeros(3)
    total = 0.0
    checked = 0
    rest = list(it)
    i = 0
    while i < len(rest):
        tag, v = rest[i]
        assert tag == "span", tag
        b, e = int(v[0]), int(v[1])
        plp = np.array([floats(rest[i + 1 + t][1]) for t in range(e - b)])
        got = floats(rest[i + 1 + (e - b)][1])
        i += 2 + (e - b)
        h = M // 2
        s = np.zeros(3)
        for t in range(e - b):
            row = np.concatenate([(plp[min(max(t + o, 0), e - b - 1), :D] - mean) * invdev for o in range(-h, h + 1)])
            x = row
            for l in range(L):
                x = W[l] @ x + B[l]
                if l != L - 1:
                    x = 1 / (1 + np.exp(-x))
            p = np.exp(x[:3])
            s += p / p.sum()
        q = s / prior
        accum += q
        total += q.sum()
        want = accum / total
        err = np.abs(got - want).max()
        print("classifier %d layer(s), span of %d frames: %s vs %s, max error %.2g" % (L, e - b, got, want, err))
        expect(err < 1e-5, "classifier %d layers span %d: %s vs %s" % (L, e - b, got, want))
        expect(abs(got.sum() - 1) < 1e-5, "scores do not sum to 1: %s" % got)
        checked += 1
    expect(checked == len(spans), "spans checked: %d of %d" % (checked, len(spans)))


classifier(2, [20, 8, 9])
classifier(1, [9, 1, 17])


def proj(x, vv, mu, mean):
    y = vv @ (x - mu)
    return y / np.linalg.norm(y) - mean


for n in (4, 16):
    d = dict((tag, floats(v)) for tag, v in run("plda", n))
    vv, P, Q = (d[k].reshape(n, n) for k in ("vv", "P", "Q"))
    pa = proj(d["a"], vv, d["mu"], d["pldamean"])
    pb = proj(d["b"], vv, d["mu"], d["pldamean"])
    # The formula with a as the first vector; the pass has b enrolled and a the new embedding.
    for tag, e, t in (("score", pa, pb), ("pass", pb, pa)):
        want = e @ Q @ e + t @ Q @ t + 2 * e @ (P @ t)
        got = d[tag][0]
        rel = abs(got - want) / max(1.0, abs(want))
        print("PLDA n=%d %s: %.7g vs %.7g (relative error %.2g)" % (n, tag, got, want, rel))
        expect(rel < 1e-5, "PLDA n=%d %s: %g vs %g" % (n, tag, got, want))

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok")

#!/usr/bin/python3
"""The float ShuffleNet speaker model (kind 4) against a naive numpy forward written from its
formulas: a small synthetic 52-layer network (stem, four stages of a downsampling unit and basic
units, one 1 x 2 max pooling, the 1 x 2 transposed convolution, statistics pooling, two fully
connected layers) over 688 input rows with the rows past the span zero. The driver runs a long span
and then a short one, so rows left from the first would show in the second."""
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np

DRIVER = sys.argv[1]
rng = np.random.default_rng(31)
ROWS, FB = 688, 64
failures = []


def expect(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def layer(kh, kw, ph, pw, sh, sw, cin, cout, kind, pool=0, scale=0.6):
    nw = {"conv": cout * cin * kh * kw, "dw": cout * (cin * kh * kw // cout), "deconv": 2 * cout * cin,
          "fc": cout * cin}[kind]
    return dict(kh=kh, kw=kw, ph=ph, pw=pw, sh=sh, sw=sw, cin=cin, cout=cout, kind=kind, pool=pool,
                w=(rng.standard_normal(nw) * scale).astype(np.float32),
                b=(rng.standard_normal(cout) * 0.2).astype(np.float32),
                gamma=(rng.uniform(0.5, 1.5, cout)).astype(np.float32),
                beta=(rng.standard_normal(cout) * 0.2).astype(np.float32),
                mean=(rng.standard_normal(cout) * 0.2).astype(np.float32),
                var=(rng.uniform(0.5, 2.0, cout)).astype(np.float32))


def network():
    L = [layer(3, 3, 1, 1, 2, 2, 1, 8, "conv", scale=1.5)]
    for s, basic in enumerate((2, 4, 8, 2)):
        L += [layer(3, 3, 1, 1, 2, 2, 8, 8, "dw", scale=1.2), layer(1, 1, 0, 0, 1, 1, 8, 4, "conv"),
              layer(3, 3, 1, 1, 2, 2, 8, 8, "dw", scale=1.2), layer(1, 1, 0, 0, 1, 1, 8, 4, "conv")]
        for b in range(basic):
            L += [layer(3, 3, 1, 1, 1, 1, 4, 4, "dw", scale=1.2),
                  layer(1, 1, 0, 0, 1, 1, 4, 4, "conv", pool=int(s == 2 and b == 0))]
    L.append(layer(1, 2, 0, 0, 1, 2, 8, 8, "deconv"))
    L.append(layer(1, 1, 0, 0, 1, 1, 16, 12, "fc", scale=0.4))
    L.append(layer(1, 1, 0, 0, 1, 1, 12, 10, "fc", scale=0.4))
    assert len(L) == 52
    return L


def bn(x, y):
    sd = np.sqrt(np.float64(np.float32(np.float64(y["var"]) + 1e-5)))
    shape = (-1,) + (1,) * (x.ndim - 1)
    return (x - y["mean"].reshape(shape)) * y["gamma"].reshape(shape) / sd.reshape(shape) + y["beta"].reshape(shape)


def conv(x, y, depthwise=False):
    C, H, W = x.shape
    kh, kw, ph, pw, sh, sw = y["kh"], y["kw"], y["ph"], y["pw"], y["sh"], y["sw"]
    Ho, Wo = (H + 2 * ph - kh) // sh + 1, (W + 2 * pw - kw) // sw + 1
    xp = np.zeros((C, H + 2 * ph, W + 2 * pw))
    xp[:, ph:ph + H, pw:pw + W] = x
    cout = y["cout"]
    out = np.zeros((cout, Ho, Wo))
    if depthwise:
        T = C * kh * kw // cout
        w = y["w"].reshape(cout, T).astype(np.float64)
        assert T == kh * kw and C == cout
        for o in range(cout):
            for i in range(kh):
                for j in range(kw):
                    out[o] += w[o, i * kw + j] * xp[o, i:i + sh * (Ho - 1) + 1:sh, j:j + sw * (Wo - 1) + 1:sw]
    else:
        w = y["w"].reshape(cout, C, kh, kw).astype(np.float64)
        for c in range(C):
            for i in range(kh):
                for j in range(kw):
                    patch = xp[c, i:i + sh * (Ho - 1) + 1:sh, j:j + sw * (Wo - 1) + 1:sw]
                    out += w[:, c, i, j][:, None, None] * patch[None]
    out += y["b"].astype(np.float64)[:, None, None]
    return bn(out, y)


def clamp(x):
    return np.clip(x, -8.0, 7.9375)


def relu(x):
    return np.maximum(x, 0.0)


def shuffle(x):
    C = x.shape[0]
    out = np.empty_like(x)
    for i in range(C // 2):
        out[2 * i] = x[i]
        out[2 * i + 1] = x[C // 2 + i]
    return out


def forward(L, inp, pool):
    x = relu(conv(inp[None].astype(np.float64), L[0]))
    l = 1
    for basic in (2, 4, 8, 2):
        b1 = relu(clamp(conv(clamp(conv(x, L[l], True)), L[l + 1])))
        b2 = relu(clamp(conv(clamp(conv(x, L[l + 2], True)), L[l + 3])))
        x = shuffle(np.concatenate([b1, b2]))
        l += 4
        for _ in range(basic):
            half = x.shape[0] // 2
            br = relu(clamp(conv(clamp(conv(x[:half], L[l], True)), L[l + 1])))
            x = shuffle(np.concatenate([x[half:], br]))
            if L[l + 1]["pool"]:
                C, H, W = x.shape
                x = np.maximum(x[:, :, 0:W // 2 * 2:2], x[:, :, 1:W // 2 * 2:2])
                assert pool == (1, 2)
            l += 2
    d = L[l]
    C, H, W = x.shape
    w = d["w"].reshape(d["cout"], 2, C).astype(np.float64)
    y = np.zeros((d["cout"], H, 2 * W))
    y[:, :, 0::2] = np.einsum("ok,khw->ohw", w[:, 0], x)
    y[:, :, 1::2] = np.einsum("ok,khw->ohw", w[:, 1], x)
    y += d["b"].astype(np.float64)[:, None, None]
    x = relu(bn(y, d))
    l += 1
    flat = x.reshape(x.shape[0], -1)
    mu = flat.mean(axis=1)
    var = ((flat - mu[:, None]) ** 2).mean(axis=1)
    v = np.concatenate([mu, np.sqrt(var + 1e-5)])
    for f in range(2):
        y = L[l + f]
        v = relu(bn(y["w"].reshape(y["cout"], y["cin"]).astype(np.float64) @ v + y["b"], y))
    return v[:10]


def write_model(path, L, mean, scale, frames):
    with open(path, "wb") as f:
        f.write(struct.pack("<iii", len(L), 10, frames.shape[0]))
        for y in L:
            f.write(struct.pack("<10i", y["kh"], y["kw"], y["ph"], y["pw"], y["sh"], y["sw"], y["cin"], y["cout"],
                                y["pool"], y["w"].size))
            for k in ("w", "b", "gamma", "beta", "mean", "var"):
                f.write(y[k].astype("<f4").tobytes())
        f.write(struct.pack("<6i", 1, 2, 0, 0, 1, 2))  # pooling record: kh kw ph pw sh sw
        f.write(mean.astype("<f4").tobytes())
        f.write(scale.astype("<f4").tobytes())
        f.write(frames.astype("<i4").tobytes())


def main():
    L = network()
    mean = (rng.standard_normal(FB) * 0.3).astype(np.float32)
    scale = rng.uniform(0.5, 1.5, FB).astype(np.float32)
    nfr = 500
    q14 = np.round(rng.standard_normal((nfr, FB)) * 16384).astype(np.int32)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "shuffle.bin")
        write_model(path, L, mean, scale, q14)
        spans = [(10, 460), (300, 400), (450, 455)]
        args = [DRIVER, path] + [str(v) for s in spans for v in s]
        out = subprocess.run(args, check=True, capture_output=True, text=True, cwd=tmp).stdout
    got = [np.array([float(t) for t in line.split()[1:]]) for line in out.splitlines() if line.startswith("emb ")]
    expect(len(got) == len(spans), "one embedding per span, got %d" % len(got))
    fb = (q14.astype(np.float64) / 16384.0).astype(np.float32)
    for (b, e), g in zip(spans, got):
        n = min(e - b, ROWS)
        inp = np.zeros((ROWS, FB))
        inp[:n] = (fb[b:b + n].astype(np.float64) - mean) * scale
        ref = forward(L, inp, (1, 2))
        err = np.max(np.abs(g - ref)) / max(1.0, np.max(np.abs(ref)))
        print("span %d..%d: max |ref| %.4f, relative error %.3g" % (b, e, np.max(np.abs(ref)), err))
        expect(np.max(np.abs(ref)) > 0.0, "span %d..%d gives a non-zero embedding" % (b, e))
        expect(err < 2e-4, "span %d..%d matches the reference (%.3g)" % (b, e, err))
    if failures:
        sys.exit(1)
    print("ok")


main()

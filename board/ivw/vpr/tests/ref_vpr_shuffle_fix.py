#!/usr/bin/python3
"""The int8 ShuffleNet speaker models (kind 5: 64 values, 3 x 3 windows, exponent 8; kind 6: 40
values, 7 x 3 windows, exponents from the tables, statistics without the padding frames) against a
numpy integer forward written from their formulas (16-bit input, saturating 16-bit pointwise sums of
kind 5, lane-saturated transposed convolution, bias shifts both ways, float batch norm and
requantisation), and beside a float forward of the network they were quantised from (the cosine of
the two embeddings is reported and must exceed 0.99). The network is a small 52-layer one with
channel doubling per stage and a 2 x 2 pooling among the 1 x 2 ones; the batch norm of the float
network is calibrated on the test frames so that the fixed exponents fit."""
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np

DRIVER = sys.argv[1]
rng = np.random.default_rng(5)
failures = []
f32 = np.float32


def expect(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def wrap32(a):
    return ((np.asarray(a, dtype=np.int64) + 2 ** 31) % 2 ** 32 - 2 ** 31).astype(np.int64)


def sat16(a):
    return np.clip(a, -32768, 32767)


# ---- topology ------------------------------------------------------------------------------------

def topology(member):
    kh, ph = (3, 1) if member == 5 else (7, 3)
    L = [dict(kind="stem", kh=kh, kw=3, ph=ph, pw=1, cin=1, cout=8, pool=int(member == 5))]
    C = 8
    for basic in (2, 4, 8, 2):
        dw = dict(kind="dw", kh=kh, kw=3, ph=ph, pw=1, cin=C, cout=C, pool=0)
        pw = dict(kind="pw", kh=1, kw=1, ph=0, pw=0, cin=C, cout=C, pool=0)
        L += [dict(dw), dict(pw), dict(dw), dict(pw)]
        for b in range(basic):
            L += [dict(dw), dict(pw, pool=int(b == 0))]
        C *= 2
    L.append(dict(kind="deconv", kh=1, kw=2, ph=0, pw=0, cin=C, cout=24, pool=0))
    L.append(dict(kind="fc", kh=1, kw=1, ph=0, pw=0, cin=48, cout=20, pool=0))
    L.append(dict(kind="fc", kh=1, kw=1, ph=0, pw=0, cin=20, cout=16, pool=0))
    assert len(L) == 52
    # Pooling records in use order: 1 x 2 everywhere but a 2 x 2 one in stage 3.
    pools = [(1, 2, 0, 0, 1, 2)] * (5 if member == 5 else 4)
    pools[-2] = (2, 2, 0, 0, 2, 2)
    return L, pools


def weight_shape(y):
    return {"stem": (y["cout"], y["kh"] * 3), "dw": (y["cout"], y["kh"] * 3), "pw": (y["cout"], y["cin"]),
            "deconv": (2 * y["cout"], y["cin"]), "fc": (y["cout"], y["cin"])}[y["kind"]]


# ---- building blocks shared by the float and the integer forward --------------------------------

def padded(x, ph, pw):
    C, H, W = x.shape
    out = np.zeros((C, H + 2 * ph, W + 2 * pw), dtype=x.dtype)
    out[:, ph:ph + H, 1:1 + W] = x  # content one column in, whatever pw is
    return out


def window(x, w, y, depthwise):
    """Stride-1 window product of kh rows x 3 columns over the padded input; exact for ints."""
    xp = padded(x, y["ph"], y["pw"])
    C, Hp, Wp = xp.shape
    kh = y["kh"]
    Ho, Wo = Hp - kh + 1, Wp - 2
    w = w.reshape(y["cout"], -1, kh, 3) if not depthwise else w.reshape(y["cout"], kh, 3)
    out = np.zeros((y["cout"], Ho, Wo), dtype=np.float64 if x.dtype.kind == "f" else np.int64)
    for i in range(kh):
        for j in range(3):
            patch = xp[:, i:i + Ho, j:j + Wo]
            if depthwise:
                out += w[:, i, j][:, None, None] * patch
            else:
                out += np.einsum("oc,chw->ohw", w[:, :, i, j], patch)
    return out


def pool(x, rec, member, stem):
    kh, kw, ph, pw, sh, sw = rec
    C, H, W = x.shape
    if member == 5:
        Ho, Wo = (H + 2 * ph + sh - 1) // sh, (W + 2 * pw + sw - 1) // sw
    else:
        Ho = H + 2 * ph if sh == 1 else H // 2
        Wo = W + 2 * pw if sw == 1 else W // 2
    best = np.full((C, Ho, Wo), -np.inf)
    R = np.zeros(Ho, dtype=int)
    K = np.zeros(Wo, dtype=int)
    for di in range(kh):
        rows = np.arange(Ho) * sh - ph + di
        rv = (rows >= 0) & (rows < H)
        R += rv
        for dj in range(kw):
            cols = np.arange(Wo) * sw - pw + dj
            cv = (cols >= 0) & (cols < W)
            if di == 0:
                K += cv
            v = x[:, np.clip(rows, 0, H - 1)][:, :, np.clip(cols, 0, W - 1)].astype(np.float64)
            mask = rv[:, None] & cv[None, :]
            best = np.where(mask[None], np.maximum(best, v), best)
    shaped = ((R[:, None] == 1) & (K[None, :] >= 1) & (K[None, :] <= 3)) | \
             ((R[:, None] == 2) & ((K[None, :] == 1) | (K[None, :] == 2)))
    out = np.where(shaped[None], best, 0.0)
    if stem:
        assert out.shape == (C, H, W // 2)
    return out.astype(x.dtype)


def shuffle(x):
    C = x.shape[0]
    out = np.empty_like(x)
    out[0::2] = x[:C // 2]
    out[1::2] = x[C // 2:]
    return out


def walk(L, pools, member, x, layer_fn, stats_fn, pool_fn):
    """The 23 units; layer_fn(l, x) runs layer l (product, bias, batch norm, activation)."""
    x = layer_fn(0, x)
    p = 0
    if member == 5:
        x = pool_fn(x, pools[p], True)
        p += 1
    l = 1
    for basic in (2, 4, 8, 2):
        b1 = layer_fn(l + 1, layer_fn(l, x))
        b2 = layer_fn(l + 3, layer_fn(l + 2, x))
        x = shuffle(np.concatenate([b1, b2]))
        l += 4
        for _ in range(basic):
            half = x.shape[0] // 2
            br = layer_fn(l + 1, layer_fn(l, x[:half]))
            x = shuffle(np.concatenate([x[half:], br]))
            if L[l + 1]["pool"]:
                x = pool_fn(x, pools[p], False)
                p += 1
            l += 2
    x = layer_fn(l, x)
    v = stats_fn(x)
    return layer_fn(l + 2, layer_fn(l + 1, v))


# ---- float network and its calibration ----------------------------------------------------------

def float_network(L):
    for y in L:
        fan = np.prod(weight_shape(y)[1:])
        y["wf"] = rng.standard_normal(weight_shape(y)) / np.sqrt(fan) * (0.5 if y["kind"] == "stem" else 1.0)
        y["bf"] = rng.standard_normal(y["cout"]) * 0.02


def float_linear(y, x):
    k = y["kind"]
    if k in ("stem", "dw"):
        z = window(x, y["wf"], y, k == "dw")
    elif k == "pw":
        z = np.einsum("oc,chw->ohw", y["wf"], x)
    elif k == "deconv":
        C, H, W = x.shape
        w = y["wf"].reshape(y["cout"], 2, C)
        z = np.zeros((y["cout"], H, 2 * W))
        z[:, :, 0::2] = np.einsum("ok,khw->ohw", w[:, 0], x)
        z[:, :, 1::2] = np.einsum("ok,khw->ohw", w[:, 1], x)
    else:
        z = y["wf"] @ x
    shape = (-1,) + (1,) * (z.ndim - 1)
    return z + y["bf"].reshape(shape)


def relu_of(l, n):
    return l % 2 == 0 or l == n - 3


def float_forward(L, pools, member, x, calibrate=False, padframe=0):
    n = len(L)

    def layer_fn(l, x):
        y = L[l]
        z = float_linear(y, x)
        if calibrate:
            flat = z.reshape(z.shape[0], -1) if z.ndim > 1 else z[:, None]
            sd = flat.std(axis=1) + 1e-3
            target = 0.12 if l != n - 1 else 1.0
            y["gamma"] = (target / sd).astype(f32) if flat.shape[1] > 1 else \
                (target / (np.abs(flat[:, 0]) + 0.05)).astype(f32)
            y["beta"] = (-flat.mean(axis=1) * y["gamma"] + rng.standard_normal(z.shape[0]) * 0.02).astype(f32)
            if flat.shape[1] == 1:
                y["beta"] = (rng.standard_normal(z.shape[0]) * 0.03).astype(f32)
        shape = (-1,) + (1,) * (z.ndim - 1)
        z = z * y["gamma"].astype(np.float64).reshape(shape) + y["beta"].astype(np.float64).reshape(shape)
        return np.maximum(z, 0.0) if relu_of(l, n) and l != n - 1 else z

    def stats_fn(x):
        flat = x.reshape(x.shape[0], -1)
        flat = flat[:, padframe:flat.shape[1] - padframe]
        return np.concatenate([flat.mean(axis=1), flat.std(axis=1)])

    return walk(L, pools, member, x, layer_fn, stats_fn, lambda x, rec, stem: pool(x, rec, member, stem))


# ---- quantisation and the integer forward -------------------------------------------------------

def exponents(member, L, qout, qfc):
    n = len(L)
    if member == 5:
        E = [8] * n
        Es, Ef = 9, 8
        k = [11] + [8] * (n - 1)
        k[n - 2], k[n - 1] = 9, 8
    else:
        E = list(qout)
        Es, Ef = qfc
        E[n - 2] = Ef
        k = [11] + [qout[l - 1] for l in range(1, n)]
        k[n - 2], k[n - 1] = Es, Ef
    return E, Es, Ef, k


def quantise(member, L):
    n = len(L)
    # A unit's input exponent is taken from the layer before it, and the shuffle mixes channels of the
    # stem and of every pointwise layer: those share one exponent; depthwise layers have their own.
    qout = [0] * n
    if member == 6:
        qout = [8 if y["kind"] in ("stem", "pw") else int(rng.integers(7, 9)) for y in L]
    qfc = (9, 8) if member == 5 else (int(rng.integers(8, 10)), int(rng.integers(7, 9)))
    E, Es, Ef, k = exponents(member, L, qout, qfc)
    qbias, qweight = [], []
    for l, y in enumerate(L):
        top = np.max(np.abs(y["wf"]))
        qw = int(np.floor(np.log2((32767 if l == 0 else 127) / top))) if l == 0 else int(np.floor(np.log2(127 / top)))
        qw = min(qw, 12)
        # Some bias exponents above and some below the product's, so both shift directions run.
        qb = qw + k[l] + (0 if l == 0 else int(rng.integers(-1, 3)))
        bf = y["bf"]
        if l == n - 2:
            # The statistics are truncated like every 8-bit output: half a step low on average.
            bf = bf + y["wf"].sum(axis=1) * 0.5 / 2.0 ** Es
        y["wq"] = np.round(y["wf"] * 2.0 ** qw).astype(np.int64)
        y["bq"] = np.round(bf * 2.0 ** qb).astype(np.int64)
        # Requantisation truncates downwards: the offset takes half an output step more (matched scales).
        y["beta_q"] = (y["beta"] + (f32(0.5 / 2.0 ** E[l]) if l != n - 1 else f32(0))).astype(f32)
        qbias.append(qb)
        qweight.append(qw)
    return qbias, qweight, qout, list(qfc)


def requantise(yv, E, relu):
    m = (yv * f32(2.0 ** E)).astype(f32)
    m = np.where(yv < 0, (m - f32(1.0)).astype(f32), m)
    q = np.trunc(np.clip(m, -129, 128)).astype(np.int64)
    q = np.clip(q, -128, 127)
    q = np.where(q < -127, -128, q)
    if relu:
        q = np.maximum(q, 0)
    return q


def int_forward(member, L, pools, q, t16, padframe):
    qbias, qweight, qout, qfc = q
    n = len(L)
    E, Es, Ef, k = exponents(member, L, qout, qfc)

    def bias_step(l, acc):
        y = L[l]
        shape = (-1,) + (1,) * (acc.ndim - 1)
        if l == 0:
            return wrap32(acc + y["bq"].reshape(shape))
        d = qbias[l] - qweight[l] - k[l]
        sh = acc << d if d >= 0 else acc >> (-d)
        return wrap32(wrap32(sh) + y["bq"].reshape(shape))

    def bn(l, v):
        y = L[l]
        shape = (-1,) + (1,) * (v.ndim - 1)
        r = f32(1.0 / 2.0 ** qbias[l])
        yv = (y["beta_q"].reshape(shape) + y["gamma"].reshape(shape) * (v.astype(f32) * r)).astype(f32)
        if l == n - 1:
            return yv
        return requantise(yv, E[l], relu_of(l, n))

    def pointwise16(w, x):
        C, H, W = x.shape
        N = H * W
        xs = x.reshape(C, N)
        acc = np.zeros((w.shape[0], N), dtype=np.int64)
        full = N // 8 * 8
        for c in range(C):
            acc[:, :full] = sat16(acc[:, :full] + w[:, c, None] * xs[None, c, :full])
        for c in range(0, C, 2):
            pair = w[:, c, None] * xs[None, c, full:]
            if c + 1 < C:
                pair = pair + w[:, c + 1, None] * xs[None, c + 1, full:]
            acc[:, full:] = sat16(acc[:, full:] + pair)
        return acc.reshape(-1, H, W)

    def deconv(w, x, cout):
        C, H, W = x.shape
        X = x.reshape(C, H * W).T  # positions x channels
        out = np.zeros((cout, H, 2 * W), dtype=np.int64)
        for t in range(2):
            Wt = w[t::2]  # rows 2c + t
            lanes = np.zeros((cout, H * W, 8), dtype=np.int64)
            for blk in range(0, C // 8 * 8, 8):
                prod = Wt[:, None, blk:blk + 8] * X[None, :, blk:blk + 8]
                lanes = sat16(lanes + prod)
            s = sat16(lanes[:, :, :4] + lanes[:, :, 4:]).sum(axis=2)
            out[:, :, t::2] = sat16(s).reshape(cout, H, W)
        return out

    def layer_fn(l, x):
        y = L[l]
        kind = y["kind"]
        if kind in ("stem", "dw"):
            acc = wrap32(window(x, y["wq"], y, kind == "dw"))
        elif kind == "pw":
            acc = pointwise16(y["wq"], x) if member == 5 else wrap32(np.einsum("oc,chw->ohw", y["wq"], x))
        elif kind == "deconv":
            acc = deconv(y["wq"], x, y["cout"])
        else:
            acc = wrap32(y["wq"] @ x)
        return bn(l, bias_step(l, acc))

    def stats_fn(x):
        C = x.shape[0]
        flat = x.reshape(C, -1)
        flat = flat[:, padframe:flat.shape[1] - padframe]
        cnt = flat.shape[1]
        shift = Es - E[n - 3]
        out = np.zeros(2 * C, dtype=np.int64)
        for c in range(C):
            mu = f32(float(flat[c].sum()) / cnt)
            d = (flat[c].astype(f32) - mu).astype(f32)
            v = np.cumsum((d * d).astype(f32), dtype=f32)[-1]
            sd = np.sqrt(f32(v / f32(cnt)))
            out[c] = requantise(np.array([mu], dtype=f32), shift, False)[0]
            out[C + c] = requantise(np.array([sd], dtype=f32), shift, False)[0]
        return out

    x = t16.astype(np.int64)[None]
    return walk(L, pools, member, x, layer_fn, stats_fn, lambda x, rec, stem: pool(x, rec, member, stem))


# ---- files, driver, checks ----------------------------------------------------------------------

def normalise(frames, mean, var, s):
    t = wrap32(wrap32(frames - mean) * var) >> s
    return ((t + 2 ** 15) % 2 ** 16 - 2 ** 15).astype(np.int64)


def write_model(path, member, L, pools, q, mean, var, frames, padframe):
    qbias, qweight, qout, qfc = q
    with open(path, "wb") as f:
        f.write(struct.pack("<6i", member, len(L), L[-1]["cout"], frames.shape[0], len(pools), padframe))
        for l, y in enumerate(L):
            kh, kw, ph, pw, sh, sw = y["kh"], y["kw"], y["ph"], y["pw"], 1, 1
            if y["kind"] == "deconv":
                sh, sw = 1, 2
            f.write(struct.pack("<10i", kh, kw, ph, pw, sh, sw, y["cin"], y["cout"], y["pool"] if l else 0,
                                y["wq"].size))
            f.write(y["wq"].astype("<i2" if l == 0 else "i1").tobytes())
            f.write(y["bq"].astype("<i4").tobytes())
            f.write(y["gamma"].astype("<f4").tobytes())
            f.write(y["beta_q"].astype("<f4").tobytes())
        for rec in pools:
            f.write(struct.pack("<6i", *rec))
        f.write(mean.astype("<i4").tobytes())
        f.write(var.astype("<i4").tobytes())
        f.write(np.array(qbias).astype("i1").tobytes())
        f.write(np.array(qweight).astype("<i4").tobytes())
        f.write(np.array(qout).astype("i1").tobytes())
        f.write(np.array(qfc).astype("i1").tobytes())
        f.write(frames.astype("<i4").tobytes())


def check(member, padframe, spans):
    width, s = (64, 17) if member == 5 else (40, 14)
    L, pools = topology(member)
    nfr = 400
    frames = rng.integers(-40000, 40000, (nfr, width)).astype(np.int64)
    frames += (np.sin(np.arange(nfr)[:, None] * 0.05 + np.arange(width)[None] * 0.3) * 20000).astype(np.int64)
    mean = rng.integers(-2000, 2000, width).astype(np.int64)
    var = np.full(width, 2 ** s // 24, dtype=np.int64) + rng.integers(-50, 50, width)
    t16 = normalise(frames, mean, var, s)
    float_network(L)
    b0, e0 = spans[0]
    n0 = min(e0 - b0, 256)
    float_forward(L, pools, member, t16[b0:b0 + n0][None] / 2.0 ** 11, calibrate=True, padframe=padframe)
    q = quantise(member, L)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "fix.bin")
        write_model(path, member, L, pools, q, mean, var, frames, padframe)
        res = subprocess.run([DRIVER, path] + [str(v) for sp in spans for v in sp], capture_output=True, text=True)
        # Records the kernels cannot run are refused at start (90008); the valid one starts.
        cases = ["layers", "window", "stride", "pwchain", "shortw", "bn", "pool", "nopool", "deconv", "fc", "dim",
                 "qbias", "stemin"] + (["qout"] if member == 6 else [])
        for case in cases:
            sp = subprocess.run([DRIVER, path, "spoil", case], capture_output=True, text=True).stdout.strip()
            expect(sp == "start 90008", "kind %d spoiled by %s: %r" % (member, case, sp))
        sp = subprocess.run([DRIVER, path, "spoil", "none"], capture_output=True, text=True).stdout.strip()
        expect(sp == "start 0", "kind %d unspoiled network starts: %r" % (member, sp))
    # Buffers: nOut x c x 258 (64 values) or x 326 (40 values), c from 66 or 42, halved at each pooling
    # point; here the stem's 8 outputs at the first bound give the largest need.
    cap = [int(ln.split()[1]) for ln in res.stdout.splitlines() if ln.startswith("cap ")]
    want = 8 * 66 * 258 if member == 5 else 8 * 42 * 326
    expect(cap == [want], "kind %d buffer capacity %s, expected %d" % (member, cap, want))
    expect(res.returncode == 0, "kind %d driver ends normally (%d): %s" % (member, res.returncode, res.stdout[:80]))
    lines = res.stdout.splitlines()
    got = [np.array([float(t) for t in ln.split()[1:]]) for ln in lines if ln.startswith("emb")]
    nframes = [int(ln.split()[1]) for ln in lines if ln.startswith("frames ")]
    expect(len(got) == len(spans), "kind %d: one embedding per span" % member)
    for (b, e), g, nf in zip(spans, got, nframes):
        n = min(e - b, 256)
        expect(nf == n, "kind %d span %d..%d builds %d frames (got %d)" % (member, b, e, n, nf))
        ref = int_forward(member, L, pools, q, t16[b:b + n], padframe)
        err = np.max(np.abs(g - ref)) / max(1e-6, np.max(np.abs(ref)))
        fl = float_forward(L, pools, member, t16[b:b + n][None] / 2.0 ** 11, padframe=padframe)
        cos = float(np.dot(g, fl) / (np.linalg.norm(g) * np.linalg.norm(fl)))
        print("kind %d span %d..%d (%d frames): max |ref| %.4f, relative error %.3g, cosine to float %.5f" %
              (member, b, e, n, np.max(np.abs(ref)), err, cos))
        expect(np.max(np.abs(ref)) > 0, "kind %d span %d..%d: non-zero embedding" % (member, b, e))
        expect(err < 1e-6, "kind %d span %d..%d matches the integer reference (%.3g)" % (member, b, e, err))
        if n >= 100:
            expect(cos > 0.99, "kind %d span %d..%d: int8 beside float cosine %.4f > 0.99" % (member, b, e, cos))


def main():
    check(5, 0, [(10, 310), (40, 50), (100, 220)])
    check(6, 2, [(20, 290), (100, 110)])
    check(6, 0, [(0, 180)])
    # Ten frames end as 2 x 10 x 1 positions: 10 padding frames at each end leave no statistics.
    L, pools = topology(6)
    float_network(L)
    for y in L:
        y["gamma"], y["beta"] = np.ones(y["cout"], f32), np.zeros(y["cout"], f32)
    q = quantise(6, L)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "fix.bin")
        frames = rng.integers(-4000, 4000, (50, 40)).astype(np.int64)
        write_model(path, 6, L, pools, q, np.zeros(40, np.int64), np.full(40, 600, np.int64), frames, 10)
        out = subprocess.run([DRIVER, path, "20", "30"], capture_output=True, text=True).stdout
    expect("flush 90013 0" in out, "an empty statistics window answers 90013: %r" % out[-40:])
    if failures:
        sys.exit(1)
    print("ok")


main()

#!/usr/bin/python3
"""The int8 CNN decoder (mlp_type 5) on the six-layer synthetic model of tools/gen_ivw_res, loaded by
the real loader and driven through the scoring module, against a numpy integer reference.

The reference computes block by block from the layer formulas over whole numpy arrays, keeping as
time context only the rows each ring hands on (two pooled rows before the depthwise layer, one
pointwise row before the grouped layer); output rows map to frames by the decoder's warm-up rule
(32 zero rows, one frame of look-ahead). A dequantised float forward of the same network reports
the quantisation error beside it."""
import os
import subprocess
import sys
import tempfile

import numpy as np

sys.dont_write_bytecode = True
DRIVER = sys.argv[1]
sys.path.insert(0, sys.argv[2])
sys.path.insert(0, sys.argv[3])
import gen_ivw_res as gen  # noqa: E402
import gen_ivw_ladd_tables as ladd  # noqa: E402
from cnn_fix_ints import leaky, normalise, sat, trunc16, wrap32  # noqa: E402,F401

failures = []
LADD = ladd.cnn_table()


def expect(ok, what):
    if not ok:
        failures.append(what)


def sat16(x):
    return sat(x, -32768, 32767)


def per_channel(b, nd):
    return np.asarray(b, np.int64).reshape((-1,) + (1,) * (nd - 1))


def panels(w, K, N):
    return w.reshape(N // 8, K, 8).transpose(0, 2, 1).reshape(N, K).astype(np.int64)


def pool_max(x, kt, kf, st, sf):
    """Max pooling without padding over [C, T, F]; windows clipped to the map, maximum from -128."""
    C, T, F = x.shape
    To, Fo = -(-T // st), -(-F // sf)
    out = np.full((C, To, Fo), -128, np.int64)
    for i in range(To):
        for j in range(Fo):
            win = x[:, i * st:min(i * st + kt, T), j * sf:min(j * sf + kf, F)]
            assert win.shape[1] * win.shape[2] <= 4
            out[:, i, j] = win.reshape(C, -1).max(axis=1)
    return out


class Net:
    """The six-layer network in blocks of 8 frames with its two carried time contexts."""

    def __init__(self, M, q, fea, outdim):
        self.L, self.prj, self.pools = M["layers"], M["prj"], M["pools"]
        self.q, self.fea, self.outdim = q, fea, outdim
        self.deep = len(self.L) == 9
        self.hist0 = np.zeros((8, 2, fea // 2), np.int64)
        self.hist2 = None
        self.hist = {}

    def depthwise16(self, l, x, step):
        """3x3 stride 1 over a ring of 16 channels: two rows carried, features padded by one."""
        rows = np.concatenate([self.hist.get(l, np.zeros((16, 2, x.shape[2]), np.int64)), x], axis=1)
        self.hist[l] = rows[:, -2:]
        rp = np.pad(rows, ((0, 0), (0, 0), (1, 1)))
        w = self.L[l]["w"].astype(np.int64)
        d = np.zeros((16, 2, x.shape[2]), np.int64)
        for tt in range(3):
            for ft in range(3):
                d = sat16(d + rp[:, tt:tt + 2, ft:ft + x.shape[2]] * w[tt * 3 + ft][:, None, None])
        q = self.q
        return sat(wrap32(d * q["qweight"][step] + per_channel(self.L[l]["bias"], 3)) >> q["qbias"][step], -128, 127)

    def block(self, win):
        L, q, fea = self.L, self.q, self.fea
        # Layer 0: 3x3 over the window (its rows carry one zero feature on each side).
        w0 = L[0]["w"].astype(np.int64)
        acc = np.zeros((8, 8, fea), np.int64)
        for tt in range(3):
            for ft in range(3):
                acc += win[None, tt:tt + 8, ft:ft + fea] * w0[:, tt * 3 + ft][:, None, None]
        acc = wrap32(acc)
        x0 = sat(wrap32(wrap32((acc >> q["qweight"][0]) + per_channel(L[0]["bias"], 3)) * q["qout"][0])
                 >> q["qbias"][0], -128, 127)
        # Projection: 2x2 stride 2, saturating per product (channel, time tap, feature tap).
        wp = self.prj["w"].reshape(16, 8, 2, 2).astype(np.int64)
        a = np.zeros((16, 4, fea // 2), np.int64)
        for c in range(8):
            for tt in range(2):
                for ft in range(2):
                    a = sat16(a + x0[c, tt::2, ft::2][None] * wp[:, c, tt, ft][:, None, None])
        prj8 = sat(wrap32(a * q["qweight"][1] + per_channel(self.prj["bias"], 3)) >> q["qbias"][1], -128, 127)
        # Pooling 2x2 into the depthwise layer's context: two rows carried.
        pooled = leaky(pool_max(x0, 2, 2, 2, 2))
        rows = np.concatenate([self.hist0, pooled], axis=1)
        self.hist0 = rows[:, -2:]
        rp = np.pad(rows, ((0, 0), (0, 0), (1, 1)))
        # Depthwise 3x3, stride 2 on both axes; eight channels: saturating per product.
        w1 = L[1]["w"].astype(np.int64)
        Ho = (rp.shape[2] - 3) // 2 + 1
        d = np.zeros((8, 2, Ho), np.int64)
        for tt in range(3):
            for ft in range(3):
                d = sat16(d + rp[:, tt:tt + 3:2, ft:ft + 2 * (Ho - 1) + 1:2] * w1[tt * 3 + ft][:, None, None])
        d8 = sat(wrap32(d * q["qweight"][2] + per_channel(L[1]["bias"], 3)) >> q["qbias"][2], -128, 127)
        # Pointwise into the ring: saturating per product over input channels, narrowed through int16.
        w2 = L[2]["w"].astype(np.int64)
        p = np.zeros((16, 2, Ho), np.int64)
        for c in range(8):
            p = sat16(p + d8[c][None] * w2[:, c][:, None, None])
        v = leaky(sat(trunc16(wrap32(p * q["qweight"][3] + per_channel(L[2]["bias"], 3)) >> q["qbias"][3]), -128, 127))
        if self.hist2 is None:
            self.hist2 = np.zeros((16, 1, Ho), np.int64)
        rows2 = np.concatenate([self.hist2, v], axis=1)
        self.hist2 = rows2[:, -1:]
        g_in = np.pad(rows2, ((0, 0), (0, 0), (1, 1)))  # [16, 3, Ho + 2]
        step, last = 4, 3
        if self.deep:
            # Depthwise over the pointwise ring, grouped layer (shuffled into its ring), depthwise.
            g_in = self.depthwise16(3, v, 4)
            g8 = self.grouped(4, g_in, 5)
            sh = np.empty_like(g8)
            sh[L[4]["table"]] = g8
            g_in = self.depthwise16(5, leaky(sh), 6)
            step, last = 7, 6
        g8 = self.grouped(last, g_in, step)
        # Residual with the projection map, byte by byte in channel-major order; truncating halves.
        flat = g8.reshape(-1)
        y = prj8.reshape(-1)[:flat.size]
        s = flat + y
        r = leaky(sat(np.where(s >= 0, s // 2, -((-s) // 2)), -128, 127)).reshape(g8.shape)
        sh = np.empty_like(r)
        sh[L[last]["table"]] = r
        vec = pool_max(sh, 2, 2, 4, 8).reshape(-1)  # [16] (one row, one feature)
        # Transposed layer: one vector to 8 rows of 8 channels.
        step += 1
        Ld, Lo = L[last + 1], L[last + 2]
        wd = panels(Ld["w"], 16, 64)
        a = np.zeros(64, np.int64)
        for k in range(16):
            a = sat16(a + vec[k] * wd[:, k])
        a = a.reshape(8, 8)  # [channel, row]
        sh4 = q["qweight"][step]
        xa = a >> sh4 if sh4 >= 1 else a << -sh4
        dec = np.clip(wrap32(wrap32(xa + per_channel(Ld["bias"], 2)) * q["qout"][step]) >> q["qbias"][step], -127, 127)
        step += 1
        # Output layer: per row, saturating per product, then the int32 rescale.
        cap = (self.outdim + 7) // 8 * 8
        wo = panels(Lo["w"], 8, cap)
        bias = np.zeros(cap, np.int64)
        bias[:self.outdim] = Lo["bias"]
        out = []
        for t in range(8):
            acc = np.zeros(cap, np.int64)
            for k in range(8):
                acc = sat16(acc + dec[k, t] * wo[:, k])
            out.append(wrap32(wrap32((acc >> q["qweight"][step]) + bias) * q["qout"][step]) >> q["qbias"][step])
        return out

    def grouped(self, l, g_in, step):
        """Two groups of 8: input channels in pairs, both sums clamped; then the int8 requantiser."""
        w3 = self.L[l]["w"].reshape(2, 8, 8).astype(np.int64)  # [group, input, output]
        g = np.zeros_like(g_in)
        for gr in range(2):
            acc = np.zeros((8,) + g_in.shape[1:], np.int64)
            for k in range(0, 8, 2):
                pair = (g_in[gr * 8 + k][None] * w3[gr, k][:, None, None] +
                        g_in[gr * 8 + k + 1][None] * w3[gr, k + 1][:, None, None])
                acc = sat16(acc + sat16(pair))
            g[gr * 8:gr * 8 + 8] = acc
        q = self.q
        return sat(wrap32(g * q["qweight"][step] + per_channel(self.L[l]["bias"], 3)) >> q["qbias"][step], -128, 127)


def float_block(M, q, fea, outdim, win, state):
    """The same block dequantised: every requantisation a real scaling, no clamps or wraps."""
    L, prj = M["layers"], M["prj"]
    act = lambda v: np.where(v >= 0, v, v / 8)  # noqa: E731
    acc = np.zeros((8, 8, fea))
    for tt in range(3):
        for ft in range(3):
            acc += win[None, tt:tt + 8, ft:ft + fea] * L[0]["w"][:, tt * 3 + ft][:, None, None]
    x0 = (acc / 2.0 ** q["qweight"][0] + L[0]["bias"][:, None, None]) * q["qout"][0] / 2.0 ** q["qbias"][0]
    wp = prj["w"].reshape(16, 8, 2, 2)
    a = sum(x0[c, tt::2, ft::2][None] * wp[:, c, tt, ft][:, None, None]
            for c in range(8) for tt in range(2) for ft in range(2))
    prj8 = (a * q["qweight"][1] + prj["bias"][:, None, None]) / 2.0 ** q["qbias"][1]
    pooled = act(x0.reshape(8, 4, 2, fea // 2, 2).max(axis=(2, 4)))
    rows = np.concatenate([state["h0"], pooled], axis=1)
    state["h0"] = rows[:, -2:]
    rp = np.pad(rows, ((0, 0), (0, 0), (1, 1)))
    Ho = (rp.shape[2] - 3) // 2 + 1
    d = sum(rp[:, tt:tt + 3:2, ft:ft + 2 * (Ho - 1) + 1:2] * L[1]["w"][tt * 3 + ft][:, None, None]
            for tt in range(3) for ft in range(3))
    d8 = (d * q["qweight"][2] + L[1]["bias"][:, None, None]) / 2.0 ** q["qbias"][2]
    p = np.einsum("oc,ctf->otf", L[2]["w"].astype(float), d8)
    v = act((p * q["qweight"][3] + L[2]["bias"][:, None, None]) / 2.0 ** q["qbias"][3])
    rows2 = np.concatenate([state.get("h2", np.zeros((16, 1, Ho))), v], axis=1)
    state["h2"] = rows2[:, -1:]
    g_in = np.pad(rows2, ((0, 0), (0, 0), (1, 1)))
    w3 = L[3]["w"].reshape(2, 8, 8).astype(float)
    g = np.concatenate([np.einsum("io,itf->otf", w3[gr], g_in[gr * 8:gr * 8 + 8]) for gr in range(2)])
    g8 = (g * q["qweight"][4] + L[3]["bias"][:, None, None]) / 2.0 ** q["qbias"][4]
    r = act((g8.reshape(-1) + prj8.reshape(-1)[:g8.size]) / 2).reshape(g8.shape)
    sh = np.empty_like(r)
    sh[L[3]["table"]] = r
    vec = sh[:, 0:2, 0:2].reshape(16, -1).max(axis=1)
    dec = ((panels(L[4]["w"], 16, 64) @ vec).reshape(8, 8) / 2.0 ** q["qweight"][5] + L[4]["bias"][:, None]) \
        * q["qout"][5] / 2.0 ** q["qbias"][5]
    cap = (outdim + 7) // 8 * 8
    wo = panels(L[5]["w"], 8, cap)[:outdim]
    return [(wo @ dec[:, t] + L[5]["bias"]) * q["qout"][6] for t in range(8)]


def ladd_cnn(a, b):
    hi, lo = max(a, b), min(a, b)
    i = int(wrap32((hi - lo) % 2 ** 32)) >> 3
    return hi + LADD[i] if 0 <= i < 384 else hi


def scores_of(out, pri, outdim, softmax):
    res = []
    for row in out:
        y = [int(v) >> 10 for v in row[:outdim]]
        if not softmax:
            res.append([int(sat(int(v) * 256, -32768, 32767)) for v in row[:outdim]])
            continue
        m = max([0] + y)
        acc = -0x78000000
        for v in y:
            acc = ladd_cnn(acc, int(wrap32(v - m)))
        res.append([int(sat((int(wrap32(v - m - acc)) >> 2) + (int(pri[j]) >> 2), -32768, 32767))
                    for j, v in enumerate(y)])
    return res


def windows(frames, stats, fea):
    n = len(frames)
    blocks = (33 + n + 8) // 8 + 1
    G = np.zeros((8 * blocks + 2, fea + 2), np.int64)
    G[33:33 + n, 1:fea + 1] = normalise(frames, stats["mean"], stats["var"])
    return G, blocks


def reference(M, q, stats, frames, fea, outdim, softmax):
    G, blocks = windows(frames, stats, fea)
    net = Net(M, q, fea, outdim)
    out = []
    for b in range(blocks):
        out += net.block(G[8 * b:8 * b + 10])
    n = len(frames)
    return scores_of(out[32:32 + n], stats["pri"], outdim, softmax), np.array(out[32:32 + n]), G, blocks


def run(model_bytes, frames, softmax, stride, script):
    with tempfile.TemporaryDirectory() as d:
        mp, fp = os.path.join(d, "m.bin"), os.path.join(d, "f.bin")
        with open(mp, "wb") as f:
            f.write(gen.block(model_bytes))
        frames.astype(np.int32).tofile(fp)
        env = dict(os.environ, CNN_FIX_MLP_TYPE="5")
        p = subprocess.run([DRIVER, mp, fp, str(softmax), str(stride)] + script, capture_output=True, text=True,
                           cwd=d, env=env)
    if p.returncode != 0 or "Sanitizer" in p.stderr or "runtime error" in p.stderr:
        failures.append("driver failed: %d %s" % (p.returncode, p.stderr[-400:]))
    out = {"scores": [], "marks": [], "start": []}
    for line in p.stdout.splitlines():
        w = line.split()
        if w[0] == "score":
            out["scores"].append([int(v) for v in w[2:]])
        elif w[0] == "mark":
            out["marks"].append((w[1], len(out["scores"])))
        elif w[0] == "start":
            out["start"].append(int(w[1]))
        elif w[0] == "load":
            out["load"] = int(w[1])
    return out, p.stdout, p.stderr


FEA, OUT = 16, 12
model, M, stats, quant = gen.cnn_fix_plain(fea=FEA, outdim=OUT)
rng = np.random.default_rng(7)
frames = rng.integers(-20000, 20000, (60, FEA)).astype(np.int32)


def first_diff(a, b):
    return next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), None)


# ---- rows and scores: 1 frame none, 9 give 8, 12 and a flush give 12, a second flush none -----------
r, _, err = run(model, frames, 1, 1, ["push1", "push7", "push1", "push3", "flush", "flush"])
expect(r.get("load") == 0 and r["start"] == [0], "model loads and starts: %s %s" % (r.get("load"), err[-300:]))
expect([m[1] for m in r["marks"]] == [0, 0, 8, 8, 12, 12], "rows per step: %s" % r["marks"])
want, raw, G, blocks = reference(M, quant, stats, frames[:12], FEA, OUT, True)
expect(r["scores"] == want, "scores bit for bit against the reference (first differing row %s)"
       % first_diff(r["scores"], want))
sums = [sum(np.exp((s - (int(p) >> 2)) / 256.0) for s, p in zip(row, stats["pri"])) for row in r["scores"]]
# Twelve near-even outputs: each log-add step of the table and the final shift lose a little.
expect(all(abs(s - 1) < 0.12 for s in sums), "softmax rows sum to about 1: %s" % sums[:3])
expect(len({tuple(s) for s in r["scores"]}) > 6, "scores vary from frame to frame")

# Dequantised float forward of the same network beside the integer one.
state = {"h0": np.zeros((8, 2, FEA // 2))}
fl = []
for b in range(blocks):
    fl += float_block(M, quant, FEA, OUT, G[8 * b:8 * b + 10].astype(np.float64), state)
fl = np.array(fl[32:32 + 12])
ls = lambda v: v - np.log(np.exp(v).sum(axis=1, keepdims=True))  # noqa: E731
err_nats = np.abs(ls(raw[:, :OUT] / 2.0 ** 20) - ls(fl / 2.0 ** 20)).mean()
top1 = (raw[:, :OUT].argmax(1) == fl.argmax(1)).mean()
print("int8 against dequantised float: mean log-softmax error %.4f nats, top-1 agreement %.2f" % (err_nats, top1))

# ---- softmax off: the raw Q20 output times 256, saturated ----------------------------------------
r, _, _ = run(model, frames, 0, 1, ["push12", "flush"])
want0 = reference(M, quant, stats, frames[:12], FEA, OUT, False)[0]
expect(r["scores"] == want0, "softmax off bit for bit (first differing row %s)" % first_diff(r["scores"], want0))

# ---- reset: fresh rings and history, a new warm-up --------------------------------------------------
r, _, _ = run(model, frames, 1, 1, ["push13", "flush", "reset", "push1", "push8", "flush"])
seg2 = reference(M, quant, stats, frames[13:22], FEA, OUT, True)[0]
expect([m[1] for m in r["marks"]] == [13, 13, 13, 13, 21, 22][:len(r["marks"])] or
       (r["marks"][1][1] == 13 and r["marks"][4][1] == 21), "reset rows: %s" % r["marks"])
expect(r["scores"][13:] == seg2, "second segment scored from fresh context (rows %d, first differing %s)"
       % (len(r["scores"][13:]), first_diff(r["scores"][13:], seg2)))

# ---- a longer run: the carried rows over many blocks ------------------------------------------------
r, _, _ = run(model, frames, 1, 1, ["push50", "flush"])
want50 = reference(M, quant, stats, frames[:50], FEA, OUT, True)[0]
expect(r["scores"] == want50, "50 frames bit for bit (first differing row %s of %d)"
       % (first_diff(r["scores"], want50), len(r["scores"])))

# ---- nine layers: a grouped layer with its ring and shuffle between two depthwise layers ----------
deep, Md, stats_d, quant_d = gen.cnn_fix_plain(fea=FEA, outdim=OUT, deep=True)
r, _, err = run(deep, frames, 1, 1, ["push30", "flush"])
want_d = reference(Md, quant_d, stats_d, frames[:30], FEA, OUT, True)[0]
expect(r["start"] == [0] and r["scores"] == want_d, "nine layers bit for bit: start %s, %d rows, first differing %s %s"
       % (r["start"], len(r["scores"]), first_diff(r["scores"], want_d), err[-200:]))

# ---- models the executor cannot run are refused at start --------------------------------------------
for bad, what in (("stride", "zero time stride"), ("short", "five layer records")):
    m2 = gen.cnn_fix_plain(fea=FEA, outdim=OUT, bad=bad)[0]
    r, _, _ = run(m2, frames, 1, 1, ["push20", "flush"])
    expect(r["start"] == [50003] and not r["scores"], "%s: start %s, %d scores" % (what, r["start"], len(r["scores"])))

if failures:
    print("FAIL:\n  " + "\n  ".join(failures))
    sys.exit(1)
print("ok")

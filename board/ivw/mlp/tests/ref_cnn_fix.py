#!/usr/bin/python3
"""The int8 ShuffleNetV2 decoder (mlp_type 8) on synthetic models from tools/gen_ivw_res, loaded by the
real loader and driven through the scoring module, against a numpy integer reference.

The reference is written apart from the executor's streaming form: it runs every layer over the whole
utterance at once (a causal layer sees its zero history rows prepended once), with the stated
saturation order, and maps output rows to frames by the decoder's warm-up rule (32 zero rows, one
frame of look-ahead in the first layer). A dequantised float forward of the same network reports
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


def rq(acc, bias, s):
    """(acc + bias) >> s saturated to int8, bias per channel (axis 0)."""
    return sat(wrap32(acc + bias.reshape((-1,) + (1,) * (acc.ndim - 1))) >> s, -128, 127)


def causal(x, d, ph):
    """Prepend d zero time rows and pad the features by ph on both sides: [C, T, F]."""
    return np.pad(x, ((0, 0), (d, 0), (ph, ph)))


def depthwise(x, w, k, sw, sh):
    C, T, F = x.shape
    To, Fo = (T - k) // sw + 1, (F - k) // sh + 1
    out = np.zeros((C, To, Fo), np.int64)
    wk = w.reshape(k * k, C).astype(np.int64)
    for tt in range(k):
        for ft in range(k):
            out += x[:, tt:tt + sw * (To - 1) + 1:sw, ft:ft + sh * (Fo - 1) + 1:sh] * wk[tt * k + ft][:, None, None]
    return wrap32(out)


def pointwise(x, w, ni, no):
    wm = w.reshape(no // 8, ni, 8).transpose(0, 2, 1).reshape(no, ni).astype(np.int64)
    return wrap32(np.einsum("oc,ctf->otf", wm, x))


def sat_dot(vec, wm):
    """Saturating per product: int16 accumulator clamped after each product, inputs ascending."""
    acc = np.zeros(wm.shape[0], np.int64)
    for k in range(wm.shape[1]):
        acc = sat(acc + vec[k] * wm[:, k].astype(np.int64), -32768, 32767)
    return acc


def panels(w, K, N):
    return w.reshape(N // 8, K, 8).transpose(0, 2, 1).reshape(N, K)


def dw_layer(l, x, d):
    return depthwise(causal(x, d, l["ph"]), l["w"], l["kw"], l["sw"], l["sh"])


def network(L, G, fea, outdim):
    """Integer network over the normalised rows G [rows, fea + 2]; output rows [8 * blocks, cap]."""
    l0 = L[0]
    C0 = l0["out"]
    T = G.shape[0] - 2
    acc = np.zeros((C0, T, fea), np.int64)
    w0 = l0["w"].astype(np.int64)
    for tt in range(3):
        for ft in range(3):
            acc += G[None, tt:tt + T, ft:ft + fea] * w0[:, tt * 3 + ft][:, None, None]
    x = leaky(sat(trunc16(wrap32(wrap32(acc) + l0["bias"][:, None, None]) >> l0["shift"]), -128, 127))
    for kind, a in gen.SHUFFLE_V2_UNITS[1:]:
        if kind == "D":
            K = x.shape[0]
            outs = []
            for b in (a, a + 2):
                l, p = L[b], L[b + 1]
                h = rq(dw_layer(l, x, l["kw"] - l["sw"]), l["bias"], l["shift"])
                outs.append(rq(pointwise(h, p["w"], K, p["out"]), p["bias"], p["shift"]))
            cat = leaky(np.concatenate(outs))
            last = a + 3
            A = cat.shape[0]
        elif kind in "ST":
            B = L[a]["slice"]
            l, p = L[a], L[a + 1]
            h = rq(dw_layer(l, x[:B], l["kw"] - 1), l["bias"], l["shift"])
            y = pointwise(h, p["w"], B, p["out"])
            last = a + 1
            if kind == "T":
                y = leaky(sat(trunc16(wrap32(y + p["bias"][:, None, None]) >> p["shift"]), -128, 127))
                l2, p2 = L[a + 2], L[a + 3]
                h = rq(dw_layer(l2, y, 2), l2["bias"], l2["shift"])
                y = pointwise(h, p2["w"], p2["inp"], p2["out"])
                p = p2
                last = a + 3
            y = rq(y, p["bias"], p["shift"])
            cat = np.concatenate([leaky(y), x[B:]])
            A = B
        else:
            break
        table = L[last]["table"]
        shuffled = np.empty_like(cat)
        shuffled[table] = cat
        x = shuffled
        del A
    # Exit: one vector per block (the map is one row of fea / 8 features by now).
    l57, l58, l59 = L[57], L[58], L[59]
    cap = (outdim + 7) // 8 * 8
    w57 = l57["w"].reshape(l57["out"], -1).astype(np.int64)
    w58 = panels(l58["w"], l57["out"], l58["out"] * 8)
    w59 = panels(l59["w"], l58["out"], cap)
    b59 = np.zeros(cap, np.int64)
    b59[:outdim] = l59["bias"]
    rows = []
    for j in range(x.shape[1]):
        vec = x[:, j, :].reshape(-1)
        v = sat(wrap32(wrap32(w57 @ vec) + l57["bias"]) >> l57["shift"], -128, 127)
        a16 = sat_dot(v, w58).reshape(l58["out"], 8)
        d8 = sat(wrap32(a16 + l58["bias"][:, None]) >> l58["shift"], -128, 127)
        for p in range(8):
            rows.append(wrap32(sat_dot(d8[:, p], w59) + b59))
    return np.array(rows)


def float_network(L, G, fea, outdim):
    """The same network dequantised: every requantisation a division by 2^shift, no clamps."""
    l0 = L[0]
    T = G.shape[0] - 2
    acc = np.zeros((l0["out"], T, fea))
    for tt in range(3):
        for ft in range(3):
            acc += G[None, tt:tt + T, ft:ft + fea] * l0["w"][:, tt * 3 + ft][:, None, None]
    act = lambda v: np.where(v >= 0, v, v / 8)  # noqa: E731
    x = act((acc + l0["bias"][:, None, None]) / 2.0 ** l0["shift"])

    def fdw(l, v, d):
        return depthwise_f(causal(v, d, l["ph"]), l["w"], l["kw"], l["sw"], l["sh"])

    def fpw(p, v, ni):
        wm = p["w"].reshape(p["out"] // 8, ni, 8).transpose(0, 2, 1).reshape(p["out"], ni)
        return np.einsum("oc,ctf->otf", wm, v)

    def frq(v, l):
        return (v + l["bias"].reshape((-1,) + (1,) * (v.ndim - 1))) / 2.0 ** l["shift"]

    for kind, a in gen.SHUFFLE_V2_UNITS[1:]:
        if kind == "D":
            K = x.shape[0]
            outs = [frq(fpw(L[b + 1], frq(fdw(L[b], x, L[b]["kw"] - L[b]["sw"]), L[b]), K), L[b + 1])
                    for b in (a, a + 2)]
            cat, last = act(np.concatenate(outs)), a + 3
        elif kind in "ST":
            B = L[a]["slice"]
            y = frq(fpw(L[a + 1], frq(fdw(L[a], x[:B], L[a]["kw"] - 1), L[a]), B), L[a + 1])
            last = a + 1
            if kind == "T":
                y = frq(fpw(L[a + 3], frq(fdw(L[a + 2], act(y), 2), L[a + 2]), L[a + 3]["inp"]), L[a + 3])
                last = a + 3
            cat = np.concatenate([act(y), x[B:]])
        else:
            break
        x = np.empty_like(cat)
        x[L[last]["table"]] = cat
    l57, l58, l59 = L[57], L[58], L[59]
    cap = (outdim + 7) // 8 * 8
    w58 = panels(l58["w"], l57["out"], l58["out"] * 8)
    w59 = panels(l59["w"], l58["out"], cap)[:outdim]
    rows = []
    for j in range(x.shape[1]):
        v = frq(l57["w"].reshape(l57["out"], -1) @ x[:, j, :].reshape(-1), l57)
        d = frq((w58 @ v).reshape(l58["out"], 8), l58)
        for p in range(8):
            rows.append(w59 @ d[:, p] + l59["bias"])
    return np.array(rows)


def depthwise_f(x, w, k, sw, sh):
    C, T, F = x.shape
    To, Fo = (T - k) // sw + 1, (F - k) // sh + 1
    out = np.zeros((C, To, Fo))
    wk = w.reshape(k * k, C)
    for tt in range(k):
        for ft in range(k):
            out += x[:, tt:tt + sw * (To - 1) + 1:sw, ft:ft + sh * (Fo - 1) + 1:sh] * wk[tt * k + ft][:, None, None]
    return out


def ladd_cnn(a, b):
    hi, lo = max(a, b), min(a, b)
    i = int(wrap32((hi - lo) % 2 ** 32)) >> 3
    return hi + LADD[i] if 0 <= i < 384 else hi


def scores_of(out, pri, outdim, softmax):
    res = []
    for row in out:
        y = [int(v) for v in row[:outdim]]
        if not softmax:
            res.append([int(sat(v * 256, -32768, 32767)) for v in y])
            continue
        m = max([0] + y)
        acc = -0x78000000
        for v in y:
            acc = ladd_cnn(acc, int(wrap32(v - m)))
        res.append([int(sat((int(wrap32(v - m - acc)) >> 2) + (int(pri[j]) >> 2), -32768, 32767))
                     for j, v in enumerate(y)])
    return res


def reference(L, meta, frames, fea, outdim, softmax):
    """Scores of every frame of one segment (after start or reset), in order."""
    n = len(frames)
    blocks = (33 + n + 8) // 8 + 1
    G = np.zeros((8 * blocks + 2, fea + 2), np.int64)
    G[33:33 + n, 1:fea + 1] = normalise(frames, meta["mean"], meta["var"])
    out = network(L, G, fea, outdim)
    return scores_of(out[32:32 + n], meta["pri"], outdim, softmax), out[32:32 + n], G


def run(model_bytes, frames, softmax, stride, script):
    with tempfile.TemporaryDirectory() as d:
        mp, fp = os.path.join(d, "m.bin"), os.path.join(d, "f.bin")
        with open(mp, "wb") as f:
            f.write(gen.block(model_bytes))
        frames.astype(np.int32).tofile(fp)
        p = subprocess.run([DRIVER, mp, fp, str(softmax), str(stride)] + script, capture_output=True, text=True,
                           cwd=d)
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


FEA, OUT = 24, 12
model, L, meta = gen.shufflenet_v2_fix(fea=FEA, outdim=OUT)
rng = np.random.default_rng(5)
frames = rng.integers(-20000, 20000, (60, FEA)).astype(np.int32)

# ---- rows: the first frame gives no score; 9 frames give 8, the first for frame 1 ----------------
r, _, err = run(model, frames, 1, 1, ["push1", "push7", "push1", "push3", "flush", "flush"])
expect(r.get("load") == 0 and r["start"] == [0], "model loads and starts: %s %s" % (r.get("load"), err[-300:]))
expect(r["marks"][0] == ("push1", 0), "first frame gives no score: %s" % r["marks"])
expect(r["marks"][1][1] == 0 and r["marks"][2][1] == 8, "frames 2-8 add nothing, frame 9 adds 8: %s" % r["marks"])
expect(r["marks"][4][1] == 12 and r["marks"][5][1] == 12, "12 frames and a flush give 12; a second flush none: %s"
       % r["marks"])
want, raw, G = reference(L, meta, frames[:12], FEA, OUT, True)
expect(r["scores"] == want, "scores bit for bit against the reference (first differing row %s)" % next(
    (i for i, (a, b) in enumerate(zip(r["scores"], want)) if a != b), None))
# Log-softmax plus prior: the exponentials of the score less the prior sum to about 1.
sums = [sum(np.exp((s - (int(p) >> 2)) / 256.0) for s, p in zip(row, meta["pri"])) for row in r["scores"]]
expect(all(abs(s - 1) < 0.03 for s in sums), "softmax rows sum to 1: %s" % sums[:3])
expect(len({tuple(s) for s in r["scores"]}) > 6, "scores vary from frame to frame")

# Dequantised float forward of the same network beside the integer one.
fl = float_network(L, G.astype(np.float64), FEA, OUT)[32:32 + 12]
ls = lambda v: v - np.log(np.exp(v).sum(axis=1, keepdims=True))  # noqa: E731
err_nats = np.abs(ls(raw[:, :OUT] / 1024.0) - ls(fl / 1024.0)).mean()
top1 = (raw[:, :OUT].argmax(1) == fl.argmax(1)).mean()
print("int8 against dequantised float: mean log-softmax error %.4f nats, top-1 agreement %.2f" % (err_nats, top1))

# ---- softmax off: the raw output times 256, saturated ---------------------------------------------
r, _, _ = run(model, frames, 0, 1, ["push12", "flush"])
want0, _, _ = reference(L, meta, frames[:12], FEA, OUT, False)
expect(r["scores"] == want0, "softmax off bit for bit")
expect(scores_of([[3]], [0], 1, False) == [[768]], "3 gives 768")

# ---- a flush with no waiting frame uses the last two frames as context ------------------------------
r, _, _ = run(model, frames, 1, 1, ["push9", "flush"])
want9, _, _ = reference(L, meta, frames[:9], FEA, OUT, True)
expect(len(r["scores"]) == 9 and r["scores"] == want9, "9 frames and a flush: %d scores, match %s" % (
    len(r["scores"]), r["scores"] == want9))

# ---- reset: a new warm-up; the padding of the flush is not read by the next segment -----------------
r, _, _ = run(model, frames, 1, 1, ["push13", "flush", "reset", "push1", "push8", "flush"])
seg2, _, _ = reference(L, meta, frames[13:22], FEA, OUT, True)
expect(r["marks"][1] == ("flush", 13), "first segment: %s" % r["marks"])
expect(r["marks"][3][1] == 13 and r["marks"][4][1] == 21, "after reset the warm-up drops 32 outputs again: %s"
       % r["marks"])
expect(r["scores"][13:] == seg2, "second segment scored from fresh history (rows %d)" % len(r["scores"][13:]))

# ---- stop and start again: nothing of the first run is left ---------------------------------------
r, _, _ = run(model, frames, 1, 1, ["push13", "restart", "push9", "flush"])
expect(r["start"] == [0, 0] and r["scores"][8:] == reference(L, meta, frames[13:22], FEA, OUT, True)[0],
       "after a restart: %s, %d scores" % (r["start"], len(r["scores"])))

# ---- stride 2: each network output answers two frames ---------------------------------------------
r, _, _ = run(model, frames, 1, 2, ["push18", "flush"])
expect(len(r["scores"]) == 18 and all(r["scores"][2 * i] == r["scores"][2 * i + 1] for i in range(9)),
       "stride 2 queues each row twice: %d" % len(r["scores"]))

# ---- a reader that does not read: the buffer keeps its bounds ---------------------------------------
r, out, err = run(model, frames, 1, 1, ["fill60", "flush"])
expect(len(r["scores"]) <= 60, "unread backlog: %d scores" % len(r["scores"]))

# ---- models that do not fit are refused at start ----------------------------------------------------
for extra, what in ((-1, "59 records"), (1, "61 records")):
    bad, _, _ = gen.shufflenet_v2_fix(fea=FEA, outdim=OUT, extra_layers=extra)
    r, _, err = run(bad, frames, 1, 1, ["push20", "flush"])
    expect(r["start"] == [50003] and not r["scores"], "%s: start %s, %d scores" % (what, r["start"], len(r["scores"])))

if failures:
    print("FAIL:\n  " + "\n  ".join(failures))
    sys.exit(1)
print("ok")

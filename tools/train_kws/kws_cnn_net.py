"""The wake-word model's int8 CNN (the engine's mlp_type 5 scorer) in numpy: its geometry, the integer
forward pass the engine computes and the float network it stands for. Used by train_kws_cnn.py (to
report the int8 model's accuracy) and by tests/check_cnn_resource.py (the reference the engine is held
to); written from the layer formulas, not from the engine's code.

The network runs in blocks of 8 frames over a window of 10 normalised rows (the block's 8 and the two
before it); the window's rows hold the 24 bands of a frame between one zero on each side:
  layer 0   3x3 over (time, bands), C0 channels               -> x0 [C0, 8, F]
  projection 2x2 stride 2 of x0, P channels                   -> p  [P, 4, F/2]
  pooling   2x2 of x0, leaky, two rows carried from the block before
  depthwise 3x3 stride 2 on both axes (features padded by 1)  -> d  [C0, 2, HO]
  pointwise C0 -> C1, leaky, one row carried                  -> v  [C1, 3, HO] (+ a zero column each side)
  grouped   1x1 in groups of 8, its output averaged with the projection map read as the same number of
            values in order, leaky, channel shuffle, max pooling in 2x2 windows -> a vector of K values
  transposed dense K -> D channels x 8 rows (one row per frame of the block)
  output    1x1 D -> OUT per row
Frame i of a segment lands in row 33 + i of the zero-padded row sequence and is scored by output row
32 + i (the decoder's 32 warm-up rows and one row of look-ahead); the leaky activation is x for x >= 0,
x / 8 below (an arithmetic shift by 3 in int8)."""
import numpy as np

F = 24          # bands of a frame the network reads (the first 24 values of the engine's frame)
C0, P, C1, GROUP, D = 16, 16, 32, 8, 32
HO = (F // 2 + 2 - 3) // 2 + 1          # depthwise output features
GW = HO + 2                              # grouped layer's width (padded by one on each side)
POOL_T, POOL_F = ((0, 2), (2, 3)), ((0, 2), (3, 5), (6, 8))  # the last pooling's windows
K = C1 * len(POOL_T) * len(POOL_F)
S_IN = 2048    # normalised inputs are int16 at this many steps per standard deviation
FEA_SCALE = 16384  # the engine's feature values per unit of the trainer's (kws_fea_dump) values
LEAD = 33       # zero rows before a segment's first frame
assert P * 4 * (F // 2) >= C1 * 3 * GW, "the projection map must cover the grouped layer's"

FLOAT_NAMES = ["w0", "b0", "wp", "bp", "w1", "b1", "w2", "b2", "w3", "b3", "wd", "bd", "wo", "bo"]
FLOAT_SHAPES = {"w0": (C0, 3, 3), "b0": (C0,), "wp": (P, C0, 2, 2), "bp": (P,), "w1": (C0, 3, 3), "b1": (C0,),
                "w2": (C1, C0), "b2": (C1,), "w3": (C1, GROUP), "b3": (C1,), "wd": (D * 8, K), "bd": (D,)}


def rows_of(frames_norm):
    """The zero-padded row sequence of a segment (frames already normalised) and its block count."""
    n = len(frames_norm)
    blocks = (LEAD + n + 8) // 8 + 1
    G = np.zeros((8 * blocks + 2, F + 2), frames_norm.dtype)
    G[LEAD:LEAD + n, 1:F + 1] = frames_norm[:, :F]
    return G, blocks


# ---- integer arithmetic ---------------------------------------------------------------------------
def wrap32(x):
    return ((np.asarray(x, np.int64) + 2 ** 31) % 2 ** 32) - 2 ** 31


def trunc16(x):
    return ((np.asarray(x, np.int64) + 2 ** 15) % 2 ** 16) - 2 ** 15


def sat(x, lo, hi):
    return np.clip(np.asarray(x, np.int64), lo, hi)


def sat16(x):
    return sat(x, -32768, 32767)


def leaky_int(x):
    return np.where(x >= 0, x, x >> 3)


def normalise_int(frames_int, mean, var):
    """The engine's int16 normalisation of int32 feature frames."""
    return trunc16(wrap32(wrap32(frames_int.astype(np.int64) - mean) * var) >> 13)


def _requant(acc, qw, bias, qb):
    return sat(wrap32(acc * qw + bias) >> qb, -128, 127)


def _pool_max(x, tw, fw):
    C = x.shape[0]
    out = np.empty((C, len(tw), len(fw)), x.dtype)
    for i, (t0, t1) in enumerate(tw):
        for j, (f0, f1) in enumerate(fw):
            out[:, i, j] = x[:, t0:t1, f0:f1].reshape(C, -1).max(axis=1)
    return out


def int_forward(m, G):
    """Int32 network outputs (Q20) of every row of the row sequence G (int16 normalised rows), block by
    block with the carried rows. m: the integer model (dict of numpy arrays, natural layouts)."""
    qw, qb, qo = m["qweight"], m["qbias"], m["qout"]
    nb = (len(G) - 2) // 8
    hist0 = np.zeros((C0, 2, F // 2), np.int64)
    hist2 = np.zeros((C1, 1, HO), np.int64)
    inv = np.argsort(m["table"])
    out = []
    w0 = m["w0"].astype(np.int64)
    for b in range(nb):
        win = G[8 * b:8 * b + 10].astype(np.int64)
        acc = np.zeros((C0, 8, F), np.int64)
        for tt in range(3):
            for ft in range(3):
                acc += win[None, tt:tt + 8, ft:ft + F] * w0[:, tt, ft][:, None, None]
        acc = wrap32(acc)
        x0 = sat(wrap32(wrap32((acc >> qw[0]) + m["b0"][:, None, None]) * qo[0]) >> qb[0], -128, 127)
        # Projection: int16 sums, saturated after every product, inputs in (channel, time, feature) order.
        a = np.zeros((P, 4, F // 2), np.int64)
        wp = m["wp"].astype(np.int64)
        for c in range(C0):
            for tt in range(2):
                for ft in range(2):
                    a = sat16(a + x0[c, tt::2, ft::2][None] * wp[:, c, tt, ft][:, None, None])
        p8 = _requant(a, qw[1], m["bp"][:, None, None], qb[1])
        pooled = leaky_int(x0.reshape(C0, 4, 2, F // 2, 2).max(axis=(2, 4)))
        rows = np.concatenate([hist0, pooled], axis=1)
        hist0 = rows[:, -2:]
        rp = np.pad(rows, ((0, 0), (0, 0), (1, 1)))
        w1 = m["w1"].astype(np.int64)
        d = np.zeros((C0, 2, HO), np.int64)
        for tt in range(3):
            for ft in range(3):
                d = sat16(d + rp[:, tt:tt + 3:2, ft:ft + 2 * (HO - 1) + 1:2] * w1[:, tt, ft][:, None, None])
        d8 = _requant(d, qw[2], m["b1"][:, None, None], qb[2])
        w2 = m["w2"].astype(np.int64)
        pw = np.zeros((C1, 2, HO), np.int64)
        for c in range(C0):
            pw = sat16(pw + d8[c][None] * w2[:, c][:, None, None])
        v = leaky_int(sat(trunc16(wrap32(pw * qw[3] + m["b2"][:, None, None]) >> qb[3]), -128, 127))
        rows2 = np.concatenate([hist2, v], axis=1)
        hist2 = rows2[:, -1:]
        g_in = np.pad(rows2, ((0, 0), (0, 0), (1, 1)))
        w3 = m["w3"].astype(np.int64)  # [out, input within its group]
        g = np.zeros((C1, 3, GW), np.int64)
        for o in range(C1):
            base = o // GROUP * GROUP
            acc = np.zeros((3, GW), np.int64)
            for k in range(0, GROUP, 2):
                acc = sat16(acc + sat16(g_in[base + k] * w3[o, k] + g_in[base + k + 1] * w3[o, k + 1]))
            g[o] = acc
        g8 = _requant(g, qw[4], m["b3"][:, None, None], qb[4])
        s = g8.reshape(-1) + p8.reshape(-1)[:g8.size]
        r = leaky_int(sat(np.where(s >= 0, s // 2, -((-s) // 2)), -128, 127)).reshape(g8.shape)
        vec = _pool_max(r[inv], POOL_T, POOL_F).reshape(-1)
        wd = m["wd"].astype(np.int64)  # [channel * 8 + row, K]
        a = np.zeros(D * 8, np.int64)
        for k in range(K):
            a = sat16(a + vec[k] * wd[:, k])
        a = a.reshape(D, 8)
        xa = a >> qw[5] if qw[5] >= 1 else a << -qw[5]
        dec = np.clip(wrap32(wrap32(xa + m["bd"][:, None]) * qo[5]) >> qb[5], -127, 127)
        wo = m["wo"].astype(np.int64)  # [OUT, D]
        for t in range(8):
            acc = np.zeros(wo.shape[0], np.int64)
            for k in range(D):
                acc = sat16(acc + dec[k, t] * wo[:, k])
            out.append(wrap32(wrap32((acc >> qw[6]) + m["bo"]) * qo[6]) >> qb[6])
    return np.array(out)


# ---- the float network ----------------------------------------------------------------------------
def leaky(x):
    return np.where(x >= 0, x, x / 8.0)


def float_forward(w, G):
    """Logits of every row of the float row sequence G (normalised rows in standard deviations)."""
    nb = (len(G) - 2) // 8
    T = 8 * nb
    x0 = np.zeros((C0, T, F))
    for tt in range(3):
        for ft in range(3):
            x0 += G[None, tt:tt + T, ft:ft + F] * w["w0"][:, tt, ft][:, None, None]
    x0 += w["b0"][:, None, None]
    x0r = x0.reshape(C0, T // 2, 2, F // 2, 2)
    p = np.einsum("qcij,cTiFj->qTF", w["wp"], x0r) + w["bp"][:, None, None]
    rp = np.pad(leaky(x0r.max(axis=(2, 4))), ((0, 0), (2, 0), (1, 1)))
    d = np.zeros((C0, T // 4, HO))
    for tt in range(3):
        for ft in range(3):
            d += rp[:, tt:tt + T // 2 - 1:2, ft:ft + 2 * (HO - 1) + 1:2] * w["w1"][:, tt, ft][:, None, None]
    d += w["b1"][:, None, None]
    v = leaky(np.einsum("oc,cth->oth", w["w2"], d) + w["b2"][:, None, None])
    vp = np.pad(v, ((0, 0), (1, 0), (1, 1)))
    idx = 2 * np.arange(nb)[:, None] + np.arange(3)[None, :]
    gb = vp[:, idx].reshape(C1 // GROUP, GROUP, nb, 3, GW)
    g = np.einsum("goi,gibtw->bgotw", w["w3"].reshape(C1 // GROUP, GROUP, GROUP), gb).reshape(nb, C1, 3, GW)
    g += w["b3"][None, :, None, None]
    pb = p.reshape(P, nb, 4, F // 2).transpose(1, 0, 2, 3).reshape(nb, -1)[:, :C1 * 3 * GW].reshape(nb, C1, 3, GW)
    r = leaky((g + pb) / 2)[:, np.argsort(w["table"])]
    vec = np.stack([np.stack([r[:, :, t0:t1, f0:f1].max(axis=(2, 3)) for f0, f1 in POOL_F], -1)
                    for t0, t1 in POOL_T], -2).reshape(nb, K)
    dec = (vec @ w["wd"].T).reshape(nb, D, 8) + w["bd"][None, :, None]
    return (np.einsum("od,bdt->bto", w["wo"], dec) + w["bo"]).reshape(nb * 8, -1)

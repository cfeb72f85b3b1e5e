#!/usr/bin/python3
"""Reference check of the suppression network's forward pass.

Writes a synthetic model with the model writer, reads it back with a parser of its own, runs the
network in numpy (float32 arithmetic in the same order as the product code where rounding matters,
exact integer products and accumulators) and compares with the C++ network run by the driver:
every FSMN memory row must be identical, the output bands equal to float32 rounding of the sigmoid.

usage: ref_nn_forward.py <nn_model_writer> <ref_nn_forward_driver> <work dir>
"""
import os
import struct
import subprocess
import sys

import numpy as np

F32 = np.float32
ACT = F32(15.875)
ACT_MIN, ACT_MAX = F32(-8.0), F32(7.9375)
ELEM = {0: np.int8, 1: np.uint8, 2: np.int16, 3: np.uint16, 4: np.int32, 5: np.uint32, 6: np.int64,
        7: np.uint64, 8: np.float32, 9: np.float64}
MEM_ROWS, MEM_WIDTH = 21, 256
CHANNELS, FRAMES = 2, 25


def parse_model(blob):
    """Record list: name, kind, in, out, params {type: (array, scale)} with references resolved."""
    layers, off = [], 0
    while off < len(blob):
        kind, = struct.unpack_from("<i", blob, off + 8)
        name = blob[off + 12:off + 44].split(b"\0")[0].decode()
        din, dout, n = struct.unpack_from("<3i", blob, off + 44)
        types = struct.unpack_from("<8i", blob, off + 56)
        codes = struct.unpack_from("<8i", blob, off + 88)
        counts = struct.unpack_from("<8i", blob, off + 120)
        scales = struct.unpack_from("<8f", blob, off + 152)
        size, = struct.unpack_from("<i", blob, off + 184)
        payload = blob[off + 188:off + 188 + size]
        params, at = {}, 0
        for i in range(n):
            dt = np.dtype(ELEM[codes[i]]).newbyteorder("<")
            arr = np.frombuffer(payload, dtype=dt, count=counts[i], offset=at)
            params[types[i]] = (arr, F32(scales[i]), codes[i], counts[i])
            at += counts[i] * dt.itemsize
        layers.append({"name": name, "kind": kind, "in": din, "out": dout, "params": params})
        off += 188 + size
    for l in layers:
        w = l["params"].get(0)
        if w is not None and w[3] == 1:
            ref = struct.unpack("<i", w[0].tobytes()[:4])[0]
            l["params"][0] = (layers[ref]["params"][0][0], w[1], w[2], w[3])
    return {l["name"]: l for l in layers}


def clip(x, lo, hi):
    return np.minimum(np.maximum(x, lo), hi).astype(F32)


def quant8(x):
    v = (x * ACT).astype(F32)
    r = np.where(v > 0, np.trunc(v + F32(0.5)), np.trunc(v - F32(0.5)))
    return (r.astype(np.int64) & 0xFF).astype(np.uint8).view(np.int8)


def groups(l):
    return int(l["params"][6][0][0])


def bias_of(l):
    b = l["params"].get(1)
    return None if b is None else b[0].astype(F32)


def grouped(x, w, I, O, G):
    """Exact per-group products (int64 for integers, float64 for the exact float sums)."""
    gi, go = I // G, O // G
    wide = np.int64 if np.issubdtype(x.dtype, np.integer) else np.float64
    w = w[:O * gi].astype(wide).reshape(G, go, gi)
    xs = x.astype(wide).reshape(G, gi)
    return np.einsum("goi,gi->go", w, xs).reshape(O)


def cnn_i16(l, x):
    I, O, G = l["in"], l["out"], groups(l)
    w, s_w = l["params"][0][0], l["params"][0][1]
    acc = grouped(x, w, I, O, G).astype(F32)  # inputs on a 1/16 grid: exact in float32
    gi, go = I // G, O // G
    b = bias_of(l)
    if gi > 7 and go > 3 and gi % 8 == 0 and go % 2 == 0 and O % 16 == 0:
        y = (acc * (F32(1) / (F32(1) * s_w))).astype(F32)
    else:
        y = (acc / (F32(1) * s_w)).astype(F32)
    return y if b is None else (y + b[:O]).astype(F32)


def cnn_i8(l, x):
    I, O, G = l["in"], l["out"], groups(l)
    w, s_w = l["params"][0][0], l["params"][0][1]
    acc = grouped(quant8(x[:I]), w, I, O, G).astype(F32)
    gi, go = I // G, O // G
    b = bias_of(l)
    if gi % 8 == 0 and go % 4 == 0:
        y = (acc * (F32(1) / (ACT * s_w))).astype(F32)
    else:
        y = (acc / (ACT * s_w)).astype(F32)
    return y if b is None else (y + b[:O]).astype(F32)


def fsmn(l, mem, n):
    coef, s_w = l["params"][0][0].reshape(-1, MEM_WIDTH), l["params"][0][1]
    pos, k = n % MEM_ROWS, min(n + 1, MEM_ROWS)
    acc = np.zeros(MEM_WIDTH, np.int64)
    for j in range(k):
        acc += mem[(pos - k + 1 + j) % MEM_ROWS].astype(np.int64) * coef[MEM_ROWS - k + j].astype(np.int64)
    return (acc.astype(F32) * (F32(1) / (s_w * ACT))).astype(F32)


def bn(l, x):
    return (x * l["params"][2][0][:MEM_WIDTH] + l["params"][5][0][:MEM_WIDTH]).astype(F32)


def block(net, b, x, mem, n, first):
    """One network block from its P1 layer on; returns the block output and the FSMN output."""
    pre = "Block%d_" % b
    x = clip(cnn_i8(net[pre + "P1"], x), ACT_MIN, ACT_MAX)
    c = clip(cnn_i8(net[pre + "cross"], x), ACT_MIN, ACT_MAX)
    s1 = c.copy()
    mem[n % MEM_ROWS] = quant8(np.maximum(c, F32(0)))
    f = fsmn(net[pre + "gcnn1"], mem, n)
    return s1, f


def forward(net, feats, state):
    n = state["n"]
    mems = state["mem"]
    d = net["Block1_dnn1"]["out"]
    y = np.concatenate([clip(cnn_i16(net["Block1_dnn1"], feats[256 * k:256 * (k + 1)]), F32(0), ACT_MAX)
                        for k in range(2)])
    s1, f1 = block(net, 1, y, mems[0], n, True)
    s2 = f1.copy()
    y = clip(bn(net["Block1_gcnn1_add_bn"], (f1 + s1).astype(F32)), ACT_MIN, ACT_MAX)

    x = clip(cnn_i8(net["Block2_dnn1"], y), F32(0), ACT_MAX)
    s1, f = block(net, 2, x, mems[1], n, False)
    x = clip(bn(net["Block2_gcnn1_add_bn"], (f + s1).astype(F32)), ACT_MIN, ACT_MAX)

    y = clip(cnn_i8(net["Block3_dnn1"], x), F32(0), ACT_MAX)
    s1, f = block(net, 3, y, mems[2], n, False)
    skip = (s2 + s1).astype(F32)
    y = clip(bn(net["Block3_gcnn1_add_bn"], (f + skip).astype(F32)), ACT_MIN, ACT_MAX)

    x = clip(cnn_i8(net["G3_MSE_dnn1"], y), F32(0), ACT_MAX)
    y = clip(cnn_i8(net["G3_MSE_dnn2"], x), F32(0), ACT_MAX)
    out = cnn_i8(net["G3_cnn_out"], y)
    state["n"] = n + 1
    assert d * 2 <= 25600
    return (F32(1) / (F32(1) + np.exp(-out))).astype(F32)


def main():
    writer, driver, work = sys.argv[1:4]
    os.makedirs(work, exist_ok=True)
    model = os.path.join(work, "model.bin")
    feats_path = os.path.join(work, "features.f32")
    out_path = os.path.join(work, "driver.bin")
    subprocess.run([writer, model, "3"], check=True)
    with open(model, "rb") as f:
        net = parse_model(f.read())

    rng = np.random.default_rng(11)
    # Features on a 1/16 grid in [-4, 4): the first layer's float sums are exact in any order.
    feats = (np.round(rng.uniform(-4, 4, (FRAMES, CHANNELS, 512)) * 16) / 16).astype(F32)
    feats.tofile(feats_path)
    subprocess.run([driver, model, feats_path, out_path, str(CHANNELS), str(FRAMES)], check=True)
    raw = np.fromfile(out_path, dtype=np.uint8)
    rec = 256 * 4 + 3 * MEM_WIDTH
    assert raw.size == FRAMES * CHANNELS * rec, raw.size

    states = [{"n": 0, "mem": [np.zeros((MEM_ROWS, MEM_WIDTH), np.int8) for _ in range(3)]}
              for _ in range(CHANNELS)]
    worst, failures, nonzero = 0.0, 0, 0
    for t in range(FRAMES):
        for c in range(CHANNELS):
            r = raw[(t * CHANNELS + c) * rec:(t * CHANNELS + c + 1) * rec]
            got_out = r[:1024].view(F32)
            got_mem = r[1024:].view(np.int8).reshape(3, MEM_WIDTH)
            pos = states[c]["n"] % MEM_ROWS
            ref_out = forward(net, feats[t, c], states[c])
            for b in range(3):
                if not np.array_equal(got_mem[b], states[c]["mem"][b][pos]):
                    failures += 1
                    print("frame %d channel %d block %d: memory row differs in %d values"
                          % (t, c, b + 1, np.count_nonzero(got_mem[b] != states[c]["mem"][b][pos])))
                nonzero += np.count_nonzero(got_mem[b])
            worst = max(worst, float(np.max(np.abs(got_out.astype(np.float64) - ref_out))))
            spread = float(np.std(ref_out))
            if spread < 0.01:
                failures += 1
                print("frame %d channel %d: reference output is flat (std %g)" % (t, c, spread))
    print("largest output difference %.3g; non-zero memory values %d of %d"
          % (worst, nonzero, FRAMES * CHANNELS * 3 * MEM_WIDTH))
    if worst > 2e-6:
        failures += 1
        print("output bands differ beyond float32 rounding of the sigmoid")
    if nonzero < FRAMES * CHANNELS * 3 * MEM_WIDTH // 10:
        failures += 1
        print("memory rows are almost all zero: the check would prove little")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

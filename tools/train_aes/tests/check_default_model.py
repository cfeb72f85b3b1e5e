#!/usr/bin/python3
"""The shipped neural model: it loads, the C++ network runs it exactly as an independent numpy
forward pass does, and on held-out scenes of the training recipe (seeds the trainer never reads,
with the recipe's synthetic speech) its gains meet the model's quality figures with margin.

Inputs and targets come from aes_dump (the engine's own step-2 inputs); the gains from the C++
network (ref_nn_forward_driver) and, for the first scene, from the numpy reference of
board/cae/nn/tests/ref_nn_forward.py.

usage: check_default_model.py <aes_dump> <ref_nn_forward_driver> <model blob> <work dir>
"""
import os
import struct
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "board", "cae", "nn", "tests"))
import ref_nn_forward as ref  # noqa: E402

F32 = np.float32
BANDS = 128
SCENES = (2001, 2002, 2003, 2004)  # held out: the trainer's test seeds
SECONDS = 12
# Quality figures of the shipped model on these scenes, with margin (measured values are printed).
# Measured when the model was committed: -8.7 dB, -3.2 dB, 0.072; an untrained network gives -6.0 dB,
# -6.0 dB, 0.22.
MAX_ECHO_ONLY_DB = -7.0        # energy left in bands where the talker is absent
MIN_TALKER_KEPT_DB = -4.2      # energy kept in bands the talker dominates
MAX_MASK_ERROR = 0.09          # mean square error of the gains against the targets
NUMPY_FRAMES = 40              # pairs of the first scene the numpy network runs (it is slow)


def read_dump(path):
    with open(path, "rb") as f:
        blob = f.read()
    magic, version, pairs, channels = struct.unpack_from("<4i", blob, 0)
    assert magic == 0x44534541 and version == 1, "not a dump"
    rec = 1 + channels * (512 + 4 * BANDS)
    data = np.frombuffer(blob, dtype="<f4", offset=272, count=pairs * rec).reshape(pairs, rec)
    ran = data[:, 0].copy().view(np.int32) == 1
    return ran, data[:, 1:].reshape(pairs, channels, 512 + 4 * BANDS)


def normalise(raw, net):
    other = net["Other"]["params"]
    mean, scale = other[3][0].astype(F32), other[7][0].astype(F32)
    x = raw.reshape(raw.shape[:-1] + (2, 256)).astype(F32)
    x = ((x - mean).astype(F32) * scale).astype(F32)
    x[..., [0, 1, 128, 129]] = 0.0
    return x.reshape(raw.shape)


def main():
    dump, driver, model, work = sys.argv[1:5]
    os.makedirs(work, exist_ok=True)
    with open(model, "rb") as f:
        net = ref.parse_model(f.read())
    failures = 0
    e_in = e_out = t_in = t_out = 0.0
    mse, count = 0.0, 0
    for i, seed in enumerate(SCENES):
        path = os.path.join(work, "scene_%d.bin" % seed)
        subprocess.run([dump, path, str(seed), str(SECONDS)], check=True, stdout=subprocess.DEVNULL)
        ran, ch = read_dump(path)
        channels = ch.shape[1]
        raw = ch[ran]  # [frames, channels, ...]: the pairs the network ran on, in order
        frames = raw.shape[0]
        feats = normalise(raw[:, :, :512], net)
        feats_path = os.path.join(work, "features_%d.f32" % seed)
        out_path = os.path.join(work, "gains_%d.bin" % seed)
        feats.astype(F32).tofile(feats_path)
        subprocess.run([driver, model, feats_path, out_path, str(channels), str(frames)], check=True)
        out = np.fromfile(out_path, dtype=np.uint8).reshape(frames, channels, 1024 + 3 * 256)
        gains = out[:, :, :1024].copy().view(F32)
        if i == 0:
            states = [{"n": 0, "mem": [np.zeros((ref.MEM_ROWS, ref.MEM_WIDTH), np.int8) for _ in range(3)]}
                      for _ in range(channels)]
            worst, rows = 0.0, 0
            for t in range(min(frames, NUMPY_FRAMES)):
                for c in range(channels):
                    pos = states[c]["n"] % ref.MEM_ROWS
                    g = ref.forward(net, feats[t, c], states[c])
                    worst = max(worst, float(np.max(np.abs(g.astype(np.float64) - gains[t, c]))))
                    mem = out[t, c, 1024:].view(np.int8).reshape(3, 256)
                    rows += sum(not np.array_equal(mem[b], states[c]["mem"][b][pos]) for b in range(3))
            print("scene %d: numpy against C++: largest gain difference %.3g, memory rows differing %d"
                  % (seed, worst, rows))
            if worst > 2e-6 or rows:
                failures += 1
                print("FAIL: the C++ network does not run the shipped model as the reference does")
        g = gains.astype(np.float64)
        ym = raw[:, :, 512:768].astype(np.float64)
        yt = raw[:, :, 768:1024].astype(np.float64)
        target = np.clip(np.sqrt(yt / (ym + 1e-3)), 0.0, 1.0)
        mse += float(np.mean((g - target) ** 2))
        count += 1
        absent = yt < 1e-4 * (ym + 1.0)
        e_in += ym[absent].sum()
        e_out += (g[absent] ** 2 * ym[absent]).sum()
        dom = yt > 0.8 * ym
        t_in += yt[dom].sum()
        t_out += (g[dom] ** 2 * yt[dom]).sum()
    echo = 10 * np.log10(e_out / e_in)
    kept = 10 * np.log10(t_out / t_in)
    mse /= count
    print("held-out scenes %s: echo-only bands %.1f dB (limit %.1f), talker-dominated bands %.2f dB "
          "(limit %.1f), gain error %.4f (limit %.3f)" % (SCENES, echo, MAX_ECHO_ONLY_DB, kept, MIN_TALKER_KEPT_DB,
                                                          mse, MAX_MASK_ERROR))
    if echo > MAX_ECHO_ONLY_DB:
        failures += 1
        print("FAIL: too much echo left")
    if kept < MIN_TALKER_KEPT_DB:
        failures += 1
        print("FAIL: too much of the talker removed")
    if mse > MAX_MASK_ERROR:
        failures += 1
        print("FAIL: gains too far from the targets")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""The second-pass confidence check against numpy: the exponential table (e^(-15 + k/10) to six
decimals with its three listed deviations), and random one- and two-layer int8 networks written by
tools/gen_ivw_res as "MLP_RES_DNN_DECCONFIDENCE_FIX", loaded by the keyword loader and run by the
keyword-line decoder on random score frames: the dumped input (per-dimension maxima over the span),
the integer logits, the probabilities and the answer are recomputed here from the formulas."""
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

DRIVER = sys.argv.pop(1) if len(sys.argv) > 2 else None
GEN_DIR = sys.argv.pop(1) if len(sys.argv) > 1 else None
sys.path.insert(0, GEN_DIR or '.')
import gen_ivw_res as gen  # noqa: E402

DEVIATIONS = (129, 140, 143)


def table():
    t = [round(float(np.exp(-15 + k / 10.0)), 6) for k in range(151)]
    for k in DEVIATIONS:
        t[k] = round(t[k] + 1e-6, 6)
    return t


def clamp(v, lo, hi):
    return max(lo, min(hi, v))


def wrap32(v):
    return (int(v) + 2 ** 31) % 2 ** 32 - 2 ** 31


def shl_sat(v, s):
    if s <= 0:
        return clamp(int(v) >> min(-s, 62), -2 ** 31, 2 ** 31 - 1)
    if v == 0:
        return 0
    return clamp(int(v) << min(s, 40), -2 ** 31, 2 ** 31 - 1)


def reference(layers, mean, var, mq, vq, thresh, frames, duration):
    """layers: list of (W int8 [out, in], bias int32 [out], (wq2, wq3), (bq2, bq3))."""
    span = np.array(frames[len(frames) - duration - 1:], dtype=np.int64)
    x = span.max(axis=0)
    s_in = mq[0] - mq[1]
    s_out = layers[0][2][1] - (vq[0] + vq[1])
    h = []
    for j, xv in enumerate(x):
        v = shl_sat(xv, s_in)
        v = wrap32(v - int(mean[j]))
        v = wrap32(v * int(var[j]))
        v = shl_sat(v, s_out)
        h.append(clamp(clamp(v, -32768, 32767), -128, 127))
    for li, (w, b, wq, bq) in enumerate(layers):
        q_prod, q_bias, q_out = wq[0] + wq[1], bq[0], bq[1]
        acc = [wrap32(int(np.dot(w[r].astype(np.int64), np.array(h, dtype=np.int64)))) for r in range(w.shape[0])]
        if li < len(layers) - 1:
            h = [min(max(shl_sat(a, q_bias - q_prod) + int(b[r]), 0) >> (q_bias - q_out), 127)
                 for r, a in enumerate(acc)]
        else:
            z = [clamp((shl_sat(a, q_bias - q_prod) + int(b[r])) >> q_bias, -2 ** 31, 2 ** 31 - 1)
                 for r, a in enumerate(acc)]
    tab = np.array(table(), dtype=np.float32)
    m = max(z)
    e = []
    for zi in z:
        d = np.float32(zi - m)
        k = 0 if d <= np.float32(-15) else int((d + np.float32(15)) * np.float32(10) + np.float32(0.5))
        e.append(tab[k])
    e = np.array(e, dtype=np.float32)
    s = np.float32(0)
    for v in e:
        s = np.float32(s + v)
    p = e / s
    return [int(v) for v in x], z, p, int(p[1] <= np.float32(thresh))


def network(rng, n, nlayers):
    dims = [n] + [int(rng.integers(2, n + 1)) for _ in range(nlayers - 1)] + [int(rng.integers(2, n + 1))]
    layers, variables = [], []
    for li in range(nlayers):
        w = rng.integers(-128, 128, (dims[li + 1], dims[li])).astype(np.int8)
        b = rng.integers(-20000, 20000, dims[li + 1]).astype(np.int32)
        wq = (int(rng.integers(3, 7)), int(rng.integers(0, 3)) if li == 0 else 2)
        bq = (int(rng.integers(wq[0] + wq[1], wq[0] + wq[1] + 3)), 2)
        layers.append((w, b, wq, bq))
        variables += [gen.Var('layer%d_weight' % (li + 1), w, 'char', quant=(0, 0) + wq),
                      gen.Var('layer%d_bias' % (li + 1), b.reshape(1, -1), 'int', quant=(0, 0) + bq)]
    mean = rng.integers(-8000, 8000, n).astype(np.int32)
    var = rng.integers(0, 4096, n).astype(np.int32)
    mq, vq = (10, 8), (12, int(rng.integers(6, 10)))
    variables += [gen.Var('mean', mean, 'int', quant=(0, 0) + mq), gen.Var('var', var, 'int', quant=(0, 0) + vq)]
    return layers, mean, var, mq, vq, variables


def run(container, n, duration, frames, keyword='hi'):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, 'kw.bin')
        with open(path, 'wb') as f:
            f.write(container)
        p = subprocess.run([DRIVER, 'run', path, str(n), str(duration), keyword], cwd=d, capture_output=True,
                           text=True, timeout=60, input=''.join(' '.join(str(v) for v in fr) + '\n' for fr in frames))
        assert p.returncode == 0, p.stdout + p.stderr
        names = os.listdir(os.path.join(d, 'posterior_probability')) if os.path.isdir(
            os.path.join(d, 'posterior_probability')) else []
        dumped = None
        if names:
            with open(os.path.join(d, 'posterior_probability', names[0])) as f:
                dumped = f.read()
    out = {}
    for line in p.stdout.splitlines():
        w = line.split()
        out[w[0]] = w[1:]
    return out, names, dumped


class Confidence(unittest.TestCase):
    def test_table_matches_numpy(self):
        p = subprocess.run([DRIVER, 'table'], capture_output=True, text=True, check=True)
        got = p.stdout.split()
        want = ['%.6f' % v for v in table()]
        self.assertEqual(len(got), 151)
        self.assertEqual(got, want)
        # The three deviations are one unit above the correctly rounded value; the anchors.
        for k in DEVIATIONS:
            self.assertEqual(round(float(got[k]) - round(float(np.exp(-15 + k / 10.0)), 6), 6), 1e-6)
        self.assertEqual(got[:5], ['0.000000'] * 5)
        self.assertEqual([got[5], got[100], got[140], got[150]], ['0.000001', '0.006738', '0.367880', '1.000000'])

    def test_networks_against_numpy(self):
        text = gen.keyword_line([0, 1], 300, 'hi', 1)
        answers = set()
        for seed in range(24):
            rng = np.random.default_rng(seed)
            n = int(rng.integers(2, 13))
            nlayers = 1 + seed % 2
            layers, mean, var, mq, vq, variables = network(rng, n, nlayers)
            thresh = '%.3f' % rng.uniform(0.05, 0.95)
            model = gen.model_file('MLP_RES_DNN_DECCONFIDENCE_FIX', variables,
                                   [('thresh', thresh), ('keyword0', 'hi')])
            container = gen.keyword_container(text, gen.confidence_model_file(model))
            frames = rng.integers(-3000, 1, (int(rng.integers(20, 40)), n)).tolist()
            duration = int(rng.integers(0, 20))
            out, names, dumped = run(container, n, duration, frames)
            self.assertEqual(out['ret'], ['0'])
            self.assertEqual(out['gathered'], ['1'], seed)
            x, z, p, answer = reference(layers, mean, var, mq, vq, thresh, frames, duration)
            self.assertEqual(names, ['utt_start7_duration%d_resId1_resIndex0_max_fea_state.txt' % duration])
            self.assertEqual(dumped, ' '.join(str(v) for v in x), seed)
            self.assertEqual([int(v) for v in out['logits']], z, seed)
            np.testing.assert_allclose([float(v) for v in out['p']], p, rtol=1e-6, err_msg=str(seed))
            self.assertEqual(int(out['answer'][0]), answer, seed)
            answers.add(answer)
        self.assertEqual(answers, {0, 1})  # both decisions are exercised


if __name__ == '__main__':
    unittest.main(verbosity=2)

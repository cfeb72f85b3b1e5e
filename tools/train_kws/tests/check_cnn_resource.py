#!/usr/bin/python3
"""The shipped int8 CNN wake-word model (kws_cnn.weights), written by gen_ivw_res.py speech scorer=cnn,
loaded by the engine's real loader and scored by its mlp_type 5 scorer (ivw_cnn_fix_driver), against
numpy references written from the layer formulas (tools/train_kws/kws_cnn_net.py):
  - the integer network and the engine's fixed-point log-softmax: every score bit for bit;
  - the float network the integers stand for: the scores within the quantisation error.
The frames are speech-like: smooth random tracks around the model's own feature means.

  check_cnn_resource.py DRIVER GEN_IVW_RES_DIR LADD_TABLES_DIR [MODEL_DIR]"""
import os
import subprocess
import sys
import tempfile

import numpy as np

sys.dont_write_bytecode = True
DRIVER = os.path.abspath(sys.argv[1])
sys.path.insert(0, sys.argv[2])
sys.path.insert(0, sys.argv[3])
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
MODEL_DIR = sys.argv[4] if len(sys.argv) > 4 else os.path.join(HERE, "..", "model")
import gen_ivw_ladd_tables as ladd  # noqa: E402
import gen_ivw_res as gen  # noqa: E402
import kws_cnn_net as net  # noqa: E402

failures = []
LADD = ladd.cnn_table()


def expect(ok, what):
    if not ok:
        failures.append(what)


def natural(geo, fl, q):
    """The float and integer models in kws_cnn_net's layouts."""
    shapes = dict(net.FLOAT_SHAPES, wo=(geo["out"], net.D), bo=(geo["out"],))
    w = {k: fl[k].reshape(shapes[k]) for k in net.FLOAT_NAMES}
    m = {k: q[k].reshape(shapes[k]) for k in net.FLOAT_NAMES}
    for k in ("mean", "var", "pri", "qweight", "qbias", "qout", "table"):
        m[k] = q[k]
    w["table"] = q["table"]
    return w, m


def ladd_cnn(a, b):
    hi, lo = max(a, b), min(a, b)
    i = int(net.wrap32((hi - lo) % 2 ** 32)) >> 3
    return hi + LADD[i] if 0 <= i < 384 else hi


def int_scores(out, pri):
    """The engine's scores of Q20 network outputs: fixed-point log-softmax (1/256 nats) plus prior / 4."""
    res = []
    for row in out:
        y = [int(v) >> 10 for v in row]
        mx = max([0] + y)
        acc = -0x78000000
        for v in y:
            acc = ladd_cnn(acc, int(net.wrap32(v - mx)))
        res.append([int(net.sat((int(net.wrap32(v - mx - acc)) >> 2) + (int(p) >> 2), -32768, 32767))
                    for v, p in zip(y, pri)])
    return np.array(res)


def run(model_path, frames):
    with tempfile.TemporaryDirectory() as d:
        fp = os.path.join(d, "f.bin")
        frames.astype(np.int32).tofile(fp)
        p = subprocess.run([DRIVER, model_path, fp, "1", "1", "push%d" % len(frames), "flush"], capture_output=True,
                           text=True, cwd=d, env=dict(os.environ, CNN_FIX_MLP_TYPE="5"))
    expect(p.returncode == 0 and "Sanitizer" not in p.stderr and "runtime error" not in p.stderr,
           "driver: %d %s" % (p.returncode, p.stderr[-400:]))
    head = [l.split() for l in p.stdout.splitlines() if l.startswith(("load", "start"))]
    scores = [[int(v) for v in l.split()[2:]] for l in p.stdout.splitlines() if l.startswith("score ")]
    return head, np.array(scores)


def speech_like(rng, n, mean, std):
    """n frames: per band a smooth track (a random walk through a short moving average) around the mean."""
    z = np.cumsum(rng.standard_normal((n + 8, len(mean))) * 0.5, axis=0)
    z = (z - z.mean(0)) / (z.std(0) + 1e-9) * 1.2
    z += 0.3 * rng.standard_normal(z.shape)
    return np.round(mean + z[8:] * std).astype(np.int64)


geo, fl, q = gen.read_speech_cnn(os.path.join(MODEL_DIR, "kws_cnn.weights"))
expect((geo["fea"], geo["c0"], geo["prj"], geo["c1"], geo["group"], geo["dec"]) ==
       (net.F, net.C0, net.P, net.C1, net.GROUP, net.D), "geometry of the file is kws_cnn_net's: %s" % geo)
w, m = natural(geo, fl, q)
OUT = geo["out"]

with tempfile.TemporaryDirectory() as res:
    gen.write_speech(res, scorer="cnn", model_dir=MODEL_DIR)
    cfg = open(os.path.join(res, "ivw_g.cfg")).read()
    expect("wmlp_param_mlp_type=5" in cfg and "wfea_param_feaType=1" in cfg, "settings name scorer kind 5: %s" % cfg)
    gen.write_speech(os.path.join(res, "dnn"), model_dir=MODEL_DIR)
    expect("wmlp_param_mlp_type=0" in open(os.path.join(res, "dnn", "ivw_g.cfg")).read(), "the default stays the DNN")

    # The normaliser maps one standard deviation to S_IN: (x - mean) * var >> 13.
    mean = m["mean"].astype(np.float64)
    std = net.S_IN * 8192 / np.maximum(m["var"], 1)
    rng = np.random.default_rng(53)
    frames = speech_like(rng, 300, mean, std)
    head, got = run(os.path.join(res, "mlp.bin"), frames)
    expect(head == [["load", "0"], ["start", "0"]], "loads and starts: %s" % head)
    expect(got.shape == (len(frames), OUT), "one score row per frame: %s" % (got.shape,))

    # Integer reference: the same rows the engine's window holds, block by block.
    Gi, _ = net.rows_of(net.normalise_int(frames, m["mean"], m["var"]))
    out_i = net.int_forward(m, Gi)[net.LEAD - 1:net.LEAD - 1 + len(frames)]
    want = int_scores(out_i, m["pri"])
    if got.shape == want.shape:
        bad = np.argwhere(got != want)
        expect(len(bad) == 0, "scores bit for bit against the integer reference: %d differ, first %s"
               % (len(bad), bad[:1].tolist()))

    # Float reference: the network the integers stand for, on the same normalised rows.
    Gf, _ = net.rows_of(Gi[net.LEAD:net.LEAD + len(frames), 1:net.F + 1].astype(np.float64) / net.S_IN)
    lf = net.float_forward(w, Gf)[net.LEAD - 1:net.LEAD - 1 + len(frames)]
    lsf = lf - lf.max(1, keepdims=True)
    lsf -= np.log(np.exp(lsf).sum(1, keepdims=True))
    if got.shape == lsf.shape:
        eng = (got - (m["pri"][None, :] >> 2)) / 256.0
        top = np.argsort(-lsf, axis=1)[:, :10]
        err = np.abs(np.take_along_axis(eng, top, 1) - np.take_along_axis(lsf, top, 1))
        agree = (eng.argmax(1) == lsf.argmax(1)).mean()
        print("engine against the float network: mean error of the 10 best log posteriors %.3f nats (max %.2f), "
              "top-1 agreement %.2f" % (err.mean(), err.max(), agree))
        # The shipped model's quantisation error: 0.32 nats and 91 % top-1 agreement on validation speech,
        # 0.29 and 87 % on these frames; a misplaced weight or scale costs nats.
        expect(err.mean() < 0.5 and agree > 0.75, "scores within the quantisation error of the float network: "
               "error %.3f nats, top-1 %.2f" % (err.mean(), agree))
        expect(len({tuple(r) for r in got}) > len(got) // 2, "scores follow the frames")

if failures:
    print("FAIL:\n  " + "\n  ".join(failures))
    sys.exit(1)
print("ok")

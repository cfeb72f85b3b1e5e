#!/usr/bin/python3
"""The shipped keyword's second-pass network as the engine takes it.

  check_confidence_resource.py DEC_CONFIDENCE_DRIVER GEN_IVW_RES_DIR WORK

- gen_ivw_res.py speech puts the network into keyword.irf and turns the check on in ivw_g.cfg, for the
  keyword it was trained on only (another keyword, or the int8 CNN's scores, get neither);
- the engine loads that keyword.irf, gathers the network and judges score frames as train_kws_conf.py's
  integer arithmetic does (the maxima over the span, the integer logits, the probability and the answer),
  on spans its threshold takes as keywords and spans it refuses: the threshold was chosen on that
  arithmetic.
"""
import os
import shutil
import subprocess
import sys

import numpy as np

driver, gen_dir, work = sys.argv[1:4]
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, gen_dir)
sys.path.insert(0, os.path.dirname(HERE))
import gen_ivw_res as g  # noqa: E402
import train_kws_conf as t  # noqa: E402

from checks import check, finish  # noqa: E402

conf = g.read_speech_confidence(os.path.join(g.SPEECH_MODEL_DIR, g.SPEECH_CONFIDENCE))
n = conf["mean"][0].size
check(conf["keyword"] == g.SPEECH_KEYWORD and conf["layers"][0][0].shape[1] == n and
      conf["layers"][-1][0].shape[0] == 2, "the network judges the shipped keyword from one maximum per model output")
res = os.path.join(work, "res")
g.write_speech(res)
irf = open(os.path.join(res, "keyword.irf"), "rb").read()
check(irf[4:34] == b"IVW_KEYWORD_WITH_DECCONFIDENCE", "keyword.irf carries the network")
check("[dec]\nwdec_param_decConfidenceType=2\n" in open(os.path.join(res, "ivw_g.cfg")).read(),
      "ivw_g.cfg turns the check on")
for name, kw in (("another keyword", {"keyword": "打开灯光"}), ("the CNN's scores", {"scorer": "cnn"})):
    other = os.path.join(work, name.replace(" ", "_").replace("'", ""))
    g.write_speech(other, **kw)
    check(open(os.path.join(other, "keyword.irf"), "rb").read()[4:34] != b"IVW_KEYWORD_WITH_DECCONFIDENCE" and
          "wdec_param_decConfidenceType" not in open(os.path.join(other, "ivw_g.cfg")).read(),
          "%s: no network, no check" % name)

# Spans of score frames around the network's normalisation, half of them judged false by the arithmetic.
rng = np.random.default_rng(1)
sd = 2.0 ** t.Q_SCALE / np.maximum(conf["var"][0], 1)
spans = []
for _ in range(400):
    d = int(rng.integers(1, 30))
    frames = np.round(conf["mean"][0] + sd * rng.standard_normal((d + 1, n)) * rng.uniform(0.3, 1.5) -
                      sd * rng.uniform(0, 1.5)).astype(np.int64)
    spans.append((d, np.clip(frames, -32768, 32767)))
x = np.array([f.max(axis=0) for _, f in spans])
p = t.probabilities(conf, x).astype(np.float32)
false = p <= np.float32(float(conf["thresh"]))
pick = list(np.flatnonzero(false)[:6]) + list(np.flatnonzero(~false)[:6])
check(len(pick) == 12, "the spans hold both answers (%d false of %d)" % (int(false.sum()), len(false)))
u = t.quantise_input(x, conf["mean"][0].astype(np.int64), conf["var"][0].astype(np.int64))
z = t.integer_logits(u, conf["layers"])
kw = os.path.join(work, "keyword.irf")
with open(kw, "wb") as f:
    f.write(irf)
for i in pick:
    d, frames = spans[i]
    # Frames before the span must not count: a frame of highs ahead of it.
    lead = np.full((1, n), 30000)
    text = "".join(" ".join(str(v) for v in fr) + "\n" for fr in np.vstack([lead, frames]))
    cwd = os.path.join(work, "span%d" % i)  # the engine appends its dump of the input to a file of this name
    shutil.rmtree(cwd, ignore_errors=True)
    os.makedirs(cwd)
    out = subprocess.run([driver, "run", kw, str(n), str(d), g.SPEECH_KEYWORD], cwd=cwd, input=text,
                         capture_output=True, text=True, timeout=60).stdout
    got = dict((l.split()[0], l.split()[1:]) for l in out.splitlines() if l.strip())
    check(got.get("ret") == ["0"] and got.get("gathered") == ["1"], "span %d: the engine gathers the network" % i)
    check(got.get("answer") == [str(int(false[i]))], "span %d: the engine answers %d (%s)" % (i, int(false[i]), got))
    check([int(v) for v in got.get("logits", [])] == [int(v) for v in z[i]], "span %d: integer logits" % i)
    check(abs(float(got.get("p", ["nan", "nan"])[1]) - float(p[i])) < 1e-6, "span %d: probability" % i)
finish()

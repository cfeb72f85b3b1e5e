#!/usr/bin/python3
"""The trainer's draws keep out of what only the checks may hear.

  check_train_recipe.py TOOL_DIR

- rates and pitches are drawn over their whole spans except the held-out bands, which are never drawn
  (kws_board_report.py --rates/--pitches measures the model on them);
- near-miss lines hold a near-miss and never the keyword, and no near-miss is the keyword's own phones;
- a frame whose bands are all at the features' floor (the array engine left nothing) is labelled silence.
"""
import random
import sys

import numpy as np

sys.path.insert(0, sys.argv[1])
import train_kws as t  # noqa: E402

from checks import check, finish  # noqa: E402


rng = random.Random(1)
for name, span, held in (("rates", t.RATES, t.HELD_OUT_RATES), ("pitches", t.PITCHES, t.HELD_OUT_PITCHES)):
    got = {t.draw_outside(rng, span, held) for _ in range(20000)}
    banned = {v for lo, hi in held for v in range(lo, hi + 1)}
    check(not got & banned, "%s: no draw in the held-out bands %s" % (name, held))
    check(got == set(range(span[0], span[1] + 1)) - banned, "%s: every other value of %s is drawn" % (name, span))
check(all(lo > t.RATES[0] and hi < t.RATES[1] for lo, hi in t.HELD_OUT_RATES) and
      all(lo > t.PITCHES[0] and hi < t.PITCHES[1] for lo, hi in t.HELD_OUT_PITCHES),
      "training draws on both sides of every held-out band")

texts = ["春眠不觉晓", "处处闻啼鸟"]
lines = [t.near_miss_line(rng, texts) for _ in range(500)]
check(all(any(w in l for w in t.NEAR_MISSES) and t.KEYWORD not in l for l in lines),
      "near-miss lines hold a near-miss, never the keyword")
check(t.KEYWORD not in t.NEAR_MISSES and "科瓦" not in t.NEAR_MISSES, "the keyword's own syllables are no near-miss")

# Labels: a two-phone utterance, the second phone's frames emptied by the array engine.
rows = np.full((30, 72), 5.0, dtype=np.float32)
rows[15:20, :24] = t.FLOOR - 0.01
rows[20, :23] = t.FLOOR - 0.01  # one band left: still heard
lab = t.frame_labels([(0, "n"), (2400, "i")], 30 * 160 + 240, False, {"n": 0, "i": 1})
lab = t.silence_where_empty(rows, lab[:len(rows)])
check((lab[15:20] == t.SIL).all() and lab[20] != t.SIL and (lab[:14] != t.SIL).all(),
      "frames left empty by the array engine are silence: %s" % lab.tolist())

finish()

#!/usr/bin/python3
"""The trainer's draws keep out of what only the checks may hear.

  check_train_recipe.py TOOL_DIR

- rates and pitches are drawn over their whole spans except the held-out bands, which are never drawn
  (kws_board_report.py --rates/--pitches measures the model on them);
- near-miss lines hold a near-miss and never the keyword, and no near-miss is the keyword's own phones;
- a frame whose bands are all at the features' floor (the array engine left nothing) is labelled silence;
- the extra sentences (--negatives, --hard) are spoken by training voices only, from the texts given them, and
  none without the options; the hard ones rank texts by the phone edit distance of their closest run of
  characters to the keyword and never take the keyword's own phones;
- a WORK whose features are of the other kind (--cmn or --no-cmn) is refused.
"""
import argparse
import functools
import os
import random
import subprocess
import sys
import tempfile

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


# Edit distance: against a top-down recursion of its definition, on random short phone strings, and a table.
@functools.lru_cache(maxsize=None)
def lev(a, b):
    if not a or not b:
        return len(a) + len(b)
    return min(lev(a[1:], b) + 1, lev(a, b[1:]) + 1, lev(a[1:], b[1:]) + (a[0] != b[0]))


pairs = [(tuple(rng.choice("abc") for _ in range(rng.randint(0, 6))), tuple(rng.choice("abc") for _ in range(rng.randint(0, 6))))
         for _ in range(300)]
check(all(t.edit_distance(a, b) == lev(a, b) for a, b in pairs), "edit distance as its recursive definition")
check([t.edit_distance(a, b) for a, b in (("kitten", "sitting"), ("", "abc"), ("abc", "abc"), ("ab", "ba"))] ==
      [3, 3, 0, 2], "edit distance table")

# Hard negatives over a small lexicon: the keyword's phones themselves are left out, the rest in order of
# likeness; texts with no run of known characters as long as the keyword are not taken.
pinyin = {"ni": ("n", "i"), "hao": ("X", "Au"), "ke": ("kh", "o-"), "wa": ("w", "A"), "ge": ("k", "o-"),
          "ma": ("m", "A"), "tian": ("th", "iEn"), "qi": ("ts", "i")}
words = list(zip("你好科瓦哥马天气可", ["ni", "hao", "ke", "wa", "ge", "ma", "tian", "qi", "ke"]))
texts = ["天气天气天气", "你好科瓦", "你好哥马", "马你好哥瓦", "天你好可瓦天", "你好", "你好科雨瓦"]
got = t.hard_negative_texts(texts, pinyin, words, 10)
check(got == ["马你好哥瓦", "你好哥马", "天气天气天气"],
      "hard negatives by likeness, without the keyword's phones or unknown runs: %s" % got)
check(t.hard_negative_texts(texts, pinyin, words, 1) == ["马你好哥瓦"], "hard negatives: the closest first")

# Extra sentences: none without the options; training voices only, lines from their own pools.
none = argparse.Namespace(negatives=0, hard=0, wide=False)
check(t.extra_jobs(none, random.Random(1), texts, got) == [], "no extra sentences when none are asked")
neg_pool, hard_pool = ["春眠不觉晓", "处处闻啼鸟", "夜来风雨声"], ["马你好哥瓦", "你好哥马"]
for wide in (False, True):
    jobs = t.extra_jobs(argparse.Namespace(negatives=3, hard=2, wide=wide), random.Random(2), neg_pool, hard_pool)
    voices = {j[1] for j in jobs}
    check(voices == set(t.TRAIN_VARIANTS) and all(j[0] == "train" for j in jobs),
          "extra sentences (wide %s): every training voice, no validation or test voice" % wide)
    for kind, pool, n in (("neg", neg_pool, 3), ("hard", hard_pool, 2)):
        lines = {v: [l for j in jobs if j[1] == v and j[5] == kind for l in j[4]] for v in t.TRAIN_VARIANTS}
        check(all(len(ls) == n and set(ls) <= set(pool) for ls in lines.values()),
              "extra sentences (wide %s): %d %s lines per voice from their pool" % (wide, n, kind))
    if wide:
        check(all(not any(lo <= j[2] <= hi for lo, hi in t.HELD_OUT_RATES) and
                  not any(lo <= j[3] <= hi for lo, hi in t.HELD_OUT_PITCHES) for j in jobs),
              "extra sentences (wide): no held-out rate or pitch")

# Near-miss and slow lines: training voices only; near-misses from the corpus's training part without the
# kinds left out (the keyword's own phones) and never the keyword; each slow line stretched from a rate outside
# the held-out bands to an end rate outside them too, within the factors and end rates asked.
corpus = t.near_miss_texts()
bench = {l.strip() for n in os.listdir(os.path.join(sys.argv[1], "near_miss", "bench"))
         for l in open(os.path.join(sys.argv[1], "near_miss", "bench", n), encoding="utf-8") if l.strip()}
left_out = {l.strip() for k in t.NEAR_MISS_LEFT_OUT
            for l in open(os.path.join(t.NEAR_MISS_DIR, k + ".txt"), encoding="utf-8") if l.strip()}
check(corpus and left_out and not set(corpus) & (left_out | bench) and all(t.KEYWORD not in l for l in corpus),
      "near-miss lines: the training part less %s, none of the benchmark's, never the keyword" % (t.NEAR_MISS_LEFT_OUT,))
pool = ["春眠不觉晓", "处处闻啼鸟"]
for near, slow in ((0, 0), (5, 0), (0, 6), (200, 7)):
    jobs = t.near_slow_jobs(argparse.Namespace(near=near, slow=slow), random.Random(near + slow), pool, corpus)
    kinds = [j[5] for j in jobs]
    check({j[1] for j in jobs} == (set(t.TRAIN_VARIANTS) if near or slow else set()) and
          all(j[0] == "train" for j in jobs), "near %d slow %d: every training voice, no other" % (near, slow))
    check(kinds.count("near") == (len(t.TRAIN_VARIANTS) if near else 0) and
          all(len(j[4]) == min(near, len(corpus)) == len(set(j[4])) and set(j[4]) <= set(corpus) and j[6] == 1.0
              for j in jobs if j[5] == "near"), "near %d slow %d: the near-miss lines per voice, unstretched" % (near, slow))
    slow_jobs = [j for j in jobs if j[5] != "near"]
    check(len(slow_jobs) == slow * len(t.TRAIN_VARIANTS) and
          sum(t.KEYWORD in j[4][0] for j in slow_jobs) == (slow + 1) // 2 * len(t.TRAIN_VARIANTS),
          "near %d slow %d: slow lines per voice, half of them keyword lines" % (near, slow))
draws = [t.slow_draw(rng) for _ in range(5000)]
ends = {int(round(r * f)) for r, f in draws}
held_rates = {v for lo, hi in t.HELD_OUT_RATES for v in range(lo, hi + 1)}
check(not ({r for r, _ in draws} | ends) & held_rates and all(t.RATES[0] <= r <= t.RATES[1] for r, _ in draws),
      "slow lines: neither the synthesiser's nor the stretched rate in a held-out band")
check(all(t.SLOW_TEMPI[0] - 0.01 <= f <= t.SLOW_TEMPI[1] + 0.01 for _, f in draws) and
      ends == set(range(t.SLOW_RATES[0], t.SLOW_RATES[1] + 1)) - held_rates,
      "slow lines: factors within %s, every end rate of %s drawn" % (t.SLOW_TEMPI, t.SLOW_RATES))

# Barge-in lines: none without the option; every training voice, keyword lines and sentences in turn; each
# line on the board's output beam under far-end speech from the pool given, the talker and the echo at levels
# within the recipe's spans; frames the engine left empty of them are silence.
check(t.barge_jobs(argparse.Namespace(barge=0), random.Random(3), pool) == [], "no barge-in lines when none are asked")
jobs = t.barge_jobs(argparse.Namespace(barge=5), random.Random(3), pool)
check({j[1] for j in jobs} == set(t.TRAIN_VARIANTS) and all(j[0] == "train" for j in jobs) and
      all(sum(len(j[4]) for j in jobs if j[1] == v) == 5 for v in t.TRAIN_VARIANTS),
      "barge-in lines: 5 per training voice, no other voice")
kw = [l for j in jobs if j[5] == t.BARGE_KINDS[0] for l in j[4]]
said = [l for j in jobs if j[5] == t.BARGE_KINDS[1] for l in j[4]]
check(len(kw) == 3 * len(t.TRAIN_VARIANTS) and all(t.KEYWORD in l for l in kw) and
      all(l in pool for l in said), "barge-in lines: 3 keyword lines and 2 sentences of the pool per voice")
with tempfile.TemporaryDirectory() as work:
    utts = [("train", os.path.join(work, "u%d.raw" % i), [(0, "n"), (2400, "i")], 30 * 160 + 240, False,
             t.BARGE_KINDS[i % 2]) for i in range(7)]
    far = ["far_a.raw", "far_b.raw"]
    args = argparse.Namespace(work=work, jobs=2, beam=0.0, wide=False, echo=0.0, cmn=True, dump="true", aes="AES")
    t.rooms_and_features(args, random.Random(4), utts, far, "b_", first_seed=t.BARGE_SEED0, barge=True)
    room = [l for k in range(2) for l in open(os.path.join(work, "manifest_b_room_%d.txt" % k)).read().split()]
    beam = [l.split() for k in range(2) for l in open(os.path.join(work, "manifest_b_beam_%d.txt" % k))]
    keys = [dict(kv.split("=") for kv in l if "=" in kv) for l in beam]
    check(not room and len(beam) == 7 and all(set(k) == {"dbfs", "echo", "echodb"} and k["echo"] in far and
                                              t.BARGE_LEVELS_DBFS[0] <= float(k["dbfs"]) <= t.BARGE_LEVELS_DBFS[1] and
                                              t.BARGE_ECHO_DB[0] <= float(k["echodb"]) <= t.BARGE_ECHO_DB[1]
                                              for k in keys),
          "barge-in lines: every one on the board's beam under far-end speech at the recipe's levels: %s" % keys)
    for i, (_, raw, _, _, _, _) in enumerate(utts):
        with open(raw[:-4] + ".fea", "wb") as f:
            f.write(np.array([30, 72], dtype="<i4").tobytes() + rows.tobytes())
    data = t.assemble(utts + [("train", utts[0][1], utts[0][2], utts[0][3], False, "zh")], {"n": 0, "i": 1}, False)
    labs = data["train"][1]
    check(all((l[15:20] == t.SIL).all() for l in labs[:7]) and (labs[7][15:20] != t.SIL).all(),
          "barge-in lines: frames left empty are silence (the recipe's other speech keeps its labels)")

# A WORK keeps the kind of its features: reusing it with the other kind is refused before anything is
# made (its dumps would be read as features they are not).
with tempfile.TemporaryDirectory() as work:
    check(t.work_features(work) is None, "a WORK from before the features were noted: kind unknown")
    open(os.path.join(work, "data.json"), "w").write("[[], {}, [], []]")
    open(os.path.join(work, t.FEATURES_FILE), "w").write("cmn\n")
    check(t.work_features(work) == "cmn", "the WORK's features are read back")
    p = subprocess.run([sys.executable, os.path.join(sys.argv[1], "train_kws.py"), work, "--synth", "none",
                        "--dump", "none", "--reuse", "--no-cmn"], capture_output=True, text=True)
    check(p.returncode != 0 and "holds cmn features, not plain: give --cmn" in p.stderr,
          "plain features asked of a WORK of mean-normalised ones are refused: %r" % p.stderr.strip())

finish()

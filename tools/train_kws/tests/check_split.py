#!/usr/bin/python3
"""The training, tuning and measuring sets of kws_split.py are apart in every dimension.

  check_split.py TOOL_DIR

- voices: the three sets share none, every one is an espeak-ng variant file (a missing one silently speaks
  with the plain voice), and the measuring voices are none of the echo suppressor's trainer's (train_aes.py
  VARIANTS, its plain voice among them); the tuning set keeps the one it always shared with it (f4);
- texts: Mandarin and English, no text in two sets, none holding the keyword; the measuring English strings
  hold no word of the trainer's strings, its Mandarin texts are parts of pieces longer than any set took;
- rates and pitches: the measuring bands lie inside the held-out bands, which no trainer draws; one band's
  draw is the generator's randint (the tuning set's draws stay what they were), several cover their union;
- seeds: the measuring seeds are apart from the trainers' (train_kws.py's, train_kws_conf.py's and
  kws_word_floor.py's scene seeds and generators, train_aes.py's scenes) and the tuning set's;
- music: the three sides of gen_music, the measure-only styles off the training side;
- near-misses: the measuring set's are none of the corpus's (both parts), the tuning set's are the benchmark's.
"""
import argparse
import ast
import glob
import os
import random
import sys

sys.path.insert(0, sys.argv[1])
import kws_board_report  # noqa: E402
import kws_split as s  # noqa: E402
import kws_word_floor  # noqa: E402
import train_kws  # noqa: E402
import train_kws_conf  # noqa: E402

from checks import check, finish  # noqa: E402


def assigned(path, names):
    """The values of top-level assignments in a python file (literals and range(...) of literals), unimported."""
    out = {}
    for node in ast.parse(open(path, encoding="utf-8").read()).body:
        if isinstance(node, ast.Assign) and len(node.targets) == 1 and getattr(node.targets[0], "id", None) in names:
            v = node.value
            if isinstance(v, ast.Call) and getattr(v.func, "id", None) == "range":
                out[node.targets[0].id] = range(*[ast.literal_eval(a) for a in v.args])
            else:
                out[node.targets[0].id] = ast.literal_eval(v)
    return out


def apart(what, sets):
    """Checks that no two of {name: collection} share an element."""
    names = sorted(sets)
    shared = {(a, b): set(sets[a]) & set(sets[b]) for a in names for b in names if a < b}
    check(not any(shared.values()), "%s: no two sets share one (%s)" % (what, {k: sorted(v)[:5] for k, v in
                                                                               shared.items() if v}))


aes = assigned(os.path.join(sys.argv[1], "..", "train_aes", "train_aes.py"),
               ("VARIANTS", "TRAIN_SEEDS", "VALID_SEEDS", "TEST_SEEDS"))
aes_voices = {v.lstrip("+") for v in aes["VARIANTS"]}

# Voices.
voices = {name: s.voices(name) for name in s.SETS}
apart("voices", voices)
check(all(len(set(v)) == len(v) for v in voices.values()), "no voice twice in a set")
check(voices["train"] == train_kws.TRAIN_VARIANTS + train_kws.VALID_VARIANTS and
      s.families("tune")["test"] == train_kws.TEST_VARIANTS, "the trainer reads its voices from the split")
folders = glob.glob("/usr/lib/*/espeak-ng-data/voices/!v") + glob.glob("/usr/share/espeak-ng-data/voices/!v")
missing = [v for vs in voices.values() for v in vs if not any(os.path.isfile(os.path.join(d, v)) for d in folders)]
check(folders and not missing, "every voice an espeak-ng variant file (missing: %s)" % missing)
check("" in aes_voices and not aes_voices & set(voices["measure"]),
      "no measuring voice is the echo suppressor trainer's: %s" % (aes_voices & set(voices["measure"])))
check(aes_voices & set(voices["tune"]) == {"f4"}, "the tuning set shares only f4 with the echo suppressor's trainer")
check(all(len(fam) >= 2 for name in s.BENCH_SETS for fam in s.families(name).values()) and
      all(len(s.families(name)) >= 2 for name in s.BENCH_SETS), "every benchmark set has a talker and a loudspeaker")

# Texts.
keyword = train_kws.KEYWORD
texts = {name: s.texts(name, keyword) for name in s.SETS}
for k, lang in enumerate(("Mandarin", "English")):
    apart(lang + " texts", {name: t[k] for name, t in texts.items()})
    check(all(len(t[k]) >= 500 for t in texts.values()), "%s texts: %s" % (lang, {n: len(t[k]) for n, t in
                                                                                   texts.items()}))
check(not [t for name in s.SETS for t in texts[name][0] if keyword in t or train_kws.UNTRAINED_KEYWORD in t],
      "no text holds the keyword")
lo, hi = s.ZH_LENGTHS
check(all(8 <= len(t) <= hi for t in texts["measure"][0]) and
      all(lo <= len(t) <= hi for name in ("train", "tune") for t in texts[name][0]),
      "Mandarin lengths: %d-%d characters trained and tuned on, the measuring ones cut from longer pieces" % (lo, hi))
heard = {w for name in ("train", "tune") for line in texts[name][1] for w in line.split()}
check(not heard & {w for line in texts["measure"][1] for w in line.split()}, "measuring English: no word heard before")
check(s.cut("一二三四五六七八九十一二三四五六七", 16) == ["一二三四五六七八", "九十一二三四五六七"] and
      [len(p) for p in s.cut("字" * 40, 16)] == [13, 13, 14], "pieces cut into near-equal parts")

# Rates and pitches: what the trainers draw, against the measuring bands.
# (--wide, --near and --slow draw outside the held-out bands: check_train_recipe.py.)
trained_rates = [s.RECIPE_RATES, s.TALKER_RATES["train"][0], s.FAR_RATES["train"][0]]
trained_pitches = [s.RECIPE_PITCHES, s.TALKER_PITCHES["train"][0], s.FAR_PITCHES["train"][0]]
for what, held, measure, trained, span in (
        ("rates", s.HELD_OUT_RATES, s.TALKER_RATES["measure"] + s.FAR_RATES["measure"], trained_rates, s.RATES),
        ("pitches", s.HELD_OUT_PITCHES, s.TALKER_PITCHES["measure"] + s.FAR_PITCHES["measure"], trained_pitches,
         s.PITCHES)):
    within = lambda v, bands: any(a <= v <= b for a, b in bands)
    measured = {v for a, b in measure for v in range(a, b + 1)}
    check(all(within(v, held) for v in measured), "measuring %s inside the held-out bands" % what)
    check(not [v for v in measured for a, b in trained if a <= v <= b],
          "measuring %s: none in the trainers' recipe, chunk or loudspeaker spans" % what)
    rng = random.Random(5)
    check(not any(within(train_kws.draw_outside(rng, span, held), measure) for _ in range(5000)),
          "measuring %s: never drawn by the wide recipe's draw" % what)
rng, ref = random.Random(9), random.Random(9)
check(all(s.draw(rng, [(120, 220)]) == ref.randint(120, 220) for _ in range(2000)),
      "one band's draw is randint's (the tuning set's earlier draws)")
got = {s.draw(rng, [(86, 98), (242, 254), (5, 5)]) for _ in range(4000)}
check(got == set(range(86, 99)) | set(range(242, 255)) | {5}, "draws cover the bands and nothing else: %s" %
      sorted(got - set(range(86, 99)) - set(range(242, 255)) - {5}))

# Seeds.
measure_seeds = range(s.MEASURE_SEEDS[0], s.MEASURE_SEEDS[1] + 1)
scene_seeds = {"train_kws": [1, train_kws.EXTRA_SEED0, train_kws.NEAR_SLOW_SEED0, train_kws.BARGE_SEED0],
               "train_aes": list(aes["TRAIN_SEEDS"]) + list(aes["VALID_SEEDS"]) + list(aes["TEST_SEEDS"]),
               "generators": [train_kws.SEED + k for k in range(4)] + [train_kws_conf.SEED + k for k in range(10)] +
                             [kws_word_floor.SEED, kws_word_floor.SEED + 1]}
check(all(s.TRAIN_SEEDS[0] <= v and v + 100000 <= s.TRAIN_SEEDS[1] for v in scene_seeds["train_kws"]),
      "the trainer's scene seeds (each part's first and 100000 after it) inside the training range")
check(not [v for vs in scene_seeds.values() for v in vs if v in measure_seeds] and
      s.TRAIN_SEEDS[1] < s.MEASURE_SEEDS[0] and s.TUNE_SEEDS[1] < s.MEASURE_SEEDS[0],
      "measuring seeds %d-%d apart from training's, the trainers' generators' and tuning's" % s.MEASURE_SEEDS)
check([s.seed("tune", 7), s.seed("measure", 7)] == [7, s.MEASURE_SEED_BASE + 7] and
      s.seed("measure", s.SEED_SPAN - 1) == s.MEASURE_SEEDS[1], "a benchmark's seed per set")
for n in (-1, s.SEED_SPAN):
    try:
        s.seed("measure", n)
        check(False, "seed %d refused" % n)
    except ValueError:
        check(True, "seed %d refused" % n)

# Music.
music = {name: s.music(name, 400) for name in s.SETS}
apart("music pieces", music)
check(not {st for st, _ in music["train"]} & set(s.gen_music.MEASURE_ONLY_STYLES) and
      all(s.gen_music.split_of(*p) == name for name, ps in music.items() for p in ps),
      "music: every piece on its set's side, the measure-only styles never trained on")

# Near-misses of a false alarm run.
corpus = {t for part in ("bench", "train") for _, t in kws_board_report.near_corpus(part)}
args = argparse.Namespace(keyword=None, models=[kws_board_report.gen_ivw_res.SPEECH_MODEL_DIR], set="measure")
measured = kws_board_report.near_lines(args, keyword)
args.set = "tune"
check(len(measured) >= 20 and not corpus & {t for _, t in measured} and
      kws_board_report.near_lines(args, keyword) == kws_board_report.near_corpus("bench"),
      "near-misses: the measuring set's none of the corpus's, the tuning set's the benchmark's part")

finish()

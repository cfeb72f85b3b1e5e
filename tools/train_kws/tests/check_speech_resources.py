#!/usr/bin/python3
"""The shipped wake-word model's resources as the engine takes them.

  check_speech_resources.py KEYWORD_CHANGE_DRIVER GEN_IVW_RES_DIR WORK

- the weights chain (792 inputs, widths agreeing, outputs = 2 + 3 x the lexicon's phones) and every state
  the keyword and the grammar's state map name is an output of the model;
- gram.bin's tri-phone map is one-to-one over the tri-phones a keyword can hold;
- ivw_g.cfg holds the [fea] settings of the features a model was trained on (its weights' "fea" lines);
- the engine compiles the shipped keyword and a keyword never trained against gram.bin at run time, as
  the board does when the host changes its wake word (a grammar without "sil" among its pinyin failed).
"""
import os
import subprocess
import sys

driver, gen_dir, work = sys.argv[1:4]
sys.path.insert(0, gen_dir)
import gen_ivw_res as g  # noqa: E402

from checks import check, finish  # noqa: E402


res = os.path.join(work, "res")
g.write_speech(res)
mean, scale, layers = g.read_speech_weights(os.path.join(g.SPEECH_MODEL_DIR, "kws_default.weights"))
phones, pinyin, chars = g.read_speech_lexicon(os.path.join(g.SPEECH_MODEL_DIR, "kws_lexicon.txt"))
outdim = layers[-1][1]
check(layers[0][0] == 11 * 72 and mean.size == 72 and scale.size == 72, "the model reads the type-1 window")
check(all(a[1] == b[0] for a, b in zip(layers, layers[1:])), "layer widths chain")
check(outdim == 2 + g.SPEECH_STATES * len(phones), "one output per phone state, silence and other speech")
states = g.speech_states(g.SPEECH_KEYWORD) + g.speech_states("打开灯光")
check(all(0 <= s < outdim for s in states), "keyword states are model outputs")
check(all(all(p in dict(phones) for p in seq) for seq in pinyin.values()), "every pinyin's phones are model phones")
names = ["sil"] + [p for p, _ in phones] + ["sp", "sp2"]
P = len(names)
seen = {}
for a in range(len(phones) + 1):
    for b in range(1, len(phones) + 1):
        for c in range(len(phones) + 1):
            seen.setdefault(g.triphone_index(P, a, b, c), (a, b, c))
check(len(seen) == (len(phones) + 1) ** 2 * len(phones), "tri-phone indices are one-to-one")
# ivw_g.cfg gives the engine the features each model was trained on: the settings its weights name
# ("fea" lines), nothing else; the lines change nothing in the scorer's file.
plain = os.path.join(work, "plain")
cmn = os.path.join(work, "cmn")
for d in (plain, cmn):
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "kws_lexicon.txt"), "w") as f:
        f.write(open(os.path.join(g.SPEECH_MODEL_DIR, "kws_lexicon.txt")).read())
lines = [l for l in open(os.path.join(g.SPEECH_MODEL_DIR, "kws_default.weights")) if not l.startswith("fea ")]
with open(os.path.join(plain, "kws_default.weights"), "w") as f:
    f.write("".join(lines))
with open(os.path.join(cmn, "kws_default.weights"), "w") as f:
    f.write("".join(lines[:2] + ["fea wfea_param_isNoCMN 0\n", "fea wfea_param_isCMNRecursion 1\n"] + lines[2:]))
shipped_fea = "".join("%s=%s\n" % kv for kv in g.read_speech_settings(
    os.path.join(g.SPEECH_MODEL_DIR, "kws_default.weights")))
# The shipped model's keyword also turns its second-pass check on (check_confidence_resource.py), and the
# decoder gets the settings chosen for the model's scores (its kws_decoder.settings); the other two folders
# have neither.
dec = ("wdec_param_decConfidenceType=2\n" if g.speech_confidence_of(g.SPEECH_KEYWORD, g.SPEECH_MODEL_DIR) else "")
dec += "".join("%s=%s\n" % kv for kv in g.read_decoder_settings(g.SPEECH_MODEL_DIR)[0])
dec = "[dec]\n" + dec if dec else ""
for name, model_dir, fea, tail in (("the shipped model", None, shipped_fea, dec), ("a model of plain features", plain, "", ""),
                                   ("a model of mean-normalised features", cmn,
                                    "wfea_param_isNoCMN=0\nwfea_param_isCMNRecursion=1\n", "")):
    out = os.path.join(work, "cfg_" + os.path.basename(model_dir or "shipped"))
    g.write_speech(out, **({"model_dir": model_dir} if model_dir else {}))
    want = "[ivw]\nwivw_param_bVadOn=0\n[fea]\nwfea_param_feaType=1\n%s[mlp]\nwmlp_param_mlp_type=0\n%s" % (fea, tail)
    check(open(os.path.join(out, "ivw_g.cfg")).read() == want, "%s: ivw_g.cfg names its features" % name)
    check(open(os.path.join(out, "mlp.bin"), "rb").read() == open(os.path.join(res, "mlp.bin"), "rb").read(),
          "%s: the scorer's file is the weights' alone" % name)

# Each syllable of the keyword opens with a word start, as in a text compiled at run time: the keyword's
# word tests (the floor kws_decoder.settings names, on its last syllables) read them.
floor = g.read_decoder_settings(g.SPEECH_MODEL_DIR)[1]
plain = g.substitute(g.speech_keyword(g.SPEECH_KEYWORD, g.SPEECH_CM, floor=floor), g.DECRYPT_TABLE).decode("gbk")
body = plain.split(",")[0].split()
starts = [i - k for k, i in enumerate(j for j, v in enumerate(body) if v == "-1")]
check(starts == [0, 6, 12, 18] and [int(v) for v in body if v != "-1"] == g.speech_states(g.SPEECH_KEYWORD),
      "keyword.irf opens each of the keyword's syllables with a word start (%s)" % plain[:60])
floors = floor and (floor[1] if isinstance(floor[1], tuple) else (floor[1],) * floor[0])
check(floor is not None and floor[0] <= 4 and
      ',"subCM":%s,' % "".join("%d %d;" % (4 - floor[0] + k, f) for k, f in enumerate(floors)) in plain,
      "the shipped keyword tests its last %s syllables (%s)" % (floor and floor[0], plain[60:120]))
# A floor for each tested syllable, from the earliest of them on, or one for all of them.
d = os.path.join(work, "floor_settings")
os.makedirs(d, exist_ok=True)
for line, want in (("syllable_floor 2 -600 -300", (2, (-600, -300))), ("syllable_floor 3 -300", (3, -300)),
                   ("syllable_floor 2 -1 -2 -3", AssertionError), ("syllable_floor 0 -300", AssertionError)):
    with open(os.path.join(d, g.SPEECH_DECODER), "w") as f:
        f.write("# settings\n%s\n" % line)
    try:
        got = g.read_decoder_settings(d)[1]
    except AssertionError:
        got = AssertionError
    check(got == want, "%r reads as %s" % (line, got))
two = g.substitute(g.speech_keyword(g.SPEECH_KEYWORD, g.SPEECH_CM, floor=(2, (-600, -300))),
                   g.DECRYPT_TABLE).decode("gbk")
check(',"subCM":2 -600;3 -300;,' in two, "a floor for each of the last two syllables (%s)" % two[60:120])

# Second readings with the other allophone: only for syllables holding one, right after the first reading;
# without the option the grammar's syllables are the lexicon's alone.
check(g.speech_syllables(pinyin, 0) == [("sil", ["sil"])] + list(pinyin.items()), "one reading a syllable without")
both = g.speech_syllables(pinyin, allophones=1)
two = {s: [ph for t, ph in both if t == s] for s in ("da", "guang", "deng", "ke", "kai", "xiao")}
check(two == {"da": [["t", "A"], ["t", "a"]], "guang": [["k", "w", "a", "N"], ["k", "w", "A", "N"]],
              "deng": [["t", "@", "N"], ["t", "o-", "N"]], "ke": [["kh", "o-"], ["kh", "@"]], "kai": [["kh", "ai"]],
              "xiao": [["S;", "j", "Au"]]}, "readings with the other allophone: %s" % two)
check(len(both) == 1 + len(pinyin) + sum(1 for ph in pinyin.values() if set(ph) & set(g.SPEECH_ALLOPHONES)) and
      [s for s, _ in both] == sorted([s for s, _ in both], key=[s for s, _ in both].index),
      "a second line for each syllable with an allophone, next to its first")
allo_res = os.path.join(work, "one_reading")
g.write_speech(allo_res, allophones=0)
check(open(os.path.join(allo_res, "keyword.irf"), "rb").read() == open(os.path.join(res, "keyword.irf"), "rb").read(),
      "the shipped keyword's file does not change with the grammar's second readings")
check(open(os.path.join(allo_res, "gram.bin"), "rb").read() != open(os.path.join(res, "gram.bin"), "rb").read() and
      g.speech_gram() == open(os.path.join(res, "gram.bin"), "rb").read(), "the grammar has them by default")

silence = os.path.join(work, "silence.raw")
with open(silence, "wb") as f:
    f.write(b"\0" * 32000)
for folder, text in ((res, g.SPEECH_KEYWORD), (res, "打开灯光"), (allo_res, "打开灯光"), (allo_res, "小白同学")):
    out = subprocess.run([driver, folder, text + ";nCM:600", silence], capture_output=True, text=True,
                         errors="replace").stdout
    check("CHANGE 0" in out, "the engine compiles %s against %s/gram.bin (%s)" % (text, os.path.basename(folder),
                                                                             out.strip().splitlines()[:1]))
finish()

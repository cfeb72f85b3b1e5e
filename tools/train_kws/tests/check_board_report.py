#!/usr/bin/python3
"""The board benchmark's arithmetic: angle errors on a circle, wake-ups given to keywords by their
windows, and the daemon's log lines it reads (in the daemon's own formats).

  check_board_report.py TOOL_DIR
"""
import concurrent.futures as cf
import os
import sys
import tempfile
import threading

sys.path.insert(0, sys.argv[1])
import kws_board_report as r  # noqa: E402

from checks import check, finish  # noqa: E402


# Degrees apart on a circle: across 0/360, the far side, whole turns, and negative readings.
for reported, true, want in [(10, 350, 20), (350, 10, 20), (180, 0, 180), (181, 0, 179), (0, 0, 0), (720, 0, 0),
                             (-30, 300, 30), (300, 60, 120), (59, 240, 179)]:
    check(r.angle_error(reported, true) == want, "angle_error(%d, %d) = %d" % (reported, true, want))

# Two keywords at 1.0-2.0 s and 6.0-7.0 s. A wake-up just inside each window edge counts, one just
# outside is a false alarm; a second one on the same keyword is counted apart, not as a hit of the
# next; the first wake-up of a keyword is the one whose direction is judged.
places = [(1.0, 2.0), (6.0, 7.0)]
wakes = [(0.69, 0, 0), (0.71, 1, 60), (3.49, 1, 70), (3.51, 2, 120), (8.4, 4, 240), (8.6, 5, 300)]
first, extra, stray = r.assign(wakes, places)
check(first == [(0.71, 1, 60), (8.4, 4, 240)], "first wake-up per keyword: %s" % (first,))
check(extra == [1, 0], "second wake-ups per keyword: %s" % (extra,))
check(stray == [(0.69, 0, 0), (3.51, 2, 120), (8.6, 5, 300)], "wake-ups outside the windows: %s" % (stray,))
first, extra, stray = r.assign([], places)
check(first == [None, None] and extra == [0, 0] and stray == [], "no wake-up: two misses")

# The daemon's lines (its debug log prefix and all): decisions in order, timing per 20 s.
log = ["[D] 12:00:01.5 dmr bDrop=0 max_score 0,812,640, cur=190, last=0, ucur=5400,ulast=0",
       "[D] 12:00:01.5 dmr when wakeup doa info wakeUpCurrentFrame:190, ivw_pcm_index=172",
       "[D] 12:00:01.5 dmr when wakeup doa info  Chief_Beam 2 Len_WakeUP:31, Len_KickOff:18",
       "[D] 12:00:20.0 ivw thread 20000ms, consume 412ms",
       "[D] 12:00:25.0 dmr when wakeup doa info wakeUpCurrentFrame:9001, ivw_pcm_index=8990",
       "[D] 12:00:40.0 ivw thread 20000ms, consume 398ms",
       "[D] 12:00:40.0 record 20000ms, do ace consume 1200ms"]
check(r.parse_decisions(log) == [172, 8990], "keyword ends of the decisions: %s" % r.parse_decisions(log))
check(r.parse_timing(log) == [412, 398], "wake-word thread timing: %s" % r.parse_timing(log))

# Each decision's confidence is the highest of the three instances logged just before it; a decision
# with no score line of its own gets None, not the previous decision's.
check(r.parse_decision_scores(log) == [812, None], "decision confidences: %s" % r.parse_decision_scores(log))
scored = ["dmr bDrop=0 max_score -5,-9,-7, cur=1", "dmr bDrop=1 max_score 700,0,0, cur=2",
          "dmr bDrop=0 max_score 30,640,0, cur=3", "wakeUpCurrentFrame:3, ivw_pcm_index=2"]
check(r.parse_decision_scores(scored) == [640], "the score line just before: %s" % r.parse_decision_scores(scored))

# False alarms by the scene that holds them: a talker scene 0.5-10 s, an echo scene 10-20 s (the
# boundary belongs to the later one), wake-ups in the lead or after the last scene are outside.
spans = [(0.5, 10.0, False), (10.0, 20.0, True)]
talker, echo, outside = r.count_false_alarms([(0.4, 0, 0, 900), (0.5, 1, 60, 610), (9.99, 1, 60, 800),
                                              (10.0, 2, 0, 700), (19.9, 2, 0, None), (20.0, 3, 0, 990)], spans)
check(talker == [610, 800] and echo == [700, None] and outside == 2,
      "false alarms by source: %s %s %d" % (talker, echo, outside))
# Per hour above a threshold: strictly above, unknown confidences left out, no hours -> nan.
check(r.per_hour([610, 800, 600, None], 0.5, 600) == 4.0, "per hour at 600")
check(r.per_hour([610, 800, 600, None], 0.5, 750) == 2.0, "per hour at 750")
check(r.per_hour([], 0.0, 600) != r.per_hour([], 0.0, 600), "no hours: nan")

# The markdown tables: a miss and two hits with their angle errors in the right cells, misses and
# shares with their Wilson intervals (1 of 2: 9.5-90.5 %; 0 of 1: 0-79.3 %).
rows = [(10, 0.2, 0, "m7", None, 0, 0, None), (10, 0.2, 60, "m7", (5.0, 1, 50), 0, 1, 700),
        (10, 0.4, 60, "f4", (9.0, 1, 90), 1, 0, 950)]
text = r.tables(rows, (10,), (0.2, 0.4), (0, 60))
check("| 10 | 50.0 % (1/2; 9.5-90.5) | 10.0 / 10 | 0.0 % (0/1; 0.0-79.3) | 30.0 / 30 | 33.3 % (1/3; 6.1-79.2) "
      "| 20.0 / 30 |" in text, "SNR row:\n" + text)
check("| 0 | 100.0 % (1/1; 20.7-100.0) | - | 100.0 % (1/1; 20.7-100.0) | - |" in text, "angle 0 row")
check("| 60 | 0.0 % (0/2; 0.0-65.8) | 20.0 / 30 | 0.0 % (0/2; 0.0-65.8) | 20.0 / 30 |" in text, "angle 60 row")
# Errors 10 and 30 degrees: one within 10 and 20, both within 30, none beyond 45; by SNR and by angle.
shares = "| 2 | 50.0 % (1/2; 9.5-90.5) | 50.0 % (1/2; 9.5-90.5) | 100.0 % (2/2; 34.2-100.0) | 0.0 % (0/2; 0.0-65.8) |"
check("| 10 dB " + shares in text and "| angle 60 " + shares in text and "| all " + shares in text,
      "directions within 10, 20 and 30 degrees and beyond 45")
check("| angle 0 | 0 | - | - | - | - |" in text, "an angle without wake-ups")
check("| 1 | 50.0 % (1/2; 9.5-90.5) |" in text and "| 2 | 0.0 % (0/1; 0.0-79.3) |" in text,
      "misses by place in the scene")

# Second wake-ups: counted per keyword, and the keywords that had any (two on one keyword is one of them).
line = r.second_wakeups(rows)
check(line == "second wake-ups per keyword: 0.3333 (1 on 3 keywords); keywords with a second wake-up: "
              "33.3 % (1/3; 6.1-79.2)", line)
line = r.second_wakeups([rows[0], rows[1][:5] + (2,) + rows[1][6:], rows[2]])
check(line.startswith("second wake-ups per keyword: 1.0000 (3 on 3 keywords); keywords with a second wake-up: "
                      "66.7 % (2/3;"), line)

# Talker levels: rms of microphone 0 over the keyword spans only (a 16-bit sample v is v * 65536 in the
# capture), then every sample scaled and rounded, saturating at the int32 limits.
import numpy as np  # noqa: E402
cap = np.zeros((16000, 8), dtype="<i4")
cap[1600:3200, 0] = 1036 * 65536   # 100-200 ms: rms 1036 = -30.0 dBFS
cap[1600:3200, 1] = 30000 * 65536  # other microphones do not count
cap[8000:9600, 0] = -1036 * 65536
level = r.keyword_dbfs(cap.tobytes(), [(100, 100), (500, 100)])
check(abs(level - 20 * np.log10(1036 / 32768.0)) < 1e-9, "keyword level %.3f dBFS" % level)
out = np.frombuffer(r.scaled(cap.tobytes(), 10 ** (6 / 20.0)), dtype="<i4").reshape(-1, 8)
check(out[1600, 0] == round(1036 * 65536 * 10 ** 0.3) and out[1600, 1] == 2 ** 31 - 1 and out[0, 0] == 0,
      "scaled by +6 dB, saturating: %d %d" % (out[1600, 0], out[1600, 1]))
lrows = [(10, 0.2, 0, "m7", None, 0, 0, None, -40.0), (10, 0.2, 0, "m7", (1.0, 0, 0), 0, 0, 700, -24.0),
         (5, 0.2, 0, "m7", None, 0, 0, None, -24.0)]
text = r.tables(lrows, (10, 5), (0.2,), (0,))
check("| -40 | 100.0 % (1/1; 20.7-100.0) | - | 100.0 % (1/1; 20.7-100.0) |" in text and
      "| -24 | 0.0 % (0/1; 0.0-79.3) | 100.0 % (1/1; 20.7-100.0) | 50.0 % (1/2; 9.5-90.5) |" in text,
      "misses by talker level:\n" + text)
check("talker level" not in r.tables(rows, (10,), (0.2, 0.4), (0, 60)), "no level table without levels")

# Each keyword's best confidence in its window (first decision's is lower than a later one's); a window
# whose decisions logged no score, and one without decisions, have none.
best = r.window_scores([(0.71, 1, 60, 640), (1.5, 1, 60, 820), (3.51, 2, 120, 990), (6.5, 0, 0, None)],
                       [(1.0, 2.0), (6.0, 7.0), (10.0, 11.0)])
check(best == [820, None, None], "best confidence per window: %s" % (best,))

# Misses at higher thresholds: at the board's the hits as decided; above it a hit counts only when its
# window's best confidence passes (strictly); a hit without a score is a miss there.
curve = r.miss_curve(rows + [(5, 0.2, 0, "f4", (4.0, 0, 0), 0, 0, 610)], (10, 5), 600, [700, 900, 500])
check("| 600 (the board's) | 33.3 % (1/3; 6.1-79.2) | 0.0 % (0/1; 0.0-79.3) | 25.0 % (1/4; 4.6-69.9) |" in curve,
      "misses at the board's threshold:\n" + curve)
check("| 700 | 66.7 % (2/3; 20.8-93.9) | 100.0 % (1/1; 20.7-100.0) | 75.0 % (3/4; 30.1-95.4) |" in curve,
      "misses at 700 (a score equal to it is a miss)")
check("| 900 | 66.7 % (2/3; 20.8-93.9) |" in curve and "| 500" not in curve, "misses at 900; none below the board's")

# Exact Poisson intervals (closed forms): 0 events: 0 to -ln(0.025) per exposure; 1 event: 0.0253-5.572.
lo, hi = r.poisson_per_hour(0, 2.0)
check(lo == 0.0 and abs(hi - 3.6889 / 2) < 1e-3, "0 in 2 h: %.4f-%.4f /h" % (lo, hi))
lo, hi = r.poisson_per_hour(1, 1.0)
check(abs(lo - 0.02532) < 1e-4 and abs(hi - 5.5716) < 1e-3, "1 in 1 h: %.4f-%.4f /h" % (lo, hi))
check(r.fa_cell([610, 800, None], 0.5, 600) == "2 = 4.00 /h (0.48-14.45)", r.fa_cell([610, 800, None], 0.5, 600))

# The held-out rate and pitch bands: parsed, drawn only inside them, every value of both reachable.
import random  # noqa: E402
check(r.bands("86-98,242-254") == [(86, 98), (242, 254)] and r.bands("") == [], "bands parsed")
for bad in ("98-86", "86", "a-b"):
    try:
        r.bands(bad)
        check(False, "band %r refused" % bad)
    except ValueError:
        check(True, "band %r refused" % bad)

# The near-miss corpus: the same kinds in both parts, no text in both or twice, none holding the keyword,
# none of the benchmark's among the trainer's own near-misses (it never hears them); "same_phones" are the
# keyword's syllables in other tones (the model's lexicon has no tones), "one_off" differ in one syllable's phones.
bench, train = r.near_corpus("bench"), r.near_corpus("train")
check(sorted(set(c for c, _ in bench)) == sorted(set(c for c, _ in train)) and len(set(c for c, _ in bench)) == 6,
      "kinds: %s / %s" % (sorted(set(c for c, _ in bench)), sorted(set(c for c, _ in train))))
texts_b, texts_t = [t for _, t in bench], [t for _, t in train]
check(not set(texts_b) & set(texts_t), "texts in both parts: %s" % (set(texts_b) & set(texts_t)))
check(len(set(texts_b)) == len(texts_b) and len(set(texts_t)) == len(texts_t), "a text twice in a part")
check(not [t for t in texts_b + texts_t if r.train_kws.KEYWORD in t], "the keyword itself in the corpus")
check(not set(texts_b) & set(r.train_kws.NEAR_MISSES), "the trainer's near-misses in the benchmark's part")
_, _, chars = r.gen_ivw_res.read_speech_lexicon(r.os.path.join(r.gen_ivw_res.SPEECH_MODEL_DIR, "kws_lexicon.txt"))
syllables = dict(chars)


def off_by(text):
    """Syllables of text unlike the keyword's, place by place (None: another length or a character unknown)."""
    said = [syllables.get(ch) for ch in text]
    kw = [syllables[ch] for ch in r.train_kws.KEYWORD]
    return sum(a != b for a, b in zip(said, kw)) if len(said) == len(kw) and None not in said else None


for cat, want in (("same_phones", 0), ("one_off", 1)):
    odd = [t for c, t in bench + train if c == cat and off_by(t) != want and not (cat == "one_off" and len(t) != 4)]
    check(not odd, "%s texts %d syllable(s) off the keyword: %s" % (cat, want, odd))

# Wake-ups on lines: a chunk scene at 10-30 s with lines at 11-12, 12.3-13.5 and 15-16 s; a wake-up is the
# last line's begun by its end (in a gap: the line before), none before the first line, and wake-ups
# outside the scene are not its lines'.
lines = [(11.0, 12.0, "greeting", "a"), (12.3, 13.5, "", "b"), (15.0, 16.0, "one_off", "c")]
for end_s, want in [(10.9, None), (11.0, 0), (12.2, 0), (12.3, 1), (14.9, 1), (15.5, 2), (29.0, 2)]:
    check(r.line_of(lines, end_s) == want, "line of a wake-up at %.1f s: %s" % (end_s, r.line_of(lines, end_s)))
run = {"wakes": [(10.5, 0, 0), (12.1, 0, 0), (15.2, 1, 60), (15.9, 1, 60), (31.0, 2, 0)],
       "scores": [700, 650, 900, None, 800], "places": [(10.0, 30.0, False)],
       "spoken": [["chunk_6.wav", 6, False, lines]]}
rows = r.near_rows([run], r.kws_split.families("tune")["test"])
check(rows == [("greeting", False, 1, [650], "a", "f4"), ("", False, 0, [], "b", "f4"),
               ("one_off", False, 2, [900, None], "c", "f4")], "wake-ups per line: %s" % (rows,))
# Per kind: wake-ups per 100 lines and the lines woken with their Wilson interval; per hour by line kind.
text = r.near_tables(rows + [("greeting", True, 0, [], "d", "m7")], 0.5, 0.25)
check("| greeting | 1 | 100.00 | 100.0 % (1/1; 20.7-100.0) | 1 | 0.00 | 0.0 % (0/1; 0.0-79.3) |" in text,
      "a kind's row, talker and loudspeaker:\n" + text)
check("| all near-misses | 2 | 150.00 | 100.0 % (2/2; 34.2-100.0) |" in text and
      "| other speech | 1 | 0.00 | 0.0 % (0/1; 0.0-79.3) |" in text, "near-misses together and other speech")
check("| on near-miss lines | 3 = 6.00 /h" in text and "| on other lines | 0 = 0.00 /h" in text,
      "wake-ups per hour by line kind:\n" + text)

# Voice families: the tuning set's test family is the trainer's held-out voices, and each variant of its
# Klatt family (and of the training voices that use it) really drives the Klatt synthesiser, as espeak-ng's
# variant files say (kws_split's own check keeps the sets apart).
fams = r.kws_split.families("tune")
check(fams["test"] == r.train_kws.TEST_VARIANTS, "the test family is the trainer's held-out voices")
kinds = {v: r.voice_kind(v) for v in fams["klatt"] + ["adam", "m1", "f4", "no-such-variant"]}
check(all(kinds[v] == "klatt" for v in fams["klatt"] + ["adam"]) and kinds["m1"] == kinds["f4"] == "espeak" and
      kinds["no-such-variant"] == "unknown", "synthesiser of each variant: %s" % kinds)

# Edit distance over phone lists (insertion, deletion, substitution; order matters).
for a, b, want in [((), (), 0), (("t", "A"), ("t", "A"), 0), (("t", "A"), ("th", "A"), 1), (("A",), ("t", "A"), 1),
                   (("k", "w", "a", "N"), ("k", "a", "N"), 1), (("t", "A"), ("A", "t"), 2), ((), ("a", "b", "c"), 3)]:
    check(r.edit_distance(a, b) == want, "edit distance %s %s = %d" % (a, b, r.edit_distance(a, b)))

# A run-time word's near-misses over the shipped lexicon: every one_off has one character changed, its
# syllable one phone off the word's there; the swapped lines hold the halves swapped, alone once and with a
# carrier line the other times; none holds the word; the same lines each time.
lexicon = r.gen_ivw_res.read_speech_lexicon(r.os.path.join(r.gen_ivw_res.SPEECH_MODEL_DIR, "kws_lexicon.txt"))
_, pinyin, _ = lexicon
carriers = ["今天天气很好", "我们一起去吃饭", "这本书很有意思", "明年再说吧", "他在家里看电视", "火车马上就到了",
            "请把门关上", "花园里开满了花", "我不知道他的名字", "这条路很长", "孩子们在唱歌", "周末去爬山", "水开了"]
for word in ("打开灯光", "小白同学", "你好科瓦"):
    near = r.keyword_near_misses(word, lexicon, carriers)
    check(near == r.keyword_near_misses(word, lexicon, carriers), "%s: near-misses drawn the same each time" % word)
    one = [t for c, t in near if c == "one_off"]
    per_place = [sum(1 for t in one if t[i] != word[i]) for i in range(len(word))]
    check(all(1 <= n <= r.ONE_OFF_PER_PLACE for n in per_place) and len(set(one)) == len(one),
          "%s: one_off lines per place %s: %s" % (word, per_place, one))
    bad = []
    for t in one:
        diff = [i for i in range(len(word)) if t[i] != word[i]]
        a, b = syllables[word[diff[0]]], syllables.get(t[diff[0]]) if len(diff) == 1 else (None, None)
        if len(t) != len(word) or len(diff) != 1 or b is None or a == b or r.edit_distance(pinyin[a], pinyin[b]) != 1:
            bad.append(t)
    check(not bad, "%s: one_off lines not one syllable one phone off: %s" % (word, bad))
    sw = word[len(word) // 2:] + word[:len(word) // 2]
    swapped = [t for c, t in near if c == "swapped"]
    check(swapped.count(sw) == 1 and len(swapped) == 1 + r.SWAPPED_CARRIERS and
          all(t == sw or t.startswith(sw + "，") or t.endswith("，" + sw) for t in swapped) and
          len({t.replace(sw, "").strip("，") for t in swapped if t != sw} - set(carriers)) == 0,
          "%s: swapped lines %s" % (word, swapped))
    check(not [t for _, t in near if word in t], "%s: the word itself among its near-misses" % word)

# Barge-in scenes. Levels: -34 dBFS on the 16-bit scale; the capture's 16-bit samples are v * 65536 and a
# microphone clips at full scale (a reference beyond it is not a microphone clipping).
check(abs(r.talker_level_rms(-34) - 32768 * 10 ** -1.7) < 1e-9, "-34 dBFS")
x = np.zeros((640, 8))
x[:, 0] = 1000.25
x[5, 6] = 40000.0
b, clipped = r.capture_bytes(x)
check(np.array_equal(r.capture_array(b)[:, 0], x[:, 0]) and not clipped, "capture round trip, a loud reference")
x[7, 3] = -32769.0
b, clipped = r.capture_bytes(x)
check(clipped and r.capture_array(b)[7, 3] == -32768.0, "a microphone past full scale clips and saturates")
# The echo's active level (20-ms frames within 40 dB of the loudest): a sine of amplitude 2000 in every other
# second over silence is 2000 / sqrt(2) active; the gain puts it 6 dB over a -34 dBFS talker.
t = np.arange(4 * 16000)
burst = np.where((t // 16000) % 2 == 0, 2000.0 * np.sin(0.05 * t), 0.0)
g = r.echo_gain(burst, -34, 6)
check(abs(g - 32768 * 10 ** (-28 / 20.0) / (2000 / np.sqrt(2))) < 1e-3 * g, "echo gain %.5f" % g)
# Placing the loudspeaker's capture: microphones scaled from its start, references as played; a path change
# takes the second capture from that sample of the talker's capture on.
talk = np.zeros((100, 8))
talk[:, 0] = 1.0
e1, e2 = np.ones((100, 8)), 2 * np.ones((100, 8))
out = r.place_echo(talk, [e1], 30, 0.5)
check(np.all(out[:30, 0] == 1.0) and np.all(out[30:, 0] == 1.5) and np.all(out[30:, 1] == 0.5) and
      np.all(out[:30, 6] == 0) and np.all(out[30:, 6:] == 1.0), "echo placed at 30, microphones scaled")
out = r.place_echo(talk, [e1, e2], 30, 0.5, change=50)
check(np.all(out[30:50, 2] == 0.5) and np.all(out[50:, 2] == 1.0) and np.all(out[50:, 7] == 2.0),
      "the second path from sample 50")
# The default conditions are the goal's: nothing playing, other speech at +0/+6/+10 dB, music at +10/+15 dB.
conds = r.barge_conditions(["speech", "music"], r.BARGE_DBS, ["converged"], [-34.0])
check(conds == [("none", None, None, -34.0), ("speech", 0, "converged", -34.0), ("speech", 6, "converged", -34.0),
                ("speech", 10, "converged", -34.0), ("music", 10, "converged", -34.0),
                ("music", 15, "converged", -34.0)], "conditions: %s" % conds)
check(len(r.barge_conditions(["speech"], {"speech": [0]}, ["converged", "late", "change"], [-34.0, -24.0])) == 8,
      "every onset at each talker level, nothing playing once per level")
# Wake-ups away from the keywords, by what the loudspeaker played in their trial.
got = r.stray_sources([(1.0, 0, 0), (12.0, 0, 0), (12.5, 0, 0), (30.0, 0, 0)],
                      [(0.5, 10.0, "none"), (10.0, 20.0, "music")])
check(got == {"none": 1, "music": 2, "outside": 1}, "strays by source: %s" % got)
# The barge-in table: misses, directions within 20 degrees of the hits, keywords woken twice, with Wilson
# intervals; the loudspeaker's own keyword; strays per hour of each playback.
brows = [("speech", 0, "converged", -34.0, "m7", None, 0, 40, False),
         ("speech", 0, "converged", -34.0, "f4", (3.0, 1, 50), 1, 40, True),
         ("speech", 0, "converged", -34.0, "m7", (5.0, 1, 100), 0, 70, False),
         ("none", None, None, -34.0, "m7", (5.0, 1, 100), 0, 100, False)]
text = r.barge_tables(brows, [(0, -34.0, False), (0, -34.0, True)], {"speech": 0.5, "none": 0.25},
                      {"speech": 1})
check("| speech | +0 dB | running 8 s before | 3 | 33.3 % (1/3; 6.1-79.2) | 50.0 % (1/2; 9.5-90.5) | "
      "33.3 % (1/3; 6.1-79.2) | 33.3 % (1/3) |" in text, "a barge-in row:\n" + text)
check("| nothing | - | - | 1 | 0.0 % (0/1; 0.0-79.3) | 100.0 % (1/1; 20.7-100.0) |" in text, "nothing playing")
check("| +0 dB over a talker at -34 dBFS | 2 | 50.0 % (1/2; 9.5-90.5) |" in text, "the loudspeaker's own keyword")
check("| speech | 0.50 | 1 | 2.00 (0.05-11.14) |" in text and "| nothing | 0.25 | 0 | 0.00 (0.00-14.76) |" in text,
      "strays per hour:\n" + text)
# The loudspeaker speaks with the set's voices the talker does not use; excerpts loop.
tune, measure = r.kws_split.families("tune"), r.kws_split.families("measure")
check(r.loudspeaker_voices(["test"], "tune") == tune["klatt"] and
      r.loudspeaker_voices(["klatt"], "tune") == tune["test"] and
      r.loudspeaker_voices(["talker"], "measure") == measure["far"], "loudspeaker voices")
ex = r.excerpt([np.arange(10.0)], random.Random(1), 25)
check(len(ex) == 25 and all((ex[i + 1] - ex[i]) % 10 == 1 for i in range(24)), "an excerpt loops: %s" % ex)

# Two boards' threads making the same talker scene at once (one keyword dealt to two conditions) both get it.
with tempfile.TemporaryDirectory() as work:
    os.makedirs(os.path.join(work, "barge"))
    both = threading.Barrier(2)

    def fake_scene(build, d, argv):
        both.wait(timeout=10)  # neither has written its file yet
        return np.arange(16, dtype="<i4").tobytes(), [(500, 900)]
    r.scene_raw = fake_scene
    trial = ("keyword", ("none", None, None, -34.0), (3, "kw.wav", "m7", 40, 0.3, 7))
    with cf.ThreadPoolExecutor(2) as ex:
        made = list(ex.map(lambda b: r.barge_scene("build", work, trial, os.path.join(work, "b%d" % b), {}),
                           range(2)))
    check(all(at == [(500, 900)] for _, at, _ in made) and made[0][0] == made[1][0] and
          os.listdir(os.path.join(work, "barge")) == ["talk_3_7_-34.npz"], "one scene made by two boards at once")

finish()

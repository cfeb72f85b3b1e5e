"""The one division of the wake word's drawn material into a training, a tuning and a measuring set.

Every trainer of the wake word (train_kws.py, train_kws_conf.py, train_kws_cnn.py) draws from "train";
settings (thresholds, gates, floors, the confidence stage) are chosen on "tune"; figures are reported on
"measure", which no trainer hears and no setting was chosen on. The benchmarks (kws_report.py,
kws_board_report.py, kws_session_report.py) take `--set tune|measure` and draw everything from here.

  train    what the trainers have always drawn: their voices (with the trainer's validation voices), the
           texts whose hash is not the test split's, rates and pitches outside the held-out bands, room
           seeds from 1 on, gen_music's training side. Kept as it was, so the shipped weights remake.
  tune     what the benchmarks drew before this division, unchanged so old figures stay comparable: the
           trainer's test voices and the Klatt family, the test split's texts, their rates and pitches, the
           seeds they always used (all under SEED_SPAN), gen_music's tuning side. Every setting chosen
           before this division was chosen on it.
  measure  material nobody used before: espeak-ng variants of no other list (nor the echo suppressor's
           trainer's), the text sources' pieces longer than any set took, words no English string held,
           rates and pitches inside the held-out bands, seeds from MEASURE_SEED_BASE, gen_music's measuring
           side.

Plain data and small helpers; importing it reads nothing.
"""
import hashlib
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gen_music"))
import gen_music  # noqa: E402

SETS = ("train", "tune", "measure")
BENCH_SETS = ("tune", "measure")

# ---- voices: espeak-ng variants (of the Mandarin and English voices) ------------------------------------
# Every variant that sounds like a person, except the tuning and measuring ones and near copies of them
# (edward2, anikaRobot); robots, whispers and effects are left out.
TRAIN_VOICES = ["m1", "m2", "m3", "m4", "m5", "m8", "f1", "f2", "f3", "Alex", "Andy", "adam", "Alicia",
                "Andrea", "belinda", "benjamin", "david", "linda", "john", "paul", "AnxiousAndy", "antonio", "aunty",
                "boris", "caleb", "Denis", "Diogo", "Gene", "Gene2", "grandma", "grandpa", "gustave", "Henrique",
                "Hugo", "iven", "iven2", "iven3", "iven4", "Jacky", "kaukovalta", "Lee", "marcelo", "Marco", "Mario",
                "max", "Michael", "michel", "miguel", "Nguyen", "norbert", "pablo", "pedro", "quincy", "rob",
                "robert", "sandro", "shelby", "steph", "steph2", "steph3", "Storm", "travis", "victor", "zac"]
# The trainers' validation voices: part of the training set (a trainer looks at them).
VALID_VOICES = ["m6", "f5", "anika"]
# Voice families of the benchmarks, per set: the talker says the keyword with the families asked (--voices,
# the first by default); the loudspeaker speaks with the set's families the talker does not use.
# "klatt": the variants that drive espeak-ng's Klatt synthesiser in place of its own.
# measure: the variants left once the lists above, near copies (edward2 of edward, anikaRobot of anika, fast
# of the plain voice), robots (UniRobot, robosoft*), whispers and effects (Demonic) are taken out; the person-like
# ones talk, those with an echo of their own (a public address system, RicishayMax*) are the loudspeaker's. ed
# shares only its name with edward: its own formants on espeak-ng's synthesiser, edward's on the Klatt one.
VOICE_FAMILIES = {
    "tune": {"test": ["m7", "f4", "Annie", "Mike", "edward"],
             "klatt": ["klatt", "klatt2", "klatt3", "klatt4", "klatt5", "klatt6"]},
    "measure": {"talker": ["Mr serious", "Tweaky", "croak", "ed"],
                "far": ["RicishayMax", "RicishayMax2", "RicishayMax3", "announcer"]},
}


def families(name):
    """The voice families of a benchmark set, in order (the first is the talker's by default)."""
    return VOICE_FAMILIES[name]


def voices(name):
    """Every voice of a set."""
    if name == "train":
        return TRAIN_VOICES + VALID_VOICES
    return [v for vs in VOICE_FAMILIES[name].values() for v in vs]


# ---- rates (words per minute) and pitches (0-99) -----------------------------------------------------------
# The trainer's spans: the default recipe draws one rate and pitch per voice and kind of text from
# RECIPE_RATES / RECIPE_PITCHES; --wide and the extra parts draw over RATES / PITCHES outside the held-out
# bands, which no trainer ever draws.
RATES, HELD_OUT_RATES = (80, 290), ((85, 99), (241, 255))
PITCHES, HELD_OUT_PITCHES = (0, 99), ((3, 14), (86, 97))
RECIPE_RATES, RECIPE_PITCHES = (100, 240), (15, 85)
# A benchmark's talker (the keyword and the non-keyword speech) and the loudspeaker's speech draw from these
# bands; tune: the bands they always drew from (the held-out bands only when asked, --rates/--pitches),
# measure: the held-out bands. train: the same spans for train_kws_conf.py's non-keyword speech and
# kws_word_floor.py's loudspeaker, inside the recipe's.
TALKER_RATES = {"train": ((120, 220),), "tune": ((120, 220),), "measure": HELD_OUT_RATES}
TALKER_PITCHES = {"train": ((25, 75),), "tune": ((25, 75),), "measure": HELD_OUT_PITCHES}
FAR_RATES = {"train": ((130, 200),), "tune": ((130, 200),), "measure": HELD_OUT_RATES}
FAR_PITCHES = {"train": ((25, 75),), "tune": ((25, 75),), "measure": HELD_OUT_PITCHES}


def draw(rng, bands):
    """An integer drawn evenly from the union of bands [(lo, hi)]; for one band the same draw as
    rng.randint(lo, hi), so the tuning set's draws stay what they were."""
    n = sum(hi - lo + 1 for lo, hi in bands)
    k = rng.randrange(n)
    for lo, hi in bands:
        if k <= hi - lo:
            return lo + k
        k -= hi - lo + 1
    raise AssertionError("unreachable")


# ---- seeds: the scene tool's rooms and noise, and the benchmarks' own generators ---------------------------
# A benchmark's seed n (a room, its noise, a generator of draws) is seed(set, n): n itself for the tuning set
# (what it always was), MEASURE_SEED_BASE + n for the measuring set. The benchmarks' own seeds, with the
# offsets their scenes add, stay under SEED_SPAN.
SEED_SPAN = 1000000
MEASURE_SEED_BASE = 7000000
SEED_BASE = {"tune": 0, "measure": MEASURE_SEED_BASE}
# The trainers' scene seeds: the recipe's from 1, the extra parts' (train_kws.EXTRA_SEED0, NEAR_SLOW_SEED0,
# BARGE_SEED0) from 1000001, 2000001 and 3000001; train_kws_conf.py's and kws_word_floor.py's drawn in
# 1..999999. Training and tuning seeds share 1..999999: both were drawn before this division, and a seed is
# a room only with the scene's other settings. The measuring seeds are apart from both.
TRAIN_SEEDS = (1, 3999999)
TUNE_SEEDS = (0, SEED_SPAN - 1)
MEASURE_SEEDS = (MEASURE_SEED_BASE, MEASURE_SEED_BASE + SEED_SPAN - 1)


def seed(name, n):
    """A benchmark's seed n of a set."""
    if not 0 <= n < SEED_SPAN:
        raise ValueError("seed %d outside 0..%d" % (n, SEED_SPAN - 1))
    return SEED_BASE[name] + n


# ---- music for the loudspeaker: gen_music's sides ----------------------------------------------------------
def music(name, count):
    """count (style, seed) pieces of a set's side of gen_music."""
    return gen_music.pieces(name, count)


# ---- texts -------------------------------------------------------------------------------------------------
FORTUNES = "/usr/share/games/fortunes/"
ZH_SOURCES = ("chinese.u8", "tang300.u8", "song100.u8")  # Debian's fortunes-zh
EN_WORDS = "/usr/share/dict/american-english"  # Debian's wamerican
# Every set so far took the sources' pieces of ZH_LENGTHS characters; the measuring set takes the longer
# ones, each cut into near-equal parts of at most ZH_LENGTHS[1] (at least 8 characters: longer than 16).
ZH_LENGTHS = (4, 16)
MEASURE_EN_LINES = 600
MEASURE_TEXT_SEED = 41


def zh_pieces():
    """Every piece of the Mandarin sources between punctuation, its Han characters only, in file order."""
    out = []
    for name in ZH_SOURCES:
        text = open(FORTUNES + name, encoding="utf-8", errors="ignore").read()
        text = re.sub(r"\x1b\[[0-9;]*m", "", text)
        for piece in re.split(r"[。，！？；：、\n%「」《》（）()\s,.!?;:\"'“”‘’-]+", text):
            out.append("".join(ch for ch in piece if "\u4e00" <= ch <= "\u9fff"))
    return out


def en_words():
    """The English word list: lower-case words of 2-12 letters."""
    return [w.strip() for w in open(EN_WORDS, encoding="utf-8", errors="ignore")
            if re.fullmatch(r"[a-z]{2,12}", w.strip())]


def split_of(text):
    """The trainer's split of one of its texts: "test" (the tuning set's), "valid" or "train"."""
    h = int(hashlib.md5(text.encode()).hexdigest()[:8], 16) % 10
    return "test" if h == 0 else "valid" if h == 1 else "train"


def cut(piece, longest):
    """piece in the fewest near-equal parts of at most `longest` characters."""
    k = -(-len(piece) // longest)
    at = [len(piece) * i // k for i in range(k + 1)]
    return [piece[a:b] for a, b in zip(at[:-1], at[1:])]


def texts(name, keyword):
    """The Mandarin and English texts of a set, never holding keyword: "train" the trainer's training split,
    "tune" its test split, "measure" the parts of the sources' longer pieces and strings of words the
    trainer's English strings never held."""
    import random

    import train_kws  # the trainer's own draw of its texts
    zh, en = train_kws.sentences(random.Random(train_kws.SEED))
    if name in ("train", "tune"):
        part = "train" if name == "train" else "test"
        return [t for t in zh if split_of(t) == part and keyword not in t], [t for t in en if split_of(t) == part]
    if name != "measure":
        raise ValueError("no set %r" % name)
    said, words = set(zh), (keyword, train_kws.KEYWORD, train_kws.UNTRAINED_KEYWORD)
    mz = sorted({p for piece in zh_pieces() if len(piece) > ZH_LENGTHS[1] for p in cut(piece, ZH_LENGTHS[1])
                 if p not in said and not any(w in p for w in words)})
    heard = {w for line in en for w in line.split()}
    fresh = sorted(set(en_words()) - heard)
    rng = random.Random(seed("measure", MEASURE_TEXT_SEED))
    me = [" ".join(rng.choice(fresh) for _ in range(rng.randint(4, 10))) for _ in range(MEASURE_EN_LINES)]
    return mz, me

#!/usr/bin/python3
"""The keyword decoder against a model written from its description: the zero-gram filler, the
keyword lines (tokens, final score, keyword and filler confidence, per-word tests), the wake
decision with its low-threshold zone, warm-up, pre-wake-up, log pcm and their texts. Scripted score
streams are run through ivw_dec_ref_driver and through this model; every result line and every
keyword's final score and confidence must agree, and chosen cases must show the expected outcome."""
import subprocess
import sys
import unittest

import numpy as np

DRIVER = sys.argv.pop(1) if len(sys.argv) > 1 else None
LZERO = -1073741823
DEFAULTS = dict(wdec_param_nCmThreshold=425, wdec_param_nLMPenalty=-1, wdec_param_bWarmup=0,
                wdec_param_nLogCM=0.8, wdec_param_nLogContinueResetFrame=50, wdec_param_nPreWakeupThresh=671,
                wdec_param_nPreWakeupAdvanceScale=2, wdec_param_nContinueFrame=0,
                wdec_param_nMinIntervalFrame=100, wdec_param_nMaxIntervalFrame=500,
                wdec_param_nLThreshContinueFrame=50, wdec_param_reset_frame_num=720000,
                wdec_param_nMaxStateFrames=20)


def cdiv(a, b):
    """C integer division (toward zero)."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


class Keyword:
    def __init__(self, label, cm, pass2, absorb, states, words, checks, max_frames=20):
        self.label, self.cm, self.pass2, self.absorb = label, cm, pass2, absorb
        self.max_frames = max_frames
        self.s, self.ws_start, self.checks = states, words, checks
        self.n = len(states)
        self.low_count, self.low_active, self.low_start, self.dec_reset = -1, 0, -1, 0
        self.filler = 0
        self.reset()

    def reset(self):
        self.tok = [dict(score=LZERO, ss=LZERO, mean=LZERO, inf=0, frames=0,
                         ws=[0] * len(self.ws_start)) for _ in range(self.n)]

    def take(self, i, scores):
        t = self.tok[i]
        if t['score'] <= LZERO:
            return
        v = scores[self.s[i]]
        t['score'] += v
        t['ss'] += v
        t['frames'] += 1
        if t['frames'] > self.max_frames:
            t['score'] = LZERO

    def step(self, scores, filler, frame):
        self.filler = filler
        if scores is None:
            return
        for i in range(self.n - 1, 0, -1):
            t, p = self.tok[i], self.tok[i - 1]
            if t['score'] < p['score']:
                mean = cdiv(p['ss'], p['frames']) if p['frames'] else 0
                t['score'], t['inf'] = p['score'], p['inf']
                t['mean'] = p['mean'] + mean
                t['ss'], t['frames'] = 0, 0
                if self.checks:
                    for j, w in enumerate(self.ws_start):
                        if w == i:
                            t['ws'][j] = 0
                        elif w < i:
                            t['ws'][j] = p['ws'][j] + mean
            self.take(i, scores)
        t0 = self.tok[0]
        if t0['score'] < filler:
            t0.update(score=filler, mean=0, inf=frame, ss=0, frames=0)
            if self.checks and self.ws_start:
                t0['ws'][0] = 0
        self.take(0, scores)

    def final_score(self, m):
        last = self.tok[m - 1]['score']
        return LZERO if any(self.tok[k]['score'] > last for k in range(m - 1)) else last

    def final_cm(self, m):
        t = self.tok[m - 1]
        num = LZERO if t['frames'] == 0 else t['mean'] + cdiv(t['ss'], t['frames'])
        return cdiv(num, m)

    def cm_filler(self, ring, span):
        if span <= 0:
            return 0
        k = min(span, 250)
        total = sum(score for idx, score in ring[-k:] if idx not in self.s)
        return cdiv(total, k)

    def word_pass(self, j):
        w, th = self.checks[j]
        last = self.tok[-1]
        nw = len(self.ws_start)
        if w < 0 or w >= nw or last['ws'][w] == 0:
            return False
        e = last['ws'][w] + (cdiv(last['ss'], last['frames']) if last['frames'] else 0)
        if w == nw - 1:
            d = self.n - self.ws_start[w]
        else:
            e -= last['ws'][w + 1]
            d = self.ws_start[w + 1] - self.ws_start[w]
        return d > 0 and cdiv(e, d) > th

    def thresh(self, fallback):
        return self.cm if self.cm > 0 else fallback

    def wake_test(self, frame, cfg, ring):
        self.dec_reset = 0
        th, low, F = self.thresh(cfg['wdec_param_nCmThreshold']), self.pass2, self.filler
        K = self.final_score(self.n)
        istart = self.tok[-1]['inf'] + 1
        rec = dict(istart=istart, iduration=frame - istart, ncm=LZERO)
        wake = False
        if K > F:
            ck = self.final_cm(self.n)
            cf = self.cm_filler(ring, frame - istart)
            ncm = ck - cf
            rec['ncm'] = ncm
            if all(self.word_pass(j) for j in range(len(self.checks))):
                if ncm > th:
                    wake = True
                elif ncm > th - low:
                    mx = cfg['wdec_param_nMaxIntervalFrame'] + cfg['wdec_param_nContinueFrame']
                    if not self.low_active or self.low_count > mx:
                        self.low_start, self.low_count, self.low_active = frame, 0, 1
                    else:
                        if frame - self.low_start == cfg['wdec_param_nLThreshContinueFrame']:
                            self.dec_reset = 1
                        wake = (cfg['wdec_param_nMinIntervalFrame'] < self.low_count
                                < cfg['wdec_param_nMaxIntervalFrame'])
            if wake:
                rec.update(nfillerscore=F, nkeywordscore=K, ncm_keyword=ck, ncm_filler=cf, ncmThresh=th,
                           bAbsord=self.absorb)
        if self.low_active:
            self.low_count += 1
        return wake, rec


class Model:
    def __init__(self, cfg, nfill, pen, keywords, sid='undefine'):
        self.cfg = dict(DEFAULTS)
        self.cfg.update(cfg)
        self.nfill, self.pen, self.kws, self.sid = nfill, pen, keywords, sid
        self.entry = 0
        self.ring = []
        self.frames = 0
        self.since = 0
        self.flushed = 0
        self.clear()

    def clear(self):
        self.rlt = None
        self.first = -1
        self.warm_text, self.warm_best, self.warm_frame = '', LZERO, -1
        self.last_log = self.last_pre = -1
        self.entry = 0
        self.ring = []
        for k in self.kws:
            k.reset()

    def frame(self, scores):
        best = max(range(self.nfill), key=lambda i: (scores[i], -i))
        pen = self.cfg['wdec_param_nLMPenalty']
        pen = -self.pen if pen == -1 else pen
        v = int(scores[best]) + pen
        self.entry += max(0, v)
        self.ring = (self.ring + [(best, v)])[-250:]
        for k in self.kws:
            k.step(scores, self.entry, self.frames)
        self.frames += 1
        self.since += 1
        if self.since >= self.cfg['wdec_param_reset_frame_num']:
            self.reset(0)
        return self.poll()

    def flush(self):
        for k in self.kws:
            k.step(None, self.entry, self.frames)
        self.frames += 1
        self.flushed = 1
        return self.poll()

    def reset(self, full):
        self.clear()
        self.since = 0
        if full:
            self.frames = 0

    def poll(self):
        out = []
        for typ, fn in ((3, self.pre), (2, self.logpcm), (0, self.warm), (1, self.wake)):
            text = fn()
            if text is not None:
                out.append((typ, text))
        return out

    def wake(self):
        c, cfg = self.frames - 1, self.cfg
        best, reset = None, 0
        for i, k in enumerate(self.kws):
            woke, rec = k.wake_test(c, cfg, self.ring)
            rec.update(iresid=7, iresIndex=i, keyword=k.label)
            if woke:
                if self.first == -1:
                    self.first = c
                if best is None or rec['ncm'] > best['ncm']:
                    best = rec
            reset |= k.dec_reset
        if best is not None and (self.rlt is None or best['ncm'] > self.rlt['ncm']):
            self.rlt = best
        text = None
        if self.first != -1 and (c >= self.first + cfg['wdec_param_nContinueFrame'] or self.flushed):
            reset = 1
            for k in self.kws:
                k.low_active, k.low_count = 0, 0
            r = self.rlt
            if not r['bAbsord']:
                text = ('{"rlt":[{"sid":"%s","istart":%d,"iresid":%d,"iresIndex":%d,"iduration":%d,'
                        '"nfillerscore":%d,"nkeywordscore":%d,"ncm_keyword":%d,"ncm_filler":%d,"ncm":%d,'
                        '"ncmThresh":%d,"keyword":"%s"}]}') % (
                    esc(self.sid), r['istart'], r['iresid'], r['iresIndex'], r['iduration'], r['nfillerscore'],
                    r['nkeywordscore'], r['ncm_keyword'], r['ncm_filler'], r['ncm'], r['ncmThresh'],
                    esc(r['keyword']))
        if reset:
            self.reset(0)
        return text

    def warm(self):
        c = self.frames - 1
        for k in self.kws:
            fin = k.final_score(k.n)
            if fin > k.filler:
                d = fin - self.entry
                if d > self.warm_best:
                    self.warm_best = d
                    self.warm_text = 'warmup=iframestart:%d,iframecur:%d' % (k.tok[-1]['inf'], self.frames)
                    self.warm_frame = c
        if (c > self.warm_frame + 40 or self.flushed) and self.warm_text:
            text = self.warm_text
            self.warm_text, self.warm_frame, self.warm_best = '', -1, LZERO
            if self.cfg['wdec_param_bWarmup']:
                self.reset(0)
            return text
        return None

    def _near(self, last, test):
        c = self.frames - 1
        if not (last == -1 or c - last > self.cfg['wdec_param_nLogContinueResetFrame']):
            return None
        best = None
        for k in self.kws:
            rec = test(k, c)
            if rec is not None and (best is None or rec['ncm'] > best['ncm']):
                best = rec
        return best

    def pre(self):
        scale = self.cfg['wdec_param_nPreWakeupAdvanceScale']

        def test(k, c):
            m = k.n if scale >= 32 else k.n - (k.n >> scale)
            if m <= 0:
                return None
            fin, cm = k.final_score(m), k.final_cm(m)
            if fin > k.filler and cm > self.cfg['wdec_param_nPreWakeupThresh']:
                st = k.tok[m - 1]['inf'] + 1
                return dict(istart=st, iduration=c - st, nf=k.filler, nk=fin, ncm=cm, label=k.label)
            return None
        b = self._near(self.last_pre, test)
        if b is None:
            return None
        self.last_pre = self.frames - 1
        return self._near_text(b['istart'], b['iduration'], b)

    def logpcm(self):
        def test(k, c):
            K = k.final_score(k.n)
            t = int(np.float32(k.thresh(self.cfg['wdec_param_nCmThreshold'])) *
                    np.float32(self.cfg['wdec_param_nLogCM']))
            cm = k.final_cm(k.n)
            if K > k.filler and cm > t:
                st = k.tok[-1]['inf'] + 1
                return dict(istart=st, iduration=c - st, nf=k.filler, nk=K, ncm=cm, label=k.label)
            return None
        b = self._near(self.last_log, test)
        if b is None:
            return None
        self.last_log = self.frames - 1
        if b['iduration'] <= 200:
            start, dur = max(0, b['istart'] - 30), b['iduration'] + 60
        else:
            start, dur = b['istart'] + b['iduration'] - 200, 230
        return self._near_text(start, dur, b)

    def _near_text(self, start, dur, b):
        return ('{"rlt":[{"sid":"%s","version":3.1.2.0,"istart":%d,"iresid":7,"iduration":%d,'
                '"nfillerscore":%d,"nkeywordscore":%d,"ncm":%d,"keyword":"%s"}]}') % (
            esc(self.sid), start, dur, b['nf'], b['nk'], b['ncm'], esc(b['label']))


def esc(text):
    return text.replace('\\', '\\\\').replace('"', '\\"')


def run(cfg, nfill, pen, keywords, frames, flush=True, sid=None):
    """Both sides on one script: the driver's lines and the model's lines."""
    script = ['cfg %s %s' % kv for kv in cfg.items()]
    if sid is not None:
        script.append('set wdec_param_sid %s' % sid)
    script.append('filler %d %d' % (nfill, pen))
    for label, cm, pass2, absorb, states, checks in keywords:
        line = 'keyword %s %d %d %d %s' % (label, cm, pass2, absorb, ' '.join(map(str, states)))
        if checks:
            line += ' | ' + ' '.join('%d %d' % c for c in checks)
        script.append(line)
    script.append('start')
    script += ['frame ' + ' '.join(str(int(v)) for v in f) for f in frames]
    if flush:
        script.append('flush')
    got = subprocess.run([DRIVER], input='\n'.join(script) + '\n', capture_output=True, text=True, check=True)
    lines = got.stdout.splitlines()
    kws = []
    for label, cm, pass2, absorb, states, checks in keywords:
        st = [s for s in states if s >= 0]
        words, n = [], 0
        for s in states:
            if s < 0:
                words.append(n)
            else:
                n += 1
        kws.append(Keyword(label, cm, pass2, absorb, st, words, list(checks),
                           dict(DEFAULTS, **cfg)['wdec_param_nMaxStateFrames']))
    model = Model(cfg, nfill, pen, kws, sid if sid is not None else 'undefine')
    want = ['S 0']

    def emit(f, results):
        want.extend('R %d %d %s' % (f, t, text) for t, text in results)
        if not cfg.get('wdec_param_bFillerDec'):
            want.extend('K %d %d %d %d' % (f, i, k.final_score(k.n), k.final_cm(k.n)) for i, k in enumerate(kws))
    for f, fr in enumerate(frames):
        emit(f, model.frame([int(v) for v in fr]))
    if flush:
        emit(len(frames), model.flush())
    return lines, want


def results(lines, typ):
    return [(int(l.split()[1]), l.split(' ', 3)[3]) for l in lines if l.startswith('R ') and int(l.split()[2]) == typ]


def keyword_stream(dim, path, fill_score=0, key_score=0, other=-2000, lead=20, tail=40, rng=None):
    """Frames where the keyword states light in turn: path is a list of (state dim, frames[, its score])."""
    frames = []
    def base():
        f = np.full(dim, other, dtype=np.int64)
        f[0] = fill_score
        if rng is not None:
            f += rng.integers(-40, 40, dim)
        return f
    for _ in range(lead):
        frames.append(base())
    for step in path:
        d, count = step[:2]
        for _ in range(count):
            f = base()
            f[d] = step[2] if len(step) > 2 else key_score
            frames.append(f)
    for _ in range(tail):
        frames.append(base())
    return frames


class DecoderAgainstModel(unittest.TestCase):
    def check(self, *args, **kw):
        lines, want = run(*args, **kw)
        self.assertEqual(lines, want)
        return lines

    def test_random_streams_agree(self):
        rng = np.random.default_rng(5)
        for trial in range(6):
            dim = 12
            frames = [rng.integers(-3000, 800, dim) for _ in range(300)]
            kws = [('kw%d' % k, int(rng.integers(0, 3)) * 200, int(rng.integers(0, 2)) * 150, 0,
                    [int(x) for x in rng.choice(np.arange(3, dim), 4, replace=False)], []) for k in range(2)]
            self.check({'wdec_param_nCmThreshold': int(rng.integers(-200, 400))}, 3, int(rng.integers(0, 300)),
                       kws, frames)

    def test_designed_pattern_wakes_once_with_its_span(self):
        path = [(3, 12), (4, 12), (5, 12), (6, 12)]
        frames = keyword_stream(8, path, fill_score=-100, key_score=500, rng=np.random.default_rng(1))
        lines = self.check({}, 3, 0, [('"q\\w', 0, 0, 0, [3, 4, -1, 5, 6], [(0, 100)])], frames,
                           sid='a"b\\c')
        wakes = results(lines, 1)
        self.assertEqual(len(wakes), 1, lines)
        self.assertIn('"sid":"a\\"b\\\\c"', wakes[0][1])
        self.assertIn('"keyword":"\\"q\\\\w"', wakes[0][1])
        # The path enters at frame 20; the start is the entry frame + 1.
        self.assertIn('"istart":21,', wakes[0][1])
        # A word test above the word's mean refuses the same pattern.
        lines = self.check({}, 3, 0, [('k', 0, 0, 0, [3, 4, -1, 5, 6], [(0, 600)])], frames)
        self.assertEqual(results(lines, 1), [])

    def test_random_streams_agree_with_word_tests(self):
        rng = np.random.default_rng(8)
        for trial in range(8):
            dim = 12
            frames = [rng.integers(-1500, 900, dim) for _ in range(300)]
            kws = []
            for k in range(2):
                states = [int(x) for x in rng.choice(np.arange(3, dim), 6, replace=False)]
                starts = int(rng.integers(0, 4))
                for at in sorted(rng.choice(7, starts, replace=False), reverse=True):
                    states.insert(int(at), -1)
                checks = [(int(w), int(rng.integers(-600, 400))) for w in range(starts) if rng.random() < 0.6]
                kws.append(('kw%d' % k, 0, int(rng.integers(0, 2)) * 150, 0, states, checks))
            cfg = {'wdec_param_nCmThreshold': int(rng.integers(-300, 200)), 'wdec_param_nLMPenalty': 0}
            self.check(cfg, 3, 0, kws, frames)

    def test_word_tests_ask_each_tested_word_for_evidence(self):
        # Four words of two states, each state 4 frames at 600 but the weak word's at -100: the
        # keyword's confidence is 425 over a filler of 0, above the threshold of 300 either way.
        states = [-1, 3, 4, -1, 5, 6, -1, 7, 8, -1, 9, 10]
        # A word's test counts the last state's mean in with the word's own states: word 0 at -100 with
        # the last state at 600 means (-100 - 100 + 600) / 2 = 200.
        cases = [  # weak word, tests {word, threshold}, wakes
            (3, [], 1),
            (3, [(3, 0)], 0),
            (3, [(3, -101)], 1),
            (3, [(3, -100)], 0),
            (0, [(2, 0), (3, 0)], 1),
            (0, [(0, 199)], 1),
            (0, [(0, 200)], 0),
            (0, [(3, 0), (0, 200)], 0),
            (None, [(0, 599), (1, 599), (2, 599), (3, 599)], 1),
            (None, [(3, 600)], 0),
        ]
        for weak, checks, wakes in cases:
            path = [(d, 4, -100 if weak is not None and (d - 3) // 2 == weak else 600) for d in range(3, 11)]
            frames = keyword_stream(12, path, fill_score=0, other=-5000, tail=5)
            cfg = {'wdec_param_nLMPenalty': 0, 'wdec_param_nCmThreshold': 300}
            lines = self.check(cfg, 3, 0, [('k', 0, 0, 0, states, checks)], frames)
            self.assertEqual(len(results(lines, 1)), wakes, (weak, checks, lines[-3:]))

    def test_threshold_edges(self):
        # The filler scores 0, the keyword states v: ncm = v exactly.
        for v, wakes in ((426, 1), (425, 0)):
            frames = keyword_stream(6, [(3, 3), (4, 3), (5, 3)], fill_score=0, key_score=v, other=-5000, tail=5)
            lines = self.check({'wdec_param_nLMPenalty': 0}, 3, 0, [('k', 0, 0, 0, [3, 4, 5], [])], frames)
            self.assertEqual(len(results(lines, 1)), wakes, (v, lines))

    def test_low_zone_second_hit(self):
        # ncm 400 sits in the low zone of 425 with a margin of 100 for one frame per pass: a first hit
        # opens the episode, a second wakes only from 101 to 499 frames later.
        def hits(gap):
            one = [(3, 2), (4, 2), (5, 1)]
            frames = keyword_stream(6, one, 0, 400, -5000, lead=5, tail=0)
            frames += keyword_stream(6, one, 0, 400, -5000, lead=gap - 5, tail=3)
            lines = self.check({'wdec_param_nLMPenalty': 0, 'wdec_param_nLThreshContinueFrame': 10000}, 3, 0,
                               [('k', 0, 100, 0, [3, 4, 5], [])], frames)
            return [f for f, _ in results(lines, 1)]
        self.assertEqual(hits(100), [])
        self.assertEqual(hits(101), [9 + 101])
        self.assertEqual(hits(499), [9 + 499])
        self.assertEqual(hits(500), [])

    def test_death_after_twenty_one_frames(self):
        # Alive after 20 frames in state 1 (or as many as the setting allows), its path reaches state 2
        # and wakes; one frame more and it died.
        for most, stay, woke in ((None, 20, 1), (None, 21, 0), (40, 40, 1), (40, 41, 0), (5, 5, 1), (5, 6, 0)):
            frames = keyword_stream(6, [(3, 2), (4, stay), (5, 1)], 0, 500, -5000, lead=2, tail=0)
            cfg = {'wdec_param_nLMPenalty': 0}
            if most is not None:
                cfg['wdec_param_nMaxStateFrames'] = most
            lines = self.check(cfg, 3, 0, [('k', 0, 0, 0, [3, 4, 5], [])], frames, flush=False)
            wakes = results(lines, 1)
            self.assertEqual(len(wakes), woke, (most, stay, lines[-3:]))
            if wakes and stay == 20:
                self.assertIn('"nkeywordscore":11500,', wakes[0][1])

    def test_log_pcm_windows_and_warmup(self):
        # Confidence 300 against 350 x 0.8: a log-pcm span but no wake-up; the window widens by 30
        # before (clamped at 0) and 60 in all, or keeps the last 200 + 30 frames of a long span.
        cfg = {'wdec_param_nLMPenalty': 0, 'wdec_param_nCmThreshold': 350}
        frames = keyword_stream(6, [(3, 15), (4, 15), (5, 15)], 0, 300, -5000, lead=19, tail=60)
        lines = self.check(cfg, 3, 0, [('k', 0, 0, 0, [3, 4, 5], [])], frames)
        logs = results(lines, 2)
        self.assertTrue(logs)
        self.assertIn('"istart":0,', logs[0][1])
        self.assertEqual(results(lines, 1), [])
        warm = results(lines, 0)
        self.assertTrue(warm)
        long_path = [(d, 19) for d in range(3, 19)]
        frames = keyword_stream(20, long_path, 0, 300, -5000, lead=999, tail=10)
        lines = self.check(cfg, 3, 0, [('k', 0, 0, 0, list(range(3, 19)), [])], frames, flush=False)
        spans = [t for f, t in results(lines, 2) if '"iduration":230,' in t]
        self.assertTrue(spans, lines[-5:])

    def test_continue_frame_and_reset_every_third(self):
        frames = keyword_stream(6, [(3, 4), (4, 4), (5, 4)], 0, 600, -5000, lead=10, tail=20)
        self.check({'wdec_param_nLMPenalty': 0, 'wdec_param_nContinueFrame': 10}, 3, 0,
                   [('a', 0, 0, 0, [3, 4, 5], []), ('b', 500, 0, 0, [3, 5], [])], frames)
        self.check({'wdec_param_reset_frame_num': 3}, 3, 0, [('a', 0, 0, 0, [3, 4, 5], [])], frames)


if __name__ == '__main__':
    unittest.main()

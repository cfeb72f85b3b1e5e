#!/usr/bin/python3
"""Grapheme-to-phoneme conversion against a brute-force search over every cluster segmentation and
model path; the grammar container, the keyword reading and sequences and the keyword text compiler on
the toy grammar of tools/gen_ivw_res and broken variants of it (ivw_gram_driver prints what the
engine built)."""
import itertools
import os
import random
import re
import struct
import subprocess
import sys
import tempfile
import unittest

DRIVER = sys.argv.pop(1) if len(sys.argv) > 2 else None
GEN_DIR = sys.argv.pop(1) if len(sys.argv) > 1 else None
sys.path.insert(0, GEN_DIR or '.')
import gen_ivw_res as g  # noqa: E402

NO_COST = 900000000


class Base(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.n = 0

    def tearDown(self):
        self.tmp.cleanup()

    def file(self, data):
        self.n += 1
        path = os.path.join(self.tmp.name, 'f%d' % self.n)
        with open(path, 'wb') as f:
            f.write(data)
        return path

    def run_driver(self, *args):
        out = subprocess.run([DRIVER] + [str(a) for a in args], capture_output=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr.decode('utf-8', 'replace')[-3000:])
        return out.stdout.decode('utf-8', 'replace'), out.stderr.decode('utf-8', 'replace')

    def gram(self, parts=None, flags=None, count=None, **kw):
        parts = parts if parts is not None else g.toy_gram_parts(**kw)
        return self.file(g.block(g.gram_container([(k, d, (flags or {}).get(k, b'NULL')) for k, d in parts], count)))

    def text(self, t):
        return '@' + self.file(t if isinstance(t, bytes) else t.encode())

    def compile(self, gram, *texts, opts=()):
        out, err = self.run_driver('compile', gram, *opts, *[self.text(t) for t in texts])
        rc = int(re.search(r'^compile (-?\d+)', out, re.M).group(1))
        entries = [self.entry(line) for line in out.splitlines() if line.startswith('entry ')]
        labels = [line[6:] for line in out.splitlines() if line.startswith('label ')]
        return rc, entries, labels, out, err

    @staticmethod
    def entry(line):
        m = re.match(r'entry states([-\d ]*) \| label (-?\d+) cm (-?\d+) absorb (\d+) id (-?\d+) pass2 (-?\d+) '
                     r'starts([-\d ]*) \| checks(.*)', line)
        return {'states': [int(v) for v in m.group(1).split()], 'label': int(m.group(2)), 'cm': int(m.group(3)),
                'absorb': int(m.group(4)), 'id': int(m.group(5)), 'starts': [int(v) for v in m.group(7).split()],
                'checks': [tuple(int(x) for x in c.split(':')) for c in m.group(8).split()]}

    def read(self, gram, text):
        out, err = self.run_driver('read', gram, self.text(text))
        rc = int(re.search(r'^read (-?\d+)', out, re.M).group(1))
        seqs = []
        for line in out.splitlines():
            if line.startswith('seq'):
                states, starts, reading = line[3:].split(' | ')
                seqs.append(([int(v) for v in states.split()], [int(v) for v in starts.split()[1:]],
                             reading.strip()))
        return rc, seqs, err


def replace(parts, kind, data):
    return [(k, data if k == kind else d) for k, d in parts]


# ---- grapheme-to-phoneme ------------------------------------------------------------------------------

def brute_force(word, isyms, osyms, nodes, finals):
    """Every cut of the word into input symbols along every model path (epsilon-input arcs anywhere):
    the lowest total below NO_COST and the phone lists reaching it."""
    best = [NO_COST, set()]
    index = {s: i for i, s in enumerate(isyms)}

    def walk(pos, node, cost, outs):
        if pos == len(word) and node in finals:
            total = cost + finals[node]
            phones = tuple(p for o in outs if o >= 3 for p in osyms[o].split('|'))
            if total < best[0]:
                best[0], best[1] = total, {phones}
            elif total == best[0]:
                best[1].add(phones)
        for w, nxt, il, ol in nodes[node]:
            if il == 0:
                walk(pos, nxt, cost + w, outs + [ol])
        for h in range(1, len(word) - pos + 1):
            label = index.get('|'.join(word[pos:pos + h]))
            if label is None:
                continue
            for w, nxt, il, ol in nodes[node]:
                if il == label:
                    walk(pos + h, nxt, cost + w, outs + [ol])

    walk(0, 0, 0, [])
    return best


class G2p(Base):
    def g2p(self, model, *words):
        out, err = self.run_driver('g2p', self.file(model), *words)
        load = int(re.search(r'^load (-?\d+)', out, re.M).group(1))
        res = {}
        for line in out.splitlines():
            m = re.match(r'word (\S+) rc (-?\d+) (-?\d+) cost (-?\d+) phones(.*) \| (\w+)', line)
            if m:
                self.assertEqual(m.group(6), 'same', line)
                res[m.group(1)] = (int(m.group(2)), int(m.group(3)), int(m.group(4)), m.group(5).split())
        return load, res, err

    def test_arcs_unpack_as_laid_out(self):
        isyms = ['s%d' % i for i in range(1023)]
        osyms = ['o%d' % i for i in range(1023)]
        arcs = [(0, 0, 0, 0), (0xFFFFFF, 4999, 1022, 1022), (0x123456, 255, 1, 2), (7, 256, 513, 511),
                (1, 0x1234, 300, 700), (131072, 4095, 1022, 0), (99, 4096, 0, 1022)]
        nodes = [arcs] + [[] for _ in range(4999)]
        model = g.g2p_model(isyms, osyms, nodes, {4999: -5, 4096: 900000000})
        out, _ = self.run_driver('arcs', self.file(model))
        self.assertIn('load 0 nodes 5000 isyms 1023 osyms 1023', out)
        got = [tuple(int(v) for v in line.split()) for line in out.splitlines()[1:] if not line.startswith('final')]
        self.assertEqual(got, [(0,) + a for a in sorted(arcs, key=lambda a: a[2])])
        self.assertEqual(sorted(re.findall(r'final (-?\d+) (-?\d+)', out)), [('4096', '900000000'), ('4999', '-5')])

    def test_models_naming_what_they_lack_are_refused(self):
        isyms, osyms = ['<eps>', 'a'], ['<eps>', '<s>', '</s>', '1']
        good = [[(5, 1, 1, 3)], []]
        cases = {
            'good': (g.g2p_model(isyms, osyms, good, {1: 0}), 0),
            'next node past the nodes': (g.g2p_model(isyms, osyms, [[(5, 2, 1, 3)], []], {1: 0}), 60001),
            'input label past the symbols': (g.g2p_model(isyms, osyms, [[(5, 1, 2, 3)], []], {1: 0}), 60001),
            'output label past the symbols': (g.g2p_model(isyms, osyms, [[(5, 1, 1, 4)], []], {1: 0}), 60001),
            'final past the nodes': (g.g2p_model(isyms, osyms, good, {2: 0}), 60001),
            'too many symbols': (g.g2p_model(['s%d' % i for i in range(1024)], osyms, good, {1: 0}), 60001),
            'cut short': (g.g2p_model(isyms, osyms, good, {1: 0})[:-12], 60001),
            'arc count past the section': (g.g2p_model(isyms, osyms, good, {1: 0}).replace(
                struct.pack('<i', 1) + g.g2p_arc(5, 1, 1, 3), struct.pack('<i', 9) + g.g2p_arc(5, 1, 1, 3)), 60001),
        }
        for name, (model, want) in cases.items():
            with self.subTest(name):
                out, _ = self.run_driver('arcs', self.file(model))
                self.assertTrue(out.startswith('load %d nodes %d' % (want, 2 if want == 0 else 0)), out)

    def test_letters_and_dash_only_upper_case_folded(self):
        load, res, err = self.g2p(g.toy_g2p(), 'derid', 'DeRiD', 'dcba', 'DCBA', 'a-b', 'x1', 'é', 'a_b')
        self.assertEqual(load, 0)
        self.assertEqual(res['derid'][3], ['4', '4'])
        self.assertEqual(res['DeRiD'][2:], res['derid'][2:])
        self.assertEqual(res['dcba'][2:], (2 * g.G2P_CLUSTER_COST, ['4', '3', '2', '1']))
        self.assertEqual(res['DCBA'], res['dcba'])
        self.assertEqual(res['a-b'][3], ['1', '2'])
        for bad in ('x1', 'é', 'a_b'):
            self.assertEqual(res[bad][:2], (-1, -1), bad)
            self.assertEqual(res[bad][3], [])
        self.assertIn('word_to_fsa | lowercase err. word = x1', err)
        self.assertIn('g2p input word: a_b has bad character which donot support', err)

    def test_uncovered_letter_has_no_end_node(self):
        model = g.g2p_model(['<eps>', 'a', 'b'], ['<eps>', '<s>', '</s>', '1', '2'], [[(3, 0, 1, 3), (4, 0, 2, 4)]],
                            {0: 0})
        _, res, err = self.g2p(model, 'abz', 'ab')
        self.assertEqual(res['abz'][:2], (-1, 0))
        self.assertEqual(res['abz'][3], [])
        self.assertIn('g2p_wordlat has no endnode ERROR: ret = -1', err)
        self.assertEqual(res['ab'][3], ['1', '2'])

    def test_totals_of_the_cost_limit_never_win(self):
        isyms, osyms = ['<eps>', 'a'], ['<eps>', '<s>', '</s>', '1', '2']
        # Two readings of "a": phone 1 (weight 10, to node 1) and phone 2 (weight 20, to node 2).
        nodes = [[(10, 1, 1, 3), (20, 2, 1, 4)], [], []]
        for f1, f2, want in ((0, 0, ['1']), (NO_COST - 10, NO_COST - 21, ['2']), (NO_COST - 10, NO_COST - 20, []),
                             (NO_COST - 11, NO_COST - 20, ['1']), (NO_COST, 5, ['2'])):
            with self.subTest(f1=f1, f2=f2):
                _, res, _ = self.g2p(g.g2p_model(isyms, osyms, nodes, {1: f1, 2: f2}), 'a')
                self.assertEqual(res['a'][3], want)
                self.assertEqual(res['a'][2], min([t for t in (10 + f1, 20 + f2) if t < NO_COST], default=NO_COST))

    def test_model_nodes_past_a_million_keep_their_own_states(self):
        # From the start, an epsilon-input arc to model node 1,000,000 (word node 0), and the letter a
        # back to model node 0 (word node 1): a key of 1,000,000 x word node + model node gives both
        # the same state, and "a" would end on a node that is not final.
        n = 1000001
        body = (struct.pack('<i', 2) + g.g2p_arc(7, n - 1, 0, 3) + g.g2p_arc(5, 0, 1, 4) + struct.pack('<i', 0) * (n - 1))
        sym = lambda texts: b''.join(t.encode() + b'\0' for t in texts)
        model = (g.g2p_section(sym(['<eps>', 'a'])) + g.g2p_section(sym(['<eps>', '<s>', '</s>', '1', '2'])) +
                 g.g2p_section(body) + g.g2p_section(struct.pack('<ii', 0, 0)))
        load, res, err = self.g2p(model, 'a')
        self.assertEqual(load, 0)
        self.assertEqual(res['a'][2:], (5, ['2']))

    def test_short_words_match_a_brute_force_search(self):
        rng = random.Random(11)
        isyms = ['<eps>', 'a', 'b', 'c', 'a|b', 'b|c', 'a|b|c', 'c|a', 'b|b']
        osyms = ['<eps>', '<s>', '</s>', '1', '2', '3', '1|2', '3|1', '2|2|3']
        words = [''.join(w) for n in range(1, 5) for w in itertools.product('abc', repeat=n)] + ['abx', 'xa']
        compared = 0
        for trial in range(6):
            k = 2 + trial % 3
            nodes = [[] for _ in range(k)]
            for node in range(k):
                for il in range(1, len(isyms)):
                    for _ in range(rng.randint(0, 2)):
                        nodes[node].append((rng.randrange(1 << 24), rng.randrange(k), il, rng.randrange(len(osyms))))
                if node + 1 < k and rng.random() < 0.5:  # epsilon input only forward: no cycle without letters
                    nodes[node].append((rng.randrange(1 << 24), rng.randrange(node + 1, k), 0, rng.randrange(len(osyms))))
            finals = {n: rng.randrange(-1000, 1 << 22) for n in range(k) if rng.random() < 0.7} or {0: 0}
            _, res, _ = self.g2p(g.g2p_model(isyms, osyms, nodes, finals), *words)
            for w in words:
                cost, phones = brute_force(w, isyms, osyms, nodes, finals)
                rc, _, got_cost, got = res[w]
                with self.subTest(trial=trial, word=w):
                    if cost >= NO_COST:
                        self.assertEqual(got, [])
                        continue
                    self.assertEqual(rc, 0)
                    self.assertEqual(got_cost, cost)
                    if len(phones) == 1:  # ties with different phones: any of them
                        self.assertEqual(tuple(got), next(iter(phones)))
                    else:
                        self.assertIn(tuple(got), phones)
                    compared += 1
        self.assertGreater(compared, 300)


# ---- grammar container -------------------------------------------------------------------------------

def expected_counts(parts):
    d = dict(parts)

    def rows(data, elem):
        w = data[0]
        if w:
            return (len(data) - 16) // (w * elem)
        n, at = 0, 16
        while at < len(data):
            at += 1 + data[at] * elem
            n += 1
        return n
    lines = lambda t: len([x for x in re.split(rb'[\r\n]', t) if x])
    return [lines(d['phone.syms']), lines(d['pingy.syms']), rows(d['phone.seq'], 1), rows(d['log2phy'], 2),
            rows(d['phy2state'], 2), 0, lines(d['word.syms']), lines(d['alpha.syms'])]


class Grammar(Base):
    def load(self, path):
        out, err = self.run_driver('gram', path)
        rc = int(re.search(r'^gram (-?\d+)', out, re.M).group(1))
        m = re.search(r'^slots (.*)$', out, re.M)
        slots = [None if v == '-' else int(v) for v in m.group(1).split()] if m else None
        n = re.search(r'^g2p_nodes (\d+)', out, re.M)
        return rc, slots, int(n.group(1)) if n else None, err

    def test_slots_follow_the_type_in_any_order_substituted_or_not(self):
        parts = g.toy_gram_parts()
        want = expected_counts(parts)
        for order in (parts, parts[::-1], parts[3:] + parts[:3]):
            for flags in ({}, {k: b'encrypt' for k, _ in parts}):
                rc, slots, nodes, _ = self.load(self.gram(order, flags))
                self.assertEqual((rc, slots, nodes), (0, want, 1))

    def test_containers_refused_or_loaded(self):
        parts = g.toy_gram_parts()
        good = g.gram_container([(k, d, b'NULL') for k, d in parts])
        flipped = bytearray(good)
        flipped[-20] ^= 1  # payload changed, header digest kept
        cases = [
            ('payload digest wrong', g.block(bytes(flipped)), 60007, 'Res IVW_GRAM is InValid ERROR: ret = 60007'),
            ('seven types', g.block(g.gram_container([(k, d, b'NULL') for k, d in parts[:7]])), 60007,
             'InValid GRAM RES. ERROR: ret = 0'),
            ('counted nine, eight present', g.block(g.gram_container([(k, d, b'NULL') for k, d in parts], 9)), 60007,
             'InValid GRAM RES.'),
            ('a ninth of no known type', g.block(g.gram_container([(k, d, b'NULL') for k, d in parts] +
                                                                 [('lexicon', b'x\n', b'NULL')])), 0,
             'Invalid GRAM RES type: lexicon'),
            ('payload longer than the bytes', g.block(good[:-40]), 60007, 'is InValid'),
            ('not a block', b'\x03\x00\x00\x00', 60007, 'is InValid'),
        ]
        for name, data, want, message in cases:
            with self.subTest(name):
                rc, _, _, err = self.load(self.file(data))
                self.assertEqual(rc, want)
                self.assertIn(message, err)

    def test_repeated_type_counts_eight_and_its_missing_slot_fails_compiles_cleanly(self):
        parts = g.toy_gram_parts()
        repeated = parts[:7] + [parts[1]]  # pinyin twice, no alpha texts
        path = self.gram(repeated)
        rc, slots, _, _ = self.load(path)
        self.assertEqual(rc, 0)
        self.assertIsNone(slots[7])
        rc, _, _, _, _ = self.compile(path, '甲乙')
        self.assertEqual(rc, 60011)

    def test_mapping_widths(self):
        parts = g.toy_gram_parts()
        fixed = bytes([3]) + b'\0' * 15 + bytes(range(48))
        variable_char = g.mapping([[1, 2], [3]], 1)
        variable_short = g.mapping([[1, 2], [3]], 2)
        for kind, data, rows in (('phone.seq', fixed, 16), ('log2phy', fixed, 8), ('phone.seq', variable_char, 2),
                                 ('phy2state', variable_short, 2), ('phone.seq', variable_char + b'\x05\x01', 2)):
            with self.subTest(kind=kind, rows=rows):
                rc, slots, _, _ = self.load(self.gram(replace(parts, kind, data)))
                self.assertEqual(rc, 0)
                self.assertEqual(slots[g.GRAM_TYPES.index(kind)], rows)

    def test_broken_sub_resources_still_load(self):
        parts = g.toy_gram_parts()
        model = dict(parts)['g2pmodel']
        bad_digest = model[:70] + (b'0' if model[70:71] != b'0' else b'1') + model[71:]
        bad_arc_model = g.g2p_model(['<eps>', 'a'], ['<eps>'], [[(1, 5, 1, 0)]], {0: 0})
        cases = [('g2pmodel', bad_digest, 'err, load g2p model_data failed,md5 err'),
                 ('g2pmodel', g.header_v3(bad_arc_model) + bad_arc_model, 'err,load g2p model failed ERROR: ret = 60001'),
                 ('pingy.syms', b'sil\nka 1\n', 'WARN: ka 1 is NOT find.')]
        for kind, data, message in cases:
            with self.subTest(message):
                rc, _, nodes, err = self.load(self.gram(replace(parts, kind, data)))
                self.assertEqual(rc, 0)
                self.assertIn(message, err)
                if kind == 'g2pmodel':
                    self.assertEqual(nodes, 0)

    def test_indices_outside_the_maps_fail_the_compile(self):
        parts = g.toy_gram_parts()
        d = dict(parts)
        P = len(g.GRAM_PHONES)
        pinyin = list(g.GRAM_PINYIN)
        cases = {
            # ka1 reads as a phone the phone list does not have
            'phone id past the phones': replace(parts, 'phone.seq', g.mapping(
                [[P] if p == 'ka1' else s for p, s in pinyin], 1)),
            # fewer phone.seq rows than pinyin lines
            'pinyin line past phone.seq': replace(parts, 'phone.seq', g.mapping([s for _, s in pinyin[:3]], 1)),
            'tri-phone past log2phy': replace(parts, 'log2phy', g.mapping([[1]] * 10, 2)),
            'physical id past phy2state': replace(parts, 'phy2state', g.mapping([[0], [1]], 2)),
            'word line past alpha.syms': replace(parts, 'alpha.syms', b'ka1 ka2\n'),
            'spelled phone past the phones': replace(parts, 'phone.syms', b'sil\nta\nsp\n'),
        }
        for name, broken in cases.items():
            with self.subTest(name):
                rc, _, _, _, err = self.compile(self.gram(broken), '甲乙丙丁' if 'spelled' not in name else 'dcba')
                self.assertEqual(rc, 60011)
        self.assertEqual(self.compile(self.gram(parts), '甲乙丙丁')[0], 0)
        self.assertTrue(d)


# ---- keyword reading and sequences -----------------------------------------------------------------------

class Reading(Base):
    def test_number_readings(self):
        for text, mode, want in (('25', 1, 'er4 shi2 wu3'), ('20', 1, 'er4 shi2'), ('205', 1, 'er4 bai3 ling2 shi2 wu3'),
                                 ('7', 1, 'qi1'), ('25', 0, 'er4 wu3'), ('12345', 1, 'yi1 wan4 er4 qian1 san1 bai3 si4 shi2 wu3'),
                                 ('123456', 1, 'yi1 er4 san1 si4 wu3 liu4'), ('a25b', 1, 'a er4 shi2 wu3 b'),
                                 ('10', 1, 'yi1 shi2')):
            with self.subTest(text=text, mode=mode):
                out, _ = self.run_driver('number', text, mode)
                got = out.strip()[1:-1]
                self.assertEqual(got.split(), want.split())
                # every token is surrounded by spaces
                for tok in want.split():
                    if tok not in ('a', 'b'):
                        self.assertIn(' %s ' % tok, ' ' + got + ' ')

    def test_alternatives_in_order_at_most_eight(self):
        gram = self.gram()
        rc, seqs, _ = self.read(gram, '天地'.encode('gbk'))
        self.assertEqual(rc, 0)
        readings = [r for _, _, r in seqs]
        self.assertEqual(readings, ['ka1 ka3', 'ka1 ka4', 'ka1 ke1', 'ka2 ka3', 'ka2 ka4', 'ka2 ke1'])
        self.assertEqual([s for s, _, _ in seqs][:2], [[1, 3, 0], [1, 4, 0]])
        rc, seqs, _ = self.read(gram, '天地人'.encode('gbk'))
        self.assertEqual(len(seqs), 8)
        self.assertEqual([r for _, _, r in seqs][-1], 'ka2 ka3 ka4')  # (2,1,2): the eighth of 12
        self.assertEqual([st for _, st, _ in seqs][0], [0, 1, 2])

    def test_three_alternatives_build_two_sequences_per_call(self):
        rc, seqs, _ = self.read(self.gram(), '山'.encode('gbk'))
        self.assertEqual(rc, 0)
        # "ke1 ke1" has 4 pronunciations, but a call for one of 3 alternatives builds 8 // 3 = 2.
        self.assertEqual([(s, r) for s, _, r in seqs],
                         [([1, 1, 0], 'ke1 ke1'), ([1, 2, 0], 'ke1 ke1'), ([1, 0], 'ka1'), ([2, 0], 'ka2')])

    def test_number_flag_reads_by_place_then_digit_by_digit(self):
        rc, seqs, _ = self.read(self.gram(), b'25')
        self.assertEqual(rc, 0)
        self.assertEqual([s for s, _, _ in seqs], [[2, 0, 1, 2, 0], [2, 1, 2, 0]])
        rc, seqs, _ = self.read(self.gram(), b'2 5')
        self.assertEqual([s for s, _, _ in seqs], [[2, 1, 2, 0]])

    def test_unreadable_keywords(self):
        gram = self.gram()
        no_sil = self.gram(replace(g.toy_gram_parts(), 'pingy.syms', b'silence\n' + b''.join(
            p.encode() + b'\n' for p, _ in g.GRAM_PINYIN[1:])))
        long_states = self.gram(state_repeat=100)
        for name, path, text, message in (
                ('punctuation only', gram, '!?,.。，', ' | preprocess err. ERROR: ret = 60011'),
                ('no sil', no_sil, '甲乙', '"sil" is NOT found in phone list. ERROR: ret = 60011'),
                ('over 256 states', long_states, 'abc', 'Valid state seq number. ERROR: ret = 60011'),
                ('not spelled', gram, '猫', 'word to fsa err ERROR: ret = -1')):
            with self.subTest(name):
                rc, _, _, _, err = self.compile(path, text)
                self.assertEqual(rc, 60011)
                self.assertIn(message, err)
                if name == 'over 256 states':
                    self.assertIn('Current state id count is out of bound.', err)
        # 2 phones of 100 states each fit.
        self.assertEqual(self.compile(long_states, 'a')[0], 0)


# ---- keyword text compiler ---------------------------------------------------------------------------------

class Compiler(Base):
    def test_thresholds(self):
        gram = self.gram()
        for text, cm in (('derid;nCM:600', 600), ('derid', 1000), ('derid;nCM:0', 1000), ('derid;nCM:abc', 1000),
                         ('derid;nCM:40000', 1000), ('derid;nCM:5000', 3000), ('derid;nCM:3000', 3000),
                         ('derid;nCM:1', 1), ('derid;nCM', 1000), (';;derid;;nCM:700;', 700),
                         ('derid;nCM:600;nCM:800', 800)):
            with self.subTest(text):
                rc, entries, _, _, err = self.compile(gram, text)
                self.assertEqual(rc, 0)
                self.assertEqual([e['cm'] for e in entries], [cm])
                if text == 'derid;nCM':
                    self.assertIn('load_res nCM section format err. use default nCmThreshold', err)

    def test_refused_before_compiling(self):
        gram = self.gram()
        for name, text, opts, want in (('129 bytes', b'a' * 129, (), 60005), ('0 bytes', b'', (), 60005),
                                       ('128 bytes', b'a' * 127 + b'\0', (), 0),
                                       ('no dependency', b'derid', ('--deps=0',), 60006),
                                       ('two dependencies', b'derid', ('--deps=2',), 60006),
                                       ('neither UTF-8 nor GBK', b'\x80derid', (), 60011),
                                       ('only separators', b';;;', (), 60011), ('one NUL', b'\0', (), 60011)):
            with self.subTest(name):
                self.assertEqual(self.compile(gram, text, opts=opts)[0], want)

    def test_ids_absorb_and_word_checks(self):
        gram = self.gram()
        rc, entries, _, out, _ = self.compile(gram, '地', 'derid')
        self.assertEqual(rc, 0)
        self.assertIn('update 0', out)
        self.assertEqual([e['id'] for e in entries], [0, 0, 0, 0, 4])
        rc, entries, _, _, err = self.compile(gram, 'derid;ID:7;bAbsord:1;nSubCM:0 400,1 500,9,1 2 3')
        self.assertEqual([(e['id'], e['absorb']) for e in entries], [(7, 1)])
        self.assertEqual(entries[0]['checks'], [(0, 400), (1, 500)])
        self.assertIn('Invalid subCM section format. skip it', err)
        items = ','.join('%d %d' % (i, i + 100) for i in range(90))
        rc, entries, _, _, _ = self.compile(gram, 'ab;nSubCM:' + items[:100])
        self.assertEqual(rc, 0)

    def test_labels_of_a_keyword_and_an_update(self):
        rc, entries, labels, _, _ = self.compile(self.gram(), '甲乙', 'dcba')
        self.assertEqual(rc, 0)
        self.assertEqual(labels, ['-', '甲乙', 'dcba'])
        self.assertEqual([e['label'] for e in entries], [1, 2])
        self.assertEqual([e['states'] for e in entries], [[1, 2, 0], [4, 3, 2, 1, 0]])
        rc, _, labels, _, _ = self.compile(self.gram(), 'Ａ/Ｂ.c，d?'.encode('gbk'))
        self.assertEqual(labels, ['-', 'ABcd'])

    def test_one_label_per_reading_cut_to_the_label(self):
        rc, entries, labels, _, _ = self.compile(self.gram(), '天地', opts=('--per-reading',))
        self.assertEqual(rc, 0)
        # A reading text is its tokens, each followed by a space.
        self.assertEqual(labels, ['-', 'ka1 ka3 ', 'ka1 ka4 ', 'ka1 ke1 ', 'ka2 ka3 ', 'ka2 ka4 ', 'ka2 ke1 '])
        self.assertEqual([e['label'] for e in entries], [1, 2, 3, 4, 5, 6])
        rc, entries, labels, _, _ = self.compile(self.gram(), '长', opts=('--per-reading',))
        self.assertEqual(rc, 0)
        reading = g.GRAM_WORDS[-1][1][0]
        self.assertGreater(len(reading), 191)
        self.assertEqual(labels[1], reading[:191])

    def test_saved_text_loads_back_as_an_equal_keyword(self):
        three = self.gram(state_repeat=3)
        for text in ('丁丙乙甲;nCM:300;ID:2', '天地人;bAbsord:1', 'derid;nCM:600', '25'):
            with self.subTest(text):
                rc, entries, _, out, _ = self.compile(three, text)
                self.assertEqual(rc, 0)
                self.assertIn('roundtrip 0 equal', out)
        rc, entries, _, _, _ = self.compile(three, '丁丙乙甲')
        self.assertEqual(entries[0]['states'], [4] * 3 + [3] * 3 + [2] * 3 + [1] * 3 + [0] * 3)
        self.assertEqual(entries[0]['starts'], [0, 3, 6, 9])


if __name__ == '__main__':
    unittest.main()

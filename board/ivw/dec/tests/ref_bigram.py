#!/usr/bin/python3
"""The bigram filler decoder against a token-passing model written from the decoder's rules, without
pruning: on generated graphs (levels, emitting arcs with three-state models, non-emitting arcs,
final nodes) and random score streams, the decoder run with a huge beam and histogram limit must hand
out the same filler score every frame and after the end-of-input pass, and the same best state for
the filler-score ring. Then the same graphs at the default pruning: the active arcs per frame and
any change of result are reported."""
import random
import subprocess
import sys
import unittest

DRIVER = sys.argv.pop(1) if len(sys.argv) > 1 else None
LZERO = -1073741823
NO_PRUNE = [('wdec_param_BeamThreshold', 4000000), ('wdec_param_HistogramThreshold', 1000000000)]


def make_graph(rng, nodes, max_level, labels, dim, arcs=(0, 4), eps=(0, 2)):
    g = {'levels': max_level, 'level': [rng.randint(0, max_level) for _ in range(nodes)],
         'emit': [], 'eps': [], 'labels': [[rng.randrange(dim) for _ in range(3)] for _ in range(labels)]}
    for n in range(nodes):
        em = [(rng.randrange(2000), rng.randrange(nodes), rng.randint(1, labels))
              for _ in range(rng.randint(*arcs))]
        # No non-emitting self-loop: a node's own token is consumed after its arcs are walked.
        ep = [(rng.randrange(2000), t) for t in (rng.randrange(nodes) for _ in range(rng.randint(*eps))) if t != n]
        # Each group in ascending weight, ties in the order written (the packer's stable sort).
        g['emit'].append(sorted(em, key=lambda a: a[0]))
        g['eps'].append(sorted(ep, key=lambda a: a[0]))
    g['finals'] = rng.sample(range(nodes), min(nodes, rng.randint(1, 3)))
    return g


def script(g, frames, cfg):
    out = ['cfg %s %s' % kv for kv in cfg]
    out.append('levels %d' % g['levels'])
    out += ['node %d' % lv for lv in g['level']]
    for n, em in enumerate(g['emit']):
        out += ['emit %d %d %d %d' % (n, w, t, lab) for w, t, lab in em]
    for n, ep in enumerate(g['eps']):
        out += ['eps %d %d %d' % (n, w, t) for w, t in ep]
    out += ['final %d' % f for f in g['finals']]
    out += ['label %d %d %d' % tuple(r) for r in g['labels']]
    out.append('start')
    out += ['frame ' + ' '.join(str(v) for v in f) for f in frames]
    out.append('flush')
    return '\n'.join(out) + '\n'


def run_driver(g, frames, cfg):
    p = subprocess.run([DRIVER], input=script(g, frames, cfg), capture_output=True, text=True, timeout=120)
    assert p.returncode == 0, p.stderr
    lines = [l.split() for l in p.stdout.splitlines()]
    assert lines[0] == ['S', '0'], lines[0]
    per_frame = [tuple(int(v) for v in l[2:6]) for l in lines if l[0] == 'F']
    end = [int(l[1]) for l in lines if l[0] == 'E'][0]
    return per_frame, end


class Reference:
    """Token passing with every token kept: a node's pending token, and per node its active arcs
    (arc index -> three state scores, None for dead)."""

    def __init__(self, g):
        self.g = g
        self.tokens = {0: 0}
        self.arcs = {}
        # Nodes hold a place from their first token until a visit that finds them without arcs
        # and without a new token since the visit before (they are then given back).
        self.pool = {0}
        self.recycle = set()

    def active(self, level):
        return sorted(n for n in self.pool if self.g['level'][n] == level)

    def give_back(self, n):
        if n in self.recycle:
            self.pool.discard(n)
            self.recycle.discard(n)
            return True
        return False

    def send(self, node, score):
        self.pool.add(node)
        self.recycle.discard(node)
        old = self.tokens.get(node)
        if old is None or score > old:
            self.tokens[node] = score

    def frame(self, scores):
        g = self.g
        exits = []
        best = [LZERO, None]  # best arc score of the frame and its (states, state row)

        def update(states, row, written):
            top = max(written) if written else LZERO
            if top > best[0]:
                best[0] = top
                best[1] = (list(states), row)

        for level in range(g['levels'], -1, -1):
            for n in self.active(level):
                if self.give_back(n):
                    continue
                tok = self.tokens.pop(n, None)
                arcs = self.arcs.setdefault(n, {})
                for j, (w, target, lab) in enumerate(g['emit'][n]):
                    row = g['labels'][lab - 1]
                    entry = None if tok is None else tok - w
                    st = arcs.get(j)
                    if st is None:
                        if entry is None:
                            continue
                        st = [entry + scores[row[0]], None, None]
                        arcs[j] = st
                        update(st, row, [st[0]])
                    else:
                        prev = [entry] + st
                        written = []
                        for k in (3, 2, 1):
                            cand = [v for v in (prev[k], prev[k - 1]) if v is not None]
                            if cand:
                                prev[k] = max(cand) + scores[row[k - 1]]
                                written.append(prev[k])
                        st[:] = prev[1:]
                        update(st, row, written)
                    if st[2] is not None:
                        exits.append((target, st[2]))
                if tok is not None:
                    for w, target in g['eps'][n]:
                        self.send(target, tok - w)
                if not arcs:
                    self.recycle.add(n)
        for target, s in exits:
            self.send(target, s)
        ring = (-1, 0)
        if best[1] is not None:
            states, row = best[1]
            k = max(range(3), key=lambda i: (states[i] if states[i] is not None else LZERO, -i))
            ring = (row[k], scores[row[k]])
        return self.result(), ring

    def end(self):
        g = self.g
        for level in range(g['levels'], -1, -1):
            for n in self.active(level):
                if self.give_back(n):
                    continue
                tok = self.tokens.get(n)
                if tok is None:
                    continue
                for w, target, _ in g['emit'][n]:
                    self.send(target, tok - w)
        return self.result()

    def result(self):
        vals = [self.tokens[f] for f in self.g['finals'] if f in self.tokens]
        return max(vals) if vals else LZERO


def stream(rng, frames, dim, low=-3000):
    return [[rng.randint(low, 0) for _ in range(dim)] for _ in range(frames)]


class BigramAgainstReference(unittest.TestCase):
    def test_identical_without_pruning(self):
        checked = 0
        for seed in range(40):
            rng = random.Random(seed)
            dim = rng.randint(3, 10)
            g = make_graph(rng, rng.randint(3, 30), rng.randint(0, 3), rng.randint(1, 6), dim)
            frames = stream(rng, rng.randint(5, 45), dim)
            got, got_end = run_driver(g, frames, NO_PRUNE)
            ref = Reference(g)
            for t, f in enumerate(frames):
                want, ring = ref.frame(f)
                self.assertEqual(got[t][0], want, 'seed %d frame %d' % (seed, t))
                self.assertEqual((got[t][2], got[t][3]), ring, 'seed %d frame %d ring' % (seed, t))
                checked += want != LZERO
            self.assertEqual(got_end, ref.end(), 'seed %d end of input' % seed)
        self.assertGreater(checked, 200)  # the graphs do reach their final nodes

    def test_a_three_node_chain_takes_three_frames_per_arc(self):
        # 0 -emit-> 1 -emit-> 2 (final): the first token reaches node 2 after six frames.
        g = {'levels': 0, 'level': [0, 0, 0], 'emit': [[(0, 1, 1)], [(0, 2, 1)], []], 'eps': [[], [], []],
             'labels': [[0, 0, 0]], 'finals': [2]}
        got, _ = run_driver(g, [[-10]] * 8, NO_PRUNE)
        ref = Reference(g)
        want = [ref.frame([-10])[0] for _ in range(8)]
        self.assertEqual([r[0] for r in got], want)
        self.assertEqual(want[:5], [LZERO] * 5)
        self.assertEqual(want[5], -60)

    def test_report_at_default_pruning(self):
        """Not a pass/fail row: the active arcs per frame and any change of result at the defaults."""
        report = []
        for seed, (nodes, arcs) in enumerate(((30, (0, 4)), (400, (2, 8)), (3000, (4, 12)))):
            rng = random.Random(100 + seed)
            dim = 12
            g = make_graph(rng, nodes, 3, 20, dim, arcs=arcs)
            frames = stream(rng, 60, dim, low=-4000)
            full, full_end = run_driver(g, frames, NO_PRUNE)
            dflt, dflt_end = run_driver(g, frames, [])
            changed = sum(1 for a, b in zip(full, dflt) if a[0] != b[0])
            act = [r[1] for r in dflt]
            report.append('%d nodes: active arcs per frame min %d mean %.0f max %d (unpruned max %d); '
                          'result changed in %d of %d frames, end %s' %
                          (nodes, min(act), sum(act) / len(act), max(act), max(r[1] for r in full), changed,
                           len(frames), 'same' if full_end == dflt_end else 'changed'))
            self.assertLessEqual(max(act), 65536)
        print('\n' + '\n'.join(report))


if __name__ == '__main__':
    unittest.main(verbosity=2)

#!/usr/bin/python3
"""The whole engine on the designed pattern of tools/gen_ivw_res: the pattern in noise at 20 dB SNR
wakes once, with its start and duration within 50 ms of the truth, with the zero-gram filler and
with the bigram decoder on a filler graph; noise alone and the reversed pattern give none. The same through the array engine's two steps on a synthesised 8-channel scene
with the pattern as the talker."""
import os
import re
import subprocess
import sys
import tempfile
import unittest

DRIVER = sys.argv.pop(1) if len(sys.argv) > 3 else None
GEN_DIR = sys.argv.pop(1) if len(sys.argv) > 2 else None
SCENE_TOOL = sys.argv.pop(1) if len(sys.argv) > 1 else None
sys.path.insert(0, GEN_DIR or '.')
import gen_ivw_res  # noqa: E402


def run(directory, samples):
    path = os.path.join(directory, 'audio.raw')
    samples.tofile(path)
    return subprocess.run([DRIVER, directory, path], capture_output=True, text=True, cwd=directory, timeout=60)


def wakes(directory, samples):
    out = run(directory, samples)
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout.rstrip().endswith('END'), out.stdout + out.stderr
    return [line[5:] for line in out.stdout.splitlines() if line.startswith('WAKE ')]


class WakePattern(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        gen_ivw_res.write_pattern(self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()

    def test_pattern_wakes_once_at_its_place(self):
        for seed in (1, 2):
            samples, start_ms, dur_ms = gen_ivw_res.pattern_audio(seed=seed)
            got = wakes(self.tmp.name, samples)
            self.assertEqual(len(got), 1, got)
            istart = int(re.search(r'"istart":(-?\d+)', got[0]).group(1))
            iduration = int(re.search(r'"iduration":(-?\d+)', got[0]).group(1))
            self.assertIn('"keyword":"tones"', got[0])
            self.assertLessEqual(abs(istart * 10 - start_ms), 50, got[0])
            self.assertLessEqual(abs(iduration * 10 - dur_ms), 50, got[0])

    def test_noise_and_reversed_pattern_do_not_wake(self):
        samples, _, _ = gen_ivw_res.pattern_audio(with_pattern=False)
        self.assertEqual(wakes(self.tmp.name, samples), [])
        samples, _, _ = gen_ivw_res.pattern_audio(reverse=True)
        self.assertEqual(wakes(self.tmp.name, samples), [])

    def test_bigram_filler_graph_wakes_once(self):
        # The same pattern against the filler as a graph (ivw_g.cfg chooses "bigrame").
        with tempfile.TemporaryDirectory() as d:
            gen_ivw_res.write_pattern(d, bigram=True)
            samples, start_ms, dur_ms = gen_ivw_res.pattern_audio(seed=1)
            got = wakes(d, samples)
            self.assertEqual(len(got), 1, got)
            istart = int(re.search(r'"istart":(-?\d+)', got[0]).group(1))
            iduration = int(re.search(r'"iduration":(-?\d+)', got[0]).group(1))
            self.assertIn('"keyword":"tones"', got[0])
            self.assertLessEqual(abs(istart * 10 - start_ms), 50, got[0])
            self.assertLessEqual(abs(iduration * 10 - dur_ms), 50, got[0])
            samples, _, _ = gen_ivw_res.pattern_audio(with_pattern=False)
            self.assertEqual(wakes(d, samples), [])

    def test_keyword_reading_past_the_model_outputs_is_refused_at_start(self):
        # The model puts out 5 values (background and four tones): state 5 is one past its frame.
        with open(os.path.join(self.tmp.name, 'keyword.irf'), 'wb') as f:
            f.write(gen_ivw_res.pattern_keyword([1, 2, 3, 5, 0]))
        samples, _, _ = gen_ivw_res.pattern_audio()
        out = run(self.tmp.name, samples)
        self.assertEqual(out.returncode, 1, out.stdout + out.stderr)
        self.assertIn('start 30004', out.stderr)
        with open(os.path.join(self.tmp.name, 'keyword.irf'), 'wb') as f:
            f.write(gen_ivw_res.pattern_keyword([1, 2, 3, 4, 0]))
        self.assertEqual(len(wakes(self.tmp.name, samples)), 1)


# The array engine's output lags its input by 1280 samples: half a 512-point window, half a 1024-point
# window and the one-call pairing of its output frames.
ARRAY_LATENCY_MS = 80


class ArrayScene(unittest.TestCase):
    """The pattern as a talker at 120 degrees in diffuse pink noise at 20 dB below it, twice; the wake-up
    engine hears the chief beam that looks there (beam 2) after both steps of the array engine."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        gen_ivw_res.write_pattern(self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()

    def scene(self, repeat):
        d = self.tmp.name
        subprocess.run([SCENE_TOOL, d, '--layout', 'pattern', '--pattern', os.path.join(d, 'pattern.txt'),
                        '--repeat', str(repeat), '--angle', '120', '--snr', '20', '--seed', '3'],
                       check=True, capture_output=True, timeout=60)
        with open(os.path.join(d, 'pattern_at.txt')) as f:
            places = [tuple(int(v) for v in line.split()) for line in f if line.strip()]
        out = subprocess.run([DRIVER, d, os.path.join(d, 'capture.raw'), '2'], capture_output=True, text=True,
                             cwd=d, timeout=60)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertTrue(out.stdout.rstrip().endswith('END'), out.stdout + out.stderr)
        return places, [line[5:] for line in out.stdout.splitlines() if line.startswith('WAKE ')]

    def test_one_wake_up_per_pattern_at_its_place(self):
        places, got = self.scene(2)
        self.assertEqual(len(places), 2)
        # The scene is the generator's pattern: its tones, one after the other.
        self.assertEqual(places[0][1], sum(d for _, d in gen_ivw_res.PATTERN_TONES))
        self.assertEqual(len(got), len(places), got)
        for (start_ms, dur_ms), text in zip(places, got):
            istart = int(re.search(r'"istart":(-?\d+)', text).group(1))
            iduration = int(re.search(r'"iduration":(-?\d+)', text).group(1))
            self.assertIn('"keyword":"tones"', text)
            self.assertLessEqual(abs(istart * 10 - (start_ms + ARRAY_LATENCY_MS)), 50, text)
            self.assertLessEqual(abs(iduration * 10 - dur_ms), 50, text)

    def test_noise_alone_does_not_wake(self):
        places, got = self.scene(0)
        self.assertEqual(places, [])
        self.assertEqual(got, [])

    def test_written_beam_is_what_the_engine_heard_and_keys_replace_the_boards(self):
        # The beam written with beam=PATH, heard again as plain audio, wakes the same; a replaced key of
        # cae.ini changes the beam, and a key the file does not have is refused.
        places, got = self.scene(2)
        d = self.tmp.name
        capture = os.path.join(d, 'capture.raw')
        beams = {}
        for name, keys in (('board', []), ('no_der', ['der_on=false'])):
            path = os.path.join(d, name + '.raw')
            out = subprocess.run([DRIVER, d, capture, '2'] + keys + ['beam=' + path], capture_output=True, text=True,
                                 cwd=d, timeout=60)
            self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
            with open(path, 'rb') as f:
                beams[name] = f.read()
            # Whole blocks of 512 frames of the capture (8 channels of 32 bits) give 512 beam samples each.
            self.assertEqual(len(beams[name]), os.path.getsize(capture) // (512 * 32) * 1024)
            if name == 'board':
                self.assertEqual([line[5:] for line in out.stdout.splitlines() if line.startswith('WAKE ')], got)
                again = subprocess.run([DRIVER, d, path], capture_output=True, text=True, cwd=d, timeout=60)
                self.assertEqual([line[5:] for line in again.stdout.splitlines() if line.startswith('WAKE ')], got)
        self.assertTrue(beams['board'] != beams['no_der'], 'der_on=false left the beam as it was')
        out = subprocess.run([DRIVER, d, capture, '2', 'der_of=false'], capture_output=True, text=True, cwd=d,
                             timeout=60)
        self.assertEqual(out.returncode, 1, out.stdout + out.stderr)
        self.assertIn('cae.ini has no key der_of', out.stderr)
        self.assertNotIn('WAKE', out.stdout)


if __name__ == '__main__':
    unittest.main()

#!/usr/bin/python3
"""The engine with every real module in voiceprint modes on the designed pattern of tools/gen_ivw_res
(float DNN over 40 bands, the speaker bank of feature type 5, the i-vector model of the keyword
"tones"). The speaker is enrolled from the pattern's audio by rebuilding "IVW_IVECTOR"; in mode 1
the same audio wakes, the wake-up callback comes first and the voiceprint result then names the
enrolled vector with a score near 1, while a rendition of another "voice" (other harmonic weights,
other noise) wakes with a lower score. In modes 2 and 3 the result comes at the end of audio (mode 3,
the attribute mode, needs the age classifier; the i-vector model has no acoustic scores there)."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

DRIVER = sys.argv.pop(1) if len(sys.argv) > 2 else None
GEN_DIR = sys.argv.pop(1) if len(sys.argv) > 1 else None
sys.path.insert(0, GEN_DIR or '.')
import gen_ivw_res  # noqa: E402

IVEC_ID = 104  # the driver's resource id of "IVW_IVECTOR"


def run(directory, *args):
    out = subprocess.run([DRIVER, directory] + [str(a) for a in args], capture_output=True, text=True,
                         cwd=directory, timeout=120)
    assert out.returncode == 0 and out.stdout.rstrip().endswith('END'), out.stdout + out.stderr
    return out.stdout.splitlines()


def audio(directory, name, samples):
    path = os.path.join(directory, name)
    samples.tofile(path)
    return path


def vid_of(text):
    """The "vid" entry of a voiceprint result, or None."""
    for item in json.loads(text)['rlt']:
        if 'vid' in item:
            return item['vid'][0]
    return None


class VoiceprintEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        d = cls.tmp.name
        gen_ivw_res.write_pattern_vpr(d)
        cls.same = audio(d, 'same.raw', gen_ivw_res.pattern_audio(seed=1)[0])
        cls.other = audio(d, 'other.raw', gen_ivw_res.pattern_audio(seed=7, tilt=3.0)[0])
        # Before enrolment the pattern wakes, but there is nothing to compare with.
        lines = run(d, 'verify', cls.same)
        cls.before = lines
        lines = run(d, 'enrol', cls.same)
        assert any(l.startswith('ENROLLED ') for l in lines), lines

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def callbacks(self, path, mode=None):
        args = ['verify', path] + ([mode] if mode is not None else [])
        return [l for l in run(self.tmp.name, *args) if l.split(' ', 1)[0] in ('WAKE', 'VPR', 'EOA')]

    def test_nothing_enrolled_gives_no_match(self):
        got = [l for l in self.before if l.startswith(('WAKE', 'VPR'))]
        self.assertEqual([l.split(' ', 1)[0] for l in got], ['WAKE', 'VPR'], got)
        self.assertIsNone(vid_of(got[1][4:]), got[1])
        self.assertIn('"age_type":"', got[1])

    def test_mode_1_wakes_then_names_the_enrolled_speaker(self):
        got = self.callbacks(self.same)
        self.assertEqual([l.split(' ', 1)[0] for l in got], ['WAKE', 'VPR', 'EOA'], got)
        self.assertIn('"keyword":"tones"', got[0])
        result = json.loads(got[1][4:])
        self.assertEqual(result['rlt'][0], {'sid': 'verify'})
        vid = vid_of(got[1][4:])
        self.assertEqual((vid['keyword'], vid['ivectorId']), ('tones', str(IVEC_ID)), got[1])
        self.assertGreater(float(vid['score']), 0.999, got[1])
        self.assertEqual(vid['suggest_threshold'], '0.5000')
        same = float(vid['score'])

        other = self.callbacks(self.other)
        self.assertEqual([l.split(' ', 1)[0] for l in other], ['WAKE', 'VPR', 'EOA'], other)
        score = float(vid_of(other[1][4:])['score'])
        print('score of the enrolled rendition %.4f, of the other voice %.4f' % (same, score))
        self.assertLess(score, same - 0.05, other[1])

    def test_modes_2_and_3_give_the_result_at_the_end_of_audio(self):
        for mode in ('2', '3'):
            got = self.callbacks(self.same, mode)
            kinds = [l.split(' ', 1)[0] for l in got]
            # The end of audio flushes; the stop flushes what is left (nothing new).
            self.assertEqual(kinds[0], 'EOA', (mode, got))
            self.assertGreaterEqual(len(kinds), 2, (mode, got))
            self.assertEqual(set(kinds[1:]), {'VPR'}, (mode, got))
            result = json.loads(got[1][4:])
            self.assertEqual(result['rlt'][0], {'sid': 'verify'})
            self.assertIn('age', result['rlt'][-1], got[1])
            vid = vid_of(got[1][4:])
            if mode == '2':
                # The whole buffered audio (the pattern and the noise around it) against the enrolment.
                self.assertEqual(vid['ivectorId'], str(IVEC_ID), got[1])
            else:
                self.assertIsNone(vid, got[1])

if __name__ == '__main__':
    unittest.main()

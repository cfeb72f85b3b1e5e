#!/usr/bin/python3
"""The wake word changed at run time through the whole engine: a keyword text compiled against the
toy grammar of tools/gen_ivw_res wakes on the pattern its reading designs (the tones in reverse order),
and the old keyword's pattern no longer does; a text the grammar cannot read fails the change and the
running keyword keeps waking."""
import os
import re
import subprocess
import sys
import tempfile
import unittest

DRIVER = sys.argv.pop(1) if len(sys.argv) > 2 else None
GEN_DIR = sys.argv.pop(1) if len(sys.argv) > 1 else None
sys.path.insert(0, GEN_DIR or '.')
import gen_ivw_res  # noqa: E402


class KeywordChange(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        d = self.tmp.name
        gen_ivw_res.write_pattern(d)
        self.audio = []
        for name, reverse in (('forward.raw', False), ('reversed.raw', True)):
            samples, _, _ = gen_ivw_res.pattern_audio(reverse=reverse, seed=4)
            samples.tofile(os.path.join(d, name))
            self.audio.append(os.path.join(d, name))
        samples, _, _ = gen_ivw_res.pattern_audio(with_pattern=False, seed=5)
        samples.tofile(os.path.join(d, 'noise.raw'))
        self.audio.append(os.path.join(d, 'noise.raw'))

    def tearDown(self):
        self.tmp.cleanup()

    def change(self, text):
        out = subprocess.run([DRIVER, self.tmp.name, text] + self.audio, capture_output=True, timeout=120,
                             cwd=self.tmp.name)
        stdout = out.stdout.decode('utf-8', 'replace')
        self.assertEqual(out.returncode, 0, stdout + out.stderr.decode('utf-8', 'replace')[-2000:])
        self.assertTrue(stdout.rstrip().endswith('END'), stdout)
        code = int(re.search(r'^CHANGE (-?\d+)', stdout, re.M).group(1))
        wakes = {}
        for phase, i, text in re.findall(r'^(BEFORE|AFTER) (\d) WAKE (.*)$', stdout, re.M):
            kw = re.search(r'"keyword":"([^"]*)"', text).group(1)
            wakes.setdefault(phase, []).append((int(i), kw))
        return code, wakes.get('BEFORE', []), wakes.get('AFTER', [])

    def test_compiled_keyword_wakes_on_its_pattern_only(self):
        for text, label in (('丁丙乙甲;nCM:300', '丁丙乙甲'), ('dcba;nCM:300', 'dcba')):
            with self.subTest(text):
                code, before, after = self.change(text)
                self.assertEqual(code, 0)
                self.assertEqual(before, [(0, 'tones')])
                self.assertEqual(after, [(1, label)])

    def test_unreadable_text_fails_and_the_old_keyword_keeps_waking(self):
        code, before, after = self.change('猫')
        self.assertEqual(code, 60011)
        self.assertEqual(before, [(0, 'tones')])
        self.assertEqual(after, [(0, 'tones')])


if __name__ == '__main__':
    unittest.main()

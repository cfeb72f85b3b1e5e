#!/usr/bin/python3
"""The engine's MD5, AES modes and GBK tables against Python: hashlib over lengths 0-200 (in one
call and in one-byte updates), the cryptography package over random data in every mode, key size
and padding, and the "gbk" codec over every cell and code point, where the only differences allowed
are the engine's own additions (the 96 private-use cells, the pound sign's three pairings)."""
import hashlib
import os
import random
import subprocess
import sys

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

DRIVER = sys.argv[1]
failures = []


def expect(ok, what):
    if not ok:
        failures.append(what)


def run(args, stdin=""):
    return subprocess.run([DRIVER] + args, input=stdin, capture_output=True, text=True, check=True).stdout.split("\n")


def check_md5():
    lines = [l for l in run(["md5"]) if l]
    expect(len(lines) == 201, "md5: 201 lengths")
    for line in lines:
        n, once, bytewise = line.split()
        data = bytes((i * 7 + 3) & 0xFF for i in range(int(n)))
        ref = hashlib.md5(data).hexdigest()
        expect(once == ref, "md5 of %s bytes: %s, hashlib %s" % (n, once, ref))
        expect(bytewise == ref, "md5 of %s bytes in one-byte updates: %s" % (n, bytewise))


MODES = {1: lambda iv: modes.ECB(), 2: modes.CBC, 3: modes.OFB, 4: modes.CFB}


def reference(direction, mode, pad, key, iv, data):
    cipher = Cipher(algorithms.AES(key), MODES[mode](iv))
    if direction == "enc":
        if pad == 2 and mode in (1, 2):
            p = padding.PKCS7(128).padder()
            data = p.update(data) + p.finalize()
        c = cipher.encryptor()
        return c.update(data) + c.finalize()
    c = cipher.decryptor()
    out = c.update(data) + c.finalize()
    if pad == 2 and mode in (1, 2):
        u = padding.PKCS7(128).unpadder()
        out = u.update(out) + u.finalize()
    return out


def check_aes():
    rng = random.Random(20261212)
    cases = []
    for mode in (1, 2, 3, 4):
        for keylen in (16, 24, 32):
            for pad in (1, 2):
                for n in (0, 1, 15, 16, 17, 31, 32, 100, 1000):
                    if pad == 1 and mode in (1, 2) and n % 16:
                        continue
                    key = bytes(rng.getrandbits(8) for _ in range(keylen))
                    iv = bytes(rng.getrandbits(8) for _ in range(16))
                    data = bytes(rng.getrandbits(8) for _ in range(n))
                    cases.append(("enc", mode, pad, key, iv, data))
                    cases.append(("dec", mode, pad, key, iv, reference("enc", mode, pad, key, iv, data)))
    text = "".join("%s %d %d %s %s %s\n" % (d, m, p, k.hex(), iv.hex(), x.hex() or "-")
                   for d, m, p, k, iv, x in cases)
    answers = run(["aes"], text)
    for (d, m, p, k, iv, x), got in zip(cases, answers):
        ref = reference(d, m, p, k, iv, x).hex() or "-"
        expect(got == ref, "aes %s mode %d pad %d key %d bytes, %d bytes: %s, reference %s"
               % (d, m, p, len(k), len(x), got[:40], ref[:40]))


def check_gbk():
    g2u, u2g = {}, {}
    for line in run(["gbk"]):
        if not line:
            continue
        kind, a, b = line.split()
        (g2u if kind == "G" else u2g)[int(a, 16)] = int(b, 16)
    ref = {b: b for b in range(0x21, 0x7F)}
    for lead in range(0x81, 0xFF):
        for trail in range(0x40, 0xFF):
            try:
                ref[lead << 8 | trail] = ord(bytes([lead, trail]).decode("gbk"))
            except UnicodeDecodeError:
                pass
    pua = {0xA8BC: 0xE7C7, 0xA8BF: 0xE7C8, 0xA958: 0xE7E2}
    pua.update({0xA989 + i: 0xE7E7 + i for i in range(13)})
    pua.update({0xFE00 | t: 0xE815 + i for i, t in enumerate(t for t in range(0x50, 0xA1) if t != 0x7F)})
    expect(len(pua) == 96, "96 private-use cells")
    allowed = dict(ref)
    allowed.update(pua)
    allowed[0xA1EA] = 0x00A3
    extra = sorted(set(g2u) ^ set(allowed))
    expect(not extra, "GBK cells present on one side only: %s" % [hex(c) for c in extra[:10]])
    wrong = [(hex(c), hex(g2u[c]), hex(allowed[c])) for c in g2u if c in allowed and g2u[c] != allowed[c]]
    expect(not wrong, "GBK cells mapped differently from the codec: %s" % wrong[:10])
    expect(len(pua) + len(ref) == 21981, "94 one-byte codes and 21887 two-byte cells")
    back = {u: g for g, u in allowed.items()}
    back[0xA1EA] = 0xA1EA
    back[0xFFE1] = 0xA1EA
    diff = sorted(set(u2g.items()) ^ set(back.items()))
    expect(not diff, "code points mapped differently: %s" % [(hex(a), hex(b)) for a, b in diff[:10]])
    for u, g in u2g.items():
        if g > 0xFF and u not in (0x00A3, 0xA1EA, 0xE7C7) and not 0xE000 <= u <= 0xF8FF:
            expect(chr(u).encode("gbk") == bytes([g >> 8, g & 0xFF]), "U+%04X encodes as the codec does" % u)


check_md5()
check_aes()
check_gbk()
for f in failures[:30]:
    print("FAIL:", f)
print("%d failures" % len(failures))
sys.exit(1 if failures else 0)

#!/usr/bin/python3
"""The engine's block reader against the resource generator: blocks written by gen_ivw_res unpack
to the same bytes (hashlib's digest), their V3 header reads back field by field, a payload the
generator substituted with encrypt_table's inverse decodes to the original, and every broken
variant the generator makes is refused."""
import hashlib
import os
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, sys.argv[2])
import gen_ivw_res as gen  # noqa: E402

DRIVER = sys.argv[1]
failures = []


def expect(ok, what):
    if not ok:
        failures.append(what)


def read(data):
    with tempfile.NamedTemporaryFile(delete=False) as f:
        f.write(data)
    try:
        return os.popen("%s %s" % (DRIVER, f.name)).read().split()
    finally:
        os.unlink(f.name)


plain = b"derid;nCM:600\n" * 40
encoded = gen.substitute(plain, gen.ENCRYPT_TABLE)
unpacked = gen.header_v3(encoded, flag=b"encrypt") + encoded
fields = read(gen.block(unpacked))
expect(len(fields) == 7, "a good block is read: %s" % fields)
if len(fields) == 7:
    expect(int(fields[0]) == len(unpacked), "unpacked length")
    expect(fields[1] == hashlib.md5(unpacked).hexdigest(), "unpacked bytes equal the generator's")
    expect(fields[2] == "128", "V3 header length")
    expect(int(fields[3]) == len(encoded), "V3 payload length")
    expect(fields[4] == "encrypt", "V3 flag")
    expect(fields[5] == "corvane", "V3 magic")
    expect(fields[6] == hashlib.md5(plain).hexdigest(), "decrypt_data restores what encrypt_table encoded")
for name, data in gen.broken_blocks(unpacked):
    expect(read(data) == ["0"], "broken block %s refused" % name)

for f in failures:
    print("FAIL:", f)
print("%d failures" % len(failures))
sys.exit(1 if failures else 0)

"""The engine's full-width fold against Python's codecs: every GBK full-width letter, digit and the
full-width space, decoded as "gbk" and normalised with NFKC, must give what the engine gives."""
import subprocess
import sys
import unicodedata


def main():
    driver = sys.argv[1]
    codes = [0xA1A1]
    codes += list(range(0xA3B0, 0xA3BA))   # digits
    codes += list(range(0xA3C1, 0xA3DB))   # capitals
    codes += list(range(0xA3E1, 0xA3FB))   # small letters
    inputs = [bytes([c >> 8, c & 0xFF]) for c in codes]
    inputs.append(b"".join(inputs))        # all of them in one text
    out = subprocess.run([driver], input="".join(b.hex() + "\n" for b in inputs),
                         capture_output=True, text=True, check=True).stdout.split("\n")
    failures = 0
    for i, raw in enumerate(inputs):
        expect = unicodedata.normalize("NFKC", raw.decode("gbk")).encode("ascii")
        got = bytes.fromhex(out[i])
        if got != expect:
            failures += 1
            print("%s: engine %r, codecs %r" % (raw.hex(), got, expect))
    print("%d texts checked, %d differ" % (len(inputs), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

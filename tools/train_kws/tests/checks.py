"""What the check scripts beside it share: each check printed as it goes, the failures counted."""
import sys

failures = []


def check(ok, what):
    print(("ok: " if ok else "FAIL: ") + what)
    if not ok:
        failures.append(what)


def finish():
    sys.exit(1 if failures else 0)

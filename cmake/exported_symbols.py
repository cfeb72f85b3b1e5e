#!/usr/bin/python3
"""Holds a shared library's exported symbols against its public headers and a committed baseline.

An internal name that leaks into the dynamic symbol table, or a change of the interface, fails with
the difference and with what to do about it. `--update` rewrites the baseline from the library.

  exported_symbols.py --library lib.so --baseline FILE --headers H... --lang c|c++ [--namespace NS]
                      [--update]
"""

import argparse
import collections
import re
import subprocess
import sys

# Symbols of a class that the compiler names after it; what is declared is the class.
SPECIAL_PREFIXES = ("vtable for ", "typeinfo for ", "typeinfo name for ", "VTT for ")


def exported(library):
    """(name with its version, type letter) of every defined dynamic symbol, demangled."""
    out = subprocess.run(["nm", "-D", "--defined-only", "-C", library], check=True, capture_output=True,
                         text=True).stdout
    symbols = []
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3:
            symbols.append((parts[2], parts[1]))
    return symbols


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def unversioned(name):
    return re.split(r"@@?", name, maxsplit=1)[0]


def c_declared(headers_text):
    """Functions and variables the C headers declare (prototypes, extern and defined variables)."""
    names = set()
    for match in re.finditer(r"\b([A-Za-z_]\w*)\s*\(", headers_text):
        names.add(match.group(1))
    for match in re.finditer(r"\b([A-Za-z_]\w*)\s*(?:=[^;]*)?;", headers_text):
        names.add(match.group(1))
    return names


def c_functions(headers_text):
    """The functions the C headers declare at file level: the names the library must export."""
    names = set()
    for statement in re.split(r"[;{}]", headers_text):
        statement = re.sub(r"^\s*#[^\n]*\n?", "", statement, flags=re.M).strip()
        if not statement or statement.startswith(("typedef", "return")) or "extern \"C\"" in statement:
            continue
        match = re.match(r"^[A-Za-z_][\w\s\*]*?\b([A-Za-z_]\w*)\s*\([^()]*\)$", statement, flags=re.S)
        if match and not re.search(r"\(\s*\*", statement):
            names.add(match.group(1))
    return names


def cxx_undeclared(name, headers_text, namespace):
    """Why a demangled C++ symbol is not part of the interface the headers mark, or None."""
    for prefix in SPECIAL_PREFIXES:
        if name.startswith(prefix):
            name = name[len(prefix):]
            break
    qualified = name.split("(", 1)[0].strip()
    parts = qualified.split("::")
    if parts[0] != namespace or len(parts) < 2:
        return "not in namespace " + namespace
    exported_names = set(re.findall(r"\bclass\s+XELU_API\s+(\w+)", headers_text))
    exported_names |= set(re.findall(r"XELU_API\s+[^;(]*?\b(\w+)\s*\(", headers_text))
    if parts[1] not in exported_names:
        return parts[1] + " is no exported class or function of the headers"
    words = set(re.findall(r"\w+", headers_text))
    for part in parts[2:]:
        if part.lstrip("~") not in words:
            return part + " is not declared by the headers"
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--library", required=True)
    parser.add_argument("--baseline", required=True)
    parser.add_argument("--headers", nargs="+", required=True)
    parser.add_argument("--lang", choices=("c", "c++"), required=True)
    parser.add_argument("--namespace", default="")
    parser.add_argument("--update", action="store_true")
    args = parser.parse_args()

    symbols = exported(args.library)
    # Demangled names, each as many times as it is exported (a class's complete and base-object
    # constructors read alike).
    names = sorted(name for name, _ in symbols)
    headers_text = strip_comments("".join(open(h, encoding="utf-8").read() for h in args.headers))
    update_command = "/usr/bin/python3 {} --update --library {} --baseline {} --lang {}{} --headers {}".format(
        sys.argv[0], args.library, args.baseline, args.lang,
        " --namespace " + args.namespace if args.namespace else "", " ".join(args.headers))

    problems = []
    # Every exported name is declared by the public headers.
    for name, kind in symbols:
        if kind == "A":  # a version node of the library itself
            continue
        plain = unversioned(name)
        if args.lang == "c":
            if plain not in c_declared(headers_text):
                problems.append("exported but declared by no public header: " + plain)
        else:
            reason = cxx_undeclared(plain, headers_text, args.namespace)
            if reason:
                problems.append("exported but not the public interface ({}): {}".format(reason, plain))
    # Every function a C header declares is exported.
    if args.lang == "c":
        plain_names = {unversioned(n) for n in names}
        for function in sorted(c_functions(headers_text) - plain_names):
            problems.append("declared by a public header but not exported: " + function)

    if args.update:
        if problems:
            print("\n".join(problems))
            print("not written: the library's exports and its public headers disagree")
            return 1
        with open(args.baseline, "w", encoding="utf-8") as f:
            f.write("".join(n + "\n" for n in names))
        print("wrote {} ({} symbols)".format(args.baseline, len(names)))
        return 0

    baseline = [line.rstrip("\n") for line in open(args.baseline, encoding="utf-8") if line.strip()]
    added = sorted((collections.Counter(names) - collections.Counter(baseline)).elements())
    removed = sorted((collections.Counter(baseline) - collections.Counter(names)).elements())
    for n in added:
        problems.append("exported now, not in the baseline: " + n)
    for n in removed:
        problems.append("in the baseline, no longer exported: " + n)
    if problems:
        print("{}: its exported symbols changed ({} now, {} in {})".format(args.library, len(names), len(baseline),
                                                                        args.baseline))
        print("\n".join("  " + p for p in problems))
        print("A leaked internal name: keep it hidden (the library exports only what its public headers "
              "declare). A change of the interface made on purpose: rewrite the baseline with\n  {}\nand commit "
              "it with the change; a name removed or changed breaks applications built against the library "
              "and needs a new soname.".format(update_command))
        return 1
    print("{}: {} exported symbols, as in {}, each declared by the public headers".format(
        args.library, len(names), args.baseline))
    return 0


if __name__ == "__main__":
    sys.exit(main())

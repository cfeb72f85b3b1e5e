"""The command line the table generators share: `write <repo>` writes the generated source into the
tree, `check <repo>` fails when the committed source is not what the generator writes now."""


def write_or_check(argv, output, render, doc):
    if len(argv) != 3 or argv[1] not in ("write", "check"):
        print(doc)
        return 2
    name = argv[0].rsplit("/", 1)[-1]
    path = argv[2].rstrip("/") + "/" + output
    text = render()
    if argv[1] == "write":
        with open(path, "w") as f:
            f.write(text)
        return 0
    with open(path) as f:
        committed = f.read()
    if committed != text:
        print("FAIL: %s is not what the generator writes; run %s write" % (output, name))
        return 1
    print("ok: %s is current" % output)
    return 0

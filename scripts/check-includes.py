#!/usr/bin/env python3
"""Checks the project's includes against the folder rules of ARCHITECTURE.md.

The rules are the table between the markers "<!-- include rules -->" and
"<!-- end of include rules -->" in ARCHITECTURE.md: one row per folder (or
group of folders), the folders it may include from.  A quoted include with a
folder in it ("sim/uart.h") counts by its first folder; an include of the
backend's SDK headers (<kelmid_sdk.h>, <kelmid_hw.h>, <kelmid_farmem.h>),
which the include path resolves, is allowed only where the rules say
"the SDK headers".  A folder may always include its own files.

    check-includes.py [SOURCE_DIR]     exit 0 when every include keeps to the rules
    check-includes.py --self-test      the checker on a small tree of its own
"""
import os
import re
import shutil
import sys
import tempfile

SOURCE_EXTENSIONS = (".cpp", ".h", ".c", ".hpp")
SDK_HEADER = re.compile(r'^\s*#\s*include\s*<(kelmid_[a-z0-9_]+\.h)>', re.M)
QUOTED = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
SKIPPED = {".git", "fuzz/corpus"}
SDK = "the SDK headers"


def parse_rules(text):
    """{folder: set of folders it may include}, and the set of folders that
    may include the SDK headers by name."""
    try:
        block = text.split("<!-- include rules -->", 1)[1].split("<!-- end of include rules -->", 1)[0]
    except IndexError:
        raise SystemExit("check-includes: ARCHITECTURE.md has no include rules table")
    groups = {}
    rules = {}
    sdk = set()
    rows = []
    for line in block.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 2 or cells[0].lower() == "folder":
            continue
        names = [n.rstrip("/") for n in re.findall(r"`([^`]+)`", cells[0])]
        if not names:
            continue
        # The row marked "(the driver)" names the driver's folders, which
        # may include one another and which later rows name as a whole.
        if "(the driver)" in cells[0]:
            groups["the driver"] = set(names)
        rows.append((names, cells[1]))
    for names, allowed_text in rows:
        allowed = set()
        for a in re.findall(r"`([^`]+)`", allowed_text):
            allowed.add(a.rstrip("/"))
        if "the driver" in allowed_text:
            allowed |= groups.get("the driver", set())
        for n in names:
            rules[n] = allowed | {n}
            if SDK in allowed_text:
                sdk.add(n)
    for n in groups.get("the driver", set()):
        rules[n] |= groups["the driver"]
    return rules, sdk


def top_folder(path):
    return path.split("/", 1)[0] if "/" in path else ""


def source_files(root):
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root).replace(os.sep, "/")
        dirnames[:] = [d for d in dirnames
                       if not d.startswith("build") and (rel_dir + "/" + d).lstrip("./") not in SKIPPED
                       and d not in SKIPPED]
        for f in filenames:
            if f.endswith(SOURCE_EXTENSIONS):
                yield os.path.normpath(os.path.join(rel_dir, f)).replace(os.sep, "/")


def check(root):
    with open(os.path.join(root, "ARCHITECTURE.md"), encoding="utf-8") as f:
        rules, sdk = parse_rules(f.read())
    problems = []
    for rel in sorted(source_files(root)):
        folder = top_folder(rel)
        if not folder:
            continue
        if folder not in rules:
            problems.append(f"{rel}: folder {folder}/ has no row in ARCHITECTURE.md's include rules")
            continue
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for m in QUOTED.finditer(text):
            target = top_folder(m.group(1))
            if target and target not in rules[folder]:
                line = text.count("\n", 0, m.start()) + 1
                problems.append(f"{rel}:{line}: includes \"{m.group(1)}\": {folder}/ may not include {target}/")
        for m in SDK_HEADER.finditer(text):
            if folder not in sdk:
                line = text.count("\n", 0, m.start()) + 1
                problems.append(f"{rel}:{line}: includes <{m.group(1)}>: only the seam reaches the SDK headers")
    return problems


def self_test():
    rules_md = """<!-- include rules -->
| folder | may include |
| --- | --- |
| `core/` `serial/` (the driver) | one another, `platform/` |
| `platform/` | the SDK headers |
| `sim/` | `platform/` |
| `win31/` | `platform/` `sim/` |
<!-- end of include rules -->
"""
    files = {
        "core/a.cpp": '#include "serial/b.h"\n#include "platform/types.h"\n',
        "serial/b.h": '#include "core/a.h"\n',
        "platform/types.h": "#include <kelmid_sdk.h>\n",
        "win31/k.cpp": '#include "sim/machine.h"\n#include "platform/types.h"\n',
        "sim/machine.h": "#include <vector>\n",
    }
    bad = {
        "sim/uart.cpp": ('#include "win31/kernel.h"\n', "sim/ may not include win31/"),
        "core/c.cpp": ('#include "sim/machine.h"\n', "core/ may not include sim/"),
        "win31/sdk.cpp": ("#include <kelmid_hw.h>\n", "only the seam reaches the SDK headers"),
        "tools/t.cpp": ('#include "core/a.h"\n', "tools/ has no row"),
    }
    failures = 0
    root = tempfile.mkdtemp(prefix="check-includes-")
    try:
        def write(rel, text):
            os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
            with open(os.path.join(root, rel), "w") as f:
                f.write(text)
        write("ARCHITECTURE.md", rules_md)
        for rel, text in files.items():
            write(rel, text)
        if check(root):
            print("self-test: a tree that keeps to the rules was refused:", check(root))
            failures += 1
        for rel, (text, expected) in bad.items():
            write(rel, text)
            found = check(root)
            if not any(expected in p and p.startswith(rel) for p in found):
                print(f"self-test: {rel} ({text.strip()}) not reported as '{expected}': {found}")
                failures += 1
            os.remove(os.path.join(root, rel))
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("check-includes self-test:", "failed" if failures else "passed")
    return 1 if failures else 0


def main(argv):
    if len(argv) > 1 and argv[1] == "--self-test":
        return self_test()
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    problems = check(root)
    for p in problems:
        print(p)
    print(f"check-includes: {len(problems)} include(s) across a forbidden edge")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

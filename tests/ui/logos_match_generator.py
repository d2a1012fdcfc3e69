#!/usr/bin/env python3
"""The committed logos are what their generator draws.

    python3 tests/ui/logos_match_generator.py [SOURCE_DIR]

Runs ui/art/make_logos.py with --out-dir on a temporary directory (under
$TMPDIR, removed afterwards) and compares each BMP it writes byte for byte
with the one committed in ui/.  Exits 1, naming each file that differs,
when they are not the same.
"""
import os
import subprocess
import sys
import tempfile

LOGOS = ("tolvalog.bmp", "harlenlg.bmp")


def difference(committed, drawn):
    """'' when the two byte strings are equal, else where they part."""
    if committed == drawn:
        return ""
    common = min(len(committed), len(drawn))
    first = next((i for i in range(common) if committed[i] != drawn[i]), common)
    return (f"{len(committed)} bytes committed, {len(drawn)} drawn; "
            f"first difference at offset {first}")


def main(argv):
    source = os.path.abspath(argv[1] if len(argv) > 1 else
                             os.path.join(os.path.dirname(__file__), "..", ".."))
    script = os.path.join(source, "ui", "art", "make_logos.py")
    with tempfile.TemporaryDirectory(prefix="kelmid-logos-") as out:
        run = subprocess.run([sys.executable, script, "--out-dir", out])
        if run.returncode != 0:
            print(f"FAILED: {script} --out-dir {out} exited with {run.returncode}")
            return 1
        failed = 0
        for name in LOGOS:
            committed_path = os.path.join(source, "ui", name)
            drawn_path = os.path.join(out, name)
            if not os.path.exists(drawn_path):
                print(f"FAILED: ui/art/make_logos.py wrote no {name} into {out}")
                failed += 1
                continue
            if not os.path.exists(committed_path):
                print(f"FAILED: ui/{name} is missing")
                failed += 1
                continue
            with open(committed_path, "rb") as f:
                committed = f.read()
            with open(drawn_path, "rb") as f:
                drawn = f.read()
            why = difference(committed, drawn)
            if why:
                print(f"FAILED: ui/{name} differs from what ui/art/make_logos.py draws ({why}); "
                      "run python3 ui/art/make_logos.py and commit the result")
                failed += 1
            else:
                print(f"ui/{name}: the same as drawn ({len(committed)} bytes)")
        return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

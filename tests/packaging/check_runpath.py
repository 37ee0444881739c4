"""Checks the search paths of every ELF file under the folders given: no RPATH or RUNPATH entry may
be empty or relative (the loader takes both from the working folder) unless it starts with
$ORIGIN, the folder of the file itself.

    check_runpath.py FOLDER...                   every ELF file found under the folders
    check_runpath.py --self-test CC              the check itself, on libraries CC links here

The dynamic section is read by readelf; files that are not ELF (archives, scripts, data) are
passed over. Exits 0 when every file is sound, 1 with one line per fault otherwise.
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

ELF_MAGIC = b"\x7fELF"
SEARCH_PATH_LINE = re.compile(r"\((RPATH|RUNPATH)\)\s+Library (?:rpath|runpath): \[(.*)\]")


def is_elf(path):
    if not os.path.isfile(path) or os.path.islink(path):
        return False
    with open(path, "rb") as file:
        return file.read(4) == ELF_MAGIC


def elf_files(folders):
    for folder in folders:
        for root, _, names in os.walk(folder):
            for name in sorted(names):
                path = os.path.join(root, name)
                if is_elf(path):
                    yield path


def search_paths(path):
    """[(kind, [entries])] of the file's RPATH and RUNPATH tags."""
    result = subprocess.run(["readelf", "-d", "-W", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            check=True, timeout=60)
    found = []
    for line in result.stdout.decode("utf-8", "replace").splitlines():
        match = SEARCH_PATH_LINE.search(line)
        if match:
            found.append((match.group(1), match.group(2).split(":")))
    return found


def entry_fault(entry):
    if entry == "":
        return "an empty entry (the working folder)"
    if entry.startswith("/") or re.match(r"^(\$ORIGIN|\$\{ORIGIN\})(/|$)", entry):
        return None
    return "the relative entry '%s' (taken from the working folder)" % entry


def faults(paths):
    lines = []
    for path in paths:
        for kind, entries in search_paths(path):
            for entry in entries:
                fault = entry_fault(entry)
                if fault:
                    lines.append("%s: %s [%s] has %s" % (path, kind, ":".join(entries), fault))
    return lines


class CheckOfTheCheck(unittest.TestCase):
    """Libraries linked here with each kind of search path, and what the check makes of them."""

    CC = None

    def link(self, folder, name, flags):
        source = os.path.join(folder, "empty.c")
        with open(source, "w") as file:
            file.write("int zq_probe(void) { return 0; }\n")
        output = os.path.join(folder, name)
        subprocess.run([self.CC, "-shared", "-fPIC", "-o", output, source] + flags, check=True, timeout=120)
        return output

    def test_search_paths(self):
        cases = [
            ("origin", ["-Wl,-rpath,$ORIGIN", "-Wl,--enable-new-dtags"], True),
            ("origin-relative", ["-Wl,-rpath,$ORIGIN/../lib:/usr/lib", "-Wl,--enable-new-dtags"], True),
            ("braced-origin", ["-Wl,-rpath,${ORIGIN}/x", "-Wl,--enable-new-dtags"], True),
            ("no-path", [], True),
            ("trailing-colon", ["-Wl,-rpath,$ORIGIN:", "-Wl,--enable-new-dtags"], False),
            ("leading-colon", ["-Wl,-rpath,:/usr/lib", "-Wl,--enable-new-dtags"], False),
            ("relative", ["-Wl,-rpath,lib", "-Wl,--enable-new-dtags"], False),
            ("dot", ["-Wl,-rpath,.", "-Wl,--enable-new-dtags"], False),
            ("old-rpath-tag", ["-Wl,-rpath,$ORIGIN:", "-Wl,--disable-new-dtags"], False),
            ("origin-lookalike", ["-Wl,-rpath,$ORIGINAL/lib", "-Wl,--enable-new-dtags"], False),
        ]
        with tempfile.TemporaryDirectory() as folder:
            for name, flags, sound in cases:
                with self.subTest(name):
                    library = self.link(folder, "lib%s.so" % name, flags)
                    self.assertEqual(faults([library]) == [], sound, faults([library]))
            # Archives and scripts are passed over, and links are followed to no second report.
            with open(os.path.join(folder, "script.sh"), "w") as file:
                file.write("#!/bin/sh\n")
            os.symlink("libtrailing-colon.so", os.path.join(folder, "liblink.so"))
            self.assertEqual(len(faults(elf_files([folder]))), 6)


def main(argv):
    if len(argv) >= 2 and argv[0] == "--self-test":
        CheckOfTheCheck.CC = argv[1]
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(CheckOfTheCheck)
        return 0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    paths = list(elf_files(argv))
    if not paths:
        print("check_runpath: no ELF file under %s" % " ".join(argv), file=sys.stderr)
        return 1
    lines = faults(paths)
    for line in lines:
        print(line)
    print("check_runpath: %d ELF files, %d faults" % (len(paths), len(lines)))
    return 1 if lines else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""Runs `zqhost info` and checks what it prints against what the module must declare.

    check_info.py declares pe|elf VERSION BUILD_NUMBER -- COMMAND...   the built module
    check_info.py refuses EXIT_CODE TEXT -- COMMAND...                 a run that must fail

COMMAND is the zqhost command line, with a Windows program's runner in front of it.
"""

import re
import subprocess
import sys
import unittest

import packaging_expectations as expect

COMMAND = []
MODE = []
_result = None


def run():
    global _result
    if _result is None:
        _result = subprocess.run(COMMAND, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=240)
    return _result


def output():
    return run().stdout.decode("utf-8", "replace").replace("\r\n", "\n")


def section(title_pattern):
    """The indented lines under the first heading that matches `title_pattern`."""
    lines = output().split("\n")
    for i, line in enumerate(lines):
        if re.match(title_pattern, line):
            body = []
            for following in lines[i + 1:]:
                if not following.startswith("  "):
                    break
                body.append(following[2:])
            return line, body
    raise AssertionError(f"no heading matching {title_pattern!r} in:\n{output()}")


def cells(line):
    return re.split(r"\s{2,}", line.strip())


class Declares(unittest.TestCase):
    def setUp(self):
        self.kind, self.version, self.build = MODE

    def test_exits_with_0(self):
        self.assertEqual(run().returncode, 0, output() + run().stderr.decode("utf-8", "replace"))

    def test_format(self):
        expected = {"pe": "PE32+ DLL, machine 0x8664 (x86-64)",
                    "elf": "ELF64 shared object, machine 62 (x86-64)"}[self.kind]
        self.assertIn("Format  " + expected + "\n", output())

    def test_exports_and_entry_point(self):
        heading, rows = section(r"^Exports")
        self.assertEqual(cells(rows[0]), ["ordinal", "name"])
        if self.kind == "pe":
            self.assertIn(f'names the module "{expect.MODULE_FILE_NAME}"', heading)
            self.assertEqual([cells(r) for r in rows[1:]], [["1", "EffectMain"]])
            expected_checks = ["EffectMain by name: resolved",
                               "EffectMain by ordinal 1: resolved, the same address as by name"]
        else:
            self.assertEqual([cells(r) for r in rows[1:]], [["-", "EffectMain"]])
            expected_checks = ["EffectMain through dlsym: resolved"]
        self.assertEqual(section(r"^Entry point$")[1], expected_checks)

    def test_resources(self):
        _, rows = section(r"^(Resources|Sections carrying declarations)$")
        found = [cells(r) for r in rows[1:]]
        if self.kind == "pe":
            self.assertEqual([r[:3] for r in found],
                             [["PIPL", "16000", "0"], ["16 (version)", "1", "1033"], ["24 (manifest)", "2", "1033"]])
            self.assertEqual(found[0][3], str(expect.LIST_SIZE))
        else:
            self.assertEqual(found, [[".zqpipl", "-", "-", str(expect.LIST_SIZE)]])

    def test_property_list_decoded(self):
        heading, rows = section(r"^Property list")
        self.assertIn("374 bytes, version 1, reserved 0, 11 properties, ends at 374", heading)
        self.assertEqual(cells(rows[0]), ["#", "offset", "vendor", "key", "id", "length", "fill", "value"])
        self.assertEqual(len(rows), 12, "\n".join(rows))
        for number, (row, (offset, key, length, _)) in enumerate(zip(rows[1:], expect.PROPERTIES), 1):
            with self.subTest(key=key):
                self.assertEqual(cells(row), [str(number), str(offset), expect.VENDOR, key, "0", str(length),
                                              "2" if key == "eINF" else "0", expect.SHOWN_VALUES[key]])

    def test_version_resource(self):
        if self.kind == "elf":
            self.assertIn("Version resource: none", output())
            return
        _, rows = section(r"^Version resource$")
        table = dict(cells(r)[:2] for r in rows if len(cells(r)) == 2)
        numbers = f"{self.version}.{self.build}"
        self.assertEqual(table["file version"], numbers)
        self.assertEqual(table["product version"], numbers)
        self.assertEqual((table["flags mask"], table["flags"], table["file OS"]), ("0x17", "0x0", "0x4"))
        self.assertEqual((table["file type"], table["file subtype"], table["file date"]), ("0x0", "0x0", "0"))
        self.assertEqual(table["translation"], "0x0409 / 1200")
        self.assertIn("strings (040904b0)", rows)
        strings = [cells(r) for r in rows[rows.index("strings (040904b0)") + 1:]]
        self.assertEqual([s[0] for s in strings], expect.VERSION_KEYS)
        values = {s[0]: s[1] if len(s) > 1 else "" for s in strings}
        self.assertEqual(values["InternalName"], expect.INTERNAL_NAME)
        self.assertEqual(values["OriginalFilename"], expect.MODULE_FILE_NAME)
        self.assertEqual(values["ProductVersion"], self.version)

    def test_manifest(self):
        if self.kind == "elf":
            self.assertIn("Manifest: none", output())
            return
        _, rows = section(r"^Manifest$")
        text = "\n".join(rows)
        self.assertTrue(rows[0].startswith('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'), text)
        self.assertIn('<requestedExecutionLevel level="asInvoker" uiAccess="false"/>', text)

    def test_no_notes(self):
        self.assertNotIn("\nNotes\n", output())


class Refuses(unittest.TestCase):
    def test_exit_code_and_reason(self):
        code, text = MODE
        combined = output() + run().stderr.decode("utf-8", "replace")
        self.assertEqual(run().returncode, int(code), combined)
        self.assertIn(text, combined)


if __name__ == "__main__":
    separator = sys.argv.index("--")
    COMMAND = sys.argv[separator + 1:]
    which, MODE = sys.argv[1], sys.argv[2:separator]
    suite = {"declares": Declares, "refuses": Refuses}[which]
    result = unittest.TextTestRunner(verbosity=2).run(unittest.defaultTestLoader.loadTestsFromTestCase(suite))
    sys.exit(0 if result.wasSuccessful() else 1)

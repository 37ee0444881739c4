"""Builds the package the way `make package` does, into a folder of the test's own, and checks
the zip: exactly the plug-in folder with the module and the read-me, the module byte for byte as
built, and none of the stand-in libraries.

    check_package.py CMAKE SCRIPT BUILD_DIR WORK_DIR MODULE VERSION
"""

import os
import shutil
import struct
import subprocess
import sys
import unittest
import zipfile

CMAKE = SCRIPT = BUILD_DIR = WORK_DIR = MODULE = VERSION = None
FOLDER = "ZadirOzereZod"
_zip_path = None


def build_zip():
    global _zip_path
    if _zip_path is None:
        shutil.rmtree(WORK_DIR, ignore_errors=True)
        os.makedirs(WORK_DIR)
        _zip_path = os.path.join(WORK_DIR, "dist", "plugin.zip")
        subprocess.run([CMAKE, f"-DBUILD_DIR={BUILD_DIR}", f"-DSTAGE_DIR={os.path.join(WORK_DIR, 'stage')}",
                        f"-DPLUGIN_FOLDER={FOLDER}", f"-DZIP_FILE={_zip_path}", "-P", SCRIPT], check=True)
    return _zip_path


def sections(data):
    """Section name -> contents of a PE or ELF64 little-endian file."""
    if data[:2] == b"MZ":
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        count, optional_size = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
        table = pe + 24 + optional_size
        strings = pe_string_table(data, pe)
        found = {}
        for i in range(count):
            raw_name, _, _, raw_size, raw_offset = struct.unpack_from("<8sIIII", data, table + 40 * i)
            name = raw_name.rstrip(b"\0").decode("latin-1")
            if name.startswith("/"):  # a long name, kept in the COFF string table
                offset = int(name[1:])
                name = strings[offset:strings.index(b"\0", offset)].decode("latin-1")
            found[name] = data[raw_offset:raw_offset + raw_size]
        return found
    assert data[:4] == b"\x7fELF", "neither PE nor ELF"
    shoff = struct.unpack_from("<Q", data, 0x28)[0]
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    headers = [struct.unpack_from("<IIQQQQ", data, shoff + i * shentsize) for i in range(shnum)]
    names_offset = headers[shstrndx][4]
    found = {}
    for name_index, kind, _, _, offset, size in headers:
        start = names_offset + name_index
        name = data[start:data.index(b"\0", start)].decode("latin-1")
        found[name] = b"" if kind == 8 else data[offset:offset + size]  # 8: SHT_NOBITS
    return found


def pe_string_table(data, pe):
    symbols, count = struct.unpack_from("<II", data, pe + 12)
    return data[symbols + 18 * count:] if symbols else b""


class Package(unittest.TestCase):
    def setUp(self):
        self.archive = zipfile.ZipFile(build_zip())
        self.addCleanup(self.archive.close)

    def files(self):
        return sorted(n for n in self.archive.namelist() if not n.endswith("/"))

    def test_holds_the_module_and_the_read_me_in_the_plugin_folder(self):
        self.assertEqual(self.files(), [f"{FOLDER}/README.txt", f"{FOLDER}/ZQFilterZadirOzereZod.zqx"])
        self.assertTrue(all(n.startswith(FOLDER + "/") for n in self.archive.namelist()))

    def test_module_is_the_built_one_without_its_debug_sections(self):
        shipped = sections(self.archive.read(f"{FOLDER}/ZQFilterZadirOzereZod.zqx"))
        with open(MODULE, "rb") as file:
            built = sections(file.read())
        self.assertTrue([name for name in built if name.startswith(".debug")], "the build has debug sections")
        self.assertEqual([name for name in shipped if name.startswith(".debug")], [])
        for name in (".text", ".rdata" if ".rdata" in built else ".rodata"):
            self.assertEqual(shipped[name], built[name], name)
        self.assertTrue(os.path.getsize(os.path.join(BUILD_DIR, "package", "ZQFilterZadirOzereZod.zqx.debug")) > 0)

    def test_no_stand_in_library_is_shipped(self):
        lowered = [n.lower() for n in self.archive.namelist()]
        for name in ("rastra", "solvane", "kinetra", "ostrel", ".dll", ".so"):
            self.assertFalse([n for n in lowered if name in n], name)

    def test_read_me_names_the_version_and_how_to_install(self):
        text = self.archive.read(f"{FOLDER}/README.txt").decode("utf-8")
        self.assertIn(f"Zadir Ozere Zod {VERSION}", text)
        self.assertIn("plug-in folder", text)

    def test_no_partial_file_is_left_behind(self):
        self.assertEqual(os.listdir(os.path.dirname(build_zip())), ["plugin.zip"])


if __name__ == "__main__":
    CMAKE, SCRIPT, BUILD_DIR, WORK_DIR, MODULE, VERSION = sys.argv[1:7]
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[7:])

"""Builds the package the way `make package` does, into a folder of the test's own, and checks
the zip: exactly the plug-in folder with the module and the read-me, the module byte for byte as
built, and none of the stand-in libraries.

    check_package.py CMAKE SCRIPT BUILD_DIR WORK_DIR MODULE VERSION
"""

import os
import shutil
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


class Package(unittest.TestCase):
    def setUp(self):
        self.archive = zipfile.ZipFile(build_zip())
        self.addCleanup(self.archive.close)

    def files(self):
        return sorted(n for n in self.archive.namelist() if not n.endswith("/"))

    def test_holds_the_module_and_the_read_me_in_the_plugin_folder(self):
        self.assertEqual(self.files(), [f"{FOLDER}/README.txt", f"{FOLDER}/ZQFilterZadirOzereZod.zqx"])
        self.assertTrue(all(n.startswith(FOLDER + "/") for n in self.archive.namelist()))

    def test_module_is_the_built_one(self):
        with open(MODULE, "rb") as built:
            self.assertEqual(self.archive.read(f"{FOLDER}/ZQFilterZadirOzereZod.zqx"), built.read())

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

"""Installs the build into a folder of the test's own and checks the installed tree: its layout,
the search paths of its ELF files, zqhost run through P/bin/zqhost, and the frei0r plug-in loaded
from P/lib/frei0r-1 as a frei0r host loads it.

    check_install.py CMAKE BUILD_DIR STAGE_DIR
    check_install.py --key PLUGIN      (internal) keys test frames through PLUGIN, prints them in hex
"""

import os
import shutil
import subprocess
import sys
import unittest

CMAKE = BUILD_DIR = STAGE_DIR = None
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "frei0r"))
import frei0r_host  # noqa: E402  (beside the frei0r tests)

PRIVATE = "lib/zadir-ozere-zod"
EXPECTED_FILES = {
    "bin/zqhost",
    PRIVATE + "/zqhost",
    PRIVATE + "/zqhost-openimageio.so",
    PRIVATE + "/zqhost-movies.so",
    PRIVATE + "/zadir-ozere-zod-keyer.so",
    "bin/zqhost-farm",
    *(PRIVATE + "/zqhost_farm/" + name for name in (
        "__init__.py", "cli.py", "job.py", "plan.py", "report.py", "sbatch_options.py", "slurm.py", "task.sh",
        "verdict.sh")),
    PRIVATE + "/ZQFilterZadirOzereZod.zqx",
    PRIVATE + "/libRastra.so",
    PRIVATE + "/libSolvane.so",
    PRIVATE + "/libKinetra.so",
    "lib/frei0r-1/zadir_ozere_zod.so",
    "share/kdenlive/transitions/frei0r_zadir_ozere_zod.xml",
    "share/mlt-7/frei0r/transition_frei0r.zadir_ozere_zod.yml",
    "share/doc/zadir-ozere-zod/README.md",
    "share/doc/zadir-ozere-zod/zqhost.md",
    "share/doc/zadir-ozere-zod/editors.md",
    "share/doc/zadir-ozere-zod/farm.md",
    "share/doc/zadir-ozere-zod/frei0r.md",
    "share/doc/zadir-ozere-zod/copyright",
    "share/man/man1/zqhost.1.gz",
    "share/man/man1/zqhost-farm.1.gz",
}

WIDTH, HEIGHT = 16, 8


def clean_environment():
    """The test's environment without anything that could point the loader or the plug-in elsewhere."""
    env = dict(os.environ)
    for name in ("LD_LIBRARY_PATH", "LD_PRELOAD", "ZADIR_OZERE_ZOD_MODULE", "FREI0R_PATH"):
        env.pop(name, None)
    return env


def test_frames():
    plate = bytes((x * 37 + y * 11 + c * 5) % 256 if c < 3 else 255
                  for y in range(HEIGHT) for x in range(WIDTH) for c in range(4))
    matte = bytes((x * 16) % 256 if c < 3 else (y * 32 + x) % 256
                  for y in range(HEIGHT) for x in range(WIDTH) for c in range(4))
    return plate, matte


def key_through(plugin_path):
    """Loads the plug-in as a frei0r host does and keys the test frames by luma, reversed."""
    plugin = frei0r_host.Plugin(plugin_path)
    instance = plugin.instance(WIDTH, HEIGHT)
    instance.set_string(0, "luma")
    instance.set_bool(1, True)
    keyed = instance.update(*test_frames())
    # The files the loader took, while the instance still holds the module.
    with open("/proc/self/maps") as maps:
        loaded = sorted({line.split()[-1] for line in maps if "libRastra.so" in line or ".zqx" in line})
    instance.close()
    return keyed, loaded


class InstalledTree(unittest.TestCase):
    prefix = None

    @classmethod
    def setUpClass(cls):
        shutil.rmtree(STAGE_DIR, ignore_errors=True)
        cls.prefix = os.path.join(STAGE_DIR, "prefix")
        for _ in range(2):  # a second install over the first must work too
            result = subprocess.run([CMAKE, "--install", BUILD_DIR, "--prefix", cls.prefix],
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
            assert result.returncode == 0, result.stdout.decode("utf-8", "replace")

    def path(self, relative):
        return os.path.join(self.prefix, relative)

    def test_layout(self):
        found = set()
        for root, folders, names in os.walk(self.prefix):
            for name in names:
                found.add(os.path.relpath(os.path.join(root, name), self.prefix))
        self.assertEqual(found, EXPECTED_FILES)
        # Nothing but the plug-in in the frei0r folder: hosts load every .so there.
        self.assertEqual(os.listdir(self.path("lib/frei0r-1")), ["zadir_ozere_zod.so"])
        # bin/zqhost is a relative link, so the tree can be moved whole.
        self.assertEqual(os.readlink(self.path("bin/zqhost")), "../" + PRIVATE + "/zqhost")
        self.assertTrue(os.access(self.path(PRIVATE + "/zqhost"), os.X_OK))

    def test_search_paths(self):
        result = subprocess.run([sys.executable, os.path.join(HERE, "check_runpath.py"), self.prefix],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout.decode("utf-8", "replace"))

    def test_zqhost_finds_its_modules_through_the_link(self):
        out = os.path.join(STAGE_DIR, "demo")
        # Run from another folder, so that nothing is found through the working folder.
        result = subprocess.run([self.path("bin/zqhost"), "demo", "--out", out], cwd=STAGE_DIR,
                                env=clean_environment(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                timeout=120)
        text = result.stdout.decode("utf-8", "replace")
        self.assertEqual(result.returncode, 0, text)
        self.assertIn(os.path.realpath(self.path(PRIVATE + "/ZQFilterZadirOzereZod.zqx")), text)
        # PNG files are written through zqhost-openimageio.so.
        self.assertTrue(os.path.getsize(os.path.join(out, "plate.png")) > 0)

    def key_in_child(self, plugin):
        result = subprocess.run([sys.executable, os.path.abspath(__file__), "--key", plugin], cwd=STAGE_DIR,
                                env=clean_environment(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr.decode("utf-8", "replace"))
        self.assertEqual(result.stderr, b"", "the plug-in reported a fault")
        keyed, *loaded = result.stdout.decode().split("\n")
        return bytes.fromhex(keyed), [line for line in loaded if line]

    def test_the_installed_plugin_keys_as_the_built_one(self):
        installed, loaded = self.key_in_child(self.path("lib/frei0r-1/zadir_ozere_zod.so"))
        private = os.path.realpath(self.path(PRIVATE))
        self.assertEqual(loaded, [private + "/ZQFilterZadirOzereZod.zqx", private + "/libRastra.so"])
        built, _ = self.key_in_child(os.path.join(BUILD_DIR, "bin", "zadir_ozere_zod.so"))
        self.assertEqual(installed, built)
        self.assertNotEqual(installed, test_frames()[0], "the plug-in did not key")


class ManifestRemoval(unittest.TestCase):
    """What docs/editors.md gives for undoing an install: removing what install_manifest.txt lists,
    then the folders left empty."""

    def test_removing_what_the_manifest_lists_leaves_no_file_or_link(self):
        prefix = os.path.join(STAGE_DIR, "removed prefix")  # a blank in the path, too
        result = subprocess.run([CMAKE, "--install", BUILD_DIR, "--prefix", prefix],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout.decode("utf-8", "replace"))
        manifest = os.path.join(BUILD_DIR, "install_manifest.txt")
        with open(manifest) as listed:
            names = listed.read().split("\n")
        self.assertIn(os.path.join(prefix, "bin", "zqhost"), names)
        self.assertTrue(os.path.islink(os.path.join(prefix, "bin", "zqhost")))
        # The lines of docs/editors.md, run from the build folder as written there.
        for line in ("xargs -d '\\n' rm -f -- < install_manifest.txt",
                     "xargs -d '\\n' dirname -- < install_manifest.txt | sort -u | "
                     "xargs -d '\\n' rmdir -p --ignore-fail-on-non-empty --"):
            result = subprocess.run(["/bin/sh", "-c", line], cwd=BUILD_DIR, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, timeout=60)
            self.assertEqual(result.returncode, 0, line + "\n" + result.stdout.decode("utf-8", "replace"))
        left = []
        for root, folders, files in os.walk(STAGE_DIR):
            left += [os.path.join(root, name) for name in folders + files
                     if os.path.islink(os.path.join(root, name)) or not os.path.isdir(os.path.join(root, name))]
        self.assertEqual([path for path in left if path.startswith(prefix)], [])
        self.assertFalse(os.path.exists(prefix), "the folders the install made remain")


def main(argv):
    global CMAKE, BUILD_DIR, STAGE_DIR
    if len(argv) == 2 and argv[0] == "--key":
        keyed, loaded = key_through(argv[1])
        print(keyed.hex())
        for path in loaded:
            print(path)
        return 0
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    CMAKE = argv[0]
    BUILD_DIR, STAGE_DIR = (os.path.abspath(arg) for arg in argv[1:])
    suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromTestCase(case)
                               for case in (InstalledTree, ManifestRemoval))
    return 0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

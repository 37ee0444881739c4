"""Builds the Debian package into a folder of the test's own, as `make deb` does, and checks it:
its name and control fields, every path it installs (and nothing else, all owned by root), lintian
without an error, its manual pages read by man without a warning, and its tree, unpacked, working
where it lands: zqhost through usr/bin/zqhost, and the frei0r plug-in keying as the built one.

    check_deb.py CPACK BUILD_DIR STAGE_DIR VERSION
"""

import gzip
import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import check_install  # noqa: E402  (the installed layout, and keying through a plug-in)

CPACK = BUILD_DIR = STAGE_DIR = VERSION = None
PACKAGE = "zadir-ozere-zod"
RELEASE = "1"
PRIVATE = "usr/" + check_install.PRIVATE
EXPECTED_FILES = {"usr/" + path for path in check_install.EXPECTED_FILES} | {
    "usr/share/doc/zadir-ozere-zod/changelog.Debian.gz",
}
# zqhost-farm's batch scripts run as programs on the nodes.
EXECUTABLES = {"usr/bin/zqhost-farm", PRIVATE + "/zqhost", PRIVATE + "/zqhost_farm/task.sh",
               PRIVATE + "/zqhost_farm/verdict.sh"}


def run(argv, **kwargs):
    result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300, **kwargs)
    return result.returncode, result.stdout.decode("utf-8", "replace")


class DebianPackage(unittest.TestCase):
    deb = None
    root = None

    @classmethod
    def setUpClass(cls):
        shutil.rmtree(STAGE_DIR, ignore_errors=True)
        os.makedirs(STAGE_DIR)
        code, output = run([CPACK, "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"),
                            "-D", "CPACK_OUTPUT_FILE_PREFIX=" + STAGE_DIR,
                            "-D", "CPACK_PACKAGE_DIRECTORY=" + os.path.join(STAGE_DIR, "cpack")], cwd=STAGE_DIR)
        assert code == 0, output
        cls.deb = os.path.join(STAGE_DIR, "%s_%s-%s_amd64.deb" % (PACKAGE, VERSION, RELEASE))
        assert os.path.isfile(cls.deb), output
        cls.root = os.path.join(STAGE_DIR, "root")
        code, output = run(["dpkg-deb", "-x", cls.deb, cls.root])
        assert code == 0, output

    def field(self, name):
        code, output = run(["dpkg-deb", "-f", self.deb, name])
        self.assertEqual(code, 0, output)
        return output.strip()

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), PACKAGE)
        self.assertEqual(self.field("Version"), VERSION + "-" + RELEASE)
        self.assertEqual(self.field("Architecture"), "amd64")
        # From the libraries the programs and the plug-in link, and zqhost-farm's interpreter.
        depends = [entry.split()[0] for entry in self.field("Depends").split(", ")]
        for package in ("python3", "libc6", "libstdc++6", "libopenimageio2.4", "libavformat59", "libpng16-16"):
            self.assertIn(package, depends)

    def test_changelog_names_the_package_version(self):
        path = os.path.join(self.root, "usr/share/doc/zadir-ozere-zod/changelog.Debian.gz")
        with gzip.open(path, "rt") as changelog:
            first = changelog.readline()
        self.assertEqual(first.split()[:2], [PACKAGE, "(%s-%s)" % (VERSION, RELEASE)], first)

    def test_contents(self):
        code, output = run(["dpkg-deb", "-c", self.deb])
        self.assertEqual(code, 0, output)
        files, links = set(), {}
        for line in output.splitlines():
            mode, owner, _, _, _, path, *rest = line.split()
            path = os.path.normpath(path)
            self.assertEqual(owner, "root/root", line)
            if mode.startswith("d"):
                continue
            files.add(path)
            if mode.startswith("l"):
                links[path] = rest[-1]
            else:
                self.assertEqual(mode, "-rwxr-xr-x" if path in EXECUTABLES else "-rw-r--r--", line)
        self.assertEqual(files, EXPECTED_FILES)
        self.assertEqual(links, {"usr/bin/zqhost": "../lib/zadir-ozere-zod/zqhost"})

    def test_lintian_finds_no_error(self):
        code, output = run(["lintian", "--no-tag-display-limit", self.deb])
        errors = [line for line in output.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [], output)

    def test_manual_pages_read_without_warnings(self):
        for page in ("zqhost.1.gz", "zqhost-farm.1.gz"):
            path = os.path.join(self.root, "usr/share/man/man1", page)
            result = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", path], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, timeout=60, env=dict(os.environ, MANWIDTH="80"))
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stderr.decode("utf-8", "replace"), "", page)
            self.assertIn(b"SYNOPSIS", result.stdout)

    def test_the_unpacked_tree_works(self):
        code, output = run([os.path.join(self.root, "usr/bin/zqhost"), "demo", "--out",
                            os.path.join(STAGE_DIR, "demo")], cwd=STAGE_DIR, env=check_install.clean_environment())
        self.assertEqual(code, 0, output)
        self.assertIn(os.path.realpath(os.path.join(self.root, PRIVATE, "ZQFilterZadirOzereZod.zqx")), output)
        keyed = {}
        for name, plugin in (("unpacked", os.path.join(self.root, "usr/lib/frei0r-1/zadir_ozere_zod.so")),
                             ("built", os.path.join(BUILD_DIR, "bin", "zadir_ozere_zod.so"))):
            result = subprocess.run([sys.executable, check_install.__file__, "--key", plugin], cwd=STAGE_DIR,
                                    env=check_install.clean_environment(), stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, timeout=120)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stderr, b"", "the plug-in reported a fault")
            keyed[name], *loaded = result.stdout.decode().split("\n")
            if name == "unpacked":
                private = os.path.realpath(os.path.join(self.root, PRIVATE))
                self.assertEqual([line for line in loaded if line],
                                 [private + "/ZQFilterZadirOzereZod.zqx", private + "/libRastra.so"])
        self.assertEqual(keyed["unpacked"], keyed["built"])


def main(argv):
    global CPACK, BUILD_DIR, STAGE_DIR, VERSION
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    CPACK = argv[0]
    BUILD_DIR, STAGE_DIR = (os.path.abspath(arg) for arg in argv[1:3])
    VERSION = argv[3]
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(DebianPackage)
    return 0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

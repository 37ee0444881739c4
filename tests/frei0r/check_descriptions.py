"""The descriptions that editors read of the transition, against the plug-in itself: Kdenlive's
composition description (valid against the DTD of what Kdenlive reads, and naming the plug-in's
own parameters, with values the plug-in takes as they are), and MLT's, as melt reports it.

    check_descriptions.py PLUGIN KDENLIVE_XML DTD MLT_YAML XMLLINT MELT
    check_descriptions.py --probe PLUGIN VALUE...   (internal) what the plug-in makes of VALUEs
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

import yaml

import frei0r_host

PLUGIN = KDENLIVE_XML = DTD = MLT_YAML = XMLLINT = MELT = None
SERVICE = "frei0r.zadir_ozere_zod"
KDENLIVE_TYPES = {frei0r_host.F0R_PARAM_STRING: "list", frei0r_host.F0R_PARAM_BOOL: "bool"}
MLT_TYPES = {frei0r_host.F0R_PARAM_STRING: "string", frei0r_host.F0R_PARAM_BOOL: "boolean"}


def probe(plugin_path, values):
    """The plug-in's parameters, a new instance's values, and the method read back after each of
    `values` was set on an instance of its own."""
    plugin = frei0r_host.Plugin(plugin_path)
    fresh = plugin.instance(8, 8)
    result = {"params": plugin.params(), "defaults": [fresh.get_string(0), fresh.get_bool(1)], "read_back": []}
    fresh.close()
    for value in values:
        instance = plugin.instance(8, 8)
        instance.set_string(0, value)
        result["read_back"].append(instance.get_string(0))
        instance.close()
    return result


def probe_in_child(values):
    """probe() in a process of its own; the plug-in's reports on standard error come back too."""
    result = subprocess.run([sys.executable, os.path.abspath(__file__), "--probe", PLUGIN] + values,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    if result.returncode != 0:
        raise AssertionError(result.stderr.decode("utf-8", "replace"))
    return json.loads(result.stdout), result.stderr.decode("utf-8", "replace")


class KdenliveDescription(unittest.TestCase):
    def setUp(self):
        self.root = ElementTree.parse(KDENLIVE_XML).getroot()
        self.params = self.root.findall("parameter")

    def test_is_valid_against_what_kdenlive_reads(self):
        if not shutil.which(XMLLINT):
            self.skipTest("xmllint is not installed (scripts/install-deps.sh installs libxml2-utils)")
        result = subprocess.run([XMLLINT, "--noout", "--dtdvalid", DTD, KDENLIVE_XML],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout.decode("utf-8", "replace"))

    def test_names_the_service_and_the_plugins_parameters(self):
        self.assertEqual(self.root.get("tag"), SERVICE)
        self.assertEqual(self.root.get("id"), SERVICE)
        plugin, _ = probe_in_child([])
        self.assertEqual([(p.get("name"), p.get("type")) for p in self.params],
                         [(name, KDENLIVE_TYPES[kind]) for name, kind in plugin["params"]])
        self.assertEqual([p.findtext("name") for p in self.params], ["Composite Using", "Reverse"])

    def test_the_method_list_holds_values_the_plugin_takes_as_they_are(self):
        method = self.params[0]
        values = method.get("paramlist").split(";")
        shown = method.findtext("paramlistdisplay").split(",")
        self.assertEqual(values, ["alpha", "luma"])
        self.assertEqual(shown, ["Matte Alpha", "Matte Luma"])
        plugin, reported = probe_in_child(values + shown)
        # Each value reads back as itself, and each display name as its value: no value is
        # refused (a refusal is reported on standard error and keeps the default).
        self.assertEqual(plugin["read_back"], values + values)
        self.assertEqual(reported, "")

    def test_defaults_are_a_new_instances(self):
        plugin, _ = probe_in_child([])
        method, reverse = self.params
        self.assertEqual(method.get("default"), plugin["defaults"][0])
        self.assertEqual(float(reverse.get("default")), plugin["defaults"][1])


class MltDescription(unittest.TestCase):
    def test_melt_reports_the_method_with_its_values(self):
        if not shutil.which(MELT):
            self.skipTest("melt is not installed (scripts/install-deps.sh installs it)")
        with tempfile.TemporaryDirectory() as data:
            # MLT reads a frei0r service's description from its data folder's frei0r/.
            os.mkdir(os.path.join(data, "frei0r"))
            shutil.copy(MLT_YAML, os.path.join(data, "frei0r"))
            env = dict(os.environ, MLT_DATA=data, FREI0R_PATH=os.path.dirname(PLUGIN))
            result = subprocess.run([MELT, "-query", "transition=" + SERVICE], env=env,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr.decode("utf-8", "replace"))
        reported = yaml.safe_load(result.stdout)
        self.assertIsInstance(reported, dict, result.stdout.decode("utf-8", "replace"))
        self.assertEqual(reported["identifier"], SERVICE)
        plugin, _ = probe_in_child([])
        params = reported["parameters"]
        self.assertEqual([(p["identifier"], p["type"]) for p in params],
                         [(name, MLT_TYPES[kind]) for name, kind in plugin["params"]])
        kdenlive = ElementTree.parse(KDENLIVE_XML).getroot().find("parameter")
        self.assertEqual(params[0]["values"], kdenlive.get("paramlist").split(";"))
        self.assertEqual(params[0]["default"], plugin["defaults"][0])
        self.assertEqual(params[1]["default"], plugin["defaults"][1])


def main(argv):
    global PLUGIN, KDENLIVE_XML, DTD, MLT_YAML, XMLLINT, MELT
    if len(argv) >= 2 and argv[0] == "--probe":
        print(json.dumps(probe(argv[1], argv[2:])))
        return 0
    if len(argv) != 6:
        print(__doc__, file=sys.stderr)
        return 2
    PLUGIN, KDENLIVE_XML, DTD, MLT_YAML, XMLLINT, MELT = argv
    suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromTestCase(case)
                               for case in (KdenliveDescription, MltDescription))
    return 0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

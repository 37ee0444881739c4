"""Checks the Windows module with an independent PE reader (pefile): machine, exports, the three
resources with their types, ids and languages, the property list's bytes, the version resource
and the manifest.

    check_pe.py MODULE VERSION BUILD_NUMBER [unittest arguments, e.g. a test class name]
"""

import re
import sys
import unittest
import xml.etree.ElementTree as ElementTree

import pefile

import packaging_expectations as expect

MODULE = VERSION = BUILD_NUMBER = None
_pe = None

RT_VERSION = 16
RT_MANIFEST = 24


def pe():
    global _pe
    if _pe is None:
        _pe = pefile.PE(MODULE)
    return _pe


def resources():
    """(type, id, language, bytes) of every resource, type a name or a number."""
    found = []
    for type_entry in pe().DIRECTORY_ENTRY_RESOURCE.entries:
        kind = str(type_entry.name) if type_entry.name is not None else type_entry.id
        for name_entry in type_entry.directory.entries:
            ident = str(name_entry.name) if name_entry.name is not None else name_entry.id
            for language_entry in name_entry.directory.entries:
                data = language_entry.data.struct
                found.append((kind, ident, language_entry.id, pe().get_data(data.OffsetToData, data.Size)))
    return found


def resource(kind, ident):
    matches = [r for r in resources() if r[0] == kind and r[1] == ident]
    if len(matches) != 1:
        raise AssertionError(f"{len(matches)} resources of type {kind} id {ident}")
    return matches[0]


class Headers(unittest.TestCase):
    def test_is_a_64_bit_x86_64_dll(self):
        self.assertEqual(pe().FILE_HEADER.Machine, 0x8664)
        self.assertEqual(pe().OPTIONAL_HEADER.Magic, 0x20B)
        self.assertTrue(pe().FILE_HEADER.Characteristics & 0x2000, "not marked as a DLL")


class Exports(unittest.TestCase):
    def test_exactly_one_export_effect_main_at_ordinal_1(self):
        directory = pe().DIRECTORY_ENTRY_EXPORT
        self.assertEqual([(s.ordinal, s.name) for s in directory.symbols], [(1, b"EffectMain")])
        self.assertEqual(directory.struct.NumberOfFunctions, 1)
        self.assertEqual(directory.struct.NumberOfNames, 1)
        self.assertIsNone(directory.symbols[0].forwarder)

    def test_export_table_names_the_module(self):
        self.assertEqual(pe().DIRECTORY_ENTRY_EXPORT.name, expect.MODULE_FILE_NAME.encode())


class Resources(unittest.TestCase):
    def test_exactly_the_three_resources_with_their_types_ids_and_languages(self):
        self.assertEqual(sorted((str(r[0]), str(r[1]), r[2]) for r in resources()),
                         sorted([("PIPL", "16000", 0), (str(RT_VERSION), "1", 1033),
                                 (str(RT_MANIFEST), "2", 1033)]))

    def test_property_list_type_is_a_name_and_its_id_a_number(self):
        entry = next(e for e in pe().DIRECTORY_ENTRY_RESOURCE.entries if e.name is not None)
        self.assertEqual(str(entry.name), "PIPL")
        self.assertEqual([n.id for n in entry.directory.entries], [16000])
        self.assertEqual(len(resource("PIPL", 16000)[3]), expect.LIST_SIZE)


class PropertyList(unittest.TestCase):
    def setUp(self):
        self.data = resource("PIPL", 16000)[3]

    def test_header(self):
        self.assertEqual(self.data[:10], expect.HEADER)

    def test_walk_from_offset_10_meets_eleven_properties_and_stops_at_374(self):
        properties, end = expect.walk(self.data)
        self.assertEqual(end, expect.LIST_SIZE)
        self.assertEqual(len(properties), 11)
        self.assertEqual([(p["offset"], p["key"]) for p in properties],
                         [(offset, key) for offset, key, _, _ in expect.PROPERTIES])

    def test_only_the_info_property_has_fill_bytes(self):
        properties, _ = expect.walk(self.data)
        self.assertEqual({p["key"]: p["fill"] for p in properties if p["fill"]}, {"eINF": b"\0\0"})

    def test_every_property_carries_its_vendor_id_length_and_data(self):
        properties, _ = expect.walk(self.data)
        for found, (offset, key, length, data) in zip(properties, expect.PROPERTIES):
            with self.subTest(key=key):
                self.assertEqual(found["vendor"], expect.VENDOR)
                self.assertEqual(found["id"], 0)
                self.assertEqual(found["length"], length)
                self.assertEqual(found["data"], data)

    def test_entry_point_text_is_the_exported_name(self):
        properties, _ = expect.walk(self.data)
        entry = next(p for p in properties if p["key"] == "8664")
        name = entry["data"].split(b"\0", 1)[0]
        self.assertEqual([s.name for s in pe().DIRECTORY_ENTRY_EXPORT.symbols], [name])


class Version(unittest.TestCase):
    def setUp(self):
        self.fixed = pe().VS_FIXEDFILEINFO[0]
        self.blocks = {info.Key: info for group in pe().FileInfo for info in group}

    def numbers(self):
        major, minor, patch = (int(n) for n in VERSION.split(".")[:3])
        return (major << 16 | minor, patch << 16 | int(BUILD_NUMBER))

    def test_fixed_part(self):
        f = self.fixed
        self.assertEqual((f.FileFlagsMask, f.FileFlags, f.FileOS, f.FileType, f.FileSubtype),
                         (0x17, 0, 0x4, 0, 0))
        self.assertEqual((f.FileDateMS, f.FileDateLS), (0, 0))

    def test_fixed_versions_are_the_project_version(self):
        f = self.fixed
        self.assertEqual((f.FileVersionMS, f.FileVersionLS), self.numbers())
        self.assertEqual((f.ProductVersionMS, f.ProductVersionLS), self.numbers())

    def test_one_string_table_040904b0_with_the_keys_in_order(self):
        tables = self.blocks[b"StringFileInfo"].StringTable
        self.assertEqual([t.LangID for t in tables], [b"040904b0"])
        entries = {k.decode(): v.decode() for k, v in tables[0].entries.items()}
        self.assertEqual(list(entries), expect.VERSION_KEYS)
        self.assertEqual(entries["InternalName"], expect.INTERNAL_NAME)
        self.assertEqual(entries["OriginalFilename"], expect.MODULE_FILE_NAME)
        self.assertEqual(entries["ProductVersion"], VERSION)
        self.assertEqual(entries["FileVersion"], f"{VERSION}.{BUILD_NUMBER}")
        self.assertEqual(entries["Build Number"], BUILD_NUMBER)
        for key in ("CompanyName", "LegalCopyright", "FileDescription", "ProductName"):
            self.assertTrue(entries[key].strip(), f"{key} is empty")

    def test_translation_is_0409_with_code_page_1200(self):
        variables = self.blocks[b"VarFileInfo"].Var
        self.assertEqual([v.entry for v in variables], [{b"Translation": "0x0409 0x04b0"}])


class Manifest(unittest.TestCase):
    ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"

    def setUp(self):
        self.text = resource(RT_MANIFEST, 2)[3].decode("utf-8")

    def test_declaration_is_xml_1_0_utf_8_standalone(self):
        self.assertRegex(self.text, r'^<\?xml version="1\.0" encoding="UTF-8" standalone="yes"\?>')

    def test_only_content_is_a_trust_block_asking_for_as_invoker(self):
        root = ElementTree.fromstring(self.text.encode("utf-8"))
        self.assertEqual(root.tag, self.ASM_V1 + "assembly")
        self.assertEqual(root.get("manifestVersion"), "1.0")
        self.assertEqual([re.sub(r"^\{.*\}", "", child.tag) for child in root], ["trustInfo"])
        tags = [re.sub(r"^\{.*\}", "", e.tag) for e in root.iter()]
        self.assertEqual(tags, ["assembly", "trustInfo", "security", "requestedPrivileges",
                                "requestedExecutionLevel"])
        level = list(root.iter())[-1]
        self.assertEqual(dict(level.attrib), {"level": "asInvoker", "uiAccess": "false"})


if __name__ == "__main__":
    MODULE, VERSION, BUILD_NUMBER = sys.argv[1:4]
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[4:])

"""What the effect module must declare, written out independently of the C++ that builds it, and
a walker that reads a property list the way a host does."""

import struct

LIST_SIZE = 374
HEADER = bytes([1, 0, 0, 0, 0, 0, 11, 0, 0, 0])
VENDOR = "7KTW"

# (offset, key as the host reads it, length field, data bytes)
PROPERTIES = [
    (10, "kind", 4, b"TKFe"),
    (30, "name", 64, b"\x3c$$$/Tessaline/ZQFilters/ZQZadirOzereZod/Name=Zadir Ozere Zod\0\0\0"),
    (110, "catg", 56, b"\x36$$$/Tessaline/FiltersAndEffects/Category/Keying=Keying\0"),
    (182, "8664", 12, b"EffectMain\0\0"),
    (210, "ePVR", 4, struct.pack("<I", 2)),
    (230, "eSVR", 4, struct.pack("<I", 13)),
    (250, "eVER", 4, bytes([0x00, 0x00, 0x08, 0x00])),
    (270, "eINF", 2, b"\0\0"),
    (290, "eGLO", 4, bytes([0x40, 0x80, 0x00, 0x00])),
    (310, "eMNA", 28, b"\x1bVOLK Legacy Key Track Matte"),
    (354, "zqFL", 4, struct.pack("<I", 8)),
]

# How zqhost info shows each value.
SHOWN_VALUES = {
    "kind": 'code "eFKT"',
    "name": '"$$$/Tessaline/ZQFilters/ZQZadirOzereZod/Name=Zadir Ozere Zod"',
    "catg": '"$$$/Tessaline/FiltersAndEffects/Category/Keying=Keying"',
    "8664": '"EffectMain"',
    "ePVR": "0x00000002 (2)",
    "eSVR": "0x0000000D (13)",
    "eVER": "0x00080000 (524288)",
    "eINF": "0x0000 (0)",
    "eGLO": "0x00008040 (32832)",
    "eMNA": '"VOLK Legacy Key Track Matte"',
    "zqFL": "0x00000008 (8)",
}

MODULE_FILE_NAME = "ZQFilterZadirOzereZod.zqx"
INTERNAL_NAME = "ZQFilterZadirOzereZod"
VERSION_KEYS = ["CompanyName", "FileVersion", "InternalName", "LegalCopyright", "OriginalFilename",
                "FileDescription", "ProductName", "ProductVersion", "Build Number"]


def code(stored):
    """A four-character code as the host reads it: the stored bytes reversed."""
    return stored[::-1].decode("latin-1")


def walk(data):
    """Walks from offset 10: a 16-byte head, then the length raised to the next multiple of 4.
    Returns the properties met, as dicts, and the offset where the walk stopped."""
    properties = []
    at = 10
    while at + 16 <= len(data):
        vendor, key, ident, length = struct.unpack_from("<4s4sII", data, at)
        stored = (length + 3) // 4 * 4
        properties.append({
            "offset": at, "vendor": code(vendor), "key": code(key), "id": ident, "length": length,
            "data": data[at + 16:at + 16 + length], "fill": data[at + 16 + length:at + 16 + stored],
        })
        at += 16 + stored
    return properties, at

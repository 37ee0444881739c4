/*
 * Condenses the start of a Windows executable into one line of text. ReadPeHeaders checks the MZ
 * header, follows the offset stored there to the PE signature and copies three fields, or stops at
 * the first failed check with a message in `error`. DescribePeHeaders gives that message if there
 * is one, so a caller can pass the result on unexamined.
 */
#include "tools/zqhost/module_files/pe_headers.h"

#include <cstdio>

namespace zqhost {
namespace {

constexpr std::size_t kDosHeaderSize = 64;
constexpr std::size_t kNewHeaderOffsetAt = 0x3C;
// "PE\0\0", the 20-byte file header, and the optional header's 2-byte magic.
constexpr std::size_t kNeededFromSignature = 4 + 20 + 2;

// Little-endian, with no bounds check: the caller ensures that `width` bytes, at most 4, exist at
// `at`.
std::uint32_t Read(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value |= std::uint32_t{bytes[at + i]} << (8 * i);
    return value;
}

}  // namespace

PeHeaders ReadPeHeaders(std::span<const std::uint8_t> file) {
    PeHeaders headers;
    if (file.size() < kDosHeaderSize || file[0] != 'M' || file[1] != 'Z') {
        headers.error = "not a Windows executable (no MZ header)";
        return headers;
    }
    const std::uint32_t signatureAt = Read(file, kNewHeaderOffsetAt, 4);
    // The first test keeps the subtraction from wrapping. In a 100-byte file, an offset of 80
    // leaves 20 bytes, fewer than the 26 needed, and is refused.
    if (signatureAt > file.size() || file.size() - signatureAt < kNeededFromSignature) {
        headers.error = "the PE header lies outside the file";
        return headers;
    }
    if (Read(file, signatureAt, 4) != 0x00004550) {
        headers.error = "no PE signature";
        return headers;
    }
    headers.machine = static_cast<std::uint16_t>(Read(file, signatureAt + 4, 2));
    // Characteristics are the last 2 bytes of the 20-byte file header: 4 + 18 = 22. The magic
    // follows at 24.
    headers.characteristics = static_cast<std::uint16_t>(Read(file, signatureAt + 22, 2));
    headers.magic = static_cast<std::uint16_t>(Read(file, signatureAt + 24, 2));
    return headers;
}

std::string DescribePeHeaders(const PeHeaders& headers) {
    if (!headers.error.empty()) return headers.error;
    const char* kind = headers.magic == kPeMagicPe32Plus ? "PE32+"
                       : headers.magic == 0x10B          ? "PE32"
                                                         : "PE (unknown magic)";
    const char* what = (headers.characteristics & kPeCharacteristicDll) != 0 ? "DLL" : "executable, not a DLL";
    const char* machine = headers.machine == kPeMachineX64 ? " (x86-64)" : "";
    char text[96];
    std::snprintf(text, sizeof text, "%s %s, machine 0x%04X%s", kind, what, static_cast<unsigned>(headers.machine),
                  machine);
    return text;
}

}  // namespace zqhost

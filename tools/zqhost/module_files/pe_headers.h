// The few fields of a Windows executable's headers that say what kind of module it is: the
// machine, the optional header's magic (PE32 or PE32+) and the characteristics (DLL or not).
// Read from the file's bytes, every offset checked, so that any file can be described.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zqhost {

struct PeHeaders {
    std::uint16_t machine = 0;          // 0x8664: x86-64
    std::uint16_t magic = 0;            // 0x20B: PE32+
    std::uint16_t characteristics = 0;  // 0x2000: a DLL
    std::string error;                  // empty when the headers were read
};

constexpr std::uint16_t kPeMachineX64 = 0x8664;
constexpr std::uint16_t kPeMagicPe32Plus = 0x20B;
constexpr std::uint16_t kPeCharacteristicDll = 0x2000;

PeHeaders ReadPeHeaders(std::span<const std::uint8_t> file);

// "PE32+ DLL, machine 0x8664 (x86-64)", or the error.
std::string DescribePeHeaders(const PeHeaders& headers);

}  // namespace zqhost

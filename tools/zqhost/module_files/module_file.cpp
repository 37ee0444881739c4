/*
 * Reads a file whole into memory after checking its size, with `problem` set when the size, the
 * limit or the read fails.
 */
#include "tools/zqhost/module_files/module_file.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace zqhost {

std::optional<std::vector<std::uint8_t>> ReadFileBytes(const std::string& path, std::string& problem) {
    constexpr std::uintmax_t kLargestModule = 512u << 20;
    std::error_code error;
    const std::filesystem::path file = std::filesystem::u8path(path);
    // Asked before the buffer is allocated, so a missing path or an oversized file costs no
    // memory.
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    if (error) {
        problem = error.message();
        return std::nullopt;
    }
    if (size > kLargestModule) {
        problem = "it is " + std::to_string(size) + " bytes, larger than any module";
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    std::ifstream in(file, std::ios::binary);
    // A file that shrank since its size was taken ends the read early and fails here.
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) {
        problem = "the read failed";
        return std::nullopt;
    }
    return bytes;
}

}  // namespace zqhost

// An output file of zqhost's own writers: the existing file (a temporary the output batch made)
// written from its start through a buffer, so that small pieces cost no system call each, or at
// offsets of the writer's choice (OpenEXR goes back to fill in its table of offsets); every
// failure is a FileError that begins with the writer's `failure` text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zqhost {

class OutputFile {
public:
    OutputFile(const std::string& fileName, std::string failure);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Writes `bytes` after what was written last.
    void Write(const std::uint8_t* data, std::size_t bytes) { WriteAt(data, bytes, position_); }
    // Writes `bytes` at offset `at` of the file.
    void WriteAt(const std::uint8_t* data, std::size_t bytes, std::uint64_t at);
    // Writes what is held and closes the file.
    void Close();

private:
    void Flush();
    void WriteNow(const std::uint8_t* data, std::size_t bytes, std::uint64_t at);
    [[noreturn]] void Fail(int error) const;

    int fd_;
    std::string failure_;
    std::vector<std::uint8_t> held_;
    std::uint64_t heldAt_ = 0;    // the offset of the first byte held
    std::uint64_t position_ = 0;  // the offset after the last byte written
};

}  // namespace zqhost

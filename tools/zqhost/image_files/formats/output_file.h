// An output file of zqhost's own writers: the existing file (a temporary the output batch made)
// written from its start through a buffer, so that small pieces cost no system call each; every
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

    void Write(const std::uint8_t* data, std::size_t bytes);
    // Writes what is held and closes the file.
    void Close();

private:
    void Flush();
    void WriteNow(const std::uint8_t* data, std::size_t bytes);
    [[noreturn]] void Fail(int error) const;

    int fd_;
    std::string failure_;
    std::vector<std::uint8_t> held_;
};

}  // namespace zqhost

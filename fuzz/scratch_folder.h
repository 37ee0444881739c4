// A folder of one fuzz input's own: made empty when the input starts and removed, with whatever
// the input's run wrote into it, when the object goes. The fuzzers give it a local lifetime (one
// input), so that no run, however it ends normally, leaves anything behind.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace zqfuzz {

class ScratchFolder {
public:
    // `tag` names the folder ("zq-tiff-fuzz-..."), so a crash's leftover says whose it is.
    explicit ScratchFolder(const std::string& tag) {
        std::string pattern = Parent() + "/" + tag + "-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("fuzzer: cannot make a scratch folder");
            std::abort();
        }
        path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& path() const { return path_; }

    // Writes `size` bytes into the file `name` of the folder and returns its path; aborts when it
    // cannot, as that is the machine's fault, not the input's.
    std::string Write(const std::string& name, const std::uint8_t* data, std::size_t size) const {
        const std::string file = path_ + "/" + name;
        std::FILE* stream = std::fopen(file.c_str(), "wb");
        const bool written = stream != nullptr && (size == 0 || std::fwrite(data, 1, size, stream) == size);
        if (stream == nullptr || std::fclose(stream) != 0 || !written) {
            std::perror("fuzzer: cannot write the input file");
            std::abort();
        }
        return file;
    }

private:
    // $TMPDIR, else /dev/shm (no disk writes), else /tmp.
    static std::string Parent() {
        const char* tmpdir = std::getenv("TMPDIR");
        if (tmpdir != nullptr && *tmpdir != '\0') return tmpdir;
        struct stat status {};
        if (stat("/dev/shm", &status) == 0 && S_ISDIR(status.st_mode)) return "/dev/shm";
        return "/tmp";
    }

    std::string path_;
};

}  // namespace zqfuzz

// Runs a fuzzer's target on saved inputs, for builds without libFuzzer (GCC, with or without the
// sanitizers): every file named, and every file in every folder named. Messages name the program
// (effect_fuzzer_replay, tiff_fuzzer_replay) by its file name.
//   effect_fuzzer_replay PATH...
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

int Replay(const std::filesystem::path& file, const std::string& program) {
    std::ifstream stream(file, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    if (!stream.good() && !stream.eof()) {
        std::fprintf(stderr, "%s: cannot read %s\n", program.c_str(), file.string().c_str());
        return 1;
    }
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "fuzzer_replay";
    int replayed = 0;
    int unreadable = 0;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path path = argv[i];
        std::vector<std::filesystem::path> files;
        if (std::filesystem::is_directory(path)) {
            for (const auto& entry : std::filesystem::directory_iterator(path)) {
                if (entry.is_regular_file()) files.push_back(entry.path());
            }
        } else {
            files.push_back(path);
        }
        for (const auto& file : files) {
            unreadable += Replay(file, program);
            ++replayed;
        }
    }
    std::printf("%s: %d inputs replayed\n", program.c_str(), replayed);
    return unreadable == 0 && replayed > 0 ? 0 : 1;
}

// Writes the property list's bytes to a file, for the resource compiler to embed as the "PIPL"
// resource of the Windows module. Built and run on the build machine:
//   pipl_writer OUTPUT
#include <cstdio>

#include "resources/property_list.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: pipl_writer OUTPUT\n", stderr);
        return 2;
    }
    std::FILE* file = std::fopen(argv[1], "wb");
    if (file == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    const auto& bytes = zq::pipl::kPropertyList;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        std::fprintf(stderr, "pipl_writer: could not write %s\n", argv[1]);
        std::remove(argv[1]);
        return 1;
    }
    return 0;
}

// Frames for the frei0r plug-in's tests, and what zqhost's own driver of the module makes of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/zqhost/driver/keyer.h"

namespace zqtest {

// A frame as frei0r passes it: width x height pixels of four bytes B, G, R, A, rows top-down.
struct BgraFrame {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint32_t> pixels;

    BgraFrame() = default;
    BgraFrame(std::int32_t width, std::int32_t height);
    std::uint8_t* bytes() { return reinterpret_cast<std::uint8_t*>(pixels.data()); }
    const std::uint8_t* bytes() const { return reinterpret_cast<const std::uint8_t*>(pixels.data()); }
    std::size_t byteCount() const { return pixels.size() * 4; }
    // Channel `c` (0 B, 1 G, 2 R, 3 A) of pixel (x, y).
    std::uint8_t At(std::int32_t x, std::int32_t y, int c) const {
        return bytes()[(static_cast<std::size_t>(y) * width + x) * 4 + c];
    }
};

// Every byte from a generator seeded with `seed`; every 8-bit value appears in every channel once
// the frame holds 256 pixels or more, 0 and 255 alpha among them.
BgraFrame NoiseFrame(std::int32_t width, std::int32_t height, std::uint32_t seed);
// Every pixel the same.
BgraFrame UniformFrame(std::int32_t width, std::int32_t height, std::uint8_t b, std::uint8_t g, std::uint8_t r,
                       std::uint8_t a);
// The rows [firstRow, firstRow + rows) of `frame`.
BgraFrame Rows(const BgraFrame& frame, std::int32_t firstRow, std::int32_t rows);

// Where the first difference lies ("pixel (x, y) channel c: 12 != 13"), or an empty text.
std::string FirstDifference(const BgraFrame& actual, const BgraFrame& expected);

// The keyed frame zqhost's driver of the module at `modulePath` renders from the same frames,
// handed to the effect as "bgra" images.
BgraFrame KeyedByZqhost(const std::string& modulePath, const BgraFrame& plate, const BgraFrame& matte,
                        zqhost::KeyMethod method, bool reverse);

// Built files, as CMake names them.
std::string PluginPath();                 // zadir_ozere_zod.so
std::string ModulePath();                 // ZQFilterZadirOzereZod.zqx
std::string BuiltFile(const char* name);  // a file of the build, beside the plug-in

// A folder of the test's own under the system's temporary folder, removed with the object.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Sets an environment variable for the object's life and restores the earlier state after.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::string& value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string name_;
    bool hadValue_ = false;
    std::string oldValue_;
};

}  // namespace zqtest

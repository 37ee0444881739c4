/*
 * Supplies the tests with 8-bit BGRA frames, a byte-exact comparison and a reference rendering
 * made inside the test process. KeyedByZqhost converts the frames to host images, runs the keyer
 * on them and converts the result back, so a host's output can be held against it with
 * FirstDifference. The rest gives the paths fixed at build time and two scope guards, one for a
 * temporary folder and one for an environment variable, which undo their effect on destruction.
 */
#include "tests/frei0r/frame_support.h"

#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "ostrel/image.h"
#include "ostrel/stack_thread.h"
#include "tools/zqhost/driver/keyer.h"
#include "tools/zqhost/image_files/frames.h"

namespace zqtest {

BgraFrame::BgraFrame(std::int32_t width, std::int32_t height)
    : width(width), height(height), pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {}

BgraFrame NoiseFrame(std::int32_t width, std::int32_t height, std::uint32_t seed) {
    BgraFrame frame(width, height);
    // One generator serves all four channels and keeps advancing, so each channel gets a different
    // order while the same seed repeats the whole frame within a build.
    std::mt19937 generator(seed);
    std::uint8_t* bytes = frame.bytes();
    // Each channel is a ramp of every 8-bit value, repeated, in an order of its own.
    std::vector<std::uint8_t> channel(frame.pixels.size());
    for (int c = 0; c < 4; ++c) {
        // The cast wraps at 256, so pixel 256 starts again at 0; a frame of at least 256 pixels
        // therefore holds every value in each channel.
        for (std::size_t p = 0; p < channel.size(); ++p) channel[p] = static_cast<std::uint8_t>(p);
        std::shuffle(channel.begin(), channel.end(), generator);
        for (std::size_t p = 0; p < channel.size(); ++p) bytes[p * 4 + c] = channel[p];
    }
    return frame;
}

BgraFrame UniformFrame(std::int32_t width, std::int32_t height, std::uint8_t b, std::uint8_t g, std::uint8_t r,
                       std::uint8_t a) {
    BgraFrame frame(width, height);
    const std::uint8_t pixel[4] = {b, g, r, a};
    for (std::size_t p = 0; p < frame.pixels.size(); ++p) std::memcpy(frame.bytes() + p * 4, pixel, 4);
    return frame;
}

BgraFrame Rows(const BgraFrame& frame, std::int32_t firstRow, std::int32_t rows) {
    BgraFrame part(frame.width, rows);
    const std::size_t rowPixels = static_cast<std::size_t>(frame.width);
    // The offset counts pixels while the length counts bytes: in a frame 4 wide, firstRow 2 starts
    // at pixel 8. The caller must keep firstRow + rows within the frame's height, since nothing
    // here checks it.
    std::memcpy(part.pixels.data(), frame.pixels.data() + rowPixels * firstRow, part.byteCount());
    return part;
}

// An empty result means the frames are equal; otherwise the text names the first mismatch only.
std::string FirstDifference(const BgraFrame& actual, const BgraFrame& expected) {
    if (actual.width != expected.width || actual.height != expected.height) {
        return "size " + std::to_string(actual.width) + "x" + std::to_string(actual.height) +
               " != " + std::to_string(expected.width) + "x" + std::to_string(expected.height);
    }
    for (std::size_t i = 0; i < actual.byteCount(); ++i) {
        if (actual.bytes()[i] == expected.bytes()[i]) continue;
        // Four bytes make a pixel: in a frame 4 wide, byte 22 is pixel 5, reported as (1, 1), and
        // 22 % 4 = 2 selects channel R.
        const std::size_t pixel = i / 4;
        return "pixel (" + std::to_string(pixel % actual.width) + ", " + std::to_string(pixel / actual.width) +
               ") channel " + "BGRA"[i % 4] + ": " + std::to_string(actual.bytes()[i]) +
               " != " + std::to_string(expected.bytes()[i]);
    }
    return {};
}

BgraFrame KeyedByZqhost(const std::string& modulePath, const BgraFrame& plate, const BgraFrame& matte,
                        zqhost::KeyMethod method, bool reverse) {
    const auto picture = [](const BgraFrame& frame) {
        zqhost::Picture result(frame.width, frame.height, zqhost::SampleType::UInt8);
        std::memcpy(result.bytes.data(), frame.bytes(), frame.byteCount());
        return result;
    };
    const zq::PixelFormatCode bgra = zq::MakePixelFormatCode("bgra");
    BgraFrame keyed(plate.width, plate.height);
    // The keyer, its instance and the images all live inside the callable, and only the copied
    // bytes leave it through `keyed`, which is captured by reference.
    ostrel::RunWithStack([&] {
        zqhost::Keyer keyer(modulePath);
        ostrel::EffectInstance instance = keyer.NewInstance();
        ostrel::HostImage plateImage = zqhost::ToHostImage(picture(plate), bgra);
        ostrel::HostImage matteImage = zqhost::ToHostImage(picture(matte), bgra);
        // The output takes the plate's size, so the copy back into `keyed` matches byte for byte.
        ostrel::HostImage output(ostrel::ImageLayout{bgra, plate.width, plate.height});
        keyer.Render(instance, plateImage, matteImage, output, zqhost::KeySettings{method, reverse}, 0);
        const zqhost::Picture result = zqhost::FromHostImage(output, zqhost::SampleType::UInt8);
        std::memcpy(keyed.bytes(), result.bytes.data(), keyed.byteCount());
    });
    return keyed;
}

std::string PluginPath() { return ZQ_FREI0R_PLUGIN_PATH; }
std::string ModulePath() { return ZQ_MODULE_PATH; }
std::string BuiltFile(const char* name) { return std::string(ZQ_BUILT_DIR) + "/" + name; }

TempFolder::TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zq-frei0r-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so the string must be writable and holds the
    // real folder name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

ScopedEnvironment::ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) {
        hadValue_ = true;
        // The old value is copied before setenv, which may invalidate the pointer getenv returned.
        // A variable that was set but empty still counts as present and is restored as empty, not
        // removed.
        oldValue_ = old;
    }
    setenv(name, value.c_str(), 1);
}

// Guards on the same variable must end in reverse order of creation, as nested scopes do, for the
// first value to come back.
ScopedEnvironment::~ScopedEnvironment() {
    if (hadValue_) {
        setenv(name_.c_str(), oldValue_.c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

}  // namespace zqtest

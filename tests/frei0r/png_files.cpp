/*
 * Writes BGRA frames to PNG and reads them back through OpenImageIO, swapping blue and red on each
 * way and throwing std::runtime_error on failure.
 */
#include "tests/frei0r/png_files.h"

#include <OpenImageIO/imageio.h>

#include <stdexcept>
#include <utility>
#include <vector>

namespace zqtest {
namespace {

// BGRA and RGBA differ by the places of blue and red; the same swap goes both ways.
std::vector<std::uint8_t> SwapBlueAndRed(const std::uint8_t* bytes, std::size_t count) {
    std::vector<std::uint8_t> swapped(bytes, bytes + count);
    // Bytes 10 20 30 40 become 30 20 10 40; the bound i + 3 < count leaves an incomplete last
    // pixel alone.
    for (std::size_t i = 0; i + 3 < count; i += 4) std::swap(swapped[i], swapped[i + 2]);
    return swapped;
}

}  // namespace

void WritePng(const std::string& path, const BgraFrame& frame) {
    auto output = OIIO::ImageOutput::create(path);
    if (!output) throw std::runtime_error("cannot write " + path + ": " + OIIO::geterror());
    OIIO::ImageSpec spec(frame.width, frame.height, 4, OIIO::TypeDesc::UINT8);
    // Marks the colours as not multiplied by alpha, so the PNG writer doesn't divide them by it
    // and change their bytes.
    spec.attribute("oiio:UnassociatedAlpha", 1);
    const std::vector<std::uint8_t> rgba = SwapBlueAndRed(frame.bytes(), frame.byteCount());
    // The close is checked too, since an error can surface only when the file is finished.
    if (!output->open(path, spec) || !output->write_image(OIIO::TypeDesc::UINT8, rgba.data()) || !output->close()) {
        throw std::runtime_error("cannot write " + path + ": " + output->geterror());
    }
}

BgraFrame ReadPng(const std::string& path) {
    OIIO::ImageSpec config;
    // Without this hint the reader multiplies colours by alpha, and those under alpha 0 would be
    // lost.
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto input = OIIO::ImageInput::open(path, &config);
    if (!input) throw std::runtime_error("cannot read " + path + ": " + OIIO::geterror());
    const OIIO::ImageSpec& spec = input->spec();
    // read_image would convert a 16-bit file to 8 bits silently, so other formats are refused
    // first.
    if (spec.nchannels != 4 || spec.format != OIIO::TypeDesc::UINT8) {
        throw std::runtime_error(path + " is not an 8-bit image with four channels");
    }
    BgraFrame frame(spec.width, spec.height);
    std::vector<std::uint8_t> rgba(frame.byteCount());
    if (!input->read_image(0, 0, 0, 4, OIIO::TypeDesc::UINT8, rgba.data())) {
        throw std::runtime_error("cannot read " + path + ": " + input->geterror());
    }
    const std::vector<std::uint8_t> bgra = SwapBlueAndRed(rgba.data(), rgba.size());
    std::copy(bgra.begin(), bgra.end(), frame.bytes());
    return frame;
}

}  // namespace zqtest

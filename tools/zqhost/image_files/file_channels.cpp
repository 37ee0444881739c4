/*
 * Converts samples between file channel order and B G R A, for three sample types. The public
 * functions switch on the type and call a template of the same name, which sends four-channel
 * pixels with alpha last through a shared red and blue swap and handles other layouts pixel by
 * pixel. HandFileBand puts a band of rows straight into memory the receiver lends, or else into a
 * scratch picture it then passes on. Callers must provide buffers large enough for the pixel
 * counts they give; PictureToFileChannels alone sizes its output itself.
 */
#include "tools/zqhost/image_files/file_channels.h"

#include <sys/stat.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <ctime>
#include <limits>
#include <type_traits>

namespace zqhost {

namespace {

// The alpha for files without one: 255 for 8-bit samples, 65535 for 16-bit and 1.0 for float.
template <typename T>
constexpr T OpaqueValue() {
    if constexpr (std::is_floating_point_v<T>) {
        return T(1);
    } else {
        return std::numeric_limits<T>::max();
    }
}

template <typename T>
T SampleAt(const std::uint8_t* samples, std::size_t index) {
    T value;
    // memcpy reads the value without requiring `samples` to be aligned for T.
    std::memcpy(&value, samples + index * sizeof(T), sizeof value);
    return value;
}

// R G B A and B G R A into each other: the same swap both ways, for the commonest files.
template <typename T>
void SwapRedAndBlueScalar(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels) {
    for (std::size_t i = 0; i < pixels; ++i) {
        T pixel[4];
        std::memcpy(pixel, in + i * sizeof pixel, sizeof pixel);
        const T swapped[4] = {pixel[2], pixel[1], pixel[0], pixel[3]};
        std::memcpy(out + i * sizeof swapped, swapped, sizeof swapped);
    }
}

template <typename T>
void SwapRedAndBlue(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels) {
    std::size_t done = 0;
#if defined(__SSE2__)
    if constexpr (std::is_same_v<T, std::uint8_t>) {
        // Four 8-bit pixels at a time: bytes 0 and 2 of each 32-bit pixel change places.
        const __m128i kept = _mm_set1_epi32(static_cast<int>(0xFF00FF00u));
        const __m128i lowByte = _mm_set1_epi32(0xFF);
        // The bound keeps the 16-byte load and store inside the buffers, so up to three pixels are
        // left over.
        for (; done + 4 <= pixels; done += 4) {
            const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done * 4));
            const __m128i down = _mm_and_si128(_mm_srli_epi32(four, 16), lowByte);
            const __m128i up = _mm_slli_epi32(_mm_and_si128(four, lowByte), 16);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + done * 4),
                             _mm_or_si128(_mm_and_si128(four, kept), _mm_or_si128(down, up)));
        }
    }
#endif
    // Finishes what the vector loop left, such as the last 2 of 10 pixels. For wider samples, or
    // without SSE2, `done` is still 0 and this converts the whole run.
    SwapRedAndBlueScalar<T>(in + done * 4 * sizeof(T), out + done * 4 * sizeof(T), pixels - done);
}

// File channels (R G B [A], or grey [A], alpha where the file says) into B G R A.
template <typename T>
void FileChannelsToPixels(const std::uint8_t* samples, int channels, int alpha, std::size_t pixels, std::uint8_t* out) {
    // Four channels alone do not suffice: with `alpha` at -1 the fourth sample must not be taken
    // for alpha, and the general loop writes an opaque value instead.
    if (channels == 4 && alpha == 3) {
        SwapRedAndBlue<T>(samples, out, pixels);
        return;
    }
    // With one or two channels, blue and green are read from the same offset as red, which spreads
    // the grey over all three.
    const int green = channels >= 3 ? 1 : 0;
    const int blue = channels >= 3 ? 2 : 0;
    for (std::size_t i = 0; i < pixels; ++i, out += sizeof(T) * 4) {
        const std::size_t in = i * channels;
        const T pixel[4] = {SampleAt<T>(samples, in + blue), SampleAt<T>(samples, in + green), SampleAt<T>(samples, in),
                            alpha >= 0 ? SampleAt<T>(samples, in + alpha) : OpaqueValue<T>()};
        std::memcpy(out, pixel, sizeof pixel);
    }
}

// B G R A into R G B A, or R G B when `channels` is 3, in `samples`.
template <typename T>
void PictureToFileChannels(const Picture& picture, int channels, std::vector<std::uint8_t>& samples) {
    // Width is widened before multiplying, so the product is not limited to 32 bits.
    const std::size_t pixels = static_cast<std::size_t>(picture.width) * picture.height;
    samples.resize(pixels * channels * sizeof(T));
    if (channels == 4) {
        SwapRedAndBlue<T>(picture.bytes.data(), samples.data(), pixels);
        return;
    }
    const std::uint8_t* in = picture.bytes.data();
    std::uint8_t* out = samples.data();
    const std::size_t outBytes = sizeof(T) * channels;
    for (std::size_t i = 0; i < pixels; ++i, in += sizeof(T) * 4, out += outBytes) {
        T pixel[4];
        std::memcpy(pixel, in, sizeof pixel);
        const T file[4] = {pixel[kRed], pixel[kGreen], pixel[kBlue], pixel[kAlpha]};
        // Copies just the first `channels` samples, so three channels drop the alpha. `channels`
        // must not exceed 4, the length of `file`.
        std::memcpy(out, file, outBytes);
    }
}

}  // namespace

std::int32_t BandRows(std::size_t bandBytes, std::size_t rowBytes, std::int32_t height) {
    // A 128 KiB band of 16384-byte rows holds 8 rows. A row larger than the band still gives 1,
    // and a row size of 0 is counted as 1 to avoid dividing by zero.
    const std::size_t rows = std::max<std::size_t>(1, bandBytes / std::max<std::size_t>(1, rowBytes));
    return static_cast<std::int32_t>(std::min<std::size_t>(rows, static_cast<std::size_t>(height)));
}

void FileChannelsToPixels(const std::uint8_t* samples, int channels, int alpha, SampleType type, std::size_t pixels,
                          std::uint8_t* out) {
    switch (type) {
        case SampleType::UInt8:
            FileChannelsToPixels<std::uint8_t>(samples, channels, alpha, pixels, out);
            break;
        case SampleType::UInt16:
            FileChannelsToPixels<std::uint16_t>(samples, channels, alpha, pixels, out);
            break;
        case SampleType::Float:
            FileChannelsToPixels<float>(samples, channels, alpha, pixels, out);
            break;
    }
}

void FileChannelsToPicture(const std::uint8_t* samples, int channels, int alpha, Picture& picture) {
    // The picture must already have its size, type and bytes, because nothing is allocated here.
    const std::size_t pixels = static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height);
    FileChannelsToPixels(samples, channels, alpha, picture.type, pixels, picture.bytes.data());
}

void PictureToFileChannels(const Picture& picture, int channels, std::vector<std::uint8_t>& samples) {
    switch (picture.type) {
        case SampleType::UInt8:
            PictureToFileChannels<std::uint8_t>(picture, channels, samples);
            break;
        case SampleType::UInt16:
            PictureToFileChannels<std::uint16_t>(picture, channels, samples);
            break;
        case SampleType::Float:
            PictureToFileChannels<float>(picture, channels, samples);
            break;
    }
}

// The file's modification time in UTC, as image metadata writes dates, or empty.
void HandFileBand(const std::uint8_t* samples, int channels, int alpha, SampleType type, std::int32_t width,
                  std::int32_t first, std::int32_t rows, RowReceiver& receiver, Picture& band) {
    // A non-null pointer means the receiver lends its own rows; they are filled in place and Rows
    // is not called for this band.
    if (std::uint8_t* target = receiver.PictureRows(first, rows)) {
        const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(rows);
        FileChannelsToPixels(samples, channels, alpha, type, pixels, target);
        return;
    }
    // The band takes this call's row count and type first, since FileChannelsToPicture reads both
    // from the picture.
    Reshape(band, width, rows, type);
    FileChannelsToPicture(samples, channels, alpha, band);
    receiver.Rows(first, band);
}

std::string ModificationTime(const std::string& fileName) {
    struct stat status {};
    if (stat(fileName.c_str(), &status) != 0) return {};
    std::tm utc{};
    // gmtime_r fills the caller's struct rather than a shared one, so threads can do this at the
    // same time.
    if (gmtime_r(&status.st_mtime, &utc) == nullptr) return {};
    char text[32];
    std::strftime(text, sizeof text, "%Y:%m:%d %H:%M:%S", &utc);
    return text;
}

}  // namespace zqhost

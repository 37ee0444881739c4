// What the tests of zqhost's own image readers and writers share: a scratch folder, a pattern of
// samples, what OpenImageIO reads from a file as zqhost's OpenImageIO reader turns it into a
// Picture, and a recorder of the bands a reader hands over.
#pragma once

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "tools/zqhost/image_files/file_channels.h"
#include "tools/zqhost/image_files/image_rows.h"

namespace zqhost::direct_test {

namespace fs = std::filesystem;

// A fresh folder, removed with everything in it when the test ends.
class Scratch {
public:
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "zqhost-direct-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a scratch folder");
        path_ = pattern;
    }
    ~Scratch() {
        std::error_code error;
        fs::remove_all(path_, error);
    }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

inline std::vector<std::uint8_t> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void PutFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Records what a reader hands over: how often it starts, the bands in order, and the picture.
class BandRecorder final : public RowReceiver {
public:
    void Start(const Picture& shape) override {
        ++starts;
        collector.Start(shape);
    }
    void Rows(std::int32_t firstRow, const Picture& rows) override {
        bands.emplace_back(firstRow, rows.height);
        collector.Rows(firstRow, rows);
    }
    int starts = 0;
    std::vector<std::pair<std::int32_t, std::int32_t>> bands;  // first row, rows
    PictureCollector collector;
};

// A sample value that differs from pixel to pixel and channel to channel, with distinct bytes
// in 16-bit samples, so that a misplaced or swapped byte shows.
inline std::uint32_t PatternSample(int x, int y, int channel, int bits) {
    const std::uint32_t value = static_cast<std::uint32_t>(x * 7919 + y * 104729 + channel * 15485 + 12345);
    return bits == 8 ? (value * 37u) & 0xFFu : value & 0xFFFFu;
}

// ---- What OpenImageIO gives, as zqhost's OpenImageIO reader turns it into a Picture ----

template <typename T>
void OiioSamplesToPicture(const std::vector<T>& samples, const OIIO::ImageSpec& spec, Picture& picture) {
    const int channels = spec.nchannels;
    const auto maxValue = static_cast<T>(~T{0});
    for (int y = 0; y < spec.height; ++y) {
        for (int x = 0; x < spec.width; ++x) {
            const T* in = samples.data() + (static_cast<std::size_t>(y) * spec.width + x) * channels;
            const T grey = in[0];
            const T pixel[4] = {channels >= 3 ? in[2] : grey, channels >= 3 ? in[1] : grey, in[0],
                                spec.alpha_channel >= 0 ? in[spec.alpha_channel] : maxValue};
            std::memcpy(picture.row(y) + static_cast<std::size_t>(x) * sizeof pixel, pixel, sizeof pixel);
        }
    }
}

// The picture OpenImageIO reads from `path` with the straight-alpha hint: integer samples when
// the file's alpha stays straight (else float samples, without pixels, which no direct read
// matches), its depth, colour space and date.
inline Picture OiioPicture(const std::string& path) {
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto input = OIIO::ImageInput::open(path, &config);
    if (!input) throw std::runtime_error("OpenImageIO cannot read " + path + ": " + OIIO::geterror());
    const OIIO::ImageSpec spec = input->spec();
    const bool associated = spec.alpha_channel >= 0 && spec.get_int_attribute("oiio:UnassociatedAlpha", 0) != 1;
    Picture picture;
    picture.width = spec.width;
    picture.height = spec.height;
    picture.type = SampleType::Float;
    if (!associated && spec.format == OIIO::TypeDesc::UINT8) picture.type = SampleType::UInt8;
    if (!associated && spec.format == OIIO::TypeDesc::UINT16) picture.type = SampleType::UInt16;
    picture.fileDepth = spec.format == OIIO::TypeDesc::UINT8    ? FileDepth::UInt8
                        : spec.format == OIIO::TypeDesc::UINT16 ? FileDepth::UInt16
                                                                : FileDepth::Float;
    const std::string space = spec.get_string_attribute("oiio:ColorSpace");
    picture.linear = space == "Linear" || space == "linear" || space == "scene_linear" || space == "lin_srgb" ||
                     space == "lin_rec709";
    picture.dateTime = spec.get_string_attribute("DateTime");
    if (picture.dateTime.empty()) picture.dateTime = ModificationTime(path);
    if (picture.type == SampleType::Float) return picture;
    Reshape(picture, spec.width, spec.height, picture.type);
    const std::size_t samples = static_cast<std::size_t>(spec.width) * spec.height * spec.nchannels;
    if (picture.type == SampleType::UInt8) {
        std::vector<std::uint8_t> data(samples);
        EXPECT_TRUE(input->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::UINT8, data.data()));
        OiioSamplesToPicture(data, spec, picture);
    } else {
        std::vector<std::uint16_t> data(samples);
        EXPECT_TRUE(input->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::UINT16, data.data()));
        OiioSamplesToPicture(data, spec, picture);
    }
    return picture;
}

// What a reader handed `recorder` is exactly `expected`, `whose` picture: started once, the same
// pixels, depth, colour space and date, in bands that follow each other.
inline void ExpectRecordedAs(const BandRecorder& recorder, const Picture& expected, const std::string& whose) {
    const Picture& ours = recorder.collector.picture;
    EXPECT_EQ(recorder.starts, 1);
    EXPECT_EQ(ours.width, expected.width);
    EXPECT_EQ(ours.height, expected.height);
    EXPECT_EQ(ours.type, expected.type);
    EXPECT_EQ(ours.fileDepth, expected.fileDepth);
    EXPECT_EQ(ours.linear, expected.linear);
    EXPECT_EQ(ours.dateTime, expected.dateTime);
    EXPECT_TRUE(ours.bytes == expected.bytes) << "the pixels differ from " << whose;
    std::int32_t next = 0;
    for (const auto& [first, rows] : recorder.bands) {
        EXPECT_EQ(first, next);
        next = first + rows;
    }
    EXPECT_EQ(next, expected.height);
}

// What a reader handed `recorder` is exactly what OpenImageIO reads from `path`.
inline void ExpectRecordedAsOiioReads(const BandRecorder& recorder, const std::string& path) {
    ExpectRecordedAs(recorder, OiioPicture(path), "OpenImageIO's");
}

inline Picture PatternPicture(int width, int height, const std::string& dateTime) {
    Picture picture(width, height, SampleType::UInt8);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < 4; ++c)
                picture.row(y)[4 * x + c] = static_cast<std::uint8_t>(PatternSample(x, y, c, 8));
        }
    }
    picture.dateTime = dateTime;
    return picture;
}

inline RowFiller CopyingRows(const Picture& picture, int* calls = nullptr) {
    return [&picture, calls](std::int32_t first, Picture& rows) {
        if (calls != nullptr) ++*calls;
        std::memcpy(rows.bytes.data(), picture.row(first), rows.bytes.size());
    };
}

inline Picture PatternPicture16(int width, int height) {
    Picture picture(width, height, SampleType::UInt16);
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<std::uint16_t*>(picture.row(y));
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < 4; ++c) row[4 * x + c] = static_cast<std::uint16_t>(PatternSample(x, y, c, 16));
        }
    }
    picture.fileDepth = FileDepth::UInt16;
    return picture;
}

// `picture` with every alpha sample at its most: what a file written without alpha reads as.
inline Picture Opaque(Picture picture) {
    const bool wide = picture.type == SampleType::UInt16;
    for (std::int32_t y = 0; y < picture.height; ++y) {
        for (std::int32_t x = 0; x < picture.width; ++x) {
            if (wide) {
                reinterpret_cast<std::uint16_t*>(picture.row(y))[4 * x + 3] = 0xFFFF;
            } else {
                picture.row(y)[4 * x + 3] = 0xFF;
            }
        }
    }
    return picture;
}

}  // namespace zqhost::direct_test

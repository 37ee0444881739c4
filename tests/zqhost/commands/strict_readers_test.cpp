// Every writer zqhost has, at every depth and compression it offers, checked by readers that did
// not write the file: pngcheck, `tiffinfo -D`, exrheader and a full read through OpenEXR,
// ImageMagick's `identify -regard-warnings`, `ffmpeg -v error`; and the pixels read back by a
// reader other than the writer's (ImageMagick; OpenEXR and ffmpeg's own EXR decoder; ffmpeg)
// equal to the keyed frame, within what a lossy codec keeps.
//
// The plate is a gradient, opaque in its top half and half transparent below; the matte is
// opaque on the left and transparent on the right, so that the keyed frame is known exactly at
// every depth: the plate's colours, its alpha on the left and none on the right.
#include <ImfArray.h>
#include <ImfRgbaFile.h>
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../zqhost_test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 64;
constexpr int kHeight = 48;

enum class Plate { UInt8, UInt16, Half, Float };

// A file kind, by the readers that check it.
enum class Kind { Png, Tiff, Exr, OtherImage, Movie };

struct Row {
    const char* title;
    Plate plate;
    const char* output;  // its name, whose extension chooses the writer
    std::vector<std::string> options;
    Kind kind;
    double tolerance;  // the most a sample read back may differ from the keyed frame's, 0..1
    int bits;          // of a sample as the file stores it (0: not checked)
    bool floating;     // the samples are floats
    // EXR: ffmpeg's own decoder reads the pixels too (the one of ffmpeg 5.1 misreads float DWAA).
    bool ffmpegReadsExr = true;
};

// Sample `c` (0 R, 1 G, 2 B) of the plate's colour at (x, y): a fraction every depth holds exactly,
// in a smooth gradient (lossy codecs keep it closely).
double PlateColour(Plate plate, int x, int y, int c) {
    const int k = x * 2 + y + c * 30;
    switch (plate) {
        case Plate::UInt8:
            return k / 255.0;
        case Plate::UInt16:
            return (k * 256 + c * 3) / 65535.0;
        default:
            return k / 256.0;
    }
}

double PlateAlpha(Plate plate, int y) {
    if (y < kHeight / 2) return 1.0;
    return plate == Plate::UInt8 ? 128 / 255.0 : plate == Plate::UInt16 ? 32768 / 65535.0 : 0.5;
}

bool MatteKeeps(int x) { return x < kWidth / 2; }

// The keyed frame as straight RGBA.
double Keyed(Plate plate, int x, int y, int c) {
    if (c == 3) return MatteKeeps(x) ? PlateAlpha(plate, y) : 0.0;
    return PlateColour(plate, x, y, c);
}

OIIO::TypeDesc TypeOf(Plate plate) {
    switch (plate) {
        case Plate::UInt8:
            return OIIO::TypeDesc::UINT8;
        case Plate::UInt16:
            return OIIO::TypeDesc::UINT16;
        case Plate::Half:
            return OIIO::TypeDesc::HALF;
        default:
            return OIIO::TypeDesc::FLOAT;
    }
}

// The plate: PNG for the integer depths (straight alpha), EXR for the float ones (associated).
std::string WritePlate(const zqtest::ScratchFolder& folder, Plate plate) {
    const bool exr = plate == Plate::Half || plate == Plate::Float;
    const std::string path = folder / (exr ? "plate.exr" : "plate.png");
    std::vector<float> samples;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const double alpha = PlateAlpha(plate, y);
            for (int c = 0; c < 3; ++c) {
                samples.push_back(static_cast<float>(PlateColour(plate, x, y, c) * (exr ? alpha : 1.0)));
            }
            samples.push_back(static_cast<float>(alpha));
        }
    }
    auto output = OIIO::ImageOutput::create(path);
    EXPECT_TRUE(output);
    OIIO::ImageSpec spec(kWidth, kHeight, 4, TypeOf(plate));
    spec.alpha_channel = 3;
    if (!exr) spec.attribute("oiio:UnassociatedAlpha", 1);
    EXPECT_TRUE(output->open(path, spec));
    EXPECT_TRUE(output->write_image(OIIO::TypeDesc::FLOAT, samples.data()));
    EXPECT_TRUE(output->close());
    return path;
}

std::string WriteMatte(const zqtest::ScratchFolder& folder) {
    zqtest::Image8 matte = zqtest::MakeImage8(kWidth, kHeight);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            for (int c = 0; c < 3; ++c) matte.at(x, y, c) = 200;
            matte.at(x, y, 3) = MatteKeeps(x) ? 255 : 0;
        }
    }
    zqtest::WriteImage(folder / "matte.png", matte);
    return folder / "matte.png";
}

// The program a check runs, as CMake found it.
struct Tool {
    const char* name;
    const char* path;
};

// Runs `tool` and expects it to succeed without a word on stderr. Returns its stdout.
std::string ExpectClean(const Tool& tool, const std::vector<std::string>& args, const fs::path& folder) {
    const zqtest::ProgramResult result = zqtest::RunProgram(tool.path, args, folder);
    EXPECT_EQ(result.exitCode, 0) << tool.name << ": " << result.out << result.err;
    EXPECT_EQ(result.err, "") << tool.name;
    return result.out;
}

// Straight or associated RGBA samples, 0..1, as a reader gave them.
struct Pixels {
    std::vector<double> samples;
    bool associated = false;
};

Pixels RawRgba16(const std::string& path) {
    const std::vector<char> bytes = zqtest::FileBytes(path);
    Pixels pixels;
    EXPECT_EQ(bytes.size(), std::size_t{kWidth} * kHeight * 8) << path;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto value = static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                                      static_cast<std::uint8_t>(bytes[i + 1]) << 8);
        pixels.samples.push_back(value / 65535.0);
    }
    return pixels;
}

// The first frame through ImageMagick, as 16-bit RGBA.
Pixels ReadThroughImageMagick(const std::string& file, const fs::path& folder) {
    const std::string raw = (folder / "magick.rgba").string();
    // Samples as stored: ImageMagick would otherwise turn a linear file's (gamma 1) into sRGB.
    ExpectClean({"convert", ZQ_CONVERT_PATH},
                {file + "[0]", "-set", "colorspace", "sRGB", "-depth", "16", "-endian", "LSB", "rgba:" + raw}, folder);
    return RawRgba16(raw);
}

// The first frame through ffmpeg's decoder (libvpx's for VP9, which decodes its alpha): 8-bit
// RGBA from an 8-bit plate (swscale widens 8-bit samples to 16 bits by a shift, 255 to 65280),
// 16-bit from a deeper one.
Pixels ReadThroughFfmpeg(const std::string& file, const fs::path& folder, bool vp9, bool deep) {
    const std::string raw = (folder / "ffmpeg.rgba").string();
    std::vector<std::string> args{"-v", "error"};
    if (vp9) args.insert(args.end(), {"-c:v", "libvpx-vp9"});
    args.insert(args.end(),
                {"-i", file, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", deep ? "rgba64le" : "rgba", "-y", raw});
    ExpectClean({"ffmpeg", ZQ_FFMPEG_PATH}, args, folder);
    if (deep) return RawRgba16(raw);
    const std::vector<char> bytes = zqtest::FileBytes(raw);
    Pixels pixels;
    for (const char byte : bytes) pixels.samples.push_back(static_cast<std::uint8_t>(byte) / 255.0);
    return pixels;
}

// Every pixel through OpenEXR's own reader, as EXR keeps them (associated).
Pixels ReadThroughOpenExr(const std::string& file) {
    Pixels pixels;
    pixels.associated = true;
    try {
        Imf::RgbaInputFile input(file.c_str());
        const Imath::Box2i window = input.dataWindow();
        const int width = window.max.x - window.min.x + 1;
        const int height = window.max.y - window.min.y + 1;
        EXPECT_EQ(width, kWidth);
        EXPECT_EQ(height, kHeight);
        Imf::Array2D<Imf::Rgba> rgba(height, width);
        input.setFrameBuffer(&rgba[0][0] - window.min.x - window.min.y * width, 1, width);
        input.readPixels(window.min.y, window.max.y);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const Imf::Rgba& p = rgba[y][x];
                pixels.samples.insert(pixels.samples.end(), {p.r, p.g, p.b, p.a});
            }
        }
    } catch (const std::exception& error) {
        ADD_FAILURE() << "OpenEXR: " << error.what();
    }
    return pixels;
}

// The first frame through ffmpeg's own EXR decoder (no OpenEXR in it), as EXR keeps them.
Pixels ReadExrThroughFfmpeg(const std::string& file, const fs::path& folder) {
    const std::string raw = (folder / "ffmpeg.gbrap").string();
    ExpectClean({"ffmpeg", ZQ_FFMPEG_PATH},
                {"-v", "error", "-i", file, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gbrapf32le", "-y", raw},
                folder);
    const std::vector<char> bytes = zqtest::FileBytes(raw);
    constexpr std::size_t kPlane = std::size_t{kWidth} * kHeight;
    Pixels pixels;
    pixels.associated = true;
    if (bytes.size() != kPlane * 4 * sizeof(float)) {
        ADD_FAILURE() << "ffmpeg gave " << bytes.size() << " bytes";
        return pixels;
    }
    std::vector<float> planes(kPlane * 4);  // G, B, R, A
    std::memcpy(planes.data(), bytes.data(), bytes.size());
    for (std::size_t i = 0; i < kPlane; ++i) {
        pixels.samples.insert(pixels.samples.end(),
                              {planes[2 * kPlane + i], planes[i], planes[kPlane + i], planes[3 * kPlane + i]});
    }
    return pixels;
}

// The pixels read back against the keyed frame: alpha everywhere, colours where alpha is not zero
// (what a format keeps under no alpha is its own), every sample within `tolerance`.
void ExpectKeyedFrame(const Pixels& pixels, Plate plate, double tolerance) {
    ASSERT_EQ(pixels.samples.size(), std::size_t{kWidth} * kHeight * 4);
    double worst = 0.0;
    int worstX = 0;
    int worstY = 0;
    int worstC = 0;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const double alpha = Keyed(plate, x, y, 3);
            for (int c = 0; c < 4; ++c) {
                if (c < 3 && alpha == 0.0) continue;
                const double want = c < 3 && pixels.associated ? Keyed(plate, x, y, c) * alpha : Keyed(plate, x, y, c);
                const double got = pixels.samples[(static_cast<std::size_t>(y) * kWidth + x) * 4 + c];
                if (std::abs(got - want) > worst) {
                    worst = std::abs(got - want);
                    worstX = x;
                    worstY = y;
                    worstC = c;
                }
            }
        }
    }
    EXPECT_LE(worst, tolerance) << "at (" << worstX << ", " << worstY << ") channel " << worstC;
}

// Exact for integer samples: half a step of 16 bits, the step ImageMagick and ffmpeg give them in.
constexpr double kExact = 0.5 / 65535;
// Half floats keep 11 significant bits.
constexpr double kHalf = 1.0 / 2048;
// ProRes 4444 and VP9 through YUV (VP9's chroma subsampled): both keep this gradient within 3
// steps of 8 bits; VP9 is given room for other libvpx versions' choices.
constexpr double kProRes = 4.0 / 255;
constexpr double kVp9 = 8.0 / 255;

std::vector<Row> Rows() {
    std::vector<Row> rows;
    for (const char* level : {"zip:0", "zip:6", "zip:9"}) {
        rows.push_back({"PNG 8-bit", Plate::UInt8, "out.png", {"--compression", level}, Kind::Png, kExact, 8, false});
        rows.push_back(
            {"PNG 16-bit", Plate::UInt16, "out.png", {"--compression", level}, Kind::Png, kExact, 16, false});
    }
    rows.push_back({"PNG of a half plate (16-bit)", Plate::Half, "out.png", {}, Kind::Png, kExact, 16, false});
    rows.push_back({"PNG of a float plate (16-bit)", Plate::Float, "out.png", {}, Kind::Png, kExact, 16, false});
    for (const char* compression : {"none", "zip", "lzw", "packbits"}) {
        rows.push_back(
            {"TIFF 8-bit", Plate::UInt8, "out.tif", {"--compression", compression}, Kind::Tiff, kExact, 8, false});
        rows.push_back(
            {"TIFF 16-bit", Plate::UInt16, "out.tif", {"--compression", compression}, Kind::Tiff, kExact, 16, false});
        rows.push_back(
            {"TIFF half", Plate::Half, "out.tif", {"--compression", compression}, Kind::Tiff, kHalf, 16, true});
        rows.push_back(
            {"TIFF float", Plate::Float, "out.tif", {"--compression", compression}, Kind::Tiff, kExact, 32, true});
    }
    for (const char* compression : {"none", "zip", "piz", "dwaa"}) {
        // DWAA is lossy in the colours, lossless in alpha.
        const double lossy = std::string(compression) == "dwaa" ? 0.03 : 0.0;
        rows.push_back(
            {"EXR half", Plate::Half, "out.exr", {"--compression", compression}, Kind::Exr, kHalf + lossy, 16, true});
        rows.push_back({"EXR float",
                        Plate::Float,
                        "out.exr",
                        {"--compression", compression},
                        Kind::Exr,
                        1e-6 + lossy,
                        32,
                        true,
                        lossy == 0.0});
    }
    rows.push_back({"Targa", Plate::UInt8, "out.tga", {}, Kind::OtherImage, kExact, 8, false});
    rows.push_back({"DPX 8-bit", Plate::UInt8, "out.dpx", {}, Kind::OtherImage, kExact, 8, false});
    rows.push_back({"DPX 16-bit", Plate::UInt16, "out.dpx", {}, Kind::OtherImage, kExact, 16, false});
    rows.push_back({"MOV ProRes 4444", Plate::UInt8, "out.mov", {}, Kind::Movie, kProRes, 0, false});
    rows.push_back({"MOV qtrle", Plate::UInt8, "out.mov", {"--codec", "qtrle"}, Kind::Movie, kExact, 0, false});
    rows.push_back({"MOV PNG", Plate::UInt8, "out.mov", {"--codec", "png"}, Kind::Movie, kExact, 0, false});
    rows.push_back({"MKV FFV1", Plate::UInt8, "out.mkv", {}, Kind::Movie, kExact, 0, false});
    rows.push_back({"MKV PNG", Plate::UInt8, "out.mkv", {"--codec", "png"}, Kind::Movie, kExact, 0, false});
    rows.push_back({"WebM VP9", Plate::UInt8, "out.webm", {}, Kind::Movie, kVp9, 0, false});
    rows.push_back({"AVI FFV1", Plate::UInt8, "out.avi", {}, Kind::Movie, kExact, 0, false});
    rows.push_back({"AVI PNG", Plate::UInt8, "out.avi", {"--codec", "png"}, Kind::Movie, kExact, 0, false});
    rows.push_back({"MKV ProRes", Plate::UInt8, "out.mkv", {"--codec", "prores"}, Kind::Movie, kProRes, 0, false});
    rows.push_back({"MKV VP9", Plate::UInt8, "out.mkv", {"--codec", "vp9"}, Kind::Movie, kVp9, 0, false});
    // Deeper plates: PNG and FFV1 at 16 bits, ProRes at its 12.
    rows.push_back({"MKV FFV1 16-bit", Plate::UInt16, "out.mkv", {}, Kind::Movie, kExact, 0, false});
    rows.push_back({"MOV PNG 16-bit", Plate::UInt16, "out.mov", {"--codec", "png"}, Kind::Movie, kExact, 0, false});
    rows.push_back({"MOV ProRes 4444 of a float plate", Plate::Float, "out.mov", {}, Kind::Movie, kProRes, 0, false});
    return rows;
}

class StrictReaders : public ::testing::TestWithParam<Row> {};

TEST_P(StrictReaders, ReadTheOutputCleanlyAsTheKeyedFrame) {
    const Row& row = GetParam();
    const zqtest::ScratchFolder folder;
    const std::string plate = WritePlate(folder, row.plate);
    const std::string matte = WriteMatte(folder);
    const std::string output = folder / row.output;
    std::vector<std::string> args{"render", plate, "--matte", matte, "-o", output};
    args.insert(args.end(), row.options.begin(), row.options.end());
    const zqtest::ProgramResult render = zqtest::RunZqhost(args, folder.path());
    ASSERT_EQ(render.exitCode, 0) << render.err;
    switch (row.kind) {
        case Kind::Png: {
            const std::string said = ExpectClean({"pngcheck", ZQ_PNGCHECK_PATH}, {"-v", output}, folder.path());
            EXPECT_NE(said.find("No errors detected"), std::string::npos) << said;
            break;
        }
        case Kind::Tiff: {
            const std::string said = ExpectClean({"tiffinfo", ZQ_TIFFINFO_PATH}, {"-D", output}, folder.path());
            EXPECT_EQ(said.find("Sample Format: IEEE floating point") != std::string::npos, row.floating) << said;
            break;
        }
        case Kind::Exr: {
            const std::string said = ExpectClean({"exrheader", ZQ_EXRHEADER_PATH}, {output}, folder.path());
            const std::string channel = "R, " + std::to_string(row.bits) + "-bit floating-point";
            EXPECT_NE(said.find(channel), std::string::npos) << said;
            break;
        }
        case Kind::OtherImage:
            break;
        case Kind::Movie:
            ExpectClean({"ffmpeg", ZQ_FFMPEG_PATH}, {"-v", "error", "-i", output, "-f", "null", "-"}, folder.path());
            break;
    }
    if (row.kind == Kind::Exr) {
        ExpectKeyedFrame(ReadThroughOpenExr(output), row.plate, row.tolerance);
        if (row.ffmpegReadsExr) ExpectKeyedFrame(ReadExrThroughFfmpeg(output, folder.path()), row.plate, row.tolerance);
        return;
    }
    if (row.kind == Kind::Movie) {
        const bool vp9 = fs::path(output).extension() == ".webm" ||
                         std::find(row.options.begin(), row.options.end(), "vp9") != row.options.end();
        ExpectKeyedFrame(ReadThroughFfmpeg(output, folder.path(), vp9, row.plate != Plate::UInt8), row.plate,
                         row.tolerance);
        return;
    }
    const std::string depth =
        ExpectClean({"identify", ZQ_IDENTIFY_PATH}, {"-regard-warnings", "-format", "%z", output}, folder.path());
    EXPECT_EQ(depth, std::to_string(row.bits));
    ExpectKeyedFrame(ReadThroughImageMagick(output, folder.path()), row.plate, row.tolerance);
}

std::string RowName(const ::testing::TestParamInfo<Row>& info) {
    std::string name = info.param.title;
    for (const auto& option : info.param.options) name += " " + option;
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(EveryWriter, StrictReaders, ::testing::ValuesIn(Rows()), RowName);

// What `make demo` shows a new user: every PNG zqhost's demo writes, previews included.
TEST(StrictReadersOfTheDemo, PassPngcheckAndImageMagick) {
    const zqtest::ScratchFolder folder;
    const std::string demo = folder / "demo";
    const zqtest::ProgramResult result = zqtest::RunZqhost({"demo", "--out", demo}, folder.path());
    ASSERT_EQ(result.exitCode, 0) << result.err;
    int pngs = 0;
    for (const auto& entry : fs::directory_iterator(demo)) {
        if (entry.path().extension() != ".png") continue;
        SCOPED_TRACE(entry.path().string());
        ++pngs;
        const std::string said = ExpectClean({"pngcheck", ZQ_PNGCHECK_PATH}, {"-v", entry.path()}, folder.path());
        EXPECT_NE(said.find("No errors detected"), std::string::npos) << said;
        ExpectClean({"identify", ZQ_IDENTIFY_PATH}, {"-regard-warnings", entry.path()}, folder.path());
    }
    EXPECT_GE(pngs, 10);
}

}  // namespace

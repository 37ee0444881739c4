// zqhost render --compression: every compression of every format with a choice, read back from
// the written file; the default, the plate's own compression where the output's format has it;
// and the names and levels a format lacks, refused before anything is rendered.
#include <gtest/gtest.h>

#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "../zqhost_test_support.h"

namespace {

// Runs zqhost render in a scratch folder and judges it by its exit code, its messages and the
// files it leaves. The fixture writes a random matte and an LZW plate before each test, and Render
// adds a case's own options to the shared arguments. The stored compression is then read from the
// output, and decoding the pixels shows whether the packing changed them.
constexpr int kWidth = 37;
// Neither side is a multiple of 4, so a codec that works in blocks, such as B44 with its 4 by 4
// pixels, also meets partly filled blocks at the edges.
constexpr int kHeight = 23;

// `image` as an 8-bit RGBA file of the format its extension names, compressed with `compression`.
void WriteCompressed(const std::string& path, const zqtest::Image8& image, const std::string& compression) {
    auto output = OIIO::ImageOutput::create(path);
    // A failed ASSERT returns from this helper only, not from the test that called it, so callers
    // wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(output) << path;
    OIIO::ImageSpec spec(image.width, image.height, 4, OIIO::TypeDesc::UINT8);
    // Random samples often have colour above alpha, which colour already multiplied by alpha would
    // not; without this attribute OpenImageIO takes them to be multiplied.
    spec.attribute("oiio:UnassociatedAlpha", 1);
    spec.attribute("compression", compression);
    ASSERT_TRUE(output->open(path, spec)) << output->geterror();
    ASSERT_TRUE(output->write_image(OIIO::TypeDesc::UINT8, image.samples.data())) << output->geterror();
    // Closing can still write data, so its result is checked like that of the write.
    ASSERT_TRUE(output->close());
}

// The file's compression as OpenImageIO reads it ("zip", "piz", ...), or "" when unreadable.
std::string StoredCompression(const std::string& path) {
    auto input = OIIO::ImageInput::open(path);
    if (!input) return {};
    return input->spec().get_string_attribute("compression");
}

// FLEVEL of the zlib stream of a PNG's first IDAT chunk: 0 for deflate levels 0 and 1, 1 for 2-5,
// 2 for 6, 3 for 7-9; -1 when there is no IDAT.
int PngDeflateLevelClass(const std::string& path) {
    const std::vector<char> bytes = zqtest::FileBytes(path);
    // The walk starts after the 8-byte signature. A chunk is a 4-byte length, a 4-byte type, the
    // data and a 4-byte checksum, hence the step of 12 + length. Asking for 12 bytes up front
    // keeps the reads below within the file.
    for (std::size_t at = 8; at + 12 <= bytes.size();) {
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
        const std::size_t length =
            (std::size_t{byte(at)} << 24) | (byte(at + 1) << 16) | (byte(at + 2) << 8) | byte(at + 3);
        // The data starts at at + 8 with the two bytes of the zlib header, and FLEVEL is the top
        // two bits of the second: 0x9C >> 6 is 2.
        if (std::memcmp(&bytes[at + 4], "IDAT", 4) == 0) return byte(at + 9) >> 6;
        at += 12 + length;
    }
    return -1;
}

// The same seed gives the same picture on each run, so a failure can be repeated.
zqtest::Image8 RandomImage(std::uint32_t seed) {
    zqtest::Image8 image = zqtest::MakeImage8(kWidth, kHeight);
    zqtest::ByteStream bytes(seed);
    for (auto& sample : image.samples) sample = bytes.Next();
    return image;
}

// GoogleTest builds a new fixture for each test, so each has its own folder. The pixels stay in
// plate_ so that a test can store the same picture in another format or compression.
class ZqhostCompression : public ::testing::Test {
protected:
    void SetUp() override {
        plate_ = RandomImage(11);
        // The matte has its own seed, so it is not a copy of the plate.
        zqtest::WriteImage(At("matte.png"), RandomImage(12));
        ASSERT_NO_FATAL_FAILURE(WriteCompressed(At("plate.tif"), plate_, "lzw"));
    }
    std::string At(const std::string& name) const { return folder_ / name; }
    zqtest::ProgramResult Render(const std::string& plate, const std::string& output,
                                 std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"render", At(plate), "--matte", At("matte.png"), "-o", At(output)};
        // The extra words go last; with none, the run shows the default compression.
        args.insert(args.end(), extra.begin(), extra.end());
        return zqtest::RunZqhost(args, folder_.path());
    }

    zqtest::ScratchFolder folder_;
    zqtest::Image8 plate_;
};

TEST_F(ZqhostCompression, EveryCompressionOfEachFormatIsWrittenAndDecodesToTheSamePixels) {
    struct Case {
        const char* output;
        const char* asked;
        const char* stored;  // as OpenImageIO reads it back
        bool lossless;
    };
    const Case cases[] = {
        {"out.exr", "none", "none", true},     {"out.exr", "rle", "rle", true},
        {"out.exr", "zips", "zips", true},     {"out.exr", "zip", "zip", true},
        {"out.exr", "zip:9", "zip", true},     {"out.exr", "piz", "piz", true},
        {"out.exr", "pxr24", "pxr24", false},  {"out.exr", "b44", "b44", false},
        {"out.exr", "b44a", "b44a", false},    {"out.exr", "dwaa", "dwaa", false},
        {"out.exr", "dwab:90", "dwab", false}, {"out.tif", "none", "none", true},
        {"out.tif", "zip", "zip", true},       {"out.tif", "zip:1", "zip", true},
        {"out.tif", "lzw", "lzw", true},       {"out.tif", "packbits", "packbits", true},
    };
    // Reference pixels of each format, written with its first (lossless) case.
    std::optional<zqtest::ImageF> reference[2];
    for (const auto& c : cases) {
        // The asked compression is part of the name, as in "zip:9-out.exr", so no case reads a
        // file left by another.
        const std::string name = std::string(c.asked) + "-" + c.output;
        const auto result = Render("plate.tif", name, {"--compression", c.asked});
        ASSERT_EQ(result.exitCode, 0) << c.asked << ": " << result.err;
        EXPECT_EQ(StoredCompression(At(name)), c.stored) << name;
        // Lossy codecs may change pixels, so for them just the stored name is checked.
        if (!c.lossless) continue;
        auto pixels = zqtest::ReadImageF(At(name));
        ASSERT_TRUE(pixels) << name;
        // EXR and TIFF each have their own reference, as the two are not expected to decode to
        // equal values. A format's first case sets it and so must be lossless: here that is "none"
        // for both.
        auto& first = reference[std::string(c.output) == "out.exr" ? 0 : 1];
        if (!first) first = pixels;
        EXPECT_EQ(pixels->samples, first->samples) << name << " decodes to other pixels";
    }
}

TEST_F(ZqhostCompression, PngTakesTheDeflateLevel) {
    struct Case {
        std::vector<std::string> extra;
        int levelClass;
    };
    // Neither the default nor a plain "zip" names a level, and both must land in class 2, which is
    // level 6. Levels 0 and 1 share a class, so this check cannot tell them apart.
    const Case cases[] = {{{}, 2},
                          {{"--compression", "zip"}, 2},
                          {{"--compression", "zip:0"}, 0},
                          {{"--compression", "zip:1"}, 0},
                          {{"--compression", "zip:4"}, 1},
                          {{"--compression", "zip:9"}, 3}};
    std::optional<zqtest::Image8> first;
    for (const auto& c : cases) {
        const std::string asked = c.extra.empty() ? "default" : c.extra.back();
        const auto result = Render("plate.tif", "out.png", c.extra);
        ASSERT_EQ(result.exitCode, 0) << asked << ": " << result.err;
        // Each case writes out.png anew, so the file has to be examined before the next run.
        EXPECT_EQ(PngDeflateLevelClass(At("out.png")), c.levelClass) << asked;
        const auto pixels = zqtest::ReadImage8(At("out.png"));
        ASSERT_TRUE(pixels);
        if (!first) first = pixels;
        EXPECT_EQ(pixels->samples, first->samples) << asked;
    }
}

TEST_F(ZqhostCompression, DefaultIsThePlatesOwnWhereTheOutputFormatHasIt) {
    zqtest::Image8 plain = plate_;
    zqtest::WriteUncompressedTiff(At("plain.tif"), plain);
    ASSERT_NO_FATAL_FAILURE(WriteCompressed(At("piz.exr"), plate_, "piz"));
    struct Case {
        const char* plate;
        const char* output;
        const char* stored;
        const char* summaryNote;  // what the summary line says, or "" when it names no compression
    };
    // The first three plates have a compression that the output's format also offers, and it is
    // kept without a word. EXR has no lzw and TIFF no piz, so the last two fall back to zip and
    // the summary names both compressions.
    const Case cases[] = {
        {"plate.tif", "out.tif", "lzw", ""},
        {"plain.tif", "out.tif", "none", ""},  // read by zqhost itself
        {"piz.exr", "out.exr", "piz", ""},
        {"plate.tif", "out.exr", "zip", "(compression zip, the plate's is lzw)"},
        {"piz.exr", "out.tif", "zip", "(compression zip, the plate's is piz)"},
    };
    for (const auto& c : cases) {
        const auto result = Render(c.plate, c.output);
        ASSERT_EQ(result.exitCode, 0) << c.plate << ": " << result.err;
        EXPECT_EQ(StoredCompression(At(c.output)), c.stored) << c.plate << " -> " << c.output;
        if (*c.summaryNote != '\0') {
            EXPECT_NE(result.out.find(c.summaryNote), std::string::npos) << result.out;
        } else {
            // This searches all of standard output, which includes the output's name, so no output
            // in the table may have "compression" in its name.
            EXPECT_EQ(result.out.find("compression"), std::string::npos) << result.out;
        }
    }
}

TEST_F(ZqhostCompression, CompressionTheFormatLacksIsRefusedBeforeRendering) {
    struct Case {
        const char* output;
        const char* asked;
        const char* message;
    };
    // Three kinds of refusal: a name the format lacks, a level outside what that name takes there,
    // and text that is not NAME or NAME:LEVEL. Level 0 shows that the range belongs to the format:
    // PNG accepts it and TIFF does not. "zip:-1" already fails on its form, before any range is
    // looked at.
    const Case cases[] = {
        {"out.exr", "lzw", "EXR has no compression 'lzw'"},
        {"out.tif", "piz", "TIFF has no compression 'piz'"},
        {"out.png", "none", "PNG has no compression 'none'"},
        {"out.png", "zip:10", "PNG's zip takes a level from 0 to 9, not 10"},
        {"out.tif", "zip:0", "TIFF's zip takes a level from 1 to 9, not 0"},
        {"out.tif", "lzw:3", "TIFF's lzw takes no level"},
        {"out.tga", "zip", "without a choice of compression"},
        {"out.exr", "Zip", "--compression takes NAME or NAME:LEVEL"},
        {"out.exr", "zip:", "--compression takes NAME or NAME:LEVEL"},
        {"out.exr", "zip:-1", "--compression takes NAME or NAME:LEVEL"},
    };
    for (const auto& c : cases) {
        const auto result = Render("plate.tif", c.output, {"--compression", c.asked});
        EXPECT_EQ(result.exitCode, 2) << c.asked;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        // One newline means that the refusal is a single line, with no usage text after it.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_FALSE(std::filesystem::exists(At(c.output))) << c.output;
    }
    // The listing must match what SetUp wrote, which also rules out leftovers under other names,
    // such as a temporary file.
    EXPECT_EQ(folder_.Entries(), (std::vector<std::string>{"matte.png", "plate.tif"})) << "nothing written";
}

}  // namespace

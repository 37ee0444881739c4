// zqhost's own OpenEXR reader and writer against zqhost's OpenImageIO module, which read and wrote
// every EXR before them: each file the reader takes gives exactly the picture the module gives
// (pixels, un-associated alpha, depth, colour space, date, compression), half and float,
// scanline and tiled, in every compression; each file it does not take is left untouched for the
// module; each file the writer writes reads back, through OpenImageIO, with the samples the
// module's writer writes.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <OpenImageIO/imageio.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/zqhost/image_files/direct_files_support.h"
#include "tools/zqhost/image_files/file_threads.h"
#include "tools/zqhost/image_files/formats/exr_files.h"
#include "tools/zqhost/image_files/image_library.h"

namespace zqhost {
namespace {

using namespace direct_test;

// zqhost's OpenImageIO module, loaded from where the build put it.
const ImageLibrary& Module() {
    // The static local runs its loader on the first call and keeps the pointer for later ones. If
    // the loader throws, the initialisation does not count as done and the next call tries again.
    // The handle is not closed, so the library stays mapped and the reference stays valid.
    static const ImageLibrary* library = [] {
        // RTLD_NOW resolves every symbol here, so a module that lacks one fails with dlerror's
        // text instead of in the middle of a test.
        void* handle = dlopen(ZQ_OPENIMAGEIO_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) throw std::runtime_error(dlerror());
        using Entry = const ImageLibrary* (*)();
        auto entry = reinterpret_cast<Entry>(dlsym(handle, kImageLibraryEntry));
        if (entry == nullptr) throw std::runtime_error("no entry in the OpenImageIO module");
        return entry();
    }();
    return *library;
}

// A sample of pixel (x, y), channel c (R G B A), with alpha 0, 1, fractions and above 1 among
// them, and colours beyond 1 and below 0, exact in half.
float PatternValue(int x, int y, int c) {
    if (c == 3) {
        const float alphas[] = {0.0f, 1.0f, 0.5f, 0.25f, 0.75f, 2.0f, 0.125f};
        // Pixel (0, 0) gets alpha 0, (5, 0) gets 2 and (0, 1) gets 0.25, so neighbours in a row or
        // column differ.
        return alphas[(x + 3 * y) % 7];
    }
    // The remainder runs from 0 to 40, so values run from -4/16 = -0.25 to 36/16 = 2.25 in steps
    // of a sixteenth. Pixel (3, 2), channel 1 gives 52 % 41 - 4 = 7, which is 0.4375.
    return static_cast<float>((x * 7 + y * 13 + c * 5) % 41 - 4) / 16.0f;
}

// The title only labels failures; the other fields go into the ImageSpec that WriteExr builds. It
// stays an aggregate, so that a braced list can leave out the origin.
struct ExrFile {
    std::string title;
    OIIO::TypeDesc type;
    int channels;
    std::string compression;
    bool tiled;
    int x = 0;  // the data window's origin
    int y = 0;
};

// Writes `file` with OpenImageIO, 37 x 29 pixels (no whole number of blocks or tiles), dated.
void WriteExr(const std::string& path, const ExrFile& file) {
    // The ASSERT macros need a function that returns void, and a failed one leaves only this
    // function: the calling test goes on.
    auto output = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(output);
    OIIO::ImageSpec spec(37, 29, file.channels, file.type);
    spec.x = file.x;
    spec.y = file.y;
    // The display window stays at the origin, so a non-zero x or y moves the data window against
    // it.
    spec.full_x = 0;
    spec.full_y = 0;
    spec.alpha_channel = file.channels == 4 ? 3 : -1;
    spec.attribute("compression", file.compression);
    spec.attribute("DateTime", "2026:05:06 07:08:09");
    // Tiles of 16 cut 37 x 29 into 3 x 2, with a last column 5 pixels wide and a last row 13 high,
    // so partial tiles are covered on both axes.
    if (file.tiled) spec.tile_width = spec.tile_height = 16;
    std::vector<float> samples;
    for (int y = 0; y < spec.height; ++y) {
        // Coordinates count from the data window's corner, not from its origin, so they are never
        // negative and the remainders in PatternValue stay in range.
        for (int x = 0; x < spec.width; ++x) {
            for (int c = 0; c < file.channels; ++c) samples.push_back(PatternValue(x, y, c));
        }
    }
    ASSERT_TRUE(output->open(path, spec));
    // The samples are passed as floats whatever the file's type; OpenImageIO converts them to
    // spec.format.
    ASSERT_TRUE(output->write_image(OIIO::TypeDesc::FLOAT, samples.data()));
    ASSERT_TRUE(output->close());
}

// Ten compressions, two sample types, two channel counts and two layouts make 80 files; the two
// with a moved data window bring them to 82.
std::vector<ExrFile> TakenFiles() {
    std::vector<ExrFile> files;
    for (const char* compression : {"none", "rle", "zips", "zip", "piz", "pxr24", "b44", "b44a", "dwaa", "dwab"}) {
        for (const OIIO::TypeDesc type : {OIIO::TypeDesc::HALF, OIIO::TypeDesc::FLOAT}) {
            for (const int channels : {3, 4}) {
                for (const bool tiled : {false, true}) {
                    files.push_back({std::string(compression) + (type == OIIO::TypeDesc::HALF ? " half" : " float") +
                                         (channels == 4 ? " RGBA" : " RGB") + (tiled ? " tiled" : " scanlines"),
                                     type, channels, compression, tiled});
                }
            }
        }
    }
    // Between them, these two files give each axis one positive and one negative origin.
    files.push_back({"zip half RGBA, data window at (5, -3)", OIIO::TypeDesc::HALF, 4, "zip", false, 5, -3});
    files.push_back({"piz float RGBA tiled, data window at (-7, 11)", OIIO::TypeDesc::FLOAT, 4, "piz", true, -7, 11});
    return files;
}

// Receives rows into its own picture, in place.
class InPlaceCollector final : public RowReceiver {
public:
    void Start(const Picture& shape) override {
        picture = shape;
        // The storage must exist before PictureRows gives out pointers into it.
        Reshape(picture, shape.width, shape.height, shape.type);
    }
    // A receiver that offers its own rows expects the reader to fill them, so a band arriving here
    // means that the reader ignored the offer.
    void Rows(std::int32_t, const Picture&) override { ADD_FAILURE() << "rows handed over, not filled in place"; }
    std::uint8_t* PictureRows(std::int32_t firstRow, std::int32_t) override { return picture.row(firstRow); }
    Picture picture;
};

TEST(ZqhostExrFiles, EveryFileTheReaderTakesGivesWhatTheOpenImageIoModuleGives) {
    const Scratch scratch;
    // The pixels must not depend on how many threads share the work, so the whole set is read with
    // one thread and again with four.
    for (const unsigned threads : {1u, 4u}) {
        SetThreadsPerFile(threads);
        for (const ExrFile& file : TakenFiles()) {
            SCOPED_TRACE(file.title + ", " + std::to_string(threads) + " threads");
            const std::string path = scratch / "plate.exr";
            WriteExr(path, file);
            ASSERT_TRUE(IsDirectExr(path));
            BandRecorder ours;
            ReadBuffers buffers;
            ASSERT_TRUE(ReadExrRows(path, "'plate.exr'", ours, buffers));
            // The same buffers serve all three reads of a file, so what one read leaves in them
            // must not change the next.
            BandRecorder module;
            Module().ReadRows(path, "'plate.exr'", module, buffers);
            ExpectRecordedAs(ours, module.collector.picture, "the module's");
            // ExpectRecordedAs does not compare the compression, so it is checked here.
            EXPECT_EQ(ours.collector.picture.compression, module.collector.picture.compression);
            InPlaceCollector inPlace;
            ASSERT_TRUE(ReadExrRows(path, "'plate.exr'", inPlace, buffers));
            EXPECT_TRUE(inPlace.picture.bytes == module.collector.picture.bytes) << "the pixels read in place differ";
        }
    }
    // The thread count is not tied to this test's objects, so it is set to one for whatever runs
    // next.
    SetThreadsPerFile(1);
}

// Files the reader leaves to the module, as they are: nothing reaches the receiver.
TEST(ZqhostExrFiles, FilesOfOtherLayoutsAreLeftToTheModule) {
    const Scratch scratch;
    struct Other {
        const char* title;
        std::function<void(const std::string&)> write;
    };
    const auto withSpec = [](int channels, OIIO::TypeDesc type, const std::function<void(OIIO::ImageSpec&)>& edit) {
        // The returned writer runs after withSpec's arguments are gone, so it captures copies of
        // them, the edit function included.
        return [=](const std::string& path) {
            auto output = OIIO::ImageOutput::create(path);
            ASSERT_TRUE(output);
            OIIO::ImageSpec spec(8, 6, channels, type);
            // The edit comes before open, which writes the header from the spec.
            edit(spec);
            std::vector<float> samples(8 * 6 * static_cast<std::size_t>(channels), 0.5f);
            ASSERT_TRUE(output->open(path, spec));
            ASSERT_TRUE(output->write_image(OIIO::TypeDesc::FLOAT, samples.data()));
            ASSERT_TRUE(output->close());
        };
    };
    // Each entry leaves the RGB or RGBA, half or float layout in one respect only, so a file
    // wrongly taken points to the check that missed it.
    const std::vector<Other> others{
        {"grey", withSpec(1, OIIO::TypeDesc::HALF, [](OIIO::ImageSpec&) {})},
        {"five channels", withSpec(5, OIIO::TypeDesc::HALF, [](OIIO::ImageSpec&) {})},
        {"unsigned integer channels", withSpec(4, OIIO::TypeDesc::UINT, [](OIIO::ImageSpec&) {})},
        {"layered channel names", withSpec(4, OIIO::TypeDesc::HALF,
                                           [](OIIO::ImageSpec& spec) {
                                               spec.channelnames = {"diffuse.R", "diffuse.G", "diffuse.B", "diffuse.A"};
                                           })},
    };
    for (const Other& other : others) {
        SCOPED_TRACE(other.title);
        const std::string path = scratch / "other.exr";
        other.write(path);
        const auto before = FileBytes(path);
        EXPECT_FALSE(IsDirectExr(path));
        BandRecorder recorder;
        ReadBuffers buffers;
        // The refusal is a return of false with the receiver not started, so the same receiver can
        // still be given to the module.
        EXPECT_FALSE(ReadExrRows(path, "'other.exr'", recorder, buffers));
        EXPECT_EQ(recorder.starts, 0);
        EXPECT_TRUE(FileBytes(path) == before);
    }
}

// A float picture of the pattern, straight alpha, as zqhost hands it to a writer.
Picture FloatPattern(int width, int height) {
    Picture picture(width, height, SampleType::Float);
    const int order[4] = {2, 1, 0, 3};  // B G R A from R G B A
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<float*>(picture.row(y));
        for (int x = 0; x < width; ++x) {
            // The factor moves values off the sixteenths: 0.4375 becomes about 0.599, which half
            // cannot hold exactly, so a half file also tests the rounding. It scales alpha too, up
            // to 2.74.
            for (int c = 0; c < 4; ++c) row[4 * x + c] = PatternValue(x, y, order[c]) * 1.37f;
        }
    }
    picture.dateTime = "2026:05:06 07:08:09";
    picture.linear = true;
    return picture;
}

// Every sample of a file as OpenImageIO reads it, as floats, and its compression.
std::vector<float> StoredSamples(const std::string& path, std::string* compression) {
    // No straight-alpha hint is given here, unlike in OiioPicture. A file that cannot be opened or
    // read gives an empty vector, which the caller must tell apart from a match.
    auto input = OIIO::ImageInput::open(path);
    if (!input) return {};
    const OIIO::ImageSpec spec = input->spec();
    *compression = spec.get_string_attribute("compression");
    std::vector<float> samples(static_cast<std::size_t>(spec.width) * spec.height * spec.nchannels);
    if (!input->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::FLOAT, samples.data())) return {};
    return samples;
}

std::string StoredDate(const std::string& path) {
    auto input = OIIO::ImageInput::open(path);
    return input ? std::string(input->spec().get_string_attribute("DateTime")) : std::string();
}

TEST(ZqhostExrFiles, EveryFileTheWriterWritesHoldsWhatTheModuleWrites) {
    const Scratch scratch;
    SetThreadsPerFile(3);
    const Picture floats = FloatPattern(45, 37);
    Picture eightBit(45, 37, SampleType::UInt8);
    // As 37 is odd, any 256 consecutive bytes hold every value once, so alpha bytes vary as well
    // as colours.
    for (std::size_t i = 0; i < eightBit.bytes.size(); ++i) eightBit.bytes[i] = static_cast<std::uint8_t>(i * 37);
    eightBit.dateTime = floats.dateTime;
    // Samples no deflate shrinks, whose blocks are stored as they are.
    Picture noise(45, 37, SampleType::Float);
    std::uint32_t state = 7;
    // The seed is fixed, so each run gets the same noise. The shift leaves 24 bits, which a float
    // holds exactly, and the division keeps values below 4096: within half's range, and never a
    // NaN that would break the comparison with ==.
    for (std::size_t i = 0; i < noise.bytes.size(); i += 4) {
        state = state * 1664525u + 1013904223u;
        const float value = static_cast<float>(state >> 8) / 4096.0f;
        std::memcpy(&noise.bytes[i], &value, sizeof value);
    }
    noise.dateTime = floats.dateTime;
    // Eleven compressions, two depths, alpha or none and three sources make 132 combinations.
    for (const char* compression :
         {"", "none", "rle", "zips", "zip", "zip:9", "piz", "pxr24", "b44", "dwaa", "dwab:60"}) {
        for (const FileDepth depth : {FileDepth::Half, FileDepth::Float}) {
            for (const bool withAlpha : {false, true}) {
                // The casts give the three pointers one type, which the braced list needs: floats
                // is const and the other two are not.
                for (const Picture* source :
                     {&floats, static_cast<const Picture*>(&eightBit), static_cast<const Picture*>(&noise)}) {
                    Picture shape = ShapeOf(*source);
                    shape.compression = compression;
                    SCOPED_TRACE(std::string(compression) + (depth == FileDepth::Half ? " half" : " float") +
                                 (withAlpha ? " RGBA" : " RGB") +
                                 (source == &floats  ? " from float"
                                  : source == &noise ? " from noise"
                                                     : " from 8-bit"));
                    if (!WritesExr("keyed.exr", shape, depth, withAlpha)) {
                        // Only 8-bit samples without alpha may be declined; a refusal of anything
                        // else fails the test.
                        EXPECT_TRUE(source == &eightBit && !withAlpha);
                        continue;
                    }
                    const std::string ours = scratch / "ours.exr";
                    const std::string module = scratch / "module.exr";
                    // Emptying both files removes the previous round's contents, so a writer that
                    // wrote nothing cannot pass on leftovers.
                    PutFile(ours, {});
                    PutFile(module, {});
                    WriteBuffers buffers;
                    // Both writers get the same shape and a filler over the same source, so a
                    // difference in the files comes from the writers.
                    WriteExrRows(ours, "keyed.exr", shape, depth, withAlpha, CopyingRows(*source), buffers);
                    Module().WriteRows(module, "keyed.exr", shape, depth, withAlpha, CopyingRows(*source), buffers);
                    std::string ourCompression;
                    std::string moduleCompression;
                    const std::vector<float> ourSamples = StoredSamples(ours, &ourCompression);
                    const std::vector<float> moduleSamples = StoredSamples(module, &moduleCompression);
                    // Two unreadable files would compare as equal, both being empty. With the
                    // module's known to hold samples, an unreadable file of ours fails the
                    // comparison.
                    ASSERT_FALSE(moduleSamples.empty());
                    EXPECT_TRUE(ourSamples == moduleSamples) << "the samples differ from the module's";
                    // The stored names are compared with each other and not with the requested
                    // one, which can carry a suffix, as in zip:9.
                    EXPECT_EQ(ourCompression, moduleCompression);
                    EXPECT_EQ(StoredDate(ours), "2026:05:06 07:08:09");
                    // zqhost's reader reads its writer's files as the module does.
                    BandRecorder ourRead;
                    BandRecorder moduleRead;
                    ReadBuffers readBuffers;
                    ASSERT_TRUE(ReadExrRows(ours, "'ours.exr'", ourRead, readBuffers));
                    Module().ReadRows(ours, "'ours.exr'", moduleRead, readBuffers);
                    EXPECT_TRUE(ourRead.collector.picture.bytes == moduleRead.collector.picture.bytes);
                }
            }
        }
    }
    SetThreadsPerFile(1);
}

TEST(ZqhostExrFiles, TheWriterLeavesToTheModuleWhatItDoesNotWrite) {
    Picture shape(4, 4, SampleType::UInt8);
    // The shape carries over from check to check, so the order of the assignments below matters.
    EXPECT_FALSE(WritesExr("keyed.exr", shape, FileDepth::UInt8, true));
    EXPECT_FALSE(WritesExr("keyed.exr", shape, FileDepth::UInt16, true));
    // Integer samples without alpha: the module converts them to float its own way.
    EXPECT_FALSE(WritesExr("keyed.exr", shape, FileDepth::Half, false));
    // Alpha is on from here, so these refusals come from the compression and not from the missing
    // alpha above.
    shape.compression = "lzw";
    EXPECT_FALSE(WritesExr("keyed.exr", shape, FileDepth::Half, true));
    shape.compression = "zip:x";
    EXPECT_FALSE(WritesExr("keyed.exr", shape, FileDepth::Half, true));
    // With a plain zip again, only the file name is left to refuse.
    shape.compression = "zip";
    EXPECT_FALSE(WritesExr("keyed.png", shape, FileDepth::Half, true));
    // The same shape is accepted under an EXR name, which shows that the case of the extension
    // does not matter and that the shape was not what the .png check refused.
    EXPECT_TRUE(WritesExr("keyed.EXR", shape, FileDepth::Float, true));
}

}  // namespace
}  // namespace zqhost

// zqhost's own TIFF reader and Targa writer against OpenImageIO: every file the reader takes gives
// exactly what OpenImageIO's reading gives, every file it does not take is left untouched for
// OpenImageIO, and every Targa file written is OpenImageIO's own but for where the rows start
// and the writing library's version.
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/zqhost/image_files/direct_files_support.h"
#include "tools/zqhost/image_files/file_channels.h"
#include "tools/zqhost/image_files/formats/targa_writer.h"
#include "tools/zqhost/image_files/formats/tiff_reader.h"
#include "tools/zqhost/image_files/formats/tiff_writer.h"

namespace zqhost {
namespace {

namespace fs = std::filesystem;
using namespace direct_test;

// Compares direct TIFF and Targa reading and writing with OpenImageIO, pixel by pixel or byte by
// byte. TIFF inputs come from OpenImageIO itself or from BuildTiff, which assembles a file from a
// HandTiff recipe whose hooks can distort the entries or the finished bytes. Each file then goes
// to ExpectReadAsOiioReads, to ExpectNotTaken or to a test expecting a FileError. Targa output is
// compared with OpenImageIO's after AsWrittenHere has adjusted the latter. OpenDescriptors counts
// this process's open files, so that error paths can be checked for leaks.
std::size_t OpenDescriptors() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Reads `path` with ReadTiffRows and expects exactly what OpenImageIO gives, handed over once
// and in bands that follow each other; returns the bands.
std::vector<std::pair<std::int32_t, std::int32_t>> ExpectReadAsOiioReads(const std::string& path) {
    // IsPlainTiff and ReadTiffRows have to agree on what is taken, so both are asked about the
    // same file.
    EXPECT_TRUE(IsPlainTiff(path));
    BandRecorder recorder;
    ReadBuffers buffers;
    EXPECT_TRUE(ReadTiffRows(path, "'" + path + "'", recorder, buffers));
    ExpectRecordedAsOiioReads(recorder, path);
    return recorder.bands;
}

// Expects `path` not taken: false from both calls, nothing handed to the receiver, the buffers
// as they were.
void ExpectNotTaken(const std::string& path) {
    // A file that is not taken is no error here: both calls return false without throwing, so a
    // caller can still hand the path to another reader.
    EXPECT_FALSE(IsPlainTiff(path));
    BandRecorder recorder;
    ReadBuffers buffers;
    EXPECT_FALSE(ReadTiffRows(path, "'" + path + "'", recorder, buffers));
    EXPECT_EQ(recorder.starts, 0);
    EXPECT_TRUE(recorder.bands.empty());
    // The buffers start out empty, so a width or samples found now would show that reading had
    // begun before the file was turned down.
    EXPECT_EQ(buffers.rows.width, 0);
    EXPECT_TRUE(buffers.samples.empty());
}

// ---- TIFF files written by OpenImageIO ----

struct OiioTiff {
    const char* name;
    int width;
    int height;
    int channels;
    OIIO::TypeDesc format;
    std::function<void(OIIO::ImageSpec&)> setup;  // hints beyond uncompressed straight alpha
};

// Pixels are given as floats and OpenImageIO converts them to the file's own sample type, so one
// path serves 8-bit, 16-bit and float files. A failed ASSERT leaves only this function; the
// caller's loop goes on.
void WriteOiioTiff(const std::string& path, const OiioTiff& file) {
    OIIO::ImageSpec spec(file.width, file.height, file.channels, file.format);
    spec.attribute("compression", "none");
    // With two or four channels the last one is alpha. The attribute marks it as straight, not
    // premultiplied, which is the kind the reader takes.
    if (file.channels == 2 || file.channels == 4) {
        spec.alpha_channel = file.channels - 1;
        spec.attribute("oiio:UnassociatedAlpha", 1);
    }
    // The hook runs after the defaults so that it can replace or erase them, as the compression
    // and associated alpha cases do.
    if (file.setup) file.setup(spec);
    const std::size_t samples = static_cast<std::size_t>(file.width) * file.height * file.channels;
    std::vector<float> pixels(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        const int channel = static_cast<int>(i % file.channels);
        const int pixel = static_cast<int>(i / file.channels);
        // The running index is split into channel and pixel, then pixel into x and y. With 3
        // channels and width 7, sample 23 is channel 2 of pixel 7, which is x 0 of row 1. Dividing
        // a 16-bit pattern value by 65535 brings it into 0..1.
        pixels[i] = static_cast<float>(PatternSample(pixel % file.width, pixel / file.width, channel, 16)) / 65535.0f;
    }
    auto output = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(output && output->open(path, spec)) << OIIO::geterror();
    ASSERT_TRUE(output->write_image(OIIO::TypeDesc::FLOAT, pixels.data())) << output->geterror();
    ASSERT_TRUE(output->close());
}

std::function<void(OIIO::ImageSpec&)> RowsPerStrip(int rows) {
    return [rows](OIIO::ImageSpec& spec) { spec.attribute("tiff:RowsPerStrip", rows); };
}

TEST(DirectTiff, FilesOpenImageIoWritesReadAsItReadsThem) {
    const auto dated = [](OIIO::ImageSpec& spec) {
        spec.attribute("DateTime", "2023:04:05 06:07:08");
        spec.attribute("tiff:RowsPerStrip", 3);
    };
    // Between them the rows cover both depths, with and without alpha, strips that divide the
    // height unevenly and pictures of a single row or column. Seven rows at three a strip leave
    // strips of 3, 3 and 1.
    const OiioTiff files[] = {
        {"8-bit RGB", 7, 5, 3, OIIO::TypeDesc::UINT8, nullptr},
        {"8-bit RGBA", 13, 6, 4, OIIO::TypeDesc::UINT8, nullptr},
        {"16-bit RGB", 5, 4, 3, OIIO::TypeDesc::UINT16, nullptr},
        {"16-bit RGBA", 6, 3, 4, OIIO::TypeDesc::UINT16, nullptr},
        {"8-bit RGBA, one row a strip", 9, 7, 4, OIIO::TypeDesc::UINT8, RowsPerStrip(1)},
        {"16-bit RGB, three rows a strip, one in the last", 11, 7, 3, OIIO::TypeDesc::UINT16, RowsPerStrip(3)},
        {"8-bit RGB, a date", 3, 7, 3, OIIO::TypeDesc::UINT8, dated},
        {"one pixel", 1, 1, 4, OIIO::TypeDesc::UINT8, nullptr},
        {"one row", 31, 1, 3, OIIO::TypeDesc::UINT16, nullptr},
        {"one column", 1, 29, 4, OIIO::TypeDesc::UINT16, RowsPerStrip(4)},
    };
    Scratch scratch;
    for (const OiioTiff& file : files) {
        SCOPED_TRACE(file.name);
        const std::string path = scratch / "file.tif";
        WriteOiioTiff(path, file);
        ExpectReadAsOiioReads(path);
    }
}

TEST(DirectTiff, LargeFilesComeInSeveralBandsAcrossStrips) {
    // 700 16-bit RGBA pixels a row: a band holds 187 rows, so bands end inside strips of 5 rows.
    const OiioTiff files[] = {
        {"one row a strip", 700, 400, 4, OIIO::TypeDesc::UINT16, RowsPerStrip(1)},
        {"five rows a strip", 700, 400, 4, OIIO::TypeDesc::UINT16, RowsPerStrip(5)},
        {"one strip", 1000, 1100, 3, OIIO::TypeDesc::UINT8, RowsPerStrip(1100)},
    };
    Scratch scratch;
    for (const OiioTiff& file : files) {
        SCOPED_TRACE(file.name);
        const std::string path = scratch / "large.tif";
        WriteOiioTiff(path, file);
        const auto bands = ExpectReadAsOiioReads(path);
        // More than two bands means at least one has neighbours on both sides, so the joins before
        // and after a middle band are tested too.
        EXPECT_GT(bands.size(), 2u);
    }
}

TEST(DirectTiff, FilesWithAnythingMoreAreLeftToOpenImageIo) {
    const auto set = [](const char* name, auto value) {
        // The closure keeps its own copy of the value, since it is called only later, when
        // WriteOiioTiff prepares the spec.
        return [name, value](OIIO::ImageSpec& spec) { spec.attribute(name, value); };
    };
    const OiioTiff files[] = {
        {"zip compression", 7, 5, 3, OIIO::TypeDesc::UINT8, set("compression", "zip")},
        {"LZW compression", 7, 5, 4, OIIO::TypeDesc::UINT16, set("compression", "lzw")},
        {"tiles", 40, 40, 4, OIIO::TypeDesc::UINT8,
         [](OIIO::ImageSpec& spec) {
             spec.tile_width = 16;
             spec.tile_height = 16;
         }},
        {"one plane a channel", 7, 5, 3, OIIO::TypeDesc::UINT8, set("planarconfig", "separate")},
        {"associated alpha", 7, 5, 4, OIIO::TypeDesc::UINT8,
         [](OIIO::ImageSpec& spec) { spec.erase_attribute("oiio:UnassociatedAlpha"); }},
        {"grey", 7, 5, 1, OIIO::TypeDesc::UINT8, nullptr},
        {"grey and alpha", 7, 5, 2, OIIO::TypeDesc::UINT16, nullptr},
        {"32-bit float", 7, 5, 4, OIIO::TypeDesc::FLOAT, nullptr},
        {"16-bit float", 7, 5, 3, OIIO::TypeDesc::HALF, nullptr},
        {"five channels", 7, 5, 5, OIIO::TypeDesc::UINT8, nullptr},
        {"an ICC profile", 7, 5, 3, OIIO::TypeDesc::UINT8,
         [](OIIO::ImageSpec& spec) {
             const std::vector<std::uint8_t> profile(200, 7);
             spec.attribute("ICCProfile", OIIO::TypeDesc(OIIO::TypeDesc::UINT8, profile.size()), profile.data());
         }},
    };
    Scratch scratch;
    for (const OiioTiff& file : files) {
        SCOPED_TRACE(file.name);
        const std::string path = scratch / "refused.tif";
        WriteOiioTiff(path, file);
        ExpectNotTaken(path);
    }
}

// ---- TIFF files made here, byte by byte ----

enum FieldType : std::uint16_t { kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kUndefined = 7 };

// Bytes one element of a TIFF field type takes. Types not listed count as one byte, which also
// lets a test write an entry with a made-up type such as 13.
std::size_t TypeBytes(std::uint16_t type) {
    switch (type) {
        case kShort:
            return 2;
        case kLong:
            return 4;
        case kRational:
            return 8;
        default:
            return 1;
    }
}

// One IFD entry: its values (a rational is two numbers; text and undefined bytes one number a
// byte), and optionally a count or offset other than its values'.
struct Field {
    std::uint16_t tag = 0;
    std::uint16_t type = kShort;
    std::vector<std::uint64_t> values;
    // The override changes only the count written into the entry. The values and the room they
    // take stay as they are, so an entry can claim something untrue about itself.
    std::optional<std::uint32_t> count;
    // Takes effect only when the values are too long for the entry's own four bytes. They are then
    // not written at all, and the entry points wherever this says.
    std::optional<std::uint32_t> offset;

    // A rational is two numbers but one value, so {72, 1} counts as 1.
    std::uint32_t Count() const {
        if (count) return *count;
        return static_cast<std::uint32_t>(type == kRational ? values.size() / 2 : values.size());
    }
    // Goes by the values held and not by the count override, because IfdBytes and PutIfd lay the
    // file out from this size. Each half of a rational takes 4 bytes.
    std::size_t ValueBytes() const { return values.size() * (type == kRational ? 4 : TypeBytes(type)); }
};

Field Shorts(std::uint16_t tag, std::vector<std::uint64_t> values) { return {tag, kShort, std::move(values), {}, {}}; }
Field Longs(std::uint16_t tag, std::vector<std::uint64_t> values) { return {tag, kLong, std::move(values), {}, {}}; }
// No NUL is added. Callers append one where the text should end with it, which lets the tests make
// text with or without.
Field Text(std::uint16_t tag, const std::string& text) {
    return {tag, kAscii, std::vector<std::uint64_t>(text.begin(), text.end()), {}, {}};
}
Field Rational(std::uint16_t tag, std::uint64_t numerator, std::uint64_t denominator) {
    return {tag, kRational, {numerator, denominator}, {}, {}};
}

using Fields = std::vector<Field>;

// The pointer goes into the vector, so adding, sorting or dropping fields afterwards makes it
// stale. It is null when the tag is absent; the edit hooks dereference it directly and so may only
// name entries their recipe has.
Field* FindField(Fields& fields, std::uint16_t tag) {
    for (Field& field : fields) {
        if (field.tag == tag) return &field;
    }
    return nullptr;
}

// Replaces the entry with the same tag or inserts a new one, so a tag is not doubled by this
// route. Tests that want a doubled entry insert into the vector themselves.
void SetField(Fields& fields, Field field) {
    if (Field* existing = FindField(fields, field.tag)) {
        *existing = std::move(field);
        return;
    }
    fields.push_back(std::move(field));
    // TIFF wants the entries of an IFD in ascending tag order, and the reader turns down files
    // that break it. Sorting here lets hooks add tags in whatever order suits them.
    std::sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.tag < b.tag; });
}

void DropField(Fields& fields, std::uint16_t tag) {
    fields.erase(std::remove_if(fields.begin(), fields.end(), [tag](const Field& f) { return f.tag == tag; }),
                 fields.end());
}

// A TIFF file: header, strips, values out of line, then the IFD (as ffmpeg lays it out), or
// header, IFD and values before the strips (as OpenImageIO does).
struct HandTiff {
    const char* name;
    // With the defaults a recipe is a little-endian 7 x 5 picture of 8-bit RGB: 21 bytes a row, in
    // strips of 42, 42 and 21 bytes. Many cases below rely on those numbers.
    bool bigEndian = false;
    int width = 7;
    int height = 5;
    int channels = 3;
    int bits = 8;
    std::optional<std::uint32_t> rowsPerStrip = 2;  // none: no RowsPerStrip entry
    bool reversedStrips = false;                    // strips stored last first, a gap before each
    bool ifdFirst = false;
    // Runs before anything is laid out, so the sizes and offsets in the file follow the edited
    // entries.
    std::function<void(Fields&)> edit = nullptr;                      // changes to the entries
    // Runs last, on fixed byte positions, and nothing is adjusted after it.
    std::function<void(std::vector<std::uint8_t>&)> patch = nullptr;  // changes to the finished bytes
};

class ByteWriter {
public:
    explicit ByteWriter(bool bigEndian) : bigEndian_(bigEndian) {}
    // Grows the buffer with zeros as needed, so parts of a file can be written in any order and
    // the gaps between them are zero.
    void Put(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t value, std::size_t bytes) const {
        if (out.size() < at + bytes) out.resize(at + bytes);
        for (std::size_t i = 0; i < bytes; ++i) {
            // Picks which byte of the value goes at position i. For 0x1234 in two bytes,
            // big-endian shifts by 8 and then 0, giving 12 34; little-endian shifts by 0 and then
            // 8, giving 34 12.
            const std::size_t shift = 8 * (bigEndian_ ? bytes - 1 - i : i);
            out[at + i] = static_cast<std::uint8_t>(value >> shift);
        }
    }

private:
    bool bigEndian_;
};

// Makes the samples of the whole picture in row order, without regard to strips; BuildTiff cuts
// them up afterwards. Samples are whole bytes, so bits has to be a multiple of 8.
std::vector<std::uint8_t> StripSamples(const HandTiff& recipe, const ByteWriter& writer) {
    const std::size_t sampleBytes = static_cast<std::size_t>(recipe.bits) / 8;
    std::vector<std::uint8_t> samples;
    std::size_t at = 0;
    for (int y = 0; y < recipe.height; ++y) {
        for (int x = 0; x < recipe.width; ++x) {
            for (int c = 0; c < recipe.channels; ++c, at += sampleBytes) {
                writer.Put(samples, at, PatternSample(x, y, c, recipe.bits), sampleBytes);
            }
        }
    }
    return samples;
}

// Lists the entries a plain file needs, already in tag order. The strip offsets (273) are zeros
// for now because they depend on the size of the IFD; BuildTiff fills them in later.
Fields StandardFields(const HandTiff& recipe, std::uint32_t strips, std::uint32_t rows, std::size_t rowBytes) {
    Fields fields = {
        Longs(256, {static_cast<std::uint64_t>(recipe.width)}),
        Longs(257, {static_cast<std::uint64_t>(recipe.height)}),
        Shorts(258, std::vector<std::uint64_t>(recipe.channels, recipe.bits)),
        Shorts(259, {1}),
        Shorts(262, {2}),
        Longs(273, std::vector<std::uint64_t>(strips, 0)),
        Shorts(277, {static_cast<std::uint64_t>(recipe.channels)}),
        Longs(279, {}),
    };
    // This has to come before the SetField calls below: the byte counts (279) are the last entry
    // only until 338 is added after them.
    for (std::uint32_t strip = 0; strip < strips; ++strip) {
        // The last strip holds only the rows left over. With 5 rows at 2 a strip, the third strip
        // gets min(2, 5 - 4) = 1 row.
        const std::uint64_t stripRows = std::min<std::uint64_t>(rows, recipe.height - strip * rows);
        fields.back().values.push_back(stripRows * rowBytes);
    }
    // Written as the recipe states it, even when it exceeds the height. BuildTiff limits the value
    // only for its own layout, so 1000 or 2^32 - 1 really stands in the file.
    if (recipe.rowsPerStrip) SetField(fields, Longs(278, {*recipe.rowsPerStrip}));
    // The value 2 says that the fourth sample is straight alpha.
    if (recipe.channels == 4) SetField(fields, Shorts(338, {2}));
    return fields;
}

// Lays out the strips at `start`; returns where each begins and the bytes they take.
std::vector<std::uint64_t> PlaceStrips(const HandTiff& recipe, std::uint32_t strips, std::uint32_t rows,
                                       std::size_t rowBytes, std::size_t start, std::size_t& bytes) {
    // Indexed by strip number whatever the order of storage, so the entries list the strips top to
    // bottom even when they lie in the file backwards.
    std::vector<std::uint64_t> offsets(strips);
    std::size_t at = start;
    for (std::uint32_t i = 0; i < strips; ++i) {
        const std::uint32_t strip = recipe.reversedStrips ? strips - 1 - i : i;
        // Reversed strips also get three unused bytes before each. For 5 x 7 RGBA at 2 rows a
        // strip starting at byte 8, strip 3 lies at 11 with 20 bytes, strip 2 at 34 with 40, strip
        // 1 at 77 and strip 0 at 120.
        if (recipe.reversedStrips) at += 3;
        offsets[strip] = at;
        at += std::min<std::size_t>(rows, recipe.height - strip * rows) * rowBytes;
    }
    bytes = at - start;
    return offsets;
}

// Has to predict exactly what PutIfd writes: a 2-byte entry count, 12 bytes an entry, a 4-byte
// link to the next IFD, then the values that do not fit their entry. When the IFD comes first, the
// strips are placed by this number, and a wrong one would make them overlap the values.
std::size_t IfdBytes(const Fields& fields) {
    std::size_t bytes = 2 + 12 * fields.size() + 4;
    for (const Field& field : fields) {
        // Values begin at even offsets, so an odd length is rounded up: a 19-byte date takes 20.
        // An entry with an offset override stores no values and needs no room.
        if (field.ValueBytes() > 4 && !field.offset) bytes += (field.ValueBytes() + 1) & ~std::size_t{1};
    }
    return bytes;
}

// Writes the IFD of `fields` at `at`, their values after it.
void PutIfd(const Fields& fields, const ByteWriter& writer, std::size_t at, std::vector<std::uint8_t>& out) {
    // The first byte after the entries and the link to the next IFD, where the out-of-line values
    // start. It moves on as each is placed.
    std::size_t values = at + 2 + 12 * fields.size() + 4;
    writer.Put(out, at, fields.size(), 2);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const Field& field = fields[i];
        const std::size_t entry = at + 2 + 12 * i;
        writer.Put(out, entry, field.tag, 2);
        writer.Put(out, entry + 2, field.type, 2);
        writer.Put(out, entry + 4, field.Count(), 4);
        // TIFF keeps values of up to four bytes in the entry itself, in place of an offset. One
        // SHORT fits, while the three SHORTs of an RGB BitsPerSample take 6 bytes and go outside.
        const bool inField = field.ValueBytes() <= 4;
        if (!inField && field.offset) {
            writer.Put(out, entry + 8, *field.offset, 4);
            continue;
        }
        // For a value kept in the entry this clears all four bytes first. The value is then
        // written from the left, so the SHORT 2 in a big-endian file becomes 00 02 00 00.
        writer.Put(out, entry + 8, inField ? 0 : values, 4);
        std::size_t valueAt = inField ? entry + 8 : values;
        if (!inField) values += (field.ValueBytes() + 1) & ~std::size_t{1};
        const std::size_t bytes = field.type == kRational ? 4 : TypeBytes(field.type);
        for (const std::uint64_t value : field.values) {
            writer.Put(out, valueAt, value, bytes);
            valueAt += bytes;
        }
    }
    // A next-IFD offset of 0 ends the chain, so the file holds one picture.
    writer.Put(out, at + 2 + 12 * fields.size(), 0, 4);
}

std::vector<std::uint8_t> BuildTiff(const HandTiff& recipe) {
    const ByteWriter writer(recipe.bigEndian);
    const std::size_t rowBytes = static_cast<std::size_t>(recipe.width) * recipe.channels * recipe.bits / 8;
    // The rows a strip used for the layout: the whole height when the recipe gives none, and
    // otherwise held between 1 and the height. 2^32 - 1 for a picture of 5 rows becomes 5, which
    // also keeps the sum on the next line from overflowing.
    const std::uint32_t rows = std::clamp<std::uint32_t>(recipe.rowsPerStrip.value_or(recipe.height), 1,
                                                         static_cast<std::uint32_t>(recipe.height));
    // Division rounding up: 5 rows at 2 a strip give (5 + 2 - 1) / 2 = 3 strips.
    const std::uint32_t strips = (static_cast<std::uint32_t>(recipe.height) + rows - 1) / rows;
    Fields fields = StandardFields(recipe, strips, rows, rowBytes);
    // Edits change only the entries. Strips and samples still follow the recipe, which is how a
    // file comes to state a height or a layout that its pixels do not have.
    if (recipe.edit) recipe.edit(fields);
    const std::size_t ifdBytes = IfdBytes(fields);
    std::size_t stripBytes = 0;
    const std::size_t stripStart = recipe.ifdFirst ? 8 + ifdBytes : 8;
    const auto offsets = PlaceStrips(recipe, strips, rows, rowBytes, stripStart, stripBytes);
    Field* stripOffsets = FindField(fields, 273);
    // Real offsets go in only where the zeros from StandardFields are untouched. Offsets that an
    // edit set, shortened or dropped stay that way. The count of values is the same, so the size
    // from IfdBytes still holds.
    if (stripOffsets != nullptr && stripOffsets->values == std::vector<std::uint64_t>(strips, 0)) {
        stripOffsets->values = offsets;
    }
    // After the strips the IFD starts at an even offset: 105 bytes of pixels are rounded up to
    // 106, which puts it at 114.
    const std::size_t ifdAt = recipe.ifdFirst ? 8 : 8 + ((stripBytes + 1) & ~std::size_t{1});
    std::vector<std::uint8_t> out(recipe.bigEndian ? std::vector<std::uint8_t>{'M', 'M', 0, 42}
                                                   : std::vector<std::uint8_t>{'I', 'I', 42, 0});
    writer.Put(out, 4, ifdAt, 4);
    PutIfd(fields, writer, ifdAt, out);
    const std::vector<std::uint8_t> samples = StripSamples(recipe, writer);
    for (std::uint32_t strip = 0; strip < strips; ++strip) {
        const std::size_t from = strip * rows * rowBytes;
        const std::size_t bytes = std::min<std::size_t>(rows, recipe.height - strip * rows) * rowBytes;
        // When the IFD comes first, or strips are stored backwards, the buffer may still end
        // before this strip.
        if (out.size() < offsets[strip] + bytes) out.resize(offsets[strip] + bytes);
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(from), bytes,
                    out.begin() + static_cast<std::ptrdiff_t>(offsets[strip]));
    }
    if (recipe.patch) recipe.patch(out);
    return out;
}

std::function<void(Fields&)> Setting(Field field) {
    return [field](Fields& fields) { SetField(fields, field); };
}

std::function<void(Fields&)> Dropping(std::uint16_t tag) {
    return [tag](Fields& fields) { DropField(fields, tag); };
}

// Takes the bytes as they are, including NULs inside or a missing one at the end, since how such
// dates are read is what the cases check.
std::function<void(Fields&)> DateOf(const std::string& bytes) {
    return Setting({306, kAscii, std::vector<std::uint64_t>(bytes.begin(), bytes.end()), {}, {}});
}

TEST(DirectTiff, FilesMadeByHandReadAsOpenImageIoReadsThem) {
    const auto describedLikeFfmpeg = [](Fields& fields) {
        SetField(fields, Longs(254, {0}));
        SetField(fields, Rational(282, 72, 1));
        SetField(fields, Rational(283, 72, 1));
        SetField(fields, Shorts(296, {2}));
        SetField(fields, Text(305, std::string("Lavc59.37.100") + '\0'));
    };
    const auto describedFully = [](Fields& fields) {
        SetField(fields, Shorts(255, {1}));
        // Adds text entries that describe the picture without changing how its pixels are read.
        // The reader has to accept them and still give the same picture as OpenImageIO.
        for (const std::uint16_t tag : {269, 270, 271, 272, 285, 315, 316, 33432}) {
            SetField(fields, Text(tag, "text of tag " + std::to_string(tag) + '\0'));
        }
        SetField(fields, Shorts(297, {0, 1}));
    };
    const auto plainSaidOutright = [](Fields& fields) {
        // States for FillOrder, Orientation, PlanarConfiguration and Predictor the value that TIFF
        // assumes when they are absent, so the file means the same with or without them.
        for (const std::uint16_t tag : {266, 274, 284, 317}) SetField(fields, Shorts(tag, {1}));
        SetField(fields, Shorts(339, {1, 1, 1, 1}));
    };
    const auto byteCountsBeyondRows = [](Fields& fields) {
        // The strips lie one after another, so only the last may claim more than its rows.
        FindField(fields, 279)->values.back() += 1;
    };
    // One value in place of four. The reader has to apply it to each channel, as OpenImageIO does.
    const auto oneBitsValue = [](Fields& fields) { SetField(fields, Shorts(258, {16})); };
    const auto shortStrips = [](Fields& fields) {
        // TIFF allows SHORT as well as LONG for these entries. The type is changed before the
        // layout, so the offsets and byte counts take two bytes each and the IFD shrinks with
        // them. Tag 278 has to be in the recipe, or FindField would return null.
        for (const std::uint16_t tag : {256, 257, 273, 278, 279}) FindField(fields, tag)->type = kShort;
    };
    const HandTiff files[] = {
        {.name = "big-endian 8-bit RGB", .bigEndian = true},
        {.name = "big-endian 16-bit RGBA", .bigEndian = true, .channels = 4, .bits = 16},
        {.name = "little-endian 16-bit RGB", .width = 9, .bits = 16},
        {.name = "big-endian, laid out as OpenImageIO does", .bigEndian = true, .bits = 16, .ifdFirst = true},
        {.name = "strips last to first with gaps, a short last strip",
         .width = 5,
         .height = 7,
         .channels = 4,
         .rowsPerStrip = 2,
         .reversedStrips = true},
        {.name = "big-endian strips last to first",
         .bigEndian = true,
         .width = 6,
         .height = 9,
         .bits = 16,
         .rowsPerStrip = 4,
         .reversedStrips = true},
        {.name = "one row a strip", .height = 6, .rowsPerStrip = 1},
        {.name = "no RowsPerStrip", .rowsPerStrip = std::nullopt},
        {.name = "RowsPerStrip beyond the rows", .rowsPerStrip = 1000},
        {.name = "RowsPerStrip of 2^32 - 1", .bigEndian = true, .rowsPerStrip = 0xFFFFFFFFu},
        {.name = "entries as ffmpeg writes them", .channels = 4, .edit = describedLikeFfmpeg},
        {.name = "every descriptive entry", .bigEndian = true, .edit = describedFully},
        {.name = "plain values said outright", .channels = 4, .edit = plainSaidOutright},
        {.name = "strip byte counts beyond the rows", .edit = byteCountsBeyondRows},
        {.name = "one BitsPerSample for every channel", .channels = 4, .bits = 16, .edit = oneBitsValue},
        {.name = "sizes and strips as SHORT", .bigEndian = true, .height = 7, .rowsPerStrip = 3, .edit = shortStrips},
        {.name = "a date", .edit = DateOf(std::string("2019:12:31 23:59:58") + '\0')},
        {.name = "a big-endian date", .bigEndian = true, .edit = DateOf(std::string("2019:12:31 23:59:58") + '\0')},
        {.name = "a date without its NUL", .edit = DateOf("2001:02:03 04:05:06")},
        {.name = "a date with a NUL inside", .edit = DateOf(std::string("abc\0def\0", 8))},
        {.name = "a date within its entry", .edit = DateOf(std::string("xy\0", 3))},
        {.name = "an empty date", .edit = DateOf(std::string(1, '\0'))},
        {.name = "one pixel", .width = 1, .height = 1, .channels = 4},
    };
    Scratch scratch;
    for (const HandTiff& recipe : files) {
        SCOPED_TRACE(recipe.name);
        const std::string path = scratch / "hand.tif";
        PutFile(path, BuildTiff(recipe));
        ExpectReadAsOiioReads(path);
    }
}

// The strips lie in the file in the opposite order to the rows, so a band cannot come from one
// continuous stretch of the file. The bands must still arrive from top to bottom.
TEST(DirectTiff, LargeHandMadeFilesWithScatteredStripsComeInBands) {
    const HandTiff files[] = {
        {.name = "big-endian 16-bit RGBA, strips last to first",
         .bigEndian = true,
         .width = 700,
         .height = 400,
         .channels = 4,
         .bits = 16,
         .rowsPerStrip = 5,
         .reversedStrips = true},
        {.name = "8-bit RGB, one row a strip, last to first",
         .width = 1001,
         .height = 900,
         .channels = 3,
         .bits = 8,
         .rowsPerStrip = 1,
         .reversedStrips = true},
    };
    Scratch scratch;
    for (const HandTiff& recipe : files) {
        SCOPED_TRACE(recipe.name);
        const std::string path = scratch / "large.tif";
        PutFile(path, BuildTiff(recipe));
        EXPECT_GT(ExpectReadAsOiioReads(path).size(), 2u);
    }
}

std::function<void(std::vector<std::uint8_t>&)> CuttingLast(std::size_t bytesCut) {
    return [bytesCut](std::vector<std::uint8_t>& bytes) { bytes.resize(bytes.size() - bytesCut); };
}

// Overwrites in place and does not grow the file, so the position plus the new bytes must lie
// within it.
std::function<void(std::vector<std::uint8_t>&)> Overwriting(std::size_t at, std::vector<std::uint8_t> with) {
    return [at, with](std::vector<std::uint8_t>& bytes) { std::copy(with.begin(), with.end(), bytes.begin() + at); };
}

TEST(DirectTiff, FilesMadeByHandThatAreNotPlainAreLeftToOpenImageIo) {
    const auto palette = [](Fields& fields) {
        SetField(fields, Shorts(262, {3}));
        SetField(fields, Shorts(277, {1}));
        SetField(fields, Shorts(258, {8}));
        SetField(fields, Shorts(320, std::vector<std::uint64_t>(3 * 256, 1000)));
    };
    const auto grey = [](Fields& fields) { SetField(fields, Shorts(262, {1})); };
    const auto withTiles = [](Fields& fields) {
        SetField(fields, Shorts(322, {16}));
        SetField(fields, Shorts(323, {16}));
    };
    // The first two entries are width and height. Swapping them directly goes round SetField,
    // which would sort them back.
    const auto swapped = [](Fields& fields) { std::swap(fields[0], fields[1]); };
    // Doubles the height entry through the vector itself, because SetField would replace the first
    // one. The copy is taken before inserting, as inserting moves the elements.
    const auto twice = [](Fields& fields) {
        const Field copy = fields[1];
        fields.insert(fields.begin() + 1, copy);
    };
    const auto widthAsText = [](Fields& fields) { *FindField(fields, 256) = Text(256, "7\0"); };
    const auto twoWidths = [](Fields& fields) { FindField(fields, 256)->values = {7, 7}; };
    const auto countZero = [](Fields& fields) { FindField(fields, 305)->count = 0; };
    const auto typeUnknown = [](Fields& fields) { FindField(fields, 262)->type = 13; };
    // Adds a Software text before running the next edit, which needs tag 305 to be there. The text
    // takes 23 bytes with its NUL, too long for the entry, so an offset override on it takes
    // effect.
    const auto withSoftware = [](const std::function<void(Fields&)>& then) {
        return [then](Fields& fields) {
            SetField(fields, Text(305, std::string("a writer of TIFF files") + '\0'));
            if (then) then(fields);
        };
    };
    const auto valuePastEnd = [](Fields& fields) { FindField(fields, 305)->offset = 0xFFFFFF00u; };
    // The height still calls for three strips while both lists now have two entries, so the lists
    // agree with each other but not with the picture.
    const auto fewerOffsets = [](Fields& fields) {
        FindField(fields, 273)->values.pop_back();
        FindField(fields, 279)->values.pop_back();
    };
    // The middle strip needs 42 bytes for its two rows of 21 and now claims 41.
    const auto shortByteCount = [](Fields& fields) { FindField(fields, 279)->values[1] -= 1; };
    const auto mixedBits = [](Fields& fields) { FindField(fields, 258)->values = {8, 8, 16}; };
    const auto twoExtra = [](Fields& fields) { FindField(fields, 338)->values = {2, 2}; };
    // Only the entries change; BuildTiff still lays out the recipe's 5 rows. The reader has to
    // notice from the entries and the file's size that such a height cannot be right.
    const auto absurdHeight = [](Fields& fields) {
        FindField(fields, 257)->values = {0xFFFFFFFFu};
        SetField(fields, Longs(278, {1}));
    };
    const auto tallest = [](Fields& fields) {
        FindField(fields, 257)->values = {0x7FFFFFFFu};
        SetField(fields, Longs(278, {0x7FFFFFFFu}));
    };
    const std::string longDate(2000, '7');
    // Each case differs from a readable file in one respect, so a refusal points to that one rule.
    // The patches at byte 8 need the IFD first, since its entry count then stands there. In the
    // default layout the StripByteCounts values are the last 12 bytes, so cutting 10 damages the
    // IFD and not the pixels.
    const HandTiff files[] = {
        {.name = "not TIFF", .patch = Overwriting(0, {'I', 'I', 43, 0})},
        {.name = "BigTIFF", .patch = Overwriting(0, {'I', 'I', 43, 0, 8, 0, 0, 0})},
        {.name = "the IFD past the end", .patch = Overwriting(4, {0xF0, 0xFF, 0xFF, 0xFF})},
        {.name = "no entries", .ifdFirst = true, .patch = Overwriting(8, {0, 0})},
        {.name = "entries past the end", .ifdFirst = true, .patch = Overwriting(8, {0xFF, 0xFF})},
        {.name = "a file ending inside the IFD", .patch = CuttingLast(10)},
        {.name = "PackBits compression", .edit = Setting(Shorts(259, {32773}))},
        {.name = "a colour map", .edit = palette},
        {.name = "Photometric grey", .edit = grey},
        {.name = "CMYK", .channels = 4, .edit = Setting(Shorts(262, {5}))},
        {.name = "tiles", .edit = withTiles},
        {.name = "one plane a channel", .edit = Setting(Shorts(284, {2}))},
        {.name = "associated alpha", .channels = 4, .edit = Setting(Shorts(338, {1}))},
        {.name = "an extra sample of no stated kind", .channels = 4, .edit = Setting(Shorts(338, {0}))},
        {.name = "two extra samples", .channels = 4, .edit = twoExtra},
        {.name = "RGBA without ExtraSamples", .channels = 4, .edit = Dropping(338)},
        {.name = "RGB with an extra sample", .edit = Setting(Shorts(338, {2}))},
        {.name = "float samples", .bits = 16, .edit = Setting(Shorts(339, {3}))},
        {.name = "signed samples", .edit = Setting(Shorts(339, {2, 2, 2}))},
        {.name = "samples of mixed size", .edit = mixedBits},
        {.name = "orientation bottom-up", .edit = Setting(Shorts(274, {4}))},
        {.name = "bits in reversed order", .edit = Setting(Shorts(266, {2}))},
        {.name = "a predictor", .edit = Setting(Shorts(317, {2}))},
        {.name = "a transfer function", .edit = Setting(Shorts(301, std::vector<std::uint64_t>(256, 9)))},
        {.name = "a position", .edit = Setting(Rational(286, 1, 1))},
        {.name = "white point", .edit = Setting(Rational(318, 313, 1000))},
        {.name = "an ICC profile", .edit = Setting({34675, kUndefined, std::vector<std::uint64_t>(64, 1), {}, {}})},
        {.name = "XMP", .edit = Setting({700, kByte, std::vector<std::uint64_t>(32, 'x'), {}, {}})},
        {.name = "an unknown tag", .edit = Setting(Shorts(65000, {1}))},
        {.name = "entries out of order", .edit = swapped},
        {.name = "an entry twice", .edit = twice},
        {.name = "the width as text", .edit = widthAsText},
        {.name = "two widths", .edit = twoWidths},
        {.name = "an entry of no values", .edit = withSoftware(countZero)},
        {.name = "an entry of an unknown type", .edit = typeUnknown},
        {.name = "a value past the end", .edit = withSoftware(valuePastEnd)},
        {.name = "a date too long to be one", .edit = DateOf(longDate)},
        {.name = "no Photometric", .edit = Dropping(262)},
        {.name = "no SamplesPerPixel", .edit = Dropping(277)},
        {.name = "no BitsPerSample", .edit = Dropping(258)},
        {.name = "no StripOffsets", .edit = Dropping(273)},
        {.name = "no StripByteCounts", .edit = Dropping(279)},
        {.name = "RowsPerStrip 0", .edit = Setting(Longs(278, {0}))},
        {.name = "fewer strips than rows need", .edit = fewerOffsets},
        {.name = "a strip's byte count short of its rows", .edit = shortByteCount},
        {.name = "12-bit samples", .edit = Setting(Shorts(258, {12, 12, 12}))},
        {.name = "width 0", .edit = Setting(Longs(256, {0}))},
        {.name = "height 0", .edit = Setting(Longs(257, {0}))},
        {.name = "a width no picture holds", .edit = Setting(Longs(256, {0x20000000u}))},
        {.name = "a height beyond 2^31", .edit = absurdHeight},
        {.name = "2^31 - 1 rows in a small file", .edit = tallest},
    };
    Scratch scratch;
    for (const HandTiff& recipe : files) {
        SCOPED_TRACE(recipe.name);
        const std::string path = scratch / "hand.tif";
        PutFile(path, BuildTiff(recipe));
        ExpectNotTaken(path);
    }
    // A file that does not exist and a folder count as not taken; neither call throws for them.
    ExpectNotTaken(scratch / "missing.tif");
    ExpectNotTaken(scratch / ".");
}

// Plain TIFF files whose pixels cannot all be in them are this reader's to refuse, by name, before
// anything reaches the receiver: handed on, OpenImageIO would fill the missing rows with zeros.
TEST(DirectTiff, PlainFilesWhosePixelsCannotBeInThemAreRefusedByName) {
    // Strips 0 and 1 keep their true places, 8 and 50, as each takes 42 bytes. Only strip 2 points
    // past the end. BuildTiff leaves the list alone because it is no longer all zeros.
    const auto stripPastEnd = [](Fields& fields) { FindField(fields, 273)->values = {8, 50, 0xFFFFFFF0u}; };
    // With the IFD first, the strips end the file, so the same ten-byte cut that damages the IFD
    // in the default layout now removes pixels and leaves the entries whole.
    const std::vector<HandTiff> files = {
        {.name = "a strip past the end", .edit = stripPastEnd},
        {.name = "strips cut short by the end of the file", .ifdFirst = true, .patch = CuttingLast(10)},
    };
    Scratch scratch;
    for (const HandTiff& recipe : files) {
        SCOPED_TRACE(recipe.name);
        const std::string path = scratch / "hand.tif";
        PutFile(path, BuildTiff(recipe));
        EXPECT_TRUE(IsPlainTiff(path));
        BandRecorder recorder;
        ReadBuffers buffers;
        try {
            ReadTiffRows(path, "'" + path + "'", recorder, buffers);
            // Returning at all is the failure here, even with false, which would pass the file on
            // to OpenImageIO.
            ADD_FAILURE() << "read without a FileError";
        } catch (const FileError& error) {
            EXPECT_NE(std::string(error.what()).find("cannot read '" + path + "': "), std::string::npos)
                << error.what();
        }
        // The strips have to be checked against the file's size before Start, so the receiver
        // never sees a picture that cannot be completed.
        EXPECT_EQ(recorder.starts, 0);
    }
}

// Truncates the file it reads from when the reading starts, as if another program did.
class TruncatingRecorder final : public RowReceiver {
public:
    TruncatingRecorder(std::string path, off_t keep) : path_(std::move(path)), keep_(keep) {}
    // Start comes once the entries have been accepted and before the rows are delivered, so the
    // file shrinks after the reader has checked its size.
    void Start(const Picture&) override { ASSERT_EQ(truncate(path_.c_str(), keep_), 0); }
    void Rows(std::int32_t, const Picture&) override { ++bands; }
    int bands = 0;

private:
    std::string path_;
    off_t keep_;
};

class ThrowingRecorder final : public RowReceiver {
public:
    void Start(const Picture&) override {}
    // Stands for a receiver that fails in the middle of a read. Its exception has to reach the
    // caller unchanged, with the file closed on the way.
    void Rows(std::int32_t, const Picture&) override { throw std::runtime_error("receiver failed"); }
};

TEST(DirectTiff, AFileThatEndsOnceTakenIsAnErrorAndTheFileIsClosed) {
    Scratch scratch;
    const std::string path = scratch / "shrinking.tif";
    // 2000 x 300 8-bit RGB: 6000 bytes a row; cut half-way through the second band, which finds the end.
    PutFile(path, BuildTiff({.name = "large", .width = 2000, .height = 300, .rowsPerStrip = 7, .ifdFirst = true}));
    // Counting opens a descriptor of its own for the folder it lists. It is in each count alike,
    // so comparing two counts is still exact.
    const std::size_t descriptors = OpenDescriptors();
    const std::size_t bandRows = kCachedBandBytes / 6000;
    // Two full bands have to fit into the 300 rows, so that the cut at one and a half bands really
    // falls inside the second.
    ASSERT_LT(2 * bandRows, 300u);
    // The strips start at byte 472, after an IFD of 464 bytes that this sum leaves out. That is
    // less than a tenth of a row of 6000 bytes, so the cut still falls well inside the second
    // band.
    TruncatingRecorder recorder(path, static_cast<off_t>(8 + 6000 * (bandRows + bandRows / 2)));
    ReadBuffers buffers;
    try {
        ReadTiffRows(path, "'shrinking.tif'", recorder, buffers);
        ADD_FAILURE() << "no error";
    } catch (const FileError& error) {
        EXPECT_STREQ(error.what(), "cannot read 'shrinking.tif': the file ends before its last row");
    }
    // The first band was whole and was delivered before the end of the file was found; the broken
    // second one must not be.
    EXPECT_EQ(recorder.bands, 1);
    EXPECT_EQ(OpenDescriptors(), descriptors);

    // The earlier file has been truncated, so a complete one takes its place for the receiver that
    // throws.
    PutFile(path, BuildTiff({.name = "small"}));
    ThrowingRecorder throwing;
    EXPECT_THROW(ReadTiffRows(path, "'shrinking.tif'", throwing, buffers), std::runtime_error);
    EXPECT_EQ(OpenDescriptors(), descriptors);
}

// ---- Targa ----

// The Targa file zqhost's own writer makes of `picture`, the same whether it takes the rows band
// by band or, as the picture keeps them, in one go.
std::vector<std::uint8_t> WriteOurTarga(const std::string& path, const Picture& picture, bool withAlpha) {
    // The file has to exist first: WriteTargaRows does not create one, as the missing file case
    // further down shows.
    PutFile(path, {});
    WriteBuffers buffers;
    // The last argument offers the picture's own bytes, which lets the writer take them in one go.
    // The second call leaves it out and gets its rows through CopyingRows.
    WriteTargaRows(path, path, ShapeOf(picture), withAlpha, CopyingRows(picture), buffers, picture.bytes.data());
    const std::vector<std::uint8_t> inOneGo = FileBytes(path);
    WriteTargaRows(path, path, ShapeOf(picture), withAlpha, CopyingRows(picture), buffers);
    const std::vector<std::uint8_t> inBands = FileBytes(path);
    EXPECT_EQ(inOneGo, inBands);
    return inBands;
}

// The Targa file zqhost's OpenImageIO writer makes of `picture`.
std::vector<std::uint8_t> WriteOiioTarga(const std::string& path, const Picture& picture, bool withAlpha) {
    const int channels = withAlpha ? 4 : 3;
    OIIO::ImageSpec spec(picture.width, picture.height, channels, OIIO::TypeDesc::UINT8);
    spec.alpha_channel = withAlpha ? 3 : -1;
    if (withAlpha) spec.attribute("oiio:UnassociatedAlpha", 1);
    // Linear colours and the date are passed on only when the picture has them, since both end up
    // in the Targa file and are compared byte by byte.
    if (picture.linear) spec.attribute("oiio:ColorSpace", "Linear");
    if (!picture.dateTime.empty()) spec.attribute("DateTime", picture.dateTime);
    std::vector<std::uint8_t> samples;
    PictureToFileChannels(picture, channels, samples);
    auto output = OIIO::ImageOutput::create(path);
    EXPECT_TRUE(output && output->open(path, spec)) << OIIO::geterror();
    EXPECT_TRUE(output->write_image(OIIO::TypeDesc::UINT8, samples.data())) << output->geterror();
    EXPECT_TRUE(output->close());
    return FileBytes(path);
}

// OpenImageIO's Targa as this writer lays it out: rows top-down (origin bit set), and no version
// of the writing library in the extension area.
std::vector<std::uint8_t> AsWrittenHere(std::vector<std::uint8_t> bytes, const Picture& picture, bool withAlpha) {
    const std::size_t rowBytes = static_cast<std::size_t>(picture.width) * (withAlpha ? 4 : 3);
    // A file too short for the 18-byte header, the rows and the 26-byte footer is returned as it
    // is. The comparison then reports it, and nothing here reads past its end.
    if (bytes.size() < 18 + rowBytes * picture.height + 26) return bytes;
    // Bit 0x20 of the image descriptor, the header's last byte, says that the first row stored is
    // the top one.
    bytes[17] |= 0x20;
    std::vector<std::uint8_t> flipped(bytes.begin() + 18, bytes.begin() + 18 + rowBytes * picture.height);
    for (int y = 0; y < picture.height; ++y) {
        // Row y takes the stored row height - 1 - y, so with 5 rows row 0 comes from row 4. The
        // source is a copy because the rows are written back over the same bytes.
        std::copy_n(flipped.begin() + rowBytes * (picture.height - 1 - y), rowBytes, bytes.begin() + 18 + rowBytes * y);
    }
    const std::size_t footer = bytes.size() - 26;
    // The footer begins with the extension area's offset, four bytes with the lowest first.
    const std::size_t extension = bytes[footer] | bytes[footer + 1] << 8 | bytes[footer + 2] << 16 |
                                  static_cast<std::size_t>(bytes[footer + 3]) << 24;
    // Bytes 467 to 469 of the extension area hold the version of the writing software, which
    // changes with the OpenImageIO installed. They are cleared only if they lie before the footer.
    if (extension + 470 <= footer) std::fill_n(bytes.begin() + extension + 467, 3, 0);
    return bytes;
}

void ExpectTargaAsOiioWritesIt(const Scratch& scratch, const Picture& picture, bool withAlpha) {
    const std::string ours = scratch / "ours.tga";
    const std::string theirs = scratch / "theirs.tga";
    const auto ourBytes = WriteOurTarga(ours, picture, withAlpha);
    const auto expected = AsWrittenHere(WriteOiioTarga(theirs, picture, withAlpha), picture, withAlpha);
    // Has to stop the function when the sizes differ, because the loop below indexes both files by
    // the expected size.
    ASSERT_EQ(ourBytes.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(ourBytes[i], expected[i]) << "first difference at byte " << i << " of " << expected.size();
    }
}

TEST(DirectTarga, FilesAreOpenImageIoTargaFilesWithRowsTopDown) {
    struct Case {
        const char* name;
        int width;
        int height;
        bool withAlpha;
        const char* dateTime;
        bool linear = false;
    };
    const Case cases[] = {
        {"alpha, a date", 7, 5, true, "2021:03:04 05:06:07"},
        {"no alpha, a date", 13, 3, false, "1999:12:31 23:59:59"},
        {"one pixel, no date", 1, 1, true, ""},
        {"no alpha, no date", 5, 2, false, ""},
        {"linear colours", 6, 2, true, "2021:03:04 05:06:07", true},
        {"several bands with alpha", 301, 1200, true, "2030:01:01 00:00:00"},
        {"several bands without alpha", 1001, 700, false, "2030:01:01 00:00:00"},
    };
    Scratch scratch;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Picture picture = PatternPicture(c.width, c.height, c.dateTime);
        picture.linear = c.linear;
        ExpectTargaAsOiioWritesIt(scratch, picture, c.withAlpha);
    }
}

TEST(DirectTarga, DatesAreStoredAsOpenImageIoStoresThem) {
    // Well-formed, malformed and out-of-range dates together. No expected result is listed, since
    // OpenImageIO's own file supplies it. The cases include numbers on either side of the 32-bit
    // limits, signs, hexadecimal digits, odd separators and text after the seconds.
    const char* dates[] = {
        "2021:03:04 05:06:07",
        "",
        "bogus",
        "2021:03:04",
        "2021:13:40 25:61:99",
        "99999:1:2 3:4:5",
        "-1:-2:3 4:5:6",
        " 2021:03:04 05:06:07",
        "2021:03:04T05:06:07",
        "2021:03:04  05:06:07",
        "2021:3:4 5:6:7xyz",
        "2021 :03:04 05:06:07",
        "99999999999:1:2 3:4:5",
        "-2147483649:1:2 3:4:5",
        "2147483648:1:2 3:4:5",
        "+7:1:2 3:4:5",
        "+7:0x1:08 3:4:5",
        "2021:1:2 3:4:-",
        "2021:1:2 3:4:0x5",
        " - 1:1:2 3:4:5",
        "2021:1:2:3:4:5",
        "2021::1:2 3:4:5",
        "2021:1:2 3:4:5.9",
        "2021:1:2\t3:4:5",
        "2021:1:2-3:4:5",
        "2021:03:04 05:06",
    };
    Scratch scratch;
    for (const char* date : dates) {
        SCOPED_TRACE(std::string("date '") + date + "'");
        ExpectTargaAsOiioWritesIt(scratch, PatternPicture(2, 2, date), true);
    }
}

TEST(DirectTarga, OpenImageIoReadsBackThePictureWithStraightAlphaAndItsDate) {
    Scratch scratch;
    const Picture picture = PatternPicture(9, 4, "2022:08:09 10:11:12");
    for (const bool withAlpha : {true, false}) {
        SCOPED_TRACE(withAlpha ? "alpha" : "no alpha");
        const std::string path = scratch / "back.tga";
        WriteOurTarga(path, picture, withAlpha);
        Picture expected = picture;
        if (!withAlpha) {
            // The file without alpha has nothing to read it from, so the picture comes back
            // opaque. Alpha is the fourth byte of each pixel.
            for (std::size_t i = 3; i < expected.bytes.size(); i += 4) expected.bytes[i] = 255;
        }
        const Picture read = OiioPicture(path);
        EXPECT_EQ(read.type, SampleType::UInt8);
        EXPECT_EQ(read.dateTime, picture.dateTime);
        EXPECT_TRUE(read.bytes == expected.bytes);
    }
}

TEST(DirectTarga, WhatCannotBeWrittenIsAFileError) {
    struct Case {
        const char* name;
        std::string file;  // "" for a fresh file in the scratch folder
        int width;
        int height;
        bool withAlpha;
        std::string message;  // after "cannot write 'NAME': "
    };
    // The first three cases fail in the system call and carry its error text; the others are
    // refused for their size alone. A side of 65535 is allowed, but 65535 x 16385 at 4 bytes a
    // pixel is 4295163900 bytes, more than the 4294967296 of 4 GiB.
    const Case cases[] = {
        {"a missing file", "missing", 4, 4, true, "No such file or directory"},
        {"a folder", ".", 4, 4, true, "Is a directory"},
        {"a full disk", "/dev/full", 4, 4, false, "No space left on device"},
        {"too wide", "", 65536, 1, true, "TGA image resolution maximum is 65535, you asked for 65536 x 1"},
        {"too high", "", 1, 70000, false, "TGA image resolution maximum is 65535, you asked for 1 x 70000"},
        {"empty", "", 0, 0, true, "Image resolution must be at least 1x1, you asked for 0 x 0"},
        {"no rows", "", 4, 0, true, "Image resolution must be at least 1x1, you asked for 4 x 0"},
        {"beyond 4 GiB of pixels", "", 65535, 16385, true,
         "a Targa file holds at most 4 GiB of pixels, you asked for 65535 x 16385 with alpha"},
        // 4 bytes short of 4 GiB of pixels, which the header's 18 bytes take past it.
        {"beyond 4 GiB with the header", "", 32767, 32769, true,
         "a Targa file holds at most 4 GiB of pixels, you asked for 32767 x 32769 with alpha"},
    };
    Scratch scratch;
    const Picture small = PatternPicture(4, 4, "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty name means a fresh file, a name starting with '/' is used as it stands, and
        // others are looked up in the scratch folder.
        const std::string path = c.file.empty()          ? scratch / "out.tga"
                                 : c.file.front() == '/' ? c.file
                                                         : scratch / c.file;
        if (c.file.empty()) PutFile(path, {1, 2, 3});
        Picture shape = ShapeOf(small);
        // Only the stated size changes and no pixels are allocated for it, so sizes of several GiB
        // cost the test no memory.
        shape.width = c.width;
        shape.height = c.height;
        int fills = 0;
        WriteBuffers buffers;
        const std::size_t descriptors = OpenDescriptors();
        try {
            WriteTargaRows(path, "out.tga", shape, c.withAlpha, CopyingRows(small, &fills), buffers);
            ADD_FAILURE() << "no error";
        } catch (const FileError& error) {
            EXPECT_EQ(std::string(error.what()), "cannot write 'out.tga': " + c.message);
        }
        EXPECT_EQ(OpenDescriptors(), descriptors);
        if (c.file.empty()) {
            EXPECT_EQ(fills, 0);
            // The three bytes put there beforehand have to survive: a picture refused for its size
            // must be refused before the file is emptied or a row is asked for.
            EXPECT_EQ(FileBytes(path), (std::vector<std::uint8_t>{1, 2, 3}));
        }
    }
}

TEST(DirectTarga, AFailingFillLeavesNoFileOpen) {
    Scratch scratch;
    const std::string path = scratch / "out.tga";
    PutFile(path, {});
    const std::size_t descriptors = OpenDescriptors();
    WriteBuffers buffers;
    // Throws when asked for rows, by which time the file may already be open. The exception has to
    // come through and the descriptor be given back.
    const RowFiller failing = [](std::int32_t, Picture&) { throw std::runtime_error("no rows"); };
    EXPECT_THROW(WriteTargaRows(path, path, ShapeOf(PatternPicture(3, 3, "")), true, failing, buffers),
                 std::runtime_error);
    EXPECT_EQ(OpenDescriptors(), descriptors);
}

TEST(DirectTarga, NamesAndPicturesItWrites) {
    struct Case {
        const char* name;
        SampleType type;
        bool targa;
        bool written;
    };
    const Case cases[] = {
        {"out.tga", SampleType::UInt8, true, true},        {"OUT.TGA", SampleType::UInt8, true, true},
        {"dir.x/out.Tpic", SampleType::UInt8, true, true}, {"out.tga", SampleType::UInt16, true, false},
        {"out.tga", SampleType::Float, true, false},       {"out.png", SampleType::UInt8, false, false},
        {"tga", SampleType::UInt8, false, false},          {"out.tga.png", SampleType::UInt8, false, false},
        {"out.targa", SampleType::UInt8, false, false},    {"seq.%04d.tga", SampleType::UInt8, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Picture shape;
        shape.type = c.type;
        // The name alone decides this, without regard to case. A bare "tga" has no extension and
        // ".targa" is not one of those accepted. WritesTarga also wants 8-bit samples, so the same
        // name gives false for a 16-bit or float picture.
        EXPECT_EQ(IsTargaName(c.name), c.targa);
        EXPECT_EQ(WritesTarga(c.name, shape), c.written);
    }
}

// ---- Uncompressed TIFF written here ----

void WriteOurTiff(const std::string& path, const Picture& picture, bool withAlpha) {
    PutFile(path, {});
    WriteBuffers buffers;
    WriteTiffRows(path, path, ShapeOf(picture), withAlpha, CopyingRows(picture), buffers);
}

TEST(DirectTiffWriter, FilesReadBackThroughOpenImageIoAndZqhostsReaderAsWritten) {
    struct Case {
        const char* name;
        Picture picture;
        bool withAlpha;
    };
    const Case cases[] = {
        {"8-bit RGBA, dated", PatternPicture(13, 7, "2022:08:09 10:11:12"), true},
        {"8-bit RGB", PatternPicture(13, 7, "2022:08:09 10:11:12"), false},
        {"16-bit RGBA, undated", PatternPicture16(9, 11), true},
        {"16-bit RGB", PatternPicture16(9, 11), false},
        {"one pixel", PatternPicture(1, 1, "2000:01:01 00:00:00"), true},
        {"many strips and bands", PatternPicture(1500, 400, "2001:02:03 04:05:06"), true},
        {"a date no one parses", PatternPicture(3, 3, "yesterday"), true},
    };
    Scratch scratch;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = scratch / "ours.tif";
        WriteOurTiff(path, c.picture, c.withAlpha);
        const Picture read = OiioPicture(path);
        EXPECT_EQ(read.type, c.picture.type);
        if (!c.picture.dateTime.empty()) {
            // Checked only for dated pictures. "yesterday" shows that the text is stored as given,
            // without having to parse as a date.
            EXPECT_EQ(read.dateTime, c.picture.dateTime);
        }
        // Without alpha in the file, the picture read back is expected to be the original made
        // opaque.
        EXPECT_TRUE(read.bytes == (c.withAlpha ? c.picture : Opaque(c.picture)).bytes);
        auto input = OIIO::ImageInput::open(path);
        ASSERT_TRUE(input);
        EXPECT_EQ(input->spec().get_string_attribute("compression"), "none");
        // Closes the loop: what this writer makes has to count as plain for zqhost's own reader,
        // and both readers have to agree on it.
        ExpectReadAsOiioReads(path);
    }
}

TEST(DirectTiffWriter, WritesOnlyUncompressedSamplesItKeepsExactly) {
    Picture shape(4, 4, SampleType::UInt8);
    shape.compression = "none";
    EXPECT_TRUE(WritesTiff("a.tif", shape, FileDepth::UInt8));
    EXPECT_TRUE(WritesTiff("d/A.TIFF", shape, FileDepth::UInt8));
    EXPECT_FALSE(WritesTiff("a.tx", shape, FileDepth::UInt8));
    // The depth asked for has to equal the picture's own sample type. An 8-bit picture for a
    // 16-bit file would need converting, so this writer turns it down, as it does 16-bit samples
    // for a half-float file.
    EXPECT_FALSE(WritesTiff("a.tif", shape, FileDepth::UInt16));
    shape.type = SampleType::UInt16;
    EXPECT_TRUE(WritesTiff("a.tif", shape, FileDepth::UInt16));
    EXPECT_FALSE(WritesTiff("a.tif", shape, FileDepth::Half));
    for (const char* compression : {"zip", "lzw", "packbits", ""}) {
        shape.compression = compression;
        EXPECT_FALSE(WritesTiff("a.tif", shape, FileDepth::UInt16)) << compression;
    }
    Picture huge = ShapeOf(shape);
    huge.compression = "none";
    huge.width = 40000;
    huge.height = 20000;  // 6.4 GB of 16-bit RGBA: beyond a classic TIFF's offsets
    EXPECT_FALSE(WritesTiff("a.tif", huge, FileDepth::UInt16));
}

TEST(DirectTiffWriter, AFullDiskIsAFileError) {
    const Picture picture = PatternPicture(300, 300, "");
    WriteBuffers buffers;
    try {
        // Path and name are separate arguments: the first is opened and the second appears in the
        // message, so the error speaks of 'full.tif' although /dev/full was written to.
        WriteTiffRows("/dev/full", "full.tif", ShapeOf(picture), true, CopyingRows(picture), buffers);
        ADD_FAILURE() << "no error";
    } catch (const FileError& error) {
        EXPECT_STREQ(error.what(), "cannot write 'full.tif': No space left on device");
    }
}

}  // namespace
}  // namespace zqhost

// zqhost's own PNG reader and writer against OpenImageIO: every file the reader takes gives
// exactly what OpenImageIO's reading gives, every file it does not take is left untouched for
// OpenImageIO, and every file written reads back through OpenImageIO as the picture written,
// with the same bytes on any number of threads.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/zqhost/image_files/direct_files_support.h"
#include "tests/zqhost/png_chunks.h"
#include "tools/zqhost/image_files/formats/png_files.h"

namespace zqhost {
namespace {

using namespace direct_test;

// ---- Files made with libpng, as any program might write them ----

struct LibpngFile {
    // Shown through SCOPED_TRACE when a case fails; left empty where a test writes one fixed file
    // and has no table to tell apart.
    const char* name;
    int width;
    int height;
    int colourType;  // PNG_COLOR_TYPE_...
    // Bits of one sample, not of one pixel: 16-bit RGBA has 16 here and takes 8 bytes a pixel. For
    // a palette it also sets the number of entries, 1 << bits.
    int bits;
    // May be null. Run after the header and palette are set and before they are written, so it can
    // also replace the header, as the interlaced cases do.
    std::function<void(png_structp, png_infop)> setup;  // chunks beyond the header (and a palette)
};

// Sample bytes of a row as the file stores them, from the pattern.
std::vector<std::uint8_t> PackedRow(const LibpngFile& file, int y, int samples) {
    // Rounded up to whole bytes: 13 one-bit pixels give (13 + 7) / 8 = 2 bytes. The zero fill
    // matters, since samples below 8 bits are OR-ed in.
    std::vector<std::uint8_t> row((static_cast<std::size_t>(file.width) * samples * file.bits + 7) / 8);
    const int mask = file.bits >= 8 ? 0xFF : (1 << file.bits) - 1;
    for (int x = 0; x < file.width; ++x) {
        for (int c = 0; c < samples; ++c) {
            // Every depth asks for the same 16-bit pattern; an 8-bit sample keeps its low byte,
            // smaller ones the low bits the mask leaves.
            const std::uint32_t value = PatternSample(x, y, c, 16);
            const std::size_t i = static_cast<std::size_t>(x) * samples + c;
            if (file.bits == 16) {
                // PNG stores 16-bit samples with the high byte first.
                row[2 * i] = static_cast<std::uint8_t>(value >> 8);
                row[2 * i + 1] = static_cast<std::uint8_t>(value);
            } else if (file.bits == 8) {
                row[i] = static_cast<std::uint8_t>(value);
            } else {
                const std::size_t bit = i * file.bits;
                // The leftmost pixel goes in the highest bits. With 2 bits, sample 5 starts at bit
                // 10: byte 1, shifted left by 8 - 2 - 2 = 4.
                row[bit / 8] |= static_cast<std::uint8_t>((value & mask) << (8 - file.bits - bit % 8));
            }
        }
    }
    return row;
}

// A palette pixel is one sample, its index, whatever colours the palette holds. The default case
// stands for RGBA, the only other type the tables use.
int SamplesOf(int colourType) {
    switch (colourType) {
        case PNG_COLOR_TYPE_GRAY:
        case PNG_COLOR_TYPE_PALETTE:
            return 1;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            return 2;
        case PNG_COLOR_TYPE_RGB:
            return 3;
        default:
            return 4;
    }
}

// Writes the pattern as the PNG that `file` describes. False means that the file could not be
// opened or that libpng reported an error, which it does by jumping back to the setjmp below.
bool WriteLibpng(const std::string& path, const LibpngFile& file) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<std::vector<std::uint8_t>> rows;
    // Rows, pointers and palette are built before setjmp and not changed after it, so a jump back
    // finds them intact and they are still destroyed normally.
    for (int y = 0; y < file.height; ++y) rows.push_back(PackedRow(file, y, SamplesOf(file.colourType)));
    std::vector<png_bytep> pointers;
    for (auto& row : rows) pointers.push_back(row.data());
    std::vector<png_color> palette(256);
    for (int i = 0; i < 256; ++i) {
        // The casts wrap, so red for entry 40 is 280 - 256 = 24. Green differs in every entry, so
        // a wrong index shows as a wrong colour.
        palette[i] = {static_cast<png_byte>(i * 7), static_cast<png_byte>(255 - i), static_cast<png_byte>(i * 13)};
    }
    // A lambda, so that success and libpng's error jump both come out here and go on to the
    // clean-up below.
    const bool written = [&] {
        if (setjmp(png_jmpbuf(png)) != 0) return false;
        png_init_io(png, out);
        png_set_IHDR(png, info, file.width, file.height, file.bits, file.colourType, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        // The palette may hold no more entries than the depth can index: 16 for 4 bits, 2 for 1
        // bit.
        if (file.colourType == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, palette.data(), 1 << file.bits);
        if (file.setup) file.setup(png, info);
        png_write_info(png, info);
        // Asked of the header as it now stands, because the setup may have replaced the
        // PNG_INTERLACE_NONE given above.
        if (png_get_interlace_type(png, info) != PNG_INTERLACE_NONE) png_set_interlace_handling(png);
        png_write_image(png, pointers.data());
        // No info is passed, so no further metadata follows the pixels: what the setup added has
        // gone out with png_write_info, ahead of them.
        png_write_end(png, nullptr);
        return true;
    }();
    png_destroy_write_struct(&png, &info);
    std::fclose(out);
    return written;
}

using Setup = std::function<void(png_structp, png_infop)>;

Setup Gamma(double gamma) {
    return [gamma](png_structp png, png_infop info) { png_set_gAMA(png, info, gamma); };
}
// Seconds may be 60, which PNG allows for a leap second; the cases use it.
Setup Time(int year, int month, int day, int hour, int minute, int second) {
    return [=](png_structp png, png_infop info) {
        png_time time{static_cast<png_uint_16>(year), static_cast<png_byte>(month),  static_cast<png_byte>(day),
                      static_cast<png_byte>(hour),    static_cast<png_byte>(minute), static_cast<png_byte>(second)};
        png_set_tIME(png, info, &time);
    };
}
// Keeps the bare pointers until the file is written, so both strings must live that long; the
// callers pass literals. Without compression the text becomes a tEXt chunk.
Setup Text(const char* key, const char* value) {
    return [key, value](png_structp png, png_infop info) {
        png_text text{};
        text.compression = PNG_TEXT_COMPRESSION_NONE;
        text.key = const_cast<char*>(key);
        text.text = const_cast<char*>(value);
        png_set_text(png, info, &text, 1);
    };
}
// Serves both forms of tRNS: palettes use the alpha list, grey and RGB the single colour, for
// which `entries` is 0. Palette entries beyond the list are opaque.
Setup Transparency(int entries) {
    return [entries](png_structp png, png_infop info) {
        std::vector<png_byte> alpha(entries);
        // Falls by 3 an entry and wraps: entry 85 has alpha 0, entry 86 has -3, stored as 253. A
        // list of 200 entries thus covers opaque, partly and fully transparent ones.
        for (int i = 0; i < entries; ++i) alpha[i] = static_cast<png_byte>(255 - 3 * i);
        png_color_16 colour{0, 5, 5, 5, 5};
        png_set_tRNS(png, info, alpha.data(), entries, &colour);
    };
}
// Runs `a` before `b`, so where both set the same thing, `b` decides.
Setup Both(Setup a, Setup b) {
    return [a, b](png_structp png, png_infop info) {
        a(png, info);
        b(png, info);
    };
}

// Reads `path` with ReadPngRows and expects exactly what OpenImageIO gives, handed over once and
// in bands that follow each other.
void ExpectReadAsOiioReads(const std::string& path) {
    // The question and the reading are checked together: a file that IsDirectPng accepts must also
    // be read by ReadPngRows.
    EXPECT_TRUE(IsDirectPng(path, Quoted(path)));
    BandRecorder recorder;
    ReadBuffers buffers;
    EXPECT_TRUE(ReadPngRows(path, Quoted(path), recorder, buffers));
    ExpectRecordedAsOiioReads(recorder, path);
}

// Both functions must decline by returning false, without an exception, and before the recorder is
// started, so that another reader can still deliver the picture from its beginning.
void ExpectNotTaken(const std::string& path) {
    EXPECT_FALSE(IsDirectPng(path, Quoted(path)));
    BandRecorder recorder;
    ReadBuffers buffers;
    EXPECT_FALSE(ReadPngRows(path, Quoted(path), recorder, buffers));
    EXPECT_EQ(recorder.starts, 0);
}

TEST(DirectPng, EveryKindReadsAsOpenImageIoReadsIt) {
    // Widths such as 11 at 2 bits and 13 at 1 bit leave unused bits at the end of each row. Gammas
    // 1.004 and 1.006 lie on either side of the point where a gamma near 1 stops counting as
    // linear.
    const LibpngFile files[] = {
        {"8-bit grey", 7, 5, PNG_COLOR_TYPE_GRAY, 8, nullptr},
        {"16-bit grey", 7, 5, PNG_COLOR_TYPE_GRAY, 16, nullptr},
        {"8-bit grey and alpha", 6, 4, PNG_COLOR_TYPE_GRAY_ALPHA, 8, nullptr},
        {"16-bit grey and alpha", 6, 4, PNG_COLOR_TYPE_GRAY_ALPHA, 16, nullptr},
        {"8-bit RGB", 9, 3, PNG_COLOR_TYPE_RGB, 8, nullptr},
        {"16-bit RGB", 9, 3, PNG_COLOR_TYPE_RGB, 16, nullptr},
        {"8-bit RGBA", 5, 8, PNG_COLOR_TYPE_RGB_ALPHA, 8, nullptr},
        {"16-bit RGBA", 5, 8, PNG_COLOR_TYPE_RGB_ALPHA, 16, nullptr},
        {"8-bit palette", 11, 4, PNG_COLOR_TYPE_PALETTE, 8, nullptr},
        {"4-bit palette", 11, 4, PNG_COLOR_TYPE_PALETTE, 4, nullptr},
        {"1-bit palette", 13, 3, PNG_COLOR_TYPE_PALETTE, 1, nullptr},
        {"palette with transparency", 11, 4, PNG_COLOR_TYPE_PALETTE, 8, Transparency(200)},
        {"2-bit palette, transparency for some entries", 11, 4, PNG_COLOR_TYPE_PALETTE, 2, Transparency(2)},
        {"gamma 1: linear", 4, 4, PNG_COLOR_TYPE_RGB_ALPHA, 8, Gamma(1.0)},
        {"gamma 1.004: linear", 4, 4, PNG_COLOR_TYPE_RGB_ALPHA, 8, Gamma(1.004)},
        {"gamma 1/2.2", 4, 4, PNG_COLOR_TYPE_RGB, 16, Gamma(1 / 2.2)},
        {"gamma 1.006: not linear", 4, 4, PNG_COLOR_TYPE_RGB_ALPHA, 8, Gamma(1.006)},
        {"sRGB", 4, 4, PNG_COLOR_TYPE_RGB, 8, [](png_structp png, png_infop info) { png_set_sRGB(png, info, 0); }},
        {"a date and gamma 1", 3, 2, PNG_COLOR_TYPE_RGB_ALPHA, 16, Both(Time(2020, 12, 31, 23, 59, 60), Gamma(1.0))},
        {"a modification time", 3, 2, PNG_COLOR_TYPE_RGB_ALPHA, 8, Time(2021, 3, 4, 5, 6, 7)},
        {"text that is no metadata zqhost reads", 3, 2, PNG_COLOR_TYPE_RGB, 8, Text("Comment", "hello")},
        {"one pixel", 1, 1, PNG_COLOR_TYPE_RGB_ALPHA, 16, nullptr},
        {"many bands", 900, 300, PNG_COLOR_TYPE_RGB_ALPHA, 16, nullptr},
    };
    Scratch scratch;
    for (const auto& file : files) {
        SCOPED_TRACE(file.name);
        const std::string path = scratch / "file.png";
        // An assertion, because the path is shared by all cases: after a failed write the file of
        // the case before could be read and pass.
        ASSERT_TRUE(WriteLibpng(path, file));
        ExpectReadAsOiioReads(path);
    }
}

TEST(DirectPng, FilesOpenImageIoWritesReadAsItReadsThem) {
    Scratch scratch;
    for (const int channels : {1, 2, 3, 4}) {
        for (const OIIO::TypeDesc format : {OIIO::TypeDesc::UINT8, OIIO::TypeDesc::UINT16}) {
            SCOPED_TRACE(std::to_string(channels) + " channels, " + format.c_str());
            const std::string path = scratch / "oiio.png";
            OIIO::ImageSpec spec(17, 6, channels, format);
            // With 2 and 4 channels the last one is alpha. Marking it unassociated tells
            // OpenImageIO that the colours are not multiplied by alpha, so it does not divide them
            // before writing.
            if (channels % 2 == 0) {
                spec.alpha_channel = channels - 1;
                spec.attribute("oiio:UnassociatedAlpha", 1);
            }
            spec.attribute("DateTime", "2019:11:12 13:14:15");
            std::vector<float> pixels(static_cast<std::size_t>(17) * 6 * channels);
            for (std::size_t i = 0; i < pixels.size(); ++i) {
                // The pattern is taken as one long row and scaled to 0..1, the range OpenImageIO
                // maps onto the full range of either integer format.
                pixels[i] = static_cast<float>(PatternSample(static_cast<int>(i), 1, 0, 16)) / 65535.0f;
            }
            auto output = OIIO::ImageOutput::create(path);
            ASSERT_TRUE(output && output->open(path, spec)) << OIIO::geterror();
            ASSERT_TRUE(output->write_image(OIIO::TypeDesc::FLOAT, pixels.data()));
            // Closing finishes the file, so it has to succeed before anything reads the path.
            ASSERT_TRUE(output->close());
            ExpectReadAsOiioReads(path);
        }
    }
}

TEST(DirectPng, FilesWithAnythingMoreAreLeftToOpenImageIo) {
    // A second png_set_IHDR replaces the header WriteLibpng has set. Size, depth and colour type
    // must repeat those in the table, since the rows are packed from the table's values.
    const auto interlaced = [](png_structp png, png_infop info) {
        png_set_IHDR(png, info, 6, 4, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_ADAM7, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
    };
    const auto exif = [](png_structp png, png_infop info) {
        static png_byte exifBytes[] = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0};
        png_set_eXIf_1(png, info, sizeof exifBytes, exifBytes);
    };
    // Whether text matters depends on its key: a "Comment" is taken in the test above, while the
    // keys here are left to OpenImageIO. Transparency(0) gives just the one transparent colour.
    const LibpngFile files[] = {
        {"interlaced", 6, 4, PNG_COLOR_TYPE_RGB, 8, interlaced},
        {"4-bit grey", 6, 4, PNG_COLOR_TYPE_GRAY, 4, nullptr},
        {"1-bit grey", 9, 4, PNG_COLOR_TYPE_GRAY, 1, nullptr},
        {"grey with a transparent value", 6, 4, PNG_COLOR_TYPE_GRAY, 8, Transparency(0)},
        {"RGB with a transparent colour", 6, 4, PNG_COLOR_TYPE_RGB, 16, Transparency(0)},
        {"EXIF", 6, 4, PNG_COLOR_TYPE_RGB, 8, exif},
        {"a date in text", 6, 4, PNG_COLOR_TYPE_RGB, 8, Text("DateTime", "2001:01:01 00:00:00")},
        {"a colour space in text", 6, 4, PNG_COLOR_TYPE_RGB, 8, Text("oiio:ColorSpace", "Linear")},
        {"alpha kind in text", 6, 4, PNG_COLOR_TYPE_RGB_ALPHA, 8, Text("oiio:UnassociatedAlpha", "0")},
        {"a compression in text", 6, 4, PNG_COLOR_TYPE_RGB, 8, Text("compression", "lzw")},
        {"EXIF in text", 6, 4, PNG_COLOR_TYPE_RGB, 8, Text("Raw profile type exif", "exif\n 0\n")},
        {"XMP", 6, 4, PNG_COLOR_TYPE_RGB, 8, Text("XML:com.adobe.xmp", "<x/>")},
    };
    Scratch scratch;
    for (const auto& file : files) {
        SCOPED_TRACE(file.name);
        const std::string path = scratch / "file.png";
        ASSERT_TRUE(WriteLibpng(path, file));
        ExpectNotTaken(path);
    }
    // The content decides, not the name: without the PNG signature a file called .png is declined,
    // not reported as broken.
    PutFile(scratch / "tiff.png", {'I', 'I', 42, 0, 8, 0, 0, 0});
    ExpectNotTaken(scratch / "tiff.png");
    // A file that is not there is also declined without an exception.
    ExpectNotTaken(scratch / "missing.png");
}

using zqtest::Joined;
using zqtest::PngChunk;

// PNGs whose signature is right and whose chunks are not: each is refused as broken, never left
// to OpenImageIO (whose libpng prints a line of its own, and allocates what a chunk declares).
TEST(DirectPng, ABrokenPngIsAnErrorNeverLeftToOpenImageIo) {
    Scratch scratch;
    const std::string path = scratch / "file.png";
    ASSERT_TRUE(WriteLibpng(path, {"", 30, 20, PNG_COLOR_TYPE_RGB_ALPHA, 8, nullptr}));
    const std::vector<std::uint8_t> whole = FileBytes(path);
    // The signature takes 8 bytes and the header chunk 25: length 4, type 4, data 13, checksum 4.
    const std::vector<std::uint8_t> head(whole.begin(), whole.begin() + 33);  // signature and IHDR
    const std::vector<std::uint8_t> afterHead(whole.begin() + 33, whole.end());
    std::vector<std::uint8_t> badCrc = whole;
    // Bytes 29 to 32 hold the header's checksum, so its data stays valid and just the sum is
    // wrong.
    badCrc[30] ^= 0x01;
    // The header's 13 data bytes, after the signature (8), the chunk's length (4) and its type
    // (4).
    std::vector<std::uint8_t> ihdr(whole.begin() + 16, whole.begin() + 29);
    // Width and height take 4 bytes each, so byte 8 is the bit depth.
    ihdr[8] = 7;  // no such bit depth
    const std::vector<std::uint8_t> signature(whole.begin(), whole.begin() + 8);
    const std::vector<std::uint8_t> text{'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'x', 'x', 'x', 'x'};
    const std::vector<std::uint8_t> dateText{'D', 'a', 't', 'e', 'T', 'i', 'm', 'e', 0, '2', '0', '0', '1'};
    // A file left to OpenImageIO (a date in its text) whose chunk after the pixels lies.
    std::vector<std::uint8_t> laterLie = Joined({head, PngChunk("tEXt", dateText), afterHead});
    // An IEND chunk has no data and takes 12 bytes: length, type and checksum.
    laterLie.resize(laterLie.size() - 12);  // without IEND
    // The third argument is the length declared, here 2^31 - 1 for 12 bytes of data. That is the
    // most PNG allows; 0x80000000 in the table below is one more.
    laterLie = Joined({laterLie, PngChunk("tEXt", text, 0x7FFFFFFF)});
    // Interlaced, so left to OpenImageIO, with a flipped byte in its pixels' checksum.
    const auto interlaced = [](png_structp png, png_infop info) {
        png_set_IHDR(png, info, 30, 20, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_ADAM7, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
    };
    // Overwrites the first file, whose bytes are already held in `whole`.
    ASSERT_TRUE(WriteLibpng(path, {"", 30, 20, PNG_COLOR_TYPE_RGB, 8, interlaced}));
    std::vector<std::uint8_t> interlacedBadCrc = FileBytes(path);
    interlacedBadCrc[interlacedBadCrc.size() - 13] ^= 0x01;  // before IEND: the last pixel chunk's CRC
    const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> files{
        {"left to OpenImageIO, a bad CRC of its pixels", interlacedBadCrc},
        {"left to OpenImageIO, a bad CRC of its end",
         [&] {
             std::vector<std::uint8_t> bytes = Joined({head, PngChunk("tEXt", dateText), afterHead});
             // The file's last byte belongs to the checksum of IEND.
             bytes.back() ^= 0x01;
             return bytes;
         }()},
        {"a signature whose line ends were changed",
         [&] {
             std::vector<std::uint8_t> bytes = whole;
             // Drops the carriage return from the signature, as a transfer that turns CR LF into
             // LF does. The first four bytes still say PNG, so the file counts as a damaged PNG
             // and not as some other format.
             bytes.erase(bytes.begin() + 4);
             return bytes;
         }()},
        {"a bad CRC of the header", badCrc},
        {"an invalid header", Joined({signature, PngChunk("IHDR", ihdr), afterHead})},
        {"no pixel data", Joined({head, PngChunk("IEND", {})})},
        {"cut after the signature", signature},
        {"cut after the header", head},
        {"cut inside the header", std::vector<std::uint8_t>(whole.begin(), whole.begin() + 14)},
        {"a text chunk declaring 2 GB", Joined({head, PngChunk("tEXt", text, 0x7FFFFFFF)})},
        {"a chunk longer than a chunk may be", Joined({head, PngChunk("tEXt", text, 0x80000000)})},
        {"left to OpenImageIO, a chunk after its pixels declaring 2 GB", laterLie},
    };
    for (const auto& [title, bytes] : files) {
        SCOPED_TRACE(title);
        PutFile(path, bytes);
        // The question alone must already throw. If it answered false, the caller would pass the
        // broken file on to OpenImageIO.
        EXPECT_THROW(IsDirectPng(path, "'file.png'"), FileError);
        BandRecorder recorder;
        ReadBuffers buffers;
        EXPECT_THROW(ReadPngRows(path, "'file.png'", recorder, buffers), FileError);
        // The fault has to be found before the picture is started, so no part of a broken file
        // reaches the receiver.
        EXPECT_EQ(recorder.starts, 0);
    }
    // The same file without the lie is sound, and left to OpenImageIO.
    PutFile(path, Joined({head, PngChunk("tEXt", dateText), afterHead}));
    ExpectNotTaken(path);
}

// Two kinds of damage, found at different points: a cut shows in the chunk lengths, so IsDirectPng
// already throws, while a changed pixel byte shows only once the pixels are read.
TEST(DirectPng, AFileWhosePixelsAreBrokenOnceTakenIsAnError) {
    Scratch scratch;
    const std::string path = scratch / "broken.png";
    ASSERT_TRUE(WriteLibpng(path, {"", 300, 200, PNG_COLOR_TYPE_RGB_ALPHA, 8, nullptr}));
    std::vector<std::uint8_t> bytes = FileBytes(path);
    const std::vector<std::uint8_t> whole = bytes;
    bytes.resize(bytes.size() / 2);
    PutFile(path, bytes);
    BandRecorder recorder;
    ReadBuffers buffers;
    // Cut inside its pixels: the chunk that holds them declares more than is left.
    EXPECT_THROW(IsDirectPng(path, Quoted(path)), FileError);
    EXPECT_THROW(ReadPngRows(path, "'broken.png'", recorder, buffers), FileError);
    // A flipped byte inside the pixels: their chunk's checksum no longer matches.
    bytes = whole;
    // Flips a single bit, which a CRC-32 is certain to catch, and leaves the file's length as it
    // was.
    bytes[bytes.size() / 2] ^= 0x40;
    PutFile(path, bytes);
    // The chunks still fit the file, so it is taken: for such files the pixels' checksum is left
    // to ReadPngRows. Files left to OpenImageIO differ, as the test above expects IsDirectPng to
    // throw for them.
    ASSERT_TRUE(IsDirectPng(path, Quoted(path)));
    EXPECT_THROW(ReadPngRows(path, "'broken.png'", recorder, buffers), FileError);
}

// ---- Files written here ----

// `whole`: the rows given whole rather than filled band by band. `pieces`: deflated in pieces
// however small the picture, as only large ones are.
std::vector<std::uint8_t> WriteOurPng(const std::string& path, const Picture& picture, bool withAlpha, unsigned threads,
                                      bool whole, bool pieces = false) {
    // Each write starts from an empty file, so bytes of an earlier, longer picture at the same
    // path cannot end up in the result.
    PutFile(path, {});
    WriteBuffers buffers;
    // The row source is passed in both modes; a null pointer means that the rows come from it
    // alone. A limit of 0 bytes puts every picture over the size from which deflating in pieces
    // begins.
    WritePngRows(path, path, ShapeOf(picture), withAlpha, CopyingRows(picture), buffers,
                 whole ? picture.bytes.data() : nullptr, threads, pieces ? 0 : kPngWholeStreamBytes);
    return FileBytes(path);
}

// Every chunk of `png` whole, with the CRC of its type and data, and the last one IEND: libpng
// and OpenImageIO skip the CRCs of some chunks (IEND's among them), strict readers do not.
void ExpectEveryChunkChecksummed(const std::vector<std::uint8_t>& png) {
    ASSERT_GE(png.size(), 8u);
    std::string last;
    std::size_t at = 8;
    // A chunk takes at least 12 bytes. Fewer left over end the loop and are caught by the size
    // check after it.
    while (at + 12 <= png.size()) {
        // The first byte is widened before the shift: as an int, a value of 128 or more shifted by
        // 24 would not fit.
        const std::size_t length =
            (std::size_t{png[at]} << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
        // Has to come before the checksum is computed and read, both of which trust the length.
        ASSERT_LE(at + 12 + length, png.size()) << "a chunk past the end at " << at;
        last.assign(reinterpret_cast<const char*>(&png[at + 4]), 4);
        // The checksum covers the 4 bytes of the type and the data, but not the length field.
        const uLong crc = crc32(0, &png[at + 4], static_cast<uInt>(4 + length));
        const std::size_t end = at + 8 + length;
        const std::uint32_t stored =
            (std::uint32_t{png[end]} << 24) | (png[end + 1] << 16) | (png[end + 2] << 8) | std::uint32_t{png[end + 3]};
        EXPECT_EQ(stored, static_cast<std::uint32_t>(crc)) << "chunk " << last << " at " << at;
        at = end + 4;
    }
    EXPECT_EQ(at, png.size());
    EXPECT_EQ(last, "IEND");
}

// The one-thread file is the reference: every other thread count must give identical bytes, and
// the picture is then read back through OpenImageIO and through zqhost's own reader.
TEST(DirectPng, WrittenFilesReadBackThroughOpenImageIoAsWrittenOnAnyNumberOfThreads) {
    struct Case {
        const char* name;
        Picture picture;
        bool withAlpha;
    };
    Picture linear = PatternPicture(40, 30, "2024:02:29 23:59:60");
    linear.linear = true;
    Picture undated = PatternPicture16(7, 3);
    const Case cases[] = {
        {"8-bit RGBA", PatternPicture(33, 21, "2022:08:09 10:11:12"), true},
        {"8-bit RGB", PatternPicture(33, 21, "2022:08:09 10:11:12"), false},
        {"16-bit RGBA", PatternPicture16(19, 40), true},
        {"16-bit RGB", PatternPicture16(19, 40), false},
        {"linear, a leap second", linear, true},
        {"one pixel", PatternPicture(1, 1, ""), true},
        {"many pieces", PatternPicture(1000, 700, "1999:12:31 23:59:59"), true},
        {"one tall column", PatternPicture(1, 5000, ""), false},
        {"an undated 16-bit picture", undated, true},
    };
    Scratch scratch;
    for (const auto& c : cases) {
        // Whole and in pieces may give different files, so bytes are compared only within one of
        // the two.
        for (const bool pieces : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (pieces ? ", in pieces" : ", whole"));
            const std::string path = scratch / "ours.png";
            const auto once = WriteOurPng(path, c.picture, c.withAlpha, 1, false, pieces);
            ExpectEveryChunkChecksummed(once);
            // 2 and 8 threads get the rows whole, 3 threads get them band by band like the
            // reference, so the comparison also shows that the way rows are handed over does not
            // change the file.
            for (const unsigned threads : {2u, 3u, 8u}) {
                EXPECT_TRUE(WriteOurPng(path, c.picture, c.withAlpha, threads, threads % 2 == 0, pieces) == once)
                    << threads;
            }
            // A file written without alpha cannot return the picture's own, so the reading is
            // compared with an opaque copy.
            const Picture expected = c.withAlpha ? c.picture : Opaque(c.picture);
            const Picture read = OiioPicture(path);
            EXPECT_EQ(read.type, c.picture.type);
            EXPECT_EQ(read.linear, c.picture.linear);
            // For an undated picture nothing is asked of the date read back.
            if (!c.picture.dateTime.empty()) {
                EXPECT_EQ(read.dateTime, c.picture.dateTime);
            }
            EXPECT_TRUE(read.bytes == expected.bytes);
            ExpectReadAsOiioReads(path);
        }
    }
}

// FLEVEL of the zlib stream: 0 for deflate levels 0 and 1, 1 for 2-5, 2 for 6, 3 for 7-9.
int LevelClass(const std::vector<std::uint8_t>& png) {
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::size_t length =
            (std::size_t{png[at]} << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
        // The chunk's data starts at 8 with the zlib header, whose second byte holds FLEVEL in its
        // top two bits: 0x9C >> 6 is 2. The first IDAT is enough, since the stream begins there.
        if (std::memcmp(&png[at + 4], "IDAT", 4) == 0) return png[at + 9] >> 6;
        at += 12 + length;
    }
    // Matches no level class, so a file without pixel data fails the comparison.
    return -1;
}

TEST(DirectPng, TheLevelIsTheCompressions) {
    Scratch scratch;
    const std::string path = scratch / "level.png";
    Picture picture = PatternPicture(300, 200, "");
    // Empty until the "zip:0" case has run, so dropping that case from the list fails the test
    // instead of comparing with nothing.
    std::optional<std::size_t> storedBytes;
    for (const auto& [compression, levelClass] : std::vector<std::pair<std::string, int>>{
             {"", 2}, {"zip", 2}, {"zip:0", 0}, {"zip:1", 0}, {"zip:4", 1}, {"zip:6", 2}, {"zip:9", 3}}) {
        SCOPED_TRACE(compression);
        picture.compression = compression;
        const auto bytes = WriteOurPng(path, picture, true, 4, true);
        EXPECT_EQ(LevelClass(bytes), levelClass);
        if (compression == "zip:0") storedBytes = bytes.size();
        EXPECT_TRUE(OiioPicture(path).bytes == picture.bytes);
    }
    ASSERT_TRUE(storedBytes);
    // Stored, the 300 x 200 RGBA picture needs its 240000 bytes plus a filter byte for each of the
    // 200 rows and the framing, so the file must be larger.
    EXPECT_GT(*storedBytes, picture.bytes.size()) << "level 0 stores the rows as they are";
}

TEST(DirectPng, WhatCannotBeWrittenIsAFileError) {
    Scratch scratch;
    WriteBuffers buffers;
    // PNG has no picture of zero width or height.
    const Picture empty(0, 0, SampleType::UInt8);
    EXPECT_THROW(WritePngRows(scratch / "empty.png", "empty.png", empty, true, CopyingRows(empty), buffers, nullptr, 2),
                 FileError);
    const Picture picture = PatternPicture(4, 4, "");
    // The folder does not exist, so the file cannot be created.
    EXPECT_THROW(
        WritePngRows(scratch / "no-folder/x.png", "x.png", picture, true, CopyingRows(picture), buffers, nullptr, 2),
        FileError);
}

// Two conditions are checked: the path ends in .png, in either case, and the file's depth equals
// that of the samples, so neither widening nor narrowing is accepted.
TEST(DirectPng, WritesOnlyWhatItKeepsExactly) {
    Picture shape(4, 4, SampleType::UInt8);
    EXPECT_TRUE(WritesPng("a.png", shape, FileDepth::UInt8));
    // The extension is sought in the last part of the path: a dot in a folder's name does not hide
    // it, and ".png" on a folder, as in "x.png/a" below, does not count.
    EXPECT_TRUE(WritesPng("dir.x/A.PNG", shape, FileDepth::UInt8));
    EXPECT_FALSE(WritesPng("a.png", shape, FileDepth::UInt16));
    EXPECT_FALSE(WritesPng("a.tga", shape, FileDepth::UInt8));
    EXPECT_FALSE(WritesPng("png", shape, FileDepth::UInt8));
    EXPECT_FALSE(WritesPng("x.png/a", shape, FileDepth::UInt8));
    shape.type = SampleType::UInt16;
    EXPECT_TRUE(WritesPng("a.png", shape, FileDepth::UInt16));
    EXPECT_FALSE(WritesPng("a.png", shape, FileDepth::UInt8));
    shape.type = SampleType::Float;
    // PNG stores only integer samples, so float is refused even when the depths agree.
    EXPECT_FALSE(WritesPng("a.png", shape, FileDepth::Float));
}

}  // namespace
}  // namespace zqhost

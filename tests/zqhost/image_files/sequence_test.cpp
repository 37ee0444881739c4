// Frame-number patterns and frame ranges: only the frame number is ever formatted into a
// user's name, and every other '%' is either "%%" or refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "tools/zqhost/image_files/sequence.h"

namespace zqhost {
namespace {

// Checks the parsing of frame-number patterns and frame ranges, and the search of a folder for a
// sequence's frames. FramePattern::Parse gives either a pattern or nothing plus an error text; a
// parsed pattern then turns frames into names with NameOf and names back into frames with FrameOf.
// ListSequenceFrames is run on real files in a TemporaryFolder. Most tests walk a table of inputs
// and add the input to a failure's text.
struct NameCase {
    const char* pattern;
    std::int64_t frame;
    const char* name;
};

TEST(ZqhostFramePattern, FormatsOnlyTheFrameNumberIntoTheName) {
    // The width is a minimum: %04d pads 7 to "0007" but leaves 12345 whole. "%%" collapses to one
    // '%', so "%%d" comes out as the literal text "%d" and is not a directive. A name with no
    // directive is the same for each frame.
    const NameCase cases[] = {
        {"plate.%04d.exr", 7, "plate.0007.exr"},
        {"plate.%04d.exr", 12345, "plate.12345.exr"},
        {"plate.%d.png", 0, "plate.0.png"},
        {"plate.%d.png", 999999999, "plate.999999999.png"},
        {"%09d", 42, "000000042"},
        {"%01d.tif", 5, "5.tif"},
        {"100%%/shot_%03d.png", 9, "100%/shot_009.png"},
        {"%%d%%s%%n.%02d.png", 3, "%d%s%n.03.png"},
        {"still.png", 17, "still.png"},
        {"100%%.png", 1, "100%.png"},
    };
    for (const auto& c : cases) {
        std::string error;
        const auto pattern = FramePattern::Parse(c.pattern, &error);
        ASSERT_TRUE(pattern) << c.pattern << ": " << error;
        EXPECT_EQ(pattern->NameOf(c.frame), c.name) << c.pattern;
    }
}

TEST(ZqhostFramePattern, TellsSequencesFromPlainNames) {
    // In "%%%d" the first two characters are a literal '%' and the remaining "%d" is the
    // directive, so scanning has to go left to right in pairs.
    const std::pair<const char*, bool> cases[] = {
        {"plate.png", false},     {"100%%.png", false}, {"a%%b", false},
        {"plate.%04d.png", true}, {"%d", true},         {"%%%d", true},
    };
    for (const auto& [text, sequence] : cases) {
        std::string error;
        const auto pattern = FramePattern::Parse(text, &error);
        ASSERT_TRUE(pattern) << text << ": " << error;
        EXPECT_EQ(pattern->IsSequence(), sequence) << text;
    }
}

TEST(ZqhostFramePattern, RefusesEveryOtherDirective) {
    // Each of these would read or write memory if handed to printf; none may be accepted.
    const std::pair<const char*, const char*> cases[] = {
        {"out.%s.png", "unsupported '%' directive at character 5"},
        {"out.%n.png", "unsupported"},
        {"out.%x.png", "unsupported"},
        {"out.%4d.png", "unsupported"},
        {"out.%-4d.png", "unsupported"},
        {"out.%00d.png", "unsupported"},
        {"out.%0d.png", "unsupported"},
        {"out.%010d.png", "unsupported"},
        {"out.%ld.png", "unsupported"},
        {"out.%*d.png", "unsupported"},
        {"out.%1$d.png", "unsupported"},
        {"out%", "unsupported"},
        {"out.%04", "unsupported"},
        {"%d.%d.png", "more than one frame-number directive"},
        {"%04d/%04d.png", "more than one"},
    };
    for (const auto& [text, message] : cases) {
        std::string error;
        EXPECT_FALSE(FramePattern::Parse(text, &error)) << text;
        EXPECT_NE(error.find(message), std::string::npos) << text << ": " << error;
        EXPECT_NE(error.find(text), std::string::npos) << "the message names the pattern: " << error;
    }
}

TEST(ZqhostFramePattern, MatchesOnlyTheFramesOwnSpelling) {
    std::string error;
    const auto padded = FramePattern::Parse("dir/plate.%04d.exr", &error);
    const auto plain = FramePattern::Parse("p%d", &error);
    ASSERT_TRUE(padded && plain);
    // A name matches only if formatting its frame gives the same name back. "007" is too short for
    // %04d and "00007" has a zero too many, as frame 7 is spelled "0007"; "12345" is fine because
    // it outgrows the padding. Ten digits are beyond the largest frame, 999999999.
    const std::pair<const char*, std::optional<std::int64_t>> paddedCases[] = {
        {"dir/plate.0007.exr", 7},
        {"dir/plate.12345.exr", 12345},
        {"dir/plate.0000.exr", 0},
        {"dir/plate.007.exr", std::nullopt},
        {"dir/plate.00007.exr", std::nullopt},
        {"dir/plate.000a.exr", std::nullopt},
        {"dir/plate..exr", std::nullopt},
        {"dir/plate.0007.png", std::nullopt},
        {"other/plate.0007.exr", std::nullopt},
        {"dir/plate.-007.exr", std::nullopt},
        {"dir/plate.1234567890.exr", std::nullopt},
    };
    for (const auto& [name, frame] : paddedCases) EXPECT_EQ(padded->FrameOf(name), frame) << name;
    EXPECT_EQ(plain->FrameOf("p0"), 0);
    EXPECT_EQ(plain->FrameOf("p12"), 12);
    // Plain %d writes frame 12 as "12", so a leading zero cannot come from this pattern.
    EXPECT_EQ(plain->FrameOf("p012"), std::nullopt);
    EXPECT_EQ(plain->FrameOf("p"), std::nullopt);
}

TEST(ZqhostFrameRange, ParsesSingleFramesAndRanges) {
    // A single number is a range of one frame, so "7" gives first and last both 7. Both ends are
    // included and may be equal.
    const std::pair<const char*, FrameRange> cases[] = {
        {"1-120", {1, 120}}, {"7", {7, 7}}, {"0-0", {0, 0}}, {"0", {0, 0}}, {"999999999", {999999999, 999999999}},
        {"5-5", {5, 5}},
    };
    for (const auto& [text, range] : cases) {
        std::string error;
        const auto parsed = ParseFrameRange(text, &error);
        ASSERT_TRUE(parsed) << text << ": " << error;
        EXPECT_EQ(*parsed, range) << text;
    }
}

TEST(ZqhostFrameRange, RefusesWhatIsNotARange) {
    // Nine digits is the limit, so 1000000000 is refused just as a number too large for 64 bits
    // is. Spaces are not trimmed, and a reversed range gets a message of its own because its
    // syntax is right.
    const std::pair<const char*, const char*> cases[] = {
        {"", "is not a frame range"},
        {"-3", "is not a frame range"},
        {"1-", "is not a frame range"},
        {"1--3", "is not a frame range"},
        {"a-b", "is not a frame range"},
        {"1-2-3", "is not a frame range"},
        {" 1-2", "is not a frame range"},
        {"1-2 ", "is not a frame range"},
        {"1:10", "is not a frame range"},
        {"1000000000", "is not a frame range"},
        {"99999999999999999999", "is not a frame range"},
        {"120-1", "ends before it starts"},
    };
    for (const auto& [text, message] : cases) {
        std::string error;
        EXPECT_FALSE(ParseFrameRange(text, &error)) << "'" << text << "'";
        EXPECT_NE(error.find(message), std::string::npos) << "'" << text << "': " << error;
    }
}

// A folder of its own under the system's temporary folder, removed at the end.
class TemporaryFolder {
public:
    TemporaryFolder() {
        std::random_device random;
        // The random number keeps test runs that happen at the same time out of each other's
        // folders.
        path_ = std::filesystem::temp_directory_path() / ("zqhost-sequence-" + std::to_string(random()));
        std::filesystem::create_directory(path_);
    }
    ~TemporaryFolder() {
        // The overload taking an error code does not throw for a failed removal, which matters in
        // a destructor.
        std::error_code error;
        std::filesystem::remove_all(path_, error);
    }
    std::string operator/(const char* name) const { return (path_ / name).generic_string(); }

private:
    std::filesystem::path path_;
};

TEST(ZqhostListSequenceFrames, FindsTheFramesInTheFolderInOrder) {
    TemporaryFolder folder;
    // Enough frames that the folder's own order of its entries is not the frames' order by chance.
    for (const char* name : {"plate.0003.png", "plate.0001.png", "plate.0010.png", "plate.0012.png", "plate.0007.png",
                             "plate.0009.png", "plate.0002.png", "plate.0005.png", "plate.001.png", "plate.0002.exr",
                             "plate.0004.png.bak", "other.0005.png"}) {
        // The stream is a temporary, so the file is closed at the end of the statement and exists
        // in full before the folder is listed.
        std::ofstream(folder / name) << "x";
    }
    std::string error;
    const auto pattern = FramePattern::Parse(folder / "plate.%04d.png", &error);
    ASSERT_TRUE(pattern);
    // Eight of the twelve files match. "plate.001.png" is not how %04d spells frame 1, and the
    // others differ in extension, in a trailing ".bak" or in the name before the number.
    EXPECT_EQ(ListSequenceFrames(*pattern), (std::vector<std::int64_t>{1, 2, 3, 5, 7, 9, 10, 12}));
    const auto missing = FramePattern::Parse(folder / "none.%04d.png", &error);
    ASSERT_TRUE(missing);
    EXPECT_TRUE(ListSequenceFrames(*missing).empty());
    // The directive stands in the folder's part of the path. Such a pattern parses, but listing it
    // finds no frames.
    const auto inFolderName = FramePattern::Parse(folder / "shot%02d/plate.png", &error);
    ASSERT_TRUE(inFolderName);
    EXPECT_TRUE(ListSequenceFrames(*inFolderName).empty());
}

}  // namespace
}  // namespace zqhost

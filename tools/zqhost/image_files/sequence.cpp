/*
 * Splits a user's file name into a prefix, a padding width and a suffix, and converts between
 * frame numbers and names with them. Parse comes first, since NameOf and FrameOf rely on the parts
 * it fills in. FrameOf recovers a number from a name and confirms it through NameOf, and
 * ListSequenceFrames puts each folder entry through FrameOf. ParseFrameRange stands apart, sharing
 * the digit reader.
 */
#include "tools/zqhost/image_files/sequence.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "tools/zqhost/image_files/image_rows.h"

namespace zqhost {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Digits come out lowest first, so each goes in front; the do loop runs once even for 0, giving
// "0" rather than an empty text.
std::string DecimalDigits(std::int64_t value) {
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + value % 10));
        value /= 10;
    } while (value > 0);
    return digits;
}

// Reads a run of at most `maxDigits` decimal digits at `text[pos]`; advances `pos` past them.
std::optional<std::int64_t> ReadNumber(std::string_view text, std::size_t& pos, std::size_t maxDigits) {
    const std::size_t start = pos;
    std::int64_t value = 0;
    while (pos < text.size() && IsDigit(text[pos])) {
        // Reached when one more digit follows a full run, so an overlong number fails instead of
        // being split. The callers' limits of at most nine digits also keep the value far from
        // overflow.
        if (pos - start == maxDigits) return std::nullopt;
        value = value * 10 + (text[pos] - '0');
        ++pos;
    }
    if (pos == start) return std::nullopt;
    return value;
}

// Parses the directive that starts at text[pos] == '%'. Returns its width (0 for "%d") and moves
// `pos` past it; returns -1 for "%%"; nothing for anything else.
std::optional<int> ReadDirective(std::string_view text, std::size_t& pos) {
    std::size_t at = pos + 1;
    if (at < text.size() && text[at] == '%') {
        pos = at + 1;
        return -1;
    }
    int width = 0;
    if (at < text.size() && text[at] == '0') {
        ++at;
        const auto padding = ReadNumber(text, at, 1);
        // The one-digit limit rejects "%012d" at its second width digit, and "%00d" fails as a
        // width below 1.
        if (!padding || *padding < 1 || *padding > kWidestFramePadding) return std::nullopt;
        width = static_cast<int>(*padding);
    }
    if (at >= text.size() || text[at] != 'd') return std::nullopt;
    pos = at + 1;
    return width;
}

}  // namespace

std::optional<FramePattern> FramePattern::Parse(std::string_view text, std::string* error) {
    FramePattern pattern;
    pattern.text_ = std::string(text);
    if (text.find('%') == std::string_view::npos) {
        pattern.prefix_ = pattern.text_;
        return pattern;
    }
    std::string* part = &pattern.prefix_;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (text[pos] != '%') {
            part->push_back(text[pos++]);
            continue;
        }
        const std::size_t at = pos;
        const auto directive = ReadDirective(text, pos);
        if (!directive) {
            *error = Quoted(pattern.text_) + ": unsupported '%' directive at character " + std::to_string(at + 1) +
                     " (a frame number is %d or %0Nd, N from 1 to 9; write %% for '%')";
            return std::nullopt;
        }
        if (*directive < 0) {
            part->push_back('%');
            continue;
        }
        if (pattern.sequence_) {
            *error = Quoted(pattern.text_) + ": more than one frame-number directive";
            return std::nullopt;
        }
        pattern.sequence_ = true;
        pattern.width_ = *directive;
        // Literal text now goes to the suffix: "a%%b%03d.exr" gives prefix "a%b", width 3 and
        // suffix ".exr", so frame 12 is named "a%b012.exr".
        part = &pattern.suffix_;
    }
    return pattern;
}

std::string FramePattern::NameOf(std::int64_t frame) const {
    if (!sequence_) return prefix_;
    std::string digits = DecimalDigits(frame);
    // The width is a minimum: with "%04d", 7 becomes "0007" while 12345 stays whole.
    if (static_cast<int>(digits.size()) < width_) digits.insert(0, width_ - digits.size(), '0');
    return prefix_ + digits + suffix_;
}

std::optional<std::int64_t> FramePattern::FrameOf(std::string_view name) const {
    // At least one character must remain for the number; this also keeps prefix and suffix from
    // overlapping in a short name and the subtractions below from wrapping.
    if (!sequence_ || name.size() <= prefix_.size() + suffix_.size()) return std::nullopt;
    if (name.substr(0, prefix_.size()) != prefix_) return std::nullopt;
    if (name.substr(name.size() - suffix_.size()) != suffix_) return std::nullopt;
    const std::string_view digits = name.substr(prefix_.size(), name.size() - prefix_.size() - suffix_.size());
    std::size_t pos = 0;
    const auto frame = ReadNumber(digits, pos, 9);
    if (!frame || pos != digits.size()) return std::nullopt;
    // Naming the number again enforces the exact spelling: under "%d", "07" reads as 7, whose name
    // has "7", so it is refused.
    if (NameOf(*frame) != name) return std::nullopt;
    return frame;
}

std::optional<FrameRange> ParseFrameRange(std::string_view text, std::string* error) {
    auto fail = [&] {
        *error = Quoted(text) + " is not a frame range (write N or FIRST-LAST, from 0 to " +
                 std::to_string(kLastFrameNumber) + ")";
        return std::nullopt;
    };
    std::size_t pos = 0;
    const auto first = ReadNumber(text, pos, 9);
    if (!first) return fail();
    FrameRange range{*first, *first};
    if (pos < text.size()) {
        if (text[pos] != '-') return fail();
        ++pos;
        const auto last = ReadNumber(text, pos, 9);
        if (!last || pos != text.size()) return fail();
        range.last = *last;
    }
    if (range.last < range.first) {
        *error = "frame range " + Quoted(text) + " ends before it starts";
        return std::nullopt;
    }
    return range;
}

std::vector<std::int64_t> ListSequenceFrames(const FramePattern& pattern) {
    std::vector<std::int64_t> frames;
    const std::string& prefixText = pattern.prefix();
    const auto slash = prefixText.find_last_of("/\\");
    if (pattern.suffix().find_first_of("/\\") != std::string::npos) return frames;
    const std::filesystem::path folder = slash == std::string::npos
                                             ? std::filesystem::path(".")
                                             : std::filesystem::path(prefixText.substr(0, slash + 1));
    const std::size_t folderChars = slash == std::string::npos ? 0 : slash + 1;
    std::error_code error;
    // A folder that cannot be opened gives an empty list; an error midway ends the listing with
    // the frames found so far.
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        // FrameOf compares the whole prefix, so the folder part is put back just as the user
        // spelled it.
        const std::string name = prefixText.substr(0, folderChars) + it->path().filename().string();
        if (const auto frame = pattern.FrameOf(name)) frames.push_back(*frame);
    }
    std::sort(frames.begin(), frames.end());
    return frames;
}

}  // namespace zqhost

// File names of image sequences. A user-given name may carry one frame-number directive, "%d" or
// "%0Nd", in the style of printf; "%%" stands for a literal '%'. The name is never handed to a
// printf-style function: the frame number alone is formatted into it here, so no other directive
// in a user's text can take effect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zqhost {

// Frame numbers are non-negative and have at most nine digits.
constexpr std::int64_t kLastFrameNumber = 999'999'999;
// The widest zero padding a directive may ask for ("%09d").
constexpr int kWidestFramePadding = 9;

class FramePattern {
public:
    // Parses `text`. A text without any '%' is a plain file name, taken as it is. Otherwise the
    // text may hold at most one "%d" or "%0Nd" (N from 1 to 9) and any number of "%%"; any other
    // use of '%' is an error, described in `*error`.
    static std::optional<FramePattern> Parse(std::string_view text, std::string* error);

    // True when the name carries a frame-number directive.
    bool IsSequence() const { return sequence_; }
    // The file name of `frame` (0 to kLastFrameNumber): the directive replaced by the number,
    // zero-padded to the directive's width, and every "%%" by '%'. For a plain name: the name.
    std::string NameOf(std::int64_t frame) const;
    // The frame number whose name is `name`, or nothing when `name` is not one of the sequence's.
    // Only the frame's own spelling matches: "%04d" takes "0007" but not "007" or "00007".
    std::optional<std::int64_t> FrameOf(std::string_view name) const;
    // The text as the user gave it, for messages.
    const std::string& text() const { return text_; }
    // The part before the directive and the part after it, each with "%%" already made '%'.
    const std::string& prefix() const { return prefix_; }
    const std::string& suffix() const { return suffix_; }
    // The width the frame number is zero-padded to (0: as many digits as it has).
    int width() const { return width_; }

private:
    std::string text_;
    std::string prefix_;
    std::string suffix_;
    int width_ = 0;
    bool sequence_ = false;
};

// An inclusive run of frame numbers, first <= last.
struct FrameRange {
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::int64_t count() const { return last - first + 1; }
    bool operator==(const FrameRange&) const = default;
};

// Parses "N" or "FIRST-LAST", decimal, each from 0 to kLastFrameNumber, FIRST <= LAST.
std::optional<FrameRange> ParseFrameRange(std::string_view text, std::string* error);

// The frames of `pattern` found in its folder, in increasing order. Only names whose directive
// lies in the last path component can be listed; for others the result is empty.
std::vector<std::int64_t> ListSequenceFrames(const FramePattern& pattern);

}  // namespace zqhost

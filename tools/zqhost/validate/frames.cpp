/*
 * Builds test images from seeds, renders them through the module and compares the outcome with a
 * reference. A Frame fills its input and matte with repeatable content and its output with a
 * marker, and keeps copies of all three. Rendering attaches the images to an instance and calls
 * the module; verifying then works out the expected output from the kept copy and checks that the
 * sources and guard bytes are intact. The output is marked only on construction, so each render to
 * be verified needs a fresh Frame. Mismatches are raised through Fail, with the frame's
 * description added.
 */
#include "tools/zqhost/validate/frames.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "tools/zqhost/validate/check.h"
#include "tools/zqhost/validate/random.h"

namespace zqhost::validate {

// Reads the code from its lowest byte up, so 0x61726762 gives "bgra". A single byte outside the
// visible ASCII range, a space included, turns the whole name into hexadecimal.
std::string FormatName(zq::PixelFormatCode code) {
    std::string letters;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((code >> (8 * i)) & 0xFF);
        if (c < 0x21 || c > 0x7E) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%08X", code);
            return hex;
        }
        letters += c;
    }
    return letters;
}

std::string Describe(const ImageSpec& spec) {
    std::string text = FormatName(spec.format) + " " + std::to_string(spec.width) + "x" + std::to_string(spec.height);
    if (spec.rowPadding != 0) text += " padded " + std::to_string(spec.rowPadding);
    if (spec.bottomUp) text += " bottom-up";
    return text;
}

// This text appears in digest lines as well as failure messages, so changing its wording makes new
// digests differ from older ones.
std::string Describe(const FrameSpec& spec) {
    return "input " + Describe(spec.input) + ", matte " +
           (spec.matteHasImage ? Describe(spec.matte) : "without image") + ", output " + Describe(spec.output) +
           ", method " + std::to_string(spec.method) + ", reverse " + std::to_string(spec.reverse) + ", content seed " +
           std::to_string(spec.seed);
}

namespace {

ostrel::ImageLayout LayoutOf(const ImageSpec& spec) {
    ostrel::ImageLayout layout;
    layout.format = spec.format;
    layout.width = spec.width;
    layout.height = spec.height;
    layout.rowPadding = spec.rowPadding;
    layout.bottomUp = spec.bottomUp;
    return layout;
}

// Float words that exercise the arithmetic's corners. The marker's payload is not among them.
constexpr std::uint32_t kSpecialWords[] = {
    0x00000000u,  // +0
    0x80000000u,  // -0
    0x3F800000u,  // 1
    0x3F000000u,  // 0.5
    0x40000000u,  // 2
    0xBF800000u,  // -1
    0xBF000000u,  // -0.5
    0x3FC00000u,  // 1.5
    0x7F800000u,  // +inf
    0xFF800000u,  // -inf
    0x7FC00001u,  // quiet NaN with a payload
    0xFFC12345u,  // negative quiet NaN with a payload
    0x7FA00002u,  // signalling NaN
    0x00000001u,  // smallest subnormal
    0x807FFFFFu,  // largest negative subnormal
    0x7F7FFFFFu,  // largest finite
    0x3F7FFFFFu,  // just below 1
    0x3F800001u,  // just above 1
};

// Returns the bits of a float. Special content takes a table entry in about one draw of three;
// ordinary content skips that extra draw, so the two kinds give different sequences from the same
// seed.
std::uint32_t FloatWord(SplitMix& random, Content content) {
    if (content == Content::Special && random.Below(3) == 0) {
        return kSpecialWords[random.Below(sizeof kSpecialWords / sizeof kSpecialWords[0])];
    }
    // The top 24 bits fit a float exactly, so the value lies in [0, 1) without rounding: 0x800000
    // gives 0.5, and the largest is 16777215/16777216.
    const float value = static_cast<float>(random.Next() >> 40) * 0x1.0p-24f;
    std::uint32_t word;
    std::memcpy(&word, &value, 4);
    return word;
}

// Pixels of 16 bytes are filled as four floats; in other formats each byte is random and the
// content kind has no effect.
void FillRow(std::uint8_t* row, std::size_t length, int pixelBytes, SplitMix& random, Content content) {
    if (pixelBytes == 16) {
        for (std::size_t i = 0; i + 4 <= length; i += 4) {
            // The value stays an integer until it is in the row, so NaN payloads and signalling
            // bits are not altered by a float load.
            const std::uint32_t word = FloatWord(random, content);
            std::memcpy(row + i, &word, 4);
        }
        return;
    }
    for (std::size_t i = 0; i < length; ++i) row[i] = static_cast<std::uint8_t>(random.Next() >> 56);
}

float AsFloat(std::uint32_t word) {
    float value;
    std::memcpy(&value, &word, 4);
    return value;
}

std::uint32_t ChannelValue(const std::uint8_t* pixel, int channel, int channelBytes) {
    // Starting from zero clears the bytes that a one- or two-byte channel does not fill; the copy
    // also works at unaligned addresses.
    std::uint32_t value = 0;
    std::memcpy(&value, pixel + channel * channelBytes, static_cast<std::size_t>(channelBytes));
    return value;
}

std::string DescribeValue(std::uint32_t value, int channelBytes) {
    char text[64];
    if (channelBytes != 4) {
        std::snprintf(text, sizeof text, "%u", value);
        return text;
    }
    if (value == kMarkerWord) return "0x7FC0FFEE (the marker: never written)";
    // Nine significant digits tell any two finite floats apart, and the hexadecimal form does the
    // same for NaNs.
    std::snprintf(text, sizeof text, "0x%08X (%.9g)", value, static_cast<double>(AsFloat(value)));
    return text;
}

// A pixel still holding the marker was never written, whatever the reference expects there.
bool SameValue(std::uint32_t actual, std::uint32_t expected, int channelBytes, bool copiedChannel) {
    // Only four-byte channels can match here, since the marker does not fit in fewer bytes. Where
    // the marker is itself expected, as in an untouched output, the normal comparison decides.
    if (actual == kMarkerWord && expected != kMarkerWord) return false;
    return SameChannelValue(actual, expected, channelBytes, copiedChannel);
}

std::string ChannelName(zq::PixelFormatCode format, int channel) {
    const char letter = static_cast<char>((format >> (8 * channel)) & 0xFF);
    return std::string(1, letter) + " (channel " + std::to_string(channel) + ")";
}

}  // namespace

// The same size, format, seed and content kind give the same pixels. One generator runs on through
// the rows in index order and only pixel bytes are drawn, so padding and row direction do not
// change the picture.
ostrel::HostImage MakeContentImage(const ImageSpec& spec, std::uint64_t seed, Content content) {
    ostrel::HostImage image(LayoutOf(spec));
    SplitMix random(seed);
    const int pixelBytes = ostrel::BytesPerPixel(spec.format);
    for (std::int32_t y = 0; y < spec.height; ++y)
        FillRow(image.row(y), image.rowLength(), pixelBytes, random, content);
    return image;
}

ostrel::HostImage MakeMarkedImage(const ImageSpec& spec) {
    ostrel::HostImage image(LayoutOf(spec));
    const std::uint32_t marker = kMarkerWord;
    // The marker lets the comparison tell a float channel that was never written from one written
    // with a wrong value.
    image.Fill(&marker, sizeof marker);
    return image;
}

// Copies the rows without their padding, so the result can be compared between images with
// different memory layouts.
std::vector<std::vector<std::uint8_t>> PixelRows(const ostrel::HostImage& image) {
    std::vector<std::vector<std::uint8_t>> rows;
    for (std::int32_t y = 0; y < image.layout().height; ++y) {
        const std::uint8_t* row = image.row(y);
        rows.emplace_back(row, row + image.rowLength());
    }
    return rows;
}

void RequireGuardsIntact(const ostrel::HostImage& image, const std::string& name) {
    std::string where;
    if (!image.GuardsIntact(&where)) Fail(name + ": a guard byte was overwritten: " + where);
}

// `before` must come from PixelRows on an image of the same size and format, as its bounds are not
// checked. Bytes are compared, so even a change between two NaNs counts.
void RequireUnchanged(const ostrel::HostImage& image, const std::vector<std::vector<std::uint8_t>>& before,
                      const std::string& name) {
    const int pixelBytes = ostrel::BytesPerPixel(image.layout().format);
    for (std::int32_t y = 0; y < image.layout().height; ++y) {
        const std::uint8_t* row = image.row(y);
        for (std::size_t i = 0; i < image.rowLength(); ++i) {
            if (row[i] != before[y][i]) {
                // Byte 37 of a row with 16-byte pixels is reported as pixel 2, byte 5.
                Fail(name + " was written: row " + std::to_string(y) + ", pixel " + std::to_string(i / pixelBytes) +
                     ", byte " + std::to_string(i % pixelBytes) + " changed from " + std::to_string(before[y][i]) +
                     " to " + std::to_string(row[i]));
            }
        }
    }
    RequireGuardsIntact(image, name);
}

// Stops at the first differing channel. `expected` must have the image's dimensions and row
// length, because both are read at the same offsets.
void RequireMatches(const ostrel::HostImage& image, const ExpectedImage& expected, const std::string& name) {
    const zq::PixelFormatCode format = image.layout().format;
    const int pixelBytes = ostrel::BytesPerPixel(format);
    // Each pixel has four equal channels, so 16 bytes give 4 per channel and 4 bytes give 1.
    const int channelBytes = pixelBytes / 4;
    // Only when both sides are in the working format do the first three channels count as copied;
    // the fourth never does.
    const bool working = format == zq::kWorkingPixelFormat && expected.format == zq::kWorkingPixelFormat;
    for (std::int32_t y = 0; y < image.layout().height; ++y) {
        const std::uint8_t* actualRow = image.row(y);
        const std::uint8_t* expectedRow = expected.Row(y);
        for (std::int32_t x = 0; x < image.layout().width; ++x) {
            for (int channel = 0; channel < 4; ++channel) {
                const std::size_t at = static_cast<std::size_t>(x) * pixelBytes;
                const std::uint32_t actual = ChannelValue(actualRow + at, channel, channelBytes);
                const std::uint32_t wanted = ChannelValue(expectedRow + at, channel, channelBytes);
                if (SameValue(actual, wanted, channelBytes, working && channel < 3)) continue;
                Fail(name + " (" + FormatName(format) + "): row " + std::to_string(y) + ", pixel " + std::to_string(x) +
                     ", channel " + ChannelName(format, channel) + ": expected " + DescribeValue(wanted, channelBytes) +
                     ", got " + DescribeValue(actual, channelBytes));
            }
        }
    }
    // Guards are checked last, so a wrong pixel is reported before an overrun.
    RequireGuardsIntact(image, name);
}

// Labels the image's bytes with `format` without converting them. The view points into the image,
// which must outlive it.
ImageView ViewOf(ostrel::HostImage& image, zq::PixelFormatCode format) {
    const zq::ImageBuffer buffer = image.buffer();
    ImageView view;
    view.data = static_cast<const std::uint8_t*>(buffer.data);
    view.rowBytes = buffer.rowBytes;
    view.width = buffer.width;
    view.height = buffer.height;
    view.format = format;
    return view;
}

ImageView ViewOf(ostrel::HostImage& image) { return ViewOf(image, image.layout().format); }

// Starts from the pixels the output holds now, packed without padding, so whatever the reference
// does not write is expected to stay as it was.
ExpectedImage ExpectedFrom(const ostrel::HostImage& output, zq::PixelFormatCode renderedFormat) {
    ExpectedImage expected;
    expected.rowLength = output.rowLength();
    expected.width = output.layout().width;
    expected.height = output.layout().height;
    expected.format = renderedFormat;
    for (const std::vector<std::uint8_t>& row : PixelRows(output)) {
        expected.pixels.insert(expected.pixels.end(), row.begin(), row.end());
    }
    return expected;
}

// ---- Frame ------------------------------------------------------------------------------------------

namespace {
// Gives the matte a different seed from the input, so the two differ even with equal specs.
constexpr std::uint64_t kMatteSeedSalt = 0x6D61747465ull;  // "matte"
}

// The copies read the images, so the header must declare the three images before them: members are
// initialised in order of declaration.
Frame::Frame(const FrameSpec& spec)
    : spec_(spec),
      input_(MakeContentImage(spec.input, spec.seed, spec.content)),
      matte_(MakeContentImage(spec.matte, spec.seed ^ kMatteSeedSalt, spec.content)),
      output_(MakeMarkedImage(spec.output)),
      inputBefore_(PixelRows(input_)),
      matteBefore_(PixelRows(matte_)),
      outputBefore_(ExpectedFrom(output_, spec.output.format)) {}

// Needed after a deliberate change to the input or matte and before the render; otherwise Verify
// would report that change as a write by the module. The output's copy is not renewed.
void Frame::RememberImages() {
    inputBefore_ = PixelRows(input_);
    matteBefore_ = PixelRows(matte_);
}

// Sets every image and parameter each time, because an instance reused for several frames still
// carries the previous frame's settings.
void Frame::Attach(ostrel::EffectInstance& instance) {
    instance.SetInput(input_.buffer());
    // Works on a copy of the descriptor: clearing its pointer leaves the matte image intact, and
    // the dimensions are still passed on.
    zq::ImageBuffer matte = matte_.buffer();
    if (!spec_.matteHasImage) matte.data = nullptr;
    instance.SetMatte(matte);
    instance.SetMethod(spec_.method);
    instance.SetReverse(spec_.reverse);
}

std::int32_t Frame::Render(Session& session) {
    Attach(session.instance());
    zq::ImageBuffer output = output_.buffer();
    return session.Call(zq::kCmdRender, &output);
}

// Takes the instance from the caller instead of the session, so several threads can render at
// once, each with its own.
std::int32_t Frame::Render(ostrel::Host& host, ostrel::EffectInstance& instance, EffectMainFn entry) {
    Attach(instance);
    zq::ImageBuffer output = output_.buffer();
    return host.Call(entry, zq::kCmdRender, instance, &output);
}

ExpectedImage Frame::Expected(const FrameExpectation& expectation) {
    // Begins with the copy made before the render, so this can be called afterwards without
    // picking up what the module wrote.
    ExpectedImage expected = outputBefore_;
    if (expectation.output == OutputExpectation::Untouched) return expected;
    if (expectation.output == OutputExpectation::Copied) {
        ReferenceCopy(ViewOf(input_), expected);
        return expected;
    }
    const zq::PixelFormatCode argb = zq::kFallbackPixelFormat;
    // In this case input, matte and output are all read as ARGB, whatever their own formats say;
    // the bytes are not converted.
    const bool fallBack = expectation.imagesTakenAsArgb;
    // Set before the call below, which receives `expected` as its destination.
    expected.format = fallBack ? argb : spec_.output.format;
    ReferenceKey(ViewOf(input_, fallBack ? argb : spec_.input.format),
                 ViewOf(matte_, fallBack ? argb : spec_.matte.format), KernelFor(spec_.method, spec_.reverse),
                 expected);
    return expected;
}

void Frame::Verify(std::int32_t result, const FrameExpectation& expectation) {
    try {
        // The result comes first, since a wrong return code usually explains a wrong output.
        RequireEqual(result, expectation.result, "render result");
        RequireMatches(output_, Expected(expectation), "output");
        RequireUnchanged(input_, inputBefore_, "input");
        RequireUnchanged(matte_, matteBefore_, "matte");
    } catch (const CheckFailure& failure) {
        Fail("frame " + Describe(spec_) + ": " + failure.what());
    }
}

// Held resources are checked only once the pixels have passed, so a wrong image is reported first.
std::int32_t RenderAndVerify(Session& session, const FrameSpec& spec, const FrameExpectation& expectation) {
    Frame frame(spec);
    const std::int32_t result = frame.Render(session);
    frame.Verify(result, expectation);
    session.RequireNothingHeldAfterCall("after rendering frame " + Describe(spec));
    return result;
}

// All three images share one format and size; the remaining settings keep their defaults.
FrameSpec UniformFrame(zq::PixelFormatCode format, std::int32_t width, std::int32_t height) {
    FrameSpec spec;
    spec.input = {format, width, height};
    spec.matte = spec.input;
    spec.output = spec.input;
    return spec;
}

}  // namespace zqhost::validate

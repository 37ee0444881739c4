// Frames for the render checks: host images with deterministic content, outputs pre-filled with a
// marker NaN and guarded after every row, and the verification of a render against the reference
// (every byte the render should write, nothing it should not, inputs and mattes unchanged).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/host_records.h"
#include "ostrel/image.h"
#include "tools/zqhost/validate/reference.h"
#include "tools/zqhost/validate/session.h"

namespace zqhost::validate {

// The eleven pixel formats an effect of this kind accepts, in the order it declares them.
inline constexpr std::array<zq::PixelFormatCode, 11> kAcceptedFormats = {
    zq::MakePixelFormatCode("VUya"), zq::MakePixelFormatCode("vUYa"), zq::MakePixelFormatCode("BGra"),
    zq::MakePixelFormatCode("ARgb"), zq::MakePixelFormatCode("Vuya"), zq::MakePixelFormatCode("Bgra"),
    zq::MakePixelFormatCode("Argb"), zq::MakePixelFormatCode("vuya"), zq::MakePixelFormatCode("VUYA"),
    zq::MakePixelFormatCode("argb"), zq::MakePixelFormatCode("bgra"),
};

// A quiet NaN with a payload that no arithmetic produces: a pixel still holding it was never written.
constexpr std::uint32_t kMarkerWord = 0x7FC0FFEEu;

// The four letters of a code, or its value in hex when they are not printable.
std::string FormatName(zq::PixelFormatCode code);

enum class Content {
    Ordinary,  // floats in 0..1, random integers
    Special,   // floats include NaN payloads, signalling NaNs, -0.0, infinities, subnormals, 2, -1
};

struct ImageSpec {
    zq::PixelFormatCode format = zq::kWorkingPixelFormat;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t rowPadding = 0;  // guard bytes after each row
    bool bottomUp = false;        // negative row bytes
};

std::string Describe(const ImageSpec& spec);

// An image of `spec` whose pixels come from `seed` alone.
ostrel::HostImage MakeContentImage(const ImageSpec& spec, std::uint64_t seed, Content content);
// An output image of `spec` with every pixel byte holding the marker.
ostrel::HostImage MakeMarkedImage(const ImageSpec& spec);

// The pixel bytes of every row, to see later that nothing changed.
std::vector<std::vector<std::uint8_t>> PixelRows(const ostrel::HostImage& image);

// Fail naming `name`, the row, pixel and channel of the first difference.
void RequireGuardsIntact(const ostrel::HostImage& image, const std::string& name);
void RequireUnchanged(const ostrel::HostImage& image, const std::vector<std::vector<std::uint8_t>>& before,
                      const std::string& name);
void RequireMatches(const ostrel::HostImage& image, const ExpectedImage& expected, const std::string& name);

// The image as a render that takes it to be in `format` sees it.
ImageView ViewOf(ostrel::HostImage& image, zq::PixelFormatCode format);
ImageView ViewOf(ostrel::HostImage& image);
// The reference's starting point: the output's bytes now, in rows of its own length.
ExpectedImage ExpectedFrom(const ostrel::HostImage& output, zq::PixelFormatCode renderedFormat);

// ---- one frame, rendered and verified --------------------------------------------------------------

struct FrameSpec {
    ImageSpec input;
    ImageSpec matte;
    ImageSpec output;
    bool matteHasImage = true;  // false: the matte layer is fetched without an image
    std::int32_t method = 1;
    std::int32_t reverse = 0;
    std::uint64_t seed = 1;
    Content content = Content::Ordinary;
};

std::string Describe(const FrameSpec& spec);

enum class OutputExpectation {
    Keyed,      // as the reference keys it
    Copied,     // the input copied onto it by the host
    Untouched,  // exactly as the host supplied it
};

struct FrameExpectation {
    std::int32_t result = 0;
    OutputExpectation output = OutputExpectation::Keyed;
    // The kernel runs without a pixel-format suite and takes all three images to be "argb".
    bool imagesTakenAsArgb = false;
};

// The host's images of one frame, attached to an instance.
class Frame {
public:
    explicit Frame(const FrameSpec& spec);

    const FrameSpec& spec() const { return spec_; }
    ostrel::HostImage& input() { return input_; }
    ostrel::HostImage& matte() { return matte_; }
    ostrel::HostImage& output() { return output_; }

    // Takes the input's and matte's pixels as they are now as the ones a render must leave
    // unchanged, after a check has set pixels of its own.
    void RememberImages();
    // Sets the instance's input, matte, method and reverse to this frame's.
    void Attach(ostrel::EffectInstance& instance);
    // Calls render with this frame's output and returns its result.
    std::int32_t Render(Session& session);
    // The same through any instance of any host, for renders on several threads at once.
    std::int32_t Render(ostrel::Host& host, ostrel::EffectInstance& instance, EffectMainFn entry);
    // Fails, naming the frame, unless the result and every image are as `expectation` says.
    void Verify(std::int32_t result, const FrameExpectation& expectation);

    // The output as the reference expects it after `expectation`.
    ExpectedImage Expected(const FrameExpectation& expectation);

private:
    FrameSpec spec_;
    ostrel::HostImage input_;
    ostrel::HostImage matte_;
    ostrel::HostImage output_;
    std::vector<std::vector<std::uint8_t>> inputBefore_;
    std::vector<std::vector<std::uint8_t>> matteBefore_;
    ExpectedImage outputBefore_;
};

// Renders one frame on `session` and verifies it; returns the render's result.
std::int32_t RenderAndVerify(Session& session, const FrameSpec& spec, const FrameExpectation& expectation);

// A frame of the same size and format for input, matte and output.
FrameSpec UniformFrame(zq::PixelFormatCode format, std::int32_t width, std::int32_t height);

}  // namespace zqhost::validate

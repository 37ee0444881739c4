// Keyed frames against the reference over the space of images: every format for every image, sizes
// from 0 upward, rows in both directions, images of different sizes, an input smaller than the
// output, the scratch rows' stack and host memory, the in-place paths, and random frames.
#include <algorithm>
#include <cmath>

#include "ostrel/stack_thread.h"
#include "tools/zqhost/validate/calls.h"
#include "tools/zqhost/validate/check.h"
#include "tools/zqhost/validate/frames.h"
#include "tools/zqhost/validate/random.h"
#include "tools/zqhost/validate/session.h"

namespace zqhost::validate {
namespace {

const zq::PixelFormatCode kVUya = zq::MakePixelFormatCode("VUya");
const zq::PixelFormatCode kBgra = zq::MakePixelFormatCode("bgra");

// Runs through the four kernels in turn: index 0 gives method 1 forward, 1 gives method 1
// reversed, 2 gives method 2 forward, 3 gives method 2 reversed. Callers pass a running frame
// count, so neighbouring frames differ in kernel.
void SetKernel(FrameSpec& spec, std::size_t index) {
    spec.method = index % 4 < 2 ? 1 : 2;
    spec.reverse = static_cast<std::int32_t>(index % 2);
}

std::string CheckEveryFormatCombination(const CheckContext& context) {
    Session session(context.entry);
    session.SetUp();
    // The frame count is the cube of the number of accepted formats, and nothing below reads the
    // list of host calls, so they are not recorded.
    session.host().SetRecording(false);
    std::size_t frames = 0;
    for (zq::PixelFormatCode output : kAcceptedFormats) {
        for (zq::PixelFormatCode input : kAcceptedFormats) {
            for (zq::PixelFormatCode matte : kAcceptedFormats) {
                FrameSpec spec;
                // 13 pixels: whole blocks of 4 and 8 pixels and a remainder, for vectorised rows.
                spec.output = {output, 13, 3};
                spec.input = {input, 13, 3};
                // Two pixels narrower than the output, so each row also has columns 11 and 12, for
                // which the matte has no pixel.
                spec.matte = {matte, 11, 3};
                spec.output.rowPadding = frames % 2 == 0 ? 0 : 16;
                SetKernel(spec, frames);
                spec.seed = 9000 + frames;
                RenderAndVerify(session, spec, {});
                ++frames;
            }
        }
    }
    session.TearDown();
    return std::to_string(frames) + " frames";
}

struct Size {
    std::int32_t width;
    std::int32_t height;
};

// Covers both kinds of empty image, single pixels, rows and columns, and widths on, just above and
// well below multiples of 4 and 8, where a vectorised loop hands over to its remainder.
constexpr Size kSizes[] = {{0, 0}, {0, 3}, {3, 0},  {1, 1},   {1, 7},  {7, 1},  {2, 2},
                           {3, 5}, {5, 3}, {16, 9}, {17, 11}, {64, 1}, {1, 64}, {33, 2}};

std::string CheckSizes(const CheckContext& context) {
    const zq::PixelFormatCode formats[] = {kVUya, kBgra, zq::MakePixelFormatCode("Vuya"),
                                           zq::MakePixelFormatCode("ARgb"), zq::MakePixelFormatCode("vUYa")};
    Session session(context.entry);
    session.SetUp();
    std::size_t frames = 0;
    for (zq::PixelFormatCode format : formats) {
        for (const Size& size : kSizes) {
            FrameSpec spec = UniformFrame(format, size.width, size.height);
            // Paddings of 0, 4 and 8 bytes repeat every 3 frames and kernels every 4. The two
            // periods share no factor, so any 12 frames in a row pair each padding with each
            // kernel; 14 sizes in 5 formats give 70 frames.
            spec.output.rowPadding = 4 * static_cast<std::int32_t>(frames % 3);
            SetKernel(spec, frames);
            spec.seed = 3000 + frames;
            RenderAndVerify(session, spec, {});
            ++frames;
        }
    }
    session.TearDown();
    return std::to_string(frames) + " frames";
}

std::string CheckRowDirections(const CheckContext& context) {
    const zq::PixelFormatCode formats[] = {kVUya, kBgra, zq::MakePixelFormatCode("Argb")};
    Session session(context.entry);
    session.SetUp();
    std::size_t frames = 0;
    for (zq::PixelFormatCode format : formats) {
        // Each bit turns one image upside down: bit 0 the input, bit 1 the matte, bit 2 the
        // output. With 5, input and output run bottom-up and the matte top-down.
        for (int directions = 0; directions < 8; ++directions) {
            for (std::int32_t padding : {0, 12}) {
                FrameSpec spec;
                spec.input = {format, 7, 5, padding, (directions & 1) != 0};
                // Width and height are swapped against the other two images and the padding is 4
                // bytes more, so using another image's size or stride for the matte would reach
                // the wrong pixels.
                spec.matte = {format, 5, 7, padding + 4, (directions & 2) != 0};
                spec.output = {format, 7, 5, padding, (directions & 4) != 0};
                SetKernel(spec, frames);
                spec.seed = 4000 + frames;
                RenderAndVerify(session, spec, {});
                ++frames;
            }
        }
    }
    session.TearDown();
    return std::to_string(frames) + " frames";
}

std::string CheckImagesOfDifferentSizes(const CheckContext& context) {
    // Set against a 9x7 output: the same size, larger, smaller both ways, short in one direction
    // only, empty, and a single pixel. Width and height must therefore be limited independently.
    const Size inputs[] = {{9, 7}, {12, 10}, {5, 4}, {9, 3}, {3, 7}, {0, 0}, {1, 1}};
    const Size mattes[] = {{0, 0}, {1, 1}, {4, 9}, {13, 2}, {9, 7}, {20, 20}, {9, 1}, {2, 6}};
    // In the order input, matte, output. The first set stays in the working format throughout, the
    // second has no image in it, so the same sizes run both with and without conversion.
    const zq::PixelFormatCode formats[][3] = {
        {kVUya, kVUya, kVUya}, {kBgra, zq::MakePixelFormatCode("Vuya"), zq::MakePixelFormatCode("ARgb")}};
    Session session(context.entry);
    session.SetUp();
    std::size_t frames = 0;
    for (const auto& format : formats) {
        for (const Size& input : inputs) {
            for (const Size& matte : mattes) {
                FrameSpec spec;
                spec.input = {format[0], input.width, input.height};
                spec.matte = {format[1], matte.width, matte.height};
                spec.output = {format[2], 9, 7, 16};
                SetKernel(spec, frames);
                spec.seed = 5000 + frames;
                RenderAndVerify(session, spec, {});
                ++frames;
            }
        }
    }
    session.TearDown();
    return std::to_string(frames) + " frames";
}

// The address range an image's rows occupy.
struct Extent {
    std::int64_t low;
    std::int64_t high;
};

// image.data is the address of row 0, which is the highest row when row bytes are negative, hence
// the minimum and maximum. With base 1000, row bytes -80, height 3 and rows of 64 bytes, the last
// row starts at 840 and the range is 840 up to but not including 1064. The multiplication is done
// in 64 bits, and an image of height 0 counts as one row.
Extent ExtentOf(const zq::ImageBuffer& image, std::size_t rowLength) {
    const std::int64_t base = reinterpret_cast<std::intptr_t>(image.data);
    const std::int64_t last = base + std::int64_t{image.rowBytes} * std::max(image.height - 1, 0);
    return {std::min(base, last), std::max(base, last) + static_cast<std::int64_t>(rowLength)};
}

std::string CheckInputSmallerThanOutput(const CheckContext& context) {
    const zq::PixelFormatCode formats[] = {kVUya, kBgra};
    Session session(context.entry);
    session.SetUp();
    int frames = 0;
    for (zq::PixelFormatCode format : formats) {
        for (bool bottomUp : {false, true}) {
            FrameSpec spec;
            spec.input = {format, 4, 3, 16, bottomUp};
            spec.matte = {format, 9, 7};
            spec.output = {format, 9, 7};
            // The matte and output are 9x7 against a 4x3 input, so both the right-hand columns and
            // the lower rows have to be keyed without an input pixel.
            spec.reverse = 1;
            spec.seed = 6100 + static_cast<std::uint64_t>(frames);
            Frame frame(spec);
            session.host().ClearCalls();
            // Verify compares the picture; the call list is then read for what the picture may not
            // show, a read past the end of an input row.
            frame.Verify(frame.Render(session), {});
            const zq::ImageBuffer input = frame.input().buffer();
            const Extent extent = ExtentOf(input, frame.input().rowLength());
            for (const ostrel::RecordedCall& call : session.host().Calls()) {
                // Argument 0 is used as the address a conversion reads from and argument 6 as its
                // pixel count. Calls with fewer arguments are passed over before either is read.
                if (call.name != calls::kConvert || call.args.size() < 7) continue;
                // Conversions that start outside the input's rows concern another image, whose
                // width may rightly be 9.
                if (call.args[0] < extent.low || call.args[0] >= extent.high) continue;
                Require(call.args[6] <= spec.input.width,
                        "a conversion read " + std::to_string(call.args[6]) + " pixels of an input row only " +
                            std::to_string(spec.input.width) + " wide (" + Describe(spec) + ")");
            }
            ++frames;
        }
    }
    session.TearDown();
    return std::to_string(frames) + " frames; outside the input, pixels are keyed from the zero pixel";
}

struct ScratchCase {
    std::int32_t outputWidth;
    std::int32_t matteWidth;
    std::vector<std::int64_t> allocations;  // sizes asked of the transient allocator, in order
};

// A pixel takes 16 bytes in a scratch row: 16385 * 16 = 262160 and 20000 * 16 = 320000. An output
// above 16384 pixels is expected to take four blocks whatever the matte's width, while a wide
// matte beside a narrow output takes one, sized by the matte, even when the output has no columns.
// Exactly 16384 takes none.
std::vector<ScratchCase> ScratchCases() {
    return {
        {16384, 16384, {}},
        {16385, 16385, {262160, 262160, 262160, 262160}},
        {16385, 10, {262160, 262160, 262160, 262160}},
        {100, 20000, {320000}},
        {10, 16385, {262160}},
        {0, 20000, {320000}},
        {0, 0, {}},
    };
}

// Collects one argument from every recorded call of that name, in call order. Calls with too few
// arguments are left out, so the result can be shorter than the number of calls.
std::vector<std::int64_t> ArgsOf(Session& session, const std::string& name, std::size_t index) {
    std::vector<std::int64_t> values;
    for (const ostrel::RecordedCall& call : session.host().Calls()) {
        if (call.name == name && call.args.size() > index) values.push_back(call.args[index]);
    }
    return values;
}

std::string Values(const std::vector<std::int64_t>& values) {
    std::string text;
    for (std::int64_t value : values) text += (text.empty() ? "" : ", ") + std::to_string(value);
    return "[" + text + "]";
}

std::string CheckScratchRows(const CheckContext& context) {
    Session session(context.entry);
    session.SetUp();
    for (const ScratchCase& scratch : ScratchCases()) {
        FrameSpec spec;
        spec.output = {kBgra, scratch.outputWidth, 2};
        spec.input = spec.output;
        spec.matte = {kBgra, scratch.matteWidth, 2};
        spec.method = 2;
        Frame frame(spec);
        session.host().ClearCalls();
        frame.Verify(frame.Render(session), {});
        const std::string what = "output " + std::to_string(scratch.outputWidth) + " and matte " +
                                 std::to_string(scratch.matteWidth) + " pixels wide";
        const std::vector<std::int64_t> sizes = ArgsOf(session, calls::kAllocateTransient, 0);
        Require(sizes == scratch.allocations,
                what + ": transient blocks of " + Values(sizes) + " bytes, expected " + Values(scratch.allocations));
        // Counted by name and not by the length of an ArgsOf list, so a call recorded with few
        // arguments still counts.
        RequireEqual(CountCalls(session.CallNames(), calls::kFreeTransient),
                     static_cast<std::int64_t>(scratch.allocations.size()), what + ": transient blocks freed");
        std::vector<std::int64_t> freed = ArgsOf(session, calls::kFreeTransient, 0);
        // Argument 2 of an allocation is the block handed out and argument 0 of a release the
        // block given back, so the two lists can be compared once one is reversed: blocks A, B, C,
        // D must be freed as D, C, B, A.
        std::vector<std::int64_t> handedOut = ArgsOf(session, calls::kAllocateTransient, 2);
        std::reverse(handedOut.begin(), handedOut.end());
        // Lists of different lengths cannot be compared for order, and the message about order
        // would mislead.
        if (handedOut.size() == freed.size()) {
            Require(freed == handedOut, what + ": the blocks were not freed in the reverse order of obtaining");
        }
        session.RequireNothingHeldAfterCall("after a frame with " + what);
    }
    session.TearDown();
    return std::to_string(ScratchCases().size()) + " widths";
}

// The widest frame whose four scratch rows all lie on the stack (about 1 MiB of them), rendered
// on a thread with the 4 MiB of stack a host gives its render threads.
std::string CheckStackRowsFitHostStack(const CheckContext& context) {
    constexpr std::size_t kHostRenderStack = std::size_t{4} << 20;
    std::string failure;
    // -1 means that no frame was counted. If the loop never ran, the comparison with 0 below would
    // fail rather than pass by default.
    std::int64_t allocations = -1;
    // The lambda writes to locals of this function, which are read right after the call, so this
    // relies on RunWithStack returning only once the lambda is done.
    ostrel::RunWithStack(
        [&] {
            // An exception that leaves a thread's function ends the whole process, so the failure
            // is carried out as text and raised again on the calling thread.
            try {
                Session session(context.entry);
                session.SetUp();
                for (zq::PixelFormatCode format : {kVUya, kBgra}) {
                    FrameSpec spec = UniformFrame(format, 16384, 2);
                    spec.method = 2;
                    session.host().ClearCalls();
                    RenderAndVerify(session, spec, {});
                    // Keeps the larger count of the two formats, because ClearCalls discards the
                    // first format's calls before the second is rendered.
                    allocations = std::max(allocations, CountCalls(session.CallNames(), calls::kAllocateTransient));
                }
                session.TearDown();
            } catch (const CheckFailure& error) {
                failure = error.what();
            }
        },
        kHostRenderStack);
    // Reported first: a failure before the first count leaves `allocations` at -1, and the
    // comparison below would then hide the real cause.
    if (!failure.empty()) Fail(failure);
    RequireEqual(allocations, 0, "transient blocks taken for rows of 16384 pixels");
    return "16384-pixel rows on a 4 MiB stack";
}

std::string CheckInPlacePaths(const CheckContext& context) {
    struct InPlaceCase {
        zq::PixelFormatCode input, matte, output;
        // Expected conversions for each row of the frame, multiplied below by the height of 5: one
        // converted image means exactly 5 calls, none means 0. A conversion of an image already in
        // the working format, or a second one for the same row, breaks the count.
        std::int64_t conversions;  // per row
        const char* what;
    };
    const InPlaceCase cases[] = {
        {kVUya, kVUya, kVUya, 0, "every image in the working format"},
        {kBgra, kVUya, kVUya, 1, "only the input converted"},
        {kVUya, kBgra, kVUya, 1, "only the matte converted"},
        {kVUya, kVUya, kBgra, 1, "only the output converted"},
    };
    Session session(context.entry);
    session.SetUp();
    for (const InPlaceCase& path : cases) {
        FrameSpec spec;
        spec.input = {path.input, 8, 5};
        spec.matte = {path.matte, 8, 5};
        spec.output = {path.output, 8, 5};
        Frame frame(spec);
        session.host().ClearCalls();
        frame.Verify(frame.Render(session), {});
        RequireEqual(CountCalls(session.CallNames(), calls::kConvert), path.conversions * 5,
                     std::string("RA_Convert calls with ") + path.what);
    }
    session.TearDown();
    return {};
}

// All choices come from one generator in sequence, so adding, removing or moving a draw changes
// the frames that follow for a given seed.
FrameSpec RandomFrame(SplitMix& random) {
    auto format = [&] { return kAcceptedFormats[random.Below(kAcceptedFormats.size())]; };
    auto image = [&](std::int32_t width, std::int32_t height) {
        const std::int32_t paddings[] = {0, 4, 12};
        return ImageSpec{format(), width, height, paddings[random.Below(3)], random.Below(3) == 0};
    };
    FrameSpec spec;
    const std::int32_t width = random.Between(0, 24);
    const std::int32_t height = random.Between(0, 12);
    spec.output = image(width, height);
    // Half the frames give the input the output's size, the usual case; independent draws alone
    // would rarely make the two equal.
    const bool sameInput = random.Below(2) == 0;
    spec.input = image(sameInput ? width : random.Between(0, 28), sameInput ? height : random.Between(0, 14));
    spec.matte = image(random.Between(0, 30), random.Between(0, 16));
    // About one frame in ten has no matte image, which takes the copy path that CheckRandomFrames
    // then expects.
    spec.matteHasImage = random.Below(10) != 0;
    // Deliberately wider than the values 1 and 2 that SetKernel uses, so method values outside
    // that pair are compared with the reference as well.
    spec.method = random.Between(-2, 4);
    spec.reverse = random.Between(-1, 1);
    spec.seed = random.Next();
    spec.content = random.Below(3) == 0 ? Content::Special : Content::Ordinary;
    return spec;
}

// Floats that no keyed frame of ordinary values holds: NaN, infinities and subnormals.
bool Unexpected(float value) { return !std::isfinite(value) || (value != 0.0f && !std::isnormal(value)); }

// Independent of the reference: inputs and mattes of ordinary values (0 to 1) give float outputs
// of ordinary values.
std::string CheckFloatOutputsOrdinary(const CheckContext& context) {
    Session session(context.entry);
    session.SetUp();
    std::size_t frames = 0;
    for (zq::PixelFormatCode output : kAcceptedFormats) {
        // Only formats of 16 bytes a pixel are kept, since the loop below reads each output pixel
        // as four 32-bit floats.
        if (ostrel::BytesPerPixel(output) != 16) continue;
        for (zq::PixelFormatCode input : kAcceptedFormats) {
            FrameSpec spec;
            spec.output = {output, 13, 4};
            spec.input = {input, 13, 4};
            spec.matte = {kAcceptedFormats[frames % kAcceptedFormats.size()], 9, 6};
            SetKernel(spec, frames);
            // The increment comes last on purpose: the matte format and the kernel above use the
            // same frame number as the seed.
            spec.seed = 9700 + frames++;
            Frame frame(spec);
            // Agreement with the reference is required first; the scan that follows would also
            // catch a bad value that effect and reference share.
            frame.Verify(frame.Render(session), {});
            for (std::int32_t y = 0; y < 4; ++y) {
                const auto* values = reinterpret_cast<const float*>(frame.output().row(y));
                // 13 pixels of 4 channels make 52 floats, without any row padding. Index 50 is
                // reported as pixel 12, channel 2.
                for (std::int32_t i = 0; i < 13 * 4; ++i) {
                    if (!Unexpected(values[i])) continue;
                    Fail("frame " + Describe(spec) + ": output row " + std::to_string(y) + ", pixel " +
                         std::to_string(i / 4) + ", channel " + std::to_string(i % 4) + " holds " +
                         std::to_string(values[i]) + " (NaN, infinite or subnormal) from ordinary values");
                }
            }
        }
    }
    session.TearDown();
    return std::to_string(frames) + " frames";
}

std::string CheckRandomFrames(const CheckContext& context) {
    constexpr int kFrames = 300;
    // The run's seed is the only source of variation, so a failing frame can be met again by
    // running with the same seed.
    SplitMix random(context.seed);
    Session session(context.entry);
    session.SetUp();
    session.host().SetRecording(false);
    for (int i = 0; i < kFrames; ++i) {
        const FrameSpec spec = RandomFrame(random);
        FrameExpectation expectation;
        // Without a matte image the output must be a copy of the input instead of a keyed frame;
        // every other frame keeps the default expectation.
        if (!spec.matteHasImage) expectation.output = OutputExpectation::Copied;
        RenderAndVerify(session, spec, expectation);
    }
    session.TearDown();
    return std::to_string(kFrames) + " random frames";
}

}  // namespace

void AddImageChecks(std::vector<Check>& checks) {
    checks.push_back({"render-every-format-combination",
                      "Every accepted format for input, matte and output, each keyed as the reference keys it",
                      Isolation::InProcess, false, CheckEveryFormatCombination});
    checks.push_back({"render-float-outputs-ordinary",
                      "Float outputs keyed from ordinary values hold no NaN, infinity or subnormal",
                      Isolation::InProcess, false, CheckFloatOutputsOrdinary});
    checks.push_back({"render-sizes-from-zero",
                      "Sizes from 0x0 upward, odd widths and heights, single rows and columns", Isolation::Child, false,
                      CheckSizes});
    checks.push_back({"render-row-directions-and-padding",
                      "Negative row bytes and padded rows for input, matte and output in every combination",
                      Isolation::Child, false, CheckRowDirections});
    checks.push_back({"render-images-of-different-sizes",
                      "Inputs and mattes larger, smaller and of odd size differences against one output",
                      Isolation::Child, false, CheckImagesOfDifferentSizes});
    checks.push_back({"render-input-smaller-than-output",
                      "An input smaller than the output is never read outside its rows; the rest is keyed from the "
                      "zero pixel",
                      Isolation::Child, false, CheckInputSmallerThanOutput});
    checks.push_back({"render-scratch-rows",
                      "Rows up to 16384 pixels need no host memory; wider ones take and give back one block each",
                      Isolation::Child, false, CheckScratchRows});
    checks.push_back({"render-stack-rows-in-host-stack",
                      "The widest frame with all four scratch rows on the stack renders on a 4 MiB thread stack",
                      Isolation::Child, false, CheckStackRowsFitHostStack});
    checks.push_back({"render-in-place-paths",
                      "Images in the working format are read and written in place, others converted once per row",
                      Isolation::InProcess, false, CheckInPlacePaths});
    // The only entry here with `true` in the fourth place, and the only one whose function reads
    // context.seed.
    checks.push_back({"render-random-frames",
                      "Random formats, sizes, paddings, row directions, settings and special values, against the "
                      "reference",
                      Isolation::Child, true, CheckRandomFrames});
}

}  // namespace zqhost::validate

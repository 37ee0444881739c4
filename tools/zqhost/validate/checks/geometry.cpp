// Image geometry outside what the effect can address, and geometry at the edges of what it can:
// negative sizes, rows wider than a signed 32-bit row size allows, missing pixel data, matte rows
// whose offsets do not fit 32 bits, and rows that overlap.
#include <climits>
#include <cstring>

#include "tools/zqhost/validate/calls.h"
#include "tools/zqhost/validate/check.h"
#include "tools/zqhost/validate/frames.h"
#include "tools/zqhost/validate/session.h"
#include "tools/zqhost/validate/sparse.h"

namespace zqhost::validate {
namespace {

const zq::PixelFormatCode kVUya = zq::MakePixelFormatCode("VUya");
const zq::PixelFormatCode kBgra = zq::MakePixelFormatCode("bgra");
// The result expected for each bad size, whichever image has it; missing pixel data may give
// another non-zero result.
constexpr std::int32_t kBadGeometry = 515;

enum class Which { Input, Matte, Output };

// The return after the switch serves a value outside the three enumerators, so the function
// returns a string on every path.
const char* NameOf(Which which) {
    switch (which) {
        case Which::Input:
            return "input";
        case Which::Matte:
            return "matte";
        case Which::Output:
            return "output";
    }
    return "image";
}

// One way to spoil an image: the size replaces the real one, and nullData also removes the pixel
// pointer.
struct BadGeometry {
    std::int32_t width;
    std::int32_t height;
    bool nullData;
};

// 134217728 is 2^27: at 16 bytes a pixel, a row takes 2^31 bytes, one more than a signed 32-bit
// value holds, while 134217727 pixels take 2147483632 and fit. The width is refused with height 0
// too, so the limit does not depend on there being a row to read. The last entry has an ordinary
// size and lacks only its pixels.
constexpr BadGeometry kBadGeometries[] = {
    {-1, 3, false},        {4, -1, false},      {INT_MIN, 3, false},   {4, INT_MIN, false}, {-4, -3, false},
    {134217728, 1, false}, {INT_MAX, 1, false}, {134217728, 0, false}, {4, 3, true},
};

std::string Describe(Which which, const BadGeometry& bad) {
    return std::string(NameOf(which)) + " " + std::to_string(bad.width) + "x" + std::to_string(bad.height) +
           (bad.nullData ? " without pixel data" : "");
}

// Changes the descriptor alone. Row bytes stay those of the real image, and so does the data
// pointer unless nullData is set.
void Reshape(zq::ImageBuffer& image, const BadGeometry& bad) {
    image.width = bad.width;
    image.height = bad.height;
    if (bad.nullData) image.data = nullptr;
}

// Renders a keyed frame whose one image has `bad` geometry (the pixel data stays the image's own
// small storage, so an access beyond it shows as damage or a crash).
void RequireRefused(Session& session, Which which, const BadGeometry& bad, zq::PixelFormatCode format) {
    // All three images start as valid 4x3 ones and a single one is spoilt, so a refusal can only
    // come from that image.
    Frame frame(UniformFrame(format, 4, 3));
    frame.Attach(session.instance());
    zq::ImageBuffer output = frame.output().buffer();
    // Done after Attach, directly in the parameter record the render will read. The output is
    // spoilt in the local descriptor instead, and the frame's own images keep their real geometry
    // for Verify.
    if (which == Which::Input) Reshape(session.instance().params[zq::kParamInput].value.layer, bad);
    if (which == Which::Output) Reshape(output, bad);
    if (which == Which::Matte) {
        zq::ImageBuffer matte = frame.matte().buffer();
        Reshape(matte, bad);
        session.instance().SetMatte(matte);
    }
    session.host().ClearCalls();
    const std::int32_t result = session.Call(zq::kCmdRender, &output);
    const std::string what = "render with " + Describe(which, bad) + " (" + FormatName(format) + ")";
    // Without data the exact code is left open, so only success is ruled out.
    if (bad.nullData) {
        Require(result != 0, what + " reported success");
    } else {
        RequireEqual(result, kBadGeometry, what + ", result");
    }
    // Takes over the result just received, since its value was judged above; what Verify adds here
    // is that the output is untouched.
    FrameExpectation untouched;
    untouched.result = result;
    untouched.output = OutputExpectation::Untouched;
    // Verify cannot know which image was spoilt, so its failure is raised again with the case in
    // front.
    try {
        frame.Verify(result, untouched);
    } catch (const CheckFailure& failure) {
        Fail(what + ": " + failure.what());
    }
    // A refusal must still give back the parameter it obtained, and do so once: no call would
    // leave it held, two would release it twice.
    RequireEqual(CountCalls(session.CallNames(), calls::kReleaseParam), 1, what + ": ReleaseParam calls");
    session.RequireNothingHeldAfterCall("after " + what);
}

std::string CheckBadGeometry(const CheckContext& context) {
    Session session(context.entry);
    session.SetUp();
    int renders = 0;
    // Nine geometries for the input and the output and eight for the matte, in two formats: 2 * (9
    // + 8 + 9) = 52 renders, all in one session, so each must leave the session usable for the
    // next.
    for (zq::PixelFormatCode format : {kVUya, kBgra}) {
        for (Which which : {Which::Input, Which::Matte, Which::Output}) {
            for (const BadGeometry& bad : kBadGeometries) {
                if (which == Which::Matte && bad.nullData) continue;  // no matte: the copy path
                RequireRefused(session, which, bad, format);
                ++renders;
            }
        }
    }
    session.TearDown();
    return std::to_string(renders) + " renders refused without touching the output";
}

std::string CheckEmptyInputWithoutData(const CheckContext& context) {
    Session session(context.entry);
    session.SetUp();
    for (zq::PixelFormatCode format : {kVUya, kBgra}) {
        FrameSpec spec = UniformFrame(format, 6, 4);
        // Only the input is empty; matte and output stay 6x4, so there are still 24 pixels to
        // write. Unlike the 4x3 case in kBadGeometries, a null pointer is acceptable here because
        // no input pixel exists to be read.
        spec.input = {format, 0, 0};
        Frame frame(spec);
        frame.Attach(session.instance());
        // Cleared after Attach, so that the render sees a null pointer whatever address the frame
        // gave its empty image.
        session.instance().params[zq::kParamInput].value.layer.data = nullptr;
        zq::ImageBuffer output = frame.output().buffer();
        const std::int32_t result = session.Call(zq::kCmdRender, &output);
        frame.Verify(result, {});
    }
    session.TearDown();
    return {};
}

// A matte of three rows 1 GiB apart: the last row's offset, 2^31 bytes, does not fit a signed
// 32-bit value. Only the pages the rows use are ever touched.
std::string CheckMatteRowsBeyond32BitOffsets(const CheckContext& context) {
    // The step itself still fits a signed 32-bit row size. Three rows are the fewest that go past
    // the limit: row 1 lies 2^30 bytes from row 0, row 2 lies 2^31.
    constexpr std::int64_t kRowStep = std::int64_t{1} << 30;
    constexpr std::int32_t kRows = 3;
    Session session(context.entry);
    session.SetUp();
    int frames = 0;
    for (zq::PixelFormatCode format : {kVUya, kBgra}) {
        for (bool downwards : {false, true}) {
            SparseImage matte(format, 5, kRows, kRowStep, downwards);
            // Failing to reserve the range says something about the machine, not about the effect,
            // so the check is skipped rather than failed.
            if (!matte.ok()) throw CheckSkipped("no room to reserve 3 GiB of address space for the matte");
            matte.FillRows(8000 + static_cast<std::uint64_t>(frames));
            FrameSpec spec = UniformFrame(format, 5, kRows);
            // Gives the frame a small matte of the same size, which SetMatte replaces below with
            // the sparse one.
            spec.matte = {format, 5, kRows};
            spec.seed = 8100 + static_cast<std::uint64_t>(frames);
            Frame frame(spec);
            frame.Attach(session.instance());
            session.instance().SetMatte(matte.buffer());
            zq::ImageBuffer output = frame.output().buffer();
            const std::int32_t result = session.Call(zq::kCmdRender, &output);
            const std::string what = std::string("matte rows 1 GiB apart, ") + (downwards ? "downwards" : "upwards") +
                                     ", " + FormatName(format);
            RequireEqual(result, 0, what + ", result");
            ExpectedImage expected = ExpectedFrom(frame.output(), format);
            // The reference is run here by hand, on matte.view(), because the frame's own matte is
            // not the one that was rendered.
            ReferenceKey(ViewOf(frame.input()), matte.view(), KernelFor(spec.method, spec.reverse), expected);
            try {
                RequireMatches(frame.output(), expected, "output");
            } catch (const CheckFailure& failure) {
                Fail(what + ": " + failure.what());
            }
            ++frames;
        }
    }
    session.TearDown();
    return std::to_string(frames) + " frames";
}

// Input rows all at one address (row bytes 0) and matte rows closer together than their length.
std::string CheckOverlappingRows(const CheckContext& context) {
    Session session(context.entry);
    session.SetUp();
    for (zq::PixelFormatCode format : {kVUya, kBgra}) {
        const std::int32_t pixelBytes = ostrel::BytesPerPixel(format);
        FrameSpec spec = UniformFrame(format, 6, 4);
        // Storage for one row only. With height 4 and row bytes 0 set below, all four rows resolve
        // to that row, and an effect that assumed a stride of its own would read past it.
        spec.input = {format, 6, 1};
        // Row bytes of one pixel make row y start y pixels into the storage. Row 3 then spans
        // pixels 3 to 8, beyond the first 6-pixel row, which is why more rows are stored than the
        // four that are read.
        spec.matte = {format, 6, 8};
        Frame frame(spec);
        frame.Attach(session.instance());
        zq::ImageBuffer& input = session.instance().params[zq::kParamInput].value.layer;
        input.height = 4;
        input.rowBytes = 0;
        zq::ImageBuffer matte = frame.matte().buffer();
        matte.rowBytes = pixelBytes;
        matte.height = 4;
        session.instance().SetMatte(matte);
        zq::ImageBuffer output = frame.output().buffer();
        const std::int32_t result = session.Call(zq::kCmdRender, &output);
        RequireEqual(result, 0, "render with overlapping rows, result");
        // ViewOf describes the image as the frame stored it, so the changed height and row bytes
        // must be repeated in both views. If they differed from what the effect was given, the
        // reference would key other pixels.
        ImageView inputView = ViewOf(frame.input());
        inputView.height = 4;
        inputView.rowBytes = 0;
        ImageView matteView = ViewOf(frame.matte());
        matteView.rowBytes = matte.rowBytes;
        matteView.height = 4;
        ExpectedImage expected = ExpectedFrom(frame.output(), format);
        ReferenceKey(inputView, matteView, KernelFor(spec.method, spec.reverse), expected);
        RequireMatches(frame.output(), expected, "output of a render with overlapping input and matte rows");
        RequireGuardsIntact(frame.input(), "input");
        RequireGuardsIntact(frame.matte(), "matte");
    }
    session.TearDown();
    return {};
}

}  // namespace

// These checks ask for Isolation::Child because a wrong address calculation may end the process
// instead of returning a result.
void AddGeometryChecks(std::vector<Check>& checks) {
    checks.push_back({"geometry-refused",
                      "Negative sizes, rows wider than 134,217,727 pixels or pixels without data return 515 (or "
                      "another error) and touch nothing",
                      Isolation::Child, false, CheckBadGeometry});
    checks.push_back({"geometry-empty-input-without-data",
                      "An empty input without pixel data keys the whole output from the zero pixel", Isolation::Child,
                      false, CheckEmptyInputWithoutData});
    checks.push_back({"geometry-matte-offsets-beyond-32-bits",
                      "Matte rows whose offsets do not fit 32 bits are read where they lie, upwards and downwards",
                      Isolation::Child, false, CheckMatteRowsBeyond32BitOffsets});
    checks.push_back({"geometry-overlapping-rows",
                      "Input rows at one address and overlapping matte rows are read as they lie", Isolation::Child,
                      false, CheckOverlappingRows});
}

}  // namespace zqhost::validate

// The render command's paths: the order of host calls, the copy without a matte, an unsupported
// output format, a missing broker or pixel-format suite, the kernel each setting chooses, the
// documented alpha values and the centring of the matte.
#include <climits>
#include <cmath>
#include <cstring>

#include "ostrel/host.h"
#include "tools/zqhost/validate/calls.h"
#include "tools/zqhost/validate/check.h"
#include "tools/zqhost/validate/frames.h"
#include "tools/zqhost/validate/session.h"

namespace zqhost::validate {
namespace {

using ostrel::Behaviour;
using ostrel::Service;

// These two stand for the two routes through a render: VUya images are keyed without a single
// RA_Convert call, while bgra images need one per row.
const zq::PixelFormatCode kVUya = zq::MakePixelFormatCode("VUya");
const zq::PixelFormatCode kBgra = zq::MakePixelFormatCode("bgra");
// Compared with the response's message as a whole, so a change of one character in the effect's
// text fails the checks that use it.
constexpr char kAcquireFailedMessage[] = "Not able to acquire ZQFX Suite.";

// Returns copies in the order the calls were made. Several callers take front() without testing
// for empty, which holds because RequireSequence has first shown that the call is there.
std::vector<ostrel::RecordedCall> CallsNamed(Session& session, const std::string& name) {
    std::vector<ostrel::RecordedCall> named;
    for (const ostrel::RecordedCall& call : session.host().Calls()) {
        if (call.name == name) named.push_back(call);
    }
    return named;
}

// Drops names that begin with "RA_"; rfind with position 0 matches at the start only. The number
// of those calls depends on the format and the row count, which would otherwise tie the expected
// sequences to one image size.
std::vector<std::string> WithoutImagingCalls(const std::vector<std::string>& names) {
    std::vector<std::string> kept;
    for (const std::string& name : names) {
        if (name.rfind("RA_", 0) != 0) kept.push_back(name);
    }
    return kept;
}

// The length is bounded by the array, so a message that fills it without a terminator is not read
// past its end.
std::string MessageOf(Session& session) {
    const char* message = session.response().message;
    return std::string(message, strnlen(message, sizeof session.response().message));
}

// How a render opens while the suite can be had: the output's format is settled before a parameter
// is fetched. An unsupported output must stop right after these three calls.
const std::vector<std::string> kQueryOutputCalls = {calls::kAcquireSuite, calls::kQueryPixelFormat,
                                                    calls::kReleaseSuite};

// The suite is acquired a second time after the fetch, asked for three formats and released before
// the matte parameter. The matte goes back last because its pixels are needed until keying is
// done.
std::vector<std::string> KeyedRenderCalls() {
    std::vector<std::string> expected = kQueryOutputCalls;
    expected.insert(expected.end(),
                    {calls::kFetchParam, calls::kAcquireSuite, calls::kQueryPixelFormat, calls::kQueryPixelFormat,
                     calls::kQueryPixelFormat, calls::kReleaseSuite, calls::kReleaseParam});
    return expected;
}

std::string CheckKeyedRenderCalls(const CheckContext& context) {
    for (zq::PixelFormatCode format : {kVUya, kBgra}) {
        Session session(context.entry);
        session.SetUp();
        // Three different values, one of them negative, so that swapped arguments or a lost sign
        // show up in the FetchParam comparison below.
        session.instance().SetTime(7, -3, 600);
        Frame frame(UniformFrame(format, 4, 3));
        // Cleared after setup and after the frame is built, so that only the render's own calls
        // are in the sequence.
        session.host().ClearCalls();
        frame.Verify(frame.Render(session), {});
        const std::string what = "host calls of a keyed " + FormatName(format) + " render";
        RequireSequence(WithoutImagingCalls(session.CallNames()), KeyedRenderCalls(), what);
        const std::vector<ostrel::RecordedCall> fetches = CallsNamed(session, calls::kFetchParam);
        // The sequence check above has already established that there is exactly one FetchParam
        // call.
        const ostrel::RecordedCall& fetch = fetches.front();
        Require(fetch.args.size() >= 5, "FetchParam was recorded without its arguments");
        RequireEqual(fetch.args[0], reinterpret_cast<std::intptr_t>(session.context().effectRef),
                     "FetchParam's effect reference");
        RequireEqual(fetch.args[1], 1, "FetchParam's parameter index");
        RequireEqual(fetch.args[2], 7, "FetchParam's current time");
        RequireEqual(fetch.args[3], -3, "FetchParam's time step");
        RequireEqual(fetch.args[4], 600, "FetchParam's time scale");
        // Covers both acquisitions of the render, the one for the output's format and the one made
        // after the fetch.
        for (const ostrel::RecordedCall& acquire : CallsNamed(session, calls::kAcquireSuite)) {
            RequireEqual(acquire.text, "PF Pixel Format Suite", "suite asked for by render");
            Require(!acquire.args.empty() && acquire.args[0] == 1, "render asked for a suite version other than 1");
        }
        const std::int64_t conversions = CountCalls(session.CallNames(), calls::kConvert);
        // The frame has three rows and three images, input, matte and output, so bgra needs 3 x 3
        // = 9 conversions. VUya needs none, and one there would mean needless work on images
        // already in the working format.
        RequireEqual(conversions, format == kVUya ? 0 : 3 * 3, what + ": RA_Convert calls (one per image row)");
        session.TearDown();
    }
    return {};
}

// The input and output sizes differ in each case, so a mix-up of the two rectangles is visible.
// fetchFails chooses between the two reasons for having no matte: a refused fetch, or a fetched
// layer without an image.
struct CopyCase {
    const char* name;
    ImageSpec input;
    ImageSpec output;
    bool fetchFails;
};

// Each case gets its own session, so a planned fetch error cannot carry over into the next one.
std::string CheckRenderWithoutMatte(const CheckContext& context) {
    const CopyCase cases[] = {
        {"720x480 onto 1920x1080", {kBgra, 720, 480}, {kBgra, 1920, 1080}, false},
        {"larger input", {kVUya, 13, 9}, {kVUya, 7, 5}, false},
        {"fetch refused, 720x480 onto 1920x1080", {kBgra, 720, 480}, {kBgra, 1920, 1080}, true},
        {"fetch refused, empty output", {kVUya, 4, 4}, {kVUya, 0, 0}, true},
    };
    for (const CopyCase& copy : cases) {
        Session session(context.entry);
        session.SetUp();
        FrameSpec spec;
        spec.input = copy.input;
        spec.matte = {kVUya, 3, 3};
        spec.output = copy.output;
        // With a refused fetch the matte layer does have an image: the refusal alone must lead to the copy.
        spec.matteHasImage = copy.fetchFails;
        if (copy.fetchFails) session.instance().matteFetchError = 9;
        Frame frame(spec);
        session.host().ClearCalls();
        const std::int32_t result = frame.Render(session);
        const std::string what = std::string("render without a matte (") + copy.name + ")";
        std::vector<std::string> expected = kQueryOutputCalls;
        expected.insert(expected.end(), {calls::kFetchParam, calls::kCopyImage});
        // A parameter is released only if it was fetched. After a refused fetch the sequence ends
        // with the copy, and a release there would return something never obtained.
        if (!copy.fetchFails) expected.push_back(calls::kReleaseParam);
        RequireSequence(WithoutImagingCalls(session.CallNames()), expected, "host calls of " + what);
        const ostrel::RecordedCall copyCall = CallsNamed(session, calls::kCopyImage).front();
        // The recorded bytes are the two rectangles back to back, 32 bytes in all. The size is
        // checked first because the copy below reads that many.
        Require(copyCall.bytes.size() == 2 * sizeof(zq::PixelRect), "CopyImage was recorded without its rectangles");
        std::int32_t rects[8];
        std::memcpy(rects, copyCall.bytes.data(), sizeof rects);
        const std::vector<std::int32_t> given(rects, rects + 8);
        // Each rectangle is its own image's full size and not the overlap: 720x480 onto 1920x1080
        // must give {0, 0, 720, 480} and {0, 0, 1920, 1080}. An empty output likewise gives {0, 0,
        // 0, 0} and is still passed to CopyImage.
        const std::vector<std::int32_t> wanted = {0, 0, copy.input.width,  copy.input.height,
                                                  0, 0, copy.output.width, copy.output.height};
        // The input is compared by address, so the effect has to hand over the layer stored in
        // parameter 0 itself, not a copy of its record.
        Require(copyCall.args.size() >= 3 &&
                    copyCall.args[0] == reinterpret_cast<std::intptr_t>(session.context().effectRef) &&
                    copyCall.args[1] == reinterpret_cast<std::intptr_t>(&session.instance().params[0].value.layer),
                what + ": CopyImage was not given the effect reference and the input image");
        Require(given == wanted, what +
                                     ": CopyImage was not given the rectangles {0, 0, input size} and {0, 0, "
                                     "output size}");
        // The result keeps the same default as a keyed render, in the refused-fetch cases too: the
        // copy counts as a success and the fetch error 9 is not passed on.
        FrameExpectation expectation;
        expectation.output = OutputExpectation::Copied;
        frame.Verify(result, expectation);
        session.RequireNothingHeldAfterCall("after " + what);
        session.TearDown();
    }
    return std::to_string(std::size(cases)) + " renders without a matte";
}

std::string CheckUnsupportedOutputFormat(const CheckContext& context) {
    // The first codes are near misses in letter case or order: "VUYa" lies between "VUya" and
    // "VUYA", which other checks render. A comparison that ignored case or looked at part of the
    // code would accept them.
    const zq::PixelFormatCode codes[] = {zq::MakePixelFormatCode("VUYa"),
                                         zq::MakePixelFormatCode("vuyA"),
                                         zq::MakePixelFormatCode("ARGB"),
                                         zq::MakePixelFormatCode("rgba"),
                                         zq::MakePixelFormatCode("yaVU"),
                                         0x00000001u,
                                         0xFFFFFFFFu,
                                         0x61795555u};
    // One session serves the whole list, so each refusal must also leave the effect fit for the
    // next render.
    Session session(context.entry);
    session.SetUp();
    for (zq::PixelFormatCode code : codes) {
        Frame frame(UniformFrame(kVUya, 4, 3));
        // Attached and called by hand instead of through frame.Render, because the output passed
        // to the command has to be the altered record. Only this local record gets the foreign
        // code; the frame's own images stay as built, ready for Verify.
        frame.Attach(session.instance());
        zq::ImageBuffer output = frame.output().buffer();
        ostrel::SetImageFormat(output, code);
        const std::uint32_t flags = session.response().flags;
        session.host().ClearCalls();
        const std::int32_t result = session.Call(zq::kCmdRender, &output);
        const std::string what = "render to an output in " + FormatName(code);
        // The names are not filtered here, so a single RA_ call fails the check, as does a fetch
        // of the matte.
        RequireSequence(session.CallNames(), kQueryOutputCalls, "host calls of " + what);
        // Unlike the failure to acquire the suite, this one is reported by the result alone,
        // without a message flag.
        RequireEqual(session.response().flags, flags, "response flags after " + what);
        FrameExpectation expectation;
        expectation.result = 514;
        expectation.output = OutputExpectation::Untouched;
        frame.Verify(result, expectation);
    }
    session.TearDown();
    return std::to_string(std::size(codes)) + " codes";
}

std::string CheckRenderWithoutBroker(const CheckContext& context) {
    for (bool matteHasImage : {true, false}) {
        Session session(context.entry);
        session.SetUp();
        // The broker is taken away after SetUp and given back before TearDown, so that the render
        // alone meets a host without one.
        session.host().Plan(Service::SuiteBroker, Behaviour::Absent);
        FrameSpec spec = UniformFrame(kBgra, 5, 4);
        spec.matteHasImage = matteHasImage;
        Frame frame(spec);
        session.host().ClearCalls();
        const std::int32_t result = frame.Render(session);
        // With no broker there is no suite call at all. Formatting the message comes first, and
        // the render still goes on to fetch the matte. With a matte image the parameter is simply
        // released; without one the input is copied and then the parameter is released.
        std::vector<std::string> expected = {calls::kFormatText, calls::kFetchParam};
        expected.push_back(matteHasImage ? calls::kReleaseParam : calls::kCopyImage);
        if (!matteHasImage) expected.push_back(calls::kReleaseParam);
        const std::string what = matteHasImage ? "a render with a matte and no broker" : "a copy with no broker";
        RequireSequence(WithoutImagingCalls(session.CallNames()), expected, "host calls of " + what);
        Require((session.response().flags & 0x100u) != 0, "no message flag after " + what);
        RequireEqual(MessageOf(session), kAcquireFailedMessage, "message after " + what);
        FrameExpectation expectation;
        // The result is 516 on both paths, even though the copy is carried out in full. A caller
        // cannot tell from it whether the output was written.
        expectation.result = 516;
        expectation.output = matteHasImage ? OutputExpectation::Untouched : OutputExpectation::Copied;
        frame.Verify(result, expectation);
        session.host().Plan(Service::SuiteBroker, Behaviour::Normal);
        session.TearDown();
    }
    return {};
}

// Here the broker answers but yields a null suite. Unlike the render with no broker, this one
// still keys the images, and yet it returns 516 with the same message.
std::string CheckRenderWithoutPixelFormatSuite(const CheckContext& context) {
    // Only the first case really holds images in the fallback format. In the other two the bytes
    // are in other layouts and must still be read and written as the fallback, mixed sizes
    // included, so a format learned in some other way would give different pixels.
    const ImageSpec cases[][3] = {
        {{zq::kFallbackPixelFormat, 6, 4}, {zq::kFallbackPixelFormat, 5, 3}, {zq::kFallbackPixelFormat, 6, 4}},
        {{kVUya, 6, 4}, {kVUya, 6, 4}, {kVUya, 6, 4}},
        {{kBgra, 7, 3}, {zq::MakePixelFormatCode("Vuya"), 9, 5}, {zq::MakePixelFormatCode("ARgb"), 7, 3}},
    };
    for (const auto& images : cases) {
        Session session(context.entry);
        session.SetUp();
        session.host().Plan(Service::PixelFormatSuite, Behaviour::ReturnNull);
        FrameSpec spec;
        spec.input = images[0];
        spec.matte = images[1];
        spec.output = images[2];
        // Method 2 uses the matte's luma as well as its alpha, so the colour bytes of a matte
        // taken for another format affect the result too.
        spec.method = 2;
        Frame frame(spec);
        session.host().ClearCalls();
        const std::int32_t result = frame.Render(session);
        const std::string what = "render without a pixel format suite (" + Describe(spec) + ")";
        const std::vector<std::string> names = session.CallNames();
        RequireEqual(CountCalls(names, calls::kQueryPixelFormat), 0, "format queries of " + what);
        // Nothing was acquired, so nothing may be queried or released; a release here would be one
        // too many.
        RequireEqual(CountCalls(names, calls::kReleaseSuite), 0, "suite releases of " + what);
        RequireEqual(MessageOf(session), kAcquireFailedMessage, "message after " + what);
        FrameExpectation expectation;
        expectation.result = 516;
        expectation.imagesTakenAsArgb = true;
        frame.Verify(result, expectation);
        session.RequireNothingHeldAfterCall("after " + what);
        session.host().Plan(Service::PixelFormatSuite, Behaviour::Normal);
        session.TearDown();
    }
    return {};
}

std::string CheckKernelSelection(const CheckContext& context) {
    // Values at both ends of the range and on both sides of the limit: 1 and below select alpha, 2
    // and above select luma. A test for equality with 2 would fail on 3, 7 and INT_MAX.
    const std::int32_t methods[] = {0, 1, -5, INT_MIN, 2, 3, 7, INT_MAX};
    // Anything but 0 reverses. The 2 would expose a test of the lowest bit, and the negative
    // values a test for being greater than zero.
    const std::int32_t reverses[] = {0, 1, 2, -1, INT_MIN};
    Session session(context.entry);
    session.SetUp();
    std::uint64_t seed = 500;
    for (std::int32_t method : methods) {
        for (std::int32_t reverse : reverses) {
            FrameSpec spec = UniformFrame(kVUya, 6, 4);
            spec.method = method;
            spec.reverse = reverse;
            // Seeds 501 to 540 give each of the 8 x 5 = 40 settings its own pixels, so an output
            // left over from the setting before would not match.
            spec.seed = ++seed;
            RenderAndVerify(session, spec, {});
        }
    }
    session.TearDown();
    return std::to_string(std::size(methods) * std::size(reverses)) + " settings";
}

// ---- documented alpha values ------------------------------------------------------------------

std::uint32_t WordOf(float value) {
    // Copies the bits instead of converting the value, which keeps the sign of -0.0 and the
    // payload of a NaN.
    std::uint32_t word;
    std::memcpy(&word, &value, 4);
    return word;
}

float FloatOf(std::uint32_t word) {
    float value;
    std::memcpy(&value, &word, 4);
    return value;
}

// The values are kept as words because a comparison of floats would treat -0.0 as 0.0 and no NaN
// as equal to itself.
struct AlphaCase {
    const char* name;
    std::uint32_t matteY;
    std::uint32_t matteA;
    std::uint32_t inputA;
    std::uint32_t expected;  // any NaN stands for "a NaN"
};

// One kernel with its cases. The cases become the pixels of a single row, so they are rendered
// together in one call.
struct KernelCases {
    std::int32_t method;
    std::int32_t reverse;
    std::vector<AlphaCase> cases;
};

std::vector<KernelCases> DocumentedAlphaValues() {
    const std::uint32_t one = WordOf(1.0f);
    const std::uint32_t half = WordOf(0.5f);
    const std::uint32_t nan = 0x7FC00001u;
    // The alphas follow from t, which is luma clamped to 0..1 times matte alpha for method 2, and
    // matte alpha alone for method 1. The output is input alpha times t, or times 1 - t when
    // reversed. Luma 0.5 with matte alpha 2 gives t = 1 and keeps 0.75. Reversed, luma 0.25 with
    // input alpha 0.5 gives 0.5 x 0.75 = 0.375. Unclamped, a matte alpha of 2 reversed gives 0.75
    // x (1 - 2) = -0.75.
    return {
        {2,
         0,
         {
             {"luma -0.5 clamps to 0", WordOf(-0.5f), one, one, WordOf(0.0f)},
             {"luma 1.5 clamps to 1", WordOf(1.5f), one, one, one},
             {"luma NaN passes", nan, one, one, nan},
             {"luma -0.0 stays -0.0", 0x80000000u, one, one, 0x80000000u},
             {"luma 0.5, matte alpha 0.5", half, half, one, WordOf(0.25f)},
             {"luma +inf clamps to 1", 0x7F800000u, one, one, one},
             {"luma -inf clamps to 0", 0xFF800000u, one, one, WordOf(0.0f)},
             {"matte alpha 2 is not clamped", half, WordOf(2.0f), WordOf(0.75f), WordOf(0.75f)},
         }},
        {2,
         1,
         {
             {"reversed luma 0.5, matte alpha 0.5", half, half, one, WordOf(0.75f)},
             {"reversed luma 2 clamps to 1", WordOf(2.0f), one, one, WordOf(0.0f)},
             // (1 - 2^-24) x (1 + 2^-23) rounds to 1 before the subtraction; fused, it would not.
             {"reversed luma product rounded before 1 - t", 0x3F7FFFFFu, 0x3F800001u, one, WordOf(0.0f)},
             {"reversed luma, input alpha 0.5", WordOf(0.25f), one, half, WordOf(0.375f)},
         }},
        {1,
         0,
         {
             {"matte alpha 2 doubles the alpha", 0, WordOf(2.0f), WordOf(0.75f), WordOf(1.5f)},
             {"negative input alpha", 0, half, WordOf(-1.0f), WordOf(-0.5f)},
             {"matte alpha NaN", 0, nan, one, nan},
         }},
        {1,
         1,
         {
             {"reversed matte alpha 2 negates the alpha", 0, WordOf(2.0f), WordOf(0.75f), WordOf(-0.75f)},
             {"reversed matte alpha 0 keeps the alpha", 0, 0, WordOf(0.3f), WordOf(0.3f)},
         }},
    };
}

// Writes one pixel of four 32-bit floats into the first row, with luma third and alpha fourth. It
// suits images in the VUya format only. The first word grows with x, so neighbouring pixels differ
// and a shift along the row does not go unseen.
void SetWorkingPixel(ostrel::HostImage& image, std::int32_t x, std::uint32_t y, std::uint32_t a) {
    std::uint8_t* pixel = image.row(0) + 16 * x;
    const std::uint32_t words[4] = {0x3E800000u + static_cast<std::uint32_t>(x), 0xBE000000u, y, a};
    std::memcpy(pixel, words, 16);
}

// Alpha is the fourth float of a 16-byte pixel, hence the offset of 12. Like SetWorkingPixel it
// reaches the first row only.
std::uint32_t AlphaWordAt(const ostrel::HostImage& image, std::int32_t x) {
    std::uint32_t word;
    std::memcpy(&word, image.row(0) + 16 * x + 12, 4);
    return word;
}

bool IsNanWord(std::uint32_t word) { return std::isnan(FloatOf(word)); }

std::string CheckDocumentedAlphaValues(const CheckContext& context) {
    Session session(context.entry);
    session.SetUp();
    int count = 0;
    for (const KernelCases& kernel : DocumentedAlphaValues()) {
        // One column per case. The matte has the same size as the output, so it is not shifted and
        // matte pixel x lies over input pixel x.
        const std::int32_t width = static_cast<std::int32_t>(kernel.cases.size());
        FrameSpec spec = UniformFrame(kVUya, width, 1);
        spec.method = kernel.method;
        spec.reverse = kernel.reverse;
        Frame frame(spec);
        for (std::int32_t x = 0; x < width; ++x) {
            SetWorkingPixel(frame.input(), x, 0x3F000000u, kernel.cases[x].inputA);
            SetWorkingPixel(frame.matte(), x, kernel.cases[x].matteY, kernel.cases[x].matteA);
        }
        // Must come after the pixels are written by hand and before the render, so that Verify
        // works from these pixels and not from those the frame was filled with.
        frame.RememberImages();
        frame.Verify(frame.Render(session), {});
        for (std::int32_t x = 0; x < width; ++x) {
            const AlphaCase& alpha = kernel.cases[x];
            const std::uint32_t got = AlphaWordAt(frame.output(), x);
            // Words must match bit for bit, so 0x80000000 does not pass for 0. The one exception
            // is NaN, whose payload may change in the arithmetic, so any NaN is accepted where one
            // is expected.
            const bool same = got == alpha.expected || (IsNanWord(got) && IsNanWord(alpha.expected));
            char text[160];
            // Nine significant digits are enough to tell any two floats apart. snprintf cuts an
            // overlong text at the array's end.
            std::snprintf(text, sizeof text, "%s: alpha 0x%08X (%.9g), expected 0x%08X (%.9g)", alpha.name, got,
                          static_cast<double>(FloatOf(got)), alpha.expected,
                          static_cast<double>(FloatOf(alpha.expected)));
            Require(same, std::string(text));
            ++count;
        }
    }
    session.TearDown();
    return std::to_string(count) + " documented values";
}

// ---- centring -----------------------------------------------------------------------------------

struct CentringCase {
    // The offset is (10 - matteSize) / 2 with integer division. Size 7 gives 3 / 2 = 1, so
    // positions 1 to 7 are covered from matte position 0. Size 13 gives -3 / 2 = -1, so all ten
    // positions are covered and the first shows matte position 1. Size 11 gives -1 / 2 = 0, where
    // rounding down would give -1.
    std::int32_t matteSize;
    std::int32_t firstCovered;  // output positions covered: firstCovered..lastCovered
    std::int32_t lastCovered;
    std::int32_t firstShown;  // the matte position shown at firstCovered
};

// An output 10 pixels across and each matte size: which output pixels the matte covers and
// which of its pixels shows first.
constexpr CentringCase kCentringTable[] = {
    {10, 0, 9, 0}, {6, 2, 7, 0}, {7, 1, 7, 0}, {9, 0, 8, 0}, {11, 0, 9, 0}, {13, 0, 9, 1}, {14, 0, 9, 2},
};

// Each matte pixel carries its position in its alpha: (position + 1) / 32, exact in every float
// format; the input's alpha is 1, so the output's alpha names the matte pixel shown, or 0.
void RequireCentring(Session& session, zq::PixelFormatCode matteFormat, const CentringCase& centring, bool vertical) {
    // Method and reversal stay at the spec's defaults. The expected alphas hold for unreversed
    // keying by matte alpha; keyed by luma, the 0.5 written below would halve them.
    FrameSpec spec;
    // The image is a line of ten pixels, so one direction is tested at a time and the other needs
    // no offset.
    spec.output = vertical ? ImageSpec{kVUya, 1, 10} : ImageSpec{kVUya, 10, 1};
    spec.input = spec.output;
    spec.matte =
        vertical ? ImageSpec{matteFormat, 1, centring.matteSize} : ImageSpec{matteFormat, centring.matteSize, 1};
    Frame frame(spec);
    for (std::int32_t i = 0; i < 10; ++i) {
        // Down the image each pixel is reached through row(i), so the distance between rows need
        // not be known; across, pixels are 16 bytes apart.
        float* pixel = reinterpret_cast<float*>(vertical ? frame.input().row(i) : frame.input().row(0) + 16 * i);
        pixel[3] = 1.0f;
    }
    for (std::int32_t i = 0; i < centring.matteSize; ++i) {
        // Counting from 1 keeps matte position 0 apart from the outside: it carries 1/32, while an
        // uncovered position gives 0. The largest matte, 14, reaches 14/32 and so stays below 1.
        WorkingPixel pixel{0.0f, 0.0f, 0.5f, static_cast<float>(i + 1) / 32.0f};
        std::vector<WorkingPixel> one = {pixel};
        std::uint8_t* at =
            vertical ? frame.matte().row(i) : frame.matte().row(0) + ostrel::BytesPerPixel(matteFormat) * i;
        if (matteFormat == kVUya) {
            std::memcpy(at, &pixel, 16);
        } else {
            // A matte in another format is written through the imaging library, one pixel at a
            // time, from the same working pixel. The positions therefore mean the same in both
            // formats.
            RA_Convert(one.data(), 16, kWorkingRendererFormat, at, 16, RendererFormatOf(matteFormat), 1, 1, 4);
        }
    }
    frame.RememberImages();
    frame.Verify(frame.Render(session), {});
    for (std::int32_t i = 0; i < 10; ++i) {
        const std::uint8_t* pixel = vertical ? frame.output().row(i) : frame.output().row(0) + 16 * i;
        float alpha;
        std::memcpy(&alpha, pixel + 12, 4);
        const bool covered = i >= centring.firstCovered && i <= centring.lastCovered;
        // For a matte of 13, output position 0 expects (1 + 0 + 1) / 32 = 2/32. For a matte of 7,
        // position 3 expects (0 + 2 + 1) / 32 = 3/32 and position 8, past the last covered one,
        // expects 0.
        const float expected =
            covered ? static_cast<float>(centring.firstShown + (i - centring.firstCovered) + 1) / 32.0f : 0.0f;
        // An exact comparison is right here: the values are multiples of 1/32 multiplied by an
        // input alpha of 1, so no rounding enters.
        if (alpha != expected) {
            Fail(std::string(vertical ? "rows" : "columns") + ": a " + FormatName(matteFormat) + " matte of " +
                 std::to_string(centring.matteSize) + " over an output of 10: output position " + std::to_string(i) +
                 (covered
                      ? " should show matte position " + std::to_string(centring.firstShown + i - centring.firstCovered)
                      : std::string(" should be outside the matte")) +
                 ", its alpha is " + std::to_string(alpha));
        }
    }
}

// One session renders seven sizes in two directions and two formats, 28 frames in all. The second
// format sends the matte through conversion, which must not move it.
std::string CheckCentringTable(const CheckContext& context) {
    Session session(context.entry);
    session.SetUp();
    for (zq::PixelFormatCode format : {kVUya, zq::MakePixelFormatCode("ARgb")}) {
        for (const CentringCase& centring : kCentringTable) {
            RequireCentring(session, format, centring, false);
            RequireCentring(session, format, centring, true);
        }
    }
    session.TearDown();
    return std::to_string(std::size(kCentringTable)) + " matte sizes, across and down, in two formats";
}

}  // namespace

// The two checks that take the broker or the suite away from the host ask for Isolation::Child;
// the rest run in process.
void AddRenderChecks(std::vector<Check>& checks) {
    checks.push_back({"render-keyed-call-sequence",
                      "A keyed render queries the output's format, fetches the matte at the current time, keys "
                      "and releases the matte last",
                      Isolation::InProcess, false, CheckKeyedRenderCalls});
    checks.push_back({"render-without-matte-copies-input",
                      "Without a matte image, or when the fetch fails, the input is copied with the two images' "
                      "rectangles",
                      Isolation::InProcess, false, CheckRenderWithoutMatte});
    checks.push_back({"render-unsupported-output-format",
                      "An output in a format outside the eleven returns 514 and touches nothing", Isolation::InProcess,
                      false, CheckUnsupportedOutputFormat});
    checks.push_back({"render-without-suite-broker",
                      "Without a broker a render returns 516 with the acquire message and leaves the output as it "
                      "was (or copies)",
                      Isolation::Child, false, CheckRenderWithoutBroker});
    checks.push_back({"render-without-pixel-format-suite",
                      "Without the pixel format suite a render returns 516 and keys every image as \"argb\"",
                      Isolation::Child, false, CheckRenderWithoutPixelFormatSuite});
    checks.push_back({"render-kernel-selection",
                      "\"Composite Using:\" values above 1 key by luma, others by alpha; any non-zero \"Reverse\" "
                      "reverses",
                      Isolation::InProcess, false, CheckKernelSelection});
    checks.push_back({"render-documented-alpha-values",
                      "The clamp cases, NaN, -0.0, unclamped matte alphas and the unfused reversed luma give the "
                      "documented alphas",
                      Isolation::InProcess, false, CheckDocumentedAlphaValues});
    checks.push_back({"render-matte-centring",
                      "The matte is centred on the output with halves truncated toward zero, across and down",
                      Isolation::InProcess, false, CheckCentringTable});
}

}  // namespace zqhost::validate

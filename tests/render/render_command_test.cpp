// The render command through the loaded module: the output-format check, the failure table, the
// choice of kernel, the copy without a matte, the order in which host resources are taken and
// given back, and the results of keying that cannot be done.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "module_support.h"
#include "setup/global_setup.h"

namespace zqtest {
namespace {

using zq::kWorkingPixelFormat;
using zq::WorkingPixel;

// Letter case counts in these codes: "ARGB" is among the refused formats below, while "argb" is
// supported.
constexpr zq::PixelFormatCode kArgb = zq::MakePixelFormatCode("argb");

// V grows with the column and U falls with the row, so a pixel taken from the wrong place shows up
// in the comparison. Alpha cycles through 0.25, 0.5, 0.75 and 1 and is never 0. At (2, 1) the
// pixel is 3/32, -2/32, 0.5 and, from (2 + 2) % 4 + 1 = 1, an alpha of 0.25.
WorkingPixel InputPixel(std::int32_t x, std::int32_t y) {
    return {static_cast<float>(x + 1) / 32.0f, -static_cast<float>(y + 1) / 32.0f, 0.5f,
            static_cast<float>((x + 2 * y) % 4 + 1) / 4.0f};
}

// Matte values under which the four kernels give four different alphas wherever alpha is not 0.
WorkingPixel MattePixel(std::int32_t x, std::int32_t y) {
    // Luma is 0.25, 0.5 or 0.75 and alpha is 0.125, 0.25 or 0.375, so neither reaches 0 or 1. At
    // (2, 1) luma is (3 % 3 + 1) / 4 = 0.25 and alpha is (2 % 3 + 1) / 8 = 0.375.
    return {0.0f, 0.0f, static_cast<float>((x + y) % 3 + 1) / 4.0f, static_cast<float>((x * y) % 3 + 1) / 8.0f};
}

// Used as a filter for CallNames: calls with other names drop out of the comparison, and the
// result follows the order of the calls, not the order of this list.
const std::vector<std::string> kHostServices = {"AcquireSuite", "ReleaseSuite", "QueryPixelFormat", "FetchParam",
                                                "ReleaseParam", "CopyImage",    "FormatText"};
// Kept apart from the host services so that a test can require that a render made no conversion
// and took no scratch memory, whatever else it called.
const std::vector<std::string> kImagingCalls = {"RA_Convert", "RA_AllocateTransientMemoryBlock",
                                                "RA_FreeTransientMemoryBlock"};

// Each test starts with a 6 by 4 input, matte and output of equal size in the working format. The
// descriptor in out is a copy that refers to the pixels of output, so a test can change its format
// code and still compare the pixels through output.
class RenderCommand : public ::testing::Test {
protected:
    ModuleHost host;
    ostrel::HostImage input = WorkingImage(6, 4, InputPixel);
    ostrel::HostImage matte = WorkingImage(6, 4, MattePixel);
    ostrel::HostImage output = MakeImage(kWorkingPixelFormat, 6, 4);
    zq::ImageBuffer out{};

    // The marker makes untouched output pixels recognisable. Method 1 with reverse 0 selects
    // Key::Alpha, which is the kernel a test gets unless it sets something else.
    void SetUp() override {
        FillMarker(output);
        out = output.buffer();
        host.SetImages(input, &matte);
        host.instance().SetMethod(1);
        host.instance().SetReverse(0);
    }
    std::string Message() const { return host.instance().response.message; }
    bool MessageFlag() const { return (host.instance().response.flags & zq::kResponseFlagMessage) != 0; }
};

TEST_F(RenderCommand, UnsupportedOutputFormatIsRefusedBeforeAnythingElse) {
    // The first two codes differ from the supported "VUya" and "argb" in letter case alone, so a
    // check that ignored case would let them through. The last one has every bit set.
    const zq::PixelFormatCode codes[] = {zq::MakePixelFormatCode("VUyA"), zq::MakePixelFormatCode("ARGB"),
                                         zq::MakePixelFormatCode("abcd"), 0xFFFF'FFFFu};
    const std::vector<std::uint8_t> before = PixelBytes(output);
    for (const zq::PixelFormatCode code : codes) {
        ostrel::SetImageFormat(out, code);
        EXPECT_EQ(host.Render(out), zq::kErrUnsupportedPixelFormat) << FormatName(code);
        // The suite is given back on the refusal path too. FetchParam is absent although the
        // fixture has set a matte, which shows that the refusal comes before the matte is looked
        // at.
        EXPECT_EQ(host.CallNames(kHostServices),
                  (std::vector<std::string>{"AcquireSuite", "QueryPixelFormat", "ReleaseSuite"}));
        EXPECT_TRUE(host.CallNames(kImagingCalls).empty());
        EXPECT_FALSE(MessageFlag());
        EXPECT_EQ(PixelBytes(output), before);
    }
}

// A query the host leaves unanswered keeps "argb", which is supported.
TEST_F(RenderCommand, UnansweredFormatQueryStandsForArgb) {
    // With no matte the render ends in the host's copy, so success here depends on the format
    // check alone and not on a kernel coping with the format.
    host.SetImages(input, nullptr);
    ostrel::SetImageFormat(out, 0);  // this host then writes no code
    EXPECT_EQ(host.Render(out), zq::kErrNone);
    EXPECT_EQ(host.CallNames(kHostServices),
              (std::vector<std::string>{"AcquireSuite", "QueryPixelFormat", "ReleaseSuite", "FetchParam", "CopyImage",
                                        "ReleaseParam"}));
}

TEST_F(RenderCommand, EverySupportedOutputFormatGoesOnToTheMatte) {
    host.SetImages(input, nullptr);
    // The input stays in the working format while the output changes. The host does the copy, so
    // this loop checks the result and the calls and makes no claim about pixels.
    for (const zq::PixelFormatCode code : zq::SupportedPixelFormats) {
        ostrel::HostImage formatted = MakeImage(code, 6, 4);
        zq::ImageBuffer buffer = formatted.buffer();
        EXPECT_EQ(host.Render(buffer), zq::kErrNone) << FormatName(code);
        EXPECT_EQ(host.CallNames(kHostServices),
                  (std::vector<std::string>{"AcquireSuite", "QueryPixelFormat", "ReleaseSuite", "FetchParam",
                                            "CopyImage", "ReleaseParam"}))
            << FormatName(code);
    }
}

// With a matte: the suite for the output's format, given back before the matte is fetched; the
// suite again for the kernel, given back after it; the matte released last.
TEST_F(RenderCommand, TakesAndGivesBackHostResourcesInOrder) {
    // Three different values, so that an exchange of any two would show in arguments 2 to 4 of the
    // fetch.
    host.instance().SetTime(1001, 7, 30000);
    ASSERT_EQ(host.Render(out), zq::kErrNone);
    // The first query belongs to the output check. The three in the second suite group match the
    // three images a kernel is given: input, matte and output.
    EXPECT_EQ(host.CallNames(kHostServices),
              (std::vector<std::string>{"AcquireSuite", "QueryPixelFormat", "ReleaseSuite", "FetchParam",
                                        "AcquireSuite", "QueryPixelFormat", "QueryPixelFormat", "QueryPixelFormat",
                                        "ReleaseSuite", "ReleaseParam"}));
    EXPECT_TRUE(host.CallNames(kImagingCalls).empty()) << "all \"VUya\": keyed in place";
    const std::vector<ostrel::RecordedCall> fetches = host.CallsNamed("FetchParam");
    ASSERT_EQ(fetches.size(), 1u);
    // The assertion on the size ends the test before the lines below could index past the recorded
    // arguments.
    ASSERT_GE(fetches[0].args.size(), 5u);
    EXPECT_EQ(fetches[0].args[1], zq::kParamMatte);
    EXPECT_EQ(fetches[0].args[2], 1001);
    EXPECT_EQ(fetches[0].args[3], 7);
    EXPECT_EQ(fetches[0].args[4], 30000);
    EXPECT_EQ(host.host().OutstandingSuites(), 0);
    EXPECT_EQ(host.host().OutstandingParams(), 0);
    EXPECT_TRUE(SameWorkingImage(output, ExpectedKeying(Key::Alpha, input, matte, 6, 4)));
    EXPECT_TRUE(output.GuardsIntact());
}

TEST_F(RenderCommand, MethodAndReverseChooseTheKernel) {
    // Methods below 2, negative ones included, key by alpha, and methods from 2 upwards key by
    // luma. Any reverse other than 0 reverses, whatever its sign: method -5 with reverse -1 gives
    // AlphaReversed. The INT32 limits catch a comparison that overflows or narrows its operand.
    struct Case {
        std::int32_t method;
        std::int32_t reverse;
        Key key;
    } cases[] = {
        {1, 0, Key::Alpha},
        {0, 0, Key::Alpha},
        {-5, 0, Key::Alpha},
        {INT32_MIN, 0, Key::Alpha},
        {1, 1, Key::AlphaReversed},
        {0, 2, Key::AlphaReversed},
        {-5, -1, Key::AlphaReversed},
        {2, 0, Key::Luma},
        {3, 0, Key::Luma},
        {INT32_MAX, 0, Key::Luma},
        {2, 1, Key::LumaReversed},
        {3, 2, Key::LumaReversed},
        {2, -1, Key::LumaReversed},
        {INT32_MAX, INT32_MIN, Key::LumaReversed},
    };
    for (const Case& c : cases) {
        // Neighbouring cases often expect the same kernel. Without a fresh marker, a render that
        // wrote nothing would pass on the pixels left by the case before it.
        FillMarker(output);
        host.instance().SetMethod(c.method);
        host.instance().SetReverse(c.reverse);
        ASSERT_EQ(host.Render(out), zq::kErrNone);
        EXPECT_TRUE(SameWorkingImage(output, ExpectedKeying(c.key, input, matte, 6, 4)))
            << "method " << c.method << ", reverse " << c.reverse << ": expected " << KeyName(c.key);
    }
}

TEST_F(RenderCommand, WithoutAMatteTheInputIsCopied) {
    struct Case {
        const char* what;
        std::int32_t fetchError;
        bool matteImage;
        std::vector<std::string> calls;
    } cases[] = {
        {"the fetch fails", 7, true, {"AcquireSuite", "QueryPixelFormat", "ReleaseSuite", "FetchParam", "CopyImage"}},
        {"the matte has no image",
         0,
         false,
         {"AcquireSuite", "QueryPixelFormat", "ReleaseSuite", "FetchParam", "CopyImage", "ReleaseParam"}},
    };
    for (const Case& c : cases) {
        FillMarker(output);
        // Both settings are written in every round because the cases share one host; the second
        // case needs the fetch error back at 0.
        host.SetImages(input, c.matteImage ? &matte : nullptr);
        host.instance().matteFetchError = c.fetchError;
        EXPECT_EQ(host.Render(out), zq::kErrNone) << c.what << ": the fetch error is not passed on";
        EXPECT_EQ(host.CallNames(kHostServices), c.calls) << c.what;
        EXPECT_TRUE(host.CallNames(kImagingCalls).empty()) << c.what;
        EXPECT_EQ(host.host().OutstandingParams(), 0);
        // The copy names this effect to the host, which then copies every input pixel unchanged.
        const std::vector<ostrel::RecordedCall> copies = host.CallsNamed("CopyImage");
        ASSERT_EQ(copies.size(), 1u) << c.what;
        // The record holds arguments as 64-bit integers, so a pointer has to be converted the same
        // way before it can be compared.
        EXPECT_EQ(copies[0].args[0],
                  static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(host.instance().context.effectRef)))
            << c.what;
        EXPECT_EQ(PixelBytes(output), PixelBytes(input)) << c.what;
        EXPECT_TRUE(output.GuardsIntact()) << c.what;
    }
}

TEST_F(RenderCommand, CopyRectanglesAreEachImagesOwnSize) {
    // The two sizes differ in width and height, so a rectangle taken from the wrong image, or one
    // clipped to the smaller size, cannot match.
    ostrel::HostImage small = WorkingImage(720, 480, InputPixel);
    ostrel::HostImage large = MakeImage(kWorkingPixelFormat, 1920, 1080);
    zq::ImageBuffer buffer = large.buffer();
    host.SetImages(small, nullptr);
    ASSERT_EQ(host.Render(buffer), zq::kErrNone);
    const std::vector<ostrel::RecordedCall> copies = host.CallsNamed("CopyImage");
    ASSERT_EQ(copies.size(), 1u);
    ASSERT_EQ(copies[0].args.size(), 5u);
    EXPECT_EQ(copies[0].args[1], static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(
                                     &host.instance().params[zq::kParamInput].value.layer)));
    // Identity is checked by address: buffer is the very object passed to Render, and the source
    // is the input layer inside the instance's parameters.
    EXPECT_EQ(copies[0].args[2], static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(&buffer)));
    // The host records both rectangles as they were at the call: source, then destination.
    ASSERT_EQ(copies[0].bytes.size(), 2 * sizeof(zq::PixelRect));
    // The recorded bytes are copied into real rectangles rather than read through a cast pointer,
    // which avoids alignment and aliasing trouble. The size check above guarantees that both are
    // there.
    zq::PixelRect rects[2];
    std::memcpy(rects, copies[0].bytes.data(), sizeof rects);
    EXPECT_EQ(std::vector<std::int32_t>({rects[0].left, rects[0].top, rects[0].right, rects[0].bottom}),
              std::vector<std::int32_t>({0, 0, 720, 480}));
    EXPECT_EQ(std::vector<std::int32_t>({rects[1].left, rects[1].top, rects[1].right, rects[1].bottom}),
              std::vector<std::int32_t>({0, 0, 1920, 1080}));
}

// The failure table: a suite that cannot be had is reported (516) and rendering goes on as far as
// it can; a missing broker means the dispatcher cannot draw at all.
TEST_F(RenderCommand, SuiteFailuresAreReportedAndRenderingGoesOn) {
    // Without the suite no format can be queried and each image is taken as "argb", so input,
    // matte and output must all really have that format for the keyed pixels to be meaningful.
    ostrel::HostImage argbInput = Converted(input, kArgb);
    ostrel::HostImage argbMatte = Converted(matte, kArgb);
    ostrel::HostImage argbOutput = MakeImage(kArgb, 6, 4);
    FillMarker(argbOutput);
    zq::ImageBuffer buffer = argbOutput.buffer();
    host.SetImages(argbInput, &argbMatte);
    host.host().Plan(ostrel::Service::PixelFormatSuite, ostrel::Behaviour::Absent);
    ASSERT_EQ(host.Render(buffer), zq::kErrSuite);
    EXPECT_TRUE(MessageFlag());
    EXPECT_EQ(Message(), "Not able to acquire ZQFX Suite.");
    // The second AcquireSuite fails as well but brings no second FormatText, so the failure is
    // reported once per render. Keying still takes place between that attempt and ReleaseParam.
    EXPECT_EQ(host.CallNames(kHostServices),
              (std::vector<std::string>{"AcquireSuite", "FormatText", "FetchParam", "AcquireSuite", "ReleaseParam"}))
        << "no format query and no release of a suite never had";
    // The reference starts from the argb images converted back, not from the original working
    // images, so any loss in the first conversion is part of the expected bytes too. Keying is
    // done in the working format and the result is converted to "argb" once more.
    const ostrel::HostImage expected = Converted(ExpectedKeying(Key::Alpha, Converted(argbInput, kWorkingPixelFormat),
                                                                Converted(argbMatte, kWorkingPixelFormat), 6, 4),
                                                 kArgb);
    EXPECT_EQ(PixelBytes(argbOutput), PixelBytes(expected)) << "every image taken as \"argb\"";
    EXPECT_EQ(host.host().OutstandingSuites(), 0);
}

TEST_F(RenderCommand, WithoutABrokerTheMatteIsFetchedAndReleasedButNothingDrawn) {
    host.host().Plan(ostrel::Service::SuiteBroker, ostrel::Behaviour::Absent);
    const std::vector<std::uint8_t> before = PixelBytes(output);
    ASSERT_EQ(host.Render(out), zq::kErrSuite);
    EXPECT_EQ(Message(), "Not able to acquire ZQFX Suite.");
    // AcquireSuite does not appear at all, since there is no broker to ask for a suite. The
    // fetched matte is still released.
    EXPECT_EQ(host.CallNames(kHostServices), (std::vector<std::string>{"FormatText", "FetchParam", "ReleaseParam"}));
    EXPECT_TRUE(host.CallNames(kImagingCalls).empty());
    EXPECT_EQ(PixelBytes(output), before);
    EXPECT_EQ(host.host().OutstandingParams(), 0);
}

// A scratch row the host cannot give: nothing is drawn, every resource goes back, and the result
// is 4 rather than success, also when the format suite could not be had (whose 516 the keying
// failure outranks).
TEST_F(RenderCommand, ScratchRowThatCannotBeHadFailsTheRender) {
    // The small working-format images are keyed in place without scratch memory. At this width the
    // render asks for a transient block, which is what lets the planned null allocation take
    // effect.
    ostrel::HostImage wideInput = WorkingImage(16385, 1, InputPixel);
    ostrel::HostImage wideMatte = WorkingImage(16385, 1, MattePixel);
    ostrel::HostImage wideOutput = MakeImage(kWorkingPixelFormat, 16385, 1);
    FillMarker(wideOutput);
    zq::ImageBuffer buffer = wideOutput.buffer();
    const std::vector<std::uint8_t> before = PixelBytes(wideOutput);
    host.SetImages(wideInput, &wideMatte);
    host.host().Plan(ostrel::Service::TransientAllocate, ostrel::Behaviour::ReturnNull);
    EXPECT_EQ(host.Render(buffer), zq::kErrOutOfMemory);
    EXPECT_EQ(PixelBytes(wideOutput), before);
    EXPECT_TRUE(wideOutput.GuardsIntact());
    // The first suite release belongs to the format check and the second to the kernel, which
    // gives its suite back although it failed. The matte goes back last, as after a successful
    // render.
    EXPECT_EQ(host.CallNames({"ReleaseSuite", "ReleaseParam"}),
              (std::vector<std::string>{"ReleaseSuite", "ReleaseSuite", "ReleaseParam"}));
    EXPECT_EQ(host.host().OutstandingTransientBlocks(), 0);
    EXPECT_EQ(host.host().OutstandingSuites(), 0);
    EXPECT_EQ(host.host().OutstandingParams(), 0);

    // The allocation plan still stands, so this render meets both failures. The message from the
    // missing suite is set, but the returned code is that of the keying.
    host.host().Plan(ostrel::Service::PixelFormatSuite, ostrel::Behaviour::Absent);
    EXPECT_EQ(host.Render(buffer), zq::kErrOutOfMemory);
    EXPECT_TRUE(MessageFlag());
    EXPECT_EQ(PixelBytes(wideOutput), before);
    EXPECT_EQ(host.host().OutstandingTransientBlocks(), 0);
    EXPECT_EQ(host.host().OutstandingParams(), 0);
}

// 515 whether or not the format suite could be had: the keying failure outranks the suite's 516.
TEST_F(RenderCommand, GeometryTheKernelsCannotAddressFailsTheRender) {
    const std::vector<std::uint8_t> before = PixelBytes(output);
    // Set on the layer after SetUp has filled it in, because a later SetImages would replace it.
    // The pixels of the input are left as they were; the descriptor alone is impossible.
    host.instance().params[zq::kParamInput].value.layer.width = -1;
    // The round with the suite has to come first, since nothing in the loop takes the Absent plan
    // back.
    for (const bool suiteAbsent : {false, true}) {
        SCOPED_TRACE(suiteAbsent ? "without the format suite" : "with the format suite");
        if (suiteAbsent) {
            host.host().Plan(ostrel::Service::PixelFormatSuite, ostrel::Behaviour::Absent);
        }
        EXPECT_EQ(host.Render(out), zq::kErrBadImageGeometry);
        // The geometry error by itself sets no message. In the second round the flag comes from
        // the missing suite, even though the result is still the geometry code.
        EXPECT_EQ(MessageFlag(), suiteAbsent);
        EXPECT_EQ(PixelBytes(output), before);
        EXPECT_TRUE(host.CallNames(kImagingCalls).empty());
        EXPECT_EQ(host.host().OutstandingParams(), 0);
    }
}

TEST_F(RenderCommand, InputSmallerThanTheOutputIsKeyedFromZeroPixelsBeyondIt) {
    // The matte still covers the whole output, so the input alone falls short: columns 4 and 5 and
    // row 3 lie beyond it. That makes 12 of the 24 output pixels start from zero pixels.
    ostrel::HostImage smallInput = WorkingImage(4, 3, InputPixel);
    host.SetImages(smallInput, &matte);
    for (const std::int32_t method : {1, 2}) {
        FillMarker(output);
        host.instance().SetMethod(method);
        host.instance().SetReverse(1);
        ASSERT_EQ(host.Render(out), zq::kErrNone);
        // Reverse is 1 in both rounds, so method 1 maps to AlphaReversed and method 2 to
        // LumaReversed.
        const Key key = method == 1 ? Key::AlphaReversed : Key::LumaReversed;
        EXPECT_TRUE(SameWorkingImage(output, ExpectedKeying(key, smallInput, matte, 6, 4))) << KeyName(key);
        EXPECT_TRUE(output.GuardsIntact());
    }
}

}  // namespace
}  // namespace zqtest

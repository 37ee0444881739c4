// The conformance battery itself: that it catches each kind of fault a module can have (modules
// with one planted fault each), that it reports crashes and hangs rather than dying with them,
// that its failure details name what differs, and that its reference keys as documented.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "ostrel/module.h"
#include "ostrel/program_path.h"
#include "tools/zqhost/validate/check.h"
#include "tools/zqhost/validate/digest.h"
#include "tools/zqhost/validate/frames.h"
#include "tools/zqhost/validate/reference.h"
#include "tools/zqhost/validate/runner.h"

namespace zqhost::validate {
namespace {

// Runs validator checks in child processes, against the real module and against modules with one
// planted fault, and compares each outcome and its details with what is expected. RunOnModule
// finds a check by id, loads the module and hands both to the runner. The remaining tests call the
// pieces underneath directly: result serialisation, the registry, image comparison, the reference
// arithmetic and the digest. Faulty modules are looked up beside the real one, in the part of
// ZQ_MODULE_PATH up to its last slash; without a slash, npos + 1 wraps to 0 and the folder is
// empty.
std::string ModuleFolder() {
    const std::string module = ZQ_MODULE_PATH;
    return module.substr(0, module.find_last_of('/') + 1);
}

// The fault name is used unchanged: "writes-input" gives "reliability_fault_writes-input.zqx" in
// the module folder. A name in kFaultCases must therefore match a built file.
std::string FaultyModulePath(const std::string& fault) {
    return ModuleFolder() + "reliability_fault_" + fault + ".zqx";
}

CheckResult RunOnModule(const std::string& path, const std::string& id, unsigned timeoutSeconds = 120) {
    const Check* check = FindCheck(id);
    // A mistyped id becomes a failed result that names it, rather than a null dereference below.
    if (check == nullptr) return {Outcome::Fail, "no check " + id};
    // Loaded in this process and kept alive until the child has reported, because the context
    // carries the module's entry point.
    ostrel::Module module(path);
    CheckContext context{path, module.entry(), 1};
    return RunInChildProcess(*check, context, {timeoutSeconds, ostrel::ProgramPath()});
}

// ---- each planted fault is caught, by the check meant to catch it ---------------------------------

struct FaultCase {
    const char* fault;  // the faulty module's name
    const char* check;  // the check that must not pass on it
    // Fail means the check ran to its end and found a difference; Crashed covers both a fatal
    // signal and a timeout.
    Outcome outcome;
    const char* details;  // a pattern of what the check must say
    unsigned timeoutSeconds;
};

// The details are regular expressions, so a bar separates alternatives. The hang row names its
// limit twice, as 2 in the timeout and as "within 2 s" in the pattern, and the two must change
// together. Fault names also become test names, so they must stay distinct once hyphens turn into
// underscores.
constexpr FaultCase kFaultCases[] = {
    {"overrun-row-end", "render-every-format-combination", Outcome::Fail, "guard byte", 120},
    {"alpha-last-bit", "render-every-format-combination", Outcome::Fail, "row 0, pixel 0, channel a", 120},
    {"writes-input", "lifecycle-full-cycle", Outcome::Fail, "input was written", 120},
    // A plain build is killed by the signal; under AddressSanitizer its handler reports and exits.
    {"crash-on-width-7", "render-sizes-from-zero", Outcome::Crashed, "signal 11|AddressSanitizer: SEGV", 120},
    {"hang-on-width-3", "render-sizes-from-zero", Outcome::Crashed, "did not finish within 2 s", 2},
    {"keeps-suite", "lifecycle-full-cycle", Outcome::Fail, "suites held", 120},
    {"ignores-refused-registration", "global-setup-failure-paths", Outcome::Fail, "global setup result", 120},
    {"unknown-selector-writes", "dispatch-selectors-without-handler", Outcome::Fail, "EffectResponse byte 96", 120},
    {"swapped-method", "render-kernel-selection", Outcome::Fail, "channel a", 120},
    {"success-without-scratch", "service-transient-memory-refused", Outcome::Fail, "expected 4, got 0", 120},
    {"leaks-transient-block", "lifecycle-full-cycle", Outcome::Fail, "transient blocks not freed", 120},
    {"teardown-keeps-handle", "global-teardown-call-sequence", Outcome::Fail, "DisposeHandle", 120},
    {"reports-other-version", "global-setup-agrees-with-property-list", Outcome::Fail,
     "eVER: expected 524288, got 589824", 120},
};

class PlantedFault : public testing::TestWithParam<FaultCase> {};

// GTEST_SKIP returns from the enclosing function, so this has to stand directly in a test body;
// inside a helper it would leave only the helper and the test would carry on.
#define SKIP_WITHOUT_CHILD_PROCESSES() \
    if (!kChildProcessesAvailable) GTEST_SKIP() << "no child processes under ThreadSanitizer"

TEST_P(PlantedFault, IsCaughtByItsCheckWhichPassesOnTheRealModule) {
    SKIP_WITHOUT_CHILD_PROCESSES();
    const FaultCase& fault = GetParam();
    // The real module comes first: a check that failed on every module would otherwise seem to
    // catch the fault. It runs with the default 120 s, so the 2 s limit of the hang case applies
    // to the faulty module alone.
    const CheckResult real = RunOnModule(ZQ_MODULE_PATH, fault.check);
    EXPECT_EQ(real.outcome, Outcome::Pass) << real.details;
    const CheckResult faulty = RunOnModule(FaultyModulePath(fault.fault), fault.check, fault.timeoutSeconds);
    EXPECT_EQ(faulty.outcome, fault.outcome) << faulty.details;
    // Searches for the pattern anywhere in the details, so the surrounding wording can change
    // freely.
    EXPECT_TRUE(std::regex_search(faulty.details, std::regex(fault.details))) << faulty.details;
}

INSTANTIATE_TEST_SUITE_P(Battery, PlantedFault, testing::ValuesIn(kFaultCases),
                         [](const testing::TestParamInfo<FaultCase>& info) {
                             std::string name = info.param.fault;
                             // Test names may hold only letters, digits and underscores, so
                             // "crash-on-width-7" is listed as "crash_on_width_7".
                             for (char& c : name) c = c == '-' ? '_' : c;
                             return name;
                         });

// ---- the child process reports every way a check can end ---------------------------------------

Check MakeCheck(CheckBody body) { return Check{"test-check", "a check of the runner", Isolation::Child, false, body}; }

TEST(ChildProcess, ReportsEveryEndingOfACheck) {
    SKIP_WITHOUT_CHILD_PROCESSES();
    struct Ending {
        const char* name;
        CheckBody body;
        unsigned timeoutSeconds;
        Outcome outcome;
        const char* details;
    };
    // Bodies that only throw or fail spell out their std::string return type, since the compiler
    // would otherwise deduce void and they would not fit CheckBody.
    const Ending endings[] = {
        {"pass with a note", [](const CheckContext&) { return std::string("3 frames"); }, 30, Outcome::Pass,
         "3 frames"},
        {"failure", [](const CheckContext&) -> std::string { Fail("row 2, pixel 3 differs"); }, 30, Outcome::Fail,
         "row 2, pixel 3 differs"},
        {"skip", [](const CheckContext&) -> std::string { throw CheckSkipped("not on this platform"); }, 30,
         Outcome::Skipped, "not on this platform"},
        {"validator exception", [](const CheckContext&) -> std::string { throw std::runtime_error("no file"); }, 30,
         Outcome::Fail, "the validator stopped: no file"},
        {"segmentation fault",
         [](const CheckContext&) -> std::string {
             std::raise(SIGSEGV);
             return {};
         },
         30, Outcome::Crashed, "killed by signal 11|AddressSanitizer: SEGV"},
        {"abort after a sanitizer's report",
         [](const CheckContext&) -> std::string {
             // The report sits between two lines of noise, so the runner has to pick it out of the
             // child's error output rather than quote the first or last line. The flush matters
             // because abort need not write out buffered text.
             std::fputs("noise\n==1==ERROR: AddressSanitizer: heap-buffer-overflow\nmore noise\n", stderr);
             std::fflush(stderr);
             std::abort();
         },
         30, Outcome::Crashed, "ERROR: AddressSanitizer: heap-buffer-overflow"},
        {"exit without a result", [](const CheckContext&) -> std::string { std::_Exit(3); }, 30, Outcome::Crashed,
         "exited with code 3"},
        {"hang",
         [](const CheckContext&) -> std::string {
             // Sleeps rather than spins, so it uses next to no processor time until the 1 s limit
             // ends it.
             for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
         },
         1, Outcome::Crashed, "did not finish within 1 s"},
    };
    for (const Ending& ending : endings) {
        // An empty context is enough here because none of these bodies reads it.
        const CheckResult result =
            RunInChildProcess(MakeCheck(ending.body), CheckContext{}, {ending.timeoutSeconds, ostrel::ProgramPath()});
        EXPECT_EQ(result.outcome, ending.outcome) << ending.name << ": " << result.details;
        EXPECT_TRUE(std::regex_search(result.details, std::regex(ending.details)))
            << ending.name << ": " << result.details;
    }
}

TEST(ChildProcess, ResultsSurviveTheTripBetweenProcesses) {
    for (Outcome outcome : {Outcome::Pass, Outcome::Fail, Outcome::Crashed, Outcome::Skipped}) {
        // The details contain a line break on purpose: the serialised form has to carry it through
        // without cutting the text at the first line.
        const CheckResult result = ParseResult(SerializeResult({outcome, "two\nlines"}));
        EXPECT_EQ(result.outcome, outcome);
        EXPECT_EQ(result.details, "two\nlines");
    }
    // Text that does not form a result is read as Crashed, so a child that dies before writing
    // anything can't be taken for a pass.
    EXPECT_EQ(ParseResult("").outcome, Outcome::Crashed);
    EXPECT_EQ(ParseResult("passed\n").outcome, Outcome::Crashed);
}

// ---- the registry ------------------------------------------------------------------------------

TEST(Registry, IdsAreUniqueKebabCaseAndDescriptionsOneLine) {
    // regex_match tests the whole id, so capitals, a leading or trailing hyphen and doubled
    // hyphens all fail.
    const std::regex kebab("[a-z0-9]+(-[a-z0-9]+)*");
    std::set<std::string> ids;
    for (const Check& check : AllChecks()) {
        EXPECT_TRUE(std::regex_match(check.id, kebab)) << check.id;
        EXPECT_TRUE(ids.insert(check.id).second) << check.id;
        EXPECT_FALSE(check.description.empty()) << check.id;
        EXPECT_EQ(check.description.find('\n'), std::string::npos) << check.id;
        // Compares addresses, not contents: the lookup must return the registry's own entry, so
        // AllChecks has to hand out the same stored objects on each call.
        EXPECT_EQ(FindCheck(check.id), &check);
    }
    EXPECT_EQ(FindCheck("no-such-check"), nullptr);
}

// ---- failure details name the image, row, pixel and channel ----------------------------------------

TEST(Details, NameTheFirstDifferenceAndTellAnUnwrittenPixel) {
    struct Difference {
        zq::PixelFormatCode format;
        std::int32_t row, pixel, channel;
        // Raw bits, not numbers: a float channel uses the full word, while narrower channels use
        // only its low bytes.
        std::uint32_t actual, expected;
        const char* details;
    };
    // The first pair is 0.5 and the next float above it, so a difference in the last bit alone
    // must be reported. The second leaves the marker in place, which must be told apart from a
    // wrong value. The integer rows expect plain decimal values and the channel letter taken from
    // the format's own order.
    const Difference differences[] = {
        {zq::kWorkingPixelFormat, 2, 3, 1, 0x3F000000u, 0x3F000001u,
         "output (VUya): row 2, pixel 3, channel U (channel 1)"},
        {zq::kWorkingPixelFormat, 0, 1, 3, kMarkerWord, 0x7FC00001u, "the marker: never written"},
        {zq::MakePixelFormatCode("bgra"), 1, 4, 2, 200, 201,
         "row 1, pixel 4, channel r (channel 2): expected 201, got 200"},
        {zq::MakePixelFormatCode("Argb"), 2, 0, 0, 7, 65535, "row 2, pixel 0, channel A (channel 0): expected 65535"},
    };
    for (const Difference& difference : differences) {
        ostrel::HostImage image = MakeContentImage({difference.format, 5, 3}, 1, Content::Ordinary);
        // Built from the same image, so the two agree until one channel is overwritten in each
        // below, and that channel is the only difference to find.
        ExpectedImage expected = ExpectedFrom(image, difference.format);
        const int channelBytes = ostrel::BytesPerPixel(difference.format) / 4;
        // Byte offset within the row. For "bgra", pixel 4, channel 2 this is 4 * 1 * 4 + 2 * 1 =
        // 18; for the float format, pixel 3, channel 1 it is 3 * 4 * 4 + 1 * 4 = 52.
        const std::size_t at = static_cast<std::size_t>(difference.pixel) * channelBytes * 4 +
                               static_cast<std::size_t>(difference.channel) * channelBytes;
        // Copying the first channelBytes bytes takes the low end of the word, which relies on
        // little-endian order: 200 is stored as the single byte 0xC8.
        std::memcpy(image.row(difference.row) + at, &difference.actual, static_cast<std::size_t>(channelBytes));
        std::memcpy(expected.Row(difference.row) + at, &difference.expected, static_cast<std::size_t>(channelBytes));
        try {
            RequireMatches(image, expected, "output");
            // Reached only when RequireMatches returns without throwing, which would mean the
            // planted difference was missed.
            ADD_FAILURE() << "no difference reported for " << difference.details;
        } catch (const CheckFailure& failure) {
            EXPECT_NE(std::string(failure.what()).find(difference.details), std::string::npos) << failure.what();
        }
    }
}

TEST(Details, ComputedNansMatchAnyNanButCopiedChannelsKeepTheirPayload) {
    struct NanCase {
        int channel;
        bool matches;
    };
    // Channel 3 is the computed alpha, where any NaN stands for any other. Channels 0 and 2 are
    // copied from the input, so there the bits must be identical.
    for (const NanCase nan : {NanCase{3, true}, NanCase{0, false}, NanCase{2, false}}) {
        ostrel::HostImage image = MakeContentImage({zq::kWorkingPixelFormat, 2, 1}, 1, Content::Ordinary);
        ExpectedImage expected = ExpectedFrom(image, zq::kWorkingPixelFormat);
        // Both words are quiet NaNs, but they differ in sign and payload, so a bitwise comparison
        // sees them as different.
        const std::uint32_t quiet = 0x7FC00001u;
        const std::uint32_t other = 0xFFC12345u;
        std::memcpy(image.row(0) + 4 * nan.channel, &quiet, 4);
        std::memcpy(expected.Row(0) + 4 * nan.channel, &other, 4);
        bool matched = true;
        try {
            RequireMatches(image, expected, "output");
        } catch (const CheckFailure&) {
            matched = false;
        }
        EXPECT_EQ(matched, nan.matches) << "channel " << nan.channel;
    }
}

// ---- the reference keys as documented ----------------------------------------------------------

TEST(Reference, CentringTruncatesTowardZero) {
    struct Offset {
        std::int32_t outer, inner, offset;
    };
    // Half of outer minus inner, with the fraction dropped toward zero: 0 - 7 gives -3, where
    // rounding down would give -4, and 10 - 11 gives 0, not -1. A right shift of a negative
    // difference would therefore fail. The last two cases take the difference to the largest
    // magnitude tried, 0x7FFFFFFF either way.
    for (const Offset offset :
         {Offset{7, 0, 3}, Offset{0, 7, -3}, Offset{1, 0, 0}, Offset{0, 1, 0}, Offset{10, 6, 2}, Offset{10, 7, 1},
          Offset{10, 9, 0}, Offset{10, 11, 0}, Offset{10, 13, -1}, Offset{10, 14, -2},
          Offset{0x7FFFFFFF, 0, 0x3FFFFFFF}, Offset{0, 0x7FFFFFFF, -0x3FFFFFFF}}) {
        EXPECT_EQ(CentringOffset(offset.outer, offset.inner), offset.offset) << offset.outer << " - " << offset.inner;
    }
}

TEST(Reference, KernelChoiceFollowsTheSettings) {
    struct Choice {
        std::int32_t method, reverse;
        Kernel kernel;
    };
    // Out-of-range settings still choose a kernel: methods of 1 and below, including -5, select
    // alpha, and 2 and above select luma. A nonzero reverse, negative or positive, selects the
    // reversed form.
    for (const Choice choice : {Choice{1, 0, Kernel::Alpha}, Choice{0, 0, Kernel::Alpha}, Choice{-5, 0, Kernel::Alpha},
                                Choice{1, 1, Kernel::AlphaReversed}, Choice{0, -1, Kernel::AlphaReversed},
                                Choice{2, 0, Kernel::Luma}, Choice{3, 0, Kernel::Luma},
                                Choice{2, 2, Kernel::LumaReversed}, Choice{0x7FFFFFFF, 1, Kernel::LumaReversed}}) {
        EXPECT_EQ(KernelFor(choice.method, choice.reverse), choice.kernel) << choice.method << ", " << choice.reverse;
    }
}

TEST(Reference, AlphasOfTheDocumentedCases) {
    // Results are compared as bits because 0.0 == -0.0 holds for floats, which would hide a lost
    // sign of zero.
    auto bits = [](float value) {
        std::uint32_t word;
        std::memcpy(&word, &value, 4);
        return word;
    };
    // The inverse of bits, for floats that are awkward to write in decimal, such as the neighbours
    // of 1 and a NaN.
    auto word = [](std::uint32_t bits) {
        float value;
        std::memcpy(&value, &bits, 4);
        return value;
    };
    struct Alpha {
        Kernel kernel;
        float y, a, input;
        std::uint32_t expected;
    };
    // Luma is clamped to 0..1 and multiplied by the matte alpha: 0.5 * 0.5 = 0.25, reversed 1 -
    // 0.25 = 0.75. Negative zero must come through the clamp with its sign. In the case beside 1,
    // the product rounds to exactly 1 as a float, so the result is 0; fusing the multiply and
    // subtract would skip that rounding and leave a tiny nonzero value. The alpha kernels don't
    // clamp: 2 * 0.75 = 1.5, and the reversed result is negative.
    const Alpha alphas[] = {
        {Kernel::Luma, -0.5f, 1, 1, bits(0.0f)},
        {Kernel::Luma, 1.5f, 1, 1, bits(1.0f)},
        {Kernel::Luma, -0.0f, 1, 1, 0x80000000u},
        {Kernel::Luma, 0.5f, 0.5f, 1, bits(0.25f)},
        {Kernel::LumaReversed, 0.5f, 0.5f, 1, bits(0.75f)},
        {Kernel::LumaReversed, 2, 1, 1, bits(0.0f)},
        {Kernel::LumaReversed, word(0x3F7FFFFFu), word(0x3F800001u), 1, bits(0.0f)},
        {Kernel::Alpha, 0, 2, 0.75f, bits(1.5f)},
        {Kernel::AlphaReversed, 0, 2, 0.75f, bits(-0.75f)},
    };
    for (const Alpha& alpha : alphas) {
        EXPECT_EQ(bits(KeyedAlpha(alpha.kernel, WorkingPixel{0, 0, alpha.y, alpha.a}, alpha.input)), alpha.expected)
            << KernelName(alpha.kernel) << " with luma " << alpha.y << ", matte alpha " << alpha.a;
    }
    // A NaN luma must pass through the clamp instead of turning into 0 or 1. Only its being a NaN
    // is checked, not its payload.
    EXPECT_TRUE(std::isnan(KeyedAlpha(Kernel::Luma, WorkingPixel{0, 0, word(0x7FC00001u), 1}, 1)));
}

TEST(Digest, HashesAsFnv1a) {
    const std::uint8_t a = 'a';
    // With no input the hash is its starting value. The null pointer also requires that nothing is
    // read when the length is 0.
    EXPECT_EQ(Fnv1a64(nullptr, 0), 0xCBF29CE484222325ull);
    // One byte settles the order of the steps: FNV-1a applies the exclusive or before the
    // multiplication, and the reverse order gives a different value.
    EXPECT_EQ(Fnv1a64(&a, 1), 0xAF63DC4C8601EC8Cull);
}

}  // namespace
}  // namespace zqhost::validate

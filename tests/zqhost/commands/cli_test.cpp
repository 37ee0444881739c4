// The command lines of zqhost render and zqhost demo.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tools/zqhost/commands/cli.h"

namespace zqhost {
namespace {

// The code of four letters, put together here rather than by the parser under test.
zq::PixelFormatCode FourLetters(const char* letters) {
    // The loop runs from the last letter to the first and shifts left by 8 each time, so the first
    // letter ends in the lowest byte: for "bgra", 'b' fills bits 0 to 7 and 'a' bits 24 to 31. The
    // cast to unsigned char keeps a byte above 127 from being sign-extended over the letters
    // already placed.
    zq::PixelFormatCode code = 0;
    for (int i = 3; i >= 0; --i) code = code << 8 | static_cast<unsigned char>(letters[i]);
    return code;
}

// Taking the words by value gives writable strings, since the parser wants char* and a string
// literal may not be passed as one. The pointers in args last only as long as `words`, which is
// until this function returns. No program or command name goes in front: the first word is already
// an argument.
Parsed<RenderOptions> ParseRender(std::vector<std::string> words) {
    std::vector<char*> args;
    for (auto& word : words) args.push_back(word.data());
    return ParseRenderArguments(args);
}

// The same wrapping as ParseRender, for the demo's parser; an empty list is a valid call and
// stands for a bare command line.
Parsed<DemoOptions> ParseDemo(std::vector<std::string> words) {
    std::vector<char*> args;
    for (auto& word : words) args.push_back(word.data());
    return ParseDemoArguments(args);
}

// Gives just the three required names, so each other field shows its default.
TEST(ZqhostRenderArguments, DefaultsAreAlphaPlainVUyaAndEveryCore) {
    const auto parsed = ParseRender({"plate.png", "--matte", "matte.png", "-o", "out.png"});
    ASSERT_TRUE(parsed.options) << parsed.error;
    const RenderOptions& options = *parsed.options;
    EXPECT_EQ(options.input, "plate.png");
    EXPECT_EQ(options.matte, "matte.png");
    EXPECT_EQ(options.output, "out.png");
    EXPECT_EQ(options.method, KeyMethod::Alpha);
    EXPECT_FALSE(options.reverse);
    EXPECT_FALSE(options.preview);
    EXPECT_FALSE(options.format) << "by default the format follows the files' depth";
    EXPECT_FALSE(options.compression);
    EXPECT_FALSE(options.frames);
    // Zero can stand for "no number given" because it cannot be typed: --jobs 0 is refused by the
    // parser.
    EXPECT_EQ(options.jobs, 0u);
    EXPECT_TRUE(options.module.empty());
}

TEST(ZqhostRenderArguments, EveryOptionInBothSpellings) {
    // The first command line uses the short flags, puts values in their own words and has INPUT
    // last; the second joins long options to their values with "=" and has INPUT first. Both must
    // give the same options, so neither the spelling nor the place of INPUT matters.
    const std::vector<std::vector<std::string>> spellings = {
        {"-m", "m.%04d.png", "-o", "o.%04d.exr", "--method", "luma", "--reverse", "--preview", "--format", "bgra",
         "--frames", "3-9", "-j", "8", "--module", "/x/effect.zqx", "--compression", "zip:9", "p.%04d.png"},
        {"p.%04d.png", "--matte=m.%04d.png", "--output=o.%04d.exr", "--method=luma", "--reverse", "--preview",
         "--format=bgra", "--frames=3-9", "--jobs=8", "--module=/x/effect.zqx", "--compression=zip:9"},
    };
    for (const auto& words : spellings) {
        const auto parsed = ParseRender(words);
        ASSERT_TRUE(parsed.options) << parsed.error;
        const RenderOptions& options = *parsed.options;
        EXPECT_EQ(options.input, "p.%04d.png");
        EXPECT_EQ(options.matte, "m.%04d.png");
        EXPECT_EQ(options.output, "o.%04d.exr");
        EXPECT_EQ(options.method, KeyMethod::Luma);
        EXPECT_TRUE(options.reverse);
        EXPECT_TRUE(options.preview);
        EXPECT_EQ(options.format, zq::MakePixelFormatCode("bgra"));
        // The outer parentheses are needed: without them the preprocessor would split the macro's
        // arguments at the comma inside the braces.
        EXPECT_EQ(options.frames, (FrameRange{3, 9}));
        EXPECT_EQ(options.jobs, 8u);
        EXPECT_EQ(options.module, "/x/effect.zqx");
        EXPECT_EQ(options.compression, (Compression{"zip", 9}));
    }
}

// Several codes differ only in the case of their letters, such as "VUya", "vUYa" and "VUYA", so a
// comparison that ignored case would mix them up. FourLetters checks the parsed value, and
// PixelFormatName checks the way back from the value to the text.
TEST(ZqhostRenderArguments, AcceptsEachOfTheElevenFormatsByItsExactCode) {
    const char* codes[] = {"VUya", "vUYa", "BGra", "ARgb", "Vuya", "Bgra", "Argb", "vuya", "VUYA", "argb", "bgra"};
    for (const char* code : codes) {
        const auto parsed = ParseRender({"p.png", "-m", "m.png", "-o", "o.png", "--format", code});
        ASSERT_TRUE(parsed.options) << code << ": " << parsed.error;
        EXPECT_EQ(parsed.options->format, FourLetters(code)) << code;
        // With value_or(0) a format left unset shows up as a failed comparison instead of a read
        // of an empty optional.
        EXPECT_STREQ(PixelFormatName(parsed.options->format.value_or(0)), code);
    }
    // The order counts too: the refusal of an unsupported --format quotes this same list.
    EXPECT_EQ(PixelFormatList(), "VUya, vUYa, BGra, ARgb, Vuya, Bgra, Argb, vuya, VUYA, argb, bgra");
}

TEST(ZqhostRenderArguments, DoubleDashEndsTheOptions) {
    // After it, a word is a name as it stands, "=" and all.
    for (const char* name : {"--odd-name.png", "--odd=name.png"}) {
        // Both names start with two dashes, so before the "--" they would be taken for options;
        // the second would even be split at its "=".
        const auto parsed = ParseRender({"-m", "m.png", "-o", "o.png", "--", name});
        ASSERT_TRUE(parsed.options) << parsed.error;
        EXPECT_EQ(parsed.options->input, name);
    }
}

TEST(ZqhostRenderArguments, JobsFromOneToTheMostThereMayBe) {
    // Both ends of the range are accepted; their neighbours 0 and 1025 are among the refused cases
    // in ExplainsWhatIsWrong.
    for (const unsigned jobs : {1u, 1024u}) {
        const auto parsed = ParseRender({"p.png", "-m", "m.png", "-o", "o.png", "--jobs", std::to_string(jobs)});
        ASSERT_TRUE(parsed.options) << parsed.error;
        EXPECT_EQ(parsed.options->jobs, jobs);
    }
}

// Help comes before the check for required arguments: "--help" alone has no INPUT, matte or output
// and still is no error.
TEST(ZqhostRenderArguments, HelpIsAskedForWithEitherSpelling) {
    EXPECT_TRUE(ParseRender({"--help"}).help);
    EXPECT_TRUE(ParseRender({"p.png", "-h"}).help);
    EXPECT_TRUE(ParseRender({"p.png", "-m", "m.png", "--help", "-o", "o.png"}).help);
}

TEST(ZqhostRenderArguments, ExplainsWhatIsWrong) {
    // Each message is a fragment that must occur somewhere in the error, so a case can pin down
    // just the part that matters to it, such as "not '1025'". The first case has no words at all
    // and shows that INPUT is the first thing missed.
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{}, "no INPUT given"},
        {{"p.png", "-o", "o.png"}, "no --matte given"},
        {{"p.png", "-m", "m.png"}, "no -o OUTPUT given"},
        {{"p.png", "q.png", "-m", "m.png", "-o", "o.png"}, "more than one INPUT ('p.png' and 'q.png')"},
        {{"p.png", "-m", "m.png", "-o", "o.png", "--format", "RGBA"},
         "unsupported --format 'RGBA' (use one of VUya, vUYa, BGra, ARgb, Vuya, Bgra, Argb, vuya, VUYA, argb, bgra)"},
        {{"p.png", "-m", "m.png", "-o", "o.png", "--format", "vuYA"}, "unsupported --format 'vuYA'"},
        {{"p.png", "-m", "m.png", "-o", "o.png", "--format="}, "unsupported --format ''"},
        {{"p.png", "-m", "m.png", "-o", "o.png", "--method", "chroma"}, "unknown --method 'chroma'"},
        {{"p.png", "-m", "m.png", "-o", "o.png", "--jobs", "0"}, "--jobs takes a number from 1 to 1024, not '0'"},
        {{"p.png", "-m", "m.png", "-o", "o.png", "--jobs", "1025"}, "not '1025'"},
        {{"p.png", "-m", "m.png", "-o", "o.png", "--jobs", "-2"}, "not '-2'"},
        {{"p.png", "-m", "m.png", "-o", "o.png", "--jobs", "4x"}, "not '4x'"},
        {{"p.png", "-m", "m.png", "-o", "o.png", "--frames", "9-3"}, "ends before it starts"},
        {{"p.png", "-m", "m.png", "-o", "o.png", "--frames", "all"}, "'all' is not a frame range"},
        {{"p.png", "-m", "m.png", "-o", "o.png", "--reverse=yes"}, "--reverse takes no value"},
        {{"p.png", "-m", "m.png", "-o", "o.png", "--colour", "red"}, "unknown option '--colour'"},
        {{"p.png", "-m", "m.png", "-o"}, "-o needs a value"},
        {{"p.png", "-o", "o.png", "--matte"}, "--matte needs a value"},
    };
    for (const auto& [words, message] : cases) {
        const auto parsed = ParseRender(words);
        // A refused command line leaves both other results unset: no options to run with, and no
        // request for help.
        EXPECT_FALSE(parsed.options);
        EXPECT_FALSE(parsed.help);
        EXPECT_NE(parsed.error.find(message), std::string::npos) << "got: " << parsed.error;
        EXPECT_EQ(parsed.error.find('\n'), std::string::npos) << "one line: " << parsed.error;
    }
}

// Unlike render, demo has no required arguments, so an empty command line must parse.
TEST(ZqhostDemoArguments, OutFolderAndModule) {
    const auto defaults = ParseDemo({});
    ASSERT_TRUE(defaults.options);
    EXPECT_EQ(defaults.options->outDir, "demo");
    EXPECT_TRUE(defaults.options->module.empty());
    const auto given = ParseDemo({"--out", "/tmp/d", "--module=/m.zqx"});
    ASSERT_TRUE(given.options) << given.error;
    EXPECT_EQ(given.options->outDir, "/tmp/d");
    EXPECT_EQ(given.options->module, "/m.zqx");
    EXPECT_TRUE(ParseDemo({"--help"}).help);
    // An empty value after "--out=" counts as no value. Render's "--format=" differs: there the
    // empty text is taken as the value and refused as an unsupported format.
    const std::pair<std::vector<std::string>, const char*> wrong[] = {
        {{"--out"}, "--out needs a value"},
        {{"--out="}, "--out needs a value"},
        {{"--fast"}, "unknown option '--fast'"},
        {{"extra"}, "unexpected argument 'extra'"},
    };
    for (const auto& [words, message] : wrong) {
        const auto parsed = ParseDemo(words);
        EXPECT_FALSE(parsed.options);
        EXPECT_NE(parsed.error.find(message), std::string::npos) << parsed.error;
    }
}

TEST(ZqhostDefaultModule, IsTheModuleBesideTheProgram) {
    const std::string path = DefaultModulePath();
    EXPECT_EQ(std::filesystem::path(path).filename(), "ZQFilterZadirOzereZod.zqx") << path;
    // A bare file name would pass the check above, so this one makes sure that a folder comes with
    // it.
    EXPECT_TRUE(std::filesystem::path(path).has_parent_path()) << path;
    EXPECT_GE(DefaultJobCount(), 1u);
}

}  // namespace
}  // namespace zqhost

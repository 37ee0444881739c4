/*
 * Turns the words after the render and demo command names into filled option structs, or into an
 * error or a request for help. For each command a constant grammar ties a table of value options
 * to functions that apply a value, a flag or a positional word, and ParseArguments drives them
 * word by word. They write straight into the options, so a repeated value option overwrites the
 * earlier one. What must be present is tested only after the last word, which leaves the order of
 * words free. Numbers count only when the whole text is consumed, so trailing characters are
 * refused.
 */
#include "tools/zqhost/commands/cli.h"

#include <array>
#include <charconv>
#include <vector>

#include "RastraFormats.h"
#include "tools/zqhost/image_files/usable_cpus.h"

namespace zqhost {

namespace {

// Bounds both what --jobs accepts and what DefaultJobCount returns; the error text for --jobs is
// built from it too.
constexpr unsigned kMostJobs = 1024;

// Reads an unsigned number without sign or blanks: "8" gives 8, while "8x", "-1" and an empty text
// give nothing.
std::optional<unsigned> ParseJobCount(std::string_view text) {
    unsigned value = 0;
    const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Zero is refused because RenderOptions::jobs uses 0 for "not given". A number too large for
    // unsigned shows up in status, not in value.
    if (status != std::errc() || end != text.data() + text.size() || value < 1 || value > kMostJobs) {
        return std::nullopt;
    }
    return value;
}

// Must match the branches of ApplyRenderValue. A name listed here without a branch there would
// take its value and drop it silently; a branch whose name is not listed is never reached, because
// ParseArguments would try the word as a flag and call it unknown.
constexpr std::array<std::string_view, 14> kRenderValueOptions{
    "-m",       "--matte", "-o",     "--output",     "--module", "--method", "--format",
    "--frames", "-j",      "--jobs", "--max-pixels", "--codec",  "--fps",    "--compression",
};

// A pixel count as a number ("268435456") or a size ("16384x16384"), at least 1.
std::optional<std::uint64_t> ParsePixelCount(std::string_view text) {
    constexpr std::uint64_t kMostPixels = std::uint64_t{1} << 40;
    // Also serves each side of a WxH size, so both sides obey the same rules as a plain count:
    // digits only, at least 1.
    const auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
        std::uint64_t value = 0;
        const auto [end, status] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (status != std::errc() || end != digits.data() + digits.size() || value < 1 || value > kMostPixels) {
            return std::nullopt;
        }
        return value;
    };
    // Splits at the first lower-case 'x': "1920x1080" gives 1920 and 1080, hence 2073600 pixels.
    // "1x2x3" is refused because "2x3" is not a whole number, and "1920x" because its height is
    // empty.
    const std::size_t by = text.find('x');
    if (by == std::string_view::npos) return number(text);
    const auto width = number(text.substr(0, by));
    const auto height = number(text.substr(by + 1));
    if (!width || !height || *width * *height > kMostPixels) return std::nullopt;
    return *width * *height;
}

// "N" or "N/D", whole numbers from 1 to 1000000.
bool ParseFrameRate(std::string_view text, int& numerator, int& denominator) {
    // Reading into an int lets a minus sign through from_chars, so the lower bound is what refuses
    // "-25". The upper bound applies to numerator and denominator alike.
    const auto whole = [](std::string_view part, int& value) {
        const auto [end, status] = std::from_chars(part.data(), part.data() + part.size(), value);
        return status == std::errc() && end == part.data() + part.size() && value >= 1 && value <= 1'000'000;
    };
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) {
        // Set explicitly because --fps may be repeated: after "24000/1001", a later "25" would
        // otherwise keep 1001 as its denominator.
        denominator = 1;
        return whole(text, numerator);
    }
    // The numerator may already be stored when the denominator proves wrong. That does no harm,
    // since the refusal makes ParseArguments return without any options.
    return whole(text.substr(0, slash), numerator) && whole(text.substr(slash + 1), denominator);
}

// Applies one render option that takes a value (one of kRenderValueOptions). Returns false with
// `error` set when the value is wrong.
bool ApplyRenderValue(std::string_view name, const std::string& value, RenderOptions& options, std::string* error) {
    // Empty names are not refused here; CheckRenderOptions reports an empty matte or output as one
    // that was not given.
    if (name == "-m" || name == "--matte") {
        options.matte = value;
    } else if (name == "-o" || name == "--output") {
        options.output = value;
    } else if (name == "--module") {
        options.module = value;
    } else if (name == "--method") {
        // Only these two lower-case words are accepted, unlike the frei0r parameter, which also
        // takes the popup's wording in any letter case.
        if (value == "alpha") {
            options.method = KeyMethod::Alpha;
        } else if (value == "luma") {
            options.method = KeyMethod::Luma;
        } else {
            *error = "unknown --method '" + value + "' (use alpha or luma)";
            return false;
        }
    } else if (name == "--format") {
        // The lookup and the list in the error read the same table, so the message offers exactly
        // the codes that are accepted.
        const auto code = ParsePixelFormat(value);
        if (!code) {
            *error = "unsupported --format '" + value + "' (use one of " + PixelFormatList() + ")";
            return false;
        }
        options.format = *code;
    } else if (name == "--frames") {
        // An empty result has to stop the parse here: left in the options, it would mean "all
        // frames" and hide the mistake.
        options.frames = ParseFrameRange(value, error);
        if (!options.frames) return false;
    } else if (name == "-j" || name == "--jobs") {
        const auto jobs = ParseJobCount(value);
        if (!jobs) {
            *error = "--jobs takes a number from 1 to " + std::to_string(kMostJobs) + ", not '" + value + "'";
            return false;
        }
        options.jobs = *jobs;
    } else if (name == "--max-pixels") {
        const auto pixels = ParsePixelCount(value);
        if (!pixels) {
            *error = "--max-pixels takes a pixel count or a size such as 16384x16384, not '" + value + "'";
            return false;
        }
        options.maxPixels = *pixels;
    } else if (name == "--codec") {
        options.codec = value;
    } else if (name == "--fps") {
        // Accepted numerators start at 1, so a given rate is never mistaken for the 0 that stands
        // for the default of 25.
        if (!ParseFrameRate(value, options.fpsNumerator, options.fpsDenominator)) {
            *error = "--fps takes a rate such as 25, 24000/1001 or 30, not '" + value + "'";
            return false;
        }
    } else if (name == "--compression") {
        // As with the frames, nothing would read as "not given" and fall back to the plate's
        // compression, so a failed parse must end here.
        options.compression = ParseCompression(value, error);
        if (!options.compression) return false;
    }
    return true;
}

// Flags can only be switched on. The member is set before ParseArguments looks for an attached
// value, so "--reverse=1" does set it, but the parse then fails and the options are not handed
// out.
bool ApplyRenderFlag(std::string_view name, RenderOptions& options) {
    if (name == "--check") {
        options.check = true;
    } else if (name == "--reverse") {
        options.reverse = true;
    } else if (name == "--preview") {
        options.preview = true;
    } else if (name == "--no-audio") {
        options.noAudio = true;
    } else if (name == "--no-autorotate") {
        options.noAutorotate = true;
    } else {
        // Not an error in itself: ParseArguments takes it as "no such flag" and words the message
        // through UnknownOption.
        return false;
    }
    return true;
}

// Receives the words that are not options: file names, a lone "-", and everything after "--", so
// an input whose name starts with a dash can be given that way.
bool ApplyRenderWord(std::string_view word, RenderOptions& options, std::string* error) {
    // An empty input is the sign that none was given yet, so an empty word does not count as one
    // and CheckRenderOptions still reports it missing.
    if (!options.input.empty()) {
        *error = "more than one INPUT ('" + options.input + "' and '" + std::string(word) + "')";
        return false;
    }
    options.input = word;
    return true;
}

// Reports only the first thing missing, in the order INPUT, matte, output. An empty return means
// complete, and only then does ParseArguments hand out the options.
std::string CheckRenderOptions(const RenderOptions& options) {
    if (options.input.empty()) return "no INPUT given";
    if (options.matte.empty()) return "no --matte given";
    if (options.output.empty()) return "no -o OUTPUT given";
    return {};
}

constexpr std::array<std::string_view, 2> kDemoValueOptions{"--out", "--module"};

// Refuses empty values, since an empty --out would replace the default directory "demo". Whatever
// is not --out is stored as the module, so a third entry in kDemoValueOptions needs a branch of
// its own.
bool ApplyDemoValue(std::string_view name, const std::string& value, DemoOptions& options, std::string* error) {
    if (value.empty()) {
        *error = std::string(name) + " needs a value";
        return false;
    }
    (name == "--out" ? options.outDir : options.module) = value;
    return true;
}

// Demo has no flags, so each one is reported as unknown; "--", "-h" and "--help" never get here
// because ParseArguments handles them first.
bool ApplyNoFlag(std::string_view, DemoOptions&) { return false; }

bool RefuseWord(std::string_view word, DemoOptions&, std::string* error) {
    *error = "unexpected argument '" + std::string(word) + "'";
    return false;
}

// The members are given by position, in the order CommandGrammar declares them. The grammar holds
// only a span of the option table, so the table must live as long as the grammar does.
constexpr CommandGrammar<RenderOptions> kRenderGrammar{kRenderValueOptions, ApplyRenderValue, ApplyRenderFlag,
                                                       ApplyRenderWord, CheckRenderOptions};
// No final check is needed: demo can run on its defaults alone.
constexpr CommandGrammar<DemoOptions> kDemoGrammar{kDemoValueOptions, ApplyDemoValue, ApplyNoFlag, RefuseWord, nullptr};

}  // namespace

// Holds %d, %0Nd and %% just as the user should read them, so it must be printed as plain text,
// never used as a printf format. The codes, limits and defaults are written out by hand: a change
// to kRenderValueOptions, the pixel formats or the defaults in RenderOptions has to be repeated
// here.
const char kRenderUsage[] =
    "usage: zqhost render INPUT --matte MATTE -o OUTPUT [options]\n"
    "\n"
    "Keys INPUT by MATTE through the effect module, driving it as the host application does, and\n"
    "writes OUTPUT with INPUT's size and the keyed alpha. The effect centres the matte on the frame.\n"
    "\n"
    "INPUT and MATTE are image files (PNG, TIFF, EXR, JPEG, DPX, ...: whatever OpenImageIO reads),\n"
    "image sequences, or movie files (mov, mp4, avi, ...). A sequence is named with one %d or %0Nd\n"
    "for the frame number, as in plate.%04d.exr; write %% for a literal '%'. Frames of a movie are\n"
    "numbered from 1 in the order they are shown. A still matte serves every frame; a sequence or\n"
    "movie matte gives each frame the matte frame of the same number, or, a movie matte at another\n"
    "rate than a movie plate's, the matte frame shown at the plate frame's time. Movies are turned\n"
    "upright as their display matrix says. OUTPUT is an image file, a sequence name when more than\n"
    "one frame is rendered, or a movie (.mov, .mkv, .webm, .avi) holding every frame with alpha;\n"
    "nothing appears under OUTPUT's name until every frame is complete.\n"
    "\n"
    "options:\n"
    "  -m, --matte FILE       the matte layer (required)\n"
    "  -o, --output FILE      where the keyed frames go (required)\n"
    "      --method alpha|luma\n"
    "                         Composite Using: Matte Alpha (the default) or Matte Luma\n"
    "      --reverse          key by one minus the matte's factor\n"
    "      --frames N|A-B     the frames of a sequence or movie to render (default: all there are)\n"
    "      --format CODE      the pixel format frames are handed to the effect in: VUya, vUYa,\n"
    "                         BGra, ARgb, Vuya, Bgra, Argb, vuya, VUYA, argb, bgra (default:\n"
    "                         bgra when plate and matte are 8-bit, else BGra)\n"
    "      --compression NAME[:LEVEL]\n"
    "                         how OUTPUT compresses (default: as the plate, where OUTPUT's format\n"
    "                         has its compression, else zip): EXR none, rle, zips, zip, piz, pxr24,\n"
    "                         b44, b44a, dwaa, dwab; TIFF none, zip, lzw, packbits; PNG zip. zip\n"
    "                         takes a deflate level (zip:9; PNG zip:0 stores), dwaa/dwab a quality\n"
    "  -j, --jobs N           frames rendered at once, each in its own render call on its own\n"
    "                         thread (default: one per CPU it may use; half of them for a\n"
    "                         movie plate)\n"
    "      --preview          also write each keyed frame over a checkerboard, for looking at:\n"
    "                         OUTPUT with its extension replaced by .preview.png\n"
    "      --max-pixels N|WxH the most pixels a plate or matte frame may have; larger ones are\n"
    "                         refused before they are read (default 16384x16384)\n"
    "      --check            check all that can be known without rendering (options, names,\n"
    "                         inputs there, outputs apart from inputs, the frames) and print the\n"
    "                         plan as JSON: frames, output and preview names, jobs; the module is\n"
    "                         not loaded, nothing is written\n"
    "      --module PATH      the effect module to load (default: the one beside zqhost)\n"
    "      --codec NAME       a movie OUTPUT's codec: prores, qtrle, png, ffv1, utvideo or vp9\n"
    "                         (default: .mov ProRes 4444, .mkv and .avi FFV1, .webm VP9, all\n"
    "                         with alpha)\n"
    "      --fps RATE         a movie OUTPUT's rate from a sequence or still, as 25 or 24000/1001\n"
    "                         (default 25; a movie plate's own rate is kept)\n"
    "      --no-audio         a movie OUTPUT gets none of the plate's audio (default: copied)\n"
    "      --no-autorotate    key movie frames as stored, not turned as their display matrix says\n"
    "  -h, --help             show this help\n"
    "\n"
    "exit codes: 0 done, 1 file error, 2 wrong command line, 3 module cannot be loaded,\n"
    "            4 the effect returned an error, 5 not available in this build,\n"
    "            70 a fault of zqhost itself\n";

// The default directory repeats the initial value of DemoOptions::outDir and must change with it.
const char kDemoUsage[] =
    "usage: zqhost demo [--out DIR] [--module PATH]\n"
    "\n"
    "Keys built-in frames through the effect module: a colour-bar plate by a soft-edged luma matte\n"
    "of a different size, with both methods, plain and reversed. Writes the plate, the matte, the\n"
    "four keyed frames (PNG with alpha) and a checkerboard preview of each into DIR, and prints\n"
    "their paths.\n"
    "\n"
    "options:\n"
    "      --out DIR          where the images go (default: demo)\n"
    "      --module PATH      the effect module to load (default: the one beside zqhost)\n"
    "  -h, --help             show this help\n"
    "\n"
    "exit codes: 0 done, 1 file error, 2 wrong command line, 3 module cannot be loaded,\n"
    "            4 the effect returned an error, 5 not available in this build,\n"
    "            70 a fault of zqhost itself\n";

const char* PixelFormatName(zq::PixelFormatCode code) {
    const rastra::FormatInfo* format = rastra::FindFormat(code);
    return format != nullptr ? format->name : nullptr;
}

// Compares all letters exactly, because codes such as "VUya" and "vuya" differ only in case and
// name different formats.
std::optional<zq::PixelFormatCode> ParsePixelFormat(std::string_view name) {
    for (const rastra::FormatInfo& format : rastra::kFormats) {
        if (name == format.name) return format.code;
    }
    return std::nullopt;
}

// Follows the order of the table; the separator goes before each name but the first, so an empty
// table gives an empty text.
std::string PixelFormatList() {
    std::string list;
    for (const rastra::FormatInfo& format : rastra::kFormats) {
        if (!list.empty()) list += ", ";
        list += format.name;
    }
    return list;
}

Parsed<RenderOptions> ParseRenderArguments(std::span<char* const> args) { return ParseArguments(args, kRenderGrammar); }

Parsed<DemoOptions> ParseDemoArguments(std::span<char* const> args) { return ParseArguments(args, kDemoGrammar); }

// Capped like --jobs: with 2048 usable CPUs the answer is 1024. The parser does not call this; it
// leaves jobs at 0 when the option is absent.
unsigned DefaultJobCount() { return std::min(UsableCpus(), kMostJobs); }

}  // namespace zqhost

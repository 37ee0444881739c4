#include "tools/zqhost/commands/cli.h"

#include <array>
#include <charconv>
#include <thread>
#include <vector>

namespace zqhost {

namespace {

struct NamedFormat {
    const char* name;
    zq::PixelFormatCode code;
};

// The eleven formats the host hands frames over in, in the order the host lists them.
constexpr std::array<NamedFormat, 11> kHostFormats{{
    {"VUya", zq::MakePixelFormatCode("VUya")}, {"vUYa", zq::MakePixelFormatCode("vUYa")},
    {"BGra", zq::MakePixelFormatCode("BGra")}, {"ARgb", zq::MakePixelFormatCode("ARgb")},
    {"Vuya", zq::MakePixelFormatCode("Vuya")}, {"Bgra", zq::MakePixelFormatCode("Bgra")},
    {"Argb", zq::MakePixelFormatCode("Argb")}, {"vuya", zq::MakePixelFormatCode("vuya")},
    {"VUYA", zq::MakePixelFormatCode("VUYA")}, {"argb", zq::MakePixelFormatCode("argb")},
    {"bgra", zq::MakePixelFormatCode("bgra")},
}};

constexpr unsigned kMostJobs = 1024;

// Walks the words of a command line: options with values, given as "--name VALUE" or
// "--name=VALUE", flags, and positional words; "--" ends the options.
class ArgumentCursor {
public:
    explicit ArgumentCursor(std::span<char* const> args) : args_(args) {}

    bool AtEnd() const { return index_ >= args_.size(); }
    // The next word; splits "--name=VALUE" so that the value comes next.
    std::string_view Next() {
        std::string_view word = args_[index_++];
        if (!optionsEnded_ && word.starts_with("--") && word.size() > 2) {
            const auto equals = word.find('=');
            if (equals != std::string_view::npos) {
                pendingValue_ = word.substr(equals + 1);
                return word.substr(0, equals);
            }
        }
        return word;
    }
    bool TakeValue(std::string_view option, std::string* value, std::string* error) {
        if (pendingValue_) {
            *value = std::string(*pendingValue_);
            pendingValue_.reset();
            return true;
        }
        if (AtEnd()) {
            *error = std::string(option) + " needs a value";
            return false;
        }
        *value = args_[index_++];
        return true;
    }
    // True when the last option was written with "=VALUE" but takes none.
    bool HasUnusedValue() const { return pendingValue_.has_value(); }
    bool OptionsEnded() const { return optionsEnded_; }
    void EndOptions() { optionsEnded_ = true; }

private:
    std::span<char* const> args_;
    std::size_t index_ = 0;
    std::optional<std::string_view> pendingValue_;
    bool optionsEnded_ = false;
};

bool IsOption(std::string_view word) { return word.size() > 1 && word[0] == '-'; }

std::optional<unsigned> ParseJobCount(std::string_view text) {
    unsigned value = 0;
    const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (status != std::errc() || end != text.data() + text.size() || value < 1 || value > kMostJobs) {
        return std::nullopt;
    }
    return value;
}

constexpr std::array<std::string_view, 11> kRenderValueOptions{
    "-m", "--matte", "-o", "--output", "--module", "--method", "--format", "--frames", "-j", "--jobs",
    "--compression",
};

bool TakesValue(std::string_view name) {
    for (const auto option : kRenderValueOptions) {
        if (option == name) return true;
    }
    return false;
}

// Applies one render option that takes a value (one of kRenderValueOptions). Returns false with
// `error` set when the value is wrong.
bool ApplyRenderValue(std::string_view name, const std::string& value, RenderOptions& options,
                      std::string* error) {
    if (name == "-m" || name == "--matte") {
        options.matte = value;
    } else if (name == "-o" || name == "--output") {
        options.output = value;
    } else if (name == "--module") {
        options.module = value;
    } else if (name == "--method") {
        if (value == "alpha") {
            options.method = KeyMethod::Alpha;
        } else if (value == "luma") {
            options.method = KeyMethod::Luma;
        } else {
            *error = "unknown --method '" + value + "' (use alpha or luma)";
            return false;
        }
    } else if (name == "--format") {
        const auto code = ParsePixelFormat(value);
        if (!code) {
            *error = "unsupported --format '" + value + "' (use one of " + PixelFormatList() + ")";
            return false;
        }
        options.format = *code;
    } else if (name == "--frames") {
        options.frames = ParseFrameRange(value, error);
        if (!options.frames) return false;
    } else if (name == "-j" || name == "--jobs") {
        const auto jobs = ParseJobCount(value);
        if (!jobs) {
            *error = "--jobs takes a number from 1 to " + std::to_string(kMostJobs) + ", not '" + value + "'";
            return false;
        }
        options.jobs = *jobs;
    } else if (name == "--compression") {
        options.compression = ParseCompression(value, error);
        if (!options.compression) return false;
    }
    return true;
}

bool ApplyRenderFlag(std::string_view name, RenderOptions& options) {
    if (name == "--reverse") {
        options.reverse = true;
    } else if (name == "--preview") {
        options.preview = true;
    } else {
        return false;
    }
    return true;
}

std::string CheckRenderOptions(const RenderOptions& options) {
    if (options.input.empty()) return "no INPUT given";
    if (options.matte.empty()) return "no --matte given";
    if (options.output.empty()) return "no -o OUTPUT given";
    return {};
}

}  // namespace

const char kRenderUsage[] =
    "usage: zqhost render INPUT --matte MATTE -o OUTPUT [options]\n"
    "\n"
    "Keys INPUT by MATTE through the effect module, driving it as the host application does, and\n"
    "writes OUTPUT with INPUT's size and the keyed alpha. The effect centres the matte on the frame.\n"
    "\n"
    "INPUT and MATTE are image files (PNG, TIFF, EXR, JPEG, DPX, ...: whatever OpenImageIO reads),\n"
    "image sequences, or movie files (mov, mp4, avi, ...). A sequence is named with one %d or %0Nd\n"
    "for the frame number, as in plate.%04d.exr; write %% for a literal '%'. Frames of a movie are\n"
    "numbered from 1. A still matte serves every frame; a sequence or movie matte gives each frame\n"
    "the matte frame of the same number. OUTPUT is an image file, or a sequence name when more\n"
    "than one frame is rendered; nothing appears under OUTPUT's name until every frame is complete.\n"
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
    "                         thread (default: one per core)\n"
    "      --preview          also write each keyed frame over a checkerboard, for looking at:\n"
    "                         OUTPUT with its extension replaced by .preview.png\n"
    "      --module PATH      the effect module to load (default: the one beside zqhost)\n"
    "  -h, --help             show this help\n"
    "\n"
    "exit codes: 0 done, 1 file error, 2 wrong command line, 3 module cannot be loaded,\n"
    "            4 the effect returned an error, 5 not available in this build\n";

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
    "  -h, --help             show this help\n";

const char* PixelFormatName(zq::PixelFormatCode code) {
    for (const auto& format : kHostFormats) {
        if (format.code == code) return format.name;
    }
    return nullptr;
}

std::optional<zq::PixelFormatCode> ParsePixelFormat(std::string_view name) {
    for (const auto& format : kHostFormats) {
        if (name == format.name) return format.code;
    }
    return std::nullopt;
}

std::string PixelFormatList() {
    std::string list;
    for (const auto& format : kHostFormats) {
        if (!list.empty()) list += ", ";
        list += format.name;
    }
    return list;
}

Parsed<RenderOptions> ParseRenderArguments(std::span<char* const> args) {
    Parsed<RenderOptions> parsed;
    RenderOptions options;
    ArgumentCursor cursor(args);
    while (!cursor.AtEnd()) {
        const std::string_view word = cursor.Next();
        if (cursor.OptionsEnded() || !IsOption(word)) {
            if (!options.input.empty()) {
                parsed.error = "more than one INPUT ('" + options.input + "' and '" + std::string(word) + "')";
                return parsed;
            }
            options.input = word;
            continue;
        }
        if (word == "--") {
            cursor.EndOptions();
        } else if (word == "-h" || word == "--help") {
            parsed.help = true;
            return parsed;
        } else if (ApplyRenderFlag(word, options)) {
            if (cursor.HasUnusedValue()) {
                parsed.error = std::string(word) + " takes no value";
                return parsed;
            }
        } else if (TakesValue(word)) {
            std::string value;
            if (!cursor.TakeValue(word, &value, &parsed.error)) return parsed;
            if (!ApplyRenderValue(word, value, options, &parsed.error)) return parsed;
        } else {
            parsed.error = "unknown option '" + std::string(word) + "'";
            return parsed;
        }
    }
    parsed.error = CheckRenderOptions(options);
    if (parsed.error.empty()) parsed.options = std::move(options);
    return parsed;
}

Parsed<DemoOptions> ParseDemoArguments(std::span<char* const> args) {
    Parsed<DemoOptions> parsed;
    DemoOptions options;
    ArgumentCursor cursor(args);
    while (!cursor.AtEnd()) {
        const std::string_view word = cursor.Next();
        if (word == "-h" || word == "--help") {
            parsed.help = true;
            return parsed;
        }
        std::string* target = word == "--out" ? &options.outDir : word == "--module" ? &options.module : nullptr;
        if (target == nullptr) {
            parsed.error = IsOption(word) ? "unknown option '" + std::string(word) + "'"
                                          : "unexpected argument '" + std::string(word) + "'";
            return parsed;
        }
        if (!cursor.TakeValue(word, target, &parsed.error)) return parsed;
        if (target->empty()) {
            parsed.error = std::string(word) + " needs a value";
            return parsed;
        }
    }
    parsed.options = std::move(options);
    return parsed;
}

unsigned DefaultJobCount() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : std::min(cores, kMostJobs);
}

}  // namespace zqhost

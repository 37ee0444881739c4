// The options of `zqhost render` and `zqhost demo`, parsed from the command line. Parsing only
// checks the words; whether files exist is found out when they are opened.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "host/host_records.h"
#include "tools/zqhost/commands/arguments.h"
#include "tools/zqhost/commands/exit_codes.h"
#include "tools/zqhost/driver/keyer.h"
#include "tools/zqhost/driver/module_path.h"
#include "tools/zqhost/image_files/compression.h"
#include "tools/zqhost/image_files/sequence.h"

namespace zqhost {

// The host's pixel formats, by their four-letter codes. `nullptr` when `code` is not one of them.
const char* PixelFormatName(zq::PixelFormatCode code);
// The code whose four letters are `name` (case matters), or nothing.
std::optional<zq::PixelFormatCode> ParsePixelFormat(std::string_view name);
// "VUya, vUYa, ...": every code the host can hand frames over in, in the host's order.
std::string PixelFormatList();

inline constexpr std::uint64_t kDefaultMaxPixels = std::uint64_t{16384} * 16384;

struct RenderOptions {
    std::string input;
    std::string matte;
    std::string output;
    std::string module;  // empty: the module built beside zqhost
    KeyMethod method = KeyMethod::Alpha;
    bool reverse = false;
    bool preview = false;
    bool check = false;  // check everything that can be known without rendering, print the plan
    // Nothing: "bgra" when plate and matte are 8-bit, else "BGra" (see render_frames.cpp).
    std::optional<zq::PixelFormatCode> format;
    std::optional<FrameRange> frames;
    unsigned jobs = 0;  // 0: one per CPU it may use
    // The most pixels a plate or matte frame may declare: a larger one is refused before any of
    // it is allocated. The default admits a 16K frame.
    std::uint64_t maxPixels = kDefaultMaxPixels;
    std::string codec;     // a movie output's codec; empty: the container's own
    int fpsNumerator = 0;  // a movie output's frame rate when the plate is not a movie; 0: 25 fps
    int fpsDenominator = 1;
    bool noAudio = false;                    // a movie output gets none of the plate's audio
    bool noAutorotate = false;               // movie frames keep their stored orientation
    std::optional<Compression> compression;  // nothing: the plate's, else the output format's default
};

struct DemoOptions {
    std::string outDir = "demo";
    std::string module;
};

Parsed<RenderOptions> ParseRenderArguments(std::span<char* const> args);
Parsed<DemoOptions> ParseDemoArguments(std::span<char* const> args);

extern const char kRenderUsage[];
extern const char kDemoUsage[];

// The number of frames rendered at once when --jobs is not given: one per CPU this
// process may use (UsableCpus), at least one.
unsigned DefaultJobCount();

}  // namespace zqhost

// The options of `zqhost render` and `zqhost demo`, parsed from the command line. Parsing only
// checks the words; whether files exist is found out when they are opened.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "host/host_records.h"
#include "tools/zqhost/driver/keyer.h"
#include "tools/zqhost/driver/module_path.h"
#include "tools/zqhost/image_files/compression.h"
#include "tools/zqhost/image_files/sequence.h"

namespace zqhost {

// Exit codes of zqhost, documented in docs/zqhost.md.
enum ExitCode : int {
    kExitOk = 0,
    kExitFileError = 1,        // a file is missing, unreadable or cannot be written
    kExitUsage = 2,            // the command line is wrong
    kExitModuleError = 3,      // the module cannot be loaded or has no EffectMain
    kExitEffectError = 4,      // the effect returned an error from setup or render
    kExitNotAvailable = 5,     // the command needs image I/O, which this build lacks
    kExitInternal = 70,        // a fault of zqhost itself
};

// The host's pixel formats, by their four-letter codes. `nullptr` when `code` is not one of them.
const char* PixelFormatName(zq::PixelFormatCode code);
// The code whose four letters are `name` (case matters), or nothing.
std::optional<zq::PixelFormatCode> ParsePixelFormat(std::string_view name);
// "VUya, vUYa, ...": every code the host can hand frames over in, in the host's order.
std::string PixelFormatList();

struct RenderOptions {
    std::string input;
    std::string matte;
    std::string output;
    std::string module;  // empty: the module built beside zqhost
    KeyMethod method = KeyMethod::Alpha;
    bool reverse = false;
    bool preview = false;
    // Nothing: "bgra" when plate and matte are 8-bit, else "BGra" (see render_frames.cpp).
    std::optional<zq::PixelFormatCode> format;
    std::optional<FrameRange> frames;
    unsigned jobs = 0;  // 0: one per core
    std::optional<Compression> compression;  // nothing: the plate's, else the output format's default
};

struct DemoOptions {
    std::string outDir = "demo";
    std::string module;
};

// What a parse yields: options, a request for help, or an error message (one line, no prefix).
template <typename Options>
struct Parsed {
    std::optional<Options> options;
    bool help = false;
    std::string error;
};

Parsed<RenderOptions> ParseRenderArguments(std::span<char* const> args);
Parsed<DemoOptions> ParseDemoArguments(std::span<char* const> args);

extern const char kRenderUsage[];
extern const char kDemoUsage[];

// The number of frames rendered at once when --jobs is not given: one per core, at least one.
unsigned DefaultJobCount();

}  // namespace zqhost

/*
 * Renders a fixed list of frames through one session, turns each into a line of text, and puts
 * those lines in place of the file at the given path. The frames depend on no outside seed, so two
 * runs differ only where the module's results do. A render that returns an error does not stop the
 * run; its result goes into its line. All lines are gathered in memory before the file system is
 * touched, so a failure while rendering leaves an existing digest alone.
 */
#include "tools/zqhost/validate/digest.h"

#include <cinttypes>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

#include "ostrel/stack_thread.h"
#include "tools/zqhost/validate/frames.h"
#include "tools/zqhost/validate/session.h"

namespace zqhost::validate {

// Passing the previous result as `hash` continues it: hashing rows one after another equals
// hashing them joined together. A length of 0 returns `hash` unchanged.
std::uint64_t Fnv1a64(const std::uint8_t* bytes, std::size_t length, std::uint64_t hash) {
    for (std::size_t i = 0; i < length; ++i) {
        hash ^= bytes[i];
        hash *= 0x100000001B3ull;
    }
    return hash;
}

namespace {

// Every output format with inputs and mattes in other formats and of other sizes (larger,
// smaller, odd differences), each kernel, rows in both directions.
std::vector<FrameSpec> DigestFrames() {
    std::vector<FrameSpec> frames;
    const std::size_t count = kAcceptedFormats.size();
    for (std::size_t i = 0; i < count; ++i) {
        // The four kernels are the pairs of method and reverse: 0 is 1/0, 1 is 1/1, 2 is 2/0 and 3
        // is 2/1.
        for (std::int32_t kernel = 0; kernel < 4; ++kernel) {
            FrameSpec spec;
            spec.output = {kAcceptedFormats[i], 37, 23, 0, kernel == 3};
            spec.input = {kAcceptedFormats[(i + 3 + kernel) % count], kernel == 2 ? 31 : 41, kernel == 2 ? 19 : 25,
                          kernel == 1 ? 8 : 0, kernel == 0};
            // The matte goes from 29x31 through 31x28 and 33x25 to 35x22, so against the 37x23
            // output it is always narrower but changes from taller to shorter.
            spec.matte = {kAcceptedFormats[(i + 7 + kernel) % count], 29 + 2 * kernel, 31 - 3 * kernel};
            spec.method = kernel < 2 ? 1 : 2;
            spec.reverse = kernel % 2;
            // Four seeds are set aside per format, so no two frames share one: format 2 with
            // kernel 3 gets 1011.
            spec.seed = 1000 + i * 4 + static_cast<std::uint64_t>(kernel);
            spec.content = kernel == 3 ? Content::Special : Content::Ordinary;
            frames.push_back(spec);
        }
    }
    return frames;
}

std::string DigestLine(std::size_t index, const FrameSpec& spec, std::int32_t result, ostrel::HostImage& output) {
    std::uint64_t hash = 0xCBF29CE484222325ull;
    // Rows are taken by index, so neither row padding nor the direction of the rows in memory
    // affects the hash.
    for (std::int32_t y = 0; y < output.layout().height; ++y) hash = Fnv1a64(output.row(y), output.rowLength(), hash);
    char text[64];
    // PRIx64 fits the 64-bit type on each platform, and the fixed 16 digits keep leading zeros.
    std::snprintf(text, sizeof text, " result %d fnv1a64 %016" PRIx64, result, hash);
    return "frame " + std::to_string(index + 1) + ": " + Describe(spec) + text;
}

}  // namespace

std::vector<std::string> DigestLines(EffectMainFn entry) {
    Session session(entry);
    session.SetUp();
    std::vector<std::string> lines;
    const std::vector<FrameSpec> frames = DigestFrames();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        Frame frame(frames[i]);
        const std::int32_t result = frame.Render(session);
        lines.push_back(DigestLine(i, frames[i], result, frame.output()));
    }
    session.TearDown();
    return lines;
}

namespace {

// A hidden name beside `path`, not there yet.
std::filesystem::path TemporaryBeside(const std::filesystem::path& path) {
    std::random_device random;
    for (;;) {
        const std::string mark = ".zqhost-digest-" + std::to_string(random() % 1000000u);
        std::filesystem::path temporary = path;
        // Staying in the same directory keeps the later rename within one file system.
        temporary.replace_filename("." + path.filename().string() + mark);
        std::error_code error;
        // A lookup that fails also counts as absent, which ends the loop; opening the file then
        // shows the problem.
        if (!std::filesystem::exists(temporary, error)) return temporary;
    }
}

// Writes `lines` into a temporary beside `path` and renames it onto `path`, so that a failed write
// leaves an earlier digest as it was and a file mapped by a running program (the module) is
// never written over in place.
bool WriteReplacing(const std::string& path, const std::vector<std::string>& lines, std::string& why) {
    const std::filesystem::path temporary = TemporaryBeside(path);
    {
        // Binary mode keeps '\n' as a single byte on Windows, so digests from both platforms can
        // be compared byte for byte.
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        for (const std::string& line : lines) file << line << '\n';
        // Closing flushes the buffer, so a late write error is seen by the test that follows.
        file.close();
        if (!file) why = "the write failed";
    }
    std::error_code error;
    if (why.empty()) std::filesystem::rename(temporary, path, error);
    if (error) why = error.message();
    // The reason is already stored in `why`, so `error` can be reused and the outcome of the
    // removal ignored.
    if (!why.empty()) std::filesystem::remove(temporary, error);
    return why.empty();
}

}  // namespace

bool WriteDigest(const CheckContext& context, const std::string& path) {
    std::vector<std::string> lines;
    std::string error;
    try {
        ostrel::RunWithStack([&] {
            // The inner handler catches failures of the frames inside the call; the outer one
            // catches those of running the call itself.
            try {
                lines = DigestLines(context.entry);
            } catch (const std::exception& failure) {
                error = failure.what();
            }
        });
    } catch (const std::exception& failure) {
        error = failure.what();
    }
    if (!error.empty()) {
        std::fprintf(stderr, "zqhost validate: the digest frames could not be rendered: %s\n", error.c_str());
        return false;
    }
    std::string why;
    if (!WriteReplacing(path, lines, why)) {
        std::fprintf(stderr, "zqhost validate: could not write the digest to %s: %s\n", path.c_str(), why.c_str());
        return false;
    }
    std::printf("digest of %zu frames written to %s\n", lines.size(), path.c_str());
    return true;
}

}  // namespace zqhost::validate

#include "tools/zqhost/validate/digest.h"

#include <cinttypes>
#include <cstdio>
#include <exception>
#include <fstream>

#include "ostrel/stack_thread.h"
#include "tools/zqhost/validate/frames.h"
#include "tools/zqhost/validate/session.h"

namespace zqhost::validate {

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
        for (std::int32_t kernel = 0; kernel < 4; ++kernel) {
            FrameSpec spec;
            spec.output = {kAcceptedFormats[i], 37, 23, 0, kernel == 3};
            spec.input = {kAcceptedFormats[(i + 3 + kernel) % count], kernel == 2 ? 31 : 41, kernel == 2 ? 19 : 25,
                          kernel == 1 ? 8 : 0, kernel == 0};
            spec.matte = {kAcceptedFormats[(i + 7 + kernel) % count], 29 + 2 * kernel, 31 - 3 * kernel};
            spec.method = kernel < 2 ? 1 : 2;
            spec.reverse = kernel % 2;
            spec.seed = 1000 + i * 4 + static_cast<std::uint64_t>(kernel);
            spec.content = kernel == 3 ? Content::Special : Content::Ordinary;
            frames.push_back(spec);
        }
    }
    return frames;
}

std::string DigestLine(std::size_t index, const FrameSpec& spec, std::int32_t result, ostrel::HostImage& output) {
    std::uint64_t hash = 0xCBF29CE484222325ull;
    for (std::int32_t y = 0; y < output.layout().height; ++y) hash = Fnv1a64(output.row(y), output.rowLength(), hash);
    char text[64];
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

bool WriteDigest(const CheckContext& context, const std::string& path) {
    std::vector<std::string> lines;
    std::string error;
    try {
        ostrel::RunWithStack([&] {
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
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    for (const std::string& line : lines) file << line << '\n';
    file.close();
    if (!file) {
        std::fprintf(stderr, "zqhost validate: could not write the digest to %s\n", path.c_str());
        return false;
    }
    std::printf("digest of %zu frames written to %s\n", lines.size(), path.c_str());
    return true;
}

}  // namespace zqhost::validate

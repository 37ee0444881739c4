// `zqhost demo`: keys built-in frames through the module with both methods, plain and reversed,
// and writes them with their previews, so that a fresh checkout shows the effect at work.
#include <cstdio>
#include <span>

#include "tools/zqhost/commands/cli.h"
#include "tools/zqhost/commands/commands.h"

#if ZQHOST_HAVE_IMAGE_IO
#include <filesystem>
#include <string>
#include <vector>

#include "ostrel/stack_thread.h"
#include "tools/zqhost/commands/demo_frames.h"
#include "tools/zqhost/commands/render_frames.h"
#include "tools/zqhost/driver/keyer.h"
#include "tools/zqhost/image_files/image_io.h"
#include "tools/zqhost/image_files/preview.h"
#endif

namespace zqhost {

#if ZQHOST_HAVE_IMAGE_IO
namespace {

// The name serves as both the label in the summary and the stem of the files written, so two
// entries with the same name would share one path.
struct DemoRender {
    const char* name;
    KeySettings settings;
};

constexpr DemoRender kDemoRenders[] = {
    {"keyed-alpha", {KeyMethod::Alpha, false}},
    {"keyed-alpha-reversed", {KeyMethod::Alpha, true}},
    {"keyed-luma", {KeyMethod::Luma, false}},
    {"keyed-luma-reversed", {KeyMethod::Luma, true}},
};

struct WrittenImage {
    std::string label;
    std::string path;
};

// Gathers the demo's pictures in one batch and remembers, in the order written, what the summary
// will list. Commit belongs after the last Write: a render that throws midway never reaches it.
class DemoWriter {
public:
    explicit DemoWriter(const std::string& folder) : folder_(folder) {}

    void Write(const std::string& label, const std::string& stem, const Picture& picture, bool withAlpha) {
        // The extension is appended to the text of the stem rather than set through the path,
        // because a stem such as "keyed-alpha.preview" has a dot of its own: it becomes
        // "keyed-alpha.preview.png" and keeps its ".preview".
        const std::string path = (std::filesystem::path(folder_) / (stem + ".png")).string();
        WritePicture(batch_.Reserve(path), path, picture, FileDepth::UInt8, withAlpha);
        written_.push_back({label, path});
    }
    void Commit() { batch_.Commit(); }
    const std::vector<WrittenImage>& written() const { return written_; }

private:
    std::string folder_;
    OutputBatch batch_;
    std::vector<WrittenImage> written_;
};

// One effect instance serves all four renders, and each is rendered as frame 0 of the same plate
// and matte, so the results differ only by their settings. The inputs are written too, for
// comparison with the results.
void RenderDemo(const DemoOptions& options, DemoWriter& writer) {
    Keyer keyer(options.module.empty() ? DefaultModulePath() : options.module);
    const Picture plate = ColourBarPlate();
    const Picture matte = SoftLumaMatte();
    writer.Write("plate", "plate", plate, true);
    writer.Write("matte", "matte", matte, true);
    ostrel::EffectInstance instance = keyer.NewInstance();
    for (const DemoRender& render : kDemoRenders) {
        const Picture keyed = KeyPicture(keyer, instance, plate, matte, zq::kWorkingPixelFormat, render.settings, 0);
        writer.Write(render.name, render.name, keyed, true);
        // The preview is flattened onto the checkerboard, so it is written without alpha, while
        // the keyed picture above keeps its own.
        writer.Write(std::string(render.name) + " preview", std::string(render.name) + ".preview",
                     CompositeOverCheckerboard(keyed), false);
    }
}

void PrintSummary(const DemoOptions& options, const std::vector<WrittenImage>& written) {
    std::printf(
        "zqhost demo: keyed a %dx%d colour-bar plate by a %dx%d soft luma matte, centred,\n"
        "with Matte Alpha and Matte Luma, plain and reversed, through %s\n",
        kDemoPlateWidth, kDemoPlateHeight, kDemoMatteWidth, kDemoMatteHeight,
        (options.module.empty() ? DefaultModulePath() : options.module).c_str());
    for (const auto& image : written) std::printf("  %-28s %s\n", image.label.c_str(), image.path.c_str());
}

int Demo(const DemoOptions& options) {
    try {
        // With an error code the call reports failure instead of throwing, and a folder that
        // already exists is no error. The FileError built from it names the folder.
        std::error_code error;
        std::filesystem::create_directories(options.outDir, error);
        if (error) throw FileError("cannot make the folder '" + options.outDir + "': " + error.message());
        DemoWriter writer(options.outDir);
        // The lambda borrows options and writer by reference and Commit follows at once, so this
        // relies on RunWithStack returning only when RenderDemo is done.
        ostrel::RunWithStack([&] { RenderDemo(options, writer); });
        writer.Commit();
        PrintSummary(options, writer.written());
        return kExitOk;
    } catch (...) {
        // Called inside the handler, while the exception is still the current one, and its result
        // becomes the exit code.
        return ReportFailure("demo");
    }
}

}  // namespace
#endif

int RunDemo(int argc, char** argv) {
    // The arguments are parsed before the build is asked for image I/O, so help and usage errors
    // are answered the same way in a build that cannot run the demo.
    const auto parsed = ParseDemoArguments(std::span<char* const>(argv, static_cast<std::size_t>(argc)));
    if (!parsed.options) return AnswerWithoutOptions("demo", parsed.help, parsed.error, kDemoUsage);
#if ZQHOST_HAVE_IMAGE_IO
    return Demo(*parsed.options);
#else
    std::fputs("zqhost demo: not available in this build: it has no image I/O (use the Linux build of zqhost)\n",
               stderr);
    return kExitNotAvailable;
#endif
}

}  // namespace zqhost

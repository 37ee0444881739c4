// The whole life of a module, many times over: load, global setup, parameter setup, renders
// (keyed frames in several formats, one wide enough for host scratch rows, one without a matte),
// teardown, unload. Run under valgrind's memcheck by scripts/valgrind-cycle.sh.
//   reliability_lifecycle_cycle MODULE CYCLES
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "ostrel/module.h"
#include "ostrel/stack_thread.h"
#include "tools/zqhost/validate/frames.h"
#include "tools/zqhost/validate/session.h"

namespace {

using namespace zqhost::validate;

// Builds the list afresh on each call; RunCycle renders the frames in this order and main calls it
// again just for the count.
std::vector<FrameSpec> CycleFrames() {
    std::vector<FrameSpec> frames;
    FrameSpec working = UniformFrame(zq::kWorkingPixelFormat, 31, 9);
    // Narrower than the 31 pixel frame, so the matte leaves some columns uncovered.
    working.matte.width = 20;
    frames.push_back(working);
    FrameSpec converted = UniformFrame(zq::MakePixelFormatCode("bgra"), 17, 5);
    converted.input.format = zq::MakePixelFormatCode("Vuya");
    converted.output.bottomUp = true;
    converted.method = 2;
    frames.push_back(converted);
    FrameSpec wide = UniformFrame(zq::MakePixelFormatCode("argb"), 16385, 1);
    // The opposite case: the matte is 3615 pixels wider than the frame.
    wide.matte.width = 20000;
    wide.reverse = 1;
    frames.push_back(wide);
    FrameSpec copied = UniformFrame(zq::MakePixelFormatCode("ARgb"), 6, 4);
    copied.matteHasImage = false;
    frames.push_back(copied);
    return frames;
}

// The session is declared after the module, so it is destroyed first, while the module it calls
// into still exists. This order also holds when a render throws and TearDown is skipped.
void RunCycle(const std::string& path) {
    ostrel::Module module(path);
    Session session(module.entry());
    session.SetUp();
    for (const FrameSpec& spec : CycleFrames()) {
        // Made anew for each frame, so that the Copied expectation of a frame without a matte does
        // not carry over to the next.
        FrameExpectation expectation;
        if (!spec.matteHasImage) expectation.output = OutputExpectation::Copied;
        RenderAndVerify(session, spec, expectation);
    }
    session.TearDown();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: reliability_lifecycle_cycle MODULE CYCLES\n", stderr);
        return 2;
    }
    const std::string path = argv[1];
    const int cycles = std::atoi(argv[2]);
    std::string error;
    try {
        ostrel::RunWithStack([&] {
            for (int cycle = 1; cycle <= cycles && error.empty(); ++cycle) {
                try {
                    RunCycle(path);
                } catch (const std::exception& failure) {
                    // Caught inside the loop, where the cycle number is known. The prefix keeps
                    // the error non-empty even if the message is empty, and that ends the loop: a
                    // failure in cycle 2 of 5 leaves 3 to 5 unrun.
                    error = "cycle " + std::to_string(cycle) + ": " + failure.what();
                }
            }
        });
    } catch (const std::exception& failure) {
        // Reached by exceptions from outside a cycle, so the message has no cycle number.
        error = failure.what();
    }
    if (!error.empty()) {
        std::fprintf(stderr, "reliability_lifecycle_cycle: %s\n", error.c_str());
        // Status 1 means a failed run, 2 a wrong command line.
        return 1;
    }
    std::printf("%d cycles of load, setup, parameter setup, %zu renders, teardown and unload\n", cycles,
                CycleFrames().size());
    return 0;
}

// The effect's life as a host drives it: full cycles, repeated cycles on one host and on fresh
// hosts, a module loaded twice, and renders before parameter setup or without any setup.
#include <cinttypes>

#include "ostrel/module.h"
#include "tools/zqhost/driver/effect_module.h"
#include "tools/zqhost/validate/check.h"
#include "tools/zqhost/validate/digest.h"
#include "tools/zqhost/validate/frames.h"
#include "tools/zqhost/validate/session.h"

namespace zqhost::validate {
namespace {

// A few frames in formats of each depth, keyed by each kernel, one of them without a matte image.
std::vector<FrameSpec> CycleFrames() {
    // Five specs come out of here: four keyed frames from the loop and one copied frame added
    // after it. The list is rebuilt on each call with fixed sizes and seeds, which is what lets
    // hashes from separate cycles be compared.
    std::vector<FrameSpec> frames;
    const zq::PixelFormatCode formats[] = {zq::MakePixelFormatCode("VUya"), zq::MakePixelFormatCode("bgra"),
                                           zq::MakePixelFormatCode("Argb"), zq::MakePixelFormatCode("VUYA")};
    // One counter varies everything. For i = 0 the frame is 9 x 5 with a matte 6 wide, method 1,
    // not reversed; for i = 3 it is 12 x 8 with a matte 15 wide, method 2, reversed. The integer
    // division i / 2 gives methods 1, 1, 2, 2 while i % 2 alternates the reversal, so the four
    // frames cover the four pairings, with mattes narrower and wider than the output.
    for (std::int32_t i = 0; i < 4; ++i) {
        FrameSpec spec = UniformFrame(formats[i], 9 + i, 5 + i);
        spec.matte.width = 6 + 3 * i;
        spec.method = 1 + i / 2;
        spec.reverse = i % 2;
        spec.seed = 77 + static_cast<std::uint64_t>(i);
        frames.push_back(spec);
    }
    // Without a matte image the render takes the copying path, so a cycle exercises that path next
    // to the keying ones.
    FrameSpec copied = UniformFrame(zq::MakePixelFormatCode("vuya"), 8, 3);
    copied.matteHasImage = false;
    frames.push_back(copied);
    return frames;
}

// Looks at matteHasImage alone; a keyed frame keeps the default expectation. A spec whose matte
// fetch is refused would need its own expectation, as this one would ask for a keyed output.
FrameExpectation ExpectationFor(const FrameSpec& spec) {
    FrameExpectation expectation;
    if (!spec.matteHasImage) expectation.output = OutputExpectation::Copied;
    return expectation;
}

// Renders and verifies the cycle's frames; returns a hash of all their outputs.
std::uint64_t RenderCycleFrames(Session& session) {
    // The FNV-1a 64-bit offset basis. The running hash is passed back in for each row, so the
    // order of frames and rows counts as well as their bytes.
    std::uint64_t hash = 0xCBF29CE484222325ull;
    for (const FrameSpec& spec : CycleFrames()) {
        Frame frame(spec);
        const std::int32_t result = frame.Render(session);
        frame.Verify(result, ExpectationFor(spec));
        // Asked after each frame rather than once at the end, so something left held is reported
        // against the frame that left it.
        session.RequireNothingHeldAfterCall("after rendering frame " + Describe(spec));
        for (std::int32_t y = 0; y < frame.output().layout().height; ++y) {
            hash = Fnv1a64(frame.output().row(y), frame.output().rowLength(), hash);
        }
    }
    return hash;
}

// The session is local, so each call gets a new host and ends with it. Callers compare the
// returned hash with that of another call.
std::uint64_t FullCycle(EffectMainFn entry) {
    Session session(entry);
    session.SetUp();
    const std::uint64_t hash = RenderCycleFrames(session);
    session.TearDown();
    return hash;
}

// The hash is dropped here, since one cycle has nothing to be compared with; the check rests on
// the requirements made inside the cycle.
std::string CheckFullCycle(const CheckContext& context) {
    FullCycle(context.entry);
    return std::to_string(CycleFrames().size()) + " frames";
}

// The reference hash comes from a host of its own, so the first cycle on the shared session is
// already a comparison. State that survived a teardown would show up as a changed hash in a later
// cycle of that session.
std::string CheckRepeatedCycles(const CheckContext& context) {
    constexpr int kCyclesPerHost = 10;
    constexpr int kFreshHosts = 10;
    const std::uint64_t first = FullCycle(context.entry);
    Session session(context.entry);
    for (int cycle = 0; cycle < kCyclesPerHost; ++cycle) {
        session.SetUp();
        const std::uint64_t hash = RenderCycleFrames(session);
        session.TearDown();
        Require(hash == first, "cycle " + std::to_string(cycle + 1) + " on one host rendered other pixels");
    }
    for (int cycle = 0; cycle < kFreshHosts; ++cycle) {
        Require(FullCycle(context.entry) == first,
                "cycle " + std::to_string(cycle + 1) + " on a fresh host rendered other pixels");
    }
    return std::to_string(kCyclesPerHost) + " cycles on one host, " + std::to_string(kFreshHosts) +
           " on fresh hosts, identical outputs";
}

// Each load runs a full cycle through its own entry point and must match the hash obtained through
// context.entry. The module object is declared outside FullCycle, so it outlives the session that
// calls into it.
std::string CheckModuleLoadedAgain(const CheckContext& context) {
    constexpr int kLoads = 5;
    const std::uint64_t first = FullCycle(context.entry);
    for (int load = 0; load < kLoads; ++load) {
        const ostrel::Module module = LoadEffectModule(context.modulePath);
        Require(module.entry() != nullptr, "the entry point not found on loading the module again");
        Require(FullCycle(module.entry()) == first,
                "the module loaded again (load " + std::to_string(load + 1) + ") rendered other pixels");
    }
    return std::to_string(kLoads) + " further loads";
}

// Issues the global setup command directly instead of calling SetUp, which is how the renders get
// in before parameter setup.
std::string CheckRenderBeforeParamSetup(const CheckContext& context) {
    Session session(context.entry);
    RequireEqual(session.Call(zq::kCmdGlobalSetup), 0, "global setup result");
    for (const FrameSpec& spec : CycleFrames()) RenderAndVerify(session, spec, ExpectationFor(spec));
    RequireEqual(session.Call(zq::kCmdParamSetup), 0, "parameter setup result after renders");
    // The same frames are rendered again after the late parameter setup, to show that it still
    // works and does not disturb keying.
    RenderCycleFrames(session);
    session.TearDown();
    return {};
}

// No TearDown here, as nothing was set up. RequireNothingOutstanding takes its place: the renders
// by themselves must leave nothing behind.
std::string CheckRenderWithoutSetup(const CheckContext& context) {
    Session session(context.entry);
    for (const FrameSpec& spec : CycleFrames()) RenderAndVerify(session, spec, ExpectationFor(spec));
    session.RequireNothingOutstanding("after renders without any setup");
    return {};
}

}  // namespace

// The checks that depart from the normal setup order or load the module again ask for
// Isolation::Child; the two that run ordinary cycles stay in process. A new check that departs
// from that order belongs with the former.
void AddLifecycleChecks(std::vector<Check>& checks) {
    checks.push_back({"lifecycle-full-cycle",
                      "Global setup, parameter setup, renders in several formats and teardown leave nothing held",
                      Isolation::InProcess, false, CheckFullCycle});
    checks.push_back({"lifecycle-repeated-cycles",
                      "Repeated cycles on one host and on fresh hosts render identical frames and hold nothing",
                      Isolation::InProcess, false, CheckRepeatedCycles});
    checks.push_back({"lifecycle-module-loaded-again", "The module loaded again renders the same frames",
                      Isolation::Child, false, CheckModuleLoadedAgain});
    checks.push_back({"lifecycle-render-before-param-setup",
                      "Renders between global setup and parameter setup key correctly", Isolation::Child, false,
                      CheckRenderBeforeParamSetup});
    checks.push_back({"lifecycle-render-without-setup",
                      "Renders with no setup at all key correctly: rendering needs nothing from setup",
                      Isolation::Child, false, CheckRenderWithoutSetup});
}

}  // namespace zqhost::validate

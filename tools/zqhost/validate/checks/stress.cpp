// Fault injection and concurrency: the host's allocators failing every Nth call over many
// renders and setups, and renders on eight threads at once against a serial run.
#include <atomic>
#include <exception>
#include <thread>

#include "ostrel/stack_thread.h"
#include "tools/zqhost/validate/calls.h"
#include "tools/zqhost/validate/check.h"
#include "tools/zqhost/validate/frames.h"
#include "tools/zqhost/validate/random.h"
#include "tools/zqhost/validate/session.h"

namespace zqhost::validate {
namespace {

using ostrel::Behaviour;
using ostrel::Service;

// A row of exactly this size still fits the stack: 16384 pixels at 16 bytes are 262144 bytes,
// while 16385 pixels are 262160 and need a host block.
constexpr std::int32_t kStackRowLimitBytes = 262144;

// How many of a frame's four scratch rows are too large for the stack.
int HostRowsNeeded(const FrameSpec& spec) {
    // The product is taken in 64 bits, so a large width cannot overflow before it is compared.
    const std::int64_t outputRow = std::int64_t{spec.output.width} * 16;
    // The matte row is never counted as narrower than the output row. Hence the result is 0, 1 or
    // 4: output 100 with matte 20000 gives 1, and output 16385 gives 4 whatever the matte width.
    const std::int64_t matteRow = std::max<std::int64_t>(std::int64_t{spec.matte.width} * 16, outputRow);
    return (outputRow > kStackRowLimitBytes ? 3 : 0) + (matteRow > kStackRowLimitBytes ? 1 : 0);
}

// Draws a frame whose rows fall on either side of the stack limit, so that different renders ask
// the host for different numbers of blocks. The order of the draws is part of the result: moving
// one changes every later frame of the same seed.
FrameSpec WideFrame(SplitMix& random) {
    const zq::PixelFormatCode formats[] = {zq::kWorkingPixelFormat, zq::MakePixelFormatCode("bgra"),
                                           zq::MakePixelFormatCode("Vuya")};
    // 16384 and 16385 sit exactly at and just past the limit; the small widths keep their rows on
    // the stack.
    const std::int32_t outputWidths[] = {16385, 100, 20, 16384};
    const std::int32_t matteWidths[] = {16385, 20000, 10, 16384};
    FrameSpec spec;
    const zq::PixelFormatCode format = formats[random.Below(3)];
    // Values in braces are evaluated left to right, so the width is drawn before the height with
    // every compiler.
    spec.output = {format, outputWidths[random.Below(4)], random.Between(1, 2)};
    spec.input = spec.output;
    spec.matte = {formats[random.Below(3)], matteWidths[random.Below(4)], random.Between(1, 2)};
    spec.method = random.Between(1, 2);
    spec.reverse = random.Between(0, 1);
    spec.seed = random.Next();
    return spec;
}

// Predicts for each render, from its row sizes and the plan, whether an allocation will be
// refused, and then requires exactly that outcome. Both the frames and the plans come from the
// context's seed.
std::string CheckTransientAllocatorFaults(const CheckContext& context) {
    constexpr int kRenders = 160;
    SplitMix random(context.seed);
    Session session(context.entry);
    session.SetUp();
    session.host().SetRecording(false);
    int injected = 0;
    int reported = 0;
    int rendered = 0;
    for (int i = 0; i < kRenders; ++i) {
        const FrameSpec spec = WideFrame(random);
        ostrel::ServicePlan plan;
        plan.behaviour = Behaviour::ReturnNull;
        // A render asks for at most four blocks, so a plan starting at call 5 never fires and must
        // leave the render unaffected.
        plan.firstFailingCall = random.Between(1, 5);
        plan.every = random.Between(1, 3);
        session.host().Plan(Service::TransientAllocate, plan);
        // The render asks for HostRowsNeeded blocks when none fails; the planned call is among them
        // exactly when there are at least that many.
        const bool fault = HostRowsNeeded(spec) >= plan.firstFailingCall;
        FrameExpectation expectation;
        if (fault) {
            // Untouched means that the output must still hold the marker it was filled with, so a
            // partly written frame fails the check.
            expectation.result = 4;
            expectation.output = OutputExpectation::Untouched;
        }
        const std::int32_t result = RenderAndVerify(session, spec, expectation);
        // The first count comes from the prediction, the other two from the actual results.
        injected += fault ? 1 : 0;
        reported += result == 4 ? 1 : 0;
        rendered += result == 0 ? 1 : 0;
    }
    // The last plan is lifted first, so that it cannot refuse a block during teardown.
    session.host().Plan(Service::TransientAllocate, Behaviour::Normal);
    session.TearDown();
    return std::to_string(kRenders) + " renders: " + std::to_string(injected) + " faults injected, " +
           std::to_string(reported) + " reported as error 4 with the output untouched, " + std::to_string(rendered) +
           " keyed; no block outstanding";
}

// The n-th call (1-based) from the plan on fails under `plan`.
bool PlannedToFail(const ostrel::ServicePlan& plan, std::int64_t n) {
    // A first failing call of 0 stands for every call. Otherwise first 3 with every 2 fails calls
    // 3, 5, 7 and so on; the step must not be 0 here, as it is a divisor.
    if (plan.firstFailingCall == 0) return true;
    return n >= plan.firstFailingCall && (n - plan.firstFailingCall) % plan.every == 0;
}

// One plan spans all cycles, and the cycle number serves as the call number. This holds only while
// each cycle asks for exactly one handle, in global setup; a second request would shift the
// prediction.
std::string CheckHostAllocatorFaults(const CheckContext& context) {
    constexpr int kCycles = 60;
    SplitMix random(context.seed ^ 0x686F7374ull);
    Session session(context.entry);
    session.host().SetRecording(false);
    ostrel::ServicePlan plan;
    plan.behaviour = Behaviour::ReturnNull;
    plan.firstFailingCall = random.Between(1, 4);
    // A step of at least 2 leaves successful setups between the refusals. With first 2 and every
    // 3, cycles 2, 5, 8 up to 59 fail, 20 in all.
    plan.every = random.Between(2, 5);
    session.host().Plan(Service::NewHandle, plan);
    int injected = 0;
    for (int cycle = 1; cycle <= kCycles; ++cycle) {
        const bool fault = PlannedToFail(plan, cycle);
        const std::string when = "cycle " + std::to_string(cycle) + " (first failing call " +
                                 std::to_string(plan.firstFailingCall) + ", every " + std::to_string(plan.every) + ")";
        RequireEqual(session.Call(zq::kCmdGlobalSetup), fault ? 4 : 0, "global setup result in " + when);
        if (fault) {
            ++injected;
            session.RequireNothingOutstanding("after the failed setup of " + when);
            // A refused setup has left nothing to tear down, so the rest of the cycle is skipped.
            continue;
        }
        RequireEqual(session.Call(zq::kCmdParamSetup), 0, "parameter setup result in " + when);
        // A small render shows that the module still works after earlier refusals.
        RenderAndVerify(session, UniformFrame(zq::kWorkingPixelFormat, 5, 3), {});
        session.TearDown();
    }
    return std::to_string(kCycles) + " setups: " + std::to_string(injected) +
           " handle allocations refused, each reported as error 4 with nothing held";
}

// ---- concurrency ------------------------------------------------------------------------------

constexpr int kThreads = 8;
constexpr int kFramesPerThread = 6;

// Depends on its two arguments alone, so the serial pass, the threads and the failure messages can
// each rebuild the same frame. Thread 2, frame 3 has index 15: a bottom-up 19x12 output, a 14x15
// matte, method 2 and seed 70015.
FrameSpec ThreadFrame(int thread, int frame) {
    const std::size_t count = kAcceptedFormats.size();
    const std::size_t index = static_cast<std::size_t>(thread * kFramesPerThread + frame);
    FrameSpec spec;
    // The first frame of each thread is past the stack limit, so the threads request host blocks
    // at about the same time.
    const bool wide = frame == 0;
    spec.output = {kAcceptedFormats[index % count], wide ? 16385 : 17 + thread, wide ? 2 : 9 + frame, 0,
                   frame % 2 == 1};
    spec.input = {kAcceptedFormats[(index + 5) % count], spec.output.width, spec.output.height};
    spec.matte = {kAcceptedFormats[(index + 2) % count], 11 + frame, 13 + thread};
    spec.method = 1 + frame % 2;
    spec.reverse = thread % 2;
    spec.seed = 70000 + index;
    return spec;
}

std::vector<std::vector<std::uint8_t>> OutputBytes(Frame& frame) { return PixelRows(frame.output()); }

std::string CheckConcurrentRenders(const CheckContext& context) {
    Session session(context.entry);
    session.SetUp();
    session.host().SetRecording(false);
    std::vector<std::vector<std::vector<std::vector<std::uint8_t>>>> serial(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        for (int f = 0; f < kFramesPerThread; ++f) {
            Frame frame(ThreadFrame(t, f));
            // The serial output is checked against the reference before it becomes the baseline.
            frame.Verify(frame.Render(session), {});
            serial[t].push_back(OutputBytes(frame));
        }
    }
    std::vector<std::vector<std::unique_ptr<Frame>>> frames(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        for (int f = 0; f < kFramesPerThread; ++f) frames[t].push_back(std::make_unique<Frame>(ThreadFrame(t, f)));
    }
    // Rendering attaches images and parameters to the instance, so threads sharing one would
    // overwrite each other's settings.
    std::vector<ostrel::EffectInstance> instances;
    for (int t = 0; t < kThreads; ++t) instances.push_back(session.host().NewInstance());
    // Each thread writes only to its own element of these vectors, which are sized beforehand, so
    // no lock is needed.
    std::vector<std::string> errors(kThreads);
    std::vector<std::vector<std::int32_t>> results(kThreads);
    // Acts as a starting gate: each thread counts itself down and yields until the count is 0, so
    // none renders before all are running.
    std::atomic<int> waiting{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing it; the rest is
        // by reference and must outlive the joins.
        threads.emplace_back([&, t] {
            try {
                ostrel::RunWithStack([&] {
                    waiting.fetch_sub(1);
                    while (waiting.load() > 0) std::this_thread::yield();
                    for (auto& frame : frames[t]) {
                        results[t].push_back(frame->Render(session.host(), instances[t], session.entry()));
                    }
                });
            } catch (const std::exception& error) {
                errors[t] = error.what();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        // Errors come first, since a stopped thread may have recorded fewer results than the loop
        // below indexes.
        Require(errors[t].empty(), "thread " + std::to_string(t + 1) + " stopped: " + errors[t]);
        for (int f = 0; f < kFramesPerThread; ++f) {
            const std::string which = "thread " + std::to_string(t + 1) + ", frame " + std::to_string(f + 1) + " (" +
                                      Describe(ThreadFrame(t, f)) + ")";
            RequireEqual(results[t][f], 0, which + ": render result");
            // This compares raw bytes, without the allowances made when comparing with the
            // reference.
            Require(OutputBytes(*frames[t][f]) == serial[t][f], which + ": output differs from the serial render");
        }
    }
    session.RequireNothingHeldAfterCall("after the concurrent renders");
    session.TearDown();
    return std::to_string(kThreads) + " threads, " + std::to_string(kThreads * kFramesPerThread) +
           " distinct frames at once, identical to the serial renders";
}

}  // namespace

void AddStressChecks(std::vector<Check>& checks) {
    checks.push_back({"faults-transient-allocator",
                      "The transient allocator refusing every Nth block over many renders: each refusal returns 4 "
                      "with the output untouched and nothing held",
                      Isolation::Child, true, CheckTransientAllocatorFaults});
    checks.push_back({"faults-host-allocator",
                      "The host refusing every Nth handle over many setups: each refusal returns 4 with nothing held",
                      Isolation::Child, true, CheckHostAllocatorFaults});
    checks.push_back({"render-concurrent-threads",
                      "Eight threads render distinct frames at once, each output identical to a serial render",
                      Isolation::Child, false, CheckConcurrentRenders});
}

}  // namespace zqhost::validate

// Every host service failing in turn, and absent where a host may leave it out: each through a
// whole cycle (global setup, parameter setup, a keyed frame, a frame wide enough for host scratch
// memory, a frame without a matte, teardown), with what each outcome must be.
//
// A service a host always provides (a callback, a utility, an entry of a suite it hands out) is
// not checked absent: the effect calls those without testing them, as every host supplies them.
// The one check for them is reported as skipped, naming them.
#include "tools/zqhost/validate/calls.h"
#include "tools/zqhost/validate/check.h"
#include "tools/zqhost/validate/frames.h"
#include "tools/zqhost/validate/random.h"
#include "tools/zqhost/validate/session.h"

namespace zqhost::validate {
namespace {

using ostrel::Behaviour;
using ostrel::Service;

const zq::PixelFormatCode kBgra = zq::MakePixelFormatCode("bgra");

// What a whole cycle under one planned service must give.
struct CycleOutcome {
    // A case starts from these defaults and its lambda names just the fields that differ, so a
    // default changed here changes what many cases require.
    std::int32_t setup = 0;
    std::int32_t params = 0;
    FrameExpectation keyed{};
    FrameExpectation wide{};
    // The frame without a matte has no key to apply: success here means result 0 and an output
    // equal to the input.
    FrameExpectation copied{0, OutputExpectation::Copied, false};
    // Failing releases leave the host counting what it was not given back: that is the host's
    // own bookkeeping, not a leak of the effect.
    bool hostCountsParams = false;
    // Each of these flags switches off one count in the checks below. Set one only for a case
    // whose own planned failure makes the host keep counting, or a real leak would pass unnoticed.
    bool hostCountsSuites = false;
    bool hostCountsHandle = false;
    bool hostCountsTable = false;
};

// One planned failure and its result. `error` is the code the planned service answers with; the
// cases that answer null or leave the service out carry 0 there, so the results they expect come
// from the effect itself.
struct ServiceCase {
    const char* id;
    const char* description;
    Service service;
    Behaviour behaviour;
    std::int32_t error;
    CycleOutcome outcome;
};

// `argb` marks a frame that must come out as if its pixels were "argb", whatever format it was
// made in.
FrameExpectation Expect(std::int32_t result, OutputExpectation output, bool argb = false) {
    return FrameExpectation{result, output, argb};
}

// Builds the table that `AddServiceChecks` turns into one check per row. The planned codes differ
// from the effect's own 4 and 516, so an expected result shows whether the host's code was passed
// on or replaced.
std::vector<ServiceCase> ServiceCases() {
    using O = OutputExpectation;
    std::vector<ServiceCase> cases;
    // `adjust` is `auto` because each lambda has a type of its own. It edits a fresh outcome, so
    // nothing carries over from one case to the next.
    auto add = [&](const char* id, const char* description, Service service, Behaviour behaviour, std::int32_t error,
                   auto adjust) {
        CycleOutcome outcome;
        adjust(outcome);
        cases.push_back({id, description, service, behaviour, error, outcome});
    };
    auto none = [](CycleOutcome&) {};
    // The planned code 9 must not show up: both matte frames expect 0. The third frame keeps its
    // default, since it is a copy anyway.
    add("service-fetch-param-failing", "FetchParam failing: every frame is the input copied, the error not passed on",
        Service::FetchParam, Behaviour::Fail, 9, [](CycleOutcome& o) {
            o.keyed = Expect(0, O::Copied);
            o.wide = Expect(0, O::Copied);
        });
    add("service-fetch-param-without-image", "FetchParam answering a layer without image: the input is copied",
        Service::FetchParam, Behaviour::ReturnNull, 0, [](CycleOutcome& o) {
            o.keyed = Expect(0, O::Copied);
            o.wide = Expect(0, O::Copied);
        });
    add("service-release-param-failing", "ReleaseParam failing is ignored", Service::ReleaseParam, Behaviour::Fail, 3,
        [](CycleOutcome& o) { o.hostCountsParams = true; });
    // `RunCycle` compares the 5 but does not stop on it, so all three frames and the teardown
    // still run and must meet the defaults.
    add("service-add-param-failing", "AddParam failing ends parameter setup with its error; renders go on",
        Service::AddParam, Behaviour::Fail, 5, [](CycleOutcome& o) { o.params = 5; });
    // With a setup result other than 0 the cycle ends there, so the frame expectations of this
    // case are not used.
    add("service-register-string-table-failing", "RegisterStringTable failing ends global setup with its error",
        Service::RegisterStringTable, Behaviour::Fail, 7, [](CycleOutcome& o) { o.setup = 7; });
    add("service-lookup-string-null", "LookupString answering null gives empty texts", Service::LookupString,
        Behaviour::ReturnNull, 0, none);
    add("service-release-string-table-failing", "ReleaseStringTable failing is ignored; teardown returns 0",
        Service::ReleaseStringTable, Behaviour::Fail, 3, [](CycleOutcome& o) { o.hostCountsTable = true; });
    // The result stays 0 although nothing was written, so the untouched output is the one visible
    // sign of the failure.
    add("service-copy-image-failing", "CopyImage failing is ignored: the frame without a matte stays as it was",
        Service::CopyImage, Behaviour::Fail, 3, [](CycleOutcome& o) { o.copied = Expect(0, O::Untouched); });
    // The 4 is the effect's own code for missing memory; the host gives just a null handle and no
    // code.
    add("service-new-handle-null", "NewHandle answering null ends global setup with 4", Service::NewHandle,
        Behaviour::ReturnNull, 0, [](CycleOutcome& o) { o.setup = 4; });
    add("service-dispose-handle-failing", "DisposeHandle failing is ignored; teardown returns 0",
        Service::DisposeHandle, Behaviour::Fail, 3, [](CycleOutcome& o) { o.hostCountsHandle = true; });
    add("service-format-text-failing", "FormatText failing is ignored", Service::FormatText, Behaviour::Fail, 3, none);
    add("service-copy-text-failing", "CopyText failing is ignored", Service::CopyText, Behaviour::Fail, 3, none);
    // Compare with the next case: without a broker the matte frames are left alone, while with a
    // broker that refuses suites they are keyed as "argb". In both, the frame without a matte is
    // still copied, although the result is 516.
    add("service-suite-broker-absent",
        "No suite broker: setup returns 0, renders with a matte return 516 and leave the output as it was",
        Service::SuiteBroker, Behaviour::Absent, 0, [](CycleOutcome& o) {
            o.keyed = Expect(516, O::Untouched);
            o.wide = Expect(516, O::Untouched);
            o.copied = Expect(516, O::Copied);
        });
    // The host answers 3 but renders report 516, so the host's code is replaced here, unlike in
    // the `AddParam` case.
    add("service-acquire-suite-failing",
        "AcquireSuite failing: no suite anywhere, renders return 516 and key every image as \"argb\"",
        Service::AcquireSuite, Behaviour::Fail, 3, [](CycleOutcome& o) {
            o.keyed = Expect(516, O::Keyed, true);
            o.wide = Expect(516, O::Keyed, true);
            o.copied = Expect(516, O::Copied);
        });
    add("service-release-suite-failing", "ReleaseSuite failing is ignored", Service::ReleaseSuite, Behaviour::Fail, 3,
        [](CycleOutcome& o) { o.hostCountsSuites = true; });
    add("service-pixel-format-suite-absent",
        "No pixel format suite: setup returns 0, renders return 516 and key every image as \"argb\"",
        Service::PixelFormatSuite, Behaviour::Absent, 0, [](CycleOutcome& o) {
            o.keyed = Expect(516, O::Keyed, true);
            o.wide = Expect(516, O::Keyed, true);
            o.copied = Expect(516, O::Copied);
        });
    add("service-utility-suite-absent", "No utility suite: setup returns 0 and renders are unaffected",
        Service::UtilitySuite, Behaviour::Absent, 0, none);
    add("service-register-pixel-format-failing", "RegisterPixelFormat failing is ignored", Service::RegisterPixelFormat,
        Behaviour::Fail, 3, none);
    add("service-reset-pixel-formats-failing", "ResetPixelFormats failing is ignored", Service::ResetPixelFormats,
        Behaviour::Fail, 3, none);
    // The suite itself was obtained, so the result is 0 and not 516. What is lost is the knowledge
    // of the format, which shows in the `argb` flag of both matte frames.
    add("service-query-pixel-format-failing",
        "QueryPixelFormat failing leaves every preset \"argb\": the frames are keyed as \"argb\"",
        Service::QueryPixelFormat, Behaviour::Fail, 3, [](CycleOutcome& o) {
            o.keyed = Expect(0, O::Keyed, true);
            o.wide = Expect(0, O::Keyed, true);
        });
    add("service-utility-entry-12-failing", "Utility suite entry 12 failing is ignored", Service::UtilityEntry12,
        Behaviour::Fail, 3, none);
    // Of the three frames only the one 16385 pixels wide asks for transient memory, so just that
    // expectation changes.
    add("service-transient-memory-refused",
        "Transient memory refused: the frame needing host scratch rows returns 4 untouched, the others render",
        Service::TransientAllocate, Behaviour::ReturnNull, 0,
        [](CycleOutcome& o) { o.wide = Expect(4, O::Untouched); });
    return cases;
}

// Runs after each frame and again after teardown. Transient blocks have no flag to excuse them,
// because no case plans a failure in freeing them.
void RequireHeldAsExpected(Session& session, const CycleOutcome& outcome, const std::string& when) {
    if (!outcome.hostCountsSuites) RequireEqual(session.host().OutstandingSuites(), 0, "suites held " + when);
    if (!outcome.hostCountsParams) {
        RequireEqual(session.host().OutstandingParams(), 0, "fetched parameters not released " + when);
    }
    RequireEqual(session.host().OutstandingTransientBlocks(), 0, "transient blocks not freed " + when);
}

// The output is verified before the host's counts, so a wrong picture is reported ahead of
// anything left held.
void RenderCycleFrame(Session& session, const FrameSpec& spec, const FrameExpectation& expectation,
                      const CycleOutcome& outcome) {
    Frame frame(spec);
    frame.Verify(frame.Render(session), expectation);
    RequireHeldAsExpected(session, outcome, "after rendering frame " + Describe(spec));
}

// Drives one session through the cycle in host order. The order matters: the plan must stand
// before global setup, because some cases fail there, and the same session must carry through to
// teardown for the final counts to mean anything.
void RunCycle(const CheckContext& context, const ServiceCase& service) {
    Session session(context.entry);
    session.host().Plan(service.service, service.behaviour, service.error);
    const CycleOutcome& outcome = service.outcome;
    RequireEqual(session.Call(zq::kCmdGlobalSetup), outcome.setup, "global setup result");
    // A failed setup gets no teardown, so the effect must already have given everything back. The
    // strict check fits because neither case that ends here sets a `hostCounts` flag.
    if (outcome.setup != 0) {
        session.RequireNothingOutstanding("after the failed global setup");
        return;
    }
    RequireEqual(session.Call(zq::kCmdParamSetup), outcome.params, "parameter setup result");
    // The matte is 5 wide against a frame of 6, so the two layers do not match in size.
    FrameSpec keyed = UniformFrame(zq::kWorkingPixelFormat, 6, 4);
    keyed.matte.width = 5;
    RenderCycleFrame(session, keyed, outcome.keyed, outcome);
    // A single row keeps the frame small while its width still calls for host scratch memory.
    FrameSpec wide = UniformFrame(kBgra, 16385, 1);
    wide.matte.width = 10;
    wide.method = 2;
    RenderCycleFrame(session, wide, outcome.wide, outcome);
    FrameSpec copied = UniformFrame(kBgra, 5, 3);
    // The matte layer is there but has no image, which sends the effect down its copying path.
    copied.matteHasImage = false;
    RenderCycleFrame(session, copied, outcome.copied, outcome);
    // Teardown must return 0 in all cases that get this far, including those where the releases it
    // makes are planned to fail.
    RequireEqual(session.Call(zq::kCmdGlobalTeardown), 0, "global teardown result");
    const std::string when = "after teardown";
    RequireHeldAsExpected(session, outcome, when);
    // Handles and string tables are counted only here, as the effect rightly holds them from
    // global setup until teardown.
    if (!outcome.hostCountsHandle) RequireEqual(session.host().OutstandingHandles(), 0, "memory handles held " + when);
    if (!outcome.hostCountsTable) {
        RequireEqual(session.host().OutstandingStringTables(), 0, "string tables registered " + when);
    }
}

constexpr const char* kRequiredEntries =
    "FetchParam, ReleaseParam, AddParam, RegisterStringTable, LookupString, ReleaseStringTable, the utilities table "
    "(CopyImage, NewHandle, DisposeHandle, FormatText, CopyText), the broker's AcquireSuite and ReleaseSuite, and "
    "the entries of a suite the broker hands out";

// Always throws, so the check ends as skipped with this text as its reason. The context is unused
// and is there to match the signature of a check.
std::string SkipRequiredEntries(const CheckContext&) {
    throw CheckSkipped(std::string("by design: the effect calls these without testing them, as every host provides "
                                   "them: ") +
                       kRequiredEntries);
}

// ---- random failures --------------------------------------------------------------------------

struct RandomFailure {
    // There is no error code here, unlike in `ServiceCase`: the random check draws a new one for
    // each plan.
    Service service;
    Behaviour behaviour;
};

// The releasing services are left out: `ReleaseParam`, `ReleaseSuite`, `ReleaseStringTable` and
// `DisposeHandle`. When they fail the host goes on counting, and the random check, which has no
// `hostCounts` flags, would report that as a leak. Keep them out when adding rows.
constexpr RandomFailure kRandomFailures[] = {
    {Service::FetchParam, Behaviour::Fail},
    {Service::FetchParam, Behaviour::ReturnNull},
    {Service::AddParam, Behaviour::Fail},
    {Service::RegisterStringTable, Behaviour::Fail},
    {Service::RegisterStringTable, Behaviour::FailAndClearSlot},
    {Service::LookupString, Behaviour::ReturnNull},
    {Service::CopyImage, Behaviour::Fail},
    {Service::NewHandle, Behaviour::ReturnNull},
    {Service::FormatText, Behaviour::Fail},
    {Service::CopyText, Behaviour::Fail},
    {Service::AcquireSuite, Behaviour::Fail},
    {Service::PixelFormatSuite, Behaviour::ReturnNull},
    {Service::UtilitySuite, Behaviour::ReturnNull},
    {Service::RegisterPixelFormat, Behaviour::Fail},
    {Service::ResetPixelFormats, Behaviour::Fail},
    {Service::QueryPixelFormat, Behaviour::Fail},
    {Service::UtilityEntry12, Behaviour::Fail},
    {Service::TransientAllocate, Behaviour::ReturnNull},
};

bool Allowed(std::int32_t result, const std::vector<std::int32_t>& allowed) {
    return std::find(allowed.begin(), allowed.end(), result) != allowed.end();
}

// An error code for a failing service: any from -50 to 600 but 0, which would be a service that
// says it succeeded without doing its work (a FetchParam "failing" with 0 hands back a parameter
// it never counted as fetched, and the effect's release of it would look like one too many).
std::int32_t FailureCode(SplitMix& random) {
    // Moving the upper part up by one closes the gap at 0: -50 and -1 stay as they are, 0 becomes
    // 1 and 599 becomes 600.
    const std::int32_t code = random.Between(-50, 599);
    return code >= 0 ? code + 1 : code;
}

// Looks for crashes, leaks and unexpected results where several failures meet. It does not compare
// output pixels, because what they should be depends on which calls happened to fail.
std::string CheckRandomServiceFailures(const CheckContext& context) {
    constexpr int kCycles = 40;
    // Everything random below comes from this one generator, so the same seed gives the same
    // cycles. Adding, removing or reordering a draw changes all that follow for a given seed.
    SplitMix random(context.seed ^ 0x73657276ull);
    int planned = 0;
    int renders = 0;
    for (int cycle = 1; cycle <= kCycles; ++cycle) {
        Session session(context.entry);
        // Nothing in this check reads the recorded calls.
        session.host().SetRecording(false);
        // Results the effect gives of its own accord: 0 for success, 4 for no memory and 516 for
        // no suite. Codes planned below are added to them.
        std::vector<std::int32_t> allowed = {0, 4, 516};
        const int failing = random.Between(1, 4);
        for (int i = 0; i < failing; ++i) {
            // Rows are drawn with replacement, so one cycle can plan the same service twice. Both
            // codes then stay in `allowed`.
            const RandomFailure& failure = kRandomFailures[random.Below(std::size(kRandomFailures))];
            ostrel::ServicePlan plan;
            plan.behaviour = failure.behaviour;
            plan.error = FailureCode(random);
            plan.firstFailingCall = random.Between(0, 6);
            plan.every = random.Between(1, 4);
            session.host().Plan(failure.service, plan);
            // The code is accepted from any later call of the cycle, not just from the one that
            // uses the failing service.
            allowed.push_back(plan.error);
            ++planned;
        }
        const std::string when = "in cycle " + std::to_string(cycle) + " (seed " + std::to_string(context.seed) + ")";
        const std::int32_t setup = session.Call(zq::kCmdGlobalSetup);
        Require(Allowed(setup, allowed), "global setup returned " + std::to_string(setup) + " " + when);
        // The cycle ends without a teardown, so nothing may be left held at this point.
        if (setup != 0) {
            session.RequireNothingOutstanding("after a failed global setup " + when);
            continue;
        }
        const std::int32_t params = session.Call(zq::kCmdParamSetup);
        Require(Allowed(params, allowed), "parameter setup returned " + std::to_string(params) + " " + when);
        for (int frame = 0; frame < 4; ++frame) {
            // The first frame is 16385 wide to reach the host's scratch memory. The others go down
            // to width 0 and height 0, so empty images are rendered too.
            FrameSpec spec = UniformFrame(kAcceptedFormats[random.Below(kAcceptedFormats.size())],
                                          frame == 0 ? 16385 : random.Between(0, 12), random.Between(0, 3));
            // Drawn without regard to the frame's width, so the matte may be empty, narrower or
            // far wider than the frame.
            spec.matte.width = random.Between(0, 20000);
            // About one frame in four has a matte layer without image and takes the copying path.
            spec.matteHasImage = random.Below(4) != 0;
            spec.method = random.Between(0, 3);
            spec.seed = random.Next();
            Frame image(spec);
            const std::int32_t result = image.Render(session);
            Require(Allowed(result, allowed), "a render returned " + std::to_string(result) + " " + when);
            ++renders;
            // The block and string table from global setup are still held here, so the full check
            // has to wait until after teardown.
            session.RequireNothingHeldAfterCall("after a render " + when);
        }
        // Must be exactly 0, not merely an allowed code, whatever was planned.
        RequireEqual(session.Call(zq::kCmdGlobalTeardown), 0, "teardown result " + when);
        session.RequireNothingOutstanding("after teardown " + when);
    }
    return std::to_string(kCycles) + " cycles, " + std::to_string(planned) + " failing services planned, " +
           std::to_string(renders) + " renders: every result 0 or an error code, nothing held";
}

}  // namespace

void AddServiceChecks(std::vector<Check>& checks) {
    for (const ServiceCase& service : ServiceCases()) {
        // The lambda copies `service`, because the vector returned by `ServiceCases` is gone once
        // the loop ends, while the check runs later. A reference would dangle.
        checks.push_back(
            {service.id, service.description, Isolation::Child, false, [service](const CheckContext& context) {
                 RunCycle(context, service);
                 return std::string();
             }});
    }
    // It can run in process, since its function throws before it touches the effect.
    checks.push_back({"service-required-entries-absent",
                      "Callbacks, utilities and suite entries every host provides, absent", Isolation::InProcess, false,
                      SkipRequiredEntries});
    checks.push_back({"faults-random-host-services",
                      "Random host services failing from random calls on: no crash, every result 0 or an error "
                      "code, nothing held",
                      Isolation::Child, true, CheckRandomServiceFailures});
}

}  // namespace zqhost::validate

// Command dispatch: selectors without a handler succeed and touch nothing; teardown always
// returns 0.
#include <climits>
#include <cstring>

#include "tools/zqhost/validate/calls.h"
#include "tools/zqhost/validate/check.h"
#include "tools/zqhost/validate/frames.h"
#include "tools/zqhost/validate/session.h"

namespace zqhost::validate {
namespace {

// Copies the whole object representation, padding included, so a later comparison sees every byte
// of the record. This needs a trivially copyable Record; one that owned memory would be compared
// by its pointers only.
template <typename Record>
std::vector<std::uint8_t> BytesOf(const Record& record) {
    std::vector<std::uint8_t> bytes(sizeof(Record));
    std::memcpy(bytes.data(), &record, sizeof(Record));
    return bytes;
}

// Every record a call receives, byte for byte, and the output's pixels.
struct RecordBytes {
    // One entry per record, in the order Snapshot pushes them. The position is the only link to
    // the name in kRecordNames.
    std::vector<std::vector<std::uint8_t>> records;
    std::vector<std::vector<std::uint8_t>> outputPixels;
};

// Indexed by a record's position in RecordBytes::records: two session records, four parameters,
// then the output. A parameter added to the instance needs a name here in the same place, or later
// names shift and the last index runs past the array.
const char* const kRecordNames[] = {"HostContext",       "EffectResponse",     "input ParamRecord",
                                    "matte ParamRecord", "method ParamRecord", "reverse ParamRecord",
                                    "output ImageBuffer"};

// Takes `output` apart from `outputImage` because the call receives a local ImageBuffer: the first
// shows changes to the descriptor, the second changes to the pixels behind it.
RecordBytes Snapshot(Session& session, const zq::ImageBuffer& output, const ostrel::HostImage& outputImage) {
    RecordBytes snapshot;
    snapshot.records.push_back(BytesOf(session.context()));
    snapshot.records.push_back(BytesOf(session.response()));
    for (const zq::ParamRecord& record : session.instance().params) snapshot.records.push_back(BytesOf(record));
    snapshot.records.push_back(BytesOf(output));
    snapshot.outputPixels = PixelRows(outputImage);
    return snapshot;
}

// Walks the sizes of `before`, so both snapshots must come from the same session with the same
// number of parameters. Bytes are compared one at a time rather than as vectors so that the
// message can name the record, the offset and both values.
void RequireSameRecords(const RecordBytes& before, const RecordBytes& after, const std::string& what) {
    for (std::size_t r = 0; r < before.records.size(); ++r) {
        for (std::size_t i = 0; i < before.records[r].size(); ++i) {
            if (before.records[r][i] != after.records[r][i]) {
                Fail(what + ": " + kRecordNames[r] + " byte " + std::to_string(i) + " changed from " +
                     std::to_string(before.records[r][i]) + " to " + std::to_string(after.records[r][i]));
            }
        }
    }
    if (before.outputPixels != after.outputPixels) Fail(what + ": the output image's pixels changed");
}

// Small numbers, large ones, negatives and both ends of the 32-bit range. -3 and -11 are listed
// while 3 and 11 are not, so a dispatch that dropped the sign would be noticed. A selector that
// gains a handler has to leave this list.
constexpr std::int32_t kSelectorsWithoutHandler[] = {2,  5,  6,    7,  8,  9,   10,      12,
                                                     13, 64, 1000, -1, -3, -11, INT_MIN, INT_MAX};

// Calls `selector` with a keyed frame attached and requires 0, no host call and no byte changed.
void RequireSelectorDoesNothing(Session& session, std::int32_t selector, const std::string& state) {
    Frame frame(UniformFrame(zq::kWorkingPixelFormat, 3, 2));
    frame.Attach(session.instance());
    // A descriptor of its own, passed by address below; the snapshots must read this same object
    // to see a write to it.
    zq::ImageBuffer output = frame.output().buffer();
    const RecordBytes before = Snapshot(session, output, frame.output());
    // Drops calls recorded by setup or by the previous selector, which would otherwise count
    // against this one.
    session.host().ClearCalls();
    const std::string what = "selector " + std::to_string(selector) + " " + state;
    RequireEqual(session.Call(selector, &output), 0, what + ", result");
    RequireSequence(session.CallNames(), {}, what + ", host calls");
    RequireSameRecords(before, Snapshot(session, output, frame.output()), what);
}

std::string CheckSelectorsWithoutHandler(const CheckContext& context) {
    Session session(context.entry);
    for (std::int32_t selector : kSelectorsWithoutHandler)
        RequireSelectorDoesNothing(session, selector, "before setup");
    // The second pass repeats the list on the same session, now that setup has run, because a
    // dispatch may behave differently once global state exists.
    session.SetUp();
    for (std::int32_t selector : kSelectorsWithoutHandler) RequireSelectorDoesNothing(session, selector, "after setup");
    session.TearDown();
    return std::to_string(std::size(kSelectorsWithoutHandler)) + " selectors, before and after setup";
}

std::string CheckAboutDoesNothing(const CheckContext& context) {
    Session session(context.entry);
    RequireSelectorDoesNothing(session, zq::kCmdAbout, "before setup");
    session.SetUp();
    RequireSelectorDoesNothing(session, zq::kCmdAbout, "after setup");
    session.TearDown();
    return {};
}

std::string CheckTeardownIgnoresHostResults(const CheckContext& context) {
    Session session(context.entry);
    session.SetUp();
    // Planned after SetUp, so that setup itself runs with an ordinary host. The two numbers differ
    // from each other and from 0, so a teardown that passed one on would fail the comparison and
    // show which.
    session.host().Plan(ostrel::Service::ReleaseStringTable, ostrel::Behaviour::Fail, 21);
    session.host().Plan(ostrel::Service::DisposeHandle, ostrel::Behaviour::Fail, 22);
    // Sends the command directly instead of using session.TearDown, so that the raw result can be
    // compared.
    RequireEqual(session.Call(zq::kCmdGlobalTeardown), 0, "teardown result when its host calls fail");
    // Both records carry the handle, and both must be cleared even though its disposal was planned
    // to fail; a copy left behind could be used again by a later command.
    Require(session.response().globalHandle == nullptr, "the response's global handle is not null after teardown");
    Require(session.context().globalHandle == nullptr, "the context's global handle is not null after teardown");
    return {};
}

}  // namespace

void AddDispatchChecks(std::vector<Check>& checks) {
    checks.push_back({"dispatch-selectors-without-handler",
                      "Selectors without a handler return 0, make no host call and change no byte",
                      Isolation::InProcess, false, CheckSelectorsWithoutHandler});
    checks.push_back({"dispatch-about-does-nothing", "The about command returns 0 and touches nothing",
                      Isolation::InProcess, false, CheckAboutDoesNothing});
    checks.push_back({"dispatch-teardown-returns-zero",
                      "Teardown returns 0 although its string-table release and handle disposal fail",
                      Isolation::InProcess, false, CheckTeardownIgnoresHostResults});
}

}  // namespace zqhost::validate

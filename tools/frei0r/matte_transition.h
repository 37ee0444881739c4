// One frei0r instance of the effect: a track matte between two frames of the instance's size, the
// plate (the first input) and the matte (the second).
//
// The effect module is driven by zqhost's own driver, zqhost::Keyer, with the host stand-in: the
// module loaded with the system loader, global setup and parameter setup once, one render call
// per frame with the frames handed over in place as "bgra" images (B, G, R, A bytes, rows top-down
// and tightly packed), global teardown when the instance is destroyed.
//
// The instance starts its Keyer on the first frame, so that a host that constructs instances only
// to read their defaults (MLT does, to list a transition's parameters) never loads the module.
// Each frame is one render call, made on a thread of its own with an 8 MiB stack
// (ostrel::RunWithStack), where the Keyer also starts: frame hosts such as MLT call from worker
// threads whose stack size they do not promise, and the effect keeps its scratch rows on the
// stack. A thread per frame costs tens of microseconds, little beside keying a frame.
//
// An instance is made only for a module that is there (keyer_exports.cpp). Whatever goes wrong
// then (a module that cannot be loaded, a failed setup, a render error, an exception) leaves the
// plate in the output, and the first such fault of the instance is reported on standard error in
// one line.
//
// Several instances may render at once on different threads; so may several calls on one instance
// (MLT runs horizontal slices of a frame through one instance at once): the settings are atomic
// and every render call has records of its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "tools/frei0r/plugin_info.h"
#include "tools/zqhost/driver/keyer.h"

namespace zqfrei0r {

class MatteTransition {
public:
    // An instance for frames of width x height pixels that keys with the module at `modulePath`,
    // or null when frames of that size cannot be handed to the effect (a zero size, or rows of
    // more than 2^31 - 1 bytes).
    static std::unique_ptr<MatteTransition> Create(unsigned width, unsigned height, std::string modulePath);
    ~MatteTransition();
    MatteTransition(const MatteTransition&) = delete;
    MatteTransition& operator=(const MatteTransition&) = delete;

    Method method() const { return method_.load(); }
    bool reverse() const { return reverse_.load(); }
    void SetMethod(Method method) { method_.store(method); }
    void SetReverse(bool reverse) { reverse_.store(reverse); }
    // Sets the method a parameter text names; a text that names none leaves the method as it was
    // and is reported once.
    void SetMethodText(const char* text);

    // Keys `plate` by `matte` into `output`, each width x height BGRA pixels. A null matte keys
    // as the effect does without a matte layer: the plate passes unchanged. Null plate or output:
    // nothing happens.
    void Update(double seconds, const std::uint32_t* plate, const std::uint32_t* matte, std::uint32_t* output) noexcept;

private:
    MatteTransition(std::int32_t width, std::int32_t height, std::string modulePath);
    zqhost::Keyer* StartedKeyer();
    // Keys one frame on a render thread; false when no Keyer could be started (already reported).
    // Throws zqhost::EffectError when the render call fails.
    bool RenderFrame(std::int32_t milliseconds, const std::uint32_t* plate, const std::uint32_t* matte,
                     std::uint32_t* output);
    void PassPlate(const std::uint32_t* plate, std::uint32_t* output) const;
    void ReportOnce(std::atomic<bool>& reported, const std::string& line);

    const std::int32_t width_;
    const std::int32_t height_;
    const std::size_t frameBytes_;
    const std::string modulePath_;
    std::atomic<Method> method_{Method::Alpha};
    std::atomic<bool> reverse_{false};

    std::once_flag keyerStarted_;
    std::unique_ptr<zqhost::Keyer> keyer_;  // null when the module could not be loaded or set up
    std::atomic<bool> faultReported_{false};
    std::atomic<bool> methodFaultReported_{false};
};

}  // namespace zqfrei0r

// What the render tests share: host images in any format, a pixel-format suite answering from the
// host's format field, a recorder of every Rastra call made on the rendering thread (with refusals
// and exceptions on demand), and a runner that renders on a thread with a 4 MiB stack.
#pragma once

#include <cstdint>
#include <functional>

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "RastraTesting.h"
#include "host/error_codes.h"
#include "host/host_records.h"
#include "key_reference.h"
#include "ostrel/image.h"
#include "render/working_pixel.h"

namespace zqtest {

// The least stack a host gives a rendering thread.
constexpr std::size_t kRenderStack = 4u << 20;

// Runs `work` on a thread with kRenderStack bytes of stack; exceptions come back to the caller.
void OnRenderThread(const std::function<void()>& work);

// ---- images ---------------------------------------------------------------------------------------

constexpr std::uint32_t kMarkerBits = 0x7FA5'D00Du;  // a signalling NaN no kernel produces

ostrel::HostImage MakeImage(zq::PixelFormatCode format, std::int32_t width, std::int32_t height, bool bottomUp = false,
                            std::int32_t rowPadding = 16);
// Fills every pixel byte of `image` with the marker (a 4-byte pattern).
void FillMarker(ostrel::HostImage& image, std::uint32_t marker = kMarkerBits);

zq::WorkingPixel PixelAt(const ostrel::HostImage& image, std::int32_t x, std::int32_t y);  // "VUya" only
void SetPixel(ostrel::HostImage& image, std::int32_t x, std::int32_t y, const zq::WorkingPixel& pixel);
// "VUya" image of the given size whose pixel (x, y) is `pixel(x, y)`.
ostrel::HostImage WorkingImage(std::int32_t width, std::int32_t height,
                               const std::function<zq::WorkingPixel(std::int32_t, std::int32_t)>& pixel,
                               bool bottomUp = false);
// `source` converted row by row through RA_Convert into `format`.
ostrel::HostImage Converted(const ostrel::HostImage& source, zq::PixelFormatCode format, bool bottomUp = false);
// The bytes of every pixel, row by row, without padding or guards.
std::vector<std::uint8_t> PixelBytes(const ostrel::HostImage& image);

bool SameBits(const zq::WorkingPixel& a, const zq::WorkingPixel& b);

// What a kernel for `key` makes of "VUya" images `input` and `matte` for an output of the given
// size: the matte centred, zero pixels where the matte or the input does not reach.
ostrel::HostImage ExpectedKeying(Key key, const ostrel::HostImage& input, const ostrel::HostImage& matte,
                                 std::int32_t outputWidth, std::int32_t outputHeight);
// Compares two "VUya" images of the same size word for word; the message names the first
// differing pixel and channel.
::testing::AssertionResult SameWorkingImage(const ostrel::HostImage& actual, const ostrel::HostImage& expected);
std::string Describe(const zq::WorkingPixel& pixel);
std::string FormatName(zq::PixelFormatCode code);

// ---- the pixel-format suite ----------------------------------------------------------------------

// A "PF Pixel Format Suite" whose QueryPixelFormat answers the host's format field of the image,
// recording on the calling thread which images were asked about, in order.
const zq::PixelFormatSuite* FormatSuite();
std::vector<const zq::ImageBuffer*>& FormatQueriesOnThisThread();

// ---- Rastra calls --------------------------------------------------------------------------------

struct RastraEvent {
    enum Kind { Convert, Allocate, Free } kind;
    // Convert: the nine arguments.
    const void* src = nullptr;
    std::int32_t srcRowBytes = 0;
    std::int32_t srcFormat = 0;
    void* dst = nullptr;
    std::int32_t dstRowBytes = 0;
    std::int32_t dstFormat = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t quality = 0;
    // Allocate: size and what was handed out; Free: block and block info.
    std::uint64_t size = 0;
    void* data = nullptr;
    void* block = nullptr;
    void* blockInfo = nullptr;
};

std::vector<RastraEvent> EventsOf(const std::vector<RastraEvent>& events, RastraEvent::Kind kind);

struct RecorderPlan {
    std::int64_t refuseAllocation = 0;   // 1-based allocation that hands out nothing; 0: none
    std::int64_t throwAtAllocation = 0;  // 1-based allocation whose request throws; 0: none
    std::int64_t throwAtConvert = 0;     // 1-based conversion that throws before converting; 0: none
    bool markNewBlocks = false;          // fill every new block with 0xA5 bytes
    // Called after each event is recorded, while the memory it names is still valid.
    std::function<void(const RastraEvent&)> observe;
};

RecorderPlan RefuseAllocation(std::int64_t n);
RecorderPlan ThrowAtAllocation(std::int64_t n);
RecorderPlan ThrowAtConvert(std::int64_t n);

struct RecorderException {
    std::string where;
};

// Installs Rastra thread hooks on the calling thread for its lifetime and records every call.
class RastraRecorder {
public:
    explicit RastraRecorder(RecorderPlan plan = {});
    ~RastraRecorder();
    RastraRecorder(const RastraRecorder&) = delete;
    RastraRecorder& operator=(const RastraRecorder&) = delete;

    const std::vector<RastraEvent>& events() const { return events_; }
    std::vector<RastraEvent> Of(RastraEvent::Kind kind) const;

private:
    static void OnConvert(void* context, const void* src, std::int32_t srcRowBytes, RastraPixelFormat srcFormat,
                          void* dst, std::int32_t dstRowBytes, RastraPixelFormat dstFormat, std::int32_t width,
                          std::int32_t height, std::int32_t quality);
    static bool AllowAllocation(void* context, std::uint64_t size);
    static void OnAllocate(void* context, std::uint64_t size, void* data, void* block, void* blockInfo);
    static void OnFree(void* context, void* block, void* blockInfo);
    void Record(const RastraEvent& event);

    RecorderPlan plan_;
    std::vector<RastraEvent> events_;
    std::int64_t allocationRequests_ = 0;
    std::int64_t conversions_ = 0;
    RastraHooks hooks_{};
    const RastraHooks* previous_ = nullptr;
};

// ---- the kernels ---------------------------------------------------------------------------------

using KernelFn = zq::ErrorCode (*)(const zq::ImageBuffer*, const zq::ImageBuffer*, zq::ImageBuffer*,
                                   const zq::PixelFormatSuite*);
KernelFn KernelOf(Key key);

struct KernelRun {
    zq::ErrorCode status = -1;
    std::string thrownFrom;  // where a RecorderException left the kernel, if one did
    std::vector<RastraEvent> events;
    std::vector<const zq::ImageBuffer*> formatQueries;

    std::vector<RastraEvent> Of(RastraEvent::Kind kind) const { return EventsOf(events, kind); }
};

// Runs the kernel for `key` on a 4 MiB render thread with a recorder installed there.
KernelRun RunKernel(Key key, const zq::ImageBuffer& input, const zq::ImageBuffer& matte, zq::ImageBuffer& output,
                    const zq::PixelFormatSuite* suite = FormatSuite(), RecorderPlan plan = {});

}  // namespace zqtest

/*
 * Builds and compares test images, computes the keying result expected of a kernel, and runs a
 * kernel directly while recording what it does. RunKernel ties the recording together: on a render
 * thread it installs a RastraRecorder, clears the list of format queries, calls the kernel and
 * copies out both records. The recorder's hooks and the query list belong to one thread, so they
 * must be set up and read on the thread that runs the kernel. ExpectedKeying works pixel by pixel
 * in the working format and serves as the reference that SameWorkingImage compares against.
 */
#include "render_support.h"

#include <cstring>
#include <sstream>

#include "Rastra.h"
#include "RastraFormats.h"
#include "ostrel/host.h"
#include "ostrel/stack_thread.h"
#include "render/keying_kernels.h"

namespace zqtest {

// Callers capture locals by reference and read them right after this returns, so the work has to
// be finished by then.
void OnRenderThread(const std::function<void()>& work) { ostrel::RunWithStack(work, kRenderStack); }

// ---- images ---------------------------------------------------------------------------------------

ostrel::HostImage MakeImage(zq::PixelFormatCode format, std::int32_t width, std::int32_t height, bool bottomUp,
                            std::int32_t rowPadding) {
    ostrel::ImageLayout layout;
    layout.format = format;
    layout.width = width;
    layout.height = height;
    layout.rowPadding = rowPadding;
    layout.bottomUp = bottomUp;
    return ostrel::HostImage(layout);
}

void FillMarker(ostrel::HostImage& image, std::uint32_t marker) { image.Fill(&marker, sizeof marker); }

// The image must have the working format, because the offset is x times the size of a working
// pixel; x and y are not checked. Copying bytes keeps the exact bits and works at any row
// alignment.
zq::WorkingPixel PixelAt(const ostrel::HostImage& image, std::int32_t x, std::int32_t y) {
    zq::WorkingPixel pixel;
    std::memcpy(&pixel, image.row(y) + static_cast<std::size_t>(x) * sizeof pixel, sizeof pixel);
    return pixel;
}

void SetPixel(ostrel::HostImage& image, std::int32_t x, std::int32_t y, const zq::WorkingPixel& pixel) {
    std::memcpy(image.row(y) + static_cast<std::size_t>(x) * sizeof pixel, &pixel, sizeof pixel);
}

// Calls the function once for each pixel, row by row, with image coordinates. Since SetPixel goes
// through row(y), the contents are the same whether or not the rows are stored bottom up.
ostrel::HostImage WorkingImage(std::int32_t width, std::int32_t height,
                               const std::function<zq::WorkingPixel(std::int32_t, std::int32_t)>& pixel,
                               bool bottomUp) {
    ostrel::HostImage image = MakeImage(zq::kWorkingPixelFormat, width, height, bottomUp);
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) {
            SetPixel(image, x, y, pixel(x, y));
        }
    }
    return image;
}

ostrel::HostImage Converted(const ostrel::HostImage& source, zq::PixelFormatCode format, bool bottomUp) {
    const ostrel::ImageLayout& from = source.layout();
    ostrel::HostImage target = MakeImage(format, from.width, from.height, bottomUp);
    for (std::int32_t y = 0; y < from.height; ++y) {
        // One row per call, with a height of 1, so source and target may store their rows in
        // opposite directions or with different padding.
        RA_Convert(source.row(y), source.rowBytes(), RA_RendererFormatOfCode(from.format), target.row(y),
                   target.rowBytes(), RA_RendererFormatOfCode(format), from.width, 1, 4);
    }
    return target;
}

std::vector<std::uint8_t> PixelBytes(const ostrel::HostImage& image) {
    std::vector<std::uint8_t> bytes;
    for (std::int32_t y = 0; y < image.layout().height; ++y) {
        // Rows are taken by image coordinate and cut at rowLength(), so two images with equal
        // pixels give equal bytes even if their row order in memory differs.
        bytes.insert(bytes.end(), image.row(y), image.row(y) + image.rowLength());
    }
    return bytes;
}

// Stricter than comparing floats in one way and looser in another: 0.0 and -0.0 count as
// different, while two NaNs with the same bits count as equal.
bool SameBits(const zq::WorkingPixel& a, const zq::WorkingPixel& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The input is aligned with the output's top left corner, whereas the matte is centred on the
// output. V, U and Y come from the input and alpha alone is replaced; outside either image a zero
// pixel stands in.
ostrel::HostImage ExpectedKeying(Key key, const ostrel::HostImage& input, const ostrel::HostImage& matte,
                                 std::int32_t outputWidth, std::int32_t outputHeight) {
    const ostrel::ImageLayout& in = input.layout();
    const ostrel::ImageLayout& mat = matte.layout();
    // Integer division drops the fraction towards zero. An output width of 6 and a matte width of
    // 4 give dx = 1, so the matte covers columns 1 to 4. A matte width of 9 gives -3 / 2 = -1, so
    // output column 0 reads matte column 1.
    const std::int32_t dx = (outputWidth - mat.width) / 2;
    const std::int32_t dy = (outputHeight - mat.height) / 2;
    return WorkingImage(outputWidth, outputHeight, [&](std::int32_t x, std::int32_t y) {
        const bool inInput = x < in.width && y < in.height;
        const bool inMatte = x - dx >= 0 && x - dx < mat.width && y - dy >= 0 && y - dy < mat.height;
        zq::WorkingPixel pixel = inInput ? PixelAt(input, x, y) : zq::kZeroPixel;
        const zq::WorkingPixel under = inMatte ? PixelAt(matte, x - dx, y - dy) : zq::kZeroPixel;
        // The matte's luma and alpha are both passed, together with the input's own alpha, which
        // is read before the assignment replaces it.
        pixel.a = ReferenceAlpha(key, under.y, under.a, pixel.a);
        return pixel;
    });
}

::testing::AssertionResult SameWorkingImage(const ostrel::HostImage& actual, const ostrel::HostImage& expected) {
    const std::int32_t width = expected.layout().width;
    const std::int32_t height = expected.layout().height;
    // Different sizes have to be ruled out first, because the loop runs over the expected size and
    // PixelAt would read outside a smaller actual image.
    if (actual.layout().width != width || actual.layout().height != height) {
        return ::testing::AssertionFailure() << "sizes differ";
    }
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) {
            const zq::WorkingPixel got = PixelAt(actual, x, y);
            const zq::WorkingPixel want = PixelAt(expected, x, y);
            if (!SameBits(got, want)) {
                return ::testing::AssertionFailure()
                       << "pixel (" << x << ", " << y << "): got " << Describe(got) << ", expected " << Describe(want);
            }
        }
    }
    return ::testing::AssertionSuccess();
}

std::string Describe(const zq::WorkingPixel& pixel) {
    std::ostringstream text;
    // The bits are printed beside the values because default stream precision can show two
    // different floats as the same number.
    text << std::hex << "{V " << Bits(pixel.v) << ", U " << Bits(pixel.u) << ", Y " << Bits(pixel.y) << ", A "
         << Bits(pixel.a) << std::dec << " (" << pixel.v << ", " << pixel.u << ", " << pixel.y << ", " << pixel.a
         << ")}";
    return text.str();
}

std::string FormatName(zq::PixelFormatCode code) {
    std::string name(4, ' ');
    for (int i = 0; i < 4; ++i) {
        // The lowest byte is the first character: 0x62677261 yields 0x61, 0x72, 0x67, 0x62, which
        // reads "argb". Bytes are not checked for being printable.
        name[static_cast<std::size_t>(i)] = static_cast<char>((code >> (8 * i)) & 0xFF);
    }
    return name;
}

// ---- the pixel-format suite ----------------------------------------------------------------------

namespace {

// One list per thread, so queries made on a render thread cannot be seen from the test's own
// thread. The entries are plain pointers and do not keep the images alive.
thread_local std::vector<const zq::ImageBuffer*> formatQueries;

zq::HostError QueryFromHostField(const zq::ImageBuffer* image, std::uint32_t* code) {
    formatQueries.push_back(image);
    *code = ostrel::ImageFormat(*image);
    return 0;
}

// The query is the one entry that can be called; the others are null, so code given this suite
// must not use them.
const zq::PixelFormatSuite kFormatSuite{nullptr, nullptr, {nullptr, nullptr}, QueryFromHostField};

}  // namespace

const zq::PixelFormatSuite* FormatSuite() { return &kFormatSuite; }
std::vector<const zq::ImageBuffer*>& FormatQueriesOnThisThread() { return formatQueries; }

// ---- Rastra calls --------------------------------------------------------------------------------

RecorderPlan RefuseAllocation(std::int64_t n) {
    // Requests are numbered from 1, because the counter is raised before it is compared. With n =
    // 2 the first request is allowed and the second is refused.
    RecorderPlan plan;
    plan.refuseAllocation = n;
    return plan;
}

RecorderPlan ThrowAtAllocation(std::int64_t n) {
    RecorderPlan plan;
    // Unlike a refusal, which the kernel sees as a failed allocation, this leaves the request by
    // an exception.
    plan.throwAtAllocation = n;
    return plan;
}

RecorderPlan ThrowAtConvert(std::int64_t n) {
    RecorderPlan plan;
    plan.throwAtConvert = n;
    return plan;
}

RastraRecorder::RastraRecorder(RecorderPlan plan) : plan_(std::move(plan)) {
    // The hooks carry this object's address and Rastra keeps a pointer to hooks_, so the recorder
    // must stay where it is until its destructor has run.
    hooks_.context = this;
    hooks_.onConvert = OnConvert;
    hooks_.allowAllocation = AllowAllocation;
    hooks_.onAllocate = OnAllocate;
    hooks_.onFree = OnFree;
    previous_ = RA_SetThreadHooks(&hooks_);
}

// Puts back the hooks found at construction. It must run on the same thread, and nested recorders
// must end in reverse order, or hooks of a recorder already gone would be installed again.
RastraRecorder::~RastraRecorder() { RA_SetThreadHooks(previous_); }

std::vector<RastraEvent> RastraRecorder::Of(RastraEvent::Kind kind) const { return EventsOf(events_, kind); }

std::vector<RastraEvent> EventsOf(const std::vector<RastraEvent>& events, RastraEvent::Kind kind) {
    std::vector<RastraEvent> selected;
    for (const RastraEvent& event : events) {
        if (event.kind == kind) {
            selected.push_back(event);
        }
    }
    return selected;
}

void RastraRecorder::Record(const RastraEvent& event) {
    // Stored before the observer is called, so the event is kept even if the observer throws.
    events_.push_back(event);
    if (plan_.observe) {
        plan_.observe(event);
    }
}

void RastraRecorder::OnConvert(void* context, const void* src, std::int32_t srcRowBytes, RastraPixelFormat srcFormat,
                               void* dst, std::int32_t dstRowBytes, RastraPixelFormat dstFormat, std::int32_t width,
                               std::int32_t height, std::int32_t quality) {
    auto* self = static_cast<RastraRecorder*>(context);
    RastraEvent event{RastraEvent::Convert};
    event.src = src;
    event.srcRowBytes = srcRowBytes;
    event.srcFormat = srcFormat;
    event.dst = dst;
    event.dstRowBytes = dstRowBytes;
    event.dstFormat = dstFormat;
    event.width = width;
    event.height = height;
    event.quality = quality;
    self->Record(event);
    // The event is already recorded at this point, so the conversion that throws is the last one
    // in the list. The counter rises for every conversion, whether or not a throw is planned.
    if (++self->conversions_ == self->plan_.throwAtConvert) {
        throw RecorderException{"RA_Convert"};
    }
}

bool RastraRecorder::AllowAllocation(void* context, std::uint64_t) {
    auto* self = static_cast<RastraRecorder*>(context);
    // Refused and throwing requests are counted too, but no event is recorded here; events for
    // allocations come from OnAllocate.
    const std::int64_t request = ++self->allocationRequests_;
    if (request == self->plan_.throwAtAllocation) {
        throw RecorderException{"RA_AllocateTransientMemoryBlock"};
    }
    return request != self->plan_.refuseAllocation;
}

void RastraRecorder::OnAllocate(void* context, std::uint64_t size, void* data, void* block, void* blockInfo) {
    auto* self = static_cast<RastraRecorder*>(context);
    // Filling a new block with a fixed nonzero pattern makes a kernel that reads scratch memory
    // before writing it give visibly wrong pixels. The null check covers an allocation that
    // produced no data.
    if (self->plan_.markNewBlocks && data != nullptr) {
        std::memset(data, 0xA5, static_cast<std::size_t>(size));
    }
    RastraEvent event{RastraEvent::Allocate};
    event.size = size;
    event.data = data;
    event.block = block;
    event.blockInfo = blockInfo;
    self->Record(event);
}

void RastraRecorder::OnFree(void* context, void* block, void* blockInfo) {
    RastraEvent event{RastraEvent::Free};
    // The same two handles are kept as for an allocation, so a free can be matched with its block.
    event.block = block;
    event.blockInfo = blockInfo;
    static_cast<RastraRecorder*>(context)->Record(event);
}

// ---- the kernels ---------------------------------------------------------------------------------

KernelFn KernelOf(Key key) {
    switch (key) {
        case Key::Alpha:
            return zq::KeyByMatteAlpha;
        case Key::AlphaReversed:
            return zq::KeyByMatteAlphaReversed;
        case Key::Luma:
            return zq::KeyByMatteLuma;
        case Key::LumaReversed:
            return zq::KeyByMatteLumaReversed;
    }
    // Reached for a value outside the four keys. RunKernel calls the result without checking it,
    // so such a key must not be passed.
    return nullptr;
}

KernelRun RunKernel(Key key, const zq::ImageBuffer& input, const zq::ImageBuffer& matte, zq::ImageBuffer& output,
                    const zq::PixelFormatSuite* suite, RecorderPlan plan) {
    KernelRun run;
    OnRenderThread([&] {
        // Created inside the work because the hooks apply to the current thread; one made by the
        // caller would see nothing of the kernel's calls.
        RastraRecorder recorder(std::move(plan));
        FormatQueriesOnThisThread().clear();
        try {
            run.status = KernelOf(key)(&input, &matte, &output, suite);
        } catch (const RecorderException& exception) {
            // Caught here so that a planned exception does not leave the render thread. The status
            // then keeps its initial value, and thrownFrom tells which call threw.
            run.thrownFrom = exception.where;
        }
        // Copied while the recorder still exists, and after the catch, so a run that was cut short
        // still returns the events and queries up to the throw.
        run.events = recorder.events();
        run.formatQueries = FormatQueriesOnThisThread();
    });
    return run;
}

}  // namespace zqtest

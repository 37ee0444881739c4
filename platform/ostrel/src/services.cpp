// The host's callbacks for parameters, and its utilities: handles, texts and the image copy.
#include <algorithm>
#include <cstring>
#include <optional>

#include "RastraFormats.h"
#include "ostrel/image.h"
#include "serve.h"

namespace ostrel::detail {
namespace {

using zq::HostError;

// Largest block NewHandle hands out; larger requests are answered as "no memory".
constexpr std::uint64_t kLargestHandleBlock = std::uint64_t{1} << 30;
// Fill of a new handle block, so that a block read before it is written shows.
constexpr std::uint8_t kFreshBlockByte = 0xCD;
// The destination of a CopyText outside the message buffer is a ParamRecord's name field.
constexpr std::size_t kParamNameBytes = sizeof(zq::ParamRecord::name);

// ---- parameters ----------------------------------------------------------------------------------

HostError FetchParam(zq::EffectRef ref, std::int32_t index, std::int32_t currentTime, std::int32_t timeStep,
                     std::int32_t timeScale, zq::ParamRecord* record) {
    // Serve records the call before the body runs, so refused calls are logged too. The body's
    // checks go from the plan to the arguments to the index, and the first that applies decides
    // the answer.
    return Serve(
        Service::FetchParam, kHostErrBadArgument,
        [&] {
            return RecordedCall{
                "FetchParam", {Word(ref), index, currentTime, timeStep, timeScale, Word(record)}, {}, {}};
        },
        [&](Served& served) -> HostError {
            // A planned failure comes before the argument checks, so it is answered even when the
            // arguments are bad.
            if (served.decision.behaviour == Behaviour::Fail) return served.decision.error;
            if (record == nullptr || !NamesCallingInstance(served.binding, ref)) return kHostErrBadArgument;
            if (index < 0 || index >= zq::kParamCount) return kHostErrUnavailable;
            const EffectInstance& instance = *served.binding.instance;
            // The matte alone can carry an error of its own, set on the instance and independent
            // of the plan.
            if (index == zq::kParamMatte && instance.matteFetchError != 0) return instance.matteFetchError;
            *record = instance.params[static_cast<std::size_t>(index)];
            // The fetch still succeeds, but without pixels. Only the caller's copy is changed; the
            // instance keeps its pointer for the next fetch.
            if (served.decision.behaviour == Behaviour::ReturnNull) record->value.layer.data = nullptr;
            // Counts successful fetches only, including those with null pixels, so these need a
            // ReleaseParam as well.
            ++served.state.paramsHeld;
            return 0;
        });
}

HostError ReleaseParam(zq::EffectRef ref, zq::ParamRecord* record) {
    return Serve(
        Service::ReleaseParam, kHostErrBadArgument,
        [&] {
            return RecordedCall{"ReleaseParam", {Word(ref), Word(record)}, {}, {}};
        },
        [&](Served& served) -> HostError {
            if (served.decision.behaviour == Behaviour::Fail) return served.decision.error;
            if (record == nullptr || !NamesCallingInstance(served.binding, ref)) return kHostErrBadArgument;
            // Undoes the increment made by FetchParam. A release that was refused above leaves the
            // count as it was, so the parameter still shows as held.
            --served.state.paramsHeld;
            return 0;
        });
}

HostError AddParam(zq::EffectRef ref, std::int32_t index, const zq::ParamRecord* record) {
    return Serve(
        Service::AddParam, kHostErrBadArgument,
        [&] {
            // The record's bytes are captured with the call, so a declaration that the plan goes
            // on to fail can still be examined.
            return RecordedCall{"AddParam", {Word(ref), index, Word(record)}, {}, BytesAt(record, sizeof *record)};
        },
        [&](Served& served) -> HostError {
            if (served.decision.behaviour == Behaviour::Fail) return served.decision.error;
            // Tells the effect that all went well while declaring nothing, so the parameter is
            // absent from declaredParams.
            if (served.decision.behaviour == Behaviour::ReturnNull) return 0;
            if (record == nullptr || !NamesCallingInstance(served.binding, ref)) return kHostErrBadArgument;
            served.state.declaredParams.push_back(*record);
            // The copied record still points at the effect's own text, so the choices are copied
            // separately. declaredChoices has one entry per popup, not per parameter: after a
            // slider and two popups, the third parameter's choices are at index 1.
            if (record->type == zq::kParamTypePopup) {
                const char* choices = record->value.popup.choices;
                served.state.declaredChoices.emplace_back(choices != nullptr ? choices : "");
            }
            return 0;
        });
}

// ---- handles -------------------------------------------------------------------------------------

zq::MemoryHandle NewHandle(std::uint64_t size) {
    return Serve(
        Service::NewHandle, zq::MemoryHandle{nullptr},
        [&] {
            return RecordedCall{"NewHandle", {static_cast<std::int64_t>(size)}, {}, {}};
        },
        [&](Served& served) -> zq::MemoryHandle {
            // A handle has no room for an error code, so every planned deviation and every
            // oversized request gives null. Exactly 1 GiB is still allowed.
            if (!served.decision.normal() || size > kLargestHandleBlock) return nullptr;
            auto block = std::make_unique<HandleBlock>();
            // Size zero leaves the block empty, yet the handle itself is not null and has to be
            // disposed like the others.
            block->bytes.assign(static_cast<std::size_t>(size), kFreshBlockByte);
            block->block = block->bytes.data();
            // The handle is the address of the block pointer inside the HandleBlock. That object
            // lives on the heap, so the address stays the same when its owner moves into the map;
            // it must be taken before the move empties `block`.
            zq::MemoryHandle handle = &block->block;
            served.state.handles.emplace(handle, std::move(block));
            return handle;
        });
}

// Builds the record of a dispose with the block's contents as the effect left them, because they
// are gone once the body has erased the handle. An unknown handle is recorded without bytes.
RecordedCall DisposeCall(zq::MemoryHandle handle) {
    RecordedCall call{"DisposeHandle", {Word(handle)}, {}, {}};
    const Binding& binding = CurrentBinding();
    // Serve builds the call before it takes this same lock. The mutex is not recursive, so calling
    // this with the lock held would hang. Serve has also checked by then that a host is bound.
    const std::lock_guard<std::mutex> lock(binding.state->mutex);
    const auto found = binding.state->handles.find(handle);
    if (found != binding.state->handles.end()) {
        call.bytes = found->second->bytes;
    }
    return call;
}

HostError DisposeHandle(zq::MemoryHandle handle) {
    return Serve(
        Service::DisposeHandle, kHostErrBadArgument, [&] { return DisposeCall(handle); },
        [&](Served& served) -> HostError {
            if (served.decision.behaviour == Behaviour::Fail) return served.decision.error;
            // Reports success but keeps the block in the map, so the handle remains valid and can
            // be disposed later.
            if (served.decision.behaviour == Behaviour::ReturnNull) return 0;
            // Only handles this host gave out are freed: a second dispose, or a value that never
            // came from NewHandle, frees nothing.
            return served.state.handles.erase(handle) == 1 ? 0 : kHostErrBadArgument;
        });
}

// ---- texts ---------------------------------------------------------------------------------------

// How many bytes, NUL included, the host's buffer at `destination` holds: what remains of the
// calling instance's message buffer, else `otherwise`.
std::size_t DestinationCapacity(const Binding& binding, const char* destination, std::size_t otherwise) {
    if (binding.instance != nullptr) {
        const char* message = binding.instance->response.message;
        // The destination may lie in the middle of the message buffer, when text is appended: 10
        // bytes in, the room is the buffer size less 10. A match leaves at least 1 byte, as
        // CopyBounded needs.
        if (destination >= message && destination < message + zq::kMessageBufferSize) {
            return zq::kMessageBufferSize - static_cast<std::size_t>(destination - message);
        }
    }
    return otherwise;
}

// Copies `text` into `destination`, cut to `capacity - 1` characters and a NUL.
void CopyBounded(char* destination, const char* text, std::size_t capacity) {
    // Capacity must be at least 1, or the subtraction would wrap around. With capacity 4, "Gain"
    // becomes "Gai" and a NUL.
    const std::size_t length = std::min(std::strlen(text), capacity - 1);
    std::memcpy(destination, text, length);
    destination[length] = '\0';
}

// The shared path of FormatText and CopyText, which differ in service, recorded name and the
// capacity assumed when the destination is not in the message buffer.
HostError WriteText(Service service, const char* name, char* destination, const char* text, std::size_t otherwise) {
    if (destination == nullptr || text == nullptr) {
        // Runs only to record the call and let the plan count it. Its result is dropped, since a
        // null pointer is a bad argument whatever the plan says.
        Serve(
            service, 0,
            [&] {
                return RecordedCall{name, {Word(destination)}, text != nullptr ? text : "", {}};
            },
            [](Served&) { return 0; });
        return kHostErrBadArgument;
    }
    Binding& binding = CurrentBinding();
    // Serve would answer failure without a host, but texts are still written then. With no
    // instance to look at, the assumed capacity is the only limit.
    if (binding.state == nullptr) {
        CopyBounded(destination, text, otherwise);
        return 0;
    }
    return Serve(
        service, kHostErrBadArgument,
        [&] {
            return RecordedCall{name, {Word(destination)}, text, {}};
        },
        [&](Served& served) -> HostError {
            if (served.decision.behaviour == Behaviour::Fail) return served.decision.error;
            if (served.decision.behaviour == Behaviour::ReturnNull) return 0;
            // The capacity depends on the calling instance, so it is worked out here, with the
            // binding in hand and the lock held.
            CopyBounded(destination, text, DestinationCapacity(served.binding, destination, otherwise));
            return 0;
        });
}

// A destination outside the message buffer is taken to have room for a whole message.
HostError FormatText(char* destination, const char* text) {
    return WriteText(Service::FormatText, "FormatText", destination, text, zq::kMessageBufferSize);
}

HostError CopyText(char* destination, const char* text) {
    return WriteText(Service::CopyText, "CopyText", destination, text, kParamNameBytes);
}

// ---- image copy ----------------------------------------------------------------------------------

// A rectangle cut to its image's bounds, as origin and size.
struct Area {
    std::int64_t left = 0;
    std::int64_t top = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
};

// For an image of 40 by 30, a rectangle from (-5, 10) to (50, 20) becomes origin (0, 10) and size
// 40 by 10. A negative image size counts as zero.
Area ClipToImage(const zq::PixelRect& rect, const zq::ImageBuffer& image) {
    const std::int64_t left = std::clamp<std::int64_t>(rect.left, 0, std::max(image.width, 0));
    const std::int64_t top = std::clamp<std::int64_t>(rect.top, 0, std::max(image.height, 0));
    // The lower bound is the left edge already clipped, so a reversed rectangle gets width 0
    // instead of a negative one: left 8 and right 3 give 8 - 8. The max keeps the bounds in order,
    // which std::clamp requires.
    const std::int64_t right = std::clamp<std::int64_t>(rect.right, left, std::max<std::int64_t>(image.width, left));
    const std::int64_t bottom = std::clamp<std::int64_t>(rect.bottom, top, std::max<std::int64_t>(image.height, top));
    return {left, top, right - left, bottom - top};
}

// The 64-bit coordinates keep the product from overflowing: row 40000 at 100000 bytes per row is
// 4000000000, beyond a signed 32-bit value. Negative row bytes step backwards, as bottom-up images
// need.
const std::uint8_t* PixelAddress(const zq::ImageBuffer& image, std::int64_t x, std::int64_t y, int bytesPerPixel) {
    return static_cast<const std::uint8_t*>(image.data) + y * image.rowBytes + x * bytesPerPixel;
}

// The caller has found both formats equal, so the source's pixel size serves for both images.
HostError CopySameFormat(const zq::ImageBuffer& source, zq::ImageBuffer& destination, const Area& from, const Area& to,
                         std::int64_t width, std::int64_t height) {
    const int bytes = BytesPerPixel(ImageFormat(source));
    if (bytes == 0) return kHostErrUnavailable;
    for (std::int64_t y = 0; y < height; ++y) {
        const std::uint8_t* in = PixelAddress(source, from.left, from.top + y, bytes);
        auto* out = const_cast<std::uint8_t*>(PixelAddress(destination, to.left, to.top + y, bytes));
        // memmove rather than memcpy, because source and destination may be the same image and the
        // two spans of a row may overlap. Only `width` pixels are written, so padding stays
        // untouched.
        std::memmove(out, in, static_cast<std::size_t>(width * bytes));
    }
    return 0;
}

HostError CopyConverting(const zq::ImageBuffer& source, zq::ImageBuffer& destination, const Area& from, const Area& to,
                         std::int64_t width, std::int64_t height) {
    const RastraPixelFormat sourceFormat = RA_RendererFormatOfCode(ImageFormat(source));
    const RastraPixelFormat destinationFormat = RA_RendererFormatOfCode(ImageFormat(destination));
    const int sourceBytes = BytesPerPixel(ImageFormat(source));
    const int destinationBytes = BytesPerPixel(ImageFormat(destination));
    // Both formats must be known to the pixel table and to Rastra. The check comes before the
    // first write, so a refused conversion leaves the destination as it was.
    if (sourceFormat == kRastraUnknownFormat || destinationFormat == kRastraUnknownFormat || sourceBytes == 0 ||
        destinationBytes == 0) {
        return kHostErrUnavailable;
    }
    // Only the first pixel's address is computed on each side; RA_Convert finds the other rows
    // through the signed row bytes.
    const void* in = PixelAddress(source, from.left, from.top, sourceBytes);
    void* out = const_cast<std::uint8_t*>(PixelAddress(destination, to.left, to.top, destinationBytes));
    Binding& binding = CurrentBinding();
    // Raised for the conversion alone and lowered straight after it. Other work placed between the
    // two lines would run with the flag set as well.
    binding.insideHost = true;
    RA_Convert(in, source.rowBytes, sourceFormat, out, destination.rowBytes, destinationFormat,
               static_cast<std::int32_t>(width), static_cast<std::int32_t>(height), 4);
    binding.insideHost = false;
    return 0;
}

// Copies the part both rectangles share, each counted from its own top-left corner and cut to its
// own image; converts when the two images' formats differ. Writes nothing else.
HostError CopyPixels(const zq::ImageBuffer& source, zq::ImageBuffer& destination, const zq::PixelRect& sourceRect,
                     const zq::PixelRect& destinationRect) {
    // Comes before clipping, so missing pixels are an error even when the area would turn out
    // empty.
    if (source.data == nullptr || destination.data == nullptr) return kHostErrBadArgument;
    const Area from = ClipToImage(sourceRect, source);
    const Area to = ClipToImage(destinationRect, destination);
    // The smaller size wins, so neither image is exceeded and nothing is scaled. A clipped width
    // of 10 against 15 copies 10 columns, starting at each side's clipped origin.
    const std::int64_t width = std::min(from.width, to.width);
    const std::int64_t height = std::min(from.height, to.height);
    // An empty area is a success, and it is settled before the formats are looked at, so an
    // unknown format does no harm here.
    if (width == 0 || height == 0) return 0;
    // Two equal but unknown codes also go this way; CopySameFormat then finds no pixel size and
    // answers kHostErrUnavailable.
    if (ImageFormat(source) == ImageFormat(destination)) {
        return CopySameFormat(source, destination, from, to, width, height);
    }
    return CopyConverting(source, destination, from, to, width, height);
}

// Joins the two rectangles into one run of bytes for the record, the source's first and the
// destination's after it.
std::vector<std::uint8_t> RectBytes(const zq::PixelRect* first, const zq::PixelRect* second) {
    std::vector<std::uint8_t> bytes = BytesAt(first, sizeof *first);
    const std::vector<std::uint8_t> more = BytesAt(second, sizeof *second);
    bytes.insert(bytes.end(), more.begin(), more.end());
    return bytes;
}

// Works in two steps: Serve records the call and settles every case that needs no pixels, then the
// copy runs after Serve has returned and released the lock.
HostError CopyImage(zq::EffectRef ref, const zq::ImageBuffer* source, zq::ImageBuffer* destination,
                    const zq::PixelRect* sourceRect, const zq::PixelRect* destinationRect) {
    // The body answers a result, or nothing when the pixels are to be copied.
    const std::optional<HostError> answered = Serve(
        Service::CopyImage, std::optional<HostError>{kHostErrBadArgument},
        [&] {
            return RecordedCall{"CopyImage",
                                {Word(ref), Word(source), Word(destination), Word(sourceRect), Word(destinationRect)},
                                {},
                                RectBytes(sourceRect, destinationRect)};
        },
        [&](Served& served) -> std::optional<HostError> {
            if (served.decision.behaviour == Behaviour::Fail) return served.decision.error;
            // The 0 is wrapped into an optional that holds a value, so it means success with
            // nothing copied; it is not the same as nullopt.
            if (served.decision.behaviour == Behaviour::ReturnNull) return 0;
            const bool complete =
                source != nullptr && destination != nullptr && sourceRect != nullptr && destinationRect != nullptr;
            // The four pointers are dereferenced after Serve without another test, so nullopt must
            // stay out of reach unless this check has passed.
            if (!complete || !NamesCallingInstance(served.binding, ref)) return kHostErrBadArgument;
            return std::nullopt;
        });
    if (answered.has_value()) return *answered;
    // The pixels are copied without the host's lock: a converting copy calls Rastra, whose hooks
    // take it.
    try {
        // Serve's own catch no longer covers this call, hence the separate one that keeps
        // exceptions away from the effect.
        return CopyPixels(*source, *destination, *sourceRect, *destinationRect);
    } catch (...) {
        return kHostErrBadArgument;
    }
}

}  // namespace

// A service without a plan counts as present. The lookup uses find, since indexing would need a
// map it may insert into.
bool PlannedAbsent(const std::map<Service, PlanState>& plans, Service service) {
    const auto found = plans.find(service);
    return found != plans.end() && found->second.plan.behaviour == Behaviour::Absent;
}

// Presence is settled here, once, when the tables are built. The other behaviours are decided by
// Serve at each call, so they may differ from one call to the next.
Tables BuildTables(const std::map<Service, PlanState>& plans) {
    Tables tables;
    tables.callbacks.fetchParam = Unless(plans, Service::FetchParam, &FetchParam);
    tables.callbacks.releaseParam = Unless(plans, Service::ReleaseParam, &ReleaseParam);
    tables.callbacks.addParam = Unless(plans, Service::AddParam, &AddParam);
    FillStringCallbacks(tables.callbacks, plans);
    tables.utilities.copyImage = Unless(plans, Service::CopyImage, &CopyImage);
    tables.utilities.newHandle = Unless(plans, Service::NewHandle, &NewHandle);
    tables.utilities.disposeHandle = Unless(plans, Service::DisposeHandle, &DisposeHandle);
    tables.utilities.formatText = Unless(plans, Service::FormatText, &FormatText);
    tables.utilities.copyText = Unless(plans, Service::CopyText, &CopyText);
    // The utilities as a whole have a plan of their own. Their entries are filled in either way,
    // and this flag alone says whether the table counts as present.
    tables.utilitiesPresent = !PlannedAbsent(plans, Service::Utilities);
    // Comes last, so the callbacks and utilities are already in place in the tables handed to it.
    FillSuites(tables, plans);
    return tables;
}

}  // namespace ostrel::detail

// Effect modules that misbehave on purpose, for the frei0r plug-in's fault tests. Built twice:
//   ZQ_FIXTURE_REFUSE_SETUP  global setup fails with error 7 and a message;
//   otherwise                render at time 0 writes every output byte as 0x5A and succeeds;
//                            render at any later time scribbles 0xEE over the output first, then
//                            fails with error 4 and a message.
#include <cstring>

#include "host/effect_main.h"

namespace {

constexpr std::uint8_t kGoodByte = 0x5A;
constexpr std::uint8_t kScribble = 0xEE;

[[maybe_unused]] void FillOutput(zq::ImageBuffer* output, std::uint8_t value) {
    auto* row = static_cast<std::uint8_t*>(output->data);
    for (std::int32_t y = 0; y < output->height; ++y, row += output->rowBytes) {
        std::memset(row, value, static_cast<std::size_t>(output->width) * 4);
    }
}

std::int32_t Refuse(zq::HostContext* context, zq::EffectResponse* response, std::int32_t code, const char* text) {
    response->flags |= zq::kResponseFlagMessage;
    context->utilities->copyText(response->message, text);
    return code;
}

}  // namespace

extern "C" ZQ_EFFECT_EXPORT std::int32_t EffectMain(std::int32_t selector, zq::HostContext* context,
                                                    zq::EffectResponse* response, zq::ParamList,
                                                    [[maybe_unused]] zq::ImageBuffer* output) {
#if defined(ZQ_FIXTURE_REFUSE_SETUP)
    if (selector == zq::kCmdGlobalSetup) return Refuse(context, response, 7, "fixture refuses setup");
#else
    if (selector == zq::kCmdRender) {
        if (context->currentTime == 0) {
            FillOutput(output, kGoodByte);
            return 0;
        }
        FillOutput(output, kScribble);
        return Refuse(context, response, 4, "fixture render fault");
    }
#endif
    return 0;
}

#include "render/render.h"

namespace zq {

ErrorCode Render(HostContext*, EffectResponse*, ParamList, ImageBuffer*) { return kErrNone; }

}  // namespace zq

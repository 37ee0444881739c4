#include "setup/global_setup.h"

namespace zq {

ErrorCode GlobalSetup(HostContext*, EffectResponse*, ParamList, ImageBuffer*) { return kErrNone; }

void GlobalTeardown(HostContext*, EffectResponse*) {}

}  // namespace zq

#include "setup/param_setup.h"

namespace zq {

ErrorCode ParamSetup(HostContext*, EffectResponse*, ParamList, ImageBuffer*) { return kErrNone; }

}  // namespace zq

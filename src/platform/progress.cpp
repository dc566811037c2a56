#include "platform/progress.h"

namespace platform {

step_progress progress;

}  // namespace platform

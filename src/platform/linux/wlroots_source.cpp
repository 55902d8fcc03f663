#include "platform/linux/window_source.h"

namespace quorvel::platform {

std::unique_ptr<WindowSource> openWlrootsSource(const DesktopNote&) { return nullptr; }

}  // namespace quorvel::platform

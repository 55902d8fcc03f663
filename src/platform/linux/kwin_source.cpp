#include "platform/linux/window_source.h"

namespace quorvel::platform {

std::unique_ptr<WindowSource> openKWinSource(const DesktopNote&) { return nullptr; }

}  // namespace quorvel::platform

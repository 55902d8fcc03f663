#include "platform/tray_component.h"

namespace quorvel::platform {

Result<std::unique_ptr<TrayComponent>> makeTrayComponent() {
  return Error{"no notification area on this desktop"};
}

std::vector<std::uint8_t> appIconBytes() { return {}; }

}  // namespace quorvel::platform

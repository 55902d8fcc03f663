#include "platform/session_events.h"

namespace quorvel::platform {

namespace {

// Linux sessions are not watched yet, so nothing is ever announced.
class SilentSessionWatch final : public SessionWatch {};

}  // namespace

std::unique_ptr<SessionWatch> watchSession(std::function<void(SessionChange)>) {
  return std::make_unique<SilentSessionWatch>();
}

}  // namespace quorvel::platform

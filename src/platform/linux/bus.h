#pragma once

#include <systemd/sd-bus.h>

#include "platform/scoped_handle.h"

namespace quorvel::platform {

// A bus connection of our own: what is queued goes out before it closes.
struct BusTraits {
  using Handle = sd_bus*;
  static constexpr Handle invalid() noexcept { return nullptr; }
  static bool isValid(Handle bus) noexcept { return bus != nullptr; }
  static void close(Handle bus) noexcept { sd_bus_flush_close_unref(bus); }
};
using ScopedBus = ScopedHandle<BusTraits>;

struct MessageTraits {
  using Handle = sd_bus_message*;
  static constexpr Handle invalid() noexcept { return nullptr; }
  static bool isValid(Handle message) noexcept { return message != nullptr; }
  static void close(Handle message) noexcept { sd_bus_message_unref(message); }
};
using ScopedMessage = ScopedHandle<MessageTraits>;

// The session's bus, or an invalid one.
inline ScopedBus openUserBus() {
  sd_bus* bus = nullptr;
  return ScopedBus(sd_bus_open_user(&bus) >= 0 ? bus : nullptr);
}
inline ScopedBus openSystemBus() {
  sd_bus* bus = nullptr;
  return ScopedBus(sd_bus_open_system(&bus) >= 0 ? bus : nullptr);
}

}  // namespace quorvel::platform

#pragma once

#include <systemd/sd-bus.h>

#include <cstring>
#include <string>

#include "core/result.h"
#include "platform/scoped_handle.h"

namespace quorvel::platform {

// A bus connection of our own: what is queued goes out before it closes.
using ScopedBus = ScopedHandle<NullIsNoneTraits<sd_bus*, sd_bus_flush_close_unref>>;
using ScopedMessage = ScopedHandle<NullIsNoneTraits<sd_bus_message*, sd_bus_message_unref>>;

// The session's bus, or an invalid one.
inline ScopedBus openUserBus() {
  sd_bus* bus = nullptr;
  return ScopedBus(sd_bus_open_user(&bus) >= 0 ? bus : nullptr);
}
inline ScopedBus openSystemBus() {
  sd_bus* bus = nullptr;
  return ScopedBus(sd_bus_open_system(&bus) >= 0 ? bus : nullptr);
}

// One method call: its reply, or what the bus or the callee said against it.
template <typename... Args>
Result<ScopedMessage> callMethod(sd_bus* bus, const char* service, const char* path,
                                 const char* interface, const char* member, const char* types,
                                 Args... args) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int r =
      sd_bus_call_method(bus, service, path, interface, member, &error, &reply, types, args...);
  ScopedMessage owned(reply);
  if (r >= 0) {
    sd_bus_error_free(&error);
    return owned;
  }
  std::string why = error.message ? error.message : std::strerror(-r);
  sd_bus_error_free(&error);
  return Error{std::move(why)};
}

}  // namespace quorvel::platform

// The sd-bus functions the agent uses, forwarded to libsystemd opened on first use
// (see desktop_libraries.h).

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/posix/desktop_libraries.h"

// The variadic functions are reached through their va_list forms.
#define QUORVEL_SD_BUS_FUNCTIONS(X)   \
  X(sd_bus_add_object_vtable)         \
  X(sd_bus_call_methodv)              \
  X(sd_bus_emit_signalv)              \
  X(sd_bus_error_free)                \
  X(sd_bus_error_set)                 \
  X(sd_bus_flush_close_unref)         \
  X(sd_bus_get_events)                \
  X(sd_bus_get_fd)                    \
  X(sd_bus_get_property_trivial)      \
  X(sd_bus_get_timeout)               \
  X(sd_bus_is_open)                   \
  X(sd_bus_match_signal)              \
  X(sd_bus_message_append_array)      \
  X(sd_bus_message_appendv)           \
  X(sd_bus_message_close_container)   \
  X(sd_bus_message_enter_container)   \
  X(sd_bus_message_exit_container)    \
  X(sd_bus_message_get_bus)           \
  X(sd_bus_message_new_method_return) \
  X(sd_bus_message_open_container)    \
  X(sd_bus_message_readv)             \
  X(sd_bus_message_skip)              \
  X(sd_bus_message_unref)             \
  X(sd_bus_open_system)               \
  X(sd_bus_open_user)                 \
  X(sd_bus_process)                   \
  X(sd_bus_reply_method_returnv)      \
  X(sd_bus_request_name)              \
  X(sd_bus_send)                      \
  X(sd_bus_set_method_call_timeout)

namespace quorvel::platform {
namespace {

struct SdBus {
#define QUORVEL_POINTER(name) decltype(&::name) name = nullptr;
  QUORVEL_SD_BUS_FUNCTIONS(QUORVEL_POINTER)
#undef QUORVEL_POINTER
  const unsigned* vtableFormat = nullptr;

  template <typename Find>
  void resolve(Find find) {
#define QUORVEL_RESOLVE(name) name = reinterpret_cast<decltype(name)>(find(#name));
    QUORVEL_SD_BUS_FUNCTIONS(QUORVEL_RESOLVE)
#undef QUORVEL_RESOLVE
    vtableFormat = static_cast<const unsigned*>(find("sd_bus_object_vtable_format"));
  }
};

detail::OnDemand<SdBus>& library() {
  static detail::OnDemand<SdBus> l;
  return l;
}

const SdBus& load() { return library().load({"libsystemd.so.0"}); }
const SdBus& sd() { return library().table(); }

}  // namespace

std::optional<std::string> sdBusUnavailable() { return library().unavailable(); }

}  // namespace quorvel::platform

using quorvel::platform::sd;

// Our stand-in for the library's marker of the vtable layout; the SD_BUS_VTABLE_START
// entries point at it, and sd_bus_add_object_vtable hands libsystemd copies that point at
// the real one.
extern "C" {
extern const unsigned sd_bus_object_vtable_format;
const unsigned sd_bus_object_vtable_format = 242;
}

#define QUORVEL_FORWARD(R, name, params, args, fallback) \
  extern "C" R name params {                             \
    auto f = sd().name;                                  \
    return f ? f args : fallback;                        \
  }

// Where libsystemd would look for a bus: without one, it is not loaded just to say so (with
// the errors it would give).
extern "C" int sd_bus_open_user(sd_bus** ret) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime) return -ENOMEDIUM;
    if (access((std::string(runtime) + "/bus").c_str(), F_OK) != 0) return -ENOENT;
  }
  auto f = quorvel::platform::load().sd_bus_open_user;
  return f ? f(ret) : -ELIBACC;
}

extern "C" int sd_bus_open_system(sd_bus** ret) {
  if (!std::getenv("DBUS_SYSTEM_BUS_ADDRESS") && access("/run/dbus/system_bus_socket", F_OK) != 0)
    return -ENOENT;
  auto f = quorvel::platform::load().sd_bus_open_system;
  return f ? f(ret) : -ELIBACC;
}
QUORVEL_FORWARD(void, sd_bus_error_free, (sd_bus_error * e), (e), void())
QUORVEL_FORWARD(int, sd_bus_error_set, (sd_bus_error * e, const char* name, const char* message),
                (e, name, message), -ELIBACC)
QUORVEL_FORWARD(sd_bus*, sd_bus_flush_close_unref, (sd_bus * bus), (bus), nullptr)
QUORVEL_FORWARD(int, sd_bus_get_events, (sd_bus * bus), (bus), -ELIBACC)
QUORVEL_FORWARD(int, sd_bus_get_fd, (sd_bus * bus), (bus), -ELIBACC)
QUORVEL_FORWARD(int, sd_bus_get_property_trivial,
                (sd_bus * bus, const char* destination, const char* path, const char* interface,
                 const char* member, sd_bus_error* ret_error, char type, void* ret_ptr),
                (bus, destination, path, interface, member, ret_error, type, ret_ptr), -ELIBACC)
QUORVEL_FORWARD(int, sd_bus_get_timeout, (sd_bus * bus, uint64_t* timeout_usec),
                (bus, timeout_usec), -ELIBACC)
QUORVEL_FORWARD(int, sd_bus_is_open, (sd_bus * bus), (bus), 0)
QUORVEL_FORWARD(int, sd_bus_match_signal,
                (sd_bus * bus, sd_bus_slot** ret, const char* sender, const char* path,
                 const char* interface, const char* member, sd_bus_message_handler_t callback,
                 void* userdata),
                (bus, ret, sender, path, interface, member, callback, userdata), -ELIBACC)
QUORVEL_FORWARD(int, sd_bus_message_append_array,
                (sd_bus_message * m, char type, const void* ptr, size_t size), (m, type, ptr, size),
                -ELIBACC)
QUORVEL_FORWARD(int, sd_bus_message_close_container, (sd_bus_message * m), (m), -ELIBACC)
QUORVEL_FORWARD(int, sd_bus_message_enter_container,
                (sd_bus_message * m, char type, const char* contents), (m, type, contents),
                -ELIBACC)
QUORVEL_FORWARD(int, sd_bus_message_exit_container, (sd_bus_message * m), (m), -ELIBACC)
QUORVEL_FORWARD(sd_bus*, sd_bus_message_get_bus, (sd_bus_message * m), (m), nullptr)
QUORVEL_FORWARD(int, sd_bus_message_new_method_return, (sd_bus_message * call, sd_bus_message** m),
                (call, m), -ELIBACC)
QUORVEL_FORWARD(int, sd_bus_message_open_container,
                (sd_bus_message * m, char type, const char* contents), (m, type, contents),
                -ELIBACC)
QUORVEL_FORWARD(int, sd_bus_message_skip, (sd_bus_message * m, const char* types), (m, types),
                -ELIBACC)
QUORVEL_FORWARD(sd_bus_message*, sd_bus_message_unref, (sd_bus_message * m), (m), nullptr)
QUORVEL_FORWARD(int, sd_bus_process, (sd_bus * bus, sd_bus_message** r), (bus, r), -ELIBACC)
QUORVEL_FORWARD(int, sd_bus_request_name, (sd_bus * bus, const char* name, uint64_t flags),
                (bus, name, flags), -ELIBACC)
QUORVEL_FORWARD(int, sd_bus_send, (sd_bus * bus, sd_bus_message* m, uint64_t* cookie),
                (bus, m, cookie), -ELIBACC)
QUORVEL_FORWARD(int, sd_bus_set_method_call_timeout, (sd_bus * bus, uint64_t usec), (bus, usec),
                -ELIBACC)

#define QUORVEL_FORWARD_VARIADIC(name, params, last, args) \
  extern "C" int name params {                             \
    auto f = sd().name##v;                                 \
    if (!f) return -ELIBACC;                               \
    va_list ap;                                            \
    va_start(ap, last);                                    \
    const int r = f args;                                  \
    va_end(ap);                                            \
    return r;                                              \
  }

QUORVEL_FORWARD_VARIADIC(sd_bus_message_read, (sd_bus_message * m, const char* types, ...), types,
                         (m, types, ap))
QUORVEL_FORWARD_VARIADIC(sd_bus_message_append, (sd_bus_message * m, const char* types, ...), types,
                         (m, types, ap))
QUORVEL_FORWARD_VARIADIC(sd_bus_reply_method_return,
                         (sd_bus_message * call, const char* types, ...), types, (call, types, ap))
QUORVEL_FORWARD_VARIADIC(sd_bus_call_method,
                         (sd_bus * bus, const char* destination, const char* path,
                          const char* interface, const char* member, sd_bus_error* ret_error,
                          sd_bus_message** reply, const char* types, ...),
                         types,
                         (bus, destination, path, interface, member, ret_error, reply, types, ap))
QUORVEL_FORWARD_VARIADIC(sd_bus_emit_signal,
                         (sd_bus * bus, const char* path, const char* interface, const char* member,
                          const char* types, ...),
                         types, (bus, path, interface, member, types, ap))

// libsystemd tells a vtable with parameter names from an older layout by the address of its
// marker, and keeps using the vtable while the object is registered: each of ours is copied
// once, with the real marker, and the copy lives as long as the process.
extern "C" int sd_bus_add_object_vtable(sd_bus* bus, sd_bus_slot** slot, const char* path,
                                        const char* interface, const sd_bus_vtable* vtable,
                                        void* userdata) {
  auto f = sd().sd_bus_add_object_vtable;
  if (!f) return -ELIBACC;
  static std::mutex lock;
  static std::map<const sd_bus_vtable*, std::vector<sd_bus_vtable>> copies;
  const sd_bus_vtable* given = vtable;
  {
    std::lock_guard hold(lock);
    auto [it, added] = copies.try_emplace(vtable);
    if (added) {
      const sd_bus_vtable* end = vtable;
      while (end->type != _SD_BUS_VTABLE_END) ++end;
      it->second.assign(vtable, end + 1);
      sd_bus_vtable& start = it->second.front();
      if (start.type == _SD_BUS_VTABLE_START &&
          start.x.start.vtable_format_reference == &sd_bus_object_vtable_format)
        start.x.start.vtable_format_reference = sd().vtableFormat;
    }
    given = it->second.data();
  }
  return f(bus, slot, path, interface, given, userdata);
}

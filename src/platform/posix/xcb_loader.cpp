// The xcb functions the agent uses, forwarded to libxcb and its EWMH and screen-saver
// extensions opened on first use (see desktop_libraries.h).

#include <xcb/screensaver.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>
#include <xcb/xcbext.h>

#include <atomic>

#include "platform/posix/desktop_libraries.h"

#define QUORVEL_XCB_FUNCTIONS(X)   \
  X(xcb_connect)                   \
  X(xcb_connection_has_error)      \
  X(xcb_disconnect)                \
  X(xcb_get_extension_data)        \
  X(xcb_get_property)              \
  X(xcb_get_property_reply)        \
  X(xcb_get_property_value)        \
  X(xcb_get_property_value_length) \
  X(xcb_ewmh_get_active_window)    \
  X(xcb_ewmh_get_cardinal_reply)   \
  X(xcb_ewmh_get_window_reply)     \
  X(xcb_ewmh_get_wm_pid)           \
  X(xcb_ewmh_init_atoms)           \
  X(xcb_ewmh_init_atoms_replies)   \
  X(xcb_screensaver_query_info)    \
  X(xcb_screensaver_query_info_reply)

namespace quorvel::platform {
namespace {

struct Xcb {
#define QUORVEL_POINTER(name) decltype(&::name) name = nullptr;
  QUORVEL_XCB_FUNCTIONS(QUORVEL_POINTER)
#undef QUORVEL_POINTER
  xcb_extension_t* screensaverId = nullptr;

  template <typename Find>
  void resolve(Find find) {
#define QUORVEL_RESOLVE(name) name = reinterpret_cast<decltype(name)>(find(#name));
    QUORVEL_XCB_FUNCTIONS(QUORVEL_RESOLVE)
#undef QUORVEL_RESOLVE
    screensaverId = static_cast<xcb_extension_t*>(find("xcb_screensaver_id"));
  }
};

detail::OnDemand<Xcb>& library() {
  static detail::OnDemand<Xcb> l;
  return l;
}

const Xcb& load() {
  return library().load({"libxcb.so.1", "libxcb-ewmh.so.2", "libxcb-screensaver.so.0"});
}
const Xcb& xcb() { return library().table(); }

}  // namespace

std::optional<std::string> xcbUnavailable() { return library().unavailable(); }

}  // namespace quorvel::platform

using quorvel::platform::xcb;

// Our stand-in for the extension's identity; xcb_get_extension_data asks with the real one.
extern "C" {
xcb_extension_t xcb_screensaver_id = {"MIT-SCREEN-SAVER", 0};
}

#define QUORVEL_FORWARD(R, name, params, args, fallback) \
  extern "C" R name params {                             \
    auto f = xcb().name;                                 \
    return f ? f args : fallback;                        \
  }

// Without the library a connection is a null one in error, which callers close.
extern "C" xcb_connection_t* xcb_connect(const char* displayname, int* screenp) {
  auto f = quorvel::platform::load().xcb_connect;
  return f ? f(displayname, screenp) : nullptr;
}
QUORVEL_FORWARD(int, xcb_connection_has_error, (xcb_connection_t * c), (c),
                XCB_CONN_CLOSED_EXT_NOTSUPPORTED)
QUORVEL_FORWARD(void, xcb_disconnect, (xcb_connection_t * c), (c), void())
QUORVEL_FORWARD(xcb_get_property_cookie_t, xcb_get_property,
                (xcb_connection_t * c, uint8_t _delete, xcb_window_t window, xcb_atom_t property,
                 xcb_atom_t type, uint32_t long_offset, uint32_t long_length),
                (c, _delete, window, property, type, long_offset, long_length),
                xcb_get_property_cookie_t{})
QUORVEL_FORWARD(xcb_get_property_reply_t*, xcb_get_property_reply,
                (xcb_connection_t * c, xcb_get_property_cookie_t cookie, xcb_generic_error_t** e),
                (c, cookie, e), nullptr)
QUORVEL_FORWARD(void*, xcb_get_property_value, (const xcb_get_property_reply_t* R), (R), nullptr)
QUORVEL_FORWARD(int, xcb_get_property_value_length, (const xcb_get_property_reply_t* R), (R), 0)
QUORVEL_FORWARD(xcb_get_property_cookie_t, xcb_ewmh_get_active_window,
                (xcb_ewmh_connection_t * ewmh, int screen_nbr), (ewmh, screen_nbr),
                xcb_get_property_cookie_t{})
QUORVEL_FORWARD(uint8_t, xcb_ewmh_get_cardinal_reply,
                (xcb_ewmh_connection_t * ewmh, xcb_get_property_cookie_t cookie, uint32_t* cardinal,
                 xcb_generic_error_t** e),
                (ewmh, cookie, cardinal, e), 0)
QUORVEL_FORWARD(uint8_t, xcb_ewmh_get_window_reply,
                (xcb_ewmh_connection_t * ewmh, xcb_get_property_cookie_t cookie,
                 xcb_window_t* window, xcb_generic_error_t** e),
                (ewmh, cookie, window, e), 0)
QUORVEL_FORWARD(xcb_get_property_cookie_t, xcb_ewmh_get_wm_pid,
                (xcb_ewmh_connection_t * ewmh, xcb_window_t window), (ewmh, window),
                xcb_get_property_cookie_t{})
QUORVEL_FORWARD(xcb_intern_atom_cookie_t*, xcb_ewmh_init_atoms,
                (xcb_connection_t * c, xcb_ewmh_connection_t* ewmh), (c, ewmh), nullptr)
QUORVEL_FORWARD(uint8_t, xcb_ewmh_init_atoms_replies,
                (xcb_ewmh_connection_t * ewmh, xcb_intern_atom_cookie_t* ewmh_cookies,
                 xcb_generic_error_t** e),
                (ewmh, ewmh_cookies, e), 0)
QUORVEL_FORWARD(xcb_screensaver_query_info_cookie_t, xcb_screensaver_query_info,
                (xcb_connection_t * c, xcb_drawable_t drawable), (c, drawable),
                xcb_screensaver_query_info_cookie_t{})
QUORVEL_FORWARD(xcb_screensaver_query_info_reply_t*, xcb_screensaver_query_info_reply,
                (xcb_connection_t * c, xcb_screensaver_query_info_cookie_t cookie,
                 xcb_generic_error_t** e),
                (c, cookie, e), nullptr)

extern "C" const xcb_query_extension_reply_t* xcb_get_extension_data(xcb_connection_t* c,
                                                                     xcb_extension_t* ext) {
  auto f = xcb().xcb_get_extension_data;
  if (!f) return nullptr;
  return f(c, ext == &xcb_screensaver_id ? xcb().screensaverId : ext);
}

// A test client: one Wayland top-level window (xdg-shell) with the app id and title the
// test chooses. Prints "mapped" once the compositor shows it; then each line read sets a
// new title, and the end of its input ends it.
//   wayland_test_window APP_ID TITLE

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstring>
#include <iostream>
#include <string>

#include "xdg-shell-client-protocol.h"

namespace {

constexpr int kWidth = 320, kHeight = 200;

struct Window {
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  xdg_wm_base* shell = nullptr;
  wl_surface* surface = nullptr;
  xdg_toplevel* toplevel = nullptr;
  bool configured = false, closed = false;
};

void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
              std::uint32_t) {
  auto* w = static_cast<Window*>(data);
  if (!std::strcmp(interface, wl_compositor_interface.name))
    w->compositor =
        static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
  else if (!std::strcmp(interface, wl_shm_interface.name))
    w->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
  else if (!std::strcmp(interface, xdg_wm_base_interface.name))
    w->shell = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
}
void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistry{onGlobal, onGlobalRemove};

void onPing(void*, xdg_wm_base* shell, std::uint32_t serial) { xdg_wm_base_pong(shell, serial); }
const xdg_wm_base_listener kShell{onPing};

void onSurfaceConfigure(void* data, xdg_surface* surface, std::uint32_t serial) {
  xdg_surface_ack_configure(surface, serial);
  static_cast<Window*>(data)->configured = true;
}
const xdg_surface_listener kSurface{onSurfaceConfigure};

void onToplevelConfigure(void*, xdg_toplevel*, std::int32_t, std::int32_t, wl_array*) {}
void onToplevelClose(void* data, xdg_toplevel*) { static_cast<Window*>(data)->closed = true; }
void onToplevelBounds(void*, xdg_toplevel*, std::int32_t, std::int32_t) {}
void onToplevelCapabilities(void*, xdg_toplevel*, wl_array*) {}
const xdg_toplevel_listener kToplevel{onToplevelConfigure, onToplevelClose, onToplevelBounds,
                                      onToplevelCapabilities};

// One white buffer of the window's size, from shared memory.
wl_buffer* whiteBuffer(wl_shm* shm) {
  const int stride = kWidth * 4, size = stride * kHeight;
  int fd = memfd_create("wayland_test_window", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, size) != 0) return nullptr;
  void* pixels = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (pixels == MAP_FAILED) return nullptr;
  std::memset(pixels, 0xFF, size);
  munmap(pixels, size);
  wl_shm_pool* pool = wl_shm_create_pool(shm, fd, size);
  wl_buffer* buffer =
      wl_shm_pool_create_buffer(pool, 0, kWidth, kHeight, stride, WL_SHM_FORMAT_XRGB8888);
  wl_shm_pool_destroy(pool);
  close(fd);
  return buffer;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return 1;
  Window w;
  wl_registry_add_listener(wl_display_get_registry(display), &kRegistry, &w);
  wl_display_roundtrip(display);
  if (!w.compositor || !w.shm || !w.shell) return 1;
  xdg_wm_base_add_listener(w.shell, &kShell, &w);

  w.surface = wl_compositor_create_surface(w.compositor);
  xdg_surface* surface = xdg_wm_base_get_xdg_surface(w.shell, w.surface);
  xdg_surface_add_listener(surface, &kSurface, &w);
  w.toplevel = xdg_surface_get_toplevel(surface);
  xdg_toplevel_add_listener(w.toplevel, &kToplevel, &w);
  xdg_toplevel_set_app_id(w.toplevel, argv[1]);
  xdg_toplevel_set_title(w.toplevel, argv[2]);
  wl_surface_commit(w.surface);
  while (!w.configured)
    if (wl_display_dispatch(display) < 0) return 1;

  wl_buffer* buffer = whiteBuffer(w.shm);
  if (!buffer) return 1;
  wl_surface_attach(w.surface, buffer, 0, 0);
  wl_surface_damage(w.surface, 0, 0, kWidth, kHeight);
  wl_surface_commit(w.surface);
  if (wl_display_roundtrip(display) < 0) return 1;
  std::cout << "mapped" << std::endl;

  std::string input;
  while (!w.closed) {
    wl_display_flush(display);
    pollfd fds[2] = {{wl_display_get_fd(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents & (POLLERR | POLLHUP)) return 1;
    if (fds[0].revents & POLLIN && wl_display_dispatch(display) < 0) return 1;
    if (fds[1].revents) {
      char chunk[512];
      ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
      if (n <= 0) break;
      input.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t end; (end = input.find('\n')) != std::string::npos;) {
        xdg_toplevel_set_title(w.toplevel, input.substr(0, end).c_str());
        wl_surface_commit(w.surface);
        input.erase(0, end + 1);
      }
    }
  }
  wl_display_disconnect(display);
}

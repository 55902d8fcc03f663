#include "platform/linux/window_source.h"

#include <poll.h>
#include <wayland-client.h>

#include "ext-idle-notify-v1-client-protocol.h"
#include "idle-client-protocol.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <list>
#include <utility>

#include "platform/scoped_handle.h"

namespace quorvel::platform {
namespace {

using Clock = std::chrono::steady_clock;

// The idle protocols tell only that no input came for a while, then that input came
// again. The while is kept short, and idle time counts from the moment that news is read,
// less the while: the socket is read at every sample, so it is at most a sample late.
constexpr std::chrono::milliseconds kIdleTimeout{1000};
// A compositor that answers no round trip within this is taken for none.
constexpr std::chrono::milliseconds kRoundTripLimit{2000};
// What one sample reads at most of a socket that filled while nobody asked (4 KiB a read).
constexpr int kReadsPerSample = 256;

struct DisplayTraits {
  using Handle = wl_display*;
  static constexpr Handle invalid() noexcept { return nullptr; }
  static bool isValid(Handle d) noexcept { return d != nullptr; }
  static void close(Handle d) noexcept { wl_display_disconnect(d); }
};

template <typename T, void (*Destroy)(T*)>
struct ProxyTraits {
  using Handle = T*;
  static constexpr Handle invalid() noexcept { return nullptr; }
  static bool isValid(Handle p) noexcept { return p != nullptr; }
  static void close(Handle p) noexcept { Destroy(p); }
};
template <typename T, void (*Destroy)(T*)>
using Proxy = ScopedHandle<ProxyTraits<T, Destroy>>;

using Registry = Proxy<wl_registry, wl_registry_destroy>;
using Seat = Proxy<wl_seat, wl_seat_destroy>;
using ToplevelManager =
    Proxy<zwlr_foreign_toplevel_manager_v1, zwlr_foreign_toplevel_manager_v1_destroy>;
using ToplevelHandle =
    Proxy<zwlr_foreign_toplevel_handle_v1, zwlr_foreign_toplevel_handle_v1_destroy>;
using IdleNotifier = Proxy<ext_idle_notifier_v1, ext_idle_notifier_v1_destroy>;
using IdleNotification = Proxy<ext_idle_notification_v1, ext_idle_notification_v1_destroy>;
using KdeIdle = Proxy<org_kde_kwin_idle, org_kde_kwin_idle_destroy>;
using KdeIdleTimeout = Proxy<org_kde_kwin_idle_timeout, org_kde_kwin_idle_timeout_release>;

class Connection;

// One toplevel as of its last `done`; what comes before it is held apart, so a sample
// taken between two events of one change never sees half of it.
struct Toplevel {
  struct State {
    std::string appId, title;
    bool activated = false;
  };
  Connection* connection = nullptr;
  ToplevelHandle handle;
  State shown, next;
  std::uint64_t activatedAt = 0;  // the connection's count of activations when it came in front
};

// One connection to the compositor with what it told so far.
class Connection {
 public:
  // nullptr when no compositor answers or, `withToplevels`, it has no toplevel manager.
  static std::unique_ptr<Connection> open(bool withToplevels = true) {
    std::unique_ptr<Connection> c(new Connection);
    c->display_.reset(wl_display_connect(nullptr));
    if (!c->display_) return nullptr;
    c->registry_.reset(wl_display_get_registry(c->display_.get()));
    wl_registry_add_listener(c->registry_.get(), &kRegistryListener, c.get());
    if (!c->roundTrip() || (withToplevels && !c->manager_)) return nullptr;
    c->watchIdle();
    // The toplevels there already, each with its state.
    if (!c->roundTrip()) return nullptr;
    return c;
  }

  ~Connection() {
    // Every proxy goes before the display they live on.
    toplevels_.clear();
    idleNotification_.reset();
    kdeIdleTimeout_.reset();
    idleNotifier_.reset();
    kdeIdle_.reset();
    manager_.reset();
    seat_.reset();
    registry_.reset();
  }

  // Takes in what the compositor sent since the last call, without waiting; false once
  // it went away.
  bool catchUp() {
    for (int reads = 0; reads < kReadsPerSample; ++reads) {
      if (pump(0) != Pumped::Read) break;
    }
    return ok();
  }

  bool tellsIdle() const { return idleNotification_ || kdeIdleTimeout_; }

  std::optional<FrontWindow> front() const {
    const Toplevel* found = nullptr;
    for (const Toplevel& t : toplevels_) {
      if (t.shown.activated && (!found || t.activatedAt > found->activatedAt)) found = &t;
    }
    if (!found) return std::nullopt;
    return FrontWindow{0, found->shown.appId, found->shown.title};
  }

  std::int64_t idleSeconds() const {
    if (!idleSince_) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *idleSince_).count();
  }

 private:
  Connection() = default;

  bool ok() const { return !finished_ && !hungUp_ && wl_display_get_error(display_.get()) == 0; }

  enum class Pumped { Nothing, Read, Failed };

  // Dispatches what was read already, then what the socket holds, waiting up to `waitMs`
  // for something to come.
  Pumped pump(int waitMs) {
    wl_display* d = display_.get();
    while (wl_display_prepare_read(d) != 0) {
      if (wl_display_dispatch_pending(d) < 0) return Pumped::Failed;
    }
    if (wl_display_flush(d) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(d);
      return Pumped::Failed;
    }
    pollfd p{wl_display_get_fd(d), POLLIN, 0};
    const int ready = poll(&p, 1, waitMs);
    if (ready <= 0) {
      wl_display_cancel_read(d);
      return ready < 0 && errno != EINTR ? Pumped::Failed : Pumped::Nothing;
    }
    if (wl_display_read_events(d) < 0 || wl_display_dispatch_pending(d) < 0) return Pumped::Failed;
    // The library takes a closed socket for one with nothing to read.
    if (p.revents & (POLLHUP | POLLERR)) hungUp_ = true;
    return ok() ? Pumped::Read : Pumped::Failed;
  }

  bool roundTrip() {
    bool done = false;
    static constexpr wl_callback_listener kDone{
        [](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }};
    wl_callback* callback = wl_display_sync(display_.get());
    wl_callback_add_listener(callback, &kDone, &done);
    const auto deadline = Clock::now() + kRoundTripLimit;
    for (auto now = Clock::now(); !done && now < deadline; now = Clock::now()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      if (pump(static_cast<int>(left.count())) == Pumped::Failed) break;
    }
    wl_callback_destroy(callback);
    return done && ok();
  }

  void watchIdle() {
    if (!seat_) return;
    const auto ms = static_cast<std::uint32_t>(kIdleTimeout.count());
    if (idleNotifier_) {
      idleNotification_.reset(
          ext_idle_notifier_v1_get_idle_notification(idleNotifier_.get(), ms, seat_.get()));
      ext_idle_notification_v1_add_listener(idleNotification_.get(), &kIdleListener, this);
    } else if (kdeIdle_) {
      kdeIdleTimeout_.reset(org_kde_kwin_idle_get_idle_timeout(kdeIdle_.get(), seat_.get(), ms));
      org_kde_kwin_idle_timeout_add_listener(kdeIdleTimeout_.get(), &kKdeIdleListener, this);
    }
  }

  void idled() { idleSince_ = Clock::now() - kIdleTimeout; }
  void resumed() { idleSince_.reset(); }

  static Connection* self(void* data) { return static_cast<Connection*>(data); }

  template <typename T>
  T* bind(std::uint32_t name, const wl_interface* interface, std::uint32_t version,
          std::uint32_t offered) {
    return static_cast<T*>(
        wl_registry_bind(registry_.get(), name, interface, std::min(version, offered)));
  }

  void global(std::uint32_t name, std::string_view interface, std::uint32_t version) {
    if (interface == zwlr_foreign_toplevel_manager_v1_interface.name && !manager_) {
      manager_.reset(bind<zwlr_foreign_toplevel_manager_v1>(
          name, &zwlr_foreign_toplevel_manager_v1_interface, 3, version));
      zwlr_foreign_toplevel_manager_v1_add_listener(manager_.get(), &kManagerListener, this);
    } else if (interface == wl_seat_interface.name && !seat_) {
      seat_.reset(bind<wl_seat>(name, &wl_seat_interface, 1, version));
    } else if (interface == ext_idle_notifier_v1_interface.name && !idleNotifier_) {
      idleNotifier_.reset(
          bind<ext_idle_notifier_v1>(name, &ext_idle_notifier_v1_interface, 1, version));
    } else if (interface == org_kde_kwin_idle_interface.name && !kdeIdle_) {
      kdeIdle_.reset(bind<org_kde_kwin_idle>(name, &org_kde_kwin_idle_interface, 1, version));
    }
  }

  void toplevel(zwlr_foreign_toplevel_handle_v1* handle) {
    Toplevel& t = toplevels_.emplace_back();
    t.connection = this;
    t.handle.reset(handle);
    zwlr_foreign_toplevel_handle_v1_add_listener(handle, &kToplevelListener, &t);
  }

  static Toplevel& of(void* data) { return *static_cast<Toplevel*>(data); }

  void done(Toplevel& t) {
    if (t.next.activated && !t.shown.activated) t.activatedAt = ++activations_;
    t.shown = t.next;
  }

  void closed(Toplevel& t) {
    toplevels_.remove_if([&t](const Toplevel& each) { return &each == &t; });
  }

  static const wl_registry_listener kRegistryListener;
  static const zwlr_foreign_toplevel_manager_v1_listener kManagerListener;
  static const zwlr_foreign_toplevel_handle_v1_listener kToplevelListener;
  static const ext_idle_notification_v1_listener kIdleListener;
  static const org_kde_kwin_idle_timeout_listener kKdeIdleListener;

  ScopedHandle<DisplayTraits> display_;
  Registry registry_;
  Seat seat_;
  ToplevelManager manager_;
  IdleNotifier idleNotifier_;
  IdleNotification idleNotification_;
  KdeIdle kdeIdle_;
  KdeIdleTimeout kdeIdleTimeout_;
  std::list<Toplevel> toplevels_;  // each where its handle's user data points
  std::uint64_t activations_ = 0;
  std::optional<Clock::time_point> idleSince_;
  bool finished_ = false;  // the compositor stopped telling of toplevels
  bool hungUp_ = false;
};

const wl_registry_listener Connection::kRegistryListener{
    [](void* data, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t version) {
      self(data)->global(name, interface, version);
    },
    [](void*, wl_registry*, std::uint32_t) {}};

const zwlr_foreign_toplevel_manager_v1_listener Connection::kManagerListener{
    [](void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
      self(data)->toplevel(handle);
    },
    [](void* data, zwlr_foreign_toplevel_manager_v1*) { self(data)->finished_ = true; }};

const zwlr_foreign_toplevel_handle_v1_listener Connection::kToplevelListener{
    [](void* data, zwlr_foreign_toplevel_handle_v1*, const char* title) {
      of(data).next.title = title ? title : "";
    },
    [](void* data, zwlr_foreign_toplevel_handle_v1*, const char* appId) {
      of(data).next.appId = appId ? appId : "";
    },
    [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
    [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
    [](void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* states) {
      bool activated = false;
      const auto* state = static_cast<const std::uint32_t*>(states->data);
      for (std::size_t i = 0; i < states->size / sizeof *state; ++i)
        activated = activated || state[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED;
      of(data).next.activated = activated;
    },
    [](void* data, zwlr_foreign_toplevel_handle_v1*) { of(data).connection->done(of(data)); },
    [](void* data, zwlr_foreign_toplevel_handle_v1*) { of(data).connection->closed(of(data)); },
    [](void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}};

const ext_idle_notification_v1_listener Connection::kIdleListener{
    [](void* data, ext_idle_notification_v1*) { self(data)->idled(); },
    [](void* data, ext_idle_notification_v1*) { self(data)->resumed(); }};

const org_kde_kwin_idle_timeout_listener Connection::kKdeIdleListener{
    [](void* data, org_kde_kwin_idle_timeout*) { self(data)->idled(); },
    [](void* data, org_kde_kwin_idle_timeout*) { self(data)->resumed(); }};

// "sway", say, where the compositor tells its own clients who it is.
std::string compositorName() {
  std::string name = "the wlroots compositor";
  for (auto [variable, which] :
       {std::pair{"SWAYSOCK", "sway"}, std::pair{"HYPRLAND_INSTANCE_SIGNATURE", "Hyprland"},
        std::pair{"LABWC_PID", "labwc"}}) {
    if (const char* value = std::getenv(variable); value && *value)
      return name + " (" + which + ")";
  }
  return name;
}

class WlrootsSource final : public WindowSource {
 public:
  WlrootsSource(std::unique_ptr<Connection> connection, DesktopNote note)
      : connection_(std::move(connection)),
        tellsIdle_(connection_->tellsIdle()),
        note_(std::move(note)) {}

  std::string_view name() const override { return name_; }

  std::optional<FrontWindow> front() override {
    if (!live()) return std::nullopt;
    return connection_->front();
  }

  // Connecting again is left to the tracker's samples, which alone tell the log.
  std::optional<std::int64_t> idleSeconds() override {
    if (connection_ && !connection_->catchUp()) connection_.reset();
    if (!tellsIdle_) return std::nullopt;
    // While the compositor is away the user counts as active, as without an X server.
    return connection_ ? connection_->idleSeconds() : 0;
  }

 private:
  // A compositor drops a client whose socket stays unread too long (a few hundred title
  // changes while nobody samples). Connecting again at once loses only the idle time
  // counted so far, as every toplevel is announced anew, so only a compositor that cannot
  // be reached is told.
  bool live() {
    if (connection_ && connection_->catchUp()) return true;
    connection_.reset();
    connection_ = Connection::open();
    if (!connection_) {
      if (!std::exchange(toldAway_, true))
        say("desktop: " + name_ + " went away — connecting again");
      return false;
    }
    tellsIdle_ = connection_->tellsIdle();
    if (std::exchange(toldAway_, false)) say("desktop: following the windows of " + name_);
    return true;
  }

  void say(const std::string& message) const {
    if (note_) note_(message);
  }

  const std::string name_ = compositorName();
  std::unique_ptr<Connection> connection_;
  bool tellsIdle_ = false;
  bool toldAway_ = false;
  DesktopNote note_;
};

// Idle time alone, from a connection of its own, made again after the compositor went away.
class ProtocolIdle final : public WaylandIdle {
 public:
  explicit ProtocolIdle(std::unique_ptr<Connection> connection)
      : connection_(std::move(connection)) {}

  std::optional<std::int64_t> idleSeconds() override {
    if (connection_ && !connection_->catchUp()) connection_.reset();
    if (!connection_) connection_ = Connection::open(false);
    if (!connection_ || !connection_->tellsIdle()) return std::nullopt;
    return connection_->idleSeconds();
  }

 private:
  std::unique_ptr<Connection> connection_;
};

}  // namespace

std::unique_ptr<WaylandIdle> openWaylandIdle() {
  auto connection = Connection::open(false);
  if (!connection || !connection->tellsIdle()) return nullptr;
  return std::make_unique<ProtocolIdle>(std::move(connection));
}

std::unique_ptr<WindowSource> openWlrootsSource(const DesktopNote& note) {
  auto connection = Connection::open();
  if (!connection) return nullptr;
  return std::make_unique<WlrootsSource>(std::move(connection), note);
}

}  // namespace quorvel::platform

#include "platform/linux/window_source.h"
#include "platform/linux/bus.h"

#include <dirent.h>
#include <signal.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "platform/files.h"

namespace quorvel::platform {
namespace {

constexpr char kKWin[] = "org.kde.KWin";
constexpr char kObjectPath[] = "/org/quorvel/KWin";
constexpr char kInterface[] = "org.quorvel.Agent.KWin";
// A script's name and file name: the prefix and the agent's pid.
constexpr std::string_view kScriptPrefix = "quorvel-kwin-";
// KWin and the screen saver answer at once; a compositor that hangs must not hold the
// tracker's sample for long.
constexpr std::uint64_t kCallTimeoutUs = 3'000'000;

// Follows the window in front and its title, and calls the agent back with them. Written
// for KWin 5 (clientActivated, activeClient) and 6 (windowActivated, activeWindow). The
// pid goes as a text: a number reaches the bus as whatever type the script's engine held
// it in.
constexpr std::string_view kScript = R"((function () {
  var shown = null;
  function tell() {
    var w = shown;
    callDBus("@AGENT@", "/org/quorvel/KWin", "org.quorvel.Agent.KWin", "WindowActivated",
             w ? String(w.pid) : "0", w ? String(w.resourceClass) : "", w ? String(w.caption) : "");
  }
  function follow(w) {
    try { if (shown) shown.captionChanged.disconnect(tell); } catch (e) {}
    shown = w || null;
    if (shown) shown.captionChanged.connect(tell);
    tell();
  }
  (workspace.windowActivated || workspace.clientActivated).connect(follow);
  follow(workspace.activeWindow !== undefined ? workspace.activeWindow : workspace.activeClient);
})();
)";

// The unique name that owns `name` now; empty when nobody does.
std::string nameOwner(sd_bus* bus, const char* name) {
  auto reply = callMethod(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus", "GetNameOwner", "s", name);
  const char* owner = nullptr;
  if (!reply || sd_bus_message_read(reply->get(), "s", &owner) < 0 || !owner) return {};
  return owner;
}

// The script, calling back the agent that has `unique` for its name on the bus.
std::string scriptFor(std::string_view unique) {
  constexpr std::string_view kMark = "@AGENT@";
  std::string text(kScript);
  text.replace(text.find(kMark), kMark.size(), unique);
  return text;
}

// What KWin tells through the script the agent loaded into it. The bus is processed only
// when asked for the window in front, so the source needs no task of its own.
class KWinSource final : public WindowSource {
 public:
  KWinSource(ScopedBus bus, std::string runtimeDir, DesktopNote note)
      : bus_(std::move(bus)),
        runtimeDir_(std::move(runtimeDir)),
        plugin_(std::string(kScriptPrefix) + std::to_string(getpid())),
        scriptPath_(runtimeDir_ + "/" + plugin_ + ".js"),
        note_(std::move(note)) {}

  ~KWinSource() override {
    if (loaded_)
      (void)callMethod(bus_.get(), kKWin, "/Scripting", "org.kde.kwin.Scripting", "unloadScript",
                       "s", plugin_.c_str());
    ::unlink(scriptPath_.c_str());
  }

  Result<void> start() {
    static const sd_bus_vtable table[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("WindowActivated", "sss", "", &onWindowActivated, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};
    sd_bus_set_method_call_timeout(bus_.get(), kCallTimeoutUs);
    const char* unique = nullptr;
    if (sd_bus_get_unique_name(bus_.get(), &unique) < 0 ||
        sd_bus_add_object_vtable(bus_.get(), nullptr, kObjectPath, kInterface, table, this) < 0 ||
        sd_bus_add_match(bus_.get(), nullptr,
                         "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',"
                         "arg0='org.kde.KWin'",
                         &onKWinOwner, this) < 0)
      return Error{"the agent's object could not be put on the session bus"};
    removeStaleScripts();
    if (auto written = writePrivateFile(scriptPath_, scriptFor(unique)); !written) return written;
    return load();
  }

  std::string_view name() const override { return "KWin"; }

  std::optional<FrontWindow> front() override {
    int r;
    while ((r = sd_bus_process(bus_.get(), nullptr)) > 0) {
    }
    if (r < 0) {
      if (!std::exchange(toldBusGone_, true))
        say("desktop: the session bus went away — KWin's windows are no longer seen");
      return std::nullopt;
    }
    // A KWin that started again has none of the agent's script. It may take the bus name
    // a moment before its scripting is there: only a second refusal is told.
    if (!loaded_ && kwinRuns_) {
      if (auto loaded = load()) {
        say("desktop: KWin started again — following its windows anew");
        reloadRefusals_ = 0;
      } else if (++reloadRefusals_ == 2) {
        say("desktop: KWin started again but refused the agent's window script (" +
            loaded.error().message + ")");
      }
    }
    return front_;
  }

  // KWin tells idle time through the Wayland idle protocols; its own screen saver interface
  // (its lock screen's) answers that it cannot tell on Wayland, but one that does is taken
  // at its word.
  std::optional<std::int64_t> idleSeconds() override {
    if (!std::exchange(askedForIdle_, true)) protocolIdle_ = openWaylandIdle();
    if (protocolIdle_) {
      if (auto seconds = protocolIdle_->idleSeconds()) return seconds;
    }
    auto reply = callMethod(bus_.get(), "org.freedesktop.ScreenSaver", "/ScreenSaver",
                            "org.freedesktop.ScreenSaver", "GetSessionIdleTime", "");
    std::uint32_t ms = 0;
    if (!reply || sd_bus_message_read(reply->get(), "u", &ms) < 0) return std::nullopt;
    return ms / 1000;
  }

 private:
  // Loads the script into the KWin that runs now and starts it; the script has told of
  // the window in front by the time `run` answers.
  Result<void> load() {
    auto loaded = callMethod(bus_.get(), kKWin, "/Scripting", "org.kde.kwin.Scripting",
                             "loadScript", "ss", scriptPath_.c_str(), plugin_.c_str());
    if (!loaded) return loaded.error();
    std::int32_t id = -1;
    if (sd_bus_message_read(loaded->get(), "i", &id) < 0 || id < 0)
      return Error{"loadScript gave no script"};
    // KWin 6 names a script's object /Scripting/Script<id>, KWin 5 /<id>.
    const std::string number = std::to_string(id);
    Result<ScopedMessage> ran = Error{};
    for (const std::string& path : {"/Scripting/Script" + number, "/" + number}) {
      ran = callMethod(bus_.get(), kKWin, path.c_str(), "org.kde.kwin.Script", "run", "");
      if (ran) break;
    }
    if (!ran) {
      (void)callMethod(bus_.get(), kKWin, "/Scripting", "org.kde.kwin.Scripting", "unloadScript",
                       "s", plugin_.c_str());
      return ran.error();
    }
    loaded_ = true;
    return {};
  }

  // Scripts of agents that ended without unloading theirs (killed, crashed) still call
  // the name those had on the bus.
  void removeStaleScripts() {
    DIR* dir = ::opendir(runtimeDir_.c_str());
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir)) {
      std::string_view file = entry->d_name;
      if (!file.starts_with(kScriptPrefix) || !file.ends_with(".js")) continue;
      const std::string_view digits =
          file.substr(kScriptPrefix.size(), file.size() - kScriptPrefix.size() - 3);
      pid_t pid = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
      if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) continue;
      if (::kill(pid, 0) == 0 || errno == EPERM) continue;
      const std::string plugin(file.substr(0, file.size() - 3));
      (void)callMethod(bus_.get(), kKWin, "/Scripting", "org.kde.kwin.Scripting", "unloadScript",
                       "s", plugin.c_str());
      ::unlink((runtimeDir_ + "/" + std::string(file)).c_str());
    }
    ::closedir(dir);
  }

  static int onWindowActivated(sd_bus_message* m, void* self, sd_bus_error* error) {
    auto* source = static_cast<KWinSource*>(self);
    // Only the compositor knows which window is in front; anyone else on the bus could
    // claim any.
    const char* sender = sd_bus_message_get_sender(m);
    if (!sender || nameOwner(sd_bus_message_get_bus(m), kKWin) != sender) {
      if (!std::exchange(source->toldRefusal_, true))
        source->say("desktop: refused a window notice from " +
                    std::string(sender ? sender : "an unnamed peer") + ", which is not KWin");
      return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED,
                              "only KWin tells the agent of windows");
    }
    const char *pid = nullptr, *resourceClass = nullptr, *caption = nullptr;
    if (int r = sd_bus_message_read(m, "sss", &pid, &resourceClass, &caption); r < 0) return r;
    FrontWindow window;
    std::from_chars(pid, pid + std::strlen(pid), window.pid);
    window.appId = resourceClass;
    window.title = caption;
    if (window.pid == 0 && window.appId.empty() && window.title.empty())
      source->front_.reset();
    else
      source->front_ = std::move(window);
    return sd_bus_reply_method_return(m, "");
  }

  static int onKWinOwner(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* source = static_cast<KWinSource*>(self);
    const char *name = nullptr, *before = nullptr, *after = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0) return 0;
    // Whatever KWin ran the script is gone with it.
    source->loaded_ = false;
    source->front_.reset();
    source->kwinRuns_ = after && *after;
    source->reloadRefusals_ = 0;
    return 0;
  }

  void say(const std::string& message) const {
    if (note_) note_(message);
  }

  ScopedBus bus_;
  const std::string runtimeDir_, plugin_, scriptPath_;
  const DesktopNote note_;
  std::optional<FrontWindow> front_;
  bool askedForIdle_ = false;
  std::unique_ptr<WaylandIdle> protocolIdle_;
  bool loaded_ = false, kwinRuns_ = true;
  bool toldRefusal_ = false, toldBusGone_ = false;
  int reloadRefusals_ = 0;
};

}  // namespace

std::unique_ptr<WindowSource> openKWinSource(const DesktopNote& note) {
  ScopedBus bus = openUserBus();
  if (!bus || nameOwner(bus.get(), kKWin).empty()) return nullptr;
  const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
  if (!runtimeDir || !*runtimeDir) {
    if (note)
      note(
          "desktop: KWin runs, but without XDG_RUNTIME_DIR there is no folder for the "
          "agent's window script");
    return nullptr;
  }
  auto source = std::make_unique<KWinSource>(std::move(bus), runtimeDir, note);
  if (auto started = source->start(); !started) {
    if (note)
      note("desktop: KWin did not take the agent's window script (" + started.error().message +
           ")");
    return nullptr;
  }
  return source;
}

}  // namespace quorvel::platform

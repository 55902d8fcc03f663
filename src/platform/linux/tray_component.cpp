#include "platform/tray_component.h"
#include "platform/linux/bus.h"
#include "platform/posix/scoped_fd.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/ico_image.h"

namespace quorvel::platform {

namespace {

constexpr char kWatcher[] = "org.kde.StatusNotifierWatcher";
constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kMenuPath[] = "/MenuBar";
constexpr char kMenuInterface[] = "com.canonical.dbusmenu";
constexpr int kIconSize = 22;
// Panels draw icons of 16 to 48 pixels, twice that on dense screens.
constexpr int kLargestIcon = 64;

struct MenuItem {
  bool separator = false;
  bool checkbox = false;
  bool checked = false;
  bool enabled = true;
  std::string title;
};

// A filled disc: the icon until the product's own is set.
ArgbImage discPixmap() {
  std::vector<std::uint8_t> argb;
  const double r = kIconSize / 2.0;
  for (int y = 0; y < kIconSize; ++y)
    for (int x = 0; x < kIconSize; ++x) {
      const double dx = x + 0.5 - r, dy = y + 0.5 - r;
      const bool in = dx * dx + dy * dy <= (r - 1) * (r - 1);
      // ARGB in network byte order.
      argb.insert(argb.end(), {std::uint8_t(in ? 0xFF : 0), 0x2B, 0x6C, 0xD4});
    }
  return {kIconSize, kIconSize, std::move(argb)};
}

// A StatusNotifierItem with a com.canonical.dbusmenu menu on the session bus. The loop's
// task alone touches the bus; the setters change the model under the lock and wake the
// loop, which tells the host.
class SniTrayComponent final : public TrayComponent {
 public:
  SniTrayComponent() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  Result<void> Run(std::function<void()> onReady, std::function<void()> onExit) override {
    if (!wake_) return Error{"no event descriptor for the tray's loop"};
    sd_bus* raw = nullptr;
    if (int r = sd_bus_open_user(&raw); r < 0) {
      return Error{"no session bus: " + std::string(std::strerror(-r))};
    }
    // The connection is closed as soon as the loop is over, before the clicks' queue.
    auto result = serve(ScopedBus(raw).get(), std::move(onReady));
    clicks_.close();
    if (ready_.joinable()) ready_.join();
    if (result && onExit) onExit();
    return result;
  }

  void Quit() override {
    quit_ = true;
    poke();
  }

  void SetIcon(std::span<const std::uint8_t> ico) override {
    auto images = icoArgbImages(ico, kLargestIcon);
    if (images.empty()) return;
    change(
        [&] {
          icons_ = std::move(images);
          return true;
        },
        Dirty::Icon);
  }

  void SetTooltip(const std::string& text) override {
    change([&] { return std::exchange(tooltip_, text) != text; }, Dirty::Tooltip);
  }

  ItemId AddItem(const std::string& title, const std::string&) override {
    return add(MenuItem{false, false, false, true, title});
  }
  ItemId AddCheckboxItem(const std::string& title, const std::string&, bool checked) override {
    return add(MenuItem{false, true, checked, true, title});
  }
  void AddSeparator() override { add(MenuItem{true, false, false, true, {}}); }

  void SetItemTitle(ItemId id, const std::string& title) override {
    edit(id, [&](MenuItem& m) { m.title = title; });
  }
  void EnableItem(ItemId id) override {
    edit(id, [](MenuItem& m) { m.enabled = true; });
  }
  void DisableItem(ItemId id) override {
    edit(id, [](MenuItem& m) { m.enabled = false; });
  }
  void CheckItem(ItemId id) override {
    edit(id, [](MenuItem& m) { m.checked = true; });
  }
  void UncheckItem(ItemId id) override {
    edit(id, [](MenuItem& m) { m.checked = false; });
  }

  std::optional<ItemId> WaitClick(std::chrono::steady_clock::time_point until) override {
    return clicks_.wait(until);
  }

 private:
  enum Dirty : unsigned { Tooltip = 1, Layout = 2, Icon = 4 };

  Result<void> serve(sd_bus* bus, std::function<void()> onReady) {
    static const sd_bus_vtable itemTable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Category", "s", &constText, 0, 0),
        SD_BUS_PROPERTY("Id", "s", &constText, 0, 0),
        SD_BUS_PROPERTY("Title", "s", &constText, 0, 0),
        SD_BUS_PROPERTY("Status", "s", &constText, 0, 0),
        SD_BUS_PROPERTY("IconName", "s", &constText, 0, 0),
        SD_BUS_PROPERTY("IconThemePath", "s", &constText, 0, 0),
        SD_BUS_PROPERTY("OverlayIconName", "s", &constText, 0, 0),
        SD_BUS_PROPERTY("AttentionIconName", "s", &constText, 0, 0),
        SD_BUS_PROPERTY("AttentionMovieName", "s", &constText, 0, 0),
        SD_BUS_PROPERTY("WindowId", "i", &windowId, 0, 0),
        SD_BUS_PROPERTY("ItemIsMenu", "b", &itemIsMenu, 0, 0),
        SD_BUS_PROPERTY("Menu", "o", &menuPath, 0, 0),
        SD_BUS_PROPERTY("IconPixmap", "a(iiay)", &iconPixmap, 0, 0),
        SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", &noPixmap, 0, 0),
        SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", &noPixmap, 0, 0),
        SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", &toolTip, 0, 0),
        SD_BUS_METHOD("ContextMenu", "ii", "", &noAnswer, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Activate", "ii", "", &noAnswer, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("SecondaryActivate", "ii", "", &noAnswer, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Scroll", "is", "", &noAnswer, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("NewTitle", "", 0),
        SD_BUS_SIGNAL("NewIcon", "", 0),
        SD_BUS_SIGNAL("NewToolTip", "", 0),
        SD_BUS_SIGNAL("NewStatus", "s", 0),
        SD_BUS_VTABLE_END};
    static const sd_bus_vtable menuTable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Version", "u", &menuVersion, 0, 0),
        SD_BUS_PROPERTY("TextDirection", "s", &constText, 0, 0),
        SD_BUS_PROPERTY("Status", "s", &constText, 0, 0),
        SD_BUS_PROPERTY("IconThemePath", "as", &noThemePaths, 0, 0),
        SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", &getLayout, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", &getGroupProperties,
                      SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("GetProperty", "is", "v", &getProperty, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Event", "isvu", "", &event, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", &eventGroup, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("AboutToShow", "i", "b", &aboutToShow, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", &aboutToShowGroup,
                      SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
        SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
        SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
        SD_BUS_VTABLE_END};

    if (quit_) return {};
    if (!watcherPresent(bus)) return Error{"no StatusNotifierWatcher on the session bus"};
    if (sd_bus_add_object_vtable(bus, nullptr, kItemPath, kItemInterface, itemTable, this) < 0 ||
        sd_bus_add_object_vtable(bus, nullptr, kMenuPath, kMenuInterface, menuTable, this) < 0)
      return Error{"the tray's objects could not be put on the session bus"};
    service_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    if (int r = sd_bus_request_name(bus, service_.c_str(), 0); r < 0)
      return Error{"the tray's bus name is taken: " + std::string(std::strerror(-r))};
    // A watcher that starts again (the panel restarted) is told of the icon again.
    sd_bus_match_signal(bus, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                        "org.freedesktop.DBus", "NameOwnerChanged", &onOwnerChanged, this);
    if (auto registered = registerItem(bus); !registered) return registered;

    ready_ = std::thread([onReady = std::move(onReady)] {
      if (onReady) onReady();
    });
    while (!quit_) {
      flushChanges(bus);
      int r;
      while ((r = sd_bus_process(bus, nullptr)) > 0) {
      }
      if (r < 0) return Error{"the session bus went away: " + std::string(std::strerror(-r))};
      pollfd fds[2] = {{wake_.get(), POLLIN, 0},
                       {sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR)
        return Error{"the tray's loop failed: " + std::string(std::strerror(errno))};
      std::uint64_t count;
      while (read(wake_.get(), &count, sizeof count) > 0) {
      }
    }
    return {};
  }

  static bool watcherPresent(sd_bus* bus) {
    auto reply = callMethod(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "NameHasOwner", "s", kWatcher);
    int has = 0;
    if (reply) sd_bus_message_read(reply->get(), "b", &has);
    return has;
  }

  Result<void> registerItem(sd_bus* bus) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r =
        sd_bus_call_method(bus, kWatcher, "/StatusNotifierWatcher", kWatcher,
                           "RegisterStatusNotifierItem", &error, nullptr, "s", service_.c_str());
    std::string why = error.message ? error.message : std::strerror(-r);
    sd_bus_error_free(&error);
    if (r < 0) return Error{"the StatusNotifierWatcher refused the icon: " + why};
    return {};
  }

  static int onOwnerChanged(sd_bus_message* m, void* self, sd_bus_error*) {
    const char *name = nullptr, *before = nullptr, *after = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0) return 0;
    if (std::strcmp(name, kWatcher) == 0 && *after)
      (void)static_cast<SniTrayComponent*>(self)->registerItem(sd_bus_message_get_bus(m));
    return 0;
  }

  // ---- the model

  // `f` changes the model and says whether anything changed; the host hears of it only then.
  template <typename F>
  void change(F&& f, unsigned dirty) {
    {
      std::lock_guard lock(mu_);
      if (!f()) return;
      dirty_ |= dirty;
    }
    poke();
  }

  ItemId add(MenuItem item) {
    ItemId id = 0;
    change(
        [&] {
          items_.push_back(std::move(item));
          id = static_cast<ItemId>(items_.size());
          return true;
        },
        Layout);
    return id;
  }

  template <typename F>
  void edit(ItemId id, F&& f) {
    change(
        [&] {
          if (id < 1 || id > static_cast<ItemId>(items_.size())) return false;
          MenuItem& item = items_[id - 1];
          const MenuItem before = item;
          f(item);
          return item.title != before.title || item.enabled != before.enabled ||
                 item.checked != before.checked;
        },
        Layout);
  }

  void poke() {
    const std::uint64_t one = 1;
    if (wake_) (void)!write(wake_.get(), &one, sizeof one);
  }

  void flushChanges(sd_bus* bus) {
    unsigned dirty;
    std::uint32_t revision;
    {
      std::lock_guard lock(mu_);
      dirty = std::exchange(dirty_, 0);
      if (dirty & Layout) ++revision_;
      revision = revision_;
    }
    if (dirty & Icon) sd_bus_emit_signal(bus, kItemPath, kItemInterface, "NewIcon", "");
    if (dirty & Tooltip) sd_bus_emit_signal(bus, kItemPath, kItemInterface, "NewToolTip", "");
    if (dirty & Layout)
      sd_bus_emit_signal(bus, kMenuPath, kMenuInterface, "LayoutUpdated", "ui", revision, 0);
  }

  // ---- the item's properties

  static SniTrayComponent& of(void* self) { return *static_cast<SniTrayComponent*>(self); }

  static int constText(sd_bus*, const char*, const char* interface, const char* property,
                       sd_bus_message* reply, void*, sd_bus_error*) {
    const std::string_view p = property;
    const char* value = "";
    if (std::strcmp(interface, kMenuInterface) == 0) {
      value = p == "TextDirection" ? "ltr" : "normal";
    } else if (p == "Category") {
      value = "ApplicationStatus";
    } else if (p == "Id") {
      value = "quorvel-agent";
    } else if (p == "Title") {
      value = "Quorvel Agent";
    } else if (p == "Status") {
      value = "Active";
    }
    return sd_bus_message_append(reply, "s", value);
  }

  static int windowId(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                      sd_bus_error*) {
    return sd_bus_message_append(reply, "i", 0);
  }
  static int itemIsMenu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                        void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "b", 1);
  }
  static int menuPath(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                      sd_bus_error*) {
    return sd_bus_message_append(reply, "o", kMenuPath);
  }
  static int menuVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                         void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "u", 3u);
  }
  static int noThemePaths(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                          void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "as", 0);
  }
  static int noPixmap(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                      sd_bus_error*) {
    return sd_bus_message_append(reply, "a(iiay)", 0);
  }

  int appendPixmaps(sd_bus_message* reply) {
    std::lock_guard lock(mu_);
    int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
    for (const auto& icon : icons_) {
      if (r >= 0) r = sd_bus_message_open_container(reply, 'r', "iiay");
      if (r >= 0) r = sd_bus_message_append(reply, "ii", icon.width, icon.height);
      if (r >= 0) r = sd_bus_message_append_array(reply, 'y', icon.argb.data(), icon.argb.size());
      if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
  }

  static int iconPixmap(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                        void* self, sd_bus_error*) {
    return of(self).appendPixmaps(reply);
  }

  static int toolTip(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                     void* self, sd_bus_error*) {
    std::string text;
    {
      std::lock_guard lock(of(self).mu_);
      text = of(self).tooltip_;
    }
    int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
    if (r >= 0) r = sd_bus_message_append(reply, "s", "");
    if (r >= 0) r = of(self).appendPixmaps(reply);
    if (r >= 0) r = sd_bus_message_append(reply, "ss", "Quorvel Agent", text.c_str());
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
  }

  static int noAnswer(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "");
  }

  // ---- the menu

  // Item 0 is the menu itself; the others are the added ones by their numbers.
  static int appendProperties(sd_bus_message* reply, ItemId id, const MenuItem* item) {
    int r = sd_bus_message_open_container(reply, 'a', "{sv}");
    auto text = [&](const char* name, const char* value) {
      if (r >= 0) r = sd_bus_message_append(reply, "{sv}", name, "s", value);
    };
    auto flag = [&](const char* name, bool value) {
      if (r >= 0) r = sd_bus_message_append(reply, "{sv}", name, "b", static_cast<int>(value));
    };
    if (id == 0) {
      text("children-display", "submenu");
    } else if (item->separator) {
      text("type", "separator");
    } else {
      text("label", item->title.c_str());
      flag("enabled", item->enabled);
      flag("visible", true);
      if (item->checkbox) {
        text("toggle-type", "checkmark");
        if (r >= 0)
          r = sd_bus_message_append(reply, "{sv}", "toggle-state", "i", item->checked ? 1 : 0);
      }
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
  }

  int appendLayout(sd_bus_message* reply, ItemId id, bool children) {
    const MenuItem* item = id == 0 ? nullptr : &items_[id - 1];
    int r = sd_bus_message_open_container(reply, 'r', "ia{sv}av");
    if (r >= 0) r = sd_bus_message_append(reply, "i", id);
    if (r >= 0) r = appendProperties(reply, id, item);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "v");
    for (ItemId child = 1; children && r >= 0 && child <= static_cast<ItemId>(items_.size());
         ++child) {
      r = sd_bus_message_open_container(reply, 'v', "(ia{sv}av)");
      if (r >= 0) r = appendLayout(reply, child, false);
      if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
  }

  bool known(ItemId id) const { return id >= 0 && id <= static_cast<ItemId>(items_.size()); }

  static int getLayout(sd_bus_message* m, void* self, sd_bus_error* error) {
    auto& t = of(self);
    std::int32_t parent = 0, depth = 0;
    int r = sd_bus_message_read(m, "ii", &parent, &depth);
    if (r < 0) return r;
    std::lock_guard lock(t.mu_);
    if (!t.known(parent))
      return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "no such menu item");
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    const ScopedMessage owned(reply);
    if (r >= 0) r = sd_bus_message_append(reply, "u", t.revision_);
    if (r >= 0) r = t.appendLayout(reply, parent, parent == 0 && depth != 0);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    return r;
  }

  static int getGroupProperties(sd_bus_message* m, void* self, sd_bus_error*) {
    auto& t = of(self);
    std::vector<ItemId> ids;
    int r = readIds(m, ids);
    if (r < 0) return r;
    std::lock_guard lock(t.mu_);
    if (ids.empty())
      for (ItemId id = 0; id <= static_cast<ItemId>(t.items_.size()); ++id) ids.push_back(id);
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    const ScopedMessage owned(reply);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
    for (ItemId id : ids) {
      if (r < 0 || !t.known(id)) continue;
      r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
      if (r >= 0) r = sd_bus_message_append(reply, "i", id);
      if (r >= 0) r = appendProperties(reply, id, id == 0 ? nullptr : &t.items_[id - 1]);
      if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    return r;
  }

  static int getProperty(sd_bus_message* m, void* self, sd_bus_error* error) {
    auto& t = of(self);
    std::int32_t id = 0;
    const char* name = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &name);
    if (r < 0) return r;
    std::lock_guard lock(t.mu_);
    if (id < 1 || !t.known(id))
      return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "no such menu item");
    const MenuItem& item = t.items_[id - 1];
    const std::string_view p = name;
    if (p == "label") return sd_bus_reply_method_return(m, "v", "s", item.title.c_str());
    if (p == "enabled") return sd_bus_reply_method_return(m, "v", "b", int(item.enabled));
    if (p == "toggle-state" && item.checkbox)
      return sd_bus_reply_method_return(m, "v", "i", item.checked ? 1 : 0);
    return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "no such property");
  }

  static int readIds(sd_bus_message* m, std::vector<ItemId>& ids) {
    int r = sd_bus_message_enter_container(m, 'a', "i");
    std::int32_t id;
    while (r >= 0 && (r = sd_bus_message_read(m, "i", &id)) > 0) ids.push_back(id);
    if (r >= 0) r = sd_bus_message_exit_container(m);
    return r;
  }

  // A click on an enabled item goes to whoever waits for one.
  bool clicked(ItemId id, std::string_view what) {
    bool take = false;
    {
      std::lock_guard lock(mu_);
      if (id < 1 || !known(id)) return false;
      const MenuItem& item = items_[id - 1];
      take = what == "clicked" && item.enabled && !item.separator;
    }
    if (take) clicks_.click(id);
    return true;
  }

  static int event(sd_bus_message* m, void* self, sd_bus_error* error) {
    std::int32_t id = 0;
    const char* what = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &what);
    if (r < 0) return r;
    if (!of(self).clicked(id, what))
      return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "no such menu item");
    return sd_bus_reply_method_return(m, "");
  }

  static int eventGroup(sd_bus_message* m, void* self, sd_bus_error*) {
    std::vector<ItemId> unknown;
    int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
      std::int32_t id = 0;
      const char* what = nullptr;
      r = sd_bus_message_read(m, "is", &id, &what);
      if (r >= 0 && !of(self).clicked(id, what)) unknown.push_back(id);
      if (r >= 0) r = sd_bus_message_skip(m, "vu");
      if (r >= 0) r = sd_bus_message_exit_container(m);
    }
    if (r < 0) return r;
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    const ScopedMessage owned(reply);
    if (r >= 0)
      r = sd_bus_message_append_array(reply, 'i', unknown.data(), unknown.size() * sizeof(ItemId));
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    return r;
  }

  static int aboutToShow(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "b", 0);
  }

  static int aboutToShowGroup(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "aiai", 0, 0);
  }

  const ScopedFd wake_;
  std::atomic<bool> quit_{false};
  std::string service_;
  std::thread ready_;
  ClickHandOver clicks_;

  std::mutex mu_;
  std::vector<MenuItem> items_;
  std::string tooltip_;
  std::uint32_t revision_ = 1;
  unsigned dirty_ = 0;
  std::vector<ArgbImage> icons_{discPixmap()};
};

}  // namespace

Result<std::unique_ptr<TrayComponent>> makeTrayComponent() {
  return std::unique_ptr<TrayComponent>(std::make_unique<SniTrayComponent>());
}

std::vector<std::uint8_t> appIconBytes() {
  static constexpr std::uint8_t kIco[] = {
#include "app_icon.inc"
  };
  return {std::begin(kIco), std::end(kIco)};
}

}  // namespace quorvel::platform

#include "platform/notifier.h"
#include "platform/linux/bus.h"

#include <systemd/sd-bus.h>

#include <cstring>
#include <string_view>

namespace quorvel::platform {

namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr std::int32_t kShownMs = 6000;
// The caller (the tracker) waits for the notice: a desktop that does not answer must not
// hold it for long.
constexpr std::uint64_t kCallLimitUs = 2'000'000;

// Servers that take markup in the body would read an application's name such as
// "<b>x" or "a&b" as markup.
std::string escapeMarkup(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool takesMarkup(sd_bus* bus) {
  auto reply = callMethod(bus, kService, kPath, kService, "GetCapabilities", "");
  bool markup = false;
  if (reply && sd_bus_message_enter_container(reply->get(), 'a', "s") >= 0) {
    const char* capability = nullptr;
    while (sd_bus_message_read(reply->get(), "s", &capability) > 0)
      markup = markup || std::strcmp(capability, "body-markup") == 0;
  }
  return markup;
}

// The desktop's notification service on the session bus; one connection per notice, so
// any thread may send one.
class BusNotifier final : public Notifier {
 public:
  void Notify(const std::string& title, const std::string& message) override {
    ScopedBus bus = openUserBus();
    if (!bus) return;
    sd_bus_set_method_call_timeout(bus.get(), kCallLimitUs);
    const std::string body = takesMarkup(bus.get()) ? escapeMarkup(message) : message;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_call_method(bus.get(), kService, kPath, kService, "Notify", &error, nullptr,
                       "susssasa{sv}i", "Quorvel Agent", std::uint32_t{0}, "dialog-warning",
                       title.c_str(), body.c_str(), 0, 1, "urgency", "y", std::uint8_t{1},
                       kShownMs);
    sd_bus_error_free(&error);
  }
};

}  // namespace

std::unique_ptr<Notifier> makeNotifier() { return std::make_unique<BusNotifier>(); }

}  // namespace quorvel::platform

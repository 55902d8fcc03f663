#include "platform/notifier.h"

#include "platform/launch.h"

namespace quorvel::platform {

namespace {

// The desktop's notification service through notify-send, where it is installed.
class NotifySendNotifier final : public Notifier {
 public:
  void Notify(const std::string& title, const std::string& message) override {
    (void)startDetached("notify-send", {"--app-name=Quorvel Agent", "--urgency=normal", "--",
                                        title, message});
  }
};

}  // namespace

std::unique_ptr<Notifier> makeNotifier() { return std::make_unique<NotifySendNotifier>(); }

}  // namespace quorvel::platform

#include "desktop/tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

namespace quorvel::tray {
namespace {

using namespace std::chrono_literals;
using ItemId = platform::TrayComponent::ItemId;

// A notification area in memory: the menu as built, and clicks handed to the tray in
// the order the test makes them.
class FakeComponent final : public platform::TrayComponent {
 public:
  struct Item {
    enum Kind { Plain, CheckBox, Separator } kind;
    std::string title, tooltip;
    bool enabled = true, checked = false;
    bool operator==(const Item&) const = default;
  };

  Result<void> Run(std::function<void()> onReady, std::function<void()> onExit) override {
    std::thread ready(onReady);
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return quits_ > 0; });
    }
    ready.join();
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
    onExit();
    return {};
  }
  void Quit() override {
    std::lock_guard lock(mu_);
    ++quits_;
    cv_.notify_all();
  }
  void SetIcon(std::span<const std::uint8_t> ico) override {
    std::lock_guard lock(mu_);
    icon_.assign(ico.begin(), ico.end());
  }
  void SetTooltip(const std::string& text) override {
    std::lock_guard lock(mu_);
    tooltip_ = text;
  }
  ItemId AddItem(const std::string& title, const std::string& tooltip) override {
    return add({Item::Plain, title, tooltip});
  }
  ItemId AddCheckboxItem(const std::string& title, const std::string& tooltip,
                         bool checked) override {
    return add({Item::CheckBox, title, tooltip, true, checked});
  }
  void AddSeparator() override { add({Item::Separator, "", ""}); }
  void SetItemTitle(ItemId id, const std::string& t) override { edit(id, [&](Item& i) { i.title = t; }); }
  void EnableItem(ItemId id) override { edit(id, [](Item& i) { i.enabled = true; }); }
  void DisableItem(ItemId id) override { edit(id, [](Item& i) { i.enabled = false; }); }
  void CheckItem(ItemId id) override { edit(id, [](Item& i) { i.checked = true; }); }
  void UncheckItem(ItemId id) override { edit(id, [](Item& i) { i.checked = false; }); }

  std::optional<ItemId> WaitClick(std::chrono::steady_clock::time_point until) override {
    std::unique_lock lock(mu_);
    awaiting_ = true;
    cv_.notify_all();
    const bool came = cv_.wait_until(lock, until, [&] { return !clicks_.empty() || ended_; });
    awaiting_ = false;
    if (!came) return kNoClick;
    if (clicks_.empty()) return std::nullopt;
    ItemId id = clicks_.front();
    clicks_.pop_front();
    ++taken_;
    cv_.notify_all();
    return id;
  }

  // Waits until the tray waits for clicks: its menu is built and its first status shown.
  bool waitReady() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return awaiting_; });
  }

  // Clicks the item with this title, as a user would, and waits until the tray has done
  // what the click asks: it waits for the next click, or it has quit.
  void click(const std::string& title) {
    std::unique_lock lock(mu_);
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (items_[i].title == title && items_[i].enabled) {
        clicks_.push_back(static_cast<ItemId>(i + 1));
        const int want = taken_ + static_cast<int>(clicks_.size());
        const int quitsBefore = quits_;
        cv_.notify_all();
        EXPECT_TRUE(cv_.wait_for(lock, 5s, [&] {
          return taken_ >= want && (awaiting_ || quits_ > quitsBefore);
        })) << title;
        return;
      }
    }
    ADD_FAILURE() << "no enabled item " << title;
  }

  std::vector<Item> items() {
    std::lock_guard lock(mu_);
    return items_;
  }
  std::string tooltip() {
    std::lock_guard lock(mu_);
    return tooltip_;
  }
  std::vector<std::uint8_t> icon() {
    std::lock_guard lock(mu_);
    return icon_;
  }
  int quits() {
    std::lock_guard lock(mu_);
    return quits_;
  }

 private:
  ItemId add(Item item) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(item));
    return static_cast<ItemId>(items_.size());
  }
  void edit(ItemId id, const std::function<void(Item&)>& f) {
    std::lock_guard lock(mu_);
    ASSERT_GE(id, 1);
    ASSERT_LE(static_cast<std::size_t>(id), items_.size());
    f(items_[static_cast<std::size_t>(id) - 1]);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Item> items_;
  std::string tooltip_;
  std::vector<std::uint8_t> icon_;
  std::deque<ItemId> clicks_;
  int taken_ = 0;
  int quits_ = 0;
  bool awaiting_ = false;  // the tray waits in WaitClick
  bool ended_ = false;
};

template <typename Pred>
bool eventually(Pred pred) {
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(5ms))
    if (pred()) return true;
  return pred();
}

// The tray running on a thread of its own until Quit.
struct RunningTray {
  RunningTray(Callbacks cb, Tray::Options options = {})
      : tray(component, std::move(cb), std::move(options)),
        runner([this] { result = tray.Run(); }) {
    EXPECT_TRUE(component.waitReady());
  }
  ~RunningTray() {
    component.Quit();
    runner.join();
  }
  FakeComponent component;
  Tray tray;
  Result<void> result;
  std::thread runner;
};

using Item = FakeComponent::Item;

TEST(Tray, MenuAsBuiltBeforeAnyStatus) {
  for (bool autostart : {false, true}) {
    Callbacks cb;
    if (autostart) cb.IsAutostartEnabled = [] { return true; };
    Tray::Options options;
    options.icon = {0, 0, 1, 0};
    RunningTray t(cb, options);
    std::vector<Item> want = {
        {Item::Plain, "Not signed in", "", false, false},
        {Item::Separator, "", ""},
        {Item::Plain, "Pause tracking", "Pause or resume tracking without signing out", false},
        {Item::Separator, "", ""},
        {Item::CheckBox, tray::kAutostartTitle, "Launch the agent automatically at sign-in", true,
         autostart},
        {Item::Plain, "Show my activity",
         "See what the agent recorded and sent, on a page of your own"},
        {Item::Plain, "Open logs folder", "Open the folder containing the agent's state and logs"},
        {Item::Separator, "", ""},
        {Item::Plain, "Quit", "Stop tracking and exit Quorvel Agent"},
    };
    EXPECT_EQ(t.component.items(), want) << "autostart " << autostart;
    EXPECT_EQ(t.component.tooltip(), "Quorvel Desktop Agent");
    EXPECT_EQ(t.component.icon(), (std::vector<std::uint8_t>{0, 0, 1, 0}));
  }
}

TEST(Tray, StatusFillsTooltipStatusLineAndPauseItem) {
  struct Case {
    StatusInfo status;
    std::string pauseTitle;
    bool pauseEnabled;
  } cases[] = {
      {{"tip signed out", "Not signed in", false, true}, "Pause tracking", false},
      {{"tip tracking", "u @ o — tracking", true, false}, "Pause tracking", true},
      {{"tip paused", "u @ o — paused", true, true}, "Resume tracking", true},
  };
  for (const auto& c : cases) {
    Callbacks cb;
    cb.Status = [&] { return c.status; };
    RunningTray t(cb);
    auto items = t.component.items();
    EXPECT_EQ(t.component.tooltip(), c.status.tooltip);
    EXPECT_EQ(items[0].title, c.status.statusLine);
    EXPECT_FALSE(items[0].enabled);
    EXPECT_EQ(items[2].title, c.pauseTitle);
    EXPECT_EQ(items[2].enabled, c.pauseEnabled);
  }
}

TEST(Tray, PauseClickCallsTheHookThenShowsTheNewState) {
  std::atomic<bool> paused = false;
  int hookCalls = 0;
  Callbacks cb;
  cb.Status = [&] {
    return StatusInfo{"tip", paused ? "u @ o — paused" : "u @ o — tracking", true, paused};
  };
  cb.OnPauseResume = [&] {
    ++hookCalls;
    paused = !paused;
  };
  RunningTray t(cb);
  t.component.click("Pause tracking");
  EXPECT_EQ(t.component.items()[2].title, "Resume tracking");
  EXPECT_EQ(t.component.items()[0].title, "u @ o — paused");
  t.component.click("Resume tracking");
  EXPECT_EQ(t.component.items()[2].title, "Pause tracking");
  EXPECT_EQ(hookCalls, 2);
}

TEST(Tray, AutostartMarkFollowsWhatIsSetAfterTheToggle) {
  std::atomic<bool> enabled = false, toggleWorks = true;
  Callbacks cb;
  cb.IsAutostartEnabled = [&] { return enabled.load(); };
  cb.OnAutostartToggle = [&] {
    if (toggleWorks) enabled = !enabled;
  };
  RunningTray t(cb);
  t.component.click(tray::kAutostartTitle);
  EXPECT_TRUE(t.component.items()[4].checked);
  // A failed toggle leaves the mark on what the system still has.
  toggleWorks = false;
  t.component.UncheckItem(5);
  t.component.click(tray::kAutostartTitle);
  EXPECT_TRUE(t.component.items()[4].checked);
}

TEST(Tray, ActivityAndLogsClicksOpenTheirsAndQuitCallsTheHookOnceThenEndsRun) {
  std::atomic<int> opened = 0, shown = 0, quits = 0;
  Callbacks cb;
  cb.OnShowActivity = [&] { ++shown; };
  cb.OnQuit = [&] { ++quits; };
  Tray::Options options;
  options.openLogsFolder = [&] { ++opened; };
  FakeComponent component;
  Tray tray(component, cb, options);
  std::thread runner([&] { EXPECT_TRUE(tray.Run().ok()); });
  ASSERT_TRUE(component.waitReady());
  component.click("Open logs folder");
  EXPECT_EQ(opened, 1);
  component.click("Show my activity");
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(opened, 1);
  component.click("Quit");
  runner.join();  // Run returns after the quit
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(component.quits(), 1);
}

TEST(Tray, AbsentHooksAreSkipped) {
  RunningTray t(Callbacks{});
  t.component.click("Show my activity");
  t.component.click(tray::kAutostartTitle);
  EXPECT_FALSE(t.component.items()[4].checked);
  t.component.click("Quit");
  EXPECT_EQ(t.component.quits(), 1);
}

TEST(Tray, TickerRefreshesUntilTheTrayEnds) {
  std::atomic<int> calls = 0;
  Callbacks cb;
  cb.Status = [&] {
    ++calls;
    return StatusInfo{"tip", "line", false, false};
  };
  Tray::Options options;
  options.tickInterval = 20ms;
  {
    RunningTray t(cb, options);
    EXPECT_TRUE(eventually([&] { return calls >= 4; }));  // the ready refresh and ticks
  }
  int after = calls;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls, after);
}

TEST(ClickHandOver, ClickWithNobodyWaitingIsDroppedAndCloseEndsTheWait) {
  platform::ClickHandOver clicks;
  const auto never = std::chrono::steady_clock::now() + std::chrono::hours(1);
  clicks.click(3);  // nobody waits: lost
  EXPECT_EQ(clicks.wait(std::chrono::steady_clock::now() + 20ms),
            platform::TrayComponent::kNoClick);
  std::optional<ItemId> got = 0;
  std::thread waiter([&] { got = clicks.wait(never); });
  EXPECT_TRUE(eventually([&] { return clicks.awaited(); }));
  clicks.click(5);
  waiter.join();
  EXPECT_EQ(got, 5);

  std::thread waiter2([&] { got = clicks.wait(never); });
  EXPECT_TRUE(eventually([&] { return clicks.awaited(); }));
  clicks.close();
  waiter2.join();
  EXPECT_EQ(got, std::nullopt);
}

}  // namespace
}  // namespace quorvel::tray

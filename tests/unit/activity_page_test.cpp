#include "desktop/activity_page.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent_fixture.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace quorvel::activity_page {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr int kOffset = 3600;  // the fixture's clock is at UTC+1
// 2025-03-14T09:05:09+01:00, the fixture clock's time.
constexpr std::int64_t kNow = 1741939509;

Time at(std::int64_t unix) { return Time::fromUnix(unix, 0, kOffset); }

Stretch stretch(std::string id, std::int64_t start, std::int64_t end, Fate fate,
                std::string title = "notes.txt", std::string app = "Editor",
                std::string exe = "editor.exe") {
  return Stretch{std::move(id), std::move(app), std::move(exe), std::move(title),
                 at(start),     at(end),        end - start,    false,
                 fate,          at(end + 30)};
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Outside text on the page is text, whatever it holds.
TEST(ActivityPage, RecordedTextsAreEscapedAndNothingCanRun) {
  ActivityView v;
  v.now = at(kNow);
  v.signedIn = true;
  v.statusLine = "<b>Ann</b> @ Acme — tracking";
  v.stretches = {stretch("agent-1", kNow - 600, kNow - 60, Fate::Sent,
                         "<script>alert('x')</script> & \"q\"", "\"><img src=x onerror=alert(1)>",
                         "a<b>.exe")};
  v.blockedApps = std::vector<std::string>{"<iframe>.exe"};
  const std::string html = renderHtml(v);
  for (std::string_view raw : {"<script", "<img", "<b>", "<iframe", "onerror=alert(1)>"})
    EXPECT_THAT(html, Not(HasSubstr(std::string(raw)))) << raw;
  EXPECT_THAT(html,
              HasSubstr("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;q&quot;"));
  EXPECT_THAT(html, HasSubstr("&quot;&gt;&lt;img src=x onerror=alert(1)&gt;"));
  EXPECT_THAT(html, HasSubstr("<code>a&lt;b&gt;.exe</code>"));
  EXPECT_THAT(html, HasSubstr("&lt;b&gt;Ann&lt;/b&gt; @ Acme — tracking"));
  EXPECT_THAT(html, HasSubstr("<code>&lt;iframe&gt;.exe</code>"));
  EXPECT_THAT(html, HasSubstr("default-src 'none'"));
}

TEST(ActivityPage, TodaysStretchesNewestFirstWithTheirFateAndBarsPerHour) {
  ActivityView v;
  v.now = at(kNow);  // 09:05:09 local
  v.signedIn = true;
  const std::int64_t nine = kNow - 309;  // 09:00:00 local
  v.stretches = {
      stretch("agent-a", nine - 1800, nine + 900, Fate::Sent),  // 08:30 to 09:15
      stretch("agent-b", nine + 900, nine + 960, Fate::Dropped, "t", "Chat", "chat.exe"),
      stretch("agent-c", nine + 960, nine + 990, Fate::Waiting, "t", "Chat", "chat.exe"),
      stretch("agent-y", nine - 86400, nine - 86400 + 600, Fate::Sent),  // yesterday
  };
  v.stretches[1].blocked = true;

  auto day = today(v);
  std::vector<std::string> ids;
  for (auto& s : day) ids.push_back(s.clientEventID);
  EXPECT_THAT(ids, ElementsAre("agent-c", "agent-b", "agent-a"));

  const std::string html = renderHtml(v);
  EXPECT_THAT(html, HasSubstr("<td class=\"sent\">sent 09:15</td>"));
  EXPECT_THAT(html, HasSubstr("<td class=\"dropped\">refused by the backend and dropped</td>"));
  EXPECT_THAT(html, HasSubstr("<td class=\"waiting\">waiting to be sent</td>"));
  EXPECT_THAT(html, HasSubstr("<span class=\"tag blocked\">blocked</span>"));
  EXPECT_LT(html.find("data-event=\"agent-c\""), html.find("data-event=\"agent-a\""));
  EXPECT_THAT(html, Not(HasSubstr("data-event=\"agent-y\""))) << "yesterday's is not today's";
  // The editor's 45 minutes split at 09:00, the chat's 90 s after them.
  const auto hour = [&](int h) {
    const std::string label = (h < 10 ? "0" : "") + std::to_string(h) + ":00 to ";
    auto from = html.find(label);
    return html.substr(from, html.find("</svg>", from) - from);
  };
  EXPECT_THAT(hour(8), HasSubstr("<rect x=\"0\" width=\"1800\""));
  EXPECT_THAT(hour(9), HasSubstr("<rect x=\"0\" width=\"900\""));
  EXPECT_THAT(hour(9), HasSubstr("<rect x=\"900\" width=\"90\""));
  EXPECT_THAT(hour(10), Not(HasSubstr("<rect")));
  // The week counts yesterday too.
  EXPECT_THAT(html, HasSubstr("<code>editor.exe</code></td><td class=\"num\">55 min 00 s</td>"));
  EXPECT_THAT(html, HasSubstr("href=\"activity-2025-03-14.csv\""));

  v.signedIn = false;
  v.stretches.clear();
  EXPECT_THAT(renderHtml(v), HasSubstr("Nobody is signed in."));
}

TEST(ActivityPage, CsvHoldsTodaysStretchesQuotedAndDefused) {
  ActivityView v;
  v.now = at(kNow);
  v.signedIn = true;
  v.stretches = {stretch("agent-1", kNow - 100, kNow - 40, Fate::Sent, "a, \"b\"\nc"),
                 stretch("agent-2", kNow - 30, kNow - 10, Fate::Waiting, "=HYPERLINK(\"x\")")};
  const std::string csv = renderCsv(v);
  EXPECT_EQ(csv,
            "\xEF\xBB\xBF"
            "event_id,application,executable,window_title,started_at,ended_at,duration_seconds,"
            "blocked,fate,fate_at\r\n"
            "\"agent-2\",\"Editor\",\"editor.exe\",\"'=HYPERLINK(\"\"x\"\")\","
            "2025-03-14T09:04:39+01:00,2025-03-14T09:04:59+01:00,20,no,waiting,\r\n"
            "\"agent-1\",\"Editor\",\"editor.exe\",\"a, \"\"b\"\"\nc\","
            "2025-03-14T09:03:29+01:00,2025-03-14T09:04:29+01:00,60,no,sent,"
            "2025-03-14T09:04:59+01:00\r\n");
}

class ActivityRecordTest : public testing::AgentFixture {
 protected:
  ActivityRecordTest() { EXPECT_TRUE(state.Login("tok-9", "Ann", "Acme")); }

  activity::appEventItem event(std::string id, std::int64_t endUnix, std::string title) {
    auto wire = [](std::int64_t u) { return formatWire(Time::fromUnix(u, 0)); };
    return {std::move(id), "Editor", "editor.exe",       std::move(title), false,
            "desk",        60,       wire(endUnix - 60), wire(endUnix)};
  }
  void record(const std::string& owner, const activity::appEventItem& e, storage::Fate fate) {
    auto r = db.run([&](storage::Connection& c) {
      return storage::recordEvent(c, owner, {e.ClientEventID, e.encode(), e.EndedAt}, fate,
                                  clock.now(), fate == storage::Fate::Dropped ? 422 : 0);
    });
    ASSERT_TRUE(r.ok()) << r.error().message;
  }

  const std::string ann = state::eventOwner("Acme", "Ann", "");
  const std::string bob = state::eventOwner("Other", "Bob", "");
};

// Only the signed-in person's stretches, a week back; what still waits shows as waiting.
TEST_F(ActivityRecordTest, ViewHoldsTheOwnersWeekAndTheOutboxDecidesWhatStillWaits) {
  record(ann, event("agent-sent", kNow - 120, "sent one"), storage::Fate::Sent);
  record(ann, event("agent-drop", kNow - 100, "refused one"), storage::Fate::Dropped);
  record(ann, event("agent-again", kNow - 90, "interim"), storage::Fate::Sent);
  record(ann, event("agent-old", kNow - 8 * 86400, "old"), storage::Fate::Sent);
  record(bob, event("agent-bob", kNow - 80, "bob's"), storage::Fate::Sent);
  outbox.enqueueAppEvent(event("agent-again", kNow - 10, "final"), ann);
  outbox.enqueueAppEvent(event("agent-bob2", kNow - 10, "bob's"), bob);
  history.recordPresence(ann, "active", true);
  history.recordPresence(ann, "active", true);
  history.recordPresence(ann, "idle", false);
  history.recordPresence(bob, "away", true);

  blockedList.applyBlockedListDelta(true, {{"steam.exe"}, {"Chat.exe"}});
  auto view = collect(history, blockedList, clock, "Ann @ Acme — tracking", ann);
  std::vector<std::tuple<std::string, std::string, Fate>> got;
  for (auto& s : view.stretches) got.emplace_back(s.clientEventID, s.windowTitle, s.fate);
  EXPECT_THAT(
      got, ::testing::UnorderedElementsAre(std::tuple("agent-sent", "sent one", Fate::Sent),
                                           std::tuple("agent-drop", "refused one", Fate::Dropped),
                                           std::tuple("agent-again", "final", Fate::Waiting)));
  ASSERT_EQ(view.presence.size(), 2u);
  EXPECT_EQ(
      (std::tuple(view.presence[0].status, view.presence[0].accepted, view.presence[0].failed)),
      std::tuple("active", 2, 0));
  EXPECT_EQ(
      (std::tuple(view.presence[1].status, view.presence[1].accepted, view.presence[1].failed)),
      std::tuple("idle", 0, 1));
  EXPECT_EQ(view.blockedApps, (std::vector<std::string>{"chat.exe", "steam.exe"}));

  // Signed out, nothing of anybody.
  auto nobody = collect(history, blockedList, clock, "Not signed in", std::nullopt);
  EXPECT_THAT(nobody.stretches, IsEmpty());
  EXPECT_THAT(nobody.presence, IsEmpty());

  // A week on, the presence counts and every stretch that ended before then are gone.
  clock.advance(std::chrono::hours(24 * 8));
  history.prune();
  auto rows = db.run([](storage::Connection& c) -> Result<std::int64_t> {
    auto s =
        c.prepare("SELECT (SELECT count(*) FROM history) + (SELECT count(*) FROM presence_days)");
    if (!s) return s.error();
    if (auto r = s->step(); !r) return r.error();
    return s->columnInt(0);
  });
  EXPECT_EQ(*rows, 0);
  EXPECT_THAT(logMessages(), IsEmpty());
}

TEST_F(ActivityRecordTest, FilesAreTheOwnersAloneAndOldExportsGo) {
  const auto folder = dir.path() / "data";
  std::filesystem::create_directories(folder);
  for (const char* name : {"activity-2025-03-01.csv", "activity-2025-03-10.csv", "notes.csv"})
    std::ofstream(folder / name) << "x";
  ActivityView v;
  v.now = at(kNow);
  v.signedIn = true;
  v.stretches = {stretch("agent-1", kNow - 100, kNow - 40, Fate::Sent, "<t>")};
  auto page = writeFiles(folder.string(), v);
  ASSERT_TRUE(page.ok()) << page.error().message;
  EXPECT_EQ(std::filesystem::path(*page), folder / "activity.html");
  EXPECT_EQ(readFile(*page), renderHtml(v));
  EXPECT_EQ(readFile(folder / "activity-2025-03-14.csv"), renderCsv(v));
  EXPECT_FALSE(std::filesystem::exists(folder / "activity-2025-03-01.csv"));
  EXPECT_TRUE(std::filesystem::exists(folder / "activity-2025-03-10.csv"));
  EXPECT_TRUE(std::filesystem::exists(folder / "notes.csv"));
#ifndef _WIN32
  for (const char* name : {"activity.html", "activity-2025-03-14.csv"}) {
    struct stat st {};
    ASSERT_EQ(::stat((folder / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
#endif
  // Written again over the first, with nothing left beside it.
  v.stretches.clear();
  ASSERT_TRUE(writeFiles(folder.string(), v).ok());
  EXPECT_EQ(readFile(*page), renderHtml(v));
  std::size_t files = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(folder)) ++files;
  EXPECT_EQ(files, 4u);
}

}  // namespace
}  // namespace quorvel::activity_page

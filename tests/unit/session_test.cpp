#include "session/session.h"

#include <gmock/gmock.h>

#include <atomic>
#include <future>
#include <thread>

#include "agent_fixture.h"

namespace quorvel::session {
namespace {

using namespace std::chrono_literals;
using heartbeat::presenceStatus;
using ::testing::ElementsAre;
using testing::FakeTransport;
using testing::headerValue;
using ::testing::IsEmpty;

// Sign-in, generations and the presence heartbeat they run.
class SessionTest : public testing::AgentFixture {
 protected:
  // Waits until the state shows a recorded outcome.
  bool waitForOutcome(std::chrono::milliseconds timeout = 5s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (!state.Get().LastHeartbeatAt.isZero()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Ends the generation and waits until all of its work is done, so that whatever it
  // would have sent, stored or logged is there to see.
  void waitUntilStopped() {
    session.Stop();
    EXPECT_TRUE(session.waitForGenerationTasks(5s));
  }
};

TEST(PresenceStatus, Thresholds) {
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {0, "active"}, {59, "active"}, {60, "idle"}, {299, "idle"}, {300, "away"}, {86400, "away"}};
  for (auto [idle, status] : cases) EXPECT_EQ(presenceStatus(idle), status) << idle;
}

TEST_F(SessionTest, FirstReportGoesOutAtOnceWithExactRequestAndIsRecorded) {
  probe.idle = 75;
  transport.answer([](auto&, auto) { return platform::HttpResponse{204, ""}; });
  ASSERT_TRUE(session.SignIn("tok-1", "Ann", "Acme"));
  ASSERT_TRUE(waitForOutcome());
  auto sent = transport.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].url, "https://backend.test/api/agent/heartbeat");
  ASSERT_EQ(sent[0].headers.size(), 2u);
  EXPECT_EQ(sent[0].headers[0].name, "Authorization");
  EXPECT_EQ(sent[0].headers[0].value, "Bearer tok-1");
  EXPECT_EQ(sent[0].headers[1].name, "Content-Type");
  EXPECT_EQ(sent[0].headers[1].value, "application/json");
  EXPECT_EQ(sent[0].body, R"j({"status":"idle","is_online":true,"device_name":"desk-7"})j");
  auto snap = state.Get();
  EXPECT_TRUE(snap.LastHeartbeatOK);
  EXPECT_EQ(snap.LastError, "");
  waitUntilStopped();
}

TEST_F(SessionTest, ErrorStatusIsRecordedButNeitherReportedNorLogged) {
  transport.answer([](auto&, auto) { return platform::HttpResponse{500, "oops"}; });
  ASSERT_TRUE(session.SignIn("tok", "", ""));
  ASSERT_TRUE(waitForOutcome());
  waitUntilStopped();
  EXPECT_FALSE(state.Get().LastHeartbeatOK);
  EXPECT_EQ(state.Get().LastError, "server returned HTTP 500");
  EXPECT_THAT(transport.requestsTo("/api/client-errors"), IsEmpty());
  EXPECT_THAT(logMessages(), IsEmpty());
}

TEST_F(SessionTest, TransportFailureIsRecordedReportedAndLogged) {
  transport.answer([](const platform::HttpRequest& r, auto) -> Result<platform::HttpResponse> {
    if (r.url.ends_with("/api/client-errors")) return platform::HttpResponse{201, ""};
    return Error{"connection refused"};
  });
  ASSERT_TRUE(session.SignIn("tok", "", ""));
  ASSERT_TRUE(transport.waitForRequests(2));
  waitUntilStopped();
  EXPECT_EQ(state.Get().LastError, "connection refused");
  auto reports = transport.requestsTo("/api/client-errors");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(
      *reports[0].body,
      ::testing::HasSubstr(
          R"j("severity":"error","message":"heartbeat request failed: connection refused")j"));
  EXPECT_THAT(*reports[0].body,
              ::testing::EndsWith(R"j("extra":{"endpoint":"/api/agent/heartbeat"}})j"));
  EXPECT_THAT(logMessages(), ElementsAre("heartbeat: request failed: connection refused"));
}

TEST_F(SessionTest, RejectedTokenReportsWithItThenSignsOutAndStops) {
  transport.answer([](const platform::HttpRequest& r, auto) {
    return platform::HttpResponse{r.url.ends_with("/heartbeat") ? 401 : 201, ""};
  });
  ASSERT_TRUE(session.SignIn("revoked", "Ann", "Acme"));
  ASSERT_TRUE(session.waitForGenerationTasks(5s)) << "the rejection ends the generation";

  auto reports = transport.requestsTo("/api/client-errors");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(headerValue(reports[0], "Authorization"), "Bearer revoked");
  EXPECT_THAT(
      *reports[0].body,
      ::testing::HasSubstr(R"j("severity":"warning","message":"agent token rejected (401)")j"));
  EXPECT_THAT(*reports[0].body, ::testing::Not(::testing::HasSubstr("extra")));
  auto snap = state.Get();
  EXPECT_FALSE(snap.LoggedIn);
  EXPECT_FALSE(snap.LastHeartbeatOK);
  EXPECT_EQ(snap.LastError, "");
  EXPECT_EQ(state.Token(), "");
  EXPECT_EQ(snap.UserName, "Ann");
  EXPECT_THAT(logMessages(), ElementsAre("heartbeat: token rejected (401) — stopping until the "
                                         "extension logs in again"));
}

TEST_F(SessionTest, RejectionOfAReplacedGenerationLeavesNoTrace) {
  std::promise<void> release;
  // The first generation's answer comes only after the second generation started, and
  // ignores its cancellation, as a reply already on its way would.
  transport.answer([released = release.get_future().share()](const platform::HttpRequest& r, auto) {
    if (headerValue(r, "Authorization") == "Bearer old") {
      released.wait();
      return platform::HttpResponse{401, ""};
    }
    return platform::HttpResponse{200, ""};
  });
  ASSERT_TRUE(session.SignIn("old", "", ""));
  ASSERT_TRUE(transport.waitForRequests(1));
  ASSERT_TRUE(session.SignIn("new", "Bo", ""));
  ASSERT_TRUE(transport.waitForRequests(2));
  release.set_value();
  // The first generation's answer has been dealt with while the second one still runs.
  ASSERT_TRUE(session.waitForGenerationTasks(5s, 1));
  EXPECT_TRUE(state.IsLoggedIn());
  EXPECT_EQ(state.Token(), "new");
  EXPECT_THAT(transport.requestsTo("/api/client-errors"), IsEmpty());
  EXPECT_THAT(logMessages(), IsEmpty());
}

TEST_F(SessionTest, SecondStartEndsTheFirstGenerationWhoseRequestLeavesNoTrace) {
  transport.answer([](const platform::HttpRequest& r, std::stop_token stop) {
    if (headerValue(r, "Authorization") == "Bearer a")
      return FakeTransport::holdUntilStopped(r, stop);
    return Result<platform::HttpResponse>(platform::HttpResponse{200, ""});
  });
  ASSERT_TRUE(session.SignIn("a", "", ""));
  ASSERT_TRUE(transport.waitForRequests(1));
  ASSERT_TRUE(session.SignIn("b", "", ""));
  ASSERT_TRUE(waitForOutcome());
  waitUntilStopped();
  EXPECT_EQ(session.generation(), 2u);
  EXPECT_EQ(transport.requests().size(), 2u);
  EXPECT_TRUE(state.Get().LastHeartbeatOK);
  EXPECT_THAT(logMessages(), IsEmpty());
}

TEST_F(SessionTest, StopWhenNothingRunsChangesNothing) {
  session.Stop();
  EXPECT_TRUE(session.SignOut());
  EXPECT_FALSE(session.Pause());
  EXPECT_FALSE(session.Resume());
  EXPECT_EQ(session.generation(), 0u);
  EXPECT_THAT(transport.requests(), IsEmpty());
}

TEST(RandomJitter, StaysWithinItsBounds) {
  RandomJitter jitter;
  std::set<long> seen60;
  for (int i = 0; i < 2000; ++i) {
    auto d = jitter.around(60).count();
    ASSERT_GE(d, 50);
    ASSERT_LE(d, 70);
    seen60.insert(static_cast<long>(d));
    auto small = jitter.around(5).count();
    ASSERT_GE(small, 1);
    ASSERT_LE(small, 15);
  }
  EXPECT_EQ(seen60.size(), 21u) << "every whole second from 50 to 70 is drawn";
}

TEST_F(SessionTest, LogoutNoticeCarriesTheOldTokenAndNoBody) {
  heartbeat.NotifyLogout("");
  EXPECT_THAT(transport.requests(), IsEmpty());
  transport.answer([](auto&, auto) -> Result<platform::HttpResponse> { return Error{"offline"}; });
  heartbeat.NotifyLogout("gone");
  auto sent = transport.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].url, "https://backend.test/api/agent/logout");
  EXPECT_EQ(sent[0].headers.size(), 1u);
  EXPECT_EQ(headerValue(sent[0], "Authorization"), "Bearer gone");
  EXPECT_FALSE(sent[0].body);
  EXPECT_THAT(logMessages(), ElementsAre("agent logout notify: request failed: offline"));
}

// Nothing of an ended generation may reach the backend after the sign-out notice: the
// notice waits for the generation's tasks, but never longer than two seconds.
TEST_F(SessionTest, SignOutNoticeFollowsTheEndedGenerationsTasks) {
  struct Case {
    std::chrono::milliseconds trackerLingers;
    bool noticeAfterTracker;
  } cases[] = {{300ms, true}, {3500ms, false}};
  // Outside the loop: a notice of one round may still be answered when the next begins.
  std::atomic<bool> trackerDone{false};
  std::atomic<int> noticed{0};  // 0: not yet, 1: sent before the tracker ended, 2: after
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trackerLingers.count());
    trackerDone = false;
    noticed = 0;
    transport.answer([&](const platform::HttpRequest& r, auto) {
      if (r.url.ends_with("/logout")) noticed = trackerDone ? 2 : 1;
      return platform::HttpResponse{200, ""};
    });
    session.setTracker([&, c](std::stop_token stop, const state::Credentials&) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait(lock, stop, [] { return false; });
      std::this_thread::sleep_for(c.trackerLingers);  // storing its final event, say
      trackerDone = true;
    });
    const auto earlier = transport.requests().size();
    ASSERT_TRUE(session.SignIn("tok-out", "Ann", "Acme"));
    ASSERT_TRUE(transport.waitForRequests(earlier + 1));  // the first presence report
    const auto before = earlier + 1;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(session.SignOut());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms) << "returns at once";
    ASSERT_TRUE(transport.waitForRequests(before + 1, 5s));
    auto notice = transport.requests().back();
    EXPECT_TRUE(notice.url.ends_with("/api/agent/logout"));
    EXPECT_EQ(headerValue(notice, "Authorization"), "Bearer tok-out");
    ASSERT_TRUE(transport.waitForAnswers(before + 1));
    EXPECT_EQ(noticed.load(), c.noticeAfterTracker ? 2 : 1);
    EXPECT_TRUE(session.waitForGenerationTasks(5s));
  }
}

// A sign-in to another organisation inherits nothing of the last one's list, not even
// from an answer that was already on its way.
TEST_F(SessionTest, AnEndedGenerationsSyncAnswerIsNeitherAppliedNorStored) {
  std::promise<void> release;
  transport.answer([released = release.get_future().share()](const platform::HttpRequest& r, auto) {
    if (r.url.find("/sync") == std::string::npos) return platform::HttpResponse{200, ""};
    if (headerValue(r, "Authorization") == "Bearer tok-acme") {
      released.wait();
      return platform::HttpResponse{
          200, R"({"full":true,"version":9,"apps":[{"exe_name":"slack.exe"}]})"};
    }
    return platform::HttpResponse{200, R"({"full":true,"version":0,"apps":[]})"};
  });
  session.setTracker([this](std::stop_token stop, const state::Credentials& who) {
    blockedList.refreshBlockedList(stop, who.token);
  });
  ASSERT_TRUE(session.SignIn("tok-acme", "Ann", "Acme"));
  ASSERT_TRUE(transport.waitForRequests(2));
  ASSERT_TRUE(session.SignIn("tok-other", "Bo", "Other"));
  release.set_value();
  session.Stop();
  ASSERT_TRUE(session.waitForGenerationTasks(5s));
  EXPECT_FALSE(blockedList.isBlocked("slack.exe"));
  EXPECT_EQ(state.BlockedAppsVersion(), 0);
  std::vector<std::string> syncs;
  for (auto& r : transport.requests())
    if (r.url.find("/sync") != std::string::npos)
      syncs.push_back(headerValue(r, "Authorization") + " " + r.url.substr(r.url.find('?')));
  EXPECT_THAT(syncs, ::testing::UnorderedElementsAre("Bearer tok-acme ?since_version=0",
                                                     "Bearer tok-other ?since_version=0"));
}

TEST_F(SessionTest, PauseKeepsTheSignInAndResumeStartsAFreshGeneration) {
  EXPECT_FALSE(session.ResumeStored()) << "nobody signed in";
  ASSERT_TRUE(session.SignIn("tok-p", "Ann", "Acme"));
  ASSERT_TRUE(transport.waitForRequests(1));
  EXPECT_TRUE(session.Pause());
  EXPECT_FALSE(session.Pause());
  EXPECT_TRUE(state.IsLoggedIn());
  EXPECT_TRUE(state.IsPaused());
  EXPECT_FALSE(session.ResumeStored()) << "a paused sign-in stays paused at start-up";
  EXPECT_TRUE(session.Resume());
  EXPECT_FALSE(state.IsPaused());
  ASSERT_TRUE(transport.waitForRequests(2));
  EXPECT_EQ(session.generation(), 2u);
  EXPECT_EQ(headerValue(transport.requests()[1], "Authorization"), "Bearer tok-p");
  session.Stop();
  EXPECT_TRUE(state.IsLoggedIn()) << "quitting keeps the sign-in";
  EXPECT_TRUE(session.ResumeStored());
  EXPECT_THAT(logMessages(), ElementsAre("resuming heartbeat for previously logged-in session"));
  waitUntilStopped();
}

// A start-up failure nobody could hear of (a damaged database took the sign-in with it)
// reaches the backend once, with the next sign-in.
TEST_F(SessionTest, AStartUpFailureIsReportedOnceWithTheNextSignIn) {
  session.reportAtNextSignIn("agent.db was damaged (file is not a database); set aside");
  ASSERT_TRUE(session.SignIn("tok-r", "Ann", "Acme"));
  ASSERT_TRUE(transport.waitForRequests(2));
  ASSERT_TRUE(session.SignIn("tok-s", "Ann", "Acme"));
  ASSERT_TRUE(transport.waitForRequests(3));
  // A second report would come from a task of its own, which a stop silences before it
  // sends: nothing marks that it was rightly never started, so it is given time to show.
  std::this_thread::sleep_for(100ms);
  auto reports = transport.requestsTo("/api/client-errors");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(headerValue(reports[0], "Authorization"), "Bearer tok-r");
  EXPECT_THAT(*reports[0].body,
              ::testing::HasSubstr(R"j("severity":"error","message":"agent.db was damaged)j"));
  waitUntilStopped();
}

}  // namespace
}  // namespace quorvel::session

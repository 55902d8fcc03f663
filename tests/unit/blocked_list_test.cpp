#include "activity/blocked_list.h"

#include <gmock/gmock.h>

#include "agent_fixture.h"

namespace quorvel::activity {
namespace {

using ::testing::ElementsAre;
using testing::headerValue;
using ::testing::IsEmpty;

class BlockedListTest : public testing::AgentFixture {
 protected:
  BlockedListTest() { EXPECT_TRUE(state.Login("tok-s", "Ann", "Acme")); }

  // Refreshes once with this answer; returns the query the request asked with.
  std::string refreshWith(int status, std::string body, BlockedList* list = nullptr) {
    transport.answer([status, body](const platform::HttpRequest& r, auto) {
      if (r.url.ends_with("/api/client-errors")) return platform::HttpResponse{201, ""};
      return platform::HttpResponse{status, body};
    });
    (list ? *list : blockedList).refreshBlockedList(std::stop_token{}, "tok-s");
    auto syncs = transport.requestsTo("");
    auto& last = syncs.back();
    return last.url.substr(last.url.find('?'));
  }
  std::vector<std::string> blocked(std::initializer_list<std::string> names) {
    std::vector<std::string> out;
    for (auto& n : names)
      if (blockedList.isBlocked(n)) out.push_back(n);
    return out;
  }
};

TEST_F(BlockedListTest, AnswersAppliedInTurn) {
  struct Step {
    int status;
    std::string body;
    std::string askedWith;
    std::vector<std::string> blockedAfter;  // of slack.exe, zoom.exe, steam.exe
    std::int64_t versionAfter;
  };
  const Step steps[] = {
      {200,
       R"({"full":true,"version":7,"apps":[{"exe_name":" Slack.EXE\u00a0","deleted":false}]})",
       "?since_version=0",
       {"slack.exe"},
       7},
      {200,
       R"({"full":false,"version":8,"apps":[{"exe_name":"slack.exe","deleted":true}]})",
       "?since_version=7",
       {},
       8},
      // add then delete leaves out, delete then add leaves in; blanks are skipped
      {200,
       R"({"full":false,"version":9,"apps":[{"exe_name":"zoom.exe"},{"exe_name":"zoom.exe","deleted":true},)"
       R"({"exe_name":"steam.exe","deleted":true},{"exe_name":"STEAM.exe"},{"exe_name":" \t"},{"exe_name":""},null]})",
       "?since_version=8",
       {"steam.exe"},
       9},
      // nothing changes on refusals or garbage
      {304, "", "?since_version=9", {"steam.exe"}, 9},
      {500, R"({"full":true,"version":1})", "?since_version=9", {"steam.exe"}, 9},
      {200, "not json", "?since_version=9", {"steam.exe"}, 9},
      {200,
       R"({"full":true,"version":10,"apps":{"exe_name":"x"}})",
       "?since_version=9",
       {"steam.exe"},
       9},
      {200, R"({"full":true,"version":"11"})", "?since_version=9", {"steam.exe"}, 9},
      // a full answer replaces the list, also when it has no "apps"
      {200, R"({"full":true,"version":12})", "?since_version=9", {}, 12},
      {200,
       R"({"FULL":true,"Version":13,"APPS":[{"Exe_Name":"zoom.exe"}]})",
       "?since_version=12",
       {"zoom.exe"},
       13},
      // without "version" the next request asks from 0
      {200, R"({"full":false,"apps":[]})", "?since_version=13", {"zoom.exe"}, 0},
      {200, R"({"full":false,"version":13})", "?since_version=0", {"zoom.exe"}, 13},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.body);
    EXPECT_EQ(refreshWith(step.status, step.body), step.askedWith);
    EXPECT_EQ(blocked({"slack.exe", "zoom.exe", "steam.exe"}), step.blockedAfter);
    EXPECT_EQ(state.BlockedAppsVersion(), step.versionAfter);
  }
  EXPECT_THAT(logMessages(), IsEmpty());
  auto last = transport.requests().back();
  EXPECT_EQ(last.method, "GET");
  EXPECT_EQ(last.url, "https://backend.test/api/agent/sync?since_version=0");
  EXPECT_EQ(last.headers.size(), 1u);
  EXPECT_EQ(headerValue(last, "Authorization"), "Bearer tok-s");
  EXPECT_FALSE(last.body.has_value());
}

TEST_F(BlockedListTest, LookupIsExactAndFalseBeforeAnyAnswer) {
  EXPECT_FALSE(blockedList.isBlocked("slack.exe"));
  blockedList.applyBlockedListDelta(true, {{"  ÉDIT.EXE ", false}, {"C:\\x\\chrome.exe", false}});
  EXPECT_TRUE(blockedList.isBlocked("édit.exe"));
  for (std::string_view name : {"", "ÉDIT.EXE", "Édit.exe", " édit.exe", "édit", "chrome.exe"})
    EXPECT_FALSE(blockedList.isBlocked(name)) << name;
}

// The list lives in memory only: a process that starts with a stored version must still
// ask for the whole list once, or everything blocked before stays unknown.
TEST_F(BlockedListTest, FirstRefreshOfAProcessAsksFromZero) {
  state.SetBlockedAppsVersion(7);
  BlockedList restarted(backend.client, state);
  EXPECT_EQ(refreshWith(500, "", &restarted), "?since_version=0");
  EXPECT_EQ(refreshWith(200, R"({"full":true,"version":7,"apps":[{"exe_name":"slack.exe"}]})",
                        &restarted),
            "?since_version=0");
  EXPECT_TRUE(restarted.isBlocked("slack.exe"));
  EXPECT_EQ(refreshWith(200, R"({"full":false,"version":7})", &restarted), "?since_version=7");
  EXPECT_TRUE(restarted.isBlocked("slack.exe"));
}

TEST_F(BlockedListTest, TransportFailureIsReportedThenLoggedUnlessCancelled) {
  blockedList.applyBlockedListDelta(true, {{"slack.exe", false}});
  state.SetBlockedAppsVersion(4);
  transport.answer([](const platform::HttpRequest& r, auto) -> Result<platform::HttpResponse> {
    if (r.url.ends_with("/api/client-errors")) return platform::HttpResponse{201, ""};
    return Error{"timed out"};
  });
  blockedList.refreshBlockedList(std::stop_token{}, "tok-s");
  auto reports = transport.requestsTo("/api/client-errors");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(
      *reports[0].body,
      ::testing::HasSubstr(R"j("severity":"error","message":"sync request failed: timed out")j"));
  EXPECT_THAT(*reports[0].body, ::testing::EndsWith(R"j("extra":{"endpoint":"sync"}})j"));
  EXPECT_THAT(logMessages(), ElementsAre("sync: request failed: timed out"));

  std::stop_source ended;
  transport.answer([&](const platform::HttpRequest& r, std::stop_token stop) {
    ended.request_stop();
    return testing::FakeTransport::holdUntilStopped(r, stop);
  });
  blockedList.refreshBlockedList(ended.get_token(), "tok-s");
  EXPECT_EQ(transport.requestsTo("/api/client-errors").size(), 1u);
  EXPECT_EQ(logMessages().size(), 1u);
  EXPECT_TRUE(blockedList.isBlocked("slack.exe"));
  EXPECT_EQ(state.BlockedAppsVersion(), 4);
}

}  // namespace
}  // namespace quorvel::activity

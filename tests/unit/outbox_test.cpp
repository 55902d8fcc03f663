#include "activity/outbox.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <future>
#include <set>
#include <thread>
#include <tuple>

#include "agent_fixture.h"

namespace quorvel::activity {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::headerValue;
using ::testing::IsEmpty;
using ::testing::Not;

appEventItem event(std::string id, std::int64_t duration = 5, std::string title = "main.cpp") {
  return appEventItem{std::move(id),
                      "Visual Studio Code",
                      "code.exe",
                      std::move(title),
                      false,
                      "desk-7",
                      duration,
                      "2025-03-14T08:05:09Z",
                      "2025-03-14T08:05:14Z"};
}

class OutboxTest : public testing::AgentFixture {
 protected:
  OutboxTest() { EXPECT_TRUE(state.Login("tok-9", "Ann", "Acme")); }

  void answerActivities(int status, std::string body) {
    transport.answer([status, body](const platform::HttpRequest& r, auto) {
      if (r.url.ends_with("/api/client-errors")) return platform::HttpResponse{201, ""};
      return platform::HttpResponse{status, body};
    });
  }
  // The events of every upload, one list per request.
  std::vector<std::vector<appEventItem>> uploads() {
    std::vector<std::vector<appEventItem>> out;
    for (auto& r : transport.requestsTo("/api/agent/activities")) {
      auto doc = wire::decode(*r.body);
      std::vector<appEventItem> batch;
      for (auto& e : (*doc)["events"]) batch.push_back(*appEventItem::decode(e.dump()));
      out.push_back(std::move(batch));
    }
    return out;
  }
  std::stop_token running() { return generation.get_token(); }

  const state::Credentials ann{"tok-9", state::eventOwner("Acme", "Ann", "tok-9")};
  std::stop_source generation;
};

TEST(AppEventJson, EveryKeyInOrderWithSafeEscapes) {
  appEventItem item{"agent-00ff", "<A&B>", "a.exe", "x\xff\u2028y", true, "", 0, "", ""};
  EXPECT_EQ(
      item.encode(),
      R"j({"client_event_id":"agent-00ff","app_name":"\u003cA\u0026B\u003e","exe_name":"a.exe",)j"
      R"j("window_title":"x\ufffd\u2028y","violation":true,"device_name":"","duration_seconds":0,)j"
      R"j("started_at":"","ended_at":""})j");
  EXPECT_EQ(appEventPayload{}.encode(), R"({"events":[]})");

  // Keys without regard to case, null keeps the zero value, wrong types are errors.
  auto back = appEventItem::decode(
      R"({"CLIENT_EVENT_ID":"agent-1","violation":null,"duration_seconds":7})");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->ClientEventID, "agent-1");
  EXPECT_EQ(back->DurationSeconds, 7);
  EXPECT_FALSE(appEventItem::decode(R"({"duration_seconds":"7"})").ok());
  EXPECT_FALSE(appEventItem::decode("[1]").ok());

  const std::pair<std::string_view, bool> answers[] = {{R"({"ok":false,"queued":true})", true},
                                                       {R"({"Queued":true} trailing)", true},
                                                       {R"({"ok":true})", false},
                                                       {"null", false}};
  for (auto [text, queued] : answers) {
    auto r = postAppEventsResponse::decode(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(r->Queued, queued) << text;
  }
  for (std::string_view bad : {"", "not json", R"({"queued":"yes"})", "[]"})
    EXPECT_FALSE(postAppEventsResponse::decode(bad).ok()) << bad;
}

TEST_F(OutboxTest, ThirtyPendingGoOutOldestFirstAsTwentyFiveThenFiveInOneFlush) {
  for (int i = 0; i < 30; ++i) {
    outbox.enqueueAppEvent(event("agent-" + std::to_string(100 + i)), ann.owner);
    clock.advance(1s);
  }
  outbox.flushOutbox(running(), ann);
  auto sent = transport.requestsTo("/api/agent/activities");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].url, "https://backend.test/api/agent/activities");
  EXPECT_EQ(headerValue(sent[0], "Authorization"), "Bearer tok-9");
  EXPECT_EQ(headerValue(sent[0], "Content-Type"), "application/json");
  EXPECT_TRUE(sent[0].body->starts_with(R"({"events":[{"client_event_id":"agent-100",)"));
  auto batches = uploads();
  ASSERT_EQ(batches[0].size(), 25u);
  EXPECT_EQ(batches[0].front().ClientEventID, "agent-100");
  EXPECT_EQ(batches[0].back().ClientEventID, "agent-124");
  ASSERT_EQ(batches[1].size(), 5u);
  EXPECT_EQ(batches[1].front().ClientEventID, "agent-125");
  // Uploaded rows go at the start of the next flush.
  auto rows = eventRows();
  ASSERT_EQ(rows.size(), 30u);
  for (auto& r : rows) EXPECT_EQ(r.synced, 1);

  outbox.flushOutbox(running(), ann);
  EXPECT_EQ(uploads().size(), 2u) << "nothing pending, no request";
  EXPECT_THAT(eventRows(), IsEmpty());
  EXPECT_THAT(logMessages(), IsEmpty());
}

TEST_F(OutboxTest, StoredRowCarriesThePayloadAndAStoredTime) {
  clock.set(Time::fromUnix(1741939510, 123400000, 3600));
  outbox.enqueueAppEvent(event("agent-a"), ann.owner);
  auto rows = eventRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].clientEventID, "agent-a");
  EXPECT_EQ(rows[0].payload, event("agent-a").encode());
  EXPECT_EQ(rows[0].createdAt, "2025-03-14T08:05:10.1234Z");
  EXPECT_EQ(rows[0].synced, 0);
  auto type = db.run([](storage::Connection& c) -> Result<std::string> {
    auto s = c.prepare("SELECT event_type FROM events");
    (void)s->step();
    return s->columnText(0);
  });
  EXPECT_EQ(*type, "app_activity");
}

TEST_F(OutboxTest, AnswersThatDoNotStoreTheBatchCountOneFailedAttempt) {
  struct Case {
    int status;
    std::string body;
    std::string logLine;
  };
  const Case cases[] = {
      {200, R"({"ok":true,"queued":true})",
       "outbox: server queued batch for retry instead of storing it — keeping local copy"},
      {500, "oops", "outbox: server returned HTTP 500"},
      {200, "", "outbox: decoding response failed: "},
      {200, "<html>", "outbox: decoding response failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logLine + " " + c.body);
    ASSERT_TRUE(
        db.run([](storage::Connection& conn) { return conn.exec("DELETE FROM events"); }).ok());
    answerActivities(c.status, c.body);
    outbox.enqueueAppEvent(event("agent-x"), ann.owner);
    clock.set(Time::fromUnix(1741939600, 500000000, 3600));
    auto before = logMessages().size();
    outbox.flushOutbox(running(), ann);
    outbox.flushOutbox(running(), ann);
    auto rows = eventRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].synced, 0);
    EXPECT_EQ(rows[0].attempts, 2);
    EXPECT_EQ(rows[0].lastAttemptAt, "2025-03-14T08:06:40.5Z");
    auto msgs = logMessages();
    ASSERT_EQ(msgs.size(), before + 2);
    EXPECT_THAT(msgs.back(), ::testing::StartsWith(c.logLine));
  }
  EXPECT_THAT(transport.requestsTo("/api/client-errors"), IsEmpty());

  // Whatever "ok" says, a stored batch is stored.
  answerActivities(200, R"({"ok":false,"queued":false})");
  outbox.flushOutbox(running(), ann);
  EXPECT_EQ(eventRows()[0].synced, 1);
}

TEST_F(OutboxTest, TransportFailureIsReportedWithTheBatchSizeThenLogged) {
  transport.answer([](const platform::HttpRequest& r, auto) -> Result<platform::HttpResponse> {
    if (r.url.ends_with("/api/client-errors")) return platform::HttpResponse{201, ""};
    return Error{"connection refused"};
  });
  outbox.enqueueAppEvent(event("agent-1"), ann.owner);
  outbox.enqueueAppEvent(event("agent-2"), ann.owner);
  outbox.flushOutbox(running(), ann);
  auto reports = transport.requestsTo("/api/client-errors");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(
      *reports[0].body,
      HasSubstr(
          R"j("severity":"error","message":"outbox flush request failed: connection refused")j"));
  EXPECT_THAT(*reports[0].body,
              HasSubstr(R"j("extra":{"batch_size":2,"endpoint":"activities"}})j"));
  EXPECT_THAT(logMessages(), ElementsAre("outbox: request failed: connection refused"));
  for (auto& r : eventRows()) EXPECT_EQ(r.attempts, 1);
}

TEST_F(OutboxTest, UnreadablePayloadIsDroppedAndTheRestOfTheBatchGoes) {
  outbox.enqueueAppEvent(event("agent-1"), ann.owner);
  outbox.enqueueAppEvent(event("agent-bad"), ann.owner);
  outbox.enqueueAppEvent(event("agent-3"), ann.owner);
  ASSERT_TRUE(db.run([](storage::Connection& c) {
                  return c.exec(
                      "UPDATE events SET payload = '{\"client_event_id\": oops' "
                      "WHERE client_event_id = 'agent-bad'");
                }).ok());
  outbox.flushOutbox(running(), ann);
  auto batches = uploads();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].size(), 2u);
  EXPECT_EQ(batches[0][0], event("agent-1"));
  EXPECT_EQ(batches[0][1], event("agent-3"));
  auto msgs = logMessages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_THAT(msgs[0], ::testing::StartsWith("outbox: dropping unreadable event agent-bad: "));
  auto rows = eventRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0].clientEventID, "agent-bad");
  EXPECT_NE(rows[1].clientEventID, "agent-bad");
}

TEST_F(OutboxTest, CancelledGenerationStoresItsEventAndSendsNothing) {
  generation.request_stop();
  outbox.enqueueAppEvent(event("agent-final"), ann.owner);
  outbox.flushOutbox(running(), ann);
  EXPECT_THAT(transport.requests(), IsEmpty());
  ASSERT_EQ(eventRows().size(), 1u);
  EXPECT_EQ(eventRows()[0].synced, 0);
  // Stopped on purpose: nothing failed, and the log says nothing.
  EXPECT_THAT(logMessages(), IsEmpty());

  // The next generation sends it.
  outbox.flushOutbox(std::stop_token{}, {"tok-next", ann.owner});
  ASSERT_EQ(uploads().size(), 1u);
  EXPECT_EQ(uploads()[0][0].ClientEventID, "agent-final");
  EXPECT_EQ(headerValue(transport.requests()[0], "Authorization"), "Bearer tok-next");
}

TEST_F(OutboxTest, StopWhileAStepWaitsForTheDatabaseIsQuietButARealFailureIsLogged) {
  outbox.enqueueAppEvent(event("agent-1"), ann.owner);
  // Another task holds the connection when the generation ends.
  std::promise<void> holding, release;
  std::thread holder([&] {
    (void)db.run([&](storage::Connection&) -> Result<void> {
      holding.set_value();
      release.get_future().wait();
      return {};
    });
  });
  holding.get_future().wait();
  std::thread flush([&] { outbox.flushOutbox(running(), ann); });
  // Nothing shows a task waiting for the connection: the flush is given time to get there.
  // Once the stop is requested, that step is cancelled whenever the connection comes free.
  std::this_thread::sleep_for(50ms);
  generation.request_stop();
  release.set_value();
  flush.join();
  holder.join();
  EXPECT_THAT(logMessages(), IsEmpty());
  EXPECT_THAT(transport.requests(), IsEmpty());

  ASSERT_TRUE(db.run([](storage::Connection& c) { return c.exec("DROP TABLE events"); }));
  outbox.flushOutbox(std::stop_token{}, ann);
  EXPECT_THAT(logMessages(),
              ::testing::IsSupersetOf({"outbox: cleanup failed: no such table: events",
                                       "outbox: query failed: no such table: events"}));
}

TEST_F(OutboxTest, RequestCancelledInFlightCountsAFailedAttemptQuietly) {
  transport.answer([this](const platform::HttpRequest& r, std::stop_token stop) {
    generation.request_stop();
    return testing::FakeTransport::holdUntilStopped(r, stop);
  });
  outbox.enqueueAppEvent(event("agent-1"), ann.owner);
  outbox.flushOutbox(running(), ann);
  EXPECT_EQ(eventRows()[0].attempts, 1);
  EXPECT_THAT(logMessages(), IsEmpty());
  EXPECT_THAT(transport.requestsTo("/api/client-errors"), IsEmpty());
}

// A segment's interim and final events share one identifier: the final one must reach
// the backend in every order of events and uploads.
TEST_F(OutboxTest, LaterEventOfASegmentReplacesAnUploadedInterimOne) {
  outbox.enqueueAppEvent(event("agent-seg", 60, "interim"), ann.owner);
  outbox.flushOutbox(running(), ann);
  auto before = eventRows().at(0);
  ASSERT_EQ(before.synced, 1);

  clock.advance(30s);
  outbox.enqueueAppEvent(event("agent-seg", 90, "final"), ann.owner);
  auto after = eventRows();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].synced, 0);
  EXPECT_EQ(after[0].id, before.id);
  EXPECT_EQ(after[0].createdAt, before.createdAt);
  EXPECT_EQ(after[0].payload, event("agent-seg", 90, "final").encode());

  outbox.flushOutbox(running(), ann);
  auto batches = uploads();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1], std::vector<appEventItem>{event("agent-seg", 90, "final")});

  // The same values again change nothing and send nothing.
  outbox.enqueueAppEvent(event("agent-seg", 90, "final"), ann.owner);
  EXPECT_EQ(eventRows().at(0).synced, 1);
}

TEST_F(OutboxTest, OnlyTheFinalValuesGoOutWhenTheInterimOneIsStillPending) {
  answerActivities(503, "");
  outbox.enqueueAppEvent(event("agent-seg", 60, "interim"), ann.owner);
  outbox.flushOutbox(running(), ann);
  ASSERT_EQ(eventRows().at(0).attempts, 1);

  outbox.enqueueAppEvent(event("agent-seg", 95, "final"), ann.owner);
  EXPECT_EQ(eventRows().at(0).attempts, 1) << "the failed attempt stays counted";
  answerActivities(200, R"({"ok":true})");
  outbox.flushOutbox(running(), ann);
  auto batches = uploads();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1], std::vector<appEventItem>{event("agent-seg", 95, "final")});
  EXPECT_EQ(eventRows().at(0).synced, 1);
}

TEST_F(OutboxTest, PayloadReplacedDuringTheUploadStaysPending) {
  bool once = true;
  transport.answer([&](const platform::HttpRequest&, auto) {
    // The tracker of the next generation stores the segment's final event meanwhile.
    if (std::exchange(once, false))
      outbox.enqueueAppEvent(event("agent-seg", 61, "final"), ann.owner);
    return platform::HttpResponse{200, R"({"ok":true})"};
  });
  outbox.enqueueAppEvent(event("agent-seg", 60, "interim"), ann.owner);
  outbox.flushOutbox(running(), ann);
  // Still pending after the first upload, so the same flush sends the final values.
  auto batches = uploads();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0][0].WindowTitle, "interim");
  EXPECT_EQ(batches[1][0].WindowTitle, "final");
  auto rows = eventRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].synced, 1);
  EXPECT_EQ(rows[0].payload, event("agent-seg", 61, "final").encode());
}

TEST_F(OutboxTest, ClosedDatabaseLosesTheEventWithALogLine) {
  db.Close();
  outbox.enqueueAppEvent(event("agent-late"), ann.owner);
  EXPECT_THAT(logMessages(), ElementsAre("outbox: cannot store events: database is closed"));
}

// The connection refusing every write stands for a full disk.
class RefusingWritesTest : public OutboxTest {
 protected:
  void refuseWrites(bool on) {
    ASSERT_TRUE(db.run([on](storage::Connection& c) {
                    return c.exec(on ? "PRAGMA query_only = ON" : "PRAGMA query_only = OFF");
                  }).ok());
  }
  // Every uploaded identifier, in order, with repeats.
  std::vector<std::string> uploadedIDs() {
    std::vector<std::string> out;
    for (auto& batch : uploads())
      for (auto& e : batch) out.push_back(e.ClientEventID);
    return out;
  }
  static constexpr char kRefused[] = "attempt to write a readonly database";
};

// The database stops taking writes while the backend stores a batch, and events go on
// being made. Nothing goes out twice, nothing is lost, and the log has one line for each
// kind of failure and one for each recovery.
TEST_F(RefusingWritesTest, EventsAndMarksWaitInMemoryUntilTheDatabaseTakesWritesAgain) {
  bool first = true;
  transport.answer([&](const platform::HttpRequest&, auto) {
    if (std::exchange(first, false)) refuseWrites(true);
    return platform::HttpResponse{200, R"({"ok":true})"};
  });
  outbox.enqueueAppEvent(event("agent-1"), ann.owner);
  outbox.enqueueAppEvent(event("agent-2"), ann.owner);
  outbox.flushOutbox(running(), ann);
  ASSERT_EQ(uploadedIDs(), (std::vector<std::string>{"agent-1", "agent-2"}));
  EXPECT_THAT(outbox.loadPending(running(), ann.owner).ids, IsEmpty())
      << "uploaded rows are not read for another upload";

  // A segment stored at every sample, a second one, and timer flushes meanwhile.
  for (int sample = 1; sample <= 4; ++sample) {
    clock.advance(5s);
    outbox.enqueueAppEvent(event("agent-3", 5 * sample, "sample " + std::to_string(sample)),
                           ann.owner);
    outbox.flushOutbox(running(), ann);
  }
  clock.advance(5s);
  outbox.enqueueAppEvent(event("agent-4"), ann.owner);
  outbox.flushOutbox(running(), ann);
  EXPECT_EQ(uploads().size(), 1u) << "nothing goes out while marks cannot be written";
  EXPECT_EQ(eventRows().size(), 2u);

  refuseWrites(false);
  clock.advance(5s);
  outbox.enqueueAppEvent(event("agent-5"), ann.owner);
  outbox.flushOutbox(running(), ann);
  EXPECT_EQ(uploadedIDs(),
            (std::vector<std::string>{"agent-1", "agent-2", "agent-3", "agent-4", "agent-5"}));
  EXPECT_EQ(uploads().back()[0], event("agent-3", 20, "sample 4")) << "the latest values";
  auto rows = eventRows();
  ASSERT_EQ(rows.size(), 3u) << "the first two deleted as uploaded";
  for (auto& r : rows) EXPECT_EQ(r.synced, 1);
  const auto inHistory = history.recorded(ann.owner);
  ASSERT_TRUE(inHistory.ok());
  std::vector<std::string> recorded;
  for (auto& r : *inHistory) recorded.push_back(r.clientEventID);
  EXPECT_THAT(recorded, ::testing::UnorderedElementsAre("agent-1", "agent-2", "agent-3", "agent-4",
                                                        "agent-5"));
  EXPECT_THAT(logMessages(),
              ElementsAre(std::string("outbox: cannot mark uploaded events: ") + kRefused,
                          std::string("outbox: cannot store events: ") + kRefused,
                          "outbox: storing events again", "outbox: marking uploaded events again"));
}

// A restart before the database took the marks: the rows are still there and go out
// again under the same identifiers, which the backend recognises.
TEST_F(RefusingWritesTest, UnmarkedRowsGoOutAgainAfterARestart) {
  bool first = true;
  transport.answer([&](const platform::HttpRequest&, auto) {
    if (std::exchange(first, false)) refuseWrites(true);
    return platform::HttpResponse{200, R"({"ok":true})"};
  });
  outbox.enqueueAppEvent(event("agent-1"), ann.owner);
  outbox.flushOutbox(running(), ann);
  refuseWrites(false);
  Outbox afterRestart(db, backend.client, backend.reporter, clock, log, history);
  afterRestart.flushOutbox(running(), ann);
  EXPECT_EQ(uploadedIDs(), (std::vector<std::string>{"agent-1", "agent-1"}));
  EXPECT_EQ(eventRows().at(0).synced, 1);
}

TEST_F(RefusingWritesTest, PastItsLimitMemoryCountsTheEventsItLoses) {
  refuseWrites(true);
  for (std::size_t i = 0; i < kMaxUnstoredEvents + 3; ++i)
    outbox.enqueueAppEvent(event("agent-" + std::to_string(i)), ann.owner);
  // One already waiting is still replaced.
  outbox.enqueueAppEvent(event("agent-0", 50, "later"), ann.owner);
  refuseWrites(false);
  outbox.flushOutbox(running(), ann);
  EXPECT_EQ(eventRows().size(), kMaxUnstoredEvents);
  EXPECT_EQ(eventRows().front().payload, event("agent-0", 50, "later").encode());
  EXPECT_THAT(logMessages(),
              ElementsAre(std::string("outbox: cannot store events: ") + kRefused,
                          "outbox: 1000 events wait for the database to take writes; later ones "
                          "are lost until it does",
                          "outbox: storing events again",
                          "outbox: 3 events were lost while the database took no writes"));
}

// The backend refuses one malformed event with 422: halving the batch finds it, it alone
// is dropped (reported by identifier and status, never by content), and everything else,
// the next batch included, goes out in the same flush.
TEST_F(OutboxTest, RefusedEventCostsOnlyItself) {
  transport.answer([](const platform::HttpRequest& r, auto) {
    if (r.url.ends_with("/api/client-errors")) return platform::HttpResponse{201, ""};
    if (r.body->find("agent-107") != std::string::npos)
      return platform::HttpResponse{422, "bad title"};
    return platform::HttpResponse{200, R"({"ok":true})"};
  });
  for (int i = 0; i < 30; ++i) {
    outbox.enqueueAppEvent(
        event("agent-" + std::to_string(100 + i), 5, i == 7 ? "secret plan" : "t"), ann.owner);
    clock.advance(1s);
  }
  outbox.flushOutbox(running(), ann);

  std::set<std::string> stored;
  for (auto& batch : uploads())
    if (std::none_of(batch.begin(), batch.end(),
                     [](auto& e) { return e.ClientEventID == "agent-107"; }))
      for (auto& e : batch) stored.insert(e.ClientEventID);
  EXPECT_EQ(stored.size(), 29u);
  EXPECT_LE(uploads().size(), 12u) << "halving, not one request per row";
  auto rows = eventRows();
  EXPECT_EQ(rows.size(), 29u);
  for (auto& r : rows) {
    EXPECT_NE(r.clientEventID, "agent-107");
    EXPECT_EQ(r.synced, 1);
  }
  EXPECT_THAT(logMessages(),
              ::testing::Contains("outbox: backend rejected event agent-107 (HTTP 422) — dropped"));
  auto reports = transport.requestsTo("/api/client-errors");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(*reports[0].body, HasSubstr(R"("client_event_id":"agent-107")"));
  EXPECT_THAT(*reports[0].body, HasSubstr(R"("status":422)"));
  EXPECT_THAT(*reports[0].body, Not(HasSubstr("secret plan")));

  // Later events are not held up.
  outbox.enqueueAppEvent(event("agent-later"), ann.owner);
  outbox.flushOutbox(running(), ann);
  EXPECT_EQ(uploads().back(), std::vector<appEventItem>{event("agent-later")});
}

// Which answers split a batch, which only wait for the next timer, which wait longer.
TEST_F(OutboxTest, AnswersDecideBetweenSplittingWaitingAndRetrying) {
  struct Case {
    int status;  // 0: no answer at all
    std::string retryAfter;
    int requests;                // made by one timer flush of three rows
    bool eventFlushSends;        // whether a segment's end may upload right after
    std::chrono::seconds quiet;  // how long timers send nothing
  };
  const Case cases[] = {
      {400, "", 5, true, 0s},  // halved down to single rows, all dropped
      {401, "", 1, true, 0s},  // the heartbeat signs out; nothing split
      {408, "", 1, false, 0s},
      {429, "120", 1, false, 120s},
      {503, "100000", 1, false, 600s},  // never longer than ten minutes
      {503, "Wed, 21 Oct 2026 07:28:00 GMT", 1, false, 0s},
      {500, "", 1, false, 0s},
      {0, "", 1, false, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ASSERT_TRUE(
        db.run([](storage::Connection& conn) { return conn.exec("DELETE FROM events"); }).ok());
    clock.advance(1h);  // past any earlier Retry-After
    answerActivities(200, R"({"ok":true})");
    outbox.enqueueAppEvent(event("agent-ok"), ann.owner);
    outbox.flushOutbox(running(), ann);  // the backend was healthy before

    transport.answer([&c](const platform::HttpRequest& r, auto) -> Result<platform::HttpResponse> {
      if (r.url.ends_with("/api/client-errors")) return platform::HttpResponse{201, ""};
      if (c.status == 0) return Error{"connection refused"};
      return platform::HttpResponse{c.status, "", c.retryAfter};
    });
    for (auto id : {"agent-1", "agent-2", "agent-3"}) outbox.enqueueAppEvent(event(id), ann.owner);
    auto before = transport.requestsTo("/activities").size();
    outbox.flushOutbox(running(), ann);
    EXPECT_EQ(transport.requestsTo("/activities").size() - before,
              static_cast<std::size_t>(c.requests));

    before = transport.requestsTo("/activities").size();
    outbox.enqueueAppEvent(event("agent-4"), ann.owner);
    outbox.flushOutbox(running(), ann, FlushTrigger::Event);
    EXPECT_EQ(transport.requestsTo("/activities").size() - before, c.eventFlushSends ? 1u : 0u);

    outbox.enqueueAppEvent(event("agent-5"), ann.owner);
    before = transport.requestsTo("/activities").size();
    if (c.quiet > 0s) {
      clock.advance(c.quiet - 1s);
      outbox.flushOutbox(running(), ann);
      EXPECT_EQ(transport.requestsTo("/activities").size(), before) << "Retry-After honoured";
      clock.advance(1s);
    }
    outbox.flushOutbox(running(), ann);
    EXPECT_GT(transport.requestsTo("/activities").size(), before) << "a timer tries again";
  }
}

TEST_F(OutboxTest, BacklogDrainsManyBatchesPerFlushWithinItsLimits) {
  struct Case {
    std::chrono::milliseconds perRequest;
    std::size_t requests;
  } cases[] = {{0ms, 20}, {1500ms, 7}};  // at most 20 batches, and no new one after 10 s
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requests);
    ASSERT_TRUE(
        db.run([](storage::Connection& conn) { return conn.exec("DELETE FROM events"); }).ok());
    transport.answer([this, &c](const platform::HttpRequest&, auto) {
      clock.advance(c.perRequest);
      return platform::HttpResponse{200, R"({"ok":true})"};
    });
    for (int i = 0; i < 600; ++i)
      outbox.enqueueAppEvent(event("agent-" + std::to_string(i)), ann.owner);
    auto before = uploads().size();
    outbox.flushOutbox(running(), ann);
    EXPECT_EQ(uploads().size() - before, c.requests);
    EXPECT_EQ(uploads().back().size(), 25u);
  }
}

// Each person's events go out under their own sign-in only.
TEST_F(OutboxTest, EventsGoOutOnlyUnderTheSignInThatMadeThem) {
  ASSERT_TRUE(db.run([](storage::Connection& c) {
                  return c.exec(
                      "INSERT INTO events (client_event_id, event_type, payload, created_at) "
                      "VALUES ('agent-old', 'app_activity', '{\"client_event_id\":\"agent-old\"}', "
                      "'2025-03-14T08:00:00Z')");
                }).ok());
  for (int i = 0; i < 30; ++i)
    outbox.enqueueAppEvent(event("agent-a" + std::to_string(i)), ann.owner);
  const state::Credentials bob{"tok-b", state::eventOwner("Other Org", "Bob", "tok-b")};
  outbox.enqueueAppEvent(event("agent-b"), bob.owner);

  outbox.flushOutbox(running(), bob);
  std::vector<std::string> asBob;
  for (auto& batch : uploads())
    for (auto& e : batch) asBob.push_back(e.ClientEventID);
  EXPECT_THAT(asBob, ::testing::UnorderedElementsAre("agent-old", "agent-b"))
      << "an earlier version's row goes with the first sign-in";

  // Ann again, with a fresh token: her rows arrive under it.
  outbox.flushOutbox(running(), {"tok-9b", state::eventOwner("Acme", "Ann", "tok-9b")});
  auto sent = transport.requestsTo("/activities");
  ASSERT_EQ(sent.size(), 3u);
  for (std::size_t i = 1; i < sent.size(); ++i) {
    EXPECT_EQ(headerValue(sent[i], "Authorization"), "Bearer tok-9b");
    EXPECT_THAT(*sent[i].body, Not(HasSubstr("agent-b")));
  }
  EXPECT_EQ(uploads()[1].size() + uploads()[2].size(), 30u);
}

TEST_F(OutboxTest, AnotherSignInsEventsAreDeletedAfterThirtyDays) {
  outbox.enqueueAppEvent(event("agent-a1"), ann.owner);
  clock.advance(24h);
  outbox.enqueueAppEvent(event("agent-a2"), ann.owner);
  const state::Credentials bob{"tok-b", state::eventOwner("", "", "tok-b")};
  EXPECT_NE(bob.owner, state::eventOwner("", "", "tok-9"));
  clock.advance(24h * 29 + 1s);
  outbox.flushOutbox(running(), bob);
  outbox.flushOutbox(running(), bob);
  auto rows = eventRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].clientEventID, "agent-a2");
  EXPECT_THAT(logMessages(),
              ElementsAre("outbox: deleted 1 events of an earlier sign-in older than 30 days"));
  EXPECT_THAT(transport.requests(), IsEmpty());
}

// What left the outbox stays in view for a week after its end, under the sign-in it went
// out with; nothing of it goes out again and the log says no more than before.
TEST_F(OutboxTest, SentAndRefusedEventsAreKeptInTheHistoryForAWeek) {
  transport.answer([](const platform::HttpRequest& r, auto) {
    if (r.url.ends_with("/api/client-errors")) return platform::HttpResponse{201, ""};
    if (r.body->find("agent-2") != std::string::npos) return platform::HttpResponse{422, ""};
    return platform::HttpResponse{200, R"({"ok":true})"};
  });
  outbox.enqueueAppEvent(event("agent-1"), ann.owner);
  outbox.enqueueAppEvent(event("agent-2", 5, "refused"), ann.owner);
  outbox.enqueueAppEvent(event("agent-3"), "");  // stored by an earlier version
  outbox.enqueueAppEvent(event("agent-b"), state::eventOwner("Other", "Bob", "t"));
  const Time sentAt = clock.now();
  outbox.flushOutbox(running(), ann);
  clock.advance(60s);
  outbox.flushOutbox(running(), ann);
  const auto requests = transport.requests().size();

  auto rows = history.recorded(ann.owner);
  ASSERT_TRUE(rows.ok());
  std::vector<std::tuple<std::string, std::string, storage::Fate, std::string, int>> got;
  for (auto& r : *rows) got.emplace_back(r.clientEventID, r.payload, r.fate, r.at, r.httpStatus);
  std::sort(got.begin(), got.end());
  const std::string at = formatStored(sentAt);
  EXPECT_EQ(got, (decltype(got){
                     {"agent-1", event("agent-1").encode(), storage::Fate::Sent, at, 0},
                     {"agent-2", event("agent-2", 5, "refused").encode(), storage::Fate::Dropped,
                      at, 422},
                     {"agent-3", event("agent-3").encode(), storage::Fate::Sent, at, 0}}));
  EXPECT_THAT(*history.recorded(state::eventOwner("Other", "Bob", "t")), IsEmpty());
  EXPECT_EQ(eventRows().size(), 1u) << "only Bob's row is left in the outbox";
  EXPECT_THAT(logMessages(), ::testing::Each(::testing::StartsWith("outbox: ")));
  EXPECT_THAT(logMessages(),
              ::testing::Contains("outbox: backend rejected event agent-2 (HTTP 422) — dropped"));

  // The events ended at 08:05:14Z: a week later to the second they are still there.
  const std::int64_t ended = 1741939514;
  clock.set(Time::fromUnix(ended + 7 * 86400, 0, 3600));
  outbox.flushOutbox(running(), ann);
  EXPECT_EQ(history.recorded(ann.owner)->size(), 3u);
  clock.advance(1s);
  outbox.flushOutbox(running(), ann);
  auto left = db.run([](storage::Connection& c) -> Result<std::int64_t> {
    auto s = c.prepare("SELECT count(*) FROM history");
    if (!s) return s.error();
    if (auto r = s->step(); !r) return r.error();
    return s->columnInt(0);
  });
  EXPECT_EQ(*left, 0);
  EXPECT_EQ(transport.requests().size(), requests) << "nothing of the history goes out again";
}

}  // namespace
}  // namespace quorvel::activity

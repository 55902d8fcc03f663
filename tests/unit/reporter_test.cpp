#include "backend/reporter.h"
#include "core/version.h"

#include <gmock/gmock.h>

#include <thread>

#include "agent_fixture.h"

namespace quorvel::backend {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeTransport;
using ::testing::IsEmpty;

TEST(ClientErrorPayload, KeysInOrderAndOptionalOnesLeftOut) {
  clientErrorPayload p{"error", "a<b>&c", "", "", "desk", "2025-03-14T08:05:09Z", {}};
  EXPECT_EQ(
      p.encode(),
      R"j({"source":"agent","severity":"error","message":"a\u003cb\u003e\u0026c",)j"
      R"j("device_name":"desk","client_version":")j" QUORVEL_VERSION_TEXT R"j(","occurred_at":"2025-03-14T08:05:09Z"})j");
  p.Stack = "at main";
  p.Extra = {{"endpoint", std::string("activities")},
             {"batch_size", std::int64_t{25}},
             {"recovered", true}};
  EXPECT_EQ(p.encode(),
            R"j({"source":"agent","severity":"error","message":"a\u003cb\u003e\u0026c",)j"
            R"j("stack":"at main","device_name":"desk","client_version":")j" QUORVEL_VERSION_TEXT R"j(",)j"
            R"j("occurred_at":"2025-03-14T08:05:09Z",)j"
            R"j("extra":{"batch_size":25,"endpoint":"activities","recovered":true}})j");
}

class ReporterTest : public testing::AgentFixture {
 protected:
  std::string onlyReportBody() {
    auto sent = transport.requestsTo("/api/client-errors");
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? "" : *sent[0].body;
  }
};

TEST_F(ReporterTest, NothingIsSentWithoutASignedInUser) {
  backend.reporter.ReportClientError("error", "boom");
  EXPECT_THAT(transport.requests(), IsEmpty());
  EXPECT_THAT(logMessages(), IsEmpty());
}

TEST_F(ReporterTest, ReportCarriesTheStoredTokenDeviceAndWholeSecondUtcTime) {
  ASSERT_TRUE(state.Login("tok", "", ""));
  backend.reporter.ReportClientError("warning", "agent token rejected (401)");
  auto sent = transport.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].url, "https://backend.test/api/client-errors");
  EXPECT_EQ(testing::headerValue(sent[0], "Authorization"), "Bearer tok");
  EXPECT_EQ(testing::headerValue(sent[0], "Content-Type"), "application/json");
  // The fake clock stands at 09:05:09.123456789+01:00.
  EXPECT_EQ(
      *sent[0].body,
      R"j({"source":"agent","severity":"warning","message":"agent token rejected (401)",)j"
      R"j("device_name":"desk-7","client_version":")j" QUORVEL_VERSION_TEXT R"j(","occurred_at":"2025-03-14T08:05:09Z"})j");
}

TEST_F(ReporterTest, MessageAndStackAreCutByBytes) {
  ASSERT_TRUE(state.Login("tok", "", ""));
  struct Case {
    std::size_t messageBytes, stackBytes, sentMessage, sentStack;
  };
  for (auto c : {Case{600, 70000, 512, 65535}, Case{512, 65535, 512, 65535}, Case{3, 0, 3, 0}}) {
    FakeTransport fresh;
    Backend b(fresh, testing::kBaseUrl, state, probe, clock, log);
    b.reporter.ReportClientError("error", std::string(c.messageBytes, 'm'),
                                 std::string(c.stackBytes, 's'));
    auto body = *fresh.requests().at(0).body;
    EXPECT_NE(body.find("\"message\":\"" + std::string(c.sentMessage, 'm') + "\""),
              std::string::npos);
    if (c.sentStack) {
      EXPECT_NE(body.find("\"stack\":\"" + std::string(c.sentStack, 's') + "\""),
                std::string::npos);
    } else {
      EXPECT_EQ(body.find("\"stack\""), std::string::npos);
    }
  }
}

// The deadline travels with the request: the transport ends the exchange there, and no
// timer of the report's own waits beside it.
TEST_F(ReporterTest, UnreachableBackendCostsAtMostTheDeadlineAndOneLine) {
  ASSERT_TRUE(state.Login("tok", "", ""));
  transport.answer(FakeTransport::holdUntilStopped);
  auto t0 = std::chrono::steady_clock::now();
  backend.reporter.ReportClientError("error", "x");
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
  ASSERT_EQ(transport.requests().size(), 1u);
  EXPECT_EQ(transport.requests()[0].limit, 300ms);
  EXPECT_THAT(logMessages(),
              ElementsAre("client-error: report failed: deadline of 300 ms exceeded"));

  // Five seconds unless told otherwise; a failure of another kind is told as it is.
  FakeTransport unreachable;
  unreachable.answer([](auto&, auto) -> Result<platform::HttpResponse> {
    return Error::network("connection refused");
  });
  Backend b(unreachable, testing::kBaseUrl, state, probe, clock, log);
  b.reporter.ReportClientError("error", "y");
  ASSERT_EQ(unreachable.requests().size(), 1u);
  EXPECT_EQ(unreachable.requests()[0].limit, 5s);
  EXPECT_EQ(logMessages().back(), "client-error: report failed: connection refused");
}

// A generation's report goes with its token, or not at all once it has ended; waiting
// for the answer ends with the generation too, so quitting never waits for a report.
TEST_F(ReporterTest, AGenerationsReportEndsWithIt) {
  ASSERT_TRUE(state.Login("tok-now", "", ""));
  std::stop_source ended;
  ended.request_stop();
  backend.reporter.ReportClientError(ended.get_token(), "tok-old", "error", "late");
  EXPECT_THAT(transport.requests(), IsEmpty());

  std::stop_source running;
  backend.reporter.ReportClientError(running.get_token(), "tok-gen", "error", "x");
  ASSERT_EQ(transport.requests().size(), 1u);
  EXPECT_EQ(testing::headerValue(transport.requests()[0], "Authorization"), "Bearer tok-gen");

  transport.answer(FakeTransport::holdUntilStopped);
  Channel channel(transport, testing::kBaseUrl);
  ErrorReporter patient(channel, state, probe, clock, log, 10s);
  // The generation ends while the report waits for its answer.
  std::jthread ender([&] {
    EXPECT_TRUE(transport.waitForRequests(2));
    running.request_stop();
  });
  auto t0 = std::chrono::steady_clock::now();
  patient.ReportClientError(running.get_token(), "tok-gen", "error", "y");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_THAT(logMessages(), IsEmpty()) << "the generation's end is nobody's business";
}

TEST_F(ReporterTest, PanicReportsTextValuesAndOtherwiseSaysRecovered) {
  ASSERT_TRUE(state.Login("tok", "", ""));
  const std::pair<std::exception_ptr, std::string> cases[] = {
      {std::make_exception_ptr(std::string("disk on fire")), "disk on fire"},
      {std::make_exception_ptr("plain text"), "plain text"},
      {std::make_exception_ptr(std::runtime_error("typed")), "panic recovered"},
      {std::make_exception_ptr(42), "panic recovered"},
  };
  for (const auto& [fault, message] : cases) {
    FakeTransport fresh;
    Backend b(fresh, testing::kBaseUrl, state, probe, clock, log);
    b.reporter.ReportPanic(fault);
    auto body = *fresh.requests().at(0).body;
    EXPECT_NE(body.find(R"j("severity":"crash","message":")j" + message + "\""), std::string::npos)
        << body;
    EXPECT_NE(body.find(R"j("extra":{"recovered":true})j"), std::string::npos) << body;
  }
  FakeTransport none;
  Backend quiet(none, testing::kBaseUrl, state, probe, clock, log);
  quiet.reporter.ReportPanic(nullptr);
  EXPECT_THAT(none.requests(), IsEmpty());
}

}  // namespace
}  // namespace quorvel::backend

#include "backend/answers.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::backend {
namespace {

using namespace std::chrono_literals;
using platform::HttpResponse;

Result<HttpResponse> status(int code, std::string retryAfter = {}) {
  return HttpResponse{code, "body", std::move(retryAfter)};
}

TEST(BackendAnswers, EveryAnswerAndFailureHasOneOutcome) {
  struct Case {
    Result<HttpResponse> answer;
    Outcome outcome;
    int status;
    std::optional<std::chrono::seconds> retryAfter = std::nullopt;
  };
  const Case cases[] = {
      {status(200), Outcome::Success, 200},
      {status(204), Outcome::Success, 204},
      {status(101), Outcome::Success, 101},
      {status(299, "30"), Outcome::Success, 299},
      // Never followed, so never taken.
      {status(301), Outcome::Refused, 301},
      {status(302, "30"), Outcome::Refused, 302},
      {status(400), Outcome::Refused, 400},
      {status(403), Outcome::Refused, 403},
      {status(422, "30"), Outcome::Refused, 422},
      {status(499), Outcome::Refused, 499},
      {status(401, "30"), Outcome::SignOut, 401},
      {status(408, "30"), Outcome::RetryLater, 408},
      {status(429, "120"), Outcome::RetryLater, 429, 120s},
      {status(429, " 7 "), Outcome::RetryLater, 429, 7s},
      {status(429), Outcome::RetryLater, 429},
      {status(503, "100000"), Outcome::RetryLater, 503, 600s},
      {status(503, "0"), Outcome::RetryLater, 503, 0s},
      // Only whole seconds count.
      {status(503, "Wed, 21 Oct 2026 07:28:00 GMT"), Outcome::RetryLater, 503},
      {status(503, "1234567890"), Outcome::RetryLater, 503},
      {status(503, "-5"), Outcome::RetryLater, 503},
      {status(503, "5.5"), Outcome::RetryLater, 503},
      {status(500, "30"), Outcome::RetryLater, 500},
      {status(502), Outcome::RetryLater, 502},
      {status(600), Outcome::RetryLater, 600},
      // No answer, whatever the reason: a proxy's refusal is not the backend's.
      {Error::network("connection refused"), Outcome::RetryLater, 0},
      {Error::timedOut("timed out"), Outcome::RetryLater, 0},
      {Error::cancellation(), Outcome::RetryLater, 0},
      {Error::refused(407, "the proxy refused the tunnel"), Outcome::RetryLater, 0},
      {Error{"no token to send"}, Outcome::RetryLater, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer ? std::to_string(c.answer->status) + " " + c.answer->retryAfter
                          : c.answer.error().message);
    const Verdict v = classify(c.answer);
    EXPECT_EQ(v.outcome, c.outcome);
    EXPECT_EQ(v.status, c.status);
    EXPECT_EQ(v.retryAfter, c.retryAfter);
  }
}

}  // namespace
}  // namespace quorvel::backend

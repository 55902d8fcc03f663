#pragma once

// What an answer of the backend means, the same for every call: a feature reads the
// verdict and says only what it does with it.

#include <chrono>
#include <optional>

#include "core/result.h"
#include "platform/http_transport.h"

namespace quorvel::backend {

enum class Outcome {
  Success,     // below 300
  SignOut,     // 401: the token is no longer taken
  RetryLater,  // no answer, 408, 429 or 5xx: the backend cannot take it now
  Refused,     // 3xx (never followed) and any other 4xx: this request will not be taken
};

struct Verdict {
  Outcome outcome;
  int status = 0;  // 0: no answer came
  // From a Retry-After in whole seconds on a 429 or 503, at most kMaxRetryAfter.
  std::optional<std::chrono::seconds> retryAfter;
};

// The longest Retry-After honoured.
inline constexpr std::chrono::seconds kMaxRetryAfter{600};

// Any failure of the exchange, a stop included, is no answer: whether its own stop caused
// it is for the caller to know.
Verdict classify(const Result<platform::HttpResponse>& answer);

}  // namespace quorvel::backend

#include "backend/answers.h"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>

#include "core/unicode.h"

namespace quorvel::backend {
namespace {

struct Rule {
  int from, to;  // statuses, both included
  Outcome outcome;
  bool honoursRetryAfter;
};

// The first rule that holds the status decides.
constexpr Rule kRules[] = {
    {std::numeric_limits<int>::min(), 299, Outcome::Success, false},
    {300, 399, Outcome::Refused, false},
    {401, 401, Outcome::SignOut, false},
    {408, 408, Outcome::RetryLater, false},
    {429, 429, Outcome::RetryLater, true},
    {400, 499, Outcome::Refused, false},
    {503, 503, Outcome::RetryLater, true},
    {500, std::numeric_limits<int>::max(), Outcome::RetryLater, false},
};

// Whole seconds, the only form honoured; nothing for a date or anything else.
std::optional<std::chrono::seconds> retryAfterSeconds(std::string_view text) {
  text = unicode::trimSpace(text);
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != text.npos)
    return std::nullopt;
  return std::min(std::chrono::seconds(std::stoll(std::string(text))), kMaxRetryAfter);
}

}  // namespace

Verdict classify(const Result<platform::HttpResponse>& answer) {
  if (!answer) return {Outcome::RetryLater, 0, std::nullopt};
  const int status = answer->status;
  const Rule& rule = *std::find_if(std::begin(kRules), std::end(kRules), [status](const Rule& r) {
    return status >= r.from && status <= r.to;
  });
  Verdict verdict{rule.outcome, status, std::nullopt};
  if (rule.honoursRetryAfter) verdict.retryAfter = retryAfterSeconds(answer->retryAfter);
  return verdict;
}

}  // namespace quorvel::backend

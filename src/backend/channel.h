#pragma once

// The request to the backend made, checked and exchanged, and nothing more: no failure
// is reported or logged here, so the error reporter sends through it as every call does.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/http_transport.h"

namespace quorvel::backend {

class Channel {
 public:
  Channel(platform::HttpTransport& transport, std::string baseUrl);

  // A request that cannot go out as it is (no token, or a token that would break its
  // header) fails here, and nothing is sent.
  Result<platform::HttpRequest> prepare(std::string_view token, std::string_view method,
                                        std::string_view pathAndQuery,
                                        std::optional<std::string> body = std::nullopt) const;
  // One exchange of a prepared request; any status is an answer.
  Result<platform::HttpResponse> send(const platform::HttpRequest& request,
                                      std::stop_token stop) const;

  // Both in one. With `limit`, the exchange ends by then at the latest.
  Result<platform::HttpResponse> exchange(
      std::stop_token stop, std::string_view token, std::string_view method,
      std::string_view pathAndQuery, std::optional<std::string> body = std::nullopt,
      std::optional<std::chrono::milliseconds> limit = std::nullopt) const;

 private:
  platform::HttpTransport& transport_;
  const std::string baseUrl_;
};

}  // namespace quorvel::backend

#include "backend/channel.h"

#include "backend/endpoints.h"

namespace quorvel::backend {

Channel::Channel(platform::HttpTransport& transport, std::string baseUrl)
    : transport_(transport), baseUrl_(std::move(baseUrl)) {}

Result<platform::HttpRequest> Channel::prepare(std::string_view token, std::string_view method,
                                               std::string_view pathAndQuery,
                                               std::optional<std::string> body) const {
  if (token.empty()) return Error{"no token to send"};
  auto request = makeRequest(method, baseUrl_, pathAndQuery, token, std::move(body));
  if (!platform::isSendable(request)) return Error{"the token cannot be sent in a request header"};
  return request;
}

Result<platform::HttpResponse> Channel::send(const platform::HttpRequest& request,
                                             std::stop_token stop) const {
  return transport_.send(request, std::move(stop));
}

Result<platform::HttpResponse> Channel::exchange(
    std::stop_token stop, std::string_view token, std::string_view method,
    std::string_view pathAndQuery, std::optional<std::string> body,
    std::optional<std::chrono::milliseconds> limit) const {
  auto request = prepare(token, method, pathAndQuery, std::move(body));
  if (!request) return request.error();
  request->limit = limit;
  return send(*request, std::move(stop));
}

}  // namespace quorvel::backend

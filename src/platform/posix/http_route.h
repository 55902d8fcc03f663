#pragma once

// Where a request to the backend goes: the URL taken apart, and the proxy the environment
// names for it, read as the usual command-line tools read it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quorvel::platform {

struct HttpEndpoint {
  bool tls = false;
  std::string host;  // a name or an address; an IPv6 address without its brackets
  std::uint16_t port = 0;

  // host[:port] as a Host header or a CONNECT target says it: brackets around IPv6, the
  // port only when it is not the scheme's own.
  std::string authority() const;
  bool operator==(const HttpEndpoint&) const = default;
};

struct HttpTarget {
  HttpEndpoint origin;
  std::string pathAndQuery;  // "/" when the URL has no path
};

// http:// and https:// URLs only; no user information, no fragment.
Result<HttpTarget> parseHttpUrl(std::string_view url);

struct HttpProxy {
  HttpEndpoint at;            // always spoken to in plain HTTP
  std::string authorization;  // a Proxy-Authorization value, empty without credentials
};

// The proxy settings of the process's environment, read once.
class ProxySettings {
 public:
  using Lookup = std::function<const char*(const char*)>;
  explicit ProxySettings(const Lookup& getenv);

  // The proxy for `origin`, nullopt to go direct; an Error when the setting cannot be used
  // (a proxy scheme other than http), so a request never silently bypasses it.
  Result<std::optional<HttpProxy>> proxyFor(const HttpEndpoint& origin) const;

 private:
  bool bypassed(const std::string& host) const;

  std::string http_, https_, noProxy_;
};

}  // namespace quorvel::platform

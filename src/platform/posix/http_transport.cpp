#include "platform/http_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace quorvel::platform {
namespace {

struct Body {
  std::string text;
  bool cut = false;  // more came than the limit
};

// Keeps the body up to the limit; beyond it, ends the transfer (curl reports a write error).
std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* out) {
  auto* body = static_cast<Body*>(out);
  std::size_t n = size * count;
  std::size_t room = kResponseBodyLimit - body->text.size();
  body->text.append(data, std::min(n, room));
  if (n <= room) return n;
  body->cut = true;
  return 0;
}

// Owners for the C handles, so every way out releases them.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Header names are ASCII tokens: comparing with the 0x20 bit set is enough.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  return true;
}

bool hasHeader(const HttpRequest& request, std::string_view name) {
  for (const auto& h : request.headers)
    if (sameName(h.name, name)) return true;
  return false;
}

// Keeps the value of the answer's Retry-After header line, if one comes.
std::size_t readHeaderLine(char* data, std::size_t size, std::size_t count, void* out) {
  std::string_view line(data, size * count);
  const auto colon = line.find(':');
  if (colon != line.npos && sameName(line.substr(0, colon), "Retry-After")) {
    line.remove_prefix(colon + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    *static_cast<std::string*>(out) = std::string(line);
  }
  return size * count;
}

// A multi handle holds the connections its transfers leave open, the easy handle its TLS
// sessions: kept together between requests, they carry the connection to the next one.
struct Channel {
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<CURLM, MultiDeleter> multi;
};

// Requests overlap rarely (a heartbeat during an upload); more channels than this are not
// kept once their request is done.
constexpr std::size_t kKeptChannels = 2;

class CurlTransport final : public HttpTransport {
 public:
  explicit CurlTransport(std::chrono::milliseconds limit) : limit_(limit) {}

  Result<HttpResponse> send(const HttpRequest& request, std::stop_token stop) override {
    const std::string what = request.method + " \"" + request.url + "\": ";
    if (stop.stop_requested()) return Error::cancellation(what + "request cancelled");
    if (!isSendable(request)) return Error{what + "invalid method or header field"};

    Channel channel = takeChannel();
    if (!channel.easy || !channel.multi) return Error{what + "cannot create a request"};
    auto result = exchange(channel, request, stop, what);
    giveBack(std::move(channel));
    return result;
  }

 private:
  Channel takeChannel() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        Channel c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
    }
    // Only the first request pays for the library's set-up.
    static std::once_flag initialised;
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    return Channel{std::unique_ptr<CURL, EasyDeleter>(curl_easy_init()),
                   std::unique_ptr<CURLM, MultiDeleter>(curl_multi_init())};
  }

  void giveBack(Channel c) {
    // The last request's options (pointers into its call among them) go; its connection
    // and TLS session stay.
    curl_easy_reset(c.easy.get());
    std::lock_guard lock(mu_);
    if (idle_.size() < kKeptChannels) idle_.push_back(std::move(c));
  }

  Result<HttpResponse> exchange(Channel& channel, const HttpRequest& request, std::stop_token stop,
                                const std::string& what) {
    CURL* e = channel.easy.get();

    // curl adds "Accept: */*" on its own, a form content type to a bare POST, and
    // "Expect: 100-continue" to large bodies; an empty value switches each off, so
    // only the caller's headers and what HTTP needs (Host, Content-Length) go out.
    curl_slist* raw = nullptr;
    auto add = [&raw](const std::string& line) {
      curl_slist* next = curl_slist_append(raw, line.c_str());
      if (next) raw = next;
      return next != nullptr;
    };
    bool listOk = add("Accept:") && add("Expect:");
    if (!hasHeader(request, "Content-Type")) listOk = listOk && add("Content-Type:");
    for (const auto& h : request.headers) {
      // "Name;" is curl's spelling of a header sent with an empty value.
      listOk = listOk && add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    std::unique_ptr<curl_slist, ListDeleter> headers(raw);
    if (!listOk) return Error{what + "cannot create a request"};

    Body body;
    std::string retryAfter;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit_.count()));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, readHeaderLine);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &retryAfter);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer);
    if (request.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (request.body || request.method == "POST") {
      // A POST without a body still says "Content-Length: 0".
      std::size_t size = request.body ? request.body->size() : 0;
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body ? request.body->data() : "");
    }
    bool plain = request.method == "POST" || request.method == "HEAD" ||
                 (request.method == "GET" && !request.body);
    if (!plain) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());

    CURLM* m = channel.multi.get();
    if (curl_multi_add_handle(m, e) != CURLM_OK) return Error{what + "cannot start the request"};

    // The stop wakes the poll below at once instead of at its next timeout.
    std::atomic<bool> stopped{false};
    std::stop_callback onStop(stop, [&stopped, m] {
      stopped = true;
      curl_multi_wakeup(m);
    });

    Result<HttpResponse> result = Error{what + "request ended without an answer"};
    for (;;) {
      // Right before curl may write (more of) the request: a stopped exchange sends nothing.
      if (stopped) {
        result = Error::cancellation(what + "request cancelled");
        break;
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        result = Error{what + curl_multi_strerror(mc)};
        break;
      }
      if (running == 0) {
        int left = 0;
        CURLcode code = CURLE_OK;
        bool finished = false;
        while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
          if (msg->msg == CURLMSG_DONE) {
            code = msg->data.result;
            finished = true;
          }
        }
        if (finished && (code == CURLE_OK || (code == CURLE_WRITE_ERROR && body.cut))) {
          long status = 0;
          curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
          result =
              HttpResponse{static_cast<int>(status), std::move(body.text), std::move(retryAfter)};
        } else if (finished) {
          result = Error{what + (errorBuffer[0] ? errorBuffer : curl_easy_strerror(code))};
        }
        break;
      }
      mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        result = Error{what + curl_multi_strerror(mc)};
        break;
      }
    }
    // Unfinished (stopped, failed, cut short), the transfer's connection is closed here.
    curl_multi_remove_handle(m, e);
    return result;
  }

  std::chrono::milliseconds limit_;
  std::mutex mu_;
  std::vector<Channel> idle_;
};

}  // namespace

std::unique_ptr<HttpTransport> makeHttpTransport(std::chrono::milliseconds exchangeLimit) {
  return std::make_unique<CurlTransport>(exchangeLimit);
}

}  // namespace quorvel::platform

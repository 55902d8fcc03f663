#include "platform/posix/tls.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <csignal>
#include <ctime>
#include <map>
#include <mutex>

namespace quorvel::platform {
namespace {

// Only the headers are used at build time; every call goes through this table, filled
// from the library when the first https request needs it.
struct OpenSsl {
  decltype(&::TLS_client_method) TLS_client_method;
  decltype(&::SSL_CTX_new) SSL_CTX_new;
  decltype(&::SSL_CTX_set_default_verify_paths) SSL_CTX_set_default_verify_paths;
  decltype(&::SSL_CTX_set_verify) SSL_CTX_set_verify;
  decltype(&::SSL_CTX_ctrl) SSL_CTX_ctrl;
  decltype(&::SSL_CTX_set_options) SSL_CTX_set_options;
  decltype(&::SSL_new) SSL_new;
  decltype(&::SSL_free) SSL_free;
  decltype(&::SSL_set_fd) SSL_set_fd;
  decltype(&::SSL_ctrl) SSL_ctrl;
  decltype(&::SSL_set1_host) SSL_set1_host;
  decltype(&::SSL_get0_param) SSL_get0_param;
  decltype(&::X509_VERIFY_PARAM_set1_ip_asc) X509_VERIFY_PARAM_set1_ip_asc;
  decltype(&::SSL_connect) SSL_connect;
  decltype(&::SSL_read) SSL_read;
  decltype(&::SSL_write) SSL_write;
  decltype(&::SSL_get_error) SSL_get_error;
  decltype(&::SSL_get_verify_result) SSL_get_verify_result;
  decltype(&::X509_verify_cert_error_string) X509_verify_cert_error_string;
  decltype(&::ERR_get_error) ERR_get_error;
  decltype(&::ERR_error_string_n) ERR_error_string_n;
  decltype(&::ERR_clear_error) ERR_clear_error;
  decltype(&::SSL_get1_session) SSL_get1_session;
  decltype(&::SSL_set_session) SSL_set_session;
  decltype(&::SSL_SESSION_free) SSL_SESSION_free;

  SSL_CTX* context = nullptr;
  // The last session of each server, to resume on its next connection.
  std::mutex sessionsMu;
  std::map<std::string, SSL_SESSION*> sessions;
};

template <typename F>
bool resolve(void* library, const char* name, F& slot) {
  slot = reinterpret_cast<F>(::dlsym(library, name));
  return slot != nullptr;
}

std::string openSslError(const OpenSsl& ssl, const char* fallback) {
  unsigned long code = ssl.ERR_get_error();
  if (code == 0) return fallback;
  char text[256];
  ssl.ERR_error_string_n(code, text, sizeof text);
  return text;
}

Result<OpenSsl*> load() {
  // Never destroyed: OpenSSL may have cleaned up after itself by the time statics go.
  static OpenSsl& ssl = *new OpenSsl;
  static std::string failure;
  static std::once_flag once;
  std::call_once(once, [] {
    // Never closed: the table points into it for the rest of the process.
    void* library = ::dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      const char* why = ::dlerror();
      failure = std::string("TLS unavailable: ") + (why ? why : "libssl.so.3 not found");
      return;
    }
    bool all =
        resolve(library, "TLS_client_method", ssl.TLS_client_method) &&
        resolve(library, "SSL_CTX_new", ssl.SSL_CTX_new) &&
        resolve(library, "SSL_CTX_set_default_verify_paths",
                ssl.SSL_CTX_set_default_verify_paths) &&
        resolve(library, "SSL_CTX_set_verify", ssl.SSL_CTX_set_verify) &&
        resolve(library, "SSL_CTX_ctrl", ssl.SSL_CTX_ctrl) &&
        resolve(library, "SSL_CTX_set_options", ssl.SSL_CTX_set_options) &&
        resolve(library, "SSL_new", ssl.SSL_new) && resolve(library, "SSL_free", ssl.SSL_free) &&
        resolve(library, "SSL_set_fd", ssl.SSL_set_fd) &&
        resolve(library, "SSL_ctrl", ssl.SSL_ctrl) &&
        resolve(library, "SSL_set1_host", ssl.SSL_set1_host) &&
        resolve(library, "SSL_get0_param", ssl.SSL_get0_param) &&
        resolve(library, "X509_VERIFY_PARAM_set1_ip_asc", ssl.X509_VERIFY_PARAM_set1_ip_asc) &&
        resolve(library, "SSL_connect", ssl.SSL_connect) &&
        resolve(library, "SSL_read", ssl.SSL_read) &&
        resolve(library, "SSL_write", ssl.SSL_write) &&
        resolve(library, "SSL_get_error", ssl.SSL_get_error) &&
        resolve(library, "SSL_get_verify_result", ssl.SSL_get_verify_result) &&
        resolve(library, "X509_verify_cert_error_string", ssl.X509_verify_cert_error_string) &&
        resolve(library, "ERR_get_error", ssl.ERR_get_error) &&
        resolve(library, "ERR_error_string_n", ssl.ERR_error_string_n) &&
        resolve(library, "ERR_clear_error", ssl.ERR_clear_error) &&
        resolve(library, "SSL_get1_session", ssl.SSL_get1_session) &&
        resolve(library, "SSL_set_session", ssl.SSL_set_session) &&
        resolve(library, "SSL_SESSION_free", ssl.SSL_SESSION_free);
    if (!all) {
      failure = "TLS unavailable: libssl.so.3 lacks a needed function";
      return;
    }
    SSL_CTX* context = ssl.SSL_CTX_new(ssl.TLS_client_method());
    if (!context) {
      failure = "TLS unavailable: " + openSslError(ssl, "no context");
      return;
    }
    // The system's store; SSL_CERT_FILE and SSL_CERT_DIR can point elsewhere.
    ssl.SSL_CTX_set_default_verify_paths(context);
    ssl.SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    ssl.SSL_CTX_ctrl(context, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
    // An answer whose end is the connection's end often comes without a closing alert.
    ssl.SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    ssl.context = context;
  });
  if (!ssl.context) return Error{failure};
  return &ssl;
}

// A peer that has gone away would end the process with SIGPIPE when OpenSSL writes to its
// socket: held for the call, and one that came is taken back before it is let through.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &before_);
  }
  ~SigpipeHeld() {
    if (!sigismember(&before_, SIGPIPE)) {
      sigset_t pending;
      if (::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
        const timespec now{0, 0};
        ::sigtimedwait(&pipe_, nullptr, &now);
      }
      ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    }
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

 private:
  sigset_t pipe_, before_;
};

}  // namespace

struct TlsConnection::State {
  OpenSsl* ssl = nullptr;
  SSL* connection = nullptr;
  std::string server;  // host:port, the key of its kept session

  // What a call that returned `rc` asks for next.
  IoStep step(int rc, const char* what) {
    if (rc > 0) return IoStep{IoStep::done, static_cast<std::size_t>(rc), {}};
    switch (ssl->SSL_get_error(connection, rc)) {
      case SSL_ERROR_WANT_READ:
        return IoStep{IoStep::wantRead, 0, {}};
      case SSL_ERROR_WANT_WRITE:
        return IoStep{IoStep::wantWrite, 0, {}};
      case SSL_ERROR_ZERO_RETURN:
        return IoStep{IoStep::closed, 0, {}};
      case SSL_ERROR_SYSCALL:
        if (ssl->ERR_get_error() == 0) return IoStep{IoStep::closed, 0, {}};
        return IoStep{IoStep::failed, 0, std::string(what) + ": connection broken"};
      default: {
        long verdict = ssl->SSL_get_verify_result(connection);
        if (verdict != X509_V_OK) {
          return IoStep{IoStep::failed, 0,
                        std::string("server certificate not accepted: ") +
                            ssl->X509_verify_cert_error_string(verdict)};
        }
        return IoStep{IoStep::failed, 0, std::string(what) + ": " + openSslError(*ssl, "failed")};
      }
    }
  }
};

TlsConnection::TlsConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}

TlsConnection::~TlsConnection() {
  if (state_->connection) state_->ssl->SSL_free(state_->connection);
}

Result<std::unique_ptr<TlsConnection>> TlsConnection::open(int fd, const std::string& host,
                                                           std::uint16_t port) {
  auto ssl = load();
  if (!ssl) return ssl.error();
  auto state = std::make_unique<State>();
  state->ssl = *ssl;
  state->server = host + ":" + std::to_string(port);
  OpenSsl& s = **ssl;
  s.ERR_clear_error();
  state->connection = s.SSL_new(s.context);
  if (!state->connection) return Error{"TLS: " + openSslError(s, "cannot create a connection")};
  std::unique_ptr<TlsConnection> tls(new TlsConnection(std::move(state)));
  SSL* c = tls->state_->connection;
  s.SSL_set_fd(c, fd);

  in6_addr any;
  const bool address = ::inet_pton(AF_INET, host.c_str(), &any) == 1 ||
                       ::inet_pton(AF_INET6, host.c_str(), &any) == 1;
  bool named;
  if (address) {
    // A certificate for an address names it as such; no server name goes out for one.
    named = s.X509_VERIFY_PARAM_set1_ip_asc(s.SSL_get0_param(c), host.c_str()) == 1;
  } else {
    named = s.SSL_set1_host(c, host.c_str()) == 1 &&
            s.SSL_ctrl(c, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                       const_cast<char*>(host.c_str())) == 1;
  }
  if (!named) return Error{"TLS: cannot set the server's name"};

  std::lock_guard lock(s.sessionsMu);
  if (auto kept = s.sessions.find(tls->state_->server); kept != s.sessions.end())
    s.SSL_set_session(c, kept->second);
  return tls;
}

IoStep TlsConnection::handshake() {
  SigpipeHeld held;
  state_->ssl->ERR_clear_error();
  return state_->step(state_->ssl->SSL_connect(state_->connection), "TLS handshake");
}

IoStep TlsConnection::read(char* data, std::size_t size) {
  SigpipeHeld held;
  state_->ssl->ERR_clear_error();
  int rc = state_->ssl->SSL_read(state_->connection, data, static_cast<int>(size));
  return state_->step(rc, "TLS read");
}

IoStep TlsConnection::write(const char* data, std::size_t size) {
  SigpipeHeld held;
  state_->ssl->ERR_clear_error();
  int rc = state_->ssl->SSL_write(state_->connection, data, static_cast<int>(size));
  return state_->step(rc, "TLS write");
}

void TlsConnection::keepSession() {
  OpenSsl& s = *state_->ssl;
  SSL_SESSION* session = s.SSL_get1_session(state_->connection);
  if (!session) return;
  std::lock_guard lock(s.sessionsMu);
  SSL_SESSION*& slot = s.sessions[state_->server];
  if (slot) s.SSL_SESSION_free(slot);
  slot = session;
}

}  // namespace quorvel::platform

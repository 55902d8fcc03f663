#include "platform/secret.h"
#include "platform/posix/scoped_fd.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/base64.h"
#include "platform/posix/eintr.h"
#include "platform/system.h"

namespace quorvel::platform {

namespace {

using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

Result<std::string> keyDir(const std::string& folder) {
  if (auto xdg = getEnv("XDG_CONFIG_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/')
    return joinPath(*xdg, folder);
  auto home = getEnv("HOME");
  if (!home || home->empty()) return Error{"neither $XDG_CONFIG_HOME nor $HOME are defined"};
  return joinPath(joinPath(*home, ".config"), folder);
}

bool writeAll(int fd, const unsigned char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = retryOnEintr([&] { return ::write(fd, p, n); });
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The key in `path`; nullopt when the file does not exist.
Result<std::optional<Key>> readKey(const std::string& path) {
  const ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<Key>();
    return Error{errnoText("open " + path)};
  }
  Key key;
  unsigned char extra;
  std::size_t got = 0;
  ssize_t n = 0;
  while (got < key.size() &&
         (n = retryOnEintr([&] { return ::read(fd.get(), key.data() + got, key.size() - got); })) != 0) {
    if (n < 0) break;
    got += static_cast<std::size_t>(n);
  }
  const bool longer = n >= 0 && ::read(fd.get(), &extra, 1) > 0;
  if (n < 0) return Error{errnoText("read " + path)};
  if (got != key.size() || longer) {
    sodium_memzero(key.data(), key.size());
    return Error{"token key " + path + " is damaged"};
  }
  return std::optional<Key>(key);
}

// Writes a fresh key under a name of its own and links it into place, so a reader
// never sees a half-written key, and of two processes that race the first one wins.
Result<void> createKey(const std::string& dir, const std::string& path) {
  if (auto r = createDirectories(dir); !r) return r;
  Key key;
  randombytes_buf(key.data(), key.size());
  std::array<unsigned char, 8> salt;
  randombytes_buf(salt.data(), salt.size());
  std::string tmp = path + ".tmp-" + std::to_string(::getpid()) + "-";
  for (unsigned char b : salt) tmp += "0123456789abcdef"[b & 0xF];
  const ScopedFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return Error{errnoText("create " + tmp)};
  const bool written = writeAll(fd.get(), key.data(), key.size()) && ::fsync(fd.get()) == 0;
  sodium_memzero(key.data(), key.size());
  Result<void> out;
  if (!written)
    out = Error{errnoText("write " + tmp)};
  else if (::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST)
    out = Error{errnoText("link " + path)};
  ::unlink(tmp.c_str());
  return out;
}

class SecretboxProtector final : public SecretProtector {
 public:
  explicit SecretboxProtector(std::string folder)
      : sodiumReady_(sodium_init() >= 0), folder_(std::move(folder)) {}
  ~SecretboxProtector() override {
    if (key_) sodium_memzero(key_->data(), key_->size());
  }

  Result<std::string> protect(std::string_view secret) override {
    auto key = loadKey(true);
    if (!key) return key.error();
    std::string box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + secret.size(), '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(box.data());
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
                          nonce, (*key)->data());
    return std::string(kSecretboxMarker) + base64::encode(box);
  }

  Result<std::string> unprotect(std::string_view stored) override {
    if (!stored.starts_with(kSecretboxMarker)) return Error{"not a protected value"};
    auto box = base64::decode(stored.substr(kSecretboxMarker.size()));
    if (!box || box->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
      return Error{"protected value is malformed"};
    auto key = loadKey(false);
    if (!key) return key.error();
    const auto* nonce = reinterpret_cast<const unsigned char*>(box->data());
    const auto* cipher = nonce + crypto_secretbox_NONCEBYTES;
    const std::size_t cipherLen = box->size() - crypto_secretbox_NONCEBYTES;
    std::string secret(cipherLen - crypto_secretbox_MACBYTES, '\0');
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(secret.data()), cipher,
                                   cipherLen, nonce, (*key)->data()) != 0)
      return Error{"protected value does not open with this user's key"};
    return secret;
  }

 private:
  Result<Key*> loadKey(bool create) {
    std::lock_guard lock(mu_);
    if (!sodiumReady_) return Error{"libsodium failed to initialise"};
    if (key_) return &*key_;
    auto dir = keyDir(folder_);
    if (!dir) return dir.error();
    const std::string path = joinPath(*dir, "token.key");
    auto found = readKey(path);
    if (!found) return found.error();
    if (!*found) {
      if (!create) return Error{"no token key at " + path};
      if (auto r = createKey(*dir, path); !r) return r.error();
      found = readKey(path);
      if (!found) return found.error();
      if (!*found) return Error{"token key " + path + " vanished"};
    }
    key_ = **found;
    return &*key_;
  }

  const bool sodiumReady_;
  const std::string folder_;
  std::mutex mu_;
  std::optional<Key> key_;
};

}  // namespace

std::unique_ptr<SecretProtector> userSecretProtector(std::string_view folder) {
  return std::make_unique<SecretboxProtector>(std::string(folder));
}

}  // namespace quorvel::platform

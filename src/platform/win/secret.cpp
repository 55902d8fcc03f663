#include "platform/secret.h"

#include <windows.h>
#include <wincrypt.h>

#include "core/base64.h"
#include "platform/win/wide.h"

namespace quorvel::platform {

namespace {

class DpapiProtector final : public SecretProtector {
 public:
  Result<std::string> protect(std::string_view secret) override {
    DATA_BLOB in{static_cast<DWORD>(secret.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(secret.data()))};
    DATA_BLOB out{};
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
      return Error{"CryptProtectData: " + win::errorText(GetLastError())};
    std::string text = std::string(kDpapiMarker) +
                       base64::encode(std::string_view(reinterpret_cast<char*>(out.pbData), out.cbData));
    LocalFree(out.pbData);
    return text;
  }

  Result<std::string> unprotect(std::string_view stored) override {
    if (!stored.starts_with(kDpapiMarker)) return Error{"not a protected value"};
    auto blob = base64::decode(stored.substr(kDpapiMarker.size()));
    if (!blob) return Error{"protected value is malformed"};
    DATA_BLOB in{static_cast<DWORD>(blob->size()), reinterpret_cast<BYTE*>(blob->data())};
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out))
      return Error{"CryptUnprotectData: " + win::errorText(GetLastError())};
    std::string secret(reinterpret_cast<char*>(out.pbData), out.cbData);
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return secret;
  }
};

}  // namespace

// DPAPI's key is the user's own: nothing to keep apart per folder.
std::unique_ptr<SecretProtector> userSecretProtector(std::string_view) {
  return std::make_unique<DpapiProtector>();
}

}  // namespace quorvel::platform

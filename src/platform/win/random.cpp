#include "platform/random.h"

#include <windows.h>

#include <bcrypt.h>

#include <climits>

namespace quorvel::platform {

bool secureRandom(void* out, std::size_t size) {
  if (size > ULONG_MAX) return false;
  return BCRYPT_SUCCESS(BCryptGenRandom(nullptr, static_cast<PUCHAR>(out),
                                        static_cast<ULONG>(size),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

}  // namespace quorvel::platform

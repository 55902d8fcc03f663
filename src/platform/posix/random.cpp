#include "platform/random.h"

#include <unistd.h>

#include <algorithm>

namespace quorvel::platform {

bool secureRandom(void* out, std::size_t size) {
  // getentropy hands out at most 256 bytes a call, never a short read.
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    const std::size_t chunk = std::min<std::size_t>(size, 256);
    if (::getentropy(p, chunk) != 0) return false;
    p += chunk;
    size -= chunk;
  }
  return true;
}

}  // namespace quorvel::platform

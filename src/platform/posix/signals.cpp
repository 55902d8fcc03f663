#include "platform/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel::platform {

namespace {
int wakePipe[2] = {-1, -1};

extern "C" void onStopSignal(int) {
  int saved = errno;
  char b = 1;
  [[maybe_unused]] auto n = ::write(wakePipe[1], &b, 1);
  errno = saved;
}
}  // namespace

void listenForStopSignals() {
  // Without the pipe the signals keep their default action and end the process.
  if (wakePipe[0] >= 0 || ::pipe2(wakePipe, O_CLOEXEC) != 0) return;
  struct sigaction sa{};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

void waitForSignal() {
  listenForStopSignals();
  if (wakePipe[0] < 0) {
    for (;;) ::pause();
  }
  char b;
  while (::read(wakePipe[0], &b, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace quorvel::platform

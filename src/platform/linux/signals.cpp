#include "platform/signals.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>

#include "platform/posix/eintr.h"

namespace quorvel::platform {

namespace {
int signalFd = -1;

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void listenForStopSignals() {
  if (signalFd >= 0) return;
  // Held in every thread and read from a descriptor: no handler ever interrupts a task,
  // and a thread that is busy or asleep elsewhere never holds a stop back.
  const sigset_t set = stopSignals();
  const int fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  // Without the descriptor the signals keep their default action and end the process.
  if (fd < 0) return;
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signalFd = fd;
}

void waitForSignal() {
  listenForStopSignals();
  if (signalFd < 0) {
    for (;;) ::pause();
  }
  signalfd_siginfo info;
  retryOnEintr([&] { return ::read(signalFd, &info, sizeof info); });
}

}  // namespace quorvel::platform

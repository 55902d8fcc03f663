#include "platform/signals.h"

#include <windows.h>

namespace quorvel::platform {

namespace {
HANDLE stopEvent = nullptr;

BOOL WINAPI onConsoleControl(DWORD type) {
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || type == CTRL_CLOSE_EVENT) {
    SetEvent(stopEvent);
    return TRUE;
  }
  return FALSE;
}
}  // namespace

void listenForStopSignals() {
  if (stopEvent) return;
  stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

void waitForSignal() {
  listenForStopSignals();
  WaitForSingleObject(stopEvent, INFINITE);
}

}  // namespace quorvel::platform

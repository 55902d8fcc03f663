#pragma once

// The backend as the rest of the agent uses it, made in one step: the channel every
// request goes through, the error reporter that sends through it, and the client whose
// failures that reporter tells of.

#include <chrono>
#include <string>

#include "backend/channel.h"
#include "backend/client.h"
#include "backend/reporter.h"
#include "core/clock.h"
#include "runtime/logger.h"
#include "platform/desktop_probe.h"
#include "platform/http_transport.h"
#include "storage/state_store.h"

namespace quorvel::backend {

struct Backend {
  Backend(platform::HttpTransport& transport, std::string baseUrl, const state::Store& state,
          const platform::DesktopProbe& probe, const Clock& clock, Logger& log,
          std::chrono::milliseconds reportDeadline = kReportDeadline)
      : channel(transport, std::move(baseUrl)),
        reporter(channel, state, probe, clock, log, reportDeadline),
        client(channel, reporter, log) {}
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // In this order: each is made from the ones above it.
  Channel channel;
  ErrorReporter reporter;
  Client client;
};

}  // namespace quorvel::backend

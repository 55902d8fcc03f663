#pragma once

// The agent's process-wide pieces wired together over fakes of the platform, in a
// temporary data folder: what most behaviour tests need.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "backend/reporter.h"
#include "core/logger.h"
#include "fakes.h"
#include "presence/heartbeat.h"
#include "storage/database.h"
#include "storage/state_store.h"
#include "temp_dir.h"

namespace quorvel::testing {

inline constexpr char kBaseUrl[] = "https://backend.test";

class AgentFixture : public ::testing::Test {
 protected:
  AgentFixture()
      : db((dir.path() / "agent.db").string()),
        state(db, protector, clock, log, (dir.path() / "agent-state.json").string()),
        reporter(transport, state, probe, clock, log, kBaseUrl, std::chrono::milliseconds(300)),
        heartbeat(transport, state, probe, reporter, log, kBaseUrl) {
    log.open((dir.path() / "agent.log").string());
    state.Load();
  }

  // The log's messages, without date and time.
  std::vector<std::string> logMessages() const {
    std::ifstream in(dir.path() / "agent.log", std::ios::binary);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(27));
    return out;
  }

  TempDir dir;
  Logger log;
  FakeProtector protector;
  FakeClock clock;
  FakeTransport transport;
  FakeProbe probe;
  storage::Database db;
  state::Store state;
  backend::ErrorReporter reporter;
  heartbeat::Heartbeat heartbeat;
};

}  // namespace quorvel::testing

#pragma once

// The agent's process-wide pieces wired together over fakes of the platform, in a
// temporary data folder: what most behaviour tests need.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "activity/blocked_list.h"
#include "activity/outbox.h"
#include "backend/backend.h"
#include "runtime/logger.h"
#include "fakes.h"
#include "presence/heartbeat.h"
#include "session/session.h"
#include "storage/database.h"
#include "storage/history.h"
#include "storage/state_store.h"
#include "temp_dir.h"

namespace quorvel::testing {

inline constexpr char kBaseUrl[] = "https://backend.test";

class AgentFixture : public ::testing::Test {
 protected:
  // Error reports end after `reportDeadline`.
  explicit AgentFixture(std::chrono::milliseconds reportDeadline = std::chrono::milliseconds(300))
      : db((dir.path() / "agent.db").string()),
        state(db, protector, clock, log, (dir.path() / "agent-state.json").string()),
        backend(transport, kBaseUrl, state, probe, clock, log, reportDeadline),
        heartbeat(backend.client, state, probe, backend.reporter, log, jitter),
        history(db, clock, log),
        outbox(db, backend.client, backend.reporter, clock, log, history),
        blockedList(backend.client, state),
        session(state, heartbeat, blockedList, backend.reporter, log) {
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

  // The outbox's rows, oldest first.
  struct EventRow {
    std::int64_t id;
    std::string clientEventID, payload, createdAt;
    std::int64_t synced, attempts;
    std::string lastAttemptAt;
  };
  std::vector<EventRow> eventRows() {
    auto rows = db.run([](storage::Connection& c) -> Result<std::vector<EventRow>> {
      auto s = c.prepare(
          "SELECT id, client_event_id, payload, created_at, synced, attempts, last_attempt_at "
          "FROM events ORDER BY id");
      if (!s) return s.error();
      std::vector<EventRow> out;
      while (true) {
        auto more = s->step();
        if (!more) return more.error();
        if (!*more) return out;
        out.push_back({s->columnInt(0), s->columnText(1), s->columnText(2), s->columnText(3),
                       s->columnInt(4), s->columnInt(5), s->columnText(6)});
      }
    });
    EXPECT_TRUE(rows.ok());
    return rows ? *rows : std::vector<EventRow>{};
  }

  TempDir dir;
  Logger log;
  FakeProtector protector;
  FakeClock clock;
  FakeTransport transport;
  FakeProbe probe;
  FixedJitter jitter;
  storage::Database db;
  state::Store state;
  backend::Backend backend;
  heartbeat::Heartbeat heartbeat;
  storage::History history;
  activity::Outbox outbox;
  activity::BlockedList blockedList;
  session::Session session;
};

}  // namespace quorvel::testing

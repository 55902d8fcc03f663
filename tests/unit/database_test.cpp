#include "storage/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "fakes.h"
#include "log_capture.h"
#include "temp_dir.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace quorvel::storage {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Every column of every row as text.
Rows query(Database& db, std::string_view sql) {
  auto rows = db.run([&](Connection& c) -> Result<Rows> {
    auto st = c.prepare(sql);
    if (!st) return st.error();
    Rows out;
    for (;;) {
      auto more = st->step();
      if (!more) return more.error();
      if (!*more) return out;
      std::vector<std::string> row;
      for (int i = 0; i < st->columnCount(); ++i)
        row.push_back(st->columnIsNull(i) ? "NULL" : st->columnText(i));
      out.push_back(std::move(row));
    }
  });
  EXPECT_TRUE(rows) << sql << ": " << rows.error().message;
  return rows ? *rows : Rows{};
}

Result<void> exec(Database& db, std::string_view sql) {
  return db.run([&](Connection& c) { return c.exec(sql); });
}

// Raw access without the layer under test, for databases made by other versions.
void rawExec(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

std::string readBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The files of a folder, by name, with their bytes.
std::map<std::string, std::string> filesIn(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& f : std::filesystem::directory_iterator(dir))
    out[f.path().filename().string()] = readBytes(f.path());
  return out;
}

// A WAL database whose newest writes are still in its -wal: closed without a checkpoint,
// as a process that ended without closing leaves it.
void rawExecKeepingTheLog(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_close(db);
}

class DatabaseTest : public ::testing::Test {
 protected:
  std::string dbPath() const { return (dir_.path() / "agent.db").string(); }
  testing::TempDir dir_;
};

TEST_F(DatabaseTest, FreshFileGetsTheDeclaredSchemaAndSettings) {
  Database db(dbPath());
  ASSERT_TRUE(db.Open());

  // name, type, notnull, default, pk
  auto columns = [&](const char* table) {
    Rows out;
    for (auto& r : query(db, std::string("PRAGMA table_info(") + table + ")"))
      out.push_back({r[1], r[2], r[3], r[4], r[5]});
    return out;
  };
  EXPECT_EQ(columns("agent_state"), (Rows{
                                        {"id", "INTEGER", "0", "NULL", "1"},
                                        {"logged_in", "INTEGER", "1", "0", "0"},
                                        {"token", "TEXT", "1", "''", "0"},
                                        {"user_name", "TEXT", "1", "''", "0"},
                                        {"organization_name", "TEXT", "1", "''", "0"},
                                        {"logged_in_at", "TEXT", "1", "''", "0"},
                                        {"last_heartbeat_at", "TEXT", "1", "''", "0"},
                                        {"last_heartbeat_ok", "INTEGER", "1", "0", "0"},
                                        {"last_error", "TEXT", "1", "''", "0"},
                                        {"paused", "INTEGER", "1", "0", "0"},
                                        {"autostart_user_disabled", "INTEGER", "1", "0", "0"},
                                        {"blocked_apps_version", "INTEGER", "1", "0", "0"},
                                    }));
  EXPECT_EQ(columns("events"), (Rows{
                                   {"id", "INTEGER", "0", "NULL", "1"},
                                   {"client_event_id", "TEXT", "1", "NULL", "0"},
                                   {"event_type", "TEXT", "1", "NULL", "0"},
                                   {"payload", "TEXT", "1", "NULL", "0"},
                                   {"created_at", "TEXT", "1", "NULL", "0"},
                                   {"synced", "INTEGER", "1", "0", "0"},
                                   {"attempts", "INTEGER", "1", "0", "0"},
                                   {"last_attempt_at", "TEXT", "1", "''", "0"},
                                   {"last_error", "TEXT", "1", "''", "0"},
                                   {"owner", "TEXT", "1", "''", "0"},
                               }));
  EXPECT_EQ(columns("history"), (Rows{
                                    {"client_event_id", "TEXT", "0", "NULL", "1"},
                                    {"owner", "TEXT", "1", "NULL", "0"},
                                    {"payload", "TEXT", "1", "NULL", "0"},
                                    {"ended_at", "TEXT", "1", "NULL", "0"},
                                    {"fate", "TEXT", "1", "NULL", "0"},
                                    {"fate_at", "TEXT", "1", "NULL", "0"},
                                    {"http_status", "INTEGER", "1", "0", "0"},
                                }));
  EXPECT_EQ(columns("presence_days"), (Rows{
                                          {"day", "TEXT", "1", "NULL", "1"},
                                          {"owner", "TEXT", "1", "NULL", "2"},
                                          {"status", "TEXT", "1", "NULL", "3"},
                                          {"accepted", "INTEGER", "1", "0", "0"},
                                          {"failed", "INTEGER", "1", "0", "0"},
                                      }));
  // name, unique, origin
  Rows indexes;
  for (auto& r : query(db, "PRAGMA index_list(events)")) indexes.push_back({r[1], r[2], r[3]});
  std::sort(indexes.begin(), indexes.end());
  EXPECT_EQ(indexes,
            (Rows{{"idx_events_synced", "0", "c"}, {"sqlite_autoindex_events_1", "1", "u"}}));
  EXPECT_EQ(query(db, "PRAGMA index_info(idx_events_synced)")[0][2], "synced");

  Rows objects;
  for (auto& r : query(db, "SELECT type, name FROM sqlite_master ORDER BY type, name"))
    objects.push_back({r[0], r[1]});
  EXPECT_EQ(objects, (Rows{{"index", "idx_events_synced"},
                           {"index", "idx_history_ended_at"},
                           {"index", "sqlite_autoindex_events_1"},
                           {"index", "sqlite_autoindex_history_1"},
                           {"index", "sqlite_autoindex_presence_days_1"},
                           {"table", "agent_state"},
                           {"table", "events"},
                           {"table", "history"},
                           {"table", "presence_days"},
                           {"table", "sqlite_sequence"}}));
  EXPECT_NE(query(db, "SELECT sql FROM sqlite_master WHERE name = 'agent_state'")[0][0].find(
                "id INTEGER PRIMARY KEY CHECK (id = 1)"),
            std::string::npos);
  EXPECT_NE(query(db, "SELECT sql FROM sqlite_master WHERE name = 'events'")[0][0].find(
                "id INTEGER PRIMARY KEY AUTOINCREMENT"),
            std::string::npos);

  EXPECT_EQ(query(db, "PRAGMA journal_mode")[0][0], "wal");
  EXPECT_EQ(query(db, "PRAGMA busy_timeout")[0][0], "5000");
  EXPECT_EQ(query(db, "PRAGMA synchronous")[0][0], "1");  // NORMAL
  EXPECT_TRUE(std::filesystem::exists(dbPath() + "-wal"));
}

TEST_F(DatabaseTest, UpToDateDatabaseIsLeftAsItWas) {
  {
    Database db(dbPath());
    ASSERT_TRUE(db.Open());
    ASSERT_TRUE(exec(
        db, "INSERT INTO agent_state (id, user_name, blocked_apps_version) VALUES (1, 'ann', 7)"));
    ASSERT_TRUE(exec(db,
                     "INSERT INTO events (client_event_id, event_type, payload, created_at) "
                     "VALUES ('agent-1', 'app', '{}', 'now')"));
    db.Close();
  }
  Database again(dbPath());
  ASSERT_TRUE(again.Open());
  EXPECT_EQ(query(again, "SELECT user_name, blocked_apps_version FROM agent_state"),
            (Rows{{"ann", "7"}}));
  EXPECT_EQ(query(again, "SELECT client_event_id, synced FROM events"), (Rows{{"agent-1", "0"}}));
  EXPECT_EQ(query(again, "SELECT count(*) FROM pragma_table_info('agent_state')")[0][0], "12");
}

// Window titles of uploaded events and a replaced sign-in are deleted, not left behind in the
// file's free pages.
TEST_F(DatabaseTest, DeletedRowsLeaveNoTraceInTheFiles) {
  const std::string title = "Quarterly-salaries-draft-7f3a";
  const std::string token = "sealed-sign-in-of-yesterday-91c2";
  {
    Database db(dbPath());
    ASSERT_TRUE(db.Open());
    ASSERT_TRUE(exec(db,
                     "INSERT INTO events (client_event_id, event_type, payload, created_at) "
                     "VALUES ('agent-1', 'app', '{\"window_title\":\"" + title + "\"}', 'now')"));
    ASSERT_TRUE(exec(db, "DELETE FROM events"));
    ASSERT_TRUE(exec(db, "INSERT INTO agent_state (id, token) VALUES (1, 'v1:" + token + "')"));
    ASSERT_TRUE(exec(db, "UPDATE agent_state SET token = 'v1:other' WHERE id = 1"));
    db.Close();
  }
  for (const auto& [name, bytes] : filesIn(dir_.path())) {
    EXPECT_EQ(bytes.find(title), std::string::npos) << name;
    EXPECT_EQ(bytes.find(token), std::string::npos) << name;
  }
}

TEST_F(DatabaseTest, EarlierSchemaGetsTheColumnAndKeepsItsRow) {
  rawExec(dbPath(),
          "CREATE TABLE agent_state (id INTEGER PRIMARY KEY CHECK (id = 1), "
          "logged_in INTEGER NOT NULL DEFAULT 0, token TEXT NOT NULL DEFAULT '', "
          "user_name TEXT NOT NULL DEFAULT '', organization_name TEXT NOT NULL DEFAULT '', "
          "logged_in_at TEXT NOT NULL DEFAULT '', last_heartbeat_at TEXT NOT NULL DEFAULT '', "
          "last_heartbeat_ok INTEGER NOT NULL DEFAULT 0, last_error TEXT NOT NULL DEFAULT '', "
          "paused INTEGER NOT NULL DEFAULT 0, autostart_user_disabled INTEGER NOT NULL DEFAULT 0);"
          "INSERT INTO agent_state VALUES (1, 1, 'tok', 'ann', 'acme', '2025-03-04T08:15:30Z', '', "
          "1, 'e', 1, 1);"
          "CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, "
          "client_event_id TEXT NOT NULL UNIQUE, event_type TEXT NOT NULL, payload TEXT NOT NULL, "
          "created_at TEXT NOT NULL, synced INTEGER NOT NULL DEFAULT 0, "
          "attempts INTEGER NOT NULL DEFAULT 0, last_attempt_at TEXT NOT NULL DEFAULT '', "
          "last_error TEXT NOT NULL DEFAULT '');"
          "INSERT INTO events (client_event_id, event_type, payload, created_at) "
          "VALUES ('agent-old', 'app_activity', '{}', '2025-03-04T08:15:31Z');");
  Database db(dbPath());
  ASSERT_TRUE(db.Open());
  EXPECT_EQ(query(db, "SELECT * FROM agent_state"),
            (Rows{{"1", "1", "tok", "ann", "acme", "2025-03-04T08:15:30Z", "", "1", "e", "1", "1",
                   "0"}}));
  auto last = query(db,
                    "SELECT name, type, \"notnull\", dflt_value FROM "
                    "pragma_table_info('agent_state') WHERE cid = 11");
  EXPECT_EQ(last, (Rows{{"blocked_apps_version", "INTEGER", "1", "0"}}));
  EXPECT_EQ(query(db, "SELECT client_event_id, owner FROM events"), (Rows{{"agent-old", ""}}));
}

TEST_F(DatabaseTest, FailedOpenIsKeptAndTheFileLeftAlone) {
  const std::string garbage(4096, 'x');
  { std::ofstream(dbPath(), std::ios::binary) << garbage; }
  Database db(dbPath());
  auto first = db.Open();
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().message.find("not a database"), std::string::npos)
      << first.error().message;

  // Even a file that would open now is not tried again.
  std::filesystem::remove(dbPath());
  auto second = db.Open();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, first.error().message);
  EXPECT_FALSE(std::filesystem::exists(dbPath()));
  auto run = exec(db, "SELECT 1");
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message, first.error().message);
  db.Close();
}

TEST_F(DatabaseTest, FailedOpenThatIsNoDamageIsTriedAgain) {
  std::filesystem::create_directory(dbPath());  // as unopenable as a full disk, for now
  Database db(dbPath());
  ASSERT_FALSE(db.Open());
  ASSERT_FALSE(exec(db, "SELECT 1"));
  std::filesystem::remove(dbPath());
  ASSERT_TRUE(db.Open());
  EXPECT_TRUE(exec(db, "SELECT 1"));
  db.Close();
}

TEST_F(DatabaseTest, GarbageFileIsNotChanged) {
  const std::string garbage(4096, 'x');
  { std::ofstream(dbPath(), std::ios::binary) << garbage; }
  Database db(dbPath());
  ASSERT_FALSE(db.Open());
  ASSERT_FALSE(db.Open());
  EXPECT_EQ(readBytes(dbPath()), garbage);
  EXPECT_FALSE(std::filesystem::exists(dbPath() + "-wal"));
}

// The agent's own database sets a damaged file aside; FakeClock's time is 2025-03-14T08:05:09Z.
TEST_F(DatabaseTest, DamagedFileIsSetAsideWithItsLogAndAFreshOneIsUsed) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> make;
    std::string reason;  // its beginning
  };
  const Case cases[] = {
      {"no database at all",
       [](const std::string& path) {
         std::ofstream(path, std::ios::binary) << std::string(4096, 'x');
       },
       "file is not a database"},
      {"a page of a table overwritten",
       [](const std::string& path) {
         rawExec(path,
                 "CREATE TABLE t (x TEXT);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                 "INSERT INTO t SELECT printf('%0200d', i) FROM n");
         const auto size = std::filesystem::file_size(path);
         std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
         f.seekp(static_cast<std::streamoff>(size - 4096));
         f << std::string(4096, '\xff');
       },
       "quick_check: Page "},
      {"a row that breaks its table's rule, still in the write-ahead log",
       [](const std::string& path) {
         rawExecKeepingTheLog(
             path,
             "PRAGMA journal_mode = WAL;"
             "CREATE TABLE events (id INTEGER PRIMARY KEY, payload TEXT);"
             "INSERT INTO events (payload) VALUES (NULL);"
             "PRAGMA writable_schema = ON;"
             "UPDATE sqlite_master SET sql = 'CREATE TABLE events (id INTEGER PRIMARY KEY, "
             "payload TEXT NOT NULL)' WHERE name = 'events'");
       },
       "quick_check: NULL value in events.payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const std::string path = (dir.path() / "agent.db").string();
    c.make(path);
    const auto found = filesIn(dir.path());
    ASSERT_TRUE(found.count("agent.db"));

    testing::FakeClock clock;
    testing::LogCapture log;
    Database db(path, clock, log.log);
    ASSERT_TRUE(db.Open());
    const auto lines = log.messages();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1].starts_with("db: ")) << lines[1];
    EXPECT_TRUE(lines[0].starts_with("db: agent.db was damaged (" + c.reason)) << lines[0];
    EXPECT_TRUE(
        lines[0].ends_with("); set aside as agent.db.damaged-20250314T080509Z and started "
                           "afresh: the stored sign-in is lost with it"))
        << lines[0];

    // The fresh database has the whole schema and takes writes.
    EXPECT_EQ(query(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table'")[0][0], "5");
    ASSERT_TRUE(exec(db, "INSERT INTO agent_state (id, user_name) VALUES (1, 'ann')"));
    EXPECT_EQ(query(db, "SELECT user_name FROM agent_state"), (Rows{{"ann"}}));

    // What was found keeps its bytes under the new name, its log and index beside it.
    auto now = filesIn(dir.path());
    for (const auto& [name, bytes] : found) {
      const std::string aside = "agent.db.damaged-20250314T080509Z" + name.substr(8);
      ASSERT_TRUE(now.count(aside)) << aside;
      if (!name.ends_with("-shm")) {
        EXPECT_TRUE(now[aside] == bytes) << aside << " is not as it was found";
      }
    }
    for (const auto& [name, bytes] : now) {
      EXPECT_TRUE(name.starts_with("agent.db.damaged-20250314T080509Z") || name == "agent.db" ||
                  name == "agent.db-wal" || name == "agent.db-shm")
          << name;
    }
    db.Close();
  }
}

// One page of a file, read or overwritten.
std::string pageOf(const std::string& path, std::int64_t page) {
  return readBytes(path).substr(static_cast<std::size_t>((page - 1) * 4096), 4096);
}
void overwritePage(const std::string& path, std::int64_t page) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>((page - 1) * 4096));
  f << std::string(4096, '\xff');
}

// The pending rows of a damaged outbox go into the fresh database as they were, whether
// their table survived or only its leaves did; uploaded rows stay behind.
TEST_F(DatabaseTest, DamagedFilesPendingEventsAreSavedIntoTheFreshOne) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> damage;
    int leastSaved;
    int unreadable;
  };
  auto rootOf = [](const std::string& path, const char* table) {
    Database db(path);
    EXPECT_TRUE(db.Open());
    return std::stoll(
        query(db, std::string("SELECT rootpage FROM sqlite_master WHERE name = '") + table + "'")
            [0][0]);
  };
  const Case cases[] = {
      {"the events table's root page overwritten",
       [&](const std::string& path) { overwritePage(path, rootOf(path, "events")); }, 400, 0},
      {"one page of events overwritten",
       [&](const std::string& path) {
         const auto root = rootOf(path, "events");
         const auto pages = static_cast<std::int64_t>(std::filesystem::file_size(path) / 4096);
         // A table leaf (type 13) of the events table, from the middle of the file on.
         for (auto p = pages / 2; p <= pages; ++p) {
           if (p != root && pageOf(path, p)[0] == '\x0d' &&
               pageOf(path, p).find("agent-") != std::string::npos) {
             overwritePage(path, p);
             return;
           }
         }
         FAIL() << "no leaf page of events";
       },
       360, 0},
      {"a pending row without its payload",
       [](const std::string& path) {
         rawExec(path,
                 "PRAGMA writable_schema = ON;"
                 "UPDATE sqlite_master SET sql = replace(sql, 'payload TEXT NOT NULL', "
                 "'payload TEXT') WHERE name = 'events';");
         rawExec(path,
                 "INSERT INTO events (client_event_id, event_type, payload, created_at) "
                 "VALUES ('agent-broken', 'app_activity', NULL, '2025-03-14T08:00:00Z');"
                 "PRAGMA writable_schema = ON;"
                 "UPDATE sqlite_master SET sql = replace(sql, 'payload TEXT,', "
                 "'payload TEXT NOT NULL,') WHERE name = 'events';");
       },
       400, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const std::string path = (dir.path() / "agent.db").string();
    std::map<std::string, std::pair<std::string, std::string>> pending;  // id: payload, owner
    {
      Database db(path);
      ASSERT_TRUE(db.Open());
      ASSERT_TRUE(exec(db, "BEGIN"));
      for (int i = 0; i < 420; ++i) {
        char id[32];
        std::snprintf(id, sizeof id, "agent-%016x", i);
        const std::string payload = std::string("{\"client_event_id\":\"") + id +
                                    "\",\"window_title\":\"" + std::string(200, 'a' + i % 26) +
                                    "\"}";
        const std::string owner = i % 2 ? "owner-ann" : "owner-bob";
        const bool uploaded = i >= 400;
        ASSERT_TRUE(exec(db, "INSERT INTO events (client_event_id, event_type, payload, "
                             "created_at, synced, owner) VALUES ('" +
                                 std::string(id) + "', 'app_activity', '" + payload +
                                 "', '2025-03-14T08:00:00Z', " + (uploaded ? "1" : "0") + ", '" +
                                 owner + "')"));
        if (!uploaded) pending[id] = {payload, owner};
      }
      ASSERT_TRUE(exec(db, "COMMIT"));
      db.Close();
    }
    c.damage(path);
    const std::string damaged = readBytes(path);

    testing::FakeClock clock;
    testing::LogCapture log;
    Database db(path, clock, log.log);
    ASSERT_TRUE(db.Open());
    const Rows saved =
        query(db, "SELECT client_event_id, payload, owner, synced, event_type FROM events");
    ASSERT_GE(static_cast<int>(saved.size()), c.leastSaved);
    for (const auto& row : saved) {
      ASSERT_TRUE(pending.count(row[0])) << row[0] << " was not pending";
      EXPECT_EQ(row[1], pending[row[0]].first);
      EXPECT_EQ(row[2], pending[row[0]].second);
      EXPECT_EQ(row[3], "0");
      EXPECT_EQ(row[4], "app_activity");
    }
    const std::string counts = "saved " + std::to_string(saved.size()) +
                               " pending events from the damaged database, " +
                               std::to_string(c.unreadable) + " unreadable";
    ASSERT_EQ(log.messages().size(), 2u);
    EXPECT_EQ(log.messages()[1], "db: " + counts);
    ASSERT_TRUE(db.damage());
    EXPECT_TRUE(db.damage()->ends_with("; " + counts)) << *db.damage();
    EXPECT_EQ(readBytes(dir.path() / "agent.db.damaged-20250314T080509Z"), damaged)
        << "the file set aside keeps its bytes";
    db.Close();
  }
}

TEST_F(DatabaseTest, SecondDamageInTheSameSecondGetsANameOfItsOwn) {
  testing::FakeClock clock;
  testing::LogCapture log;
  for (int i = 0; i < 2; ++i) {
    { std::ofstream(dbPath(), std::ios::binary) << "garbage " << i << std::string(4096, 'x'); }
    Database db(dbPath(), clock, log.log);
    ASSERT_TRUE(db.Open());
  }
  EXPECT_EQ(readBytes(dir_.path() / "agent.db.damaged-20250314T080509Z").substr(0, 9), "garbage 0");
  EXPECT_EQ(readBytes(dir_.path() / "agent.db.damaged-20250314T080509Z-2").substr(0, 9),
            "garbage 1");
  ASSERT_EQ(log.messages().size(), 4u);
  EXPECT_NE(log.messages()[2].find("set aside as agent.db.damaged-20250314T080509Z-2 "),
            std::string::npos);
}

TEST_F(DatabaseTest, OnlyDamageIsSetAside) {
  testing::FakeClock clock;
  testing::LogCapture log;

  // A sound database, however old its rows, stays.
  rawExec(dbPath(),
          "CREATE TABLE agent_state (id INTEGER PRIMARY KEY CHECK (id = 1), "
          "logged_in INTEGER NOT NULL DEFAULT 0, user_name TEXT NOT NULL DEFAULT '');"
          "INSERT INTO agent_state (id, logged_in, user_name) VALUES (1, 1, 'ann')");
  {
    Database db(dbPath(), clock, log.log);
    ASSERT_TRUE(db.Open());
    EXPECT_EQ(query(db, "SELECT logged_in, user_name FROM agent_state"), (Rows{{"1", "ann"}}));
  }

  // A file that cannot be reached is no damaged one: it fails and stays.
  const auto folder = dir_.path() / "folder.db";
  std::filesystem::create_directory(folder);
  Database notAFile(folder.string(), clock, log.log);
  EXPECT_FALSE(notAFile.Open());
  EXPECT_TRUE(std::filesystem::is_directory(folder));

  for (const auto& f : std::filesystem::directory_iterator(dir_.path()))
    EXPECT_EQ(f.path().filename().string().find("damaged"), std::string::npos) << f.path();
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(DatabaseTest, UnreachableFolderFailsToOpen) {
  Database missing((dir_.path() / "no such folder" / "agent.db").string());
  auto r = missing.Open();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("unable to open"), std::string::npos) << r.error().message;
}

#ifndef _WIN32
TEST_F(DatabaseTest, FolderWithoutWriteAccessFailsToOpen) {
  if (::geteuid() == 0) GTEST_SKIP() << "folder permissions do not bind root";
  auto locked = dir_.path() / "locked";
  std::filesystem::create_directory(locked);
  std::filesystem::permissions(
      locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  Database readOnly((locked / "agent.db").string());
  EXPECT_FALSE(readOnly.Open());
  EXPECT_FALSE(readOnly.Open());
  EXPECT_TRUE(std::filesystem::is_empty(locked));
}
#endif

TEST_F(DatabaseTest, ConcurrentFirstOpensShareOneOutcome) {
  Database db(dbPath());
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      if (db.Open()) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads);
  EXPECT_EQ(query(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table'")[0][0], "5");
}

TEST_F(DatabaseTest, AgentStateTakesOnlyIdOne) {
  Database db(dbPath());
  ASSERT_TRUE(db.Open());
  auto r = exec(db, "INSERT INTO agent_state (id) VALUES (2)");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("CHECK constraint failed"), std::string::npos)
      << r.error().message;
  EXPECT_TRUE(exec(db, "INSERT INTO agent_state (id) VALUES (1)"));
}

TEST_F(DatabaseTest, BoundParametersAreValuesNeverSQL) {
  Database db(dbPath());
  ASSERT_TRUE(db.Open());
  const std::string hostile = "x'); DROP TABLE events; --";
  auto r = db.run([&](Connection& c) -> Result<void> {
    auto st = c.prepare(
        "INSERT INTO agent_state (id, user_name, logged_in, paused, blocked_apps_version) "
        "VALUES (?, ?, ?, ?, ?)");
    if (!st) return st.error();
    return st->bindAll(1, hostile, true, false, std::int64_t{-5}).run();
  });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(query(db, "SELECT user_name, logged_in, paused, blocked_apps_version FROM agent_state"),
            (Rows{{hostile, "1", "0", "-5"}}));
  EXPECT_EQ(query(db, "SELECT count(*) FROM events")[0][0], "0");
  // One statement per prepare: a second one behind it is refused, not run.
  EXPECT_FALSE(exec(db, "SELECT 1; DROP TABLE events"));
  EXPECT_EQ(query(db, "SELECT count(*) FROM events")[0][0], "0");
}

TEST_F(DatabaseTest, StopTokenCancelsBeforeAndDuringAStatement) {
  Database db(dbPath());
  ASSERT_TRUE(db.Open());

  std::stop_source fired;
  fired.request_stop();
  bool ran = false;
  auto before = db.run(fired.get_token(), [&](Connection& c) {
    ran = true;
    return c.exec("SELECT 1");
  });
  ASSERT_FALSE(before);
  EXPECT_TRUE(before.error().cancelled());
  EXPECT_FALSE(ran);

  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  auto during = db.run(stop.get_token(), [](Connection& c) {
    return c.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
        "SELECT count(*) FROM n");
  });
  ASSERT_FALSE(during);
  EXPECT_TRUE(during.error().cancelled()) << during.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  // The connection is fine for the next caller.
  EXPECT_EQ(query(db, "SELECT 40 + 2")[0][0], "42");
}

TEST_F(DatabaseTest, TasksRunOneAtATime) {
  Database db(dbPath());
  ASSERT_TRUE(db.Open());
  std::atomic<int> inside{0}, most{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto r = db.run([&](Connection& c) -> Result<void> {
          int now = ++inside;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          auto st = c.prepare(
              "INSERT INTO events (client_event_id, event_type, payload, created_at) "
              "VALUES (?, 'app', '{}', '')");
          Result<void> out = st ? st->bindAll("agent-" + std::to_string(t * 100 + i)).run()
                                : Result<void>(st.error());
          --inside;
          return out;
        });
        EXPECT_TRUE(r);
      }
    });
  }
  threads.clear();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(query(db, "SELECT count(*) FROM events")[0][0], "200");
}

// A kept statement is the same compiled one on every use, starts each use from its first row
// with no binding left over, and a second use while the first is open gets its own.
TEST_F(DatabaseTest, KeptStatementsAreCompiledOnceAndStartClean) {
  Database db(dbPath());
  ASSERT_TRUE(db.Open());
  constexpr std::string_view kInsert =
      "INSERT INTO events (client_event_id, event_type, payload, created_at) VALUES (?, ?, '', '')";
  constexpr std::string_view kRead = "SELECT client_event_id FROM events ORDER BY id";
  auto insert = [&](auto... values) {
    return db.run([&](Connection& c) -> Result<int> {
      auto st = c.reuse(kInsert);
      if (!st) return st.error();
      if (auto r = st->bindAll(values...).run(); !r) return r.error();
      return st->runs();
    });
  };
  auto first = insert("agent-1", "app");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, 1);
  // The second value of the last use is gone: NOT NULL refuses the row.
  EXPECT_FALSE(insert("agent-2"));
  auto third = insert("agent-3", "app");
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_EQ(*third, 3);

  auto firstRows = db.run([&](Connection& c) -> Result<std::vector<std::string>> {
    std::vector<std::string> seen;
    for (int use = 0; use < 2; ++use) {
      // Left on its first row, then used again: it starts over.
      auto st = c.reuse(kRead);
      if (!st) return st.error();
      auto row = st->step();
      if (!row || !*row) return Error{"no row"};
      seen.push_back(st->columnText(0));
      auto nested = c.reuse(kRead);
      if (!nested) return nested.error();
      if (auto r = nested->step(); !r || !*r) return Error{"no row in the nested use"};
      if (nested->runs() != 1) return Error{"the nested use shares the open statement"};
    }
    return seen;
  });
  ASSERT_TRUE(firstRows) << firstRows.error().message;
  EXPECT_EQ(*firstRows, (std::vector<std::string>{"agent-1", "agent-1"}));
  db.Close();
}

TEST_F(DatabaseTest, ClosedDatabaseRefusesWork) {
  Database db(dbPath());
  ASSERT_TRUE(db.Open());
  db.Close();
  db.Close();
  EXPECT_TRUE(db.Open());
  auto r = exec(db, "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "database is closed");
}

}  // namespace
}  // namespace quorvel::storage

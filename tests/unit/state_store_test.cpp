#include "storage/state_store.h"
#include "core/version.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "fakes.h"
#include "platform/system.h"
#include "storage/legacy_state.h"
#include "temp_dir.h"

namespace quorvel::state {
namespace {

namespace fs = std::filesystem;

constexpr const char* kToken = "tok-7f3a9c1e5b2d48e6a0c4";

std::string readBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

void rawExec(const fs::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.string().c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

// The user's real protector, until `broken` makes it fail as a lost key store would.
class BreakableProtector final : public platform::SecretProtector {
 public:
  explicit BreakableProtector(platform::SecretProtector& real) : real_(real) {}
  Result<std::string> protect(std::string_view s) override {
    if (broken) return Error{"no key store"};
    return real_.protect(s);
  }
  Result<std::string> unprotect(std::string_view s) override {
    if (broken) return Error{"no key store"};
    return real_.unprotect(s);
  }
  std::atomic<bool> broken{false};

 private:
  platform::SecretProtector& real_;
};

class StateStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedXdg_ = platform::getEnv("XDG_CONFIG_HOME");
    platform::setEnv("XDG_CONFIG_HOME", (dir_.path() / "config").string());
    ASSERT_TRUE(log_.open((dir_.path() / "agent.log").string()));
  }
  void TearDown() override {
    store_.reset();
    db_.reset();
    log_.close();
    platform::setEnv("XDG_CONFIG_HOME", savedXdg_);
  }

  fs::path dbFile() const { return dir_.path() / "agent.db"; }
  fs::path keyFile() const { return dir_.path() / "config" / "Quorvel" / "token.key"; }
  fs::path legacyFile() const { return dir_.path() / "agent-state.json"; }

  // No process, no database: the next start begins from nothing.
  void wipe() {
    store_.reset();
    db_.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(dbFile().string() + suffix);
  }

  // A new process: a new database handle and store, loaded.
  Store& start(platform::SecretProtector* protector = nullptr) {
    store_.reset();
    db_.reset();
    db_.emplace(dbFile().string());
    store_.emplace(*db_, protector ? *protector : *realProtector_, clock_, log_,
                   legacyFile().string());
    store_->Load();
    return *store_;
  }

  std::string snapshotJSON() { return wire::encode(store_->Get().ToJSON()); }

  // The row as text, columns in table order; nullopt when there is none.
  std::optional<std::vector<std::string>> row() {
    auto r =
        db_->run([](storage::Connection& c) -> Result<std::optional<std::vector<std::string>>> {
          auto st = c.prepare("SELECT * FROM agent_state");
          if (!st) return st.error();
          auto more = st->step();
          if (!more) return more.error();
          if (!*more) return std::optional<std::vector<std::string>>();
          std::vector<std::string> out;
          for (int i = 0; i < st->columnCount(); ++i) out.push_back(st->columnText(i));
          return std::optional(out);
        });
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::nullopt;
  }

  std::vector<std::string> messages() {
    std::vector<std::string> out;
    std::istringstream lines(readBytes(dir_.path() / "agent.log"));
    for (std::string line; std::getline(lines, line);) out.push_back(line.substr(27));
    return out;
  }

  testing::TempDir dir_;
  std::optional<std::string> savedXdg_;
  testing::FakeClock clock_{Time::fromUnix(1741076130, 0, 3600)};  // 2025-03-04T09:15:30+01:00
  Logger log_;
  std::unique_ptr<platform::SecretProtector> realProtector_ = platform::userSecretProtector();
  std::optional<storage::Database> db_;
  std::optional<Store> store_;
};

TEST_F(StateStoreTest, FirstStartIsTheZeroRecordAndWritesNothing) {
  Store& s = start();
  EXPECT_EQ(snapshotJSON(),
            R"({"logged_in":false,"logged_in_at":"0001-01-01T00:00:00Z",)"
            R"("last_heartbeat_at":"0001-01-01T00:00:00Z","last_heartbeat_ok":false,)"
            R"("paused":false,"version":")" QUORVEL_VERSION_TEXT R"("})");
  EXPECT_FALSE(s.IsLoggedIn());
  EXPECT_EQ(s.Token(), "");
  EXPECT_FALSE(row());
  EXPECT_TRUE(messages().empty());
}

TEST_F(StateStoreTest, ChangersFollowTheirFieldRules) {
  Store& s = start();
  s.SetPaused(true);
  s.SetAutostartUserDisabled(true);
  s.SetBlockedAppsVersion(9);
  s.RecordHeartbeat(false, "backend said <no> & more");
  clock_.advance(std::chrono::nanoseconds(123456700));
  ASSERT_TRUE(s.Login(kToken, "Ann", "Acme"));
  EXPECT_FALSE(s.IsPaused());
  EXPECT_EQ(s.BlockedAppsVersion(), 0);
  EXPECT_TRUE(s.IsAutostartUserDisabled());
  EXPECT_EQ(s.Token(), kToken);
  EXPECT_EQ(snapshotJSON(),
            R"({"logged_in":true,"user_name":"Ann","organization_name":"Acme",)"
            R"("logged_in_at":"2025-03-04T09:15:30.1234567+01:00",)"
            R"("last_heartbeat_at":"2025-03-04T09:15:30+01:00","last_heartbeat_ok":false,)"
            R"("paused":false,"version":")" QUORVEL_VERSION_TEXT R"("})");

  clock_.advance(std::chrono::seconds(60));
  s.RecordHeartbeat(false, "status 502");
  EXPECT_NE(snapshotJSON().find(R"("last_error":"status 502","paused")"), std::string::npos);
  s.RecordHeartbeat(true, "");
  EXPECT_NE(
      snapshotJSON().find(
          R"("last_heartbeat_at":"2025-03-04T09:16:30.1234567+01:00","last_heartbeat_ok":true,"paused")"),
      std::string::npos)
      << snapshotJSON();

  s.SetPaused(true);
  ASSERT_TRUE(s.Logout());
  EXPECT_EQ(s.Token(), "");
  EXPECT_FALSE(s.IsPaused());
  EXPECT_TRUE(s.IsAutostartUserDisabled());
  EXPECT_EQ(snapshotJSON(),
            R"({"logged_in":false,"user_name":"Ann","organization_name":"Acme",)"
            R"("logged_in_at":"2025-03-04T09:15:30.1234567+01:00",)"
            R"("last_heartbeat_at":"2025-03-04T09:16:30.1234567+01:00","last_heartbeat_ok":true,)"
            R"("paused":false,"version":")" QUORVEL_VERSION_TEXT R"("})");
  // The row follows every change, times in the stored form.
  EXPECT_EQ(*row(),
            (std::vector<std::string>{"1", "0", "", "Ann", "Acme", "2025-03-04T08:15:30.1234567Z",
                                      "2025-03-04T08:16:30.1234567Z", "1", "", "0", "1", "0"}));

  ASSERT_TRUE(s.Login("t2", "", ""));
  EXPECT_EQ(snapshotJSON().find("user_name"), std::string::npos);
  EXPECT_EQ(snapshotJSON().find("organization_name"), std::string::npos);
  EXPECT_EQ((*row())[3], "");
  EXPECT_TRUE(messages().empty());
}

TEST_F(StateStoreTest, RestartKeepsTheSignInWithTimesInUTC) {
  Store& a = start();
  ASSERT_TRUE(a.Login(kToken, "Ann", "Acme"));
  clock_.advance(std::chrono::milliseconds(1500));
  a.RecordHeartbeat(false, "status 500");
  a.SetAutostartUserDisabled(true);
  a.SetBlockedAppsVersion(42);
  const Snapshot before = a.Get();

  Store& b = start();
  EXPECT_TRUE(b.IsLoggedIn());
  EXPECT_EQ(b.Token(), kToken);
  EXPECT_TRUE(b.IsAutostartUserDisabled());
  EXPECT_EQ(b.BlockedAppsVersion(), 42);
  const Snapshot after = b.Get();
  EXPECT_TRUE(after.LoggedInAt.sameInstant(before.LoggedInAt));
  EXPECT_EQ(after.LoggedInAt.offsetSeconds(), 0);
  EXPECT_EQ(
      snapshotJSON(),
      R"({"logged_in":true,"user_name":"Ann","organization_name":"Acme",)"
      R"("logged_in_at":"2025-03-04T08:15:30Z","last_heartbeat_at":"2025-03-04T08:15:31.5Z",)"
      R"("last_heartbeat_ok":false,"last_error":"status 500","paused":false,"version":")" QUORVEL_VERSION_TEXT R"("})");
  EXPECT_TRUE(messages().empty());
}

TEST_F(StateStoreTest, TokenIsNeverInClearInTheFiles) {
  Store& s = start();
  ASSERT_TRUE(s.Login(kToken, "Ann", "Acme"));
  for (int i = 0; i < 5; ++i) s.RecordHeartbeat(i % 2 == 0, "x");
  ASSERT_TRUE(s.Login(std::string(kToken) + "-second", "Ann", "Acme"));
  const std::string stored = (*row())[2];
  EXPECT_TRUE(platform::isProtectedText(stored)) << stored;
  for (const char* file : {"agent.db", "agent.db-wal"}) {
    const std::string bytes = readBytes(dir_.path() / file);
    EXPECT_FALSE(bytes.empty()) << file;
    EXPECT_EQ(bytes.find("tok-7f3a9c1e"), std::string::npos) << file;
  }
  db_->Close();
  EXPECT_EQ(readBytes(dbFile()).find("tok-7f3a9c1e"), std::string::npos);
}

TEST_F(StateStoreTest, ClearTokenOfAnEarlierVersionIsReadAndProtected) {
  start();
  rawExec(dbFile(),
          "INSERT INTO agent_state (id, logged_in, token, user_name) VALUES (1, 1, 'clear-abc', "
          "'Ann')");
  Store& s = start();
  EXPECT_EQ(s.Token(), "clear-abc");
  const std::string stored = (*row())[2];
  ASSERT_TRUE(platform::isProtectedText(stored)) << stored;
  auto back = realProtector_->unprotect(stored);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "clear-abc");
  EXPECT_EQ(start().Token(), "clear-abc");
}

TEST_F(StateStoreTest, ClearTokenThatCannotBeProtectedIsNotOverwritten) {
  start();
  rawExec(dbFile(), "INSERT INTO agent_state (id, logged_in, token) VALUES (1, 1, 'clear-abc')");
  BreakableProtector broken(*realProtector_);
  broken.broken = true;
  Store& s = start(&broken);
  EXPECT_EQ(s.Token(), "clear-abc");
  s.SetPaused(true);
  EXPECT_EQ((*row())[2], "clear-abc");
  EXPECT_EQ((*row())[9], "0");
  EXPECT_EQ(messages(), (std::vector<std::string>(
                            2, "state: protecting the token failed, nothing saved: no key store")));
}

TEST_F(StateStoreTest, SignInThatCannotBeStoredChangesNothing) {
  EXPECT_FALSE(start().Login("", "Ann", "Acme"));
  EXPECT_FALSE(row());

  struct Case {
    const char* cause;
    std::function<void(BreakableProtector&)> breakIt;
    std::string line;
  };
  const Case cases[] = {
      {"the token cannot be protected", [](BreakableProtector& p) { p.broken = true; },
       "state: protecting the token failed, nothing saved: no key store"},
      {"the row cannot be written",
       [this](BreakableProtector&) {
         rawExec(dbFile(),
                 "CREATE TRIGGER refuse_insert BEFORE INSERT ON agent_state "
                 "BEGIN SELECT RAISE(FAIL, 'writes refused'); END;"
                 "CREATE TRIGGER refuse_update BEFORE UPDATE ON agent_state "
                 "BEGIN SELECT RAISE(FAIL, 'writes refused'); END");
       },
       "state: saving failed: writes refused"},
  };
  for (const auto& c : cases) {
    for (bool signedInBefore : {false, true}) {
      SCOPED_TRACE(std::string(c.cause) + (signedInBefore ? ", signed in before" : ", signed out"));
      wipe();
      BreakableProtector protector(*realProtector_);
      Store& s = start(&protector);
      if (signedInBefore) {
        ASSERT_TRUE(s.Login("tok-ann", "Ann", "Acme"));
      }
      s.SetPaused(true);
      const auto rowBefore = row();
      const std::string snapshotBefore = snapshotJSON();
      const std::size_t linesBefore = messages().size();

      c.breakIt(protector);
      auto r = s.Login("tok-bo", "Bo", "Bo Org");
      ASSERT_FALSE(r);
      EXPECT_EQ(s.IsLoggedIn(), signedInBefore);
      EXPECT_EQ(s.Token(), signedInBefore ? "tok-ann" : "");
      EXPECT_TRUE(s.IsPaused());
      EXPECT_EQ(snapshotJSON(), snapshotBefore);
      EXPECT_EQ(row(), rowBefore);
      auto m = messages();
      EXPECT_EQ(std::vector<std::string>(m.begin() + linesBefore, m.end()),
                std::vector<std::string>{c.line});

      protector.broken = false;
      EXPECT_EQ(start(&protector).Token(), signedInBefore ? "tok-ann" : "");
    }
  }
}

TEST_F(StateStoreTest, UnusableStoredSignInStartsSignedOutAndKeepsItsRow) {
  const std::string unreadable =
      "state: the stored token could not be read back, starting signed out: ";
  struct Case {
    std::string token;
    std::string line;  // its beginning
  };
  const Case cases[] = {
      {std::string(platform::kDpapiMarker) + "AAAA", unreadable},
      {std::string(platform::kSecretboxMarker) + std::string(80, 'A'), unreadable},
      // What earlier versions stored when protecting failed.
      {"", "state: the stored sign-in has no token, starting signed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    wipe();
    start();
    rawExec(dbFile(),
            "INSERT INTO agent_state (id, logged_in, token, user_name, logged_in_at) "
            "VALUES (1, 1, '" +
                c.token + "', 'Ann', '2025-03-04T08:15:30Z')");
    const auto stored = *row();

    const std::size_t linesBefore = messages().size();
    Store& s = start();
    EXPECT_FALSE(s.IsLoggedIn());
    EXPECT_EQ(s.Token(), "");
    EXPECT_EQ(s.Get().UserName, "Ann");
    auto m = messages();
    ASSERT_EQ(m.size(), linesBefore + 1);
    EXPECT_EQ(m.back().rfind(c.line, 0), 0u) << m.back();
    EXPECT_EQ(*row(), stored);

    // Other changes are stored; the sign-in columns stay as they were found.
    s.SetAutostartUserDisabled(true);
    s.RecordHeartbeat(false, "x");
    auto after = *row();
    EXPECT_EQ(after[1], "1");
    EXPECT_EQ(after[2], c.token);
    EXPECT_EQ(after[10], "1");
    EXPECT_FALSE(start().IsLoggedIn());

    // A new sign-in replaces them.
    ASSERT_TRUE(store_->Login(kToken, "Ann", "Acme"));
    Store& again = start();
    EXPECT_TRUE(again.IsLoggedIn());
    EXPECT_EQ(again.Token(), kToken);
  }
}

#ifndef _WIN32
TEST_F(StateStoreTest, SignInWithoutItsKeyStartsSignedOutUntilTheKeyIsBack) {
  // A protector per start: one that has read the key keeps it.
  std::unique_ptr<platform::SecretProtector> protector;
  auto startFresh = [&]() -> Store& {
    store_.reset();
    protector = platform::userSecretProtector();
    return start(protector.get());
  };
  ASSERT_TRUE(startFresh().Login(kToken, "Ann", "Acme"));
  const auto stored = *row();
  const fs::path away = dir_.path() / "token.key.away";

  fs::rename(keyFile(), away);
  Store& missing = startFresh();
  EXPECT_FALSE(missing.IsLoggedIn());
  EXPECT_EQ(missing.Token(), "");
  missing.SetPaused(true);
  missing.SetPaused(false);
  EXPECT_EQ(*row(), stored);

  writeFile(keyFile(), std::string(32, 'k'));
  EXPECT_FALSE(startFresh().IsLoggedIn());
  EXPECT_EQ(*row(), stored);

  auto m = messages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_NE(m[0].find("no token key at"), std::string::npos) << m[0];
  EXPECT_NE(m[1].find("does not open with this user's key"), std::string::npos) << m[1];

  fs::rename(away, keyFile());
  Store& back = startFresh();
  EXPECT_TRUE(back.IsLoggedIn());
  EXPECT_EQ(back.Token(), kToken);

  // Signing out while the key is missing clears what was kept.
  fs::rename(keyFile(), away);
  ASSERT_TRUE(startFresh().Logout());
  EXPECT_EQ((*row())[1], "0");
  EXPECT_EQ((*row())[2], "");
}
#endif

TEST_F(StateStoreTest, RowsThatDoNotLoad) {
  // A time edited by hand reads as never; the rest loads.
  start();
  rawExec(
      dbFile(),
      "INSERT INTO agent_state (id, logged_in, token, user_name, logged_in_at, last_heartbeat_at) "
      "VALUES (1, 1, 'clear-t', 'Ann', 'last tuesday', '2025-03-04T08:15:30+01:00')");
  Store& s = start();
  EXPECT_TRUE(s.IsLoggedIn());
  EXPECT_TRUE(s.Get().LoggedInAt.isZero());
  EXPECT_EQ(formatLocal(s.Get().LastHeartbeatAt), "2025-03-04T07:15:30Z");
  EXPECT_TRUE(messages().empty());

  // A table that lacks a column: the read fails, the record stays zero.
  db_.reset();
  store_.reset();
  fs::remove(dbFile());
  fs::remove(dbFile().string() + "-wal");
  fs::remove(dbFile().string() + "-shm");
  rawExec(dbFile(),
          "CREATE TABLE agent_state (id INTEGER PRIMARY KEY, logged_in INTEGER NOT NULL DEFAULT 0);"
          "INSERT INTO agent_state (id, logged_in) VALUES (1, 1)");
  Store& broken = start();
  EXPECT_FALSE(broken.IsLoggedIn());
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_EQ(messages()[0].rfind("state: loading failed: ", 0), 0u) << messages()[0];
}

TEST_F(StateStoreTest, UnavailableDatabaseLeavesTheStateInMemory) {
  writeFile(dbFile(), std::string(4096, 'x'));
  writeFile(legacyFile(), R"({"logged_in":true,"token":"t"})");
  Store& s = start();
  EXPECT_FALSE(s.IsLoggedIn());
  s.SetPaused(true);
  EXPECT_TRUE(s.IsPaused());
  auto m = messages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].rfind("state: opening database failed: ", 0), 0u) << m[0];
  EXPECT_EQ(m[1], "state: saving failed: the stored state is not read yet");
  EXPECT_TRUE(fs::exists(legacyFile()));
}

// A database that cannot be opened for a while (a full disk at start): nothing is written
// over the stored row meanwhile, and the state is read once it opens, by a later load or by
// a sign-in, which keeps the stored settings.
TEST_F(StateStoreTest, AStateThatCouldNotBeReadIsReadLaterWithNothingWrittenOverIt) {
  for (bool bySignIn : {false, true}) {
    wipe();
    Store& before = start();
    ASSERT_TRUE(before.Login(kToken, "Ann", "Acme"));
    before.SetAutostartUserDisabled(true);
    store_.reset();
    db_.reset();
    const fs::path kept = dir_.path() / "kept.db";
    fs::rename(dbFile(), kept);
    fs::create_directory(dbFile());  // cannot be opened, and is no damage either
    const std::size_t logged = messages().size();

    Store& s = start();
    EXPECT_FALSE(s.loaded());
    EXPECT_FALSE(s.IsLoggedIn());
    s.Load();
    EXPECT_FALSE(s.loaded());

    fs::remove(dbFile());
    fs::rename(kept, dbFile());
    // Opens the database now, but must not write the zero record over the row.
    s.SetAutostartUserDisabled(false);
    if (bySignIn) {
      ASSERT_TRUE(s.Login("tok-bob", "Bob", "Acme"));
      EXPECT_EQ(s.Token(), "tok-bob");
    } else {
      s.Load();
      EXPECT_EQ(s.Token(), kToken);
    }
    EXPECT_TRUE(s.loaded());
    EXPECT_TRUE(s.IsLoggedIn());
    EXPECT_TRUE(s.IsAutostartUserDisabled()) << "the switch made while unread is not kept";
    auto m = messages();
    m.erase(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(logged));
    ASSERT_EQ(m.size(), bySignIn ? 4u : 3u);
    EXPECT_EQ(m[0].rfind("state: opening database failed: ", 0), 0u) << m[0];
    EXPECT_EQ(m[1], "state: saving failed: the stored state is not read yet");
    EXPECT_EQ(m[2], "state: the stored state is read now");
    if (bySignIn) {
      EXPECT_EQ(m[3], "state: saving again");
    }
  }
}

TEST_F(StateStoreTest, SavesEndWithTheNewestRecord) {
  Store& s = start();
  ASSERT_TRUE(s.Login(kToken, "Ann", "Acme"));
  std::vector<std::jthread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) s.SetBlockedAppsVersion(t * 1000 + i);
    });
  }
  writers.clear();
  EXPECT_EQ((*row())[11], std::to_string(s.BlockedAppsVersion()));
}

// ---- the legacy state file

constexpr const char* kLegacySignedIn =
    R"({"Logged_In":true,"TOKEN":"legacy-tok","user_name":"Ann","organization_name":null,)"
    R"("logged_in_at":"2025-03-04T09:15:30.5+01:00","last_heartbeat_at":"0001-01-01T00:00:00Z",)"
    R"("last_heartbeat_ok":true,"paused":true,"blocked_apps_version":12,"unknown":{"x":[1]}} trailing)";

TEST_F(StateStoreTest, LegacyFileIsTakenOverOnce) {
  writeFile(legacyFile(), kLegacySignedIn);
  writeFile(legacyFile().string() + ".migrated", "an older copy");
  Store& s = start();
  EXPECT_TRUE(s.IsLoggedIn());
  EXPECT_EQ(s.Token(), "legacy-tok");
  EXPECT_TRUE(s.IsPaused());
  EXPECT_EQ(s.BlockedAppsVersion(), 12);
  EXPECT_EQ(snapshotJSON(),
            R"({"logged_in":true,"user_name":"Ann","logged_in_at":"2025-03-04T09:15:30.5+01:00",)"
            R"("last_heartbeat_at":"0001-01-01T00:00:00Z","last_heartbeat_ok":true,"paused":true,)"
            R"("version":")" QUORVEL_VERSION_TEXT R"("})");
  EXPECT_FALSE(fs::exists(legacyFile()));
  // Every field but the token, which no file keeps in clear.
  const fs::path migrated = legacyFile().string() + ".migrated";
  EXPECT_EQ(
      readBytes(migrated),
      R"({"Logged_In":true,"TOKEN":"","user_name":"Ann","organization_name":null,)"
      R"("logged_in_at":"2025-03-04T09:15:30.5+01:00","last_heartbeat_at":"0001-01-01T00:00:00Z",)"
      R"("last_heartbeat_ok":true,"paused":true,"blocked_apps_version":12,"unknown":{"x":[1]}})"
      "\n");
  for (const auto& f : fs::directory_iterator(dir_.path())) {
    if (f.is_regular_file()) {
      EXPECT_EQ(readBytes(f.path()).find("legacy-tok"), std::string::npos) << f.path();
    }
  }
#ifndef _WIN32
  // As the agent's other files: the owner's alone.
  EXPECT_EQ(fs::status(migrated).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"state: migrated legacy agent-state.json into SQLite"}));
  auto r = *row();
  EXPECT_TRUE(platform::isProtectedText(r[2]));
  EXPECT_EQ(r[5], "2025-03-04T08:15:30.5Z");
  EXPECT_EQ(r[6], "");

  // A legacy file that shows up again while the row exists is neither read nor moved.
  writeFile(legacyFile(), R"({"logged_in":false})");
  Store& again = start();
  EXPECT_TRUE(again.IsLoggedIn());
  EXPECT_TRUE(fs::exists(legacyFile()));
  EXPECT_EQ(messages().size(), 1u);
}

TEST_F(StateStoreTest, LegacyMigrationIsLoggedBeforeAFailedSave) {
  start();
  rawExec(dbFile(),
          "CREATE TRIGGER refuse BEFORE INSERT ON agent_state "
          "BEGIN SELECT RAISE(FAIL, 'writes refused'); END");
  writeFile(legacyFile(), kLegacySignedIn);
  Store& s = start();
  EXPECT_TRUE(s.IsLoggedIn());
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"state: migrated legacy agent-state.json into SQLite",
                                      "state: saving failed: writes refused"}));
  EXPECT_FALSE(fs::exists(legacyFile()));
  EXPECT_TRUE(fs::exists(legacyFile().string() + ".migrated"));
}

// A full disk refuses the save of every heartbeat's outcome: one line when it starts, one
// when the row is written again, with what the disk missed.
TEST_F(StateStoreTest, ASaveRefusedAtEveryHeartbeatIsLoggedOnceAndSoIsItsRecovery) {
  Store& s = start();
  ASSERT_TRUE(s.Login("tok-ann", "Ann", "Acme"));
  rawExec(dbFile(),
          "CREATE TRIGGER refuse BEFORE UPDATE ON agent_state "
          "BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END");
  for (int beat = 0; beat < 3; ++beat) s.RecordHeartbeat(false, "offline");
  rawExec(dbFile(), "DROP TRIGGER refuse");
  s.RecordHeartbeat(true, "");
  s.RecordHeartbeat(true, "");
  EXPECT_EQ(messages(), (std::vector<std::string>{"state: saving failed: database or disk is full",
                                                  "state: saving again"}));
  EXPECT_EQ(start().Get().LastHeartbeatOK, true);
}

TEST_F(StateStoreTest, UnreadableLegacyFileStaysAndIsTriedAgain) {
  for (const char* text : {R"({"logged_in":tru)", R"({"logged_in":"yes","token":"t"})",
                           R"({"token":"t","logged_in_at":"2025-03-04 09:15:30"})", "[]", ""}) {
    writeFile(legacyFile(), text);
    Store& s = start();
    EXPECT_FALSE(s.IsLoggedIn()) << text;
    EXPECT_EQ(s.Token(), "") << text;
    EXPECT_TRUE(fs::exists(legacyFile())) << text;
    EXPECT_FALSE(row()) << text;
    auto m = messages();
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.back().rfind("state: legacy agent-state.json was unreadable, starting fresh: ", 0),
              0u)
        << m.back();
  }
  EXPECT_EQ(messages().size(), 5u);
}

TEST_F(StateStoreTest, LegacySignInWithoutATokenIsTakenOverSignedOut) {
  writeFile(legacyFile(), R"({"logged_in":true,"token":"","user_name":"Ann"})");
  Store& s = start();
  EXPECT_FALSE(s.IsLoggedIn());
  EXPECT_EQ(s.Get().UserName, "Ann");
  EXPECT_EQ((*row())[1], "0");
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"state: the legacy sign-in has no token, starting signed out",
                                      "state: migrated legacy agent-state.json into SQLite"}));
}

TEST(LegacyState, CopyWithoutTokenEmptiesEveryKeyReadAsTheToken) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      // "\u212A" is the Kelvin sign, which reads as k.
      {R"({"token":"a","Token":"b","to\u212Aen":"c","tokens":"d","user_name":"x"} tail)",
       "{\"token\":\"\",\"Token\":\"\",\"to\xe2\x84\xaa"
       "en\":\"\",\"tokens\":\"d\",\"user_name\":\"x\"}\n"},
      {R"({"token":null,"paused":true})", "{\"token\":\"\",\"paused\":true}\n"},
      {"null", "null\n"},
  };
  for (const auto& c : cases) {
    auto copy = legacyStateWithoutToken(c.in);
    ASSERT_TRUE(copy) << c.in;
    EXPECT_EQ(*copy, c.out) << c.in;
  }
  // Whichever of them decoding takes as the token, the copy has none.
  auto read = decodeLegacyState(cases[0].in);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Token, "c");
  EXPECT_FALSE(legacyStateWithoutToken("{\"token\":"));
}

TEST(LegacyState, DecodingRules) {
  auto s = decodeLegacyState(R"({"token":"a","TOKEN":"b","Paused":true,"paused":null,"x":1})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Token, "b");
  EXPECT_TRUE(s->Paused);  // null leaves the value, here the one of the earlier key

  s = decodeLegacyState("null");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, diskState{});

  for (const char* bad : {R"({"blocked_apps_version":1.5})", R"({"user_name":5})",
                          R"({"last_heartbeat_at":12})", R"({"paused":0})"}) {
    EXPECT_FALSE(decodeLegacyState(bad)) << bad;
  }
}

// The /status body is written straight out; it must stay byte for byte the tree's encoding.
TEST(SnapshotJSON, WrittenStraightOutAsTheTreeEncodes) {
  Snapshot full;
  full.LoggedIn = true;
  full.UserName = "Ann <\"admin\"> & \xe2\x80\xa8\xff";
  full.OrganizationName = "Acme\n\x01";
  full.LoggedInAt = parseRFC3339("2025-03-04T09:15:30.5+01:00").value();
  full.LastHeartbeatAt = parseRFC3339("2025-03-04T08:16:00Z").value();
  full.LastHeartbeatOK = true;
  full.LastError = "HTTP 503: \\retry";
  full.Paused = true;
  full.Version = "1.2.3";
  Snapshot signedOut;
  signedOut.Version = "1.2.3";
  Snapshot errorOnly = signedOut;
  errorOnly.LastError = "x";
  for (const Snapshot& s : {full, signedOut, errorOnly}) {
    std::string direct;
    s.AppendJSON(direct);
    EXPECT_EQ(direct, wire::encode(s.ToJSON()));
  }
}

TEST(StateTime, StoredFormAndBack) {
  EXPECT_EQ(formatTime(Time{}), "");
  EXPECT_TRUE(parseTime("").isZero());
  EXPECT_TRUE(parseTime("garbage").isZero());
  Time t = parseTime("2025-03-04T09:15:30.1234567+01:00");
  EXPECT_EQ(t.offsetSeconds(), 0);
  EXPECT_EQ(formatTime(t), "2025-03-04T08:15:30.1234567Z");
}

}  // namespace
}  // namespace quorvel::state

#include "storage/database.h"

#include <sqlite3.h>
#include <sqlite3recover.h>

#include <array>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace quorvel::storage {

namespace {

// The stored format of agent.db: tables, columns in order, the index.
constexpr std::array<std::string_view, 6> kSchema = {
    "CREATE TABLE IF NOT EXISTS agent_state ("
    "id INTEGER PRIMARY KEY CHECK (id = 1), "
    "logged_in INTEGER NOT NULL DEFAULT 0, "
    "token TEXT NOT NULL DEFAULT '', "
    "user_name TEXT NOT NULL DEFAULT '', "
    "organization_name TEXT NOT NULL DEFAULT '', "
    "logged_in_at TEXT NOT NULL DEFAULT '', "
    "last_heartbeat_at TEXT NOT NULL DEFAULT '', "
    "last_heartbeat_ok INTEGER NOT NULL DEFAULT 0, "
    "last_error TEXT NOT NULL DEFAULT '', "
    "paused INTEGER NOT NULL DEFAULT 0, "
    "autostart_user_disabled INTEGER NOT NULL DEFAULT 0, "
    "blocked_apps_version INTEGER NOT NULL DEFAULT 0)",

    "CREATE TABLE IF NOT EXISTS events ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "client_event_id TEXT NOT NULL UNIQUE, "
    "event_type TEXT NOT NULL, "
    "payload TEXT NOT NULL, "
    "created_at TEXT NOT NULL, "
    "synced INTEGER NOT NULL DEFAULT 0, "
    "attempts INTEGER NOT NULL DEFAULT 0, "
    "last_attempt_at TEXT NOT NULL DEFAULT '', "
    "last_error TEXT NOT NULL DEFAULT '', "
    "owner TEXT NOT NULL DEFAULT '')",

    "CREATE INDEX IF NOT EXISTS idx_events_synced ON events (synced)",

    // What left the outbox, for the person's own view: the payload as it went, kept a
    // week after the event's end.
    "CREATE TABLE IF NOT EXISTS history ("
    "client_event_id TEXT PRIMARY KEY, "
    "owner TEXT NOT NULL, "
    "payload TEXT NOT NULL, "
    "ended_at TEXT NOT NULL, "
    "fate TEXT NOT NULL CHECK (fate IN ('sent', 'dropped')), "
    "fate_at TEXT NOT NULL, "
    "http_status INTEGER NOT NULL DEFAULT 0)",

    "CREATE INDEX IF NOT EXISTS idx_history_ended_at ON history (ended_at)",

    // Presence reports per local day and status.
    "CREATE TABLE IF NOT EXISTS presence_days ("
    "day TEXT NOT NULL, "
    "owner TEXT NOT NULL, "
    "status TEXT NOT NULL, "
    "accepted INTEGER NOT NULL DEFAULT 0, "
    "failed INTEGER NOT NULL DEFAULT 0, "
    "PRIMARY KEY (day, owner, status))",
};

// Columns that databases of earlier versions lack; on all others each statement fails
// with "duplicate column name", which is the normal outcome. An outbox row of an earlier
// version gets an empty owner and goes out with the first sign-in.
constexpr std::array<std::string_view, 2> kAddedColumns = {
    "ALTER TABLE agent_state ADD COLUMN blocked_apps_version INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE events ADD COLUMN owner TEXT NOT NULL DEFAULT ''",
};

constexpr std::string_view kBusyTimeout = "PRAGMA busy_timeout = 5000";
constexpr std::array<std::string_view, 2> kJournalSettings = {
    "PRAGMA journal_mode = WAL",
    "PRAGMA synchronous = NORMAL",
};

// Errors that come from the file's content rather than from reaching it: a locked,
// read-only or missing file is never taken for a damaged one.
bool isDamage(int rc) {
  rc &= 0xff;
  return rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT;
}

// The first finding of PRAGMA quick_check, or nullopt for "ok".
Result<std::optional<std::string>> quickCheck(Connection& c) {
  auto st = c.prepare("PRAGMA quick_check");
  if (!st) return st.error();
  auto row = st->step();
  if (!row) return row.error();
  std::string finding = *row ? st->columnText(0) : std::string("no answer");
  if (finding == "ok") return std::optional<std::string>();
  // "*** in database main ***" heads the findings of a tree; the finding follows it. The
  // first says what is wrong; the ones after it (often hundreds of unused pages) follow
  // from it.
  if (finding.starts_with("*** ") && finding.find('\n') != std::string::npos)
    finding.erase(0, finding.find('\n') + 1);
  if (auto end = finding.find_first_of("\r\n"); end != std::string::npos) finding.erase(end);
  return std::optional<std::string>("quick_check: " + finding);
}

std::filesystem::path fsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string pathText(const std::filesystem::path& p) {
  auto text = p.u8string();
  return std::string(text.begin(), text.end());
}

std::string fileName(const std::string& utf8) {
  auto name = fsPath(utf8).filename().u8string();
  return std::string(name.begin(), name.end());
}

// 2025-03-14T08:05:09Z as 20250314T080509Z.
std::string compactUTC(const Time& t) {
  std::string out;
  for (char ch : formatWire(t)) {
    if (ch != '-' && ch != ':') out += ch;
  }
  return out;
}

// Every pending outbox row the recovery extension can read from a damaged file, whether
// its table survived or only some of its pages did (those land in lost_and_found, the
// record's fields as c0, c1, ...; c0 is the id, kept as the row's key).
constexpr std::string_view kRecoveredRows =
    "SELECT client_event_id, event_type, payload, created_at, synced, attempts, "
    "last_attempt_at, %OWNER% FROM events";
constexpr std::string_view kLostRows =
    "SELECT c1, c2, c3, c4, c5, c6, c7, %OWNER% FROM lost_and_found "
    "WHERE nfield >= 9 AND c2 = 'app_activity'";
// Unique on client_event_id: a row found twice is saved once.
constexpr std::string_view kSaveRow =
    "INSERT OR IGNORE INTO events (client_event_id, event_type, payload, created_at, attempts, "
    "last_attempt_at, owner) VALUES (?, ?, ?, ?, ?, ?, ?)";

struct Handle {
  sqlite3* db = nullptr;
  ~Handle() { sqlite3_close_v2(db); }
};

bool hasColumn(sqlite3* db, const char* table, const char* column) {
  sqlite3_stmt* st = nullptr;
  const std::string sql = std::string("SELECT 1 FROM pragma_table_info('") + table +
                          "') WHERE name = '" + column + "'";
  bool found = false;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
    found = sqlite3_step(st) == SQLITE_ROW;
  sqlite3_finalize(st);
  return found;
}

std::string withOwner(std::string_view sql, const char* ownerColumn) {
  std::string out(sql);
  out.replace(out.find("%OWNER%"), 7, ownerColumn);
  return out;
}

Error sqliteError(sqlite3* db, const char* what) {
  return Error{std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory")};
}

struct Salvage {
  std::int64_t saved = 0;       // pending rows now in the fresh database
  std::int64_t unreadable = 0;  // pending rows found without what they need to go out
};

// Copies the damaged file's pending outbox rows into `fresh`, with their client_event_id,
// payload and owner, so that one the backend already has stays a duplicate it recognises.
Result<Salvage> salvagePendingEvents(const std::string& damagedPath, sqlite3* fresh) {
  Handle in, scratch;
  // Read only and never checkpointed: the file set aside keeps its bytes.
  if (sqlite3_open_v2(damagedPath.c_str(), &in.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    return sqliteError(in.db, "opening the damaged file");
  sqlite3_db_config(in.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  if (sqlite3_open_v2(":memory:", &scratch.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      nullptr) != SQLITE_OK)
    return sqliteError(scratch.db, "opening a scratch database");

  // What the extension reads, as SQL, is replayed into the scratch database. Its tables
  // take rows that lost a field (the extension's inserts skip what breaks a NOT NULL), so
  // that those are counted rather than silently left out. A statement the scratch
  // database refuses costs only its own rows, never the rest of the recovery.
  sqlite3_recover* rec = sqlite3_recover_init_sql(
      in.db, "main",
      [](void* target, const char* sql) {
        std::string text(sql);
        if (text.starts_with("CREATE TABLE")) {
          for (auto at = text.find(" NOT NULL"); at != std::string::npos;
               at = text.find(" NOT NULL", at))
            text.erase(at, 9);
        }
        sqlite3_exec(static_cast<sqlite3*>(target), text.c_str(), nullptr, nullptr, nullptr);
        return SQLITE_OK;
      },
      scratch.db);
  if (!rec) return Error{"recovery: out of memory"};
  char lostAndFound[] = "lost_and_found";
  sqlite3_recover_config(rec, SQLITE_RECOVER_LOST_AND_FOUND, lostAndFound);
  sqlite3_recover_run(rec);
  if (sqlite3_recover_errcode(rec) != SQLITE_OK) {
    const char* msg = sqlite3_recover_errmsg(rec);
    Error e{std::string("recovery: ") +
            (msg ? msg : sqlite3_errstr(sqlite3_recover_errcode(rec)))};
    sqlite3_recover_finish(rec);
    return e;
  }
  sqlite3_recover_finish(rec);

  sqlite3_stmt* save = nullptr;
  if (sqlite3_prepare_v2(fresh, kSaveRow.data(), static_cast<int>(kSaveRow.size()), &save,
                         nullptr) != SQLITE_OK)
    return sqliteError(fresh, "saving events");
  sqlite3_exec(fresh, "BEGIN", nullptr, nullptr, nullptr);

  Salvage found;
  auto text = [](sqlite3_stmt* st, int col) -> std::optional<std::string> {
    if (sqlite3_column_type(st, col) != SQLITE_TEXT) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, col)),
                       static_cast<std::size_t>(sqlite3_column_bytes(st, col)));
  };
  std::optional<Error> failure;
  auto take = [&](const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(scratch.db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return;
    while (!failure && sqlite3_step(st) == SQLITE_ROW) {
      // An uploaded row needs nothing; any other is pending, also one whose mark is lost
      // (at worst the backend gets it again, under the same identifier).
      if (sqlite3_column_type(st, 4) == SQLITE_INTEGER && sqlite3_column_int64(st, 4) == 1)
        continue;
      auto id = text(st, 0), payload = text(st, 2), owner = text(st, 7);
      auto type = text(st, 1), createdAt = text(st, 3), lastAttempt = text(st, 6);
      // Without its identifier, its payload or its owner a row cannot go out as what it was.
      if (!id || id->empty() || !payload || payload->empty() || !owner) {
        ++found.unreadable;
        continue;
      }
      sqlite3_reset(save);
      sqlite3_bind_text(save, 1, id->c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(save, 2, type ? type->c_str() : "app_activity", -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(save, 3, payload->c_str(), static_cast<int>(payload->size()),
                        SQLITE_TRANSIENT);
      sqlite3_bind_text(save, 4, createdAt ? createdAt->c_str() : "", -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(save, 5, sqlite3_column_int64(st, 5));
      sqlite3_bind_text(save, 6, lastAttempt ? lastAttempt->c_str() : "", -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(save, 7, owner->c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(save) != SQLITE_DONE)
        failure = sqliteError(fresh, "saving events");
      else
        found.saved += sqlite3_changes(fresh);
    }
    sqlite3_finalize(st);
  };
  // Rows of a version before owners go with the first sign-in, as they did there.
  if (hasColumn(scratch.db, "events", "client_event_id"))
    take(withOwner(kRecoveredRows, hasColumn(scratch.db, "events", "owner") ? "owner" : "''"));
  if (hasColumn(scratch.db, "lost_and_found", "c8"))
    take(withOwner(kLostRows, hasColumn(scratch.db, "lost_and_found", "c9")
                                  ? "CASE WHEN nfield >= 10 THEN c9 ELSE '' END"
                                  : "''"));
  sqlite3_finalize(save);
  if (failure) {
    sqlite3_exec(fresh, "ROLLBACK", nullptr, nullptr, nullptr);
    return *failure;
  }
  if (sqlite3_exec(fresh, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    return sqliteError(fresh, "saving events");
  return found;
}

Result<void> migrate(Connection& c) {
  for (auto sql : kSchema) {
    if (auto r = c.exec(sql); !r) return r;
  }
  for (auto sql : kAddedColumns) {
    if (auto r = c.exec(sql);
        !r && r.error().message.find("duplicate column name") == std::string::npos)
      return r;
  }
  return {};
}

}  // namespace

Error cancelledStatement() { return Error::cancellation("interrupted"); }

// ---- Statement

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      conn_(other.conn_),
      kept_(std::exchange(other.kept_, nullptr)),
      bindError_(std::move(other.bindError_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    conn_ = other.conn_;
    kept_ = std::exchange(other.kept_, nullptr);
    bindError_ = std::move(other.bindError_);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (!stmt_) return;
  if (kept_) {
    // Also ends the read transaction a statement left on a row would keep open.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *std::exchange(kept_, nullptr) = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

void Statement::noteBind(int rc) {
  if (rc != SQLITE_OK && !bindError_) bindError_ = conn_->lastError(rc);
}

void Statement::bindInt(int index, std::int64_t value) {
  noteBind(sqlite3_bind_int64(stmt_, index, value));
}

void Statement::bindText(int index, std::string_view value) {
  noteBind(
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

void Statement::bindNull(int index) { noteBind(sqlite3_bind_null(stmt_, index)); }

Result<bool> Statement::step() {
  if (bindError_) return *bindError_;
  if (conn_->stop_.stop_requested()) return cancelledStatement();
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  if (rc == SQLITE_INTERRUPT && conn_->stop_.stop_requested()) return cancelledStatement();
  return conn_->lastError(rc);
}

Result<void> Statement::run() {
  for (;;) {
    auto more = step();
    if (!more) return more.error();
    if (!*more) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bindError_.reset();
}

int Statement::runs() const { return sqlite3_stmt_status(stmt_, SQLITE_STMTSTATUS_RUN, 0); }

int Statement::columnCount() const { return sqlite3_column_count(stmt_); }

std::int64_t Statement::columnInt(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::columnText(int column) const {
  const auto* text = sqlite3_column_text(stmt_, column);
  const int n = sqlite3_column_bytes(stmt_, column);
  return text ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n))
              : std::string();
}

bool Statement::columnIsNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

// ---- Connection

Error Connection::lastError(int rc) const {
  const char* msg = sqlite3_errmsg(db_);
  return Error{msg && *msg ? std::string(msg) : std::string(sqlite3_errstr(rc))};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (stop_.stop_requested()) return cancelledStatement();
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return lastError(rc);
  }
  Statement s(stmt, this);
  for (const char* p = tail; p && p < sql.data() + sql.size(); ++p) {
    if (*p != ' ' && *p != '\n' && *p != '\r' && *p != '\t' && *p != ';')
      return Error{"more than one SQL statement in one prepare"};
  }
  if (!stmt) return Error{"empty SQL statement"};
  return s;
}

Result<Statement> Connection::reuse(std::string_view sql) {
  if (!kept_) return prepare(sql);
  if (stop_.stop_requested()) return cancelledStatement();
  for (auto& k : *kept_) {
    if (k.sql != sql) continue;
    // A second use while the first is still open gets a statement of its own.
    if (k.inUse) return prepare(sql);
    k.inUse = true;
    return Statement(k.stmt, this, &k.inUse);
  }
  auto fresh = prepare(sql);
  if (!fresh) return fresh;
  KeptStatement& k = kept_->emplace_back();
  k.sql = std::string(sql);
  k.stmt = std::exchange(fresh->stmt_, nullptr);
  k.inUse = true;
  return Statement(k.stmt, this, &k.inUse);
}

Result<void> Connection::exec(std::string_view sql) {
  auto s = prepare(sql);
  if (!s) return s.error();
  return s->run();
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

// ---- Database

Database::Database(std::string path) : path_(std::move(path)) {}

Database::Database(std::string path, const Clock& clock, Logger& log)
    : path_(std::move(path)), clock_(&clock), log_(&log) {}

Database::~Database() { Close(); }

Database::Opened Database::openFile() const {
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path_.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error e{db ? std::string(sqlite3_errmsg(db)) : std::string(sqlite3_errstr(rc))};
    sqlite3_close_v2(db);
    return {nullptr, std::move(e), isDamage(rc)};
  }
  Connection c(db);
  auto fail = [db](Error e, bool damaged) {
    sqlite3_close_v2(db);
    return Opened{nullptr, std::move(e), damaged};
  };
  auto failed = [&](const Result<void>& r) {
    return fail(r.error(), isDamage(sqlite3_extended_errcode(db)));
  };
  if (auto r = c.exec(kBusyTimeout); !r) return failed(r);
  if (clock_) {
    // Checked before anything writes, and closed without a checkpoint, so a file that
    // is set aside keeps the bytes (and the write-ahead log) it was found with.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    auto finding = quickCheck(c);
    if (!finding) return fail(finding.error(), isDamage(sqlite3_extended_errcode(db)));
    if (*finding) return fail(Error{**finding}, true);
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
  }
  for (auto setting : kJournalSettings) {
    if (auto r = c.exec(setting); !r) return failed(r);
  }
  if (auto r = migrate(c); !r) return failed(r);
  return {db, std::nullopt, false};
}

Result<std::string> Database::setAside() {
  namespace fs = std::filesystem;
  const std::string base = path_ + ".damaged-" + compactUTC(clock_->now());
  std::string target = base;
  std::error_code ec;
  // Never over one set aside earlier in the same second.
  for (int n = 2; fs::exists(fsPath(target), ec) || fs::exists(fsPath(target + "-wal"), ec); ++n)
    target = base + "-" + std::to_string(n);

  // The write-ahead log and its index first: a fresh agent.db must never meet them.
  std::vector<std::pair<fs::path, fs::path>> moved;
  for (const char* suffix : {"-wal", "-shm", ""}) {
    const fs::path from = fsPath(path_ + suffix), to = fsPath(target + suffix);
    if (suffix[0] && !fs::exists(from, ec)) continue;
    fs::rename(from, to, ec);
    if (ec) {
      const std::string why = "rename " + fileName(path_ + suffix) + ": " + ec.message();
      for (auto& [back, again] : moved) fs::rename(again, back, ec);
      return Error{why};
    }
    moved.emplace_back(from, to);
  }
  return fileName(target);
}

std::optional<Error> Database::open() {
  Opened opened = openFile();
  // A damaged file that stays (no clock, or it could not be set aside) fails the same way
  // every time; anything else may pass later.
  openDue_ = opened.error && !opened.damaged;
  if (opened.error && opened.damaged && clock_ && log_) {
    const std::string name = fileName(path_);
    auto aside = setAside();
    if (!aside) {
      log_->log("db: " + name + " is damaged (" + opened.error->message +
                ") and could not be set aside: " + aside.error().message);
      return opened.error;
    }
    damage_ = name + " was damaged (" + opened.error->message + "); set aside as " + *aside +
              " and started afresh";
    log_->log("db: " + *damage_ + ": the stored sign-in is lost with it");
    unsalvaged_ = pathText(fsPath(path_).replace_filename(fsPath(*aside)));
    opened = openFile();
    openDue_ = opened.error.has_value();
  }
  if (opened.error) return opened.error;
  if (unsalvaged_) {
    // Before anything else uses the fresh database: the set-aside file's pending events go
    // out as if nothing had happened.
    auto salvage = salvagePendingEvents(*std::exchange(unsalvaged_, std::nullopt), opened.db);
    std::string outcome =
        salvage ? "saved " + std::to_string(salvage->saved) +
                      " pending events from the damaged database, " +
                      std::to_string(salvage->unreadable) + " unreadable"
                : "no pending event could be saved from the damaged database (" +
                      salvage.error().message + ")";
    log_->log("db: " + outcome);
    *damage_ += "; " + outcome;
  }
  std::lock_guard lock(mu_);
  if (closed_)
    sqlite3_close_v2(opened.db);
  else
    db_ = opened.db;
  return std::nullopt;
}

Result<void> Database::Open() {
  std::lock_guard lock(openMu_);
  if (openDue_) openErr_ = open();
  if (openErr_) return *openErr_;
  return {};
}

void Database::Close() {
  std::unique_lock lock(mu_);
  free_.wait(lock, [this] { return !busy_; });
  closed_ = true;
  for (auto& k : kept_) sqlite3_finalize(k.stmt);
  kept_.clear();
  if (db_) sqlite3_close_v2(std::exchange(db_, nullptr));
}

Result<void> Database::runTask(std::stop_token stop, const std::function<void(Connection&)>& task) {
  if (auto r = Open(); !r) return r;
  sqlite3* db;
  {
    std::unique_lock lock(mu_);
    if (!free_.wait(lock, stop, [this] { return !busy_; }) || stop.stop_requested())
      return cancelledStatement();
    if (!db_) return Error{"database is closed"};
    busy_ = true;
    db = db_;
  }
  struct Release {
    Database& d;
    ~Release() {
      {
        std::lock_guard lock(d.mu_);
        d.busy_ = false;
      }
      d.free_.notify_all();
    }
  } release{*this};
  Connection c(db, &kept_);
  c.stop_ = stop;
  // sqlite3_interrupt may be called from any task while the connection is open, which
  // it stays until busy_ is cleared; the callback is gone by then.
  std::stop_callback interrupt(stop, [db] { sqlite3_interrupt(db); });
  task(c);
  return {};
}

}  // namespace quorvel::storage

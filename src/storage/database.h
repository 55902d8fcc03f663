#pragma once

// agent.db: one SQLite connection shared by the state store and the outbox, opened and
// migrated at most once per instance, with its statements run one at a time.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/clock.h"
#include "runtime/logger.h"
#include "core/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quorvel::storage {

class Connection;

// One prepared statement; finalized when it goes out of scope (a kept one is only reset
// and its bindings cleared). Valid only inside the Database::run call that prepared it.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds the values to the parameters 1, 2, ... in order: bool as 1/0, integers as
  // 64-bit integers, texts as TEXT, nullptr as NULL.
  template <typename... Values>
  Statement& bindAll(const Values&... values) {
    int index = 0;
    (bindOne(++index, values), ...);
    return *this;
  }

  // True when a row is ready to be read, false when the statement is done.
  Result<bool> step();
  // Steps until done (for statements whose rows are not needed).
  Result<void> run();
  // Makes the statement ready to run again, with its bindings cleared.
  void reset();

  // How often this compiled statement has run to its end or its first row so far.
  int runs() const;

  int columnCount() const;
  std::int64_t columnInt(int column) const;
  bool columnBool(int column) const { return columnInt(column) != 0; }
  std::string columnText(int column) const;
  bool columnIsNull(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, Connection* connection, bool* kept = nullptr)
      : stmt_(stmt), conn_(connection), kept_(kept) {}
  void release();

  template <typename T>
  void bindOne(int index, const T& value) {
    if constexpr (std::is_same_v<T, bool>)
      bindInt(index, value ? 1 : 0);
    else if constexpr (std::is_integral_v<T>)
      bindInt(index, static_cast<std::int64_t>(value));
    else if constexpr (std::is_same_v<T, std::nullptr_t>)
      bindNull(index);
    else
      bindText(index, std::string_view(value));
  }
  void bindInt(int index, std::int64_t value);
  void bindText(int index, std::string_view value);
  void bindNull(int index);
  void noteBind(int rc);

  sqlite3_stmt* stmt_ = nullptr;
  Connection* conn_ = nullptr;
  bool* kept_ = nullptr;  // the in-use mark of a kept statement
  std::optional<Error> bindError_;
};

// Statements compiled once per connection and kept for the next use.
struct KeptStatement {
  std::string sql;
  sqlite3_stmt* stmt = nullptr;
  bool inUse = false;
};

// The open connection as a Database::run task sees it.
class Connection {
 public:
  // Exactly one statement; text after it other than white space is refused.
  Result<Statement> prepare(std::string_view sql);
  // The same, for the program's fixed statements: compiled at their first use on this
  // connection and kept, so later uses compile nothing. Not for SQL made at run time.
  Result<Statement> reuse(std::string_view sql);
  // Prepares and runs one statement without parameters.
  Result<void> exec(std::string_view sql);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;

 private:
  friend class Database;
  friend class Statement;
  explicit Connection(sqlite3* db, std::list<KeptStatement>* kept = nullptr)
      : db_(db), kept_(kept) {}
  Error lastError(int rc) const;

  sqlite3* db_;
  std::list<KeptStatement>* kept_;
  std::stop_token stop_;
};

class Database {
 public:
  // `path` is the database file, passed to SQLite unchanged (UTF-8). A damaged file
  // fails Open and is left as it is (for tools that only read).
  explicit Database(std::string path);
  // The agent's own database: a file that is no database or fails PRAGMA quick_check is
  // renamed with its -wal and -shm to <name>.damaged-<UTC time, 20250314T080509Z>, one
  // line in `log` says so, and a fresh database takes its place.
  Database(std::string path, const Clock& clock, Logger& log);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // The first call opens the file (creating it), applies busy_timeout 5000, WAL and
  // synchronous NORMAL, and migrates the schema. Later calls return that outcome, except
  // that a failure not of the file's content (a full disk, a folder it may not write) is
  // tried again.
  Result<void> Open();
  // Closes the connection if one was opened; later runs fail. Waits for a running task.
  void Close();
  // What happened when an Open set a damaged file aside; none otherwise. Read it after
  // the Open that succeeded.
  const std::optional<std::string>& damage() const { return damage_; }

  // Runs `work(Connection&)` alone on the connection. Fails without running it when the
  // database is not open, or when `stop` has fired (a cancellation); a stop while it
  // runs interrupts the statement in progress.
  template <typename F>
  auto run(std::stop_token stop, F&& work) -> std::invoke_result_t<F, Connection&> {
    using R = std::invoke_result_t<F, Connection&>;
    std::optional<R> out;
    Result<void> started =
        runExclusive(std::move(stop), [&](Connection& c) { out.emplace(work(c)); });
    if (!started) return started.error();
    return std::move(*out);
  }
  template <typename F>
  auto run(F&& work) {
    return run(std::stop_token{}, std::forward<F>(work));
  }

 private:
  template <typename F>
  Result<void> runExclusive(std::stop_token stop, F&& f) {
    return runTask(std::move(stop), std::function<void(Connection&)>(std::forward<F>(f)));
  }
  Result<void> runTask(std::stop_token stop, const std::function<void(Connection&)>& task);

  struct Opened {
    sqlite3* db = nullptr;
    std::optional<Error> error;
    bool damaged = false;  // the file's content, not the way to it, is at fault
  };
  Opened openFile() const;
  // Sets openDue_.
  std::optional<Error> open();
  // The file name it was renamed to.
  Result<std::string> setAside();

  const std::string path_;
  const Clock* clock_ = nullptr;  // both set: damaged files are set aside
  Logger* log_ = nullptr;
  std::mutex openMu_;  // held by Open throughout
  bool openDue_ = true;  // until an Open's outcome is final
  std::optional<Error> openErr_;
  std::optional<std::string> damage_;  // written by the Open that set the file aside
  std::optional<std::string> unsalvaged_;  // the set-aside file, until the fresh one opens

  // The connection is lent to one task at a time.
  std::mutex mu_;
  std::condition_variable_any free_;
  bool busy_ = false;
  bool closed_ = false;
  sqlite3* db_ = nullptr;
  std::list<KeptStatement> kept_;  // used by the task that holds the connection
};

// The cancellation error of a statement stopped by its token.
Error cancelledStatement();

}  // namespace quorvel::storage

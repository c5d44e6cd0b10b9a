// The database connection: MariaDB Connector/C behind a small SQL layer.
//
// A connection string (connstring.h) is opened by driver name ("mysql") into
// a DBHandle without contacting the server. The handle connects on the first
// query and keeps its idle server connection for the next one, like a
// connection pool of one connection per concurrent query. DBConn runs
// plain-text statements on it and returns whole results as row lists of
// SqlValue with the column names.
//
// Errors of the server and the client read "Error 1146 (42S02): Table
// 'x.y' doesn't exist": the client's errno, SQL state and message.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db-utils/connstring.h"
#include "db-utils/sqlValues.h"
#include "utils/error.h"

namespace websrv {

namespace dbconn_detail {
struct Pool;
}

// The client's database handle for one connection string. Cheap to move;
// the server connections it opens are closed by Close or when the last
// owner (the handle or an open Cursor) goes away. Thread-safe.
class DBHandle {
 public:
  DBHandle() = default;
  explicit DBHandle(std::shared_ptr<dbconn_detail::Pool> pool) : pool_(std::move(pool)) {}
  dbconn_detail::Pool* pool() const { return pool_.get(); }
  const std::shared_ptr<dbconn_detail::Pool>& shared() const { return pool_; }

 private:
  std::shared_ptr<dbconn_detail::Pool> pool_;
};

// Opens a handle: checks the driver name (only "mysql" is known; any other
// gives `sql: unknown driver "x" (drivername must be "mysql")`) and parses the
// connection string. Does not contact the server.
std::expected<DBHandle, Error> OpenDB(std::string_view driver_name, std::string_view dsn);

// A streamed result: column names, and one current row at a time. It holds
// its server connection until it is destroyed; an unfinished result is read
// to its end then (the server sends it anyway) and the connection goes back
// to the handle. Move-only. One thread at a time may use it, not necessarily
// the one that ran the query.
class Cursor {
 public:
  Cursor();
  Cursor(Cursor&&) noexcept;
  Cursor& operator=(Cursor&&) noexcept;
  ~Cursor();

  // The names the select list gives the columns (aliases included); empty
  // for a statement without a result set.
  const std::vector<std::string>& Columns() const;
  // Whether column `i` is a TIMESTAMP, which the server gives in the
  // session's time zone (DATETIME is given as stored).
  bool ColumnIsTimestamp(size_t i) const;

  // Advances to the next row: true while a row is ready, false at the end or
  // when fetching failed (then Err() says why).
  bool Next();

  // The bytes the server sent for column `i` of the current row, exactly (a
  // time as its wall-clock text, "2026-12-16 10:03:27.500" for DATETIME(3),
  // a TIMESTAMP in the session's zone). An empty view for NULL, for a column
  // past the last and when there is no current row. The view is valid until
  // the next call of Next or the cursor's end.
  std::string_view Text(std::size_t i) const;

  // The error that stopped Next early (e.g. "Error 2013 (HY000): Lost
  // connection to server during query", also when the server sent nothing
  // for the read time-out; "the query took longer than queryTimeout (10m)"
  // when the query's deadline passed), or none. The rows before it were
  // delivered as they came.
  const std::optional<Error>& Err() const;

  struct Impl;
  Impl* impl() const { return impl_.get(); }
  explicit Cursor(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Reads the row the cursor stands on into one SqlValue per column: NULL as
// no value, other values as SqlBytes, DATE/DATETIME/TIMESTAMP as ZonedTime in
// `loc` when the connection asks for parsed times (0000-00-00 gives
// ZeroTime()). The values are copies: they outlive the cursor. Errors: no
// current row, or a time text that cannot be read.
std::expected<std::vector<SqlValue>, Error> GetRowValues(const Cursor& cursor);

// As GetRowValues, into `row` (made as long as the column list), reusing its
// storage: a caller that reads a large result row by row allocates nothing
// per row for values of up to 15 bytes.
std::expected<void, Error> ReadRowValues(const Cursor& cursor, std::vector<SqlValue>& row);

// A whole result: the rows read, the column names, and the error, if any.
// Rows AND an error come back together when fetching broke off mid-result.
struct RowList {
  std::vector<std::vector<SqlValue>> rows;
  std::vector<std::string> columns;
  std::optional<Error> error;
};

// One database handle with the driver name and database type it was opened
// with (from the data source registry).
class DBConn {
 public:
  DBConn(DBHandle db, std::string drivername, std::string dbtype)
      : db_(std::move(db)), drivername_(std::move(drivername)), dbtype_(std::move(dbtype)) {}
  DBConn(const DBConn&) = delete;
  DBConn& operator=(const DBConn&) = delete;
  ~DBConn();

  // The driver name the handle was opened with.
  const std::string& DriverName() const { return drivername_; }
  const std::string& DBType() const { return dbtype_; }

  // Runs `statement` as plain text (no arguments) and returns the streamed
  // result. Connects first when no idle server connection is at hand (and
  // sets the time_zone option's zone on the new connection: a refused zone
  // is this query's error, "option time_zone: Error 1298 (HY000): Unknown or
  // incorrect time zone: 'x'"); an idle connection that the server has
  // closed meanwhile is replaced and the statement sent once more. The error
  // is the client's. A server that does
  // not answer within the read time-out ends the query after that time, once
  // (the statement is not sent again), with the client's "Error 2013 (HY000):
  // Lost connection to server during query"; a connect that does not finish
  // within the connect time-out fails with the client's message as well.
  //
  // The whole query, from sending the statement until the cursor has read
  // its last row (or drained an unfinished result when it is destroyed),
  // lasts at most the connection string's queryTimeout, however slowly the
  // server sends. At the deadline the connection's socket is shut down from
  // a thread of the query's own, which ends a read blocked in any thread;
  // the query's error, or the cursor's Err(), is then "the query took
  // longer than queryTimeout (2s)". That server connection is closed, not
  // kept: the next query of the handle connects anew.
  std::expected<Cursor, Error> Query(std::string_view statement);

  // Runs `statement` and reads its whole result. On a query error: no rows,
  // no names, the error. When fetching stops on an error: the rows read so
  // far, the names and that error.
  RowList GetRowListWithColumns(std::string_view statement);

  // Closes the handle: idle server connections are closed, later queries
  // fail with "sql: database is closed". Closing twice is fine.
  std::expected<void, Error> Close();

 private:
  DBHandle db_;
  std::string drivername_;
  std::string dbtype_;
};

// The connect, read and write time-outs in whole seconds (0: none) that
// the client library holds for a server connection opened with `options`,
// read back from a client handle set up as for a real connection. For tests;
// all zero when the client cannot make a handle.
struct ClientTimeouts {
  unsigned int connect = 0, read = 0, write = 0;
  bool operator==(const ClientTimeouts&) const = default;
};
ClientTimeouts ClientTimeoutsForTesting(const ConnectOptions& options);

// A new DBConn holding the handle, driver name and database type.
std::unique_ptr<DBConn> NewDBConnWithDriverName(DBHandle handle, std::string driver_name, std::string dbtype);

}  // namespace websrv

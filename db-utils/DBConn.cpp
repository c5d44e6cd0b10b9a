// The database connection on MariaDB Connector/C: the handle with its idle
// connections, streamed cursors and row lists.
#include "db-utils/DBConn.h"

#include <errmsg.h>
#include <mysql.h>

#include <cstring>
#include <limits>
#include <mutex>

#include "db-utils/query_deadline.h"
#include "utils/utils_file.h"

namespace websrv {

namespace dbconn_detail {
namespace {

struct MysqlCloser {
  void operator()(MYSQL* p) const { mysql_close(p); }
};
struct ResultFreer {
  void operator()(MYSQL_RES* p) const { mysql_free_result(p); }
};

}  // namespace

using MysqlPtr = std::unique_ptr<MYSQL, MysqlCloser>;
using ResultPtr = std::unique_ptr<MYSQL_RES, ResultFreer>;

// The idle server connections of one handle. The handle keeps at most
// kMaxIdle of them; a cursor takes one for the life of its result.
struct Pool {
  static constexpr std::size_t kMaxIdle = 2;

  explicit Pool(ConnectOptions o) : opts(std::move(o)) {}

  const ConnectOptions opts;
  std::mutex mu;
  std::vector<MysqlPtr> idle;  // guarded by mu
  bool closed = false;         // guarded by mu

  bool IsClosed() {
    std::scoped_lock lock(mu);
    return closed;
  }
  MysqlPtr TakeIdle() {
    std::scoped_lock lock(mu);
    if (idle.empty()) return nullptr;
    MysqlPtr m = std::move(idle.back());
    idle.pop_back();
    return m;
  }
  // Closes the connection outside the lock when it is not kept.
  void PutIdle(MysqlPtr m) {
    MysqlPtr drop;
    {
      std::scoped_lock lock(mu);
      if (closed || idle.size() >= kMaxIdle) {
        drop = std::move(m);
      } else {
        idle.push_back(std::move(m));
      }
    }
  }
};

}  // namespace dbconn_detail

namespace {

using dbconn_detail::MysqlPtr;
using dbconn_detail::Pool;
using dbconn_detail::ResultPtr;

void InitClientLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

Error ClientError(MYSQL* m) {
  std::string text = "Error ";
  text += std::to_string(mysql_errno(m));
  text += " (";
  text += mysql_sqlstate(m);
  text += "): ";
  text += mysql_error(m);
  return Error{std::move(text)};
}

// Errors after which the server connection is of no further use.
bool IsConnectionError(unsigned err) { return err >= CR_MIN_ERROR && err <= CR_MAX_ERROR; }

std::string Quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

unsigned int WholeSeconds(std::chrono::milliseconds d) {
  auto s = (d.count() + 999) / 1000;
  return s > std::numeric_limits<unsigned int>::max() ? std::numeric_limits<unsigned int>::max()
                                                      : static_cast<unsigned int>(s);
}

// A new client handle with the options of `o` set, not connected.
std::expected<MysqlPtr, Error> NewClient(const ConnectOptions& o) {
  InitClientLibrary();
  MysqlPtr m(mysql_init(nullptr));
  if (!m) return std::unexpected(Error{"Error 2008 (HY000): MySQL client ran out of memory"});
  unsigned int protocol = o.network == ConnectOptions::Network::kUnix ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  mysql_options(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(m.get(), MYSQL_SET_CHARSET_NAME, o.charset.empty() ? "utf8mb4" : o.charset.c_str());
  // Zero leaves the client's own default: no time-out.
  if (o.timeout.count() > 0) {
    unsigned int s = WholeSeconds(o.timeout);
    mysql_options(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &s);
  }
  if (o.read_timeout.count() > 0) {
    unsigned int s = WholeSeconds(o.read_timeout);
    mysql_options(m.get(), MYSQL_OPT_READ_TIMEOUT, &s);
  }
  if (o.write_timeout.count() > 0) {
    unsigned int s = WholeSeconds(o.write_timeout);
    mysql_options(m.get(), MYSQL_OPT_WRITE_TIMEOUT, &s);
  }
  if (o.tls != ConnectOptions::Tls::kOff) {
    my_bool enforce = 1;
    my_bool verify = o.tls == ConnectOptions::Tls::kVerify ? 1 : 0;
    mysql_options(m.get(), MYSQL_OPT_SSL_ENFORCE, &enforce);
    mysql_options(m.get(), MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
    if (!o.tls_ca.empty()) mysql_options(m.get(), MYSQL_OPT_SSL_CA, o.tls_ca.c_str());
  }
  return m;
}

// Sets the session time zone of a new connection. The value travels as a
// string literal escaped for the connection's character set, so no value
// can end the literal and add to the statement.
std::expected<void, Error> SetTimeZone(MYSQL* m, const std::string& zone) {
  std::string literal(zone.size() * 2 + 1, '\0');
  unsigned long n = mysql_real_escape_string(m, literal.data(), zone.data(), zone.size());
  if (n == static_cast<unsigned long>(-1)) return std::unexpected(Error{"option time_zone: cannot escape the value"});
  literal.resize(n);
  const std::string sql = "SET time_zone = '" + literal + "'";
  if (mysql_real_query(m, sql.data(), sql.size()) != 0)
    return std::unexpected(Error{"option time_zone: " + ClientError(m).message});
  return {};
}

std::expected<MysqlPtr, Error> Connect(const ConnectOptions& o) {
  // The client would say only "TLS/SSL error: No such file or directory",
  // and would wait without end in opening a FIFO.
  if (!o.tls_ca.empty()) {
    if (auto ca = ReadSettingFile("option tlsCA", o.tls_ca); !ca) return std::unexpected(ca.error());
  }
  auto made = NewClient(o);
  if (!made) return std::unexpected(made.error());
  MysqlPtr m = std::move(*made);
  bool unix = o.network == ConnectOptions::Network::kUnix;
  if (!mysql_real_connect(m.get(), unix ? "localhost" : o.host.c_str(), o.user.c_str(), o.password.c_str(),
                          o.database.empty() ? nullptr : o.database.c_str(), unix ? 0 : o.port,
                          unix ? o.socket.c_str() : nullptr, 0))
    return std::unexpected(ClientError(m.get()));
  if (!o.time_zone.empty()) {
    if (auto set = SetTimeZone(m.get(), o.time_zone); !set) return std::unexpected(set.error());
  }
  return m;
}

// True when `elapsed` reaches the read or the write time-out of `o`,
// whichever is shorter (none when neither is set). The client waits for
// each read or write at most that long, once: MariaDB Connector/C does not
// retry a timed-out read (MySQL's client library tries three times).
bool LastedATimeout(const ConnectOptions& o, std::chrono::steady_clock::duration elapsed) {
  unsigned int shortest = 0;
  for (auto t : {o.read_timeout, o.write_timeout}) {
    if (t.count() > 0 && (shortest == 0 || WholeSeconds(t) < shortest)) shortest = WholeSeconds(t);
  }
  if (shortest == 0) return false;
  // The client's clock and ours may differ by a tick.
  return elapsed >= std::chrono::seconds(shortest) - std::chrono::milliseconds(20);
}

// The error of a query that the queryTimeout option ended.
Error QueryTimeoutError(const ConnectOptions& o) {
  return Error{"the query took longer than queryTimeout (" + DurationText(o.query_timeout) + ")"};
}

bool IsTimeType(enum_field_types t) {
  return t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_NEWDATE || t == MYSQL_TYPE_DATETIME || t == MYSQL_TYPE_TIMESTAMP;
}

// Reads the text of a time column as wall-clock time in `loc`.
std::expected<ZonedTime, Error> ReadTimeColumn(std::string_view s, TimeZone loc, ZoneOffsetCache& cache) {
  if (auto t = ReadTimeText(s, loc, TimeTextForms::kSqlColumn, &cache)) return *t;
  return std::unexpected(Error{"sql: cannot read " + Quote(s) + " as a time value"});
}

}  // namespace

std::expected<DBHandle, Error> OpenDB(std::string_view driver_name, std::string_view dsn) {
  if (driver_name != "mysql")
    return std::unexpected(Error{"sql: unknown driver " + Quote(driver_name) + " (drivername must be \"mysql\")"});
  auto opts = ParseConnectString(dsn);
  if (!opts) return std::unexpected(opts.error());
  return DBHandle(std::make_shared<Pool>(std::move(*opts)));
}

// ---- Cursor ----

struct Cursor::Impl {
  std::shared_ptr<Pool> pool;
  MysqlPtr conn;
  // Watches the query's socket until its result is read, its drain too;
  // null without a queryTimeout.
  std::unique_ptr<QueryDeadline> deadline;
  ResultPtr res;
  std::vector<std::string> columns;
  std::vector<enum_field_types> types;
  MYSQL_ROW row = nullptr;
  unsigned long* lengths = nullptr;
  std::optional<Error> err;
  bool done = false;
  mutable ZoneOffsetCache zone_cache;

  ~Impl() {
    // Reading an unfinished result to its end keeps the connection usable;
    // the deadline bounds that read as well.
    res.reset();
    if (EndDeadline()) return;  // its socket is shut down: closed with it
    if (conn && !err && mysql_errno(conn.get()) == 0 && pool) pool->PutIdle(std::move(conn));
  }

  // Ends the watch of the deadline (the result is read); true when it had
  // passed.
  bool EndDeadline() {
    if (!deadline) return false;
    deadline->Stop();
    return deadline->Passed();
  }
};

Cursor::Cursor() = default;
Cursor::Cursor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Cursor::Cursor(Cursor&&) noexcept = default;
Cursor& Cursor::operator=(Cursor&&) noexcept = default;
Cursor::~Cursor() = default;

bool Cursor::ColumnIsTimestamp(size_t i) const {
  return impl_ && i < impl_->types.size() && impl_->types[i] == MYSQL_TYPE_TIMESTAMP;
}

std::string_view Cursor::Text(std::size_t i) const {
  if (!impl_ || !impl_->row || !impl_->lengths || i >= impl_->columns.size() || !impl_->row[i]) return {};
  return std::string_view(impl_->row[i], impl_->lengths[i]);
}

const std::vector<std::string>& Cursor::Columns() const {
  static const std::vector<std::string> kNone;
  return impl_ ? impl_->columns : kNone;
}

const std::optional<Error>& Cursor::Err() const {
  static const std::optional<Error> kNone;
  return impl_ ? impl_->err : kNone;
}

bool Cursor::Next() {
  if (!impl_ || impl_->done || !impl_->res) return false;
  // Once the deadline has passed no row follows, not even one that the
  // client had received before the socket was shut down.
  const bool passed = impl_->deadline && impl_->deadline->Passed();
  impl_->row = passed ? nullptr : mysql_fetch_row(impl_->res.get());
  if (!impl_->row) {
    impl_->done = true;
    impl_->lengths = nullptr;
    // A NULL row is the end of the result or a broken fetch; only the
    // connection's errno tells them apart. A fetch that the deadline broke
    // off gets the client's "lost connection": the error names the deadline
    // instead, which is what ended it.
    if (passed || mysql_errno(impl_->conn.get()) != 0) {
      impl_->err = impl_->deadline && impl_->deadline->Passed() ? QueryTimeoutError(impl_->pool->opts)
                                                                : ClientError(impl_->conn.get());
    }
    impl_->EndDeadline();
    return false;
  }
  impl_->lengths = mysql_fetch_lengths(impl_->res.get());
  return true;
}

std::expected<void, Error> ReadRowValues(const Cursor& cursor, std::vector<SqlValue>& row) {
  const Cursor::Impl* c = cursor.impl();
  if (!c || !c->row || !c->lengths) return std::unexpected(Error{"sql: no current row (call Next first)"});
  const std::size_t n = c->columns.size();
  const bool parse_time = c->pool->opts.parse_time;
  row.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const char* p = c->row[i];
    SqlAny& v = row[i].value;
    if (!p) {
      v.emplace<std::monostate>();  // NULL stays no value
    } else if (parse_time && IsTimeType(c->types[i])) {
      auto t = ReadTimeColumn(std::string_view(p, c->lengths[i]), c->pool->opts.loc, c->zone_cache);
      if (!t) return std::unexpected(Error{t.error().message + " in column " + Quote(c->columns[i])});
      v.emplace<ZonedTime>(*t);
    } else if (auto* bytes = std::get_if<SqlBytes>(&v)) {
      bytes->data.assign(p, c->lengths[i]);
    } else {
      v.emplace<SqlBytes>(SqlBytes{std::string(p, c->lengths[i])});
    }
  }
  return {};
}

std::expected<std::vector<SqlValue>, Error> GetRowValues(const Cursor& cursor) {
  std::vector<SqlValue> out;
  if (auto read = ReadRowValues(cursor, out); !read) return std::unexpected(read.error());
  return out;
}

// ---- DBConn ----

DBConn::~DBConn() = default;

std::expected<Cursor, Error> DBConn::Query(std::string_view statement) {
  const std::shared_ptr<Pool>& pool = db_.shared();
  if (!pool || pool->IsClosed()) return std::unexpected(Error{"sql: database is closed"});
  const ConnectOptions& opts = pool->opts;
  MysqlPtr conn = pool->TakeIdle();
  bool reused = conn != nullptr;
  if (!conn) {
    auto made = Connect(opts);
    if (!made) return std::unexpected(made.error());
    conn = std::move(*made);
  }
  const auto sent = std::chrono::steady_clock::now();
  std::unique_ptr<QueryDeadline> deadline;
  if (opts.query_timeout.count() > 0) {
    auto started = QueryDeadline::Start(mysql_get_socket(conn.get()), sent + opts.query_timeout);
    if (!started) {
      pool->PutIdle(std::move(conn));  // nothing was sent on it
      return std::unexpected(Error{"queryTimeout: " + started.error().message});
    }
    deadline = std::move(*started);
  }
  // The query's error. The watch ends before the connection can go back to
  // the handle (it must never shut down a connection that another query
  // uses), and a connection whose socket it shut down goes nowhere: the next
  // query connects anew.
  auto fail = [&](Error e, bool keep_connection) {
    if (deadline) {
      deadline->Stop();
      if (deadline->Passed()) return std::unexpected(QueryTimeoutError(opts));
    }
    if (keep_connection) pool->PutIdle(std::move(conn));
    return std::unexpected(std::move(e));
  };
  if (mysql_real_query(conn.get(), statement.data(), statement.size()) != 0) {
    unsigned err = mysql_errno(conn.get());
    // A server that stopped answering gives the same "lost connection" as
    // one that closed the idle connection, but only after a time-out; the
    // statement is not sent again then, so the wait stays what the option says.
    const bool timed_out = LastedATimeout(opts, std::chrono::steady_clock::now() - sent) ||
                           (deadline && deadline->Passed());
    if (!(reused && !timed_out && (err == CR_SERVER_GONE_ERROR || err == CR_SERVER_LOST)))
      return fail(ClientError(conn.get()), !IsConnectionError(err));
    // The server closed the idle connection (wait_timeout, restart, KILL):
    // nothing of the statement ran, so send it once more on a new one, within
    // the same deadline.
    conn.reset();
    auto made = Connect(opts);
    if (!made) return fail(made.error(), false);
    conn = std::move(*made);
    if (deadline) {
      if (auto watched = deadline->Watch(mysql_get_socket(conn.get())); !watched)
        return fail(Error{"queryTimeout: " + watched.error().message}, true);
    }
    if (mysql_real_query(conn.get(), statement.data(), statement.size()) != 0)
      return fail(ClientError(conn.get()), !IsConnectionError(mysql_errno(conn.get())));
  }
  auto impl = std::make_unique<Cursor::Impl>();
  impl->pool = pool;
  impl->res.reset(mysql_use_result(conn.get()));
  if (!impl->res) {
    if (mysql_field_count(conn.get()) != 0) return fail(ClientError(conn.get()), false);
    impl->done = true;  // a statement without a result set
  } else {
    unsigned n = mysql_num_fields(impl->res.get());
    MYSQL_FIELD* fields = mysql_fetch_fields(impl->res.get());
    impl->columns.reserve(n);
    impl->types.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      impl->columns.emplace_back(fields[i].name, fields[i].name_length);
      impl->types.push_back(fields[i].type);
    }
  }
  impl->conn = std::move(conn);
  impl->deadline = std::move(deadline);
  if (impl->done) impl->EndDeadline();
  return Cursor(std::move(impl));
}

RowList DBConn::GetRowListWithColumns(std::string_view statement) {
  RowList out;
  auto cursor = Query(statement);
  if (!cursor) {
    out.error = cursor.error();
    return out;
  }
  out.rows.reserve(1024);
  out.columns = cursor->Columns();
  while (cursor->Next()) {
    auto row = GetRowValues(*cursor);
    if (!row) {
      out.error = row.error();
      return out;
    }
    out.rows.push_back(std::move(*row));
  }
  // A result cut off by a lost connection must not look complete.
  if (cursor->Err()) out.error = *cursor->Err();
  return out;
}

std::expected<void, Error> DBConn::Close() {
  const std::shared_ptr<Pool>& pool = db_.shared();
  if (!pool) return {};
  std::vector<MysqlPtr> drop;
  {
    std::scoped_lock lock(pool->mu);
    pool->closed = true;
    drop.swap(pool->idle);
  }
  return {};
}

ClientTimeouts ClientTimeoutsForTesting(const ConnectOptions& options) {
  ClientTimeouts out;
  auto m = NewClient(options);
  if (!m) return out;
  mysql_get_optionv(m->get(), MYSQL_OPT_CONNECT_TIMEOUT, &out.connect);
  mysql_get_optionv(m->get(), MYSQL_OPT_READ_TIMEOUT, &out.read);
  mysql_get_optionv(m->get(), MYSQL_OPT_WRITE_TIMEOUT, &out.write);
  return out;
}

std::unique_ptr<DBConn> NewDBConnWithDriverName(DBHandle handle, std::string driver_name, std::string dbtype) {
  return std::make_unique<DBConn>(std::move(handle), std::move(driver_name), std::move(dbtype));
}

}  // namespace websrv

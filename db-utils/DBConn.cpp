// The database connection on MariaDB Connector/C: connection strings, the
// handle with its idle connections, streamed cursors and row lists.
#include "db-utils/DBConn.h"

#include <date/date.h>
#include <date/tz.h>
#include <errmsg.h>
#include <mysql.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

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

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::optional<bool> ReadBool(std::string_view v) {
  if (v == "1" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

Error OptionError(std::string_view name, std::string_view detail) {
  return Error{"invalid value for option " + std::string(name) + ": " + std::string(detail)};
}

std::expected<void, Error> ParseAddress(std::string_view addr, ConnectOptions& o) {
  if (addr.empty()) return {};
  if (addr.find('?') != std::string_view::npos)
    return std::unexpected(Error{
        "invalid DSN: did you forget to escape a \"/\" in an option value (as %2F, written %252F in "
        "datasource.config.json)?"});
  std::string_view net = addr, inner;
  bool has_inner = false;
  if (auto paren = addr.find('('); paren != std::string_view::npos) {
    if (addr.back() != ')')
      return std::unexpected(Error{"invalid DSN: network address not terminated (missing closing brace)"});
    net = addr.substr(0, paren);
    inner = addr.substr(paren + 1, addr.size() - paren - 2);
    has_inner = true;
  }
  if (net == "tcp") {
    o.network = ConnectOptions::Network::kTcp;
    if (!has_inner || inner.empty()) return {};
    std::string_view host = inner, port;
    bool has_port = false;
    if (inner.front() == '[') {
      auto close = inner.find(']');
      if (close == std::string_view::npos)
        return std::unexpected(Error{"invalid DSN: missing \"]\" in address " + Quote(inner)});
      host = inner.substr(1, close - 1);
      std::string_view rest = inner.substr(close + 1);
      if (!rest.empty()) {
        if (rest.front() != ':') return std::unexpected(Error{"invalid DSN: bad address " + Quote(inner)});
        port = rest.substr(1);
        has_port = true;
      }
    } else if (auto colon = inner.find(':'); colon != std::string_view::npos) {
      if (inner.find(':', colon + 1) != std::string_view::npos)
        return std::unexpected(Error{"invalid DSN: too many colons in address " + Quote(inner) +
                                     " (write IPv6 hosts as [::1]:3306)"});
      host = inner.substr(0, colon);
      port = inner.substr(colon + 1);
      has_port = true;
    }
    if (host.empty()) return std::unexpected(Error{"invalid DSN: empty host in address " + Quote(inner)});
    if (has_port) {
      unsigned value = 0;
      auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
      if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
        return std::unexpected(Error{"invalid DSN: invalid port " + Quote(port) + " in address " + Quote(inner)});
      o.port = value;
    }
    o.host = std::string(host);
    return {};
  }
  if (net == "unix") {
    if (inner.empty()) return std::unexpected(Error{"invalid DSN: unix needs a socket path, as unix(/path/to/socket)"});
    o.network = ConnectOptions::Network::kUnix;
    o.socket = std::string(inner);
    return {};
  }
  return std::unexpected(Error{"invalid DSN: unknown network " + Quote(net) + " (want tcp or unix)"});
}

std::expected<void, Error> ParseOption(std::string_view name, std::string_view raw, ConnectOptions& o) {
  auto decoded = PercentDecode(raw);
  if (!decoded) return std::unexpected(OptionError(name, "bad percent escape in " + Quote(raw)));
  const std::string& v = *decoded;
  if (name == "parseTime") {
    auto b = ReadBool(v);
    if (!b) return std::unexpected(OptionError(name, Quote(v) + " (want true or false)"));
    o.parse_time = *b;
  } else if (name == "loc") {
    if (v == "UTC") {
      o.loc = TimeZone();
    } else if (v == "Local") {
      // The process's one local zone, as the query window reads the clock.
      o.loc = LocalZone();
    } else {
      const date::time_zone* z = v.empty() ? nullptr : FindZone(v);
      if (!z) return std::unexpected(OptionError(name, "unknown time zone " + Quote(v)));
      o.loc = z;
    }
  } else if (name == "charset") {
    bool ok = !v.empty() && v.size() <= 64;
    for (char c : v) ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
    if (!ok) return std::unexpected(OptionError(name, Quote(v) + " is not a character set name"));
    o.charset = v;
  } else if (name == "timeout" || name == "readTimeout" || name == "writeTimeout") {
    auto d = ParseDuration(v);
    if (!d) return std::unexpected(OptionError(name, d.error().message));
    (name == "timeout" ? o.timeout : name == "readTimeout" ? o.read_timeout : o.write_timeout) = *d;
  } else if (name == "tls") {
    if (v == "skip-verify") {
      o.tls = ConnectOptions::Tls::kSkipVerify;
    } else if (auto b = ReadBool(v)) {
      o.tls = *b ? ConnectOptions::Tls::kVerify : ConnectOptions::Tls::kOff;
    } else {
      return std::unexpected(OptionError(name, Quote(v) + " (want true, false or skip-verify)"));
    }
  } else if (name == "tlsCA") {
    if (v.empty()) return std::unexpected(OptionError(name, "empty (want the path of a PEM file)"));
    o.tls_ca = v;
  } else if (name == "time_zone") {
    // Any text the server may know (+08:00, SYSTEM, Asia/Shanghai); the
    // server is the judge, and the value reaches it only as a quoted string.
    if (v.empty()) return std::unexpected(OptionError(name, "empty (want a zone such as +08:00)"));
    o.time_zone = v;
  } else {
    return std::unexpected(Error{"invalid DSN: unknown option " + Quote(name)});
  }
  return {};
}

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
  // The client would say only "TLS/SSL error: No such file or directory".
  if (!o.tls_ca.empty()) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> ca(std::fopen(o.tls_ca.c_str(), "r"), &std::fclose);
    if (!ca)
      return std::unexpected(Error{"option tlsCA: cannot read " + Quote(o.tls_ca) + ": " + std::strerror(errno)});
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

bool IsTimeType(enum_field_types t) {
  return t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_NEWDATE || t == MYSQL_TYPE_DATETIME || t == MYSQL_TYPE_TIMESTAMP;
}

bool ReadDigits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// The zone offset of a span of local times, remembered between the rows of
// one result: the rows of a table mostly lie in one span, and looking the
// offset up in the zone's rules costs more than reading the text.
struct ZoneCache {
  TimeZone zone;
  date::local_seconds from{}, to{};  // [from, to): every local time has `offset`
  std::chrono::seconds offset{0};
};

std::chrono::seconds ZoneOffset(TimeZone loc, date::local_seconds local, ZoneCache& cache) {
  if (cache.zone == loc && local >= cache.from && local < cache.to) return cache.offset;
  const date::local_info info = loc.Info(local);  // a gap takes the offset before it
  if (info.result == date::local_info::unique) {
    // A day's margin at each end keeps the local times that a change of
    // offset makes ambiguous or skips out of the span.
    const date::days margin{1};
    cache.zone = loc;
    cache.from = date::local_seconds((info.first.begin + margin).time_since_epoch() + info.first.offset);
    cache.to = date::local_seconds((info.first.end - margin).time_since_epoch() + info.first.offset);
    cache.offset = info.first.offset;
  }
  return info.first.offset;
}

// Reads "YYYY-MM-DD[ HH:MM:SS[.ffffff]]" as wall-clock time in `loc`. Months
// and days out of range carry over into the next unit, as the server may
// store them (2022-00-00) when its SQL mode allows.
std::expected<ZonedTime, Error> ReadTimeText(std::string_view s, TimeZone loc, ZoneCache& cache) {
  auto bad = [&] { return std::unexpected(Error{"sql: cannot read " + Quote(s) + " as a time value"}); };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!(s.size() == 10 || s.size() >= 19)) return bad();
  if (!ReadDigits(s, 0, 4, y) || s[4] != '-' || !ReadDigits(s, 5, 2, mo) || s[7] != '-' || !ReadDigits(s, 8, 2, d))
    return bad();
  std::int32_t nanos = 0;
  if (s.size() >= 19) {
    if (s[10] != ' ' || !ReadDigits(s, 11, 2, h) || s[13] != ':' || !ReadDigits(s, 14, 2, mi) || s[16] != ':' ||
        !ReadDigits(s, 17, 2, sec))
      return bad();
    if (s.size() > 19) {
      std::string_view frac = s.substr(20);
      if (s[19] != '.' || frac.empty() || frac.size() > 9) return bad();
      int digits = 0;
      if (!ReadDigits(frac, 0, frac.size(), digits)) return bad();
      nanos = digits;
      for (std::size_t i = frac.size(); i < 9; ++i) nanos *= 10;
    }
  }
  if (y == 0 && mo == 0 && d == 0 && h == 0 && mi == 0 && sec == 0 && nanos == 0) return ZeroTime();
  using namespace std::chrono;
  date::year_month ym = date::year{y} / date::January;
  ym += date::months{mo - 1};
  date::local_days day{date::local_days(ym / 1) + date::days{d - 1}};
  date::local_seconds local = day + hours{h} + minutes{mi} + seconds{sec};
  const seconds offset = ZoneOffset(loc, local, cache);
  std::int64_t unix_seconds = (local.time_since_epoch() - offset).count();
  return ZonedTime{unix_seconds, nanos, loc};
}

}  // namespace

std::expected<std::chrono::milliseconds, Error> ParseDuration(std::string_view text) {
  auto bad = [&] { return std::unexpected(Error{"invalid duration " + Quote(text)}); };
  if (text == "0") return std::chrono::milliseconds(0);
  if (text.empty()) return bad();
  // Nanoseconds, kept in 128 bits so long texts cannot wrap silently.
  __int128 total = 0;
  const __int128 kLimit = static_cast<__int128>(std::numeric_limits<std::int64_t>::max()) * 1000000;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    __int128 whole = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      whole = whole * 10 + (text[i] - '0');
      if (whole > kLimit) return bad();
      ++i;
    }
    bool has_whole = i > start;
    __int128 frac = 0, scale = 1;
    bool has_frac = false;
    if (i < text.size() && text[i] == '.') {
      ++i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        if (scale < 1000000000000000000) {
          frac = frac * 10 + (text[i] - '0');
          scale *= 10;
        }
        has_frac = true;
        ++i;
      }
    }
    if (!has_whole && !has_frac) return bad();
    std::size_t unit_start = i;
    while (i < text.size() && !(text[i] >= '0' && text[i] <= '9') && text[i] != '.') ++i;
    std::string_view unit = text.substr(unit_start, i - unit_start);
    __int128 ns_per = 0;
    if (unit == "ns") ns_per = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") ns_per = 1000;
    else if (unit == "ms") ns_per = 1000000;
    else if (unit == "s") ns_per = 1000000000;
    else if (unit == "m") ns_per = 60LL * 1000000000;
    else if (unit == "h") ns_per = 3600LL * 1000000000;
    else return bad();
    total += whole * ns_per + frac * ns_per / scale;
    if (total > kLimit) return bad();
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>((total + 999999) / 1000000));
}

std::expected<ConnectOptions, Error> ParseConnectString(std::string_view dsn) {
  ConnectOptions o;
  auto slash = dsn.rfind('/');
  if (slash == std::string_view::npos)
    return std::unexpected(Error{"invalid DSN: missing the slash separating the database name"});
  std::string_view head = dsn.substr(0, slash), tail = dsn.substr(slash + 1);
  std::string_view addr = head;
  if (auto at = head.rfind('@'); at != std::string_view::npos) {
    std::string_view cred = head.substr(0, at);
    if (auto colon = cred.find(':'); colon != std::string_view::npos) {
      o.user = std::string(cred.substr(0, colon));
      o.password = std::string(cred.substr(colon + 1));
      o.has_password = true;
    } else {
      o.user = std::string(cred);
    }
    addr = head.substr(at + 1);
  }
  if (auto r = ParseAddress(addr, o); !r) return std::unexpected(r.error());
  std::string_view options;
  if (auto q = tail.find('?'); q != std::string_view::npos) {
    options = tail.substr(q + 1);
    tail = tail.substr(0, q);
  }
  o.database = std::string(tail);
  while (!options.empty()) {
    auto amp = options.find('&');
    std::string_view item = options.substr(0, amp);
    options = amp == std::string_view::npos ? std::string_view() : options.substr(amp + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos)
      return std::unexpected(Error{"invalid DSN: option " + Quote(item) + " has no value (want name=value)"});
    if (auto r = ParseOption(item.substr(0, eq), item.substr(eq + 1), o); !r) return std::unexpected(r.error());
  }
  // A CA given with TLS off or unchecked would look like protection that
  // is not there; options come in any order, so this is checked at the end.
  if (!o.tls_ca.empty() && o.tls != ConnectOptions::Tls::kVerify)
    return std::unexpected(Error{"invalid DSN: option tlsCA needs tls=true (the server's certificate is checked "
                                 "against that CA only when tls=true)"});
  return o;
}

std::string MaskConnectString(std::string_view dsn) {
  auto slash = dsn.rfind('/');
  std::string_view head = slash == std::string_view::npos ? dsn : dsn.substr(0, slash);
  auto at = head.rfind('@');
  if (at == std::string_view::npos) return std::string(dsn);
  auto colon = head.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(dsn);
  std::string out(dsn.substr(0, colon + 1));
  out += "***";
  out += dsn.substr(at);
  return out;
}

std::expected<DBHandle, Error> OpenDB(std::string_view driver_name, std::string_view dsn) {
  if (driver_name != "mysql") return std::unexpected(Error{"sql: unknown driver " + Quote(driver_name) + " (forgotten import?)"});
  auto opts = ParseConnectString(dsn);
  if (!opts) return std::unexpected(opts.error());
  return DBHandle(std::make_shared<Pool>(std::move(*opts)));
}

// ---- Cursor ----

struct Cursor::Impl {
  std::shared_ptr<Pool> pool;
  MysqlPtr conn;
  ResultPtr res;
  std::vector<std::string> columns;
  std::vector<enum_field_types> types;
  MYSQL_ROW row = nullptr;
  unsigned long* lengths = nullptr;
  std::optional<Error> err;
  bool done = false;
  mutable ZoneCache zone_cache;

  ~Impl() {
    // Reading an unfinished result to its end keeps the connection usable.
    res.reset();
    if (conn && !err && mysql_errno(conn.get()) == 0 && pool) pool->PutIdle(std::move(conn));
  }
};

Cursor::Cursor() = default;
Cursor::Cursor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Cursor::Cursor(Cursor&&) noexcept = default;
Cursor& Cursor::operator=(Cursor&&) noexcept = default;
Cursor::~Cursor() = default;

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
  impl_->row = mysql_fetch_row(impl_->res.get());
  if (!impl_->row) {
    impl_->done = true;
    impl_->lengths = nullptr;
    // A NULL row is the end of the result or a broken fetch; only the
    // connection's errno tells them apart.
    if (mysql_errno(impl_->conn.get()) != 0) impl_->err = ClientError(impl_->conn.get());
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
      auto t = ReadTimeText(std::string_view(p, c->lengths[i]), c->pool->opts.loc, c->zone_cache);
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
  MysqlPtr conn = pool->TakeIdle();
  bool reused = conn != nullptr;
  if (!conn) {
    auto made = Connect(pool->opts);
    if (!made) return std::unexpected(made.error());
    conn = std::move(*made);
  }
  const auto sent = std::chrono::steady_clock::now();
  if (mysql_real_query(conn.get(), statement.data(), statement.size()) != 0) {
    unsigned err = mysql_errno(conn.get());
    // A server that stopped answering gives the same "lost connection" as
    // one that closed the idle connection, but only after a time-out; the
    // statement is not sent again then, so the wait stays what the option says.
    const bool timed_out = LastedATimeout(pool->opts, std::chrono::steady_clock::now() - sent);
    if (!(reused && !timed_out && (err == CR_SERVER_GONE_ERROR || err == CR_SERVER_LOST))) {
      Error e = ClientError(conn.get());
      if (!IsConnectionError(err)) pool->PutIdle(std::move(conn));
      return std::unexpected(e);
    }
    // The server closed the idle connection (wait_timeout, restart, KILL):
    // nothing of the statement ran, so send it once more on a new one.
    conn.reset();
    auto made = Connect(pool->opts);
    if (!made) return std::unexpected(made.error());
    conn = std::move(*made);
    if (mysql_real_query(conn.get(), statement.data(), statement.size()) != 0) {
      Error e = ClientError(conn.get());
      if (!IsConnectionError(mysql_errno(conn.get()))) pool->PutIdle(std::move(conn));
      return std::unexpected(e);
    }
  }
  auto impl = std::make_unique<Cursor::Impl>();
  impl->pool = pool;
  impl->res.reset(mysql_use_result(conn.get()));
  if (!impl->res) {
    if (mysql_field_count(conn.get()) != 0) return std::unexpected(ClientError(conn.get()));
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

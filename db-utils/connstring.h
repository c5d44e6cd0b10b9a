// The connection-string notation of the database layer: taking apart
//   [user[:password]@][tcp(host[:port])|unix(/path/to/socket)]/dbname[?name=value&...]
// into ConnectOptions, the checks of each part and option with their
// messages, and the masking of the password for logs and reports.
//
// Options (values may be percent-escaped, e.g. loc=Asia%2FShanghai):
//   parseTime     true|false   DATE, DATETIME, TIMESTAMP columns arrive as
//                              ZonedTime (default false: as bytes)
//   loc           UTC (default) | Local | an IANA zone name: the zone of those
//                              time values
//   charset       character set of the connection (default utf8mb4)
//   timeout       connect time-out (default 30s)   durations as 5s, 500ms,
//   readTimeout   read time-out (default 15m)      1m30s, rounded up to whole
//   writeTimeout  write time-out (default 15m)     seconds; 0 means none
//                 A read or write waits at most the time-out, once: the
//                 client does not retry a timed-out read.
//   queryTimeout  the whole of one query (default 10m; 0 means none): from
//                 sending the statement to its last row, all reads together.
//                 A server that sends a little now and then passes every
//                 read time-out; this one still ends its query.
//   tls           false (default) | true (verified) | skip-verify
//   tlsCA         PEM file of the CA that signed the server's certificate,
//                 trusted in place of the system's store; the host name is
//                 still checked. Needs tls=true (any other tls is an error).
//   time_zone     the session time zone set on every new server connection
//                 (+08:00, or a zone name the server knows): the zone in which
//                 the server shows and compares TIMESTAMP values. A value the
//                 server refuses fails the query that needed the connection.
// An unknown option, a malformed string or a bad value is an error naming
// the option; no error text ever shows the password, nor any of the part
// before the last "/" when it has no "@" (it may be a "user:password" whose
// "@" was forgotten).
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/utils_time.h"

namespace websrv {

// The time-outs of a connection string that names none: no query, fetch or
// connect of a pass waits for ever on a server that stopped answering.
inline constexpr std::chrono::seconds kDefaultConnectTimeout{30};
inline constexpr std::chrono::minutes kDefaultReadWriteTimeout{15};
// A station's query as the job sends it gives some 50 bytes a row: a million
// rows are 50 MB, read in seconds on a local network and in under 10 minutes
// down a 1 Mbit/s line, while a server (or a proxy before it) that passes a
// result a few hundred bytes a second would otherwise hold the pass for as
// long as it likes. Two passes a day leave room for a few stations that each
// wait this long.
inline constexpr std::chrono::minutes kDefaultQueryTimeout{10};

// A connection string taken apart.
struct ConnectOptions {
  enum class Network { kTcp, kUnix };
  enum class Tls { kOff, kVerify, kSkipVerify };

  std::string user;
  std::string password;
  bool has_password = false;
  Network network = Network::kTcp;
  std::string host = "127.0.0.1";  // kTcp
  unsigned port = 3306;            // kTcp
  std::string socket;              // kUnix
  std::string database;
  bool parse_time = false;
  TimeZone loc;         // the zone of time values; default: UTC
  std::string charset;  // empty: utf8mb4
  // Zero: none.
  std::chrono::milliseconds timeout{kDefaultConnectTimeout};
  std::chrono::milliseconds read_timeout{kDefaultReadWriteTimeout}, write_timeout{kDefaultReadWriteTimeout};
  std::chrono::milliseconds query_timeout{kDefaultQueryTimeout};  // exact, not rounded to seconds
  Tls tls = Tls::kOff;
  std::string tls_ca;     // empty: the system's certificate store
  std::string time_zone;  // empty: the server's default
};

// Parses a connection string. The password is the text between the first
// ":" and the last "@" before the last "/". Errors start with "invalid DSN: "
// or name the option ("invalid value for option parseTime: ...", "invalid
// DSN: option tlsCA needs tls=true ..."). Reads no file and does not contact
// the server: the tlsCA file is read and the time_zone value checked by the
// server when a connection is made.
std::expected<ConnectOptions, Error> ParseConnectString(std::string_view dsn);

// The connection string with its password replaced by "***", found as
// ParseConnectString finds it: in the part before the last "/" (the whole
// string when there is none), between the first ":" and the last "@". With
// an "@" there but no ":" before it (a user alone) the string is returned
// unchanged. Without an "@" there, that part is kept only when it is an
// address (tcp(...), unix(...) or nothing): anything else may be a
// "user:password" whose "@" was forgotten, and is replaced by "***" whole
// ("rt2:PWSECRET/lossdb" gives "***/lossdb"), together with what follows up
// to an "@" in the database name (a password with a "/" in it).
std::string MaskConnectString(std::string_view dsn);

// The connection string with `password` as its password, in place of the
// one it holds or added after its user: "u:old@tcp(h)/db" and "u@tcp(h)/db"
// give "u:<password>@tcp(h)/db", "tcp(h)/db" gives ":<password>@tcp(h)/db".
// Any password can be written so, since ParseConnectString takes the
// password up to the last "@" before the last "/". A string without "/" is
// returned unchanged (ParseConnectString refuses it). The result holds the
// password: show it only through MaskConnectString.
std::string ConnectStringWithPassword(std::string_view dsn, std::string_view password);

// Reads a duration such as "5s", "500ms", "1m30s", "1.5h" (units ns, us, µs,
// ms, s, m, h; "0" alone is allowed) to milliseconds, rounding up.
std::expected<std::chrono::milliseconds, Error> ParseDuration(std::string_view text);

// A duration in the notation ParseDuration reads, each unit that is not zero
// from hours down to milliseconds: "0", "500ms", "2s", "1m30s", "1h1ms".
// ParseDuration reads it back as the same duration. For messages that name a
// time-out as a connection string would give it.
std::string DurationText(std::chrono::milliseconds d);

}  // namespace websrv

// The connection-string notation: parts, options, durations and masking.
// No server is needed.
#include "db-utils/connstring.h"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "testing/test_io.h"
#include "utils/utils_time.h"

namespace websrv {
namespace {

using std::chrono::milliseconds;

using ScopedTz = testing::PinnedTimeZone;

// Each row is parsed once and compared field by field. The rows fix where the string is cut: the
// last "/" ends the address part, the last "@" before it ends the credentials, and the first ":"
// ends the user. So "u:p:a@ss@tcp(h)/db" gives user "u", password "p:a@ss" and host "h", with no
// percent escapes needed in a password.
TEST(ConnectStringTest, TakesTheNotationApart) {
  using Net = ConnectOptions::Network;
  using Tls = ConnectOptions::Tls;
  const struct {
    const char* dsn;
    const char* user;
    const char* password;
    // Separates an empty password from none: "u:@tcp(h:1)/" sets it and "u@/db" does not, though
    // both leave the password text empty.
    bool has_password;
    Net net;
    const char* host;
    // 3306 where the string names no port, just as the host falls back to 127.0.0.1.
    unsigned port;
    const char* socket;
    const char* database;
  } kCases[] = {
      {"user:pass@tcp(db.example:3307)/mydb", "user", "pass", true, Net::kTcp, "db.example", 3307, "", "mydb"},
      {"u:p:a@ss@tcp(h)/db", "u", "p:a@ss", true, Net::kTcp, "h", 3306, "", "db"},
      {"u:p/w?x@unix(/run/mysqld/mysqld.sock)/db", "u", "p/w?x", true, Net::kUnix, "127.0.0.1", 3306,
       "/run/mysqld/mysqld.sock", "db"},
      {"/db", "", "", false, Net::kTcp, "127.0.0.1", 3306, "", "db"},
      {"u@/db", "u", "", false, Net::kTcp, "127.0.0.1", 3306, "", "db"},
      {"u:@tcp(h:1)/", "u", "", true, Net::kTcp, "h", 1, "", ""},
      {"tcp([::1]:3310)/db", "", "", false, Net::kTcp, "::1", 3310, "", "db"},
      {"tcp/db", "", "", false, Net::kTcp, "127.0.0.1", 3306, "", "db"},
      {"/db?", "", "", false, Net::kTcp, "127.0.0.1", 3306, "", "db"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.dsn);
    auto got = ParseConnectString(c.dsn);
    // Must stop the test on failure, since the lines below read through `got`.
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(c.user, got->user);
    EXPECT_EQ(c.password, got->password);
    EXPECT_EQ(c.has_password, got->has_password);
    EXPECT_EQ(c.net, got->network);
    // Host and port mean nothing for a unix socket, so those two columns are filler in the unix
    // row.
    if (c.net == Net::kTcp) {
      EXPECT_EQ(c.host, got->host);
      EXPECT_EQ(c.port, got->port);
    }
    // Compared for TCP rows too: there the socket path has to stay empty.
    EXPECT_EQ(c.socket, got->socket);
    EXPECT_EQ(c.database, got->database);
    // Defaults when no option is given.
    EXPECT_FALSE(got->parse_time);
    // A null zone stands for UTC; "loc=UTC" in the next test gives the same null.
    EXPECT_EQ(nullptr, got->loc);
    EXPECT_EQ(Tls::kOff, got->tls);
    // An empty password is left out because find("") matches at position 0, which would fail the
    // check on correctly masked text.
    if (c.has_password && *c.password) {
      EXPECT_EQ(std::string::npos, MaskConnectString(c.dsn).find(c.password));
    }
  }
}

TEST(ConnectStringTest, ReadsOptions) {
  ScopedTz tz("Asia/Tokyo");
  auto got = ParseConnectString(
      "u:p@tcp(h)/db?parseTime=true&loc=Asia%2FShanghai&charset=latin1&timeout=1m30s&readTimeout=500ms"
      "&writeTimeout=5s&tls=skip-verify&");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(got->parse_time);
  EXPECT_EQ(FindZone("Asia/Shanghai"), got->loc);
  EXPECT_NE(nullptr, got->loc);
  EXPECT_EQ("latin1", got->charset);
  EXPECT_EQ(milliseconds(90000), got->timeout);
  EXPECT_EQ(milliseconds(500), got->read_timeout);
  EXPECT_EQ(milliseconds(5000), got->write_timeout);
  EXPECT_EQ(ConnectOptions::Tls::kSkipVerify, got->tls);

  // The time-outs, each with its default when it is absent.
  const struct {
    const char* options;
    milliseconds connect, read, write, query;
  } kTimeouts[] = {
      {"", std::chrono::seconds(30), std::chrono::minutes(15), std::chrono::minutes(15), std::chrono::minutes(10)},
      {"queryTimeout=2s", std::chrono::seconds(30), std::chrono::minutes(15), std::chrono::minutes(15),
       milliseconds(2000)},
      {"queryTimeout=0&readTimeout=0", std::chrono::seconds(30), milliseconds(0), std::chrono::minutes(15),
       milliseconds(0)},
      {"readTimeout=5m&queryTimeout=1m30s&timeout=10s", milliseconds(10000), std::chrono::minutes(5),
       std::chrono::minutes(15), milliseconds(90000)},
      // Kept to the millisecond (the deadline is websrv's own, not the
      // client's whole seconds), and rounded up: a tiny one is not "none".
      {"queryTimeout=2500ms", std::chrono::seconds(30), std::chrono::minutes(15), std::chrono::minutes(15),
       milliseconds(2500)},
      {"queryTimeout=1us", std::chrono::seconds(30), std::chrono::minutes(15), std::chrono::minutes(15),
       milliseconds(1)},
      {"queryTimeout=2s&queryTimeout=3s", std::chrono::seconds(30), std::chrono::minutes(15),
       std::chrono::minutes(15), milliseconds(3000)},  // the last one counts
  };
  for (const auto& c : kTimeouts) {
    SCOPED_TRACE(c.options);
    auto o = ParseConnectString(std::string("u:p@tcp(h)/db?") + c.options);
    ASSERT_TRUE(o) << o.error().message;
    EXPECT_EQ(c.connect, o->timeout);
    EXPECT_EQ(c.read, o->read_timeout);
    EXPECT_EQ(c.write, o->write_timeout);
    EXPECT_EQ(c.query, o->query_timeout);
  }

  const struct {
    const char* options;
    const date::time_zone* loc;
    ConnectOptions::Tls tls;
  } kLoc[] = {
      {"loc=UTC", nullptr, ConnectOptions::Tls::kOff},
      {"loc=Local&tls=true", FindZone("Asia/Tokyo"), ConnectOptions::Tls::kVerify},
      {"loc=Asia/Shanghai&loc=UTC&tls=false", nullptr, ConnectOptions::Tls::kOff},  // "/" ends the address part
  };
  for (const auto& c : kLoc) {
    SCOPED_TRACE(c.options);
    auto o = ParseConnectString(std::string("/db?") + c.options);
    if (std::string(c.options).find('/') != std::string::npos) {
      EXPECT_FALSE(o);  // an unescaped "/" in a value breaks the string apart
      continue;
    }
    ASSERT_TRUE(o) << o.error().message;
    EXPECT_EQ(c.loc, o->loc);
    EXPECT_EQ(c.tls, o->tls);
  }
  {
    // loc=Local is the process's local zone, a POSIX rule as well.
    ScopedTz rule("CST-8");
    auto o = ParseConnectString("/db?loc=Local");
    ASSERT_TRUE(o) << o.error().message;
    EXPECT_EQ("CST-8", o->loc.Name());
    EXPECT_EQ(LocalZone(), o->loc);
  }

  // The CA and the session time zone are taken as given (decoded); the
  // server judges the zone. A "+" is a plus, not a space.
  const struct {
    const char* options;
    const char* tls_ca;
    const char* time_zone;
  } kTexts[] = {
      {"tls=true&tlsCA=%2Fetc%2Fwebsrv%2Fdb-ca.pem", "/etc/websrv/db-ca.pem", ""},
      {"tlsCA=db-ca.pem&tls=true", "db-ca.pem", ""},  // in any order
      {"time_zone=%2B08:00", "", "+08:00"},
      {"time_zone=+08:00", "", "+08:00"},
      {"time_zone=Asia%2FShanghai", "", "Asia/Shanghai"},
      {"time_zone=%27%3B%20DROP%20TABLE%20x", "", "'; DROP TABLE x"},
  };
  for (const auto& c : kTexts) {
    SCOPED_TRACE(c.options);
    auto o = ParseConnectString(std::string("/db?") + c.options);
    ASSERT_TRUE(o) << o.error().message;
    EXPECT_EQ(c.tls_ca, o->tls_ca);
    EXPECT_EQ(c.time_zone, o->time_zone);
  }
}

TEST(ConnectStringTest, RejectsMalformedStringsWithoutShowingThePassword) {
  const struct {
    const char* dsn;
    const char* want;  // part of the error
  } kCases[] = {
      {"u:s3cret@tcp(h)", "missing the slash"},
      {"u:s3cret@tcp(h:99999)/db", "invalid port"},
      {"u:s3cret@tcp(h:)/db", "invalid port"},
      {"u:s3cret@tcp(h:1/db", "missing closing brace"},
      {"u:s3cret@udp(h)/db", "unknown network \"udp\""},
      {"u:s3cret@unix()/db", "socket path"},
      {"u:s3cret@tcp(::1)/db", "IPv6"},
      {"u:s3cret@tcp(h)/db?foo=1", "unknown option \"foo\""},
      {"u:s3cret@tcp(h)/db?parseTime", "option \"parseTime\" has no value"},
      {"u:s3cret@tcp(h)/db?parseTime=maybe", "option parseTime"},
      {"u:s3cret@tcp(h)/db?loc=Mars%2FOlympus", "option loc: unknown time zone \"Mars/Olympus\""},
      {"u:s3cret@tcp(h)/db?loc=", "option loc"},
      {"u:s3cret@tcp(h)/db?loc=%zz", "option loc: bad percent escape"},
      // The hint says what to write where: the file decodes "%25" once itself.
      {"u:s3cret@tcp(h)/db?loc=Asia/Shanghai", "escape a \"/\" in an option value (as %2F, written %252F in "
                                                "datasource.config.json)"},
      {"u:s3cret@tcp(h)/db?timeout=5", "option timeout"},
      {"u:s3cret@tcp(h)/db?readTimeout=-1s", "option readTimeout"},
      {"u:s3cret@tcp(h)/db?writeTimeout=1x", "option writeTimeout"},
      {"u:s3cret@tcp(h)/db?queryTimeout=5", "invalid value for option queryTimeout: invalid duration \"5\""},
      {"u:s3cret@tcp(h)/db?queryTimeout=", "invalid value for option queryTimeout: invalid duration \"\""},
      {"u:s3cret@tcp(h)/db?queryTimeout=10 m", "option queryTimeout"},
      {"u:s3cret@tcp(h)/db?querytimeout=5s", "unknown option \"querytimeout\""},
      {"u:s3cret@tcp(h)/db?tls=yes", "option tls"},
      {"u:s3cret@tcp(h)/db?charset=utf8;drop", "option charset"},
      // A CA is only of use when the certificate is checked.
      {"u:s3cret@tcp(h)/db?tlsCA=ca.pem", "option tlsCA needs tls=true"},
      {"u:s3cret@tcp(h)/db?tlsCA=ca.pem&tls=skip-verify", "option tlsCA needs tls=true"},
      {"u:s3cret@tcp(h)/db?tls=false&tlsCA=ca.pem", "option tlsCA needs tls=true"},
      {"u:s3cret@tcp(h)/db?tls=true&tlsCA=", "option tlsCA: empty"},
      {"u:s3cret@tcp(h)/db?time_zone=", "option time_zone: empty"},
      {"u:s3cret@tcp(h)/db?time_zone=%2", "option time_zone: bad percent escape"},
      {"u:s3cret@tcp(h)/db?timezone=%2B08:00", "unknown option \"timezone\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.dsn);
    auto got = ParseConnectString(c.dsn);
    ASSERT_FALSE(got);
    EXPECT_NE(std::string::npos, got.error().message.find(c.want)) << got.error().message;
    EXPECT_EQ(std::string::npos, got.error().message.find("s3cret")) << got.error().message;
  }
}

// Numbers with units may be chained and may have a fraction: 1.5s is 1500 ms, 1m30s is 90000 ms. A
// unit is required except for a plain "0"; a sign, a second decimal point or trailing text makes
// the whole input invalid.
TEST(ConnectStringTest, ReadsDurations) {
  const struct {
    const char* text;
    bool ok;
    // Only read when ok is true; the failing rows leave it at zero.
    milliseconds want;
  } kCases[] = {
      {"5s", true, milliseconds(5000)},   {"500ms", true, milliseconds(500)}, {"1m30s", true, milliseconds(90000)},
      {"1.5s", true, milliseconds(1500)}, {"2h", true, milliseconds(7200000)}, {"0", true, milliseconds(0)},
      {"1us", true, milliseconds(1)},  // rounded up: a tiny time-out is not "none"
      {"", false, {}},                    {"5", false, {}},                   {"5x", false, {}},
      {"s", false, {}},                   {"-1s", false, {}},                 {"1.5.5s", false, {}},
      {"5s junk", false, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDuration(c.text);
    EXPECT_EQ(c.ok, got.has_value());
    // Checks `got` as well, because the EXPECT above does not stop the test and an empty result
    // must not be dereferenced.
    if (c.ok && got) {
      EXPECT_EQ(c.want, *got);
    }
  }
}

// A time-out named in a message reads back as the option's value.
TEST(ConnectStringTest, WritesDurationsThatReadBack) {
  const struct {
    milliseconds d;
    const char* want;
  } kCases[] = {
      {milliseconds(0), "0"},
      {milliseconds(1), "1ms"},
      {milliseconds(500), "500ms"},
      {milliseconds(1500), "1s500ms"},
      {milliseconds(2000), "2s"},
      {milliseconds(90000), "1m30s"},
      {std::chrono::minutes(10), "10m"},
      {milliseconds(3600001), "1h1ms"},
      {std::chrono::hours(48), "48h"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.want, DurationText(c.d));
    auto back = ParseDuration(DurationText(c.d));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(c.d, *back);
  }
}

// The hidden part runs from the first ":" to the last "@" before the last "/", the same cut the
// parser makes. "u:p:a@ss@tcp(h)/db" therefore becomes "u:***@tcp(h)/db" with no trace of the "@"
// inside the password. An empty password is shown as "***" too, while a string with a user alone
// stays as it is.
TEST(ConnectStringTest, MasksOnlyThePassword) {
  const struct {
    const char* dsn;
    // The complete masked text, not a part of it: host, database and options have to remain
    // readable.
    const char* want;
  } kCases[] = {
      {"u:p@tcp(h:3306)/db?parseTime=true", "u:***@tcp(h:3306)/db?parseTime=true"},
      {"u:p:a@ss@tcp(h)/db", "u:***@tcp(h)/db"},
      {"u:p/w@unix(/s.sock)/db", "u:***@unix(/s.sock)/db"},
      {"u:@tcp(h)/db", "u:***@tcp(h)/db"},
      {"u@tcp(h)/db", "u@tcp(h)/db"},
      {"tcp(h)/db", "tcp(h)/db"},
      {"/db?x=a:b@c", "/db?x=a:b@c"},  // after the last slash: no credentials
      {"u:p@host", "u:***@host"},      // no slash: the whole string
      {"", ""},
      // No "@" before the last "/": an address stays, anything else goes whole.
      {"tcp(h:3306)/db?parseTime=true", "tcp(h:3306)/db?parseTime=true"},
      {"unix(/run/mysqld/mysqld.sock)/db", "unix(/run/mysqld/mysqld.sock)/db"},
      {"/db", "/db"},
      {"rt2:PWSECRET/lossdb", "***/lossdb"},
      {"rt2:PWSECRET", "***"},
      {"tcp(u:PWSECRET)/db", "***/db"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.dsn);
    EXPECT_EQ(c.want, MaskConnectString(c.dsn));
  }
}

// A connection string written wrongly must not give its password away: not
// in the masked text that the loader logs and websrv-check shows, and not in
// the error that reaches the log and the state file.
TEST(ConnectStringTest, MalformedStringsNeverShowTheSecret) {
  const char* kCases[] = {
      "rt2:PWSECRET/lossdb",                // the "@" forgotten
      "rt2:PWSECRET",                       // and the database too
      "PWSECRET/lossdb",                    // a password alone
      "u:PWSECRET",                         // no "@", no "/"
      "u:PWSECRET@",                        // no address, no "/"
      "u:PW/SECRET@tcp(h)",                 // a "/" in the password, no database
      "u:PWSECRET@tcp(h)/db?loc=Asia/Shanghai",
      "u:PWSECRET@udp(h)/db",
      "tcp(u:PWSECRET)/db",                 // credentials in the address
      "tcp(u:PWSECRET@h)/db",
      "unix(u:PWSECRET/db",
      "u:PWSECRET@tcp(h:1/db",
      "u:PWSECRET@tcp([::1)/db",
      "PWSECRET(h)/db",
  };
  // Masking and parsing are checked separately, since the masked text has to hide the secret even
  // when the string cannot be parsed.
  for (const char* dsn : kCases) {
    SCOPED_TRACE(dsn);
    const std::string masked = MaskConnectString(dsn);
    // The two halves are searched for one by one: in the row "u:PW/SECRET@tcp(h)" a "/" splits the
    // password, and a search for the joined word would miss half of it being shown.
    EXPECT_EQ(std::string::npos, masked.find("SECRET")) << masked;
    EXPECT_EQ(std::string::npos, masked.find("PW")) << masked;
    auto got = ParseConnectString(dsn);
    // The table does not claim that every row is refused; a string that parses has no error text
    // to look at.
    if (!got) {
      EXPECT_EQ(std::string::npos, got.error().message.find("SECRET")) << got.error().message;
      EXPECT_EQ(std::string::npos, got.error().message.find("PW")) << got.error().message;
    }
  }
}

// Every string is combined with every password, then parsed and masked again. The new password has
// to come back byte for byte, replacing an old one or being added where there was none, and the
// rest of the string has to mean what it meant before.
TEST(ConnectStringTest, PasswordFromElsewhereIsReadBackAndMasked) {
  const struct {
    const char* dsn;
    // Empty where the string names no user; setting a password must not invent one.
    const char* want_user;
  } kStrings[] = {
      {"u:old@tcp(h:3306)/db?parseTime=true", "u"},
      {"u@tcp(h)/db", "u"},
      {"tcp(h)/db", ""},
      {"u:@unix(/s.sock)/db", "u"},
      {"/db", ""},
  };
  // These hold the notation's own separators, such as ":", "@", "/", "?" and "&". "%25" has to
  // come back as three characters rather than as "%".
  const std::string kPasswords[] = {"s3cret", "p:a@ss", "a/b/c", "x?y&z=1", "@", "%25 é"};
  for (const auto& s : kStrings) {
    for (const auto& password : kPasswords) {
      SCOPED_TRACE(std::string(s.dsn) + " with " + password);
      const std::string dsn = ConnectStringWithPassword(s.dsn, password);
      auto got = ParseConnectString(dsn);
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(s.want_user, got->user);
      EXPECT_EQ(password, got->password);
      EXPECT_TRUE(got->has_password);
      // The untouched string is parsed as the reference, so the table needs no columns for host,
      // socket or database.
      auto original = ParseConnectString(s.dsn);
      ASSERT_TRUE(original);
      EXPECT_EQ(original->host, got->host);
      EXPECT_EQ(original->socket, got->socket);
      EXPECT_EQ(original->database, got->database);
      EXPECT_EQ(original->parse_time, got->parse_time);
      // The 4 is the length of ":***". For user "u" the first five characters must be "u:***";
      // with no user the first four must be ":***".
      EXPECT_EQ(std::string(s.want_user) + ":***", MaskConnectString(dsn).substr(0, std::strlen(s.want_user) + 4));
      // A masked string keeps the "@" in front of the address, so the password "@" cannot be
      // searched for by itself. Had it been left in, it would stand next to that separator as
      // "@@".
      EXPECT_EQ(std::string::npos, MaskConnectString(dsn).find(password == "@" ? "@@" : password));
    }
  }
  // With no "/" there is no place to cut the string, so it is returned unchanged and the password
  // is not put in.
  EXPECT_EQ("no-slash", ConnectStringWithPassword("no-slash", "pw"));
}

}  // namespace
}  // namespace websrv

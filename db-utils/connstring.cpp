// The connection-string notation: the parts and options of a string, their
// checks and messages, durations, and the masking of the password.
#include "db-utils/connstring.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

namespace websrv {

namespace {

// Turns a connection string into a ConnectOptions and rewrites the password inside such a string,
// without connecting to anything. ParseConnectString cuts at the last "/" and then at the last "@"
// before it, hands the middle to ParseAddress and the name=value items one by one to ParseOption;
// all three fill one ConnectOptions, whose defaults stand for whatever the string leaves out. The
// first error ends the parse, so the caller gets no half-filled options. MaskConnectString and
// ConnectStringWithPassword look for the same separators, so a change to where the password starts
// or ends must be made in all three.
std::string Quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "+" stays a plus sign here, so "+08:00" and "%2B08:00" decode to the same text. A malformed
// escape gives nullopt, and the caller words the error.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside the text: "%2" has size 2 and is refused, "%2F" has size 3 and
    // passes. Without this the next line would read past the view.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "%2F" this is 2 * 16 + 15 = 47, a "/". The result is not decoded again, so "%252F"
    // becomes the text "%2F".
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

// Reads the address part `addr` into `o`. `may_quote` is false when no "@"
// came before it: then it may be a "user:password" that lacks its "@", and no
// error quotes any of it.
std::expected<void, Error> ParseAddress(std::string_view addr, bool may_quote, ConnectOptions& o) {
  // " \"text\"" when the text may be shown, else nothing.
  auto q = [may_quote](std::string_view text) { return may_quote ? " " + Quote(text) : std::string(); };
  if (addr.empty()) return {};
  // A raw "/" in an option value moves the last slash into the options:
  // "tcp(h)/db?loc=Asia/Shanghai" arrives here as "tcp(h)/db?loc=Asia". The "?" gives that away.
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
    // The 2 stands for the two parentheses: "tcp(h:1)" has size 8 and paren 3, so 3 characters
    // remain, "h:1".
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
        return std::unexpected(Error{"invalid DSN: missing \"]\" in address" + q(inner)});
      // For "[::1]:3306" close is 4, so the host is the 3 characters "::1" without brackets, and
      // rest is ":3306".
      host = inner.substr(1, close - 1);
      std::string_view rest = inner.substr(close + 1);
      if (!rest.empty()) {
        if (rest.front() != ':') return std::unexpected(Error{"invalid DSN: bad address" + q(inner)});
        port = rest.substr(1);
        has_port = true;
      }
    } else if (auto colon = inner.find(':'); colon != std::string_view::npos) {
      if (inner.find(':', colon + 1) != std::string_view::npos)
        return std::unexpected(
            Error{"invalid DSN: too many colons in address" + q(inner) + " (write IPv6 hosts as [::1]:3306)"});
      host = inner.substr(0, colon);
      port = inner.substr(colon + 1);
      has_port = true;
    }
    // "tcp()" has already returned with the default host, but "tcp(:3307)" names a port without a
    // host and is refused.
    if (host.empty()) return std::unexpected(Error{"invalid DSN: empty host in address" + q(inner)});
    if (has_port) {
      unsigned value = 0;
      // from_chars takes no sign or leading space for an unsigned value and stops at the first
      // non-digit. The comparison of end with the end of the text therefore refuses "3306x", and
      // ec catches a number too large for unsigned.
      auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
      if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
        return std::unexpected(Error{"invalid DSN: invalid port" + q(port) + " in address" + q(inner)});
      o.port = value;
    }
    o.host = std::string(host);
    return {};
  }
  if (net == "unix") {
    // Unlike tcp, a socket has no default path, so both "unix" and "unix()" end here.
    if (inner.empty()) return std::unexpected(Error{"invalid DSN: unix needs a socket path, as unix(/path/to/socket)"});
    o.network = ConnectOptions::Network::kUnix;
    o.socket = std::string(inner);
    return {};
  }
  // Only a name followed by "(...)" is shown: without them it may be a
  // password whose "@" is missing or stands inside it.
  if (!may_quote || !has_inner)
    return std::unexpected(
        Error{"invalid DSN: the address before the last \"/\" is neither tcp(...) nor unix(...) "
              "(user and password need an \"@\" after them)"});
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
  } else if (name == "timeout" || name == "readTimeout" || name == "writeTimeout" || name == "queryTimeout") {
    auto d = ParseDuration(v);
    if (!d) return std::unexpected(OptionError(name, d.error().message));
    std::chrono::milliseconds* slot = name == "timeout"        ? &o.timeout
                                      : name == "readTimeout"  ? &o.read_timeout
                                      : name == "writeTimeout" ? &o.write_timeout
                                                               : &o.query_timeout;
    *slot = *d;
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

}  // namespace

// Sums number-and-unit pairs in nanoseconds and converts once at the end: "1m30s" is 60 s plus 30
// s, giving 90000 ms. Pairs may repeat or come in any order. A number without a unit is refused
// except for the lone "0", and so is a sign.
std::expected<std::chrono::milliseconds, Error> ParseDuration(std::string_view text) {
  auto bad = [&] { return std::unexpected(Error{"invalid duration " + Quote(text)}); };
  if (text == "0") return std::chrono::milliseconds(0);
  if (text.empty()) return bad();
  // Nanoseconds, kept in 128 bits so long texts cannot wrap silently.
  __int128 total = 0;
  // The largest result in milliseconds, expressed in nanoseconds. Checking whole against it digit
  // by digit also keeps the later product with the hour factor within 128 bits.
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
        // Only the first 18 fraction digits count; later ones are read and dropped, which keeps
        // frac and scale bounded.
        if (scale < 1000000000000000000) {
          frac = frac * 10 + (text[i] - '0');
          scale *= 10;
        }
        has_frac = true;
        ++i;
      }
    }
    // One side of the point is enough, so ".5s" and "5.s" both pass, while "s", "." and "-1s" fail
    // here.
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
    // Multiplying before dividing keeps the fraction: "1.5h" has frac 5 and scale 10, which adds
    // half of 3600 s to the whole hour.
    total += whole * ns_per + frac * ns_per / scale;
    if (total > kLimit) return bad();
  }
  // Rounding up keeps a tiny time-out from becoming 0, which means none: 1 ns gives (1 + 999999) /
  // 1000000 = 1 ms. At the limit the result is exactly the int64 maximum, so the cast fits.
  return std::chrono::milliseconds(static_cast<std::int64_t>((total + 999999) / 1000000));
}

std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() == 0) return "0";
  std::string out;
  std::uint64_t ms = static_cast<std::uint64_t>(d.count());
  if (d.count() < 0) {
    out += '-';
    ms = 0 - ms;
  }
  const struct {
    std::uint64_t ms;
    const char* unit;
  } kUnits[] = {{3600000, "h"}, {60000, "m"}, {1000, "s"}, {1, "ms"}};
  for (const auto& u : kUnits) {
    if (ms < u.ms) continue;
    out += std::to_string(ms / u.ms);
    out += u.unit;
    ms %= u.ms;
  }
  return out;
}

std::expected<ConnectOptions, Error> ParseConnectString(std::string_view dsn) {
  ConnectOptions o;
  // The last slash is used because a password or a socket path may itself contain slashes.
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
      // Set for "u:@" too, which keeps an empty password distinct from none given.
      o.has_password = true;
    } else {
      o.user = std::string(cred);
    }
    addr = head.substr(at + 1);
  }
  // The sizes differ exactly when an "@" was found and cut off, which is what may_quote asks.
  if (auto r = ParseAddress(addr, addr.size() != head.size(), o); !r) return std::unexpected(r.error());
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
    // Empty items, as in "a=1&&b=2" or after a trailing "&", are skipped.
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos)
      return std::unexpected(Error{"invalid DSN: option " + Quote(item) + " has no value (want name=value)"});
    // The cut is at the first "=", so a value may contain further ones.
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
  std::string_view tail = slash == std::string_view::npos ? std::string_view() : dsn.substr(slash);
  auto at = head.rfind('@');
  if (at == std::string_view::npos) {
    // No "@": an address stays, anything else may be "user:password" that
    // lacks its "@" and goes whole, and so does a tail that holds an "@"
    // before its options (a password with a "/" in it).
    ConnectOptions ignored;
    // ParseAddress serves only as a test here and its options are thrown away. An address with a
    // fault, such as "tcp(h:99999)", fails it and is masked as well.
    if (ParseAddress(head, false, ignored)) return std::string(dsn);
    // The name is cut at "?" so that an "@" in an option value does not count. "u:pa/ss@db" has
    // the tail "/ss@db" and becomes "***@db".
    std::string_view name = tail.substr(0, tail.find('?'));
    if (auto tail_at = name.rfind('@'); tail_at != std::string_view::npos)
      return "***" + std::string(tail.substr(tail_at));
    return "***" + std::string(tail);
  }
  // head starts where dsn starts, so colon and at are valid positions in dsn too. For
  // "u:pw@tcp(h)/db" they are 1 and 4, which gives "u:***@tcp(h)/db".
  auto colon = head.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(dsn);
  std::string out(dsn.substr(0, colon + 1));
  out += "***";
  out += dsn.substr(at);
  return out;
}

std::string ConnectStringWithPassword(std::string_view dsn, std::string_view password) {
  auto slash = dsn.rfind('/');
  if (slash == std::string_view::npos) return std::string(dsn);
  std::string_view head = dsn.substr(0, slash);
  std::string_view user, addr = head;
  if (auto at = head.rfind('@'); at != std::string_view::npos) {
    user = head.substr(0, at);
    // Drops the old password; without a ":" find gives npos and the whole user stays.
    user = user.substr(0, user.find(':'));
    addr = head.substr(at + 1);
  }
  std::string out(user);
  // The ":" and "@" are written even for an empty user or password, so ParseConnectString finds a
  // password in the result. It goes in unescaped, since credentials are not percent-decoded.
  out += ':';
  out += password;
  out += '@';
  out += addr;
  out += dsn.substr(slash);
  return out;
}

}  // namespace websrv
